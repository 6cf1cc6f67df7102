// AVX-512 kernel that enlarges a detail row and adds it: the same products
// and sums as the scalar code, eight samples a vector, sixteen a step.
#include <immintrin.h>

#include "resample/resample.h"

namespace zel {

namespace {

void blend_apply_row_avx512(const double* h0, const double* h1, double dy, int64_t blend,
                            int64_t count, const unsigned char* source, unsigned char* out) {
    const __m512d keep = _mm512_set1_pd(1.0 - dy), weight = _mm512_set1_pd(dy);
    int64_t k = 0;
    // Whole steps stay below `blend`, where both rows are mixed: blend = 40 stops at k = 32, and
    // the tail finishes the row.
    for (; k + 16 <= blend; k += 16) {
        // Multiply and add stay separate to round as the scalar expression does; one fused
        // rounding could truncate to a different integer.
        const __m256i lo = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(h0 + k), keep),
                                                             _mm512_mul_pd(_mm512_loadu_pd(h1 + k), weight)));
        const __m256i hi = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(h0 + k + 8), keep),
                                                             _mm512_mul_pd(_mm512_loadu_pd(h1 + k + 8), weight)));
        const __m512i detail = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
        const __m512i bytes = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i*)(source + k)));
        // The narrowing below reads lanes as unsigned, so a sum of -1 would saturate to 255;
        // raising negatives to 0 first leaves it only the upper clamp.
        const __m512i sum = _mm512_max_epi32(_mm512_add_epi32(detail, bytes), _mm512_setzero_si512());
        _mm_storeu_si128((__m128i*)(out + k), _mm512_cvtusepi32_epi8(sum));
    }
    blend_apply_tail(h0, h1, dy, k, blend, count, source, out);
}

void widen_row_avx512(const double* row, const detail_plan* plan, int64_t blend, double* out) {
    int64_t k = 0;
    for (; k + 8 <= blend; k += 8) {
        const __m256i index = _mm256_loadu_si256((const __m256i*)(plan->index + k));
        // Indices count doubles, hence the scale of 8 bytes; `row + 3` below reaches the same
        // channel one pixel later.
        const __m512d a = _mm512_i32gather_pd(index, row, 8);
        const __m512d b = _mm512_i32gather_pd(index, row + 3, 8);
        _mm512_storeu_pd(out + k, _mm512_add_pd(_mm512_mul_pd(a, _mm512_loadu_pd(plan->keep + k)),
                                                _mm512_mul_pd(b, _mm512_loadu_pd(plan->fraction + k))));
    }
    // Takes the up to seven interpolated samples left over and those from `blend` on, which must
    // not be gathered above since they have no next pixel to read.
    widen_row_tail(row, plan, k, blend, out);
}

constexpr detail_kernels kernels = {isa_avx512, widen_row_avx512, blend_apply_row_avx512};

}  // namespace

const detail_kernels* detail_kernels_avx512() { return &kernels; }

}  // namespace zel
