// SPDX-License-Identifier: Apache-2.0
// AVX-512 kernels of the enhancement: eight pixels a vector. The filter's lanes
// each keep their own pixel's sum in the scalar order (a product of two floats
// is exact in double precision, so the fused multiply-add changes nothing);
// the colour conversions use separate multiplies and adds, as their constants
// are doubles.
#include <immintrin.h>

#include "enhance/enhance.h"
#include "enhance/enhance_rows.h"

namespace zel {

namespace {

constexpr int lanes = 8;
constexpr int vectors = 3;

inline __m256 finish(const double* centre, __m512d acc, __m512d normaliser) {
    const __m512d x = _mm512_loadu_pd(centre);
    const __m512d filtered = _mm512_add_pd(x, _mm512_div_pd(acc, normaliser));
    const __mmask8 is_white = _mm512_cmp_pd_mask(x, _mm512_set1_pd(255.0), _CMP_GE_OQ);
    // The masked form: with GCC 12 the plain one warns once inlined here.
    return _mm512_maskz_cvtpd_ps((__mmask8)0xFF, _mm512_mask_blend_pd(is_white, filtered, x));
}

template <int vectors>
inline void sharpen_block(const double* const rows[7], int64_t j, const double weights[16],
                          __m512d normaliser, float* out) {
    __m512d acc[vectors];
    for (int v = 0; v < vectors; ++v) acc[v] = _mm512_setzero_pd();
    for (int r = 0; r < 7; ++r) {
        const double* w = weights + 4 * (r < 3 ? 3 - r : r - 3);
        const double* s = rows[r] + j - 3;
        for (int t = 0; t < 7; ++t) {
            const __m512d weight = _mm512_set1_pd(w[t < 3 ? 3 - t : t - 3]);
            for (int v = 0; v < vectors; ++v)
                acc[v] = _mm512_fmadd_pd(_mm512_loadu_pd(s + t + lanes * v), weight, acc[v]);
        }
    }
    for (int v = 0; v < vectors; ++v)
        _mm256_storeu_ps(out + j + lanes * v, finish(rows[3] + j + lanes * v, acc[v], normaliser));
}

void sharpen_row_avx512(const double* const rows[7], int64_t width, const double weights[16],
                        double normaliser, float* out) {
    const __m512d n = _mm512_set1_pd(normaliser);
    int64_t j = 0;
    for (; j + lanes * vectors <= width; j += lanes * vectors) sharpen_block<vectors>(rows, j, weights, n, out);
    for (; j + lanes <= width; j += lanes) sharpen_block<1>(rows, j, weights, n, out);
    sharpen_row_tail(rows, j, width, weights, normaliser, out);
}

#if defined(__x86_64__)
// V vectors of eight outputs from column j on in each of two neighbouring
// rows: output row 0 reads rows[0..6], output row 1 rows[1..7], and each
// sample loaded feeds both rows' sums, in the order of one row alone.
template <int V>
inline void sharpen_pair_block(const double* const rows[8], int64_t j, const double weights[16],
                               __m512d normaliser, float* out0, float* out1) {
    __m512d upper[V], lower[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) upper[v] = lower[v] = _mm512_setzero_pd();
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        const double* w0 = weights + 4 * (r < 3 ? 3 - r : r - 3);
        const double* w1 = weights + 4 * (r < 4 ? 4 - r : r - 4);
        const double* s = rows[r] + j - 3;
#pragma GCC unroll 7
        for (int t = 0; t < 7; ++t) {
            const __m512d weight0 = _mm512_set1_pd(w0[t < 3 ? 3 - t : t - 3]);
            const __m512d weight1 = _mm512_set1_pd(w1[t < 3 ? 3 - t : t - 3]);
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v) {
                // Loaded once into a register: left to itself, the compiler
                // folds the load into both multiply-adds.
                __m512d sample = _mm512_loadu_pd(s + t + lanes * v);
                __asm__("" : "+v"(sample));
                if (r < 7) upper[v] = _mm512_fmadd_pd(sample, weight0, upper[v]);
                if (r > 0) lower[v] = _mm512_fmadd_pd(sample, weight1, lower[v]);
            }
        }
    }
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
        _mm256_storeu_ps(out0 + j + lanes * v, finish(rows[3] + j + lanes * v, upper[v], normaliser));
        _mm256_storeu_ps(out1 + j + lanes * v, finish(rows[4] + j + lanes * v, lower[v], normaliser));
    }
}

constexpr int pair_vectors = 4;  // vectors of a row in a block of two rows

void sharpen_rows2_avx512(const double* const rows[8], int64_t width, const double weights[16],
                          double normaliser, float* out0, float* out1) {
    if (width < lanes * pair_vectors) {
        sharpen_row_avx512(rows, width, weights, normaliser, out0);
        sharpen_row_avx512(rows + 1, width, weights, normaliser, out1);
        return;
    }
    const __m512d n = _mm512_set1_pd(normaliser);
    // Every output depends on its window alone: the last block is placed to
    // end at the row's end, computing again some outputs of the block
    // before it (with the same result).
    int64_t j = 0;
    for (; j + lanes * pair_vectors <= width; j += lanes * pair_vectors)
        sharpen_pair_block<pair_vectors>(rows, j, weights, n, out0, out1);
    if (j < width) sharpen_pair_block<pair_vectors>(rows, width - lanes * pair_vectors, weights, n, out0, out1);
}
#endif

void split_row_avx512(const unsigned char* row, int64_t width, double* luminance, float* cb,
                      float* cr) {
    const __m128i pick_blue = _mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
    const __m128i pick_green = _mm_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
    const __m128i pick_red = _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
    const double* matrix[3] = {ycc_y_row, ycc_cb_row, ycc_cr_row};
    int64_t j = 0;
    // 28 bytes are read for eight pixels: stop while two more pixels remain.
    for (; j + 10 <= width; j += lanes) {
        const __m128i first = _mm_loadu_si128((const __m128i*)(row + 3 * j));
        const __m128i second = _mm_loadu_si128((const __m128i*)(row + 3 * j + 12));
        auto channel = [&](__m128i pick) {
            const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_shuffle_epi8(first, pick)),
                                                         _mm_shuffle_epi8(second, pick), 1);
            return _mm512_cvtepi32_pd(both);
        };
        const __m512d blue = channel(pick_blue), green = channel(pick_green), red = channel(pick_red);
        __m256 result[3];
        for (int k = 0; k < 3; ++k)
            result[k] = _mm512_cvtpd_ps(_mm512_add_pd(
                _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(matrix[k][0]), red),
                              _mm512_mul_pd(_mm512_set1_pd(matrix[k][1]), green)),
                _mm512_mul_pd(_mm512_set1_pd(matrix[k][2]), blue)));
        // The tone-curve entry of the whole part of Y, clamped to 0..255.
        __m256i index = _mm256_cvttps_epi32(result[0]);
        index = _mm256_min_epi32(_mm256_max_epi32(index, _mm256_setzero_si256()), _mm256_set1_epi32(255));
        alignas(32) int32_t entries[lanes];
        _mm256_store_si256((__m256i*)entries, index);
        for (int i = 0; i < lanes; ++i) luminance[j + i] = tone_curve_wide[entries[i]];
        _mm256_storeu_ps(cb + j, result[1]);
        _mm256_storeu_ps(cr + j, result[2]);
    }
    split_row_avx2(row + 3 * j, width - j, luminance + j, cb + j, cr + j);
}

void merge_row_avx512(const float* luminance, const float* cb, const float* cr, int64_t width,
                      unsigned char* out) {
    const __m512d half = _mm512_set1_pd(0.5), zero = _mm512_setzero_pd(), top = _mm512_set1_pd(255.5);
    const __m256i compact = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                             0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int64_t j = 0;
    for (; j + lanes <= width; j += lanes) {
        const __m512d y = _mm512_cvtps_pd(_mm256_loadu_ps(luminance + j));
        const __m512d b = _mm512_cvtps_pd(_mm256_loadu_ps(cb + j));
        const __m512d r = _mm512_cvtps_pd(_mm256_loadu_ps(cr + j));
        const __m512d red = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(ycc_red_from_cr), r), y);
        const __m512d green =
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(ycc_green_from_cb), b), y),
                          _mm512_mul_pd(_mm512_set1_pd(ycc_green_from_cr), r));
        const __m512d blue = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(ycc_blue_from_cb), b), y);
        // Rounding half up and clamping: trunc(min(max(v + 0.5, 0), 255.5)).
        auto channel = [&](__m512d v) {
            return _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(_mm512_add_pd(v, half), zero), top));
        };
        const __m256i pixels = _mm256_or_si256(_mm256_or_si256(channel(blue), _mm256_slli_epi32(channel(green), 8)),
                                               _mm256_slli_epi32(channel(red), 16));
        const __m256i packed = _mm256_shuffle_epi8(pixels, compact);
        // Twelve bytes from each half: pixels 0-3, then 4-7.
        const __m128i low = _mm256_castsi256_si128(packed), high = _mm256_extracti128_si256(packed, 1);
        unsigned char* p = out + 3 * j;
        _mm_storel_epi64((__m128i*)p, low);
        const int32_t low_last = _mm_extract_epi32(low, 2);
        __builtin_memcpy(p + 8, &low_last, 4);
        _mm_storel_epi64((__m128i*)(p + 12), high);
        const int32_t high_last = _mm_extract_epi32(high, 2);
        __builtin_memcpy(p + 20, &high_last, 4);
    }
    merge_row_avx2(luminance + j, cb + j, cr + j, width - j, out + 3 * j);
}

// Thirty-two-bit code has eight vector registers, too few for two rows of
// sums: it finishes rows one at a time.
#if defined(__x86_64__)
constexpr enhance_kernels kernels = {isa_avx512, split_row_avx512, sharpen_row_avx512, merge_row_avx512,
                                     sharpen_rows2_avx512};
#else
constexpr enhance_kernels kernels = {isa_avx512, split_row_avx512, sharpen_row_avx512, merge_row_avx512,
                                     nullptr};
#endif

}  // namespace
const enhance_kernels* enhance_kernels_avx512() { return &kernels; }

}  // namespace zel
