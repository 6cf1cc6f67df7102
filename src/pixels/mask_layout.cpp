// SPDX-License-Identifier: Apache-2.0
#include <cstring>

#include "pixels/pixels.h"

namespace zel {

void analyse_mask(uint32_t mask, int32_t* shift, int32_t* scale) {
    int32_t low = 0;
    while (low < 32 && !(mask & (1u << low))) ++low;
    int32_t width = 0;
    while (low + width < 32 && (mask & (1u << (low + width)))) ++width;
    *shift = low;
    *scale = 8 - width;
}

mask_layout build_mask_layout(const BITMAPINFOHEADER* header) {
    mask_layout layout;
    // The masks follow the 40-byte header directly, whatever biSize says.
    std::memcpy(layout.mask, reinterpret_cast<const unsigned char*>(header) + 40,
                sizeof layout.mask);
    for (int c = 0; c < 3; ++c) analyse_mask(layout.mask[c], &layout.shift[c], &layout.scale[c]);
    return layout;
}

// The field lands in the top bits of the byte with the low bits 0; a field
// wider than 8 bits gives its top 8 bits; an empty mask gives 0.
field_move field_reading(const mask_layout* layout, int c) {
    field_move m;
    m.mask = layout->mask[c];
    const int32_t shift = layout->shift[c] > 31 ? 0 : layout->shift[c];
    m.right = shift + (layout->scale[c] < 0 ? -layout->scale[c] : 0);
    m.left = layout->scale[c] > 0 ? layout->scale[c] : 0;
    if (m.mask == 0) m.right = 0, m.left = 0;
    return m;
}

// The byte's top bits fill the mask's lowest run of set bits; a run wider
// than 8 bits takes the byte in its top 8 bits and 0 below; an empty mask
// takes nothing.
field_move field_writing(const mask_layout* layout, int c) {
    field_move m;
    m.mask = layout->mask[c];
    const int32_t shift = layout->shift[c] > 31 ? 0 : layout->shift[c];
    m.right = layout->scale[c] > 0 ? layout->scale[c] : 0;
    m.left = shift + (layout->scale[c] < 0 ? -layout->scale[c] : 0);
    if (m.mask == 0) m.right = 0, m.left = 0;
    return m;
}

namespace {

// x shifted left by n bits (right by -n), nothing left for 32 or more.
uint32_t shifted(uint32_t x, int32_t n) {
    if (n >= 32 || n <= -32) return 0;
    return n >= 0 ? x << n : x >> -n;
}

}  // namespace

field_shift field_shift_of(const mask_layout* layout, int j) {
    const field_move read = field_reading(layout, 2 - j), write = field_writing(layout, 2 - j);
    // Reading moves a bit from `right` up to `left` within the byte, which
    // lies 8 j bits up in the lane; writing moves it back.
    field_shift f = {read.left + 8 * j - read.right, 0, 0};
    // Each mask is what the moves above make of the bits they move: a shift
    // moves every bit on its own, so the whole mask moves at once.
    f.unpacked = (shifted(shifted(read.mask, -read.right), read.left) & 0xFFu) << (8 * j);
    f.packed = shifted(shifted(0xFFu, -write.right), write.left) & write.mask;
    return f;
}

static int choose(const BITMAPINFOHEADER* header, row_format* format, bool unpack) {
    const uint64_t width = image_width(header);
    std::memset(format, 0, sizeof *format);
    if (header->biBitCount == 24) {
        const bool rgb = header->biCompression == ZEL_COMPRESSION_RGB;
        format->convert = unpack ? (rgb ? unpack_row_rgb24 : unpack_row_bgr24)
                                 : (rgb ? pack_row_rgb24 : pack_row_bgr24);
    } else if (header->biBitCount == 32) {
        if (header->biCompression == BI_BITFIELDS) {
            format->layout = build_mask_layout(header);
            format->convert = unpack ? unpack_row_bitfields32 : pack_row_bitfields32;
        } else {
            format->convert = unpack ? unpack_row_bgrx32 : pack_row_bgrx32;
        }
    } else {
        return 1;
    }
    format->stride = row_stride(header->biBitCount, width);
    return 0;
}

int choose_unpacker(const BITMAPINFOHEADER* header, row_format* format) {
    return choose(header, format, true);
}

int choose_packer(const BITMAPINFOHEADER* header, row_format* format) {
    return choose(header, format, false);
}

row_converter faster_converter(row_converter scalar, isa_level level) {
#if defined(ZEL_HAVE_AVX2)
    if (level >= isa_avx2 && isa_available(isa_avx2)) return row_converter_avx2(scalar);
#endif
    (void)level;
    return scalar;
}

}  // namespace zel
