// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "pixels/pixels.h"

namespace zel {

// The sign of step sets the direction: with -1, work moves back 3 bytes per pixel, so the caller
// must pass the address of the last pixel to be filled.
void unpack_row_bgr24(unsigned char* bitmap, unsigned char* work, uint32_t count,
                      const mask_layout*, int32_t step) {
    if (step == 1) {  // the same byte order on both sides
        // Widening count first keeps the product from wrapping at 32 bits, which would start at
        // 1431655766 pixels. The two rows must not overlap.
        std::memcpy(work, bitmap, 3 * (size_t)count);
        return;
    }
    for (uint32_t i = 0; i < count; ++i, bitmap += 3, work += 3 * step) {
        work[0] = bitmap[0];
        work[1] = bitmap[1];
        work[2] = bitmap[2];
    }
}

void unpack_row_rgb24(unsigned char* bitmap, unsigned char* work, uint32_t count,
                      const mask_layout*, int32_t step) {
    for (uint32_t i = 0; i < count; ++i, bitmap += 3, work += 3 * step) {
        work[0] = bitmap[2];
        work[1] = bitmap[1];
        work[2] = bitmap[0];
    }
}

// The fourth byte of each stored pixel is stepped over and never reaches the working row.
void unpack_row_bgrx32(unsigned char* bitmap, unsigned char* work, uint32_t count,
                       const mask_layout*, int32_t step) {
    for (uint32_t i = 0; i < count; ++i, bitmap += 4, work += 3 * step) {
        work[0] = bitmap[0];
        work[1] = bitmap[1];
        work[2] = bitmap[2];
    }
}

// The shifts are worked out once per row (field_reading), so the pixel loop
// has no branches.
static inline unsigned char read_field(uint32_t word, const field_move& r) {
    // With mask 0x7C00, right 10 and left 3, a full field of 31 becomes 248, not 255, since the
    // vacated low bits stay 0.
    return (unsigned char)((((word & r.mask) >> r.right) << r.left) & 0xFFu);
}

void unpack_row_bitfields32(unsigned char* bitmap, unsigned char* work, uint32_t count,
                            const mask_layout* layout, int32_t step) {
    const field_move red = field_reading(layout, 0), green = field_reading(layout, 1),
                     blue = field_reading(layout, 2);
    for (uint32_t i = 0; i < count; ++i, bitmap += 4, work += 3 * step) {
        // Building the word from bytes fixes little-endian order and needs no alignment. The cast
        // before the shift by 24 keeps a high top byte out of the sign bit of an int.
        const uint32_t word = (uint32_t)bitmap[0] | (uint32_t)bitmap[1] << 8 |
                              (uint32_t)bitmap[2] << 16 | (uint32_t)bitmap[3] << 24;
        work[2] = read_field(word, red);
        work[1] = read_field(word, green);
        work[0] = read_field(word, blue);
    }
}

}  // namespace zel
