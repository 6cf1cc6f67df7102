#include <cstring>

#include "pixels/pixels.h"

namespace zel {

void unpack_row_bgr24(unsigned char* bitmap, unsigned char* work, uint32_t count,
                      const mask_layout*, int32_t step) {
    if (step == 1) {  // the same byte order on both sides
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
    if (step == 1) {
        for (uint32_t i = 0; i < count; ++i) {
            work[3 * i] = bitmap[3 * i + 2];
            work[3 * i + 1] = bitmap[3 * i + 1];
            work[3 * i + 2] = bitmap[3 * i];
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i, bitmap += 3, work += 3 * step) {
        work[0] = bitmap[2];
        work[1] = bitmap[1];
        work[2] = bitmap[0];
    }
}

void unpack_row_bgrx32(unsigned char* bitmap, unsigned char* work, uint32_t count,
                       const mask_layout*, int32_t step) {
    if (step == 1) {
        for (uint32_t i = 0; i < count; ++i) {
            work[3 * i] = bitmap[4 * i];
            work[3 * i + 1] = bitmap[4 * i + 1];
            work[3 * i + 2] = bitmap[4 * i + 2];
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i, bitmap += 4, work += 3 * step) {
        work[0] = bitmap[0];
        work[1] = bitmap[1];
        work[2] = bitmap[2];
    }
}

// The field lands in the top bits of the channel with the low bits 0; a field
// wider than 8 bits keeps its top 8 bits.
static inline unsigned char unpack_field(uint32_t word, uint32_t mask, int32_t shift,
                                         int32_t scale) {
    if (mask == 0) return 0;
    uint32_t field = (word & mask) >> shift;
    field = scale >= 0 ? field << scale : field >> -scale;
    return (unsigned char)(field & 0xFFu);
}

void unpack_row_bitfields32(unsigned char* bitmap, unsigned char* work, uint32_t count,
                            const mask_layout* layout, int32_t step) {
    for (uint32_t i = 0; i < count; ++i, bitmap += 4, work += 3 * step) {
        const uint32_t word = (uint32_t)bitmap[0] | (uint32_t)bitmap[1] << 8 |
                              (uint32_t)bitmap[2] << 16 | (uint32_t)bitmap[3] << 24;
        work[2] = unpack_field(word, layout->mask[0], layout->shift[0], layout->scale[0]);
        work[1] = unpack_field(word, layout->mask[1], layout->shift[1], layout->scale[1]);
        work[0] = unpack_field(word, layout->mask[2], layout->shift[2], layout->scale[2]);
    }
}

int unpack_rows(const BITMAPINFOHEADER* header, const void* bits, unsigned char* work_image) {
    row_format format;
    if (choose_unpacker(header, &format)) return 1;
    const uint64_t rows = image_rows(header);
    const uint32_t width = (uint32_t)header->biWidth;
    for (uint64_t r = 0; r < rows; ++r)
        format.convert(bitmap_row(header, &format, bits, r), work_image + r * width * 3ull, width,
                       &format.layout, 1);
    return 0;
}

}  // namespace zel
