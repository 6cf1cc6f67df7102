// AVX2 kernels that enlarge detail rows and add them: the same products and
// sums as the scalar code, four samples a vector. A block of samples is
// loaded once for every row of a run.
#include <immintrin.h>

#include "resample/resample.h"

namespace zel {

namespace {

// Sixteen samples of one row: the enlarged detail (h0 weighted by keep plus
// h1 weighted by weight, truncated) added to the source bytes, clamped to
// 0..255.
inline __m128i blend_16(const double* h0, const double* h1, __m256d keep, __m256d weight,
                        const unsigned char* source) {
    __m128i detail[4];
    for (int q = 0; q < 4; ++q)
        detail[q] = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(h0 + 4 * q), keep),
                                                      _mm256_mul_pd(_mm256_loadu_pd(h1 + 4 * q), weight)));
    // Detail saturated to 16 bits plus the source byte, saturated again, and
    // then to unsigned bytes: every step that saturates keeps the sign and
    // leaves the result beyond 0..255 whenever the exact sum is, so the last
    // step clamps as the reference does.
    const __m128i bytes = _mm_loadu_si128((const __m128i*)source);
    const __m128i low = _mm_adds_epi16(_mm_packs_epi32(detail[0], detail[1]), _mm_cvtepu8_epi16(bytes));
    const __m128i high =
        _mm_adds_epi16(_mm_packs_epi32(detail[2], detail[3]), _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
    return _mm_packus_epi16(low, high);
}

void blend_apply_rows_avx2(const double* h0, const double* h1, const double* dy, int64_t rows,
                           int64_t blend, int64_t count, const unsigned char* const* sources,
                           unsigned char* const* outs) {
    // Output rows are written through the caches, also when they are not
    // the source rows: non-temporal stores measured slower on whole pages.
    // A span of a cache line's worth of samples is finished
    // row by row; the detail samples of a span stay in the first-level cache
    // for the rows after the first.
    constexpr int64_t span = 64;
    int64_t k = 0;
    while (k + 16 <= blend) {
        const int64_t end = k + span <= blend ? k + span : k + 16;
        for (int64_t i = 0; i < rows; ++i) {
            const __m256d keep = _mm256_set1_pd(1.0 - dy[i]), weight = _mm256_set1_pd(dy[i]);
            // Up to eight source rows are read side by side, more streams
            // than the hardware prefetcher follows at this pace: fetch a few
            // lines ahead of each.
            _mm_prefetch((const char*)(sources[i] + k + 256), _MM_HINT_T0);
            for (int64_t at = k; at < end; at += 16)
                _mm_storeu_si128((__m128i*)(outs[i] + at),
                                 blend_16(h0 + at, h1 + at, keep, weight, sources[i] + at));
        }
        k = end;
    }
    for (int64_t i = 0; i < rows; ++i) blend_apply_tail(h0, h1, dy[i], k, blend, count, sources[i], outs[i]);
}

// A pixel a step: as plan_columns lays a plan out, its three samples share
// the weights and read three consecutive detail samples and the three after
// them. Four lanes are computed (the last reads reach into the row's slack)
// and stored; the fourth is the next pixel's first sample, which the next
// step (or the tail) writes again.
void widen_row_avx2(const double* row, const column_plan* plan, int64_t blend, double* out) {
    // Held in locals: the stores to `out` could otherwise alias the plan.
    const int32_t* index = plan->index;
    const double* keep = plan->keep;
    const double* fraction = plan->fraction;
    auto pixel = [&](int64_t at) {
        const double* a = row + index[at];
        _mm256_storeu_pd(out + at, _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(a), _mm256_broadcast_sd(keep + at)),
                                                 _mm256_mul_pd(_mm256_loadu_pd(a + 3), _mm256_broadcast_sd(fraction + at))));
    };
    int64_t k = 0;
    // Four pixels a pass: the loop's own instructions would otherwise be a
    // third of each pixel's.
    for (; k + 13 <= blend; k += 12) {
        pixel(k);
        pixel(k + 3);
        pixel(k + 6);
        pixel(k + 9);
    }
    for (; k + 4 <= blend; k += 3) pixel(k);
    widen_row_tail(row, plan, k, blend, out);
}

// Eight samples a step. One 32-bit load at a sample's index holds both the
// sample (its low byte) and the sample three bytes on, in the next column (its
// high byte).
void reduce_row_avx2(const unsigned char* row0, const unsigned char* row1, double dy, int64_t blend,
                     const column_plan* plan, unsigned char* out) {
    const __m256d keep_y = _mm256_set1_pd(1.0 - dy), weight_y = _mm256_set1_pd(dy);
    const __m256i low_byte = _mm256_set1_epi32(0xFF);
    int64_t k = 0;
    for (; k + 8 <= blend; k += 8) {
        const __m256i index = _mm256_loadu_si256((const __m256i*)(plan->index + k));
        const __m256i top = _mm256_i32gather_epi32((const int*)row0, index, 1);
        const __m256i bottom = _mm256_i32gather_epi32((const int*)row1, index, 1);
        __m128i result[2];
        for (int half = 0; half < 2; ++half) {
            auto lanes = [&](__m256i v) {
                return half ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v);
            };
            const __m256d a = _mm256_cvtepi32_pd(lanes(_mm256_and_si256(top, low_byte)));
            const __m256d b = _mm256_cvtepi32_pd(lanes(_mm256_srli_epi32(top, 24)));
            const __m256d c = _mm256_cvtepi32_pd(lanes(_mm256_and_si256(bottom, low_byte)));
            const __m256d d = _mm256_cvtepi32_pd(lanes(_mm256_srli_epi32(bottom, 24)));
            const __m256d keep_x = _mm256_loadu_pd(plan->keep + k + 4 * half);
            const __m256d weight_x = _mm256_loadu_pd(plan->fraction + k + 4 * half);
            const __m256d upper = _mm256_add_pd(_mm256_mul_pd(a, keep_x), _mm256_mul_pd(b, weight_x));
            const __m256d lower = _mm256_add_pd(_mm256_mul_pd(c, keep_x), _mm256_mul_pd(d, weight_x));
            result[half] = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(upper, keep_y),
                                                             _mm256_mul_pd(lower, weight_y)));
        }
        // Values lie within 0..255: saturating packs keep them.
        const __m128i words = _mm_packs_epi32(result[0], result[1]);
        _mm_storel_epi64((__m128i*)(out + k), _mm_packus_epi16(words, words));
    }
    reduce_row_tail(row0, row1, dy, k, blend, plan, out);
}

constexpr resample_kernels kernels = {isa_avx2, reduce_row_avx2, widen_row_avx2, blend_apply_rows_avx2};

}  // namespace

const resample_kernels* resample_kernels_avx2() { return &kernels; }

}  // namespace zel
