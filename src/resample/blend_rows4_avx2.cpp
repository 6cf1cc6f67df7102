// AVX2 kernel that adds the enlarged detail to rows of 4-byte pixels in
// place: the same products and sums as the scalar code, four pixels (twelve
// colour samples) a vector. The colour bytes are gathered out of the pixels by
// one byte shuffle and put back by another, which also writes the fourth
// byte as 0.
#include <immintrin.h>

#include "resample/resample.h"

namespace zel {

void blend_apply_rows4_avx2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                            int64_t pixels, int zero_byte, const unsigned char* const* sources,
                            unsigned char* const* outs) {
    alignas(16) signed char gather[16], scatter[16];
    for (int m = 0; m < 4; ++m) {
        for (int b = 0, j = 0; b < 4; ++b) {
            if (b == zero_byte) {
                scatter[4 * m + b] = -1;
                continue;
            }
            gather[3 * m + j] = (signed char)(4 * m + b);
            scatter[4 * m + b] = (signed char)(3 * m + j);
            ++j;
        }
        gather[12 + m] = -1;
    }
    const __m128i take = _mm_load_si128((const __m128i*)gather), put = _mm_load_si128((const __m128i*)scatter);
    // As in the 3-byte kernel: separate output rows on a 16-byte boundary are
    // written around the caches, rows written over their source through them.
    bool streamed[detail_run_limit];
    for (int64_t i = 0; i < rows; ++i)
        streamed[i] = ((uintptr_t)outs[i] & 15) == 0 && outs[i] != sources[i];
    // Sixteen pixels (one 64-byte line of a row) a step, each row's line
    // written whole before the next row's, so that the write-combining
    // buffers of the non-temporal stores fill whole lines.
    int64_t p = 0;
    for (; 3 * (p + 16) <= blend; p += 16) {
        for (int64_t i = 0; i < rows; ++i) {
            const __m256d keep = _mm256_set1_pd(1.0 - dy[i]), weight = _mm256_set1_pd(dy[i]);
            // Up to eight source rows are read side by side, more streams
            // than the hardware prefetcher follows: fetch a few lines ahead.
            _mm_prefetch((const char*)(sources[i] + 4 * p + 256), _MM_HINT_T0);
            for (int64_t at = p; at < p + 16; at += 4) {
                const __m128i colour = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(sources[i] + 4 * at)), take);
                const __m128i widened[3] = {_mm_cvtepu8_epi32(colour), _mm_cvtepu8_epi32(_mm_srli_si128(colour, 4)),
                                            _mm_cvtepu8_epi32(_mm_srli_si128(colour, 8))};
                __m128i sum[3];
                for (int q = 0; q < 3; ++q) {
                    const __m256d a = _mm256_loadu_pd(h0 + 3 * at + 4 * q), b = _mm256_loadu_pd(h1 + 3 * at + 4 * q);
                    sum[q] = _mm_add_epi32(
                        _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(a, keep), _mm256_mul_pd(b, weight))),
                        widened[q]);
                }
                // Sums lie within -128..382: saturating to 16 bits and then
                // to unsigned bytes clamps them to 0..255.
                const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum[0], sum[1]),
                                                       _mm_packs_epi32(sum[2], _mm_setzero_si128()));
                const __m128i pixels16 = _mm_shuffle_epi8(bytes, put);
                if (streamed[i])
                    _mm_stream_si128((__m128i*)(outs[i] + 4 * at), pixels16);
                else
                    _mm_storeu_si128((__m128i*)(outs[i] + 4 * at), pixels16);
            }
        }
    }
    _mm_sfence();
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_rows4_tail(h0, h1, dy[i], p, blend, pixels, zero_byte, sources[i], outs[i]);
}

}  // namespace zel
