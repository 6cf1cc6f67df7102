// AVX2 kernels that enlarge detail rows and add them: the same products and
// sums as the scalar code, four samples a vector. A block of samples is
// loaded once for every row of a run.
#include <immintrin.h>

#include "resample/resample.h"

namespace zel {

namespace {

void blend_apply_rows_avx2(const double* h0, const double* h1, const double* dy, int64_t rows,
                           int64_t blend, int64_t count, const unsigned char* const* sources,
                           unsigned char* const* outs) {
    int64_t k = 0;
    for (; k + 16 <= blend; k += 16) {
        __m256d a[4], b[4];
        for (int q = 0; q < 4; ++q) {
            a[q] = _mm256_loadu_pd(h0 + k + 4 * q);
            b[q] = _mm256_loadu_pd(h1 + k + 4 * q);
        }
        for (int64_t i = 0; i < rows; ++i) {
            const __m256d keep = _mm256_set1_pd(1.0 - dy[i]), weight = _mm256_set1_pd(dy[i]);
            const __m128i bytes = _mm_loadu_si128((const __m128i*)(sources[i] + k));
            const __m128i widened[4] = {_mm_cvtepu8_epi32(bytes), _mm_cvtepu8_epi32(_mm_srli_si128(bytes, 4)),
                                        _mm_cvtepu8_epi32(_mm_srli_si128(bytes, 8)),
                                        _mm_cvtepu8_epi32(_mm_srli_si128(bytes, 12))};
            __m128i sum[4];
            for (int q = 0; q < 4; ++q)
                sum[q] = _mm_add_epi32(
                    _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(a[q], keep), _mm256_mul_pd(b[q], weight))),
                    widened[q]);
            // Sums lie within -128..382: saturating to 16 bits and then to
            // unsigned bytes clamps them to 0..255.
            _mm_storeu_si128((__m128i*)(outs[i] + k),
                             _mm_packus_epi16(_mm_packs_epi32(sum[0], sum[1]), _mm_packs_epi32(sum[2], sum[3])));
        }
    }
    for (int64_t i = 0; i < rows; ++i) blend_apply_tail(h0, h1, dy[i], k, blend, count, sources[i], outs[i]);
}

// Gathered loads are slower than scalar ones here: the row is widened in the
// scalar way.
void widen_row_avx2(const double* row, const detail_plan* plan, int64_t blend, double* out) {
    widen_row_tail(row, plan, 0, blend, out);
}

constexpr detail_kernels kernels = {isa_avx2, widen_row_avx2, blend_apply_rows_avx2};

}  // namespace

const detail_kernels* detail_kernels_avx2() { return &kernels; }

}  // namespace zel
