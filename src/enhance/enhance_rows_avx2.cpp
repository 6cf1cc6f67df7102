// AVX2 kernels of the enhancement: four pixels a vector. Each lane keeps its
// own pixel's sum in the same order as the scalar code. The filter may fuse
// multiply and add because a product of two floats is exact in double
// precision; the colour conversions may not (their constants are doubles),
// and use separate multiplies and adds.
#include <immintrin.h>

#include "enhance/enhance.h"
#include "enhance/enhance_rows.h"

namespace zel {

namespace {

constexpr int lanes = 4;
constexpr int vectors = 4;  // independent sums in flight

void sharpen_row_avx2(const double* const rows[7], int64_t width, const double weights[16],
                      double normaliser, float* out) {
    const __m256d n = _mm256_set1_pd(normaliser);
    const __m256d white = _mm256_set1_pd(255.0);
    int64_t j = 0;
    for (; j + lanes * vectors <= width; j += lanes * vectors) {
        __m256d acc[vectors];
        for (int v = 0; v < vectors; ++v) acc[v] = _mm256_setzero_pd();
        for (int r = 0; r < 7; ++r) {
            const double* w = weights + 4 * (r < 3 ? 3 - r : r - 3);
            const double* s = rows[r] + j - 3;
            for (int t = 0; t < 7; ++t) {
                const __m256d weight = _mm256_set1_pd(w[t < 3 ? 3 - t : t - 3]);
                for (int v = 0; v < vectors; ++v)
                    acc[v] = _mm256_fmadd_pd(_mm256_loadu_pd(s + t + lanes * v), weight, acc[v]);
            }
        }
        for (int v = 0; v < vectors; ++v) {
            const __m256d x = _mm256_loadu_pd(rows[3] + j + lanes * v);
            const __m256d filtered = _mm256_add_pd(x, _mm256_div_pd(acc[v], n));
            const __m256d result = _mm256_blendv_pd(filtered, x, _mm256_cmp_pd(x, white, _CMP_GE_OQ));
            _mm_storeu_ps(out + j + lanes * v, _mm256_cvtpd_ps(result));
        }
    }
    sharpen_row_tail(rows, j, width, weights, normaliser, out);
}

}  // namespace

void split_row_avx2(const unsigned char* row, int64_t width, double* luminance, float* cb,
                    float* cr) {
    const __m128i pick_blue = _mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
    const __m128i pick_green = _mm_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
    const __m128i pick_red = _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
    int64_t j = 0;
    // Sixteen bytes are read for four pixels: stop while two more pixels remain.
    for (; j + 6 <= width; j += lanes) {
        const __m128i bytes = _mm_loadu_si128((const __m128i*)(row + 3 * j));
        const __m256d blue = _mm256_cvtepi32_pd(_mm_shuffle_epi8(bytes, pick_blue));
        const __m256d green = _mm256_cvtepi32_pd(_mm_shuffle_epi8(bytes, pick_green));
        const __m256d red = _mm256_cvtepi32_pd(_mm_shuffle_epi8(bytes, pick_red));
        const double* rows3[3] = {ycc_y_row, ycc_cb_row, ycc_cr_row};
        __m128 result[3];
        for (int k = 0; k < 3; ++k) {
            const __m256d sum = _mm256_add_pd(
                _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(rows3[k][0]), red),
                              _mm256_mul_pd(_mm256_set1_pd(rows3[k][1]), green)),
                _mm256_mul_pd(_mm256_set1_pd(rows3[k][2]), blue));
            result[k] = _mm256_cvtpd_ps(sum);
        }
        // The tone-curve entry of the whole part of Y, clamped to 0..255.
        __m128i index = _mm_cvttps_epi32(result[0]);
        index = _mm_min_epi32(_mm_max_epi32(index, _mm_setzero_si128()), _mm_set1_epi32(255));
        alignas(16) int32_t entries[lanes];
        _mm_store_si128((__m128i*)entries, index);
        for (int i = 0; i < lanes; ++i) luminance[j + i] = tone_curve_wide[entries[i]];
        _mm_storeu_ps(cb + j, result[1]);
        _mm_storeu_ps(cr + j, result[2]);
    }
    split_row_reference(row + 3 * j, width - j, luminance + j, cb + j, cr + j);
}

void merge_row_avx2(const float* luminance, const float* cb, const float* cr, int64_t width,
                    unsigned char* out) {
    const __m256d half = _mm256_set1_pd(0.5), zero = _mm256_setzero_pd(), top = _mm256_set1_pd(255.5);
    const __m128i compact = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int64_t j = 0;
    for (; j + lanes <= width; j += lanes) {
        const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(luminance + j));
        const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(cb + j));
        const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(cr + j));
        const __m256d red = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(ycc_red_from_cr), r), y);
        const __m256d green =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(ycc_green_from_cb), b), y),
                          _mm256_mul_pd(_mm256_set1_pd(ycc_green_from_cr), r));
        const __m256d blue = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(ycc_blue_from_cb), b), y);
        // Rounding half up and clamping: trunc(min(max(v + 0.5, 0), 255.5)).
        auto channel = [&](__m256d v) {
            return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(_mm256_add_pd(v, half), zero), top));
        };
        const __m128i pixels = _mm_or_si128(
            _mm_or_si128(channel(blue), _mm_slli_epi32(channel(green), 8)), _mm_slli_epi32(channel(red), 16));
        const __m128i packed = _mm_shuffle_epi8(pixels, compact);
        _mm_storel_epi64((__m128i*)(out + 3 * j), packed);
        const int32_t last = _mm_extract_epi32(packed, 2);
        __builtin_memcpy(out + 3 * j + 8, &last, 4);
    }
    merge_planes(out + 3 * j, luminance + j, cb + j, cr + j, width - j, 1);
}

namespace {

constexpr enhance_kernels kernels = {isa_avx2, split_row_avx2, sharpen_row_avx2, merge_row_avx2};

}  // namespace

const enhance_kernels* enhance_kernels_avx2() { return &kernels; }

}  // namespace zel
