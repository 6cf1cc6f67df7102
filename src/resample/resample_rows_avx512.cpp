// SPDX-License-Identifier: Apache-2.0
// AVX-512 kernels that enlarge detail rows and add them: the same products
// and sums as the scalar code, eight samples a vector. A block of samples is
// loaded once for every row of a run.
#include <immintrin.h>

#include "pixels/pixels.h"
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

// The byte shuffles of the reduction: a group of four samples that starts at
// channel m of pixel p reads the windows of pixels p and p + 1 side by side
// in a 128-bit lane; pick(m, false) picks its samples, pick(m, true) the
// samples a column on, each into the low byte of a 32-bit lane.
__m128i pick(const pixel_bytes* pixels, int m, bool on) {
    alignas(16) signed char shuffle[16];
    for (int lane = 0; lane < 4; ++lane) {
        const int pixel = (m + lane) / 3, channel = (m + lane) % 3;
        for (int b = 0; b < 4; ++b) shuffle[4 * lane + b] = -1;
        shuffle[4 * lane] = (signed char)(8 * pixel + pixels->at[channel] + (on ? pixels->bytes : 0));
    }
    return _mm_load_si128((const __m128i*)shuffle);
}

// Twenty-four samples (eight reduced pixels) a step. The three samples of a
// reduced pixel read the colour bytes of a source pixel and of the pixel
// after it, so one 8-byte load a pixel and row holds all six; byte shuffles
// move them to 32-bit lanes in sample order. The loads of 3-byte pixels read
// two bytes past the second pixel: a step runs only while every load stays
// within the pixels that the last interpolating sample reads, and the tail
// finishes the row.
void reduce_row_avx512(const unsigned char* row0, const unsigned char* row1, const pixel_bytes* pixels, double dy,
                       int64_t blend, const column_plan* plan, unsigned char* out) {
    const __m512d keep_y = _mm512_set1_pd(1.0 - dy), weight_y = _mm512_set1_pd(dy);
    // Bit-field words are unpacked to bytes B, G, R, 0 first, each channel
    // by one rotation and one mask (the bits a rotation brings round from the
    // other end are never in the mask).
    const pixel_bytes unpacked = {4, {0, 1, 2}, nullptr};
    const pixel_bytes* picked = pixels->fields ? &unpacked : pixels;
    __m256i rotation[3] = {}, field[3] = {};
    if (pixels->fields)
        for (int c = 0; c < 3; ++c) {
            const field_shift f = field_shift_of(pixels->fields, c);
            rotation[c] = _mm256_set1_epi32(((f.up % 32) + 32) % 32);
            field[c] = _mm256_set1_epi32((int)f.unpacked);
        }
    // (a & b) | c has the truth table 0xEA.
    auto unpack = [&](__m256i words) {
        __m256i all = _mm256_and_si256(_mm256_rolv_epi32(words, rotation[0]), field[0]);
        all = _mm256_ternarylogic_epi32(_mm256_rolv_epi32(words, rotation[1]), field[1], all, 0xEA);
        return _mm256_ternarylogic_epi32(_mm256_rolv_epi32(words, rotation[2]), field[2], all, 0xEA);
    };
    // Samples 4h..4h+3 of a step lie in the windows of pixels p and p + 1
    // (p = 4h / 3) and start at channel h % 3; eight samples take two lanes.
    __m256i at[3], on[3];
    for (int g = 0; g < 3; ++g) {
        const int low = (2 * g) % 3, high = (2 * g + 1) % 3;
        at[g] = _mm256_set_m128i(pick(picked, high, false), pick(picked, low, false));
        on[g] = _mm256_set_m128i(pick(picked, high, true), pick(picked, low, true));
    }
    // The first pixel of the pair that each group of four samples reads.
    constexpr int first_pixel[6] = {0, 1, 2, 4, 5, 6};
    const int32_t* index = plan->index;
    const int64_t bytes = pixels->bytes;
    // Loads at pixel p read bytes * p + 0..7, within the row while
    // bytes * p + 8 <= bytes * (last + 2).
    const int64_t last = blend >= 3 ? index[blend - 3] / 3 : 0;
    int64_t k = 0;
    for (; k + 24 <= blend && bytes * (index[k + 21] / 3) + 8 <= bytes * (last + 2); k += 24) {
        __m256i windows[2][3];
        for (int r = 0; r < 2; ++r) {
            const unsigned char* row = r ? row1 : row0;
            __m128i w[8];
            for (int q = 0; q < 8; ++q)
                w[q] = _mm_loadl_epi64((const __m128i*)(row + index[k + 3 * q] / 3 * bytes));
            for (int g = 0; g < 3; ++g) {
                const int p0 = first_pixel[2 * g], p1 = first_pixel[2 * g + 1];
                windows[r][g] =
                    _mm256_set_m128i(_mm_unpacklo_epi64(w[p1], w[p1 + 1]), _mm_unpacklo_epi64(w[p0], w[p0 + 1]));
                if (pixels->fields) windows[r][g] = unpack(windows[r][g]);
            }
        }
        __m256i result[3];
        for (int g = 0; g < 3; ++g) {
            const __m512d a = _mm512_cvtepi32_pd(_mm256_shuffle_epi8(windows[0][g], at[g]));
            const __m512d b = _mm512_cvtepi32_pd(_mm256_shuffle_epi8(windows[0][g], on[g]));
            const __m512d c = _mm512_cvtepi32_pd(_mm256_shuffle_epi8(windows[1][g], at[g]));
            const __m512d d = _mm512_cvtepi32_pd(_mm256_shuffle_epi8(windows[1][g], on[g]));
            const __m512d keep_x = _mm512_loadu_pd(plan->keep + k + 8 * g);
            const __m512d weight_x = _mm512_loadu_pd(plan->fraction + k + 8 * g);
            const __m512d upper = _mm512_add_pd(_mm512_mul_pd(a, keep_x), _mm512_mul_pd(b, weight_x));
            const __m512d lower = _mm512_add_pd(_mm512_mul_pd(c, keep_x), _mm512_mul_pd(d, weight_x));
            result[g] = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(upper, keep_y),
                                                          _mm512_mul_pd(lower, weight_y)));
        }
        // Values lie within 0..255.
        const __m512i first = _mm512_inserti64x4(_mm512_castsi256_si512(result[0]), result[1], 1);
        _mm_storeu_si128((__m128i*)(out + k), _mm512_cvtepi32_epi8(first));
        _mm_storel_epi64((__m128i*)(out + k + 16), _mm256_cvtepi32_epi8(result[2]));
    }
    reduce_row_tail(row0, row1, pixels, dy, k, blend, plan, out);
}

constexpr resample_kernels kernels = {isa_avx512, reduce_row_avx512, widen_row_avx512,
                                      blend_apply_rows_avx512};

}  // namespace

const resample_kernels* resample_kernels_avx512() { return &kernels; }

}  // namespace zel
