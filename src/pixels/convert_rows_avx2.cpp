// AVX2 forms of the row converters: the same bytes as the scalar ones, with
// byte shuffles for R,G,B and B,G,R,x rows and per-lane shifts for bit
// fields. Each hands the last few pixels to its scalar form, so that no
// vector access reaches past either row. Only rows with step 1 (packed
// working rows) are converted here.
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

// The shifts of one channel, as the scalar converters work them out.
struct field_shifts {
    __m256i mask, right, left;
};

field_shifts read_shifts(const mask_layout* layout, int c) {
    const uint32_t mask = layout->mask[c];
    const int shift = layout->shift[c] > 31 ? 0 : layout->shift[c];
    int right = shift + (layout->scale[c] < 0 ? -layout->scale[c] : 0);
    int left = layout->scale[c] > 0 ? layout->scale[c] : 0;
    if (mask == 0) right = 0, left = 0;
    return {_mm256_set1_epi32((int)mask), _mm256_set1_epi32(right), _mm256_set1_epi32(left)};
}

field_shifts write_shifts(const mask_layout* layout, int c) {
    const uint32_t mask = layout->mask[c];
    const int shift = layout->shift[c] > 31 ? 0 : layout->shift[c];
    int right = layout->scale[c] > 0 ? layout->scale[c] : 0;
    int left = shift + (layout->scale[c] < 0 ? -layout->scale[c] : 0);
    if (mask == 0) right = 0, left = 0;
    return {_mm256_set1_epi32((int)mask), _mm256_set1_epi32(right), _mm256_set1_epi32(left)};
}

void unpack_row_bitfields32_avx2(unsigned char* bitmap, unsigned char* work, uint32_t count,
                                 const mask_layout* layout, int32_t step) {
    if (step != 1) return unpack_row_bitfields32(bitmap, work, count, layout, step);
    const field_shifts red = read_shifts(layout, 0), green = read_shifts(layout, 1), blue = read_shifts(layout, 2);
    const __m256i byte = _mm256_set1_epi32(0xFF);
    // Per lane: four B,G,R,0 words -> twelve B,G,R bytes.
    const __m256i order = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                                           6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    auto field = [&](__m256i words, const field_shifts& f) {
        return _mm256_and_si256(
            _mm256_sllv_epi32(_mm256_srlv_epi32(_mm256_and_si256(words, f.mask), f.right), f.left), byte);
    };
    uint32_t p = 0;
    for (; p + reserve <= count; p += 8) {
        const __m256i words = _mm256_loadu_si256((const __m256i*)(bitmap + 4 * p));
        const __m256i bgr = _mm256_or_si256(
            field(words, blue),
            _mm256_or_si256(_mm256_slli_epi32(field(words, green), 8), _mm256_slli_epi32(field(words, red), 16)));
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
