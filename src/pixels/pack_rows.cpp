// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "pixels/pixels.h"

namespace zel {

// Writes one row of working pixels, held as blue, green, red bytes, into the bitmap's own layout,
// with one converter per layout. Bitmap pixels are written back to back, while step counts working
// pixels, so the source moves 3 * step bytes each time. Only count pixels are written, so any
// stride padding is left untouched.
void pack_row_bgr24(unsigned char* bitmap, unsigned char* work, uint32_t count,
                    const mask_layout*, int32_t step) {
    if (step == 1) {  // the same byte order on both sides
        std::memcpy(bitmap, work, 3 * (size_t)count);
        return;
    }
    for (uint32_t i = 0; i < count; ++i, bitmap += 3, work += 3 * step) {
        bitmap[0] = work[0];
        bitmap[1] = work[1];
        bitmap[2] = work[2];
    }
}

// The rows must not overlap: in place, bitmap[0] would overwrite the blue byte before it is read.
void pack_row_rgb24(unsigned char* bitmap, unsigned char* work, uint32_t count,
                    const mask_layout*, int32_t step) {
    for (uint32_t i = 0; i < count; ++i, bitmap += 3, work += 3 * step) {
        bitmap[0] = work[2];
        bitmap[1] = work[1];
        bitmap[2] = work[0];
    }
}

void pack_row_bgrx32(unsigned char* bitmap, unsigned char* work, uint32_t count,
                     const mask_layout*, int32_t step) {
    for (uint32_t i = 0; i < count; ++i, bitmap += 4, work += 3 * step) {
        bitmap[0] = work[0];
        bitmap[1] = work[1];
        bitmap[2] = work[2];
        // The AVX2 form also writes 0 here, so both give identical rows.
        bitmap[3] = 0;
    }
}

// The shifts are worked out once per row (field_writing), so the pixel loop
// has no branches.
static inline uint32_t write_field(unsigned char channel, const field_move& w) {
    // With mask 0xF800, right is 3 and left is 11, so 200 becomes 25, then 0xC800.
    return (((uint32_t)channel >> w.right) << w.left) & w.mask;
}

void pack_row_bitfields32(unsigned char* bitmap, unsigned char* work, uint32_t count,
                          const mask_layout* layout, int32_t step) {
    const field_move red = field_writing(layout, 0), green = field_writing(layout, 1),
                     blue = field_writing(layout, 2);
    for (uint32_t i = 0; i < count; ++i, bitmap += 4, work += 3 * step) {
        const uint32_t word =
            write_field(work[2], red) | write_field(work[1], green) | write_field(work[0], blue);
        // Storing bytewise, lowest first, needs no alignment and ignores host byte order.
        bitmap[0] = (unsigned char)word;
        bitmap[1] = (unsigned char)(word >> 8);
        bitmap[2] = (unsigned char)(word >> 16);
        bitmap[3] = (unsigned char)(word >> 24);
    }
}

}  // namespace zel
