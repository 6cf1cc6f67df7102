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
    // A separate output row that starts on a 16-byte boundary is written
    // around the caches: it is not read again, and its lines need not be
    // fetched first. A row written over its own source goes through the
    // caches: its lines were just read, and a non-temporal store would evict
    // them and wait for memory instead.
    bool streamed[detail_run_limit];
    for (int64_t i = 0; i < rows; ++i)
        streamed[i] = ((uintptr_t)outs[i] & 15) == 0 && outs[i] != sources[i];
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
            const __m128i bytes16 =
                _mm_packus_epi16(_mm_packs_epi32(sum[0], sum[1]), _mm_packs_epi32(sum[2], sum[3]));
            if (streamed[i])
                _mm_stream_si128((__m128i*)(outs[i] + k), bytes16);
            else
                _mm_storeu_si128((__m128i*)(outs[i] + k), bytes16);
        }
    }
    _mm_sfence();
    for (int64_t i = 0; i < rows; ++i) blend_apply_tail(h0, h1, dy[i], k, blend, count, sources[i], outs[i]);
}

// Gathered loads are slower than scalar ones here: the row is widened in the
// scalar way.
void widen_row_avx2(const double* row, const column_plan* plan, int64_t blend, double* out) {
    widen_row_tail(row, plan, 0, blend, out);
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
