// SPDX-License-Identifier: Apache-2.0
// AVX2 forms of the row converters: the same bytes as the scalar ones, with
// byte shuffles for R,G,B and B,G,R,x rows (and for unpacking bit fields
// whose masks are whole bytes) and per-lane shifts for other bit fields.
// Each hands the last few pixels to its scalar form, so that no vector
// access reaches past either row. Only rows with step 1 (packed working
// rows) are converted here.
#include <immintrin.h>

#include "pixels/pixels.h"

namespace zel {

namespace {

// Pixels left for the scalar form so that 16-byte accesses stay inside both
// rows: a store at byte 3p (or a load at 3p + 12) of 16 bytes ends before
// 3 * count as long as p + 10 <= count.
constexpr uint32_t reserve = 10;

// R,G,B <-> B,G,R: five pixels a step (the sixteenth byte is rewritten by
// the next step).
void swap_rb24(const unsigned char* from, unsigned char* to, uint32_t count) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    uint32_t p = 0;
    for (; p + reserve <= count; p += 5)
        _mm_storeu_si128((__m128i*)(to + 3 * p),
                         _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(from + 3 * p)), order));
    for (; p < count; ++p) {
        to[3 * p] = from[3 * p + 2];
        to[3 * p + 1] = from[3 * p + 1];
        to[3 * p + 2] = from[3 * p];
    }
}

void unpack_row_rgb24_avx2(unsigned char* bitmap, unsigned char* work, uint32_t count, const mask_layout* layout,
                           int32_t step) {
    if (step != 1) return unpack_row_rgb24(bitmap, work, count, layout, step);
    swap_rb24(bitmap, work, count);
}

void pack_row_rgb24_avx2(unsigned char* bitmap, unsigned char* work, uint32_t count, const mask_layout* layout,
                         int32_t step) {
    if (step != 1) return pack_row_rgb24(bitmap, work, count, layout, step);
    swap_rb24(work, bitmap, count);
}

void unpack_row_bgrx32_avx2(unsigned char* bitmap, unsigned char* work, uint32_t count, const mask_layout* layout,
                            int32_t step) {
    if (step != 1) return unpack_row_bgrx32(bitmap, work, count, layout, step);
    const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    uint32_t p = 0;
    for (; p + reserve <= count; p += 4)
        _mm_storeu_si128((__m128i*)(work + 3 * p),
                         _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(bitmap + 4 * p)), order));
    unpack_row_bgrx32(bitmap + 4 * p, work + 3 * p, count - p, layout, 1);
}

void pack_row_bgrx32_avx2(unsigned char* bitmap, unsigned char* work, uint32_t count, const mask_layout* layout,
                          int32_t step) {
    if (step != 1) return pack_row_bgrx32(bitmap, work, count, layout, step);
    const __m128i order = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    uint32_t p = 0;
    for (; p + reserve <= count; p += 4)
        _mm_storeu_si128((__m128i*)(bitmap + 4 * p),
                         _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(work + 3 * p)), order));
    pack_row_bgrx32(bitmap + 4 * p, work + 3 * p, count - p, layout, 1);
}

// The shifts of one channel, as the scalar packer works them out.
struct field_shifts {
    __m256i mask, right, left;
};

field_shifts vectors_of(const field_move& m) {
    return {_mm256_set1_epi32((int)m.mask), _mm256_set1_epi32(m.right), _mm256_set1_epi32(m.left)};
}
field_shifts write_shifts(const mask_layout* layout, int c) { return vectors_of(field_writing(layout, c)); }

// Bit fields whose masks are whole bytes (8-8-8 in any order) are read as
// B,G,R,x rows are, by one byte shuffle: the shuffle that picks them, or
// false for other masks.
bool whole_byte_order(const mask_layout* layout, __m128i* order) {
    alignas(16) signed char bytes[16];
    for (int j = 0; j < 3; ++j) {
        const uint32_t mask = layout->mask[2 - j];  // byte j of a working pixel: 0 blue, 1 green, 2 red
        int at = -1;
        for (int k = 0; k < 4; ++k)
            if (mask == 0xFFu << (8 * k)) at = k;
        if (at < 0) return false;
        for (int p = 0; p < 4; ++p) bytes[3 * p + j] = (signed char)(4 * p + at);
    }
    for (int k = 12; k < 16; ++k) bytes[k] = -1;
    *order = _mm_load_si128((const __m128i*)bytes);
    return true;
}

void unpack_row_bitfields32_avx2(unsigned char* bitmap, unsigned char* work, uint32_t count,
                                 const mask_layout* layout, int32_t step) {
    if (step != 1) return unpack_row_bitfields32(bitmap, work, count, layout, step);
    __m128i order16;
    if (whole_byte_order(layout, &order16)) {
        uint32_t p = 0;
        for (; p + reserve <= count; p += 4)
            _mm_storeu_si128((__m128i*)(work + 3 * p),
                             _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(bitmap + 4 * p)), order16));
        return unpack_row_bitfields32(bitmap + 4 * p, work + 3 * p, count - p, layout, 1);
    }
    // Byte j of a lane (0 blue, 1 green, 2 red) is ((word >> right) << left)
    // & keep, with the channel's shifts and left moved up by 8j: the bits
    // that the scalar form reads lie within the mask's lowest run of set
    // bits, so the mask itself need not be applied, and an empty mask keeps
    // nothing.
    __m256i right[3], left[3], keep[3];
    for (int j = 0; j < 3; ++j) {
        const field_move m = field_reading(layout, 2 - j);
        right[j] = _mm256_set1_epi32(m.right);
        left[j] = _mm256_set1_epi32(m.left + 8 * j);
        keep[j] = _mm256_set1_epi32(m.mask ? (int)(0xFFu << (8 * j)) : 0);
    }
    // Per lane: four B,G,R,0 words -> twelve B,G,R bytes.
    const __m256i order = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                                           6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    auto field = [&](__m256i words, int j) {
        return _mm256_and_si256(_mm256_sllv_epi32(_mm256_srlv_epi32(words, right[j]), left[j]), keep[j]);
    };
    uint32_t p = 0;
    for (; p + reserve <= count; p += 8) {
        const __m256i words = _mm256_loadu_si256((const __m256i*)(bitmap + 4 * p));
        const __m256i bgr = _mm256_or_si256(field(words, 0), _mm256_or_si256(field(words, 1), field(words, 2)));
        const __m256i packed = _mm256_shuffle_epi8(bgr, order);
        _mm_storeu_si128((__m128i*)(work + 3 * p), _mm256_castsi256_si128(packed));
        _mm_storeu_si128((__m128i*)(work + 3 * p + 12), _mm256_extracti128_si256(packed, 1));
    }
    unpack_row_bitfields32(bitmap + 4 * p, work + 3 * p, count - p, layout, 1);
}

void pack_row_bitfields32_avx2(unsigned char* bitmap, unsigned char* work, uint32_t count,
                               const mask_layout* layout, int32_t step) {
    if (step != 1) return pack_row_bitfields32(bitmap, work, count, layout, step);
    const field_shifts red = write_shifts(layout, 0), green = write_shifts(layout, 1), blue = write_shifts(layout, 2);
    const __m256i byte = _mm256_set1_epi32(0xFF);
    // Per lane: twelve B,G,R bytes -> four B,G,R,0 words.
    const __m256i order = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4,
                                           5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    auto field = [&](__m256i channel, const field_shifts& f) {
        return _mm256_and_si256(_mm256_sllv_epi32(_mm256_srlv_epi32(channel, f.right), f.left), f.mask);
    };
    uint32_t p = 0;
    for (; p + reserve <= count; p += 8) {
        const __m256i bytes = _mm256_set_m128i(_mm_loadu_si128((const __m128i*)(work + 3 * p + 12)),
                                               _mm_loadu_si128((const __m128i*)(work + 3 * p)));
        const __m256i bgr = _mm256_shuffle_epi8(bytes, order);
        const __m256i word = _mm256_or_si256(
            field(_mm256_and_si256(bgr, byte), blue),
            _mm256_or_si256(field(_mm256_and_si256(_mm256_srli_epi32(bgr, 8), byte), green),
                            field(_mm256_srli_epi32(bgr, 16), red)));
        _mm256_storeu_si256((__m256i*)(bitmap + 4 * p), word);
    }
    pack_row_bitfields32(bitmap + 4 * p, work + 3 * p, count - p, layout, 1);
}

}  // namespace

row_converter row_converter_avx2(row_converter scalar) {
    if (scalar == unpack_row_rgb24) return unpack_row_rgb24_avx2;
    if (scalar == pack_row_rgb24) return pack_row_rgb24_avx2;
    if (scalar == unpack_row_bgrx32) return unpack_row_bgrx32_avx2;
    if (scalar == pack_row_bgrx32) return pack_row_bgrx32_avx2;
    if (scalar == unpack_row_bitfields32) return unpack_row_bitfields32_avx2;
    if (scalar == pack_row_bitfields32) return pack_row_bitfields32_avx2;
    return scalar;
}

}  // namespace zel
