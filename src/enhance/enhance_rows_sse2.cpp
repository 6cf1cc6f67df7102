// SPDX-License-Identifier: Apache-2.0
// SSE2 kernels of the enhancement: two pixels a vector. Each lane keeps its
// own pixel's sum in the same order as the scalar code, so the bytes cannot
// change; products of two floats are exact in double precision.
#include <emmintrin.h>

#include "enhance/enhance.h"
#include "enhance/enhance_rows.h"

namespace zel {

namespace {

// Sharpens and merges rows two pixels at a time with SSE2; splitting is left to the scalar
// reference. sharpen_row_sse2 gets the weighted 7x7 sum of two neighbouring columns from
// window_sum and hands it with the centre samples to finish, twice for each four outputs. Columns
// that do not fill a step go to the scalar sharpen_row_tail and merge_planes, so both paths must
// round alike. No state is kept between calls, and the null last entry of the kernel table means
// there is no two-row form.
inline __m128d window_sum(const double* const rows[7], int64_t j, const double weights[16],
                          int offset) {
    __m128d acc = _mm_setzero_pd();
    for (int r = 0; r < 7; ++r) {
        const double* w = weights + 4 * (r < 3 ? 3 - r : r - 3);
        // With offset 2 and t = 6 the lanes are columns j + 5 and j + 6; at j + 4 = width that is
        // width + 2, so rows need three padding samples on each side.
        const double* s = rows[r] + j - 3 + offset;
        for (int t = 0; t < 7; ++t)
            acc = _mm_add_pd(acc, _mm_mul_pd(_mm_loadu_pd(s + t), _mm_set1_pd(w[t < 3 ? 3 - t : t - 3])));
    }
    return acc;
}

// x + acc / normaliser, or x itself from 255 up, rounded to float.
inline __m128 finish(__m128d x, __m128d acc, __m128d normaliser) {
    const __m128d filtered = _mm_add_pd(x, _mm_div_pd(acc, normaliser));
    const __m128d white = _mm_cmpge_pd(x, _mm_set1_pd(255.0));
    // SSE2 has no blend, so the mask picks x or filtered by and/andnot. The two floats land in the
    // low half, where the caller's movelh expects them.
    return _mm_cvtpd_ps(_mm_or_pd(_mm_and_pd(white, x), _mm_andnot_pd(white, filtered)));
}

void sharpen_row_sse2(const double* const rows[7], int64_t width, const double weights[16],
                      double normaliser, float* out) {
    const __m128d n = _mm_set1_pd(normaliser);
    int64_t j = 0;
    for (; j + 4 <= width; j += 4) {
        const __m128 lo = finish(_mm_loadu_pd(rows[3] + j), window_sum(rows, j, weights, 0), n);
        const __m128 hi = finish(_mm_loadu_pd(rows[3] + j + 2), window_sum(rows, j, weights, 2), n);
        _mm_storeu_ps(out + j, _mm_movelh_ps(lo, hi));
    }
    sharpen_row_tail(rows, j, width, weights, normaliser, out);
}

void merge_row_sse2(const float* luminance, const float* cb, const float* cr, int64_t width,
                    unsigned char* out) {
    const __m128d half = _mm_set1_pd(0.5), zero = _mm_setzero_pd(), top = _mm_set1_pd(255.5);
    int64_t j = 0;
    for (; j + 2 <= width; j += 2) {
        // Loads exactly eight bytes, two floats, so the last pair does not read past the row.
        const __m128d y = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i*)(luminance + j))));
        const __m128d b = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i*)(cb + j))));
        const __m128d r = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i*)(cr + j))));
        const __m128d red = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(ycc_red_from_cr), r), y);
        const __m128d green = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(ycc_green_from_cb), b), y),
                                         _mm_mul_pd(_mm_set1_pd(ycc_green_from_cr), r));
        const __m128d blue = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(ycc_blue_from_cb), b), y);
        // Rounding half up and clamping: trunc(min(max(v + 0.5, 0), 255.5)).
        alignas(16) int32_t channel[3][4];
        const __m128d values[3] = {blue, green, red};
        // The operand order matters: _mm_max_pd returns its second operand for a NaN, giving 0 as
        // the scalar code does.
        for (int k = 0; k < 3; ++k)
            _mm_store_si128((__m128i*)channel[k],
                            _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(_mm_add_pd(values[k], half), zero), top)));
        for (int p = 0; p < 2; ++p)
            for (int k = 0; k < 3; ++k) out[3 * (j + p) + k] = (unsigned char)channel[k][p];
    }
    merge_planes(out + 3 * j, luminance + j, cb + j, cr + j, width - j, 1);
}

constexpr enhance_kernels kernels = {isa_sse2, split_row_reference, sharpen_row_sse2, merge_row_sse2, nullptr};

}  // namespace

const enhance_kernels* enhance_kernels_sse2() { return &kernels; }

}  // namespace zel
