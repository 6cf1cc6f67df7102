// AVX2 kernel that enlarges a detail row and adds it: the same products and
// sums as the scalar code, four samples a vector, sixteen a step.
#include <immintrin.h>

#include "resample/resample.h"

namespace zel {

namespace {

void blend_apply_row_avx2(const double* h0, const double* h1, double dy, int64_t blend,
                          int64_t count, const unsigned char* source, unsigned char* out) {
    const __m256d keep = _mm256_set1_pd(1.0 - dy), weight = _mm256_set1_pd(dy);
    int64_t k = 0;
    for (; k + 16 <= blend; k += 16) {
        __m128i sum[4];
        for (int q = 0; q < 4; ++q) {
            const int64_t i = k + 4 * q;
            const __m128i detail = _mm256_cvttpd_epi32(
                _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(h0 + i), keep),
                              _mm256_mul_pd(_mm256_loadu_pd(h1 + i), weight)));
            int32_t four;
            __builtin_memcpy(&four, source + i, 4);
            sum[q] = _mm_add_epi32(detail, _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
        }
        // Sums lie within -128..382: saturating to 16 bits and then to
        // unsigned bytes clamps them to 0..255.
        const __m128i clamped = _mm_packus_epi16(_mm_packs_epi32(sum[0], sum[1]), _mm_packs_epi32(sum[2], sum[3]));
        _mm_storeu_si128((__m128i*)(out + k), clamped);
    }
    blend_apply_tail(h0, h1, dy, k, blend, count, source, out);
}

void widen_row_avx2(const double* row, const detail_plan* plan, int64_t blend, double* out) {
    int64_t k = 0;
    for (; k + 4 <= blend; k += 4) {
        const __m128i index = _mm_loadu_si128((const __m128i*)(plan->index + k));
        const __m256d a = _mm256_i32gather_pd(row, index, 8);
        const __m256d b = _mm256_i32gather_pd(row + 3, index, 8);
        _mm256_storeu_pd(out + k, _mm256_add_pd(_mm256_mul_pd(a, _mm256_loadu_pd(plan->keep + k)),
                                                _mm256_mul_pd(b, _mm256_loadu_pd(plan->fraction + k))));
    }
    widen_row_tail(row, plan, k, blend, out);
}

constexpr detail_kernels kernels = {isa_avx2, widen_row_avx2, blend_apply_row_avx2};

}  // namespace

const detail_kernels* detail_kernels_avx2() { return &kernels; }

}  // namespace zel
