// AVX-512 kernel of the sharpening filter: eight pixels a vector, each lane
// keeping its own pixel's sum in the scalar order (a product of two floats is
// exact in double precision, so the fused multiply-add changes nothing). The
// colour conversions reuse the AVX2 kernels.
#include <immintrin.h>

#include "enhance/enhance.h"
#include "enhance/enhance_rows.h"

namespace zel {

namespace {

constexpr int lanes = 8;
constexpr int vectors = 3;

void sharpen_row_avx512(const double* const rows[7], int64_t width, const double weights[16],
                        double normaliser, float* out) {
    const __m512d n = _mm512_set1_pd(normaliser);
    const __m512d white = _mm512_set1_pd(255.0);
    int64_t j = 0;
    for (; j + lanes * vectors <= width; j += lanes * vectors) {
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
        for (int v = 0; v < vectors; ++v) {
            const __m512d x = _mm512_loadu_pd(rows[3] + j + lanes * v);
            const __m512d filtered = _mm512_add_pd(x, _mm512_div_pd(acc[v], n));
            const __mmask8 is_white = _mm512_cmp_pd_mask(x, white, _CMP_GE_OQ);
            const __m512d result = _mm512_mask_blend_pd(is_white, filtered, x);
            _mm256_storeu_ps(out + j + lanes * v, _mm512_cvtpd_ps(result));
        }
    }
    sharpen_row_tail(rows, j, width, weights, normaliser, out);
}

constexpr enhance_kernels kernels = {isa_avx512, split_row_avx2, sharpen_row_avx512, merge_row_avx2};

}  // namespace

const enhance_kernels* enhance_kernels_avx512() { return &kernels; }

}  // namespace zel
