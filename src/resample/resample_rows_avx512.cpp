// AVX-512 kernels that enlarge detail rows and add them: the same products
// and sums as the scalar code, eight samples a vector. A block of samples is
// loaded once for every row of a run.
#include <immintrin.h>

#include "resample/resample.h"

namespace zel {

namespace {

void blend_apply_rows_avx512(const double* h0, const double* h1, const double* dy, int64_t rows,
                             int64_t blend, int64_t count, const unsigned char* const* sources,
                             unsigned char* const* outs) {
    // Output rows are written through the caches, also when they are not
    // the source rows: non-temporal stores measured slower on whole pages.
    int64_t k = 0;
    for (; k + 16 <= blend; k += 16) {
        const __m512d a0 = _mm512_loadu_pd(h0 + k), a1 = _mm512_loadu_pd(h0 + k + 8);
        const __m512d b0 = _mm512_loadu_pd(h1 + k), b1 = _mm512_loadu_pd(h1 + k + 8);
        for (int64_t i = 0; i < rows; ++i) {
            // Up to eight source rows are read side by side, more streams
            // than the hardware prefetcher follows at this pace: fetch a few
            // lines ahead of each.
            if ((k & 63) == 0) _mm_prefetch((const char*)(sources[i] + k + 256), _MM_HINT_T0);
            const __m512d keep = _mm512_set1_pd(1.0 - dy[i]), weight = _mm512_set1_pd(dy[i]);
            const __m256i lo = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(a0, keep), _mm512_mul_pd(b0, weight)));
            const __m256i hi = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(a1, keep), _mm512_mul_pd(b1, weight)));
            const __m512i detail = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
            const __m512i bytes = _mm512_cvtepu8_epi32(_mm_loadu_si128((const __m128i*)(sources[i] + k)));
            const __m512i sum = _mm512_max_epi32(_mm512_add_epi32(detail, bytes), _mm512_setzero_si512());
            const __m128i bytes16 = _mm512_cvtusepi32_epi8(sum);
            _mm_storeu_si128((__m128i*)(outs[i] + k), bytes16);
        }
    }
    for (int64_t i = 0; i < rows; ++i) blend_apply_tail(h0, h1, dy[i], k, blend, count, sources[i], outs[i]);
}

// Eight samples a step: their detail samples come from a window of sixteen
// starting at the block's first index, picked by two-register permutes.
void widen_row_avx512(const double* row, const column_plan* plan, int64_t blend, double* out) {
    const __m512i three = _mm512_set1_epi64(3);
    int64_t k = 0;
    for (; k + 8 <= blend; k += 8) {
        const double* window = row + detail_window(plan, k);
        const __m512d low = _mm512_loadu_pd(window), high = _mm512_loadu_pd(window + 8);
        const __m512i offset = _mm512_cvtepu8_epi64(_mm_loadl_epi64((const __m128i*)(plan->window_offset + k)));
        const __m512d a = _mm512_permutex2var_pd(low, offset, high);
        const __m512d b = _mm512_permutex2var_pd(low, _mm512_add_epi64(offset, three), high);
        _mm512_storeu_pd(out + k, _mm512_add_pd(_mm512_mul_pd(a, _mm512_loadu_pd(plan->keep + k)),
                                                _mm512_mul_pd(b, _mm512_loadu_pd(plan->fraction + k))));
    }
    widen_row_tail(row, plan, k, blend, out);
}

// Sixteen samples a step. One 32-bit load at a sample's index holds both the
// sample (its low byte) and the sample three bytes on, in the next column (its
// high byte).
void reduce_row_avx512(const unsigned char* row0, const unsigned char* row1, double dy, int64_t blend,
                       const column_plan* plan, unsigned char* out) {
    const __m512d keep_y = _mm512_set1_pd(1.0 - dy), weight_y = _mm512_set1_pd(dy);
    const __m512i low_byte = _mm512_set1_epi32(0xFF);
    int64_t k = 0;
    for (; k + 16 <= blend; k += 16) {
        const __m512i index = _mm512_loadu_si512((const void*)(plan->index + k));
        const __m512i top = _mm512_i32gather_epi32(index, (const void*)row0, 1);
        const __m512i bottom = _mm512_i32gather_epi32(index, (const void*)row1, 1);
        __m256i result[2];
        for (int half = 0; half < 2; ++half) {
            auto lanes = [&](__m512i v) {
                return half ? _mm512_extracti64x4_epi64(v, 1) : _mm512_castsi512_si256(v);
            };
            const __m512d a = _mm512_cvtepi32_pd(lanes(_mm512_and_si512(top, low_byte)));
            const __m512d b = _mm512_cvtepi32_pd(lanes(_mm512_srli_epi32(top, 24)));
            const __m512d c = _mm512_cvtepi32_pd(lanes(_mm512_and_si512(bottom, low_byte)));
            const __m512d d = _mm512_cvtepi32_pd(lanes(_mm512_srli_epi32(bottom, 24)));
            const __m512d keep_x = _mm512_loadu_pd(plan->keep + k + 8 * half);
            const __m512d weight_x = _mm512_loadu_pd(plan->fraction + k + 8 * half);
            const __m512d upper = _mm512_add_pd(_mm512_mul_pd(a, keep_x), _mm512_mul_pd(b, weight_x));
            const __m512d lower = _mm512_add_pd(_mm512_mul_pd(c, keep_x), _mm512_mul_pd(d, weight_x));
            result[half] = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(upper, keep_y),
                                                             _mm512_mul_pd(lower, weight_y)));
        }
        // Values lie within 0..255.
        const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(result[0]), result[1], 1);
        _mm_storeu_si128((__m128i*)(out + k), _mm512_cvtepi32_epi8(both));
    }
    reduce_row_tail(row0, row1, dy, k, blend, plan, out);
}

constexpr resample_kernels kernels = {isa_avx512, reduce_row_avx512, widen_row_avx512,
                                      blend_apply_rows_avx512};

}  // namespace

const resample_kernels* resample_kernels_avx512() { return &kernels; }

}  // namespace zel
