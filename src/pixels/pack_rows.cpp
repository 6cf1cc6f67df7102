#include <cstring>

#include "pixels/pixels.h"

namespace zel {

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

void pack_row_rgb24(unsigned char* bitmap, unsigned char* work, uint32_t count,
                    const mask_layout*, int32_t step) {
    if (step == 1) {
        for (uint32_t i = 0; i < count; ++i) {
            bitmap[3 * i] = work[3 * i + 2];
            bitmap[3 * i + 1] = work[3 * i + 1];
            bitmap[3 * i + 2] = work[3 * i];
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i, bitmap += 3, work += 3 * step) {
        bitmap[0] = work[2];
        bitmap[1] = work[1];
        bitmap[2] = work[0];
    }
}

void pack_row_bgrx32(unsigned char* bitmap, unsigned char* work, uint32_t count,
                     const mask_layout*, int32_t step) {
    if (step == 1) {
        for (uint32_t i = 0; i < count; ++i) {
            bitmap[4 * i] = work[3 * i];
            bitmap[4 * i + 1] = work[3 * i + 1];
            bitmap[4 * i + 2] = work[3 * i + 2];
            bitmap[4 * i + 3] = 0;
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i, bitmap += 4, work += 3 * step) {
        bitmap[0] = work[0];
        bitmap[1] = work[1];
        bitmap[2] = work[2];
        bitmap[3] = 0;
    }
}

// The channel's top bits fill the mask's lowest run of set bits; a run wider
// than 8 bits takes the channel in its top 8 bits and 0 below.
static inline uint32_t pack_field(unsigned char channel, uint32_t mask, int32_t shift,
                                  int32_t scale) {
    if (mask == 0) return 0;
    uint32_t field = scale >= 0 ? (uint32_t)channel >> scale : (uint32_t)channel << -scale;
    return (field << shift) & mask;
}

void pack_row_bitfields32(unsigned char* bitmap, unsigned char* work, uint32_t count,
                          const mask_layout* layout, int32_t step) {
    for (uint32_t i = 0; i < count; ++i, bitmap += 4, work += 3 * step) {
        const uint32_t word = pack_field(work[2], layout->mask[0], layout->shift[0], layout->scale[0]) |
                              pack_field(work[1], layout->mask[1], layout->shift[1], layout->scale[1]) |
                              pack_field(work[0], layout->mask[2], layout->shift[2], layout->scale[2]);
        bitmap[0] = (unsigned char)word;
        bitmap[1] = (unsigned char)(word >> 8);
        bitmap[2] = (unsigned char)(word >> 16);
        bitmap[3] = (unsigned char)(word >> 24);
    }
}

int pack_rows(void* bits, const BITMAPINFOHEADER* header, const unsigned char* work_image) {
    row_format format;
    if (choose_packer(header, &format)) return 1;
    const uint64_t rows = image_rows(header);
    const uint32_t width = (uint32_t)header->biWidth;
    for (uint64_t r = 0; r < rows; ++r)
        format.convert(bitmap_row(header, &format, bits, r),
                       const_cast<unsigned char*>(work_image) + r * width * 3ull, width,
                       &format.layout, 1);
    return 0;
}

}  // namespace zel
