// SPDX-License-Identifier: Apache-2.0
// SSE2 kernels that enlarge detail rows and add them: the same products and
// sums as the scalar code, two samples a vector. A block of samples is loaded
// once for every row of a run.
#include <emmintrin.h>

#include "resample/resample.h"

namespace zel {

namespace {

void blend_apply_rows_sse2(const double* h0, const double* h1, const double* dy, int64_t rows,
                           int64_t blend, int64_t count, const unsigned char* const* sources,
                           unsigned char* const* outs) {
    const __m128i zero = _mm_setzero_si128();
    int64_t k = 0;
    for (; k + 8 <= blend; k += 8) {
        const __m128d a[4] = {_mm_loadu_pd(h0 + k), _mm_loadu_pd(h0 + k + 2), _mm_loadu_pd(h0 + k + 4),
                              _mm_loadu_pd(h0 + k + 6)};
        const __m128d b[4] = {_mm_loadu_pd(h1 + k), _mm_loadu_pd(h1 + k + 2), _mm_loadu_pd(h1 + k + 4),
                              _mm_loadu_pd(h1 + k + 6)};
        for (int64_t i = 0; i < rows; ++i) {
            const __m128d keep = _mm_set1_pd(1.0 - dy[i]), weight = _mm_set1_pd(dy[i]);
            __m128i detail[4];
            for (int q = 0; q < 4; ++q)
                detail[q] = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(a[q], keep), _mm_mul_pd(b[q], weight)));
            const __m128i lo = _mm_unpacklo_epi64(detail[0], detail[1]);
            const __m128i hi = _mm_unpacklo_epi64(detail[2], detail[3]);
            const __m128i words = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)(sources[i] + k)), zero);
            const __m128i sum_lo = _mm_add_epi32(lo, _mm_unpacklo_epi16(words, zero));
            const __m128i sum_hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(words, zero));
            // Sums lie within -128..382: saturating to 16 bits and then to
            // unsigned bytes clamps them to 0..255.
            const __m128i clamped = _mm_packus_epi16(_mm_packs_epi32(sum_lo, sum_hi), zero);
            _mm_storel_epi64((__m128i*)(outs[i] + k), clamped);
        }
    }
    for (int64_t i = 0; i < rows; ++i) blend_apply_tail(h0, h1, dy[i], k, blend, count, sources[i], outs[i]);
}

// Gathering is no faster than scalar loads without AVX2.
void widen_row_sse2(const double* row, const column_plan* plan, int64_t blend, double* out) {
    widen_row_tail(row, plan, 0, blend, out);
}

// Without gathered loads the reduction is done in the scalar way.
void reduce_row_sse2(const unsigned char* row0, const unsigned char* row1, const pixel_bytes* pixels, double dy,
                     int64_t blend, const column_plan* plan, unsigned char* out) {
    reduce_row_tail(row0, row1, pixels, dy, 0, blend, plan, out);
}

constexpr resample_kernels kernels = {isa_sse2, reduce_row_sse2, widen_row_sse2, blend_apply_rows_sse2};

}  // namespace

const resample_kernels* resample_kernels_sse2() { return &kernels; }

}  // namespace zel
