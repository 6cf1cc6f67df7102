// SPDX-License-Identifier: Apache-2.0
// Conversion between the caller's pixel formats and the working image: packed
// top-down rows of blue, green, red bytes.
#ifndef ZEL_PIXELS_PIXELS_H
#define ZEL_PIXELS_PIXELS_H

#include <cstdint>

#include "common/isa.h"
#include "zel.h"

namespace zel {

// Distance in bytes between the starts of two stored rows of a bitmap.
inline uint64_t row_stride(uint32_t bits_per_pixel, uint64_t width) {
    return ((uint64_t)bits_per_pixel * width / 8 + 3) / 4 * 4;
}

// Pixels per row and number of rows, as magnitudes.
inline uint64_t image_width(const BITMAPINFOHEADER* header) {
    return header->biWidth < 0 ? (uint64_t)(-(int64_t)header->biWidth) : (uint64_t)header->biWidth;
}
inline uint64_t image_rows(const BITMAPINFOHEADER* header) {
    return header->biHeight < 0 ? (uint64_t)(-(int64_t)header->biHeight)
                                : (uint64_t)header->biHeight;
}

// Where each channel of a BI_BITFIELDS pixel lies: red, green, blue.
struct mask_layout {
    uint32_t mask[3];
    int32_t shift[3];  // lowest set bit of the mask; 32 for an empty mask
    int32_t scale[3];  // 8 minus the width of the lowest run of set bits
};

// Converts one row in either direction: unpacking reads a stored row of the
// bitmap (bitmap_row) and writes work_row, packing the reverse. `step` is the
// distance in pixels between two successive work_row pixels.
typedef void (*row_converter)(unsigned char* bitmap_row, unsigned char* work_row, uint32_t count,
                              const mask_layout* layout, int32_t step);

void analyse_mask(uint32_t mask, int32_t* shift, int32_t* scale);
mask_layout build_mask_layout(const BITMAPINFOHEADER* header);

// How channel c (0 red, 1 green, 2 blue) of a bit-field pixel moves between
// its field and a byte: reading gives (((word & mask) >> right) << left) &
// 0xFF, writing gives ((byte >> right) << left) & mask. Both shifts lie
// within 0..31; an empty mask has both 0.
struct field_move {
    uint32_t mask;
    int32_t right;
    int32_t left;
};
field_move field_reading(const mask_layout* layout, int c);
field_move field_writing(const mask_layout* layout, int c);

// The same moves for byte j (0 blue, 1 green, 2 red) of a 32-bit lane that
// holds the bytes B, G, R, 0, each as one shift and one mask: unpacking a
// word gives (word << up) & unpacked (a right shift by -up when up is
// negative), and packing the lane gives (lane >> up) & packed (left by -up).
// Every bit a move keeps comes from exactly one bit, so the bytes and the
// fields of the three channels can be OR'ed together. A shift of 32 or more
// either way has empty masks.
struct field_shift {
    int32_t up;
    uint32_t unpacked;
    uint32_t packed;
};
field_shift field_shift_of(const mask_layout* layout, int j);

void unpack_row_bgr24(unsigned char*, unsigned char*, uint32_t, const mask_layout*, int32_t);
void unpack_row_rgb24(unsigned char*, unsigned char*, uint32_t, const mask_layout*, int32_t);
void unpack_row_bgrx32(unsigned char*, unsigned char*, uint32_t, const mask_layout*, int32_t);
void unpack_row_bitfields32(unsigned char*, unsigned char*, uint32_t, const mask_layout*, int32_t);
void pack_row_bgr24(unsigned char*, unsigned char*, uint32_t, const mask_layout*, int32_t);
void pack_row_rgb24(unsigned char*, unsigned char*, uint32_t, const mask_layout*, int32_t);
void pack_row_bgrx32(unsigned char*, unsigned char*, uint32_t, const mask_layout*, int32_t);
void pack_row_bitfields32(unsigned char*, unsigned char*, uint32_t, const mask_layout*, int32_t);

// The converter for a bitmap's format, chosen once per image, with what it
// needs: 0 on success, 1 when the bit count is neither 24 nor 32.
struct row_format {
    row_converter convert;
    mask_layout layout;
    uint64_t stride;  // bytes from one stored row to the next
};
int choose_unpacker(const BITMAPINFOHEADER* header, row_format* format);
int choose_packer(const BITMAPINFOHEADER* header, row_format* format);

// The fastest converter of a level that gives the same bytes as `scalar`
// (`scalar` itself where the level has none).
row_converter faster_converter(row_converter scalar, isa_level level);
row_converter row_converter_avx2(row_converter scalar);

}  // namespace zel

#endif
