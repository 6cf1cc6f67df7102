// SSE2 kernel that enlarges a detail row and adds it: the same products and
// sums as the scalar code, two samples a vector, sixteen a step.
#include <emmintrin.h>

#include "resample/resample.h"

namespace zel {

namespace {

void blend_apply_row_sse2(const double* h0, const double* h1, double dy, int64_t blend,
                          int64_t count, const unsigned char* source, unsigned char* out) {
    const __m128d keep = _mm_set1_pd(1.0 - dy), weight = _mm_set1_pd(dy);
    const __m128i zero = _mm_setzero_si128();
    int64_t k = 0;
    for (; k + 16 <= blend; k += 16) {
        __m128i detail[4];
        for (int q = 0; q < 4; ++q) {
            const int64_t i = k + 4 * q;
            const __m128i lo = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_loadu_pd(h0 + i), keep),
                                                           _mm_mul_pd(_mm_loadu_pd(h1 + i), weight)));
            const __m128i hi = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_loadu_pd(h0 + i + 2), keep),
                                                           _mm_mul_pd(_mm_loadu_pd(h1 + i + 2), weight)));
            detail[q] = _mm_unpacklo_epi64(lo, hi);
        }
        const __m128i bytes = _mm_loadu_si128((const __m128i*)(source + k));
        const __m128i words_lo = _mm_unpacklo_epi8(bytes, zero), words_hi = _mm_unpackhi_epi8(bytes, zero);
        const __m128i sum0 = _mm_add_epi32(detail[0], _mm_unpacklo_epi16(words_lo, zero));
        const __m128i sum1 = _mm_add_epi32(detail[1], _mm_unpackhi_epi16(words_lo, zero));
        const __m128i sum2 = _mm_add_epi32(detail[2], _mm_unpacklo_epi16(words_hi, zero));
        const __m128i sum3 = _mm_add_epi32(detail[3], _mm_unpackhi_epi16(words_hi, zero));
        // Sums lie within -128..382: saturating to 16 bits and then to
        // unsigned bytes clamps them to 0..255.
        const __m128i clamped = _mm_packus_epi16(_mm_packs_epi32(sum0, sum1), _mm_packs_epi32(sum2, sum3));
        _mm_storeu_si128((__m128i*)(out + k), clamped);
    }
    blend_apply_tail(h0, h1, dy, k, blend, count, source, out);
}

// Gathering is no faster than scalar loads without AVX2.
void widen_row_sse2(const double* row, const detail_plan* plan, int64_t blend, double* out) {
    widen_row_tail(row, plan, 0, blend, out);
}

constexpr detail_kernels kernels = {isa_sse2, widen_row_sse2, blend_apply_row_sse2};

}  // namespace

const detail_kernels* detail_kernels_sse2() { return &kernels; }

}  // namespace zel
