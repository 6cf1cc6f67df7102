// SPDX-License-Identifier: Apache-2.0
// AVX2 kernels that enlarge detail rows and add them: the same products and
// sums as the scalar code, four samples a vector. A block of samples is
// loaded once for every row of a run.
#include <immintrin.h>

#include <cstring>

#include "pixels/pixels.h"
#include "resample/resample.h"

namespace zel {

namespace {

void blend_apply_rows_avx2(const double* h0, const double* h1, const double* dy, int64_t rows,
                           int64_t blend, int64_t count, const unsigned char* const* sources,
                           unsigned char* const* outs) {
    // Output rows are written through the caches, also when they are not
    // the source rows: non-temporal stores measured slower on whole pages.
    // Sixteen detail samples of both rows are loaded once and serve every
    // row of the run.
    __m256d keep[detail_run_limit], weight[detail_run_limit];
    for (int64_t i = 0; i < rows; ++i) {
        keep[i] = _mm256_set1_pd(1.0 - dy[i]);
        weight[i] = _mm256_set1_pd(dy[i]);
    }
    int64_t k = 0;
    for (; k + 16 <= blend; k += 16) {
        __m256d a[4], b[4];
        for (int q = 0; q < 4; ++q) {
            a[q] = _mm256_loadu_pd(h0 + k + 4 * q);
            b[q] = _mm256_loadu_pd(h1 + k + 4 * q);
        }
        for (int64_t i = 0; i < rows; ++i) {
            // Up to eight source rows are read side by side, more streams
            // than the hardware prefetcher follows at this pace: fetch a few
            // lines ahead of each.
            if ((k & 63) == 0) _mm_prefetch((const char*)(sources[i] + k + 256), _MM_HINT_T0);
            __m128i detail[4];
            for (int q = 0; q < 4; ++q)
                detail[q] = _mm256_cvttpd_epi32(
                    _mm256_add_pd(_mm256_mul_pd(a[q], keep[i]), _mm256_mul_pd(b[q], weight[i])));
            // The truncated detail lies within -128..127 and narrows to
            // signed bytes exactly. A byte plus a detail byte, clamped to
            // 0..255, is the byte with its top bit flipped (the byte less
            // 128, as a signed byte) plus the detail, saturated to
            // -128..127, with the top bit flipped back.
            const __m128i detail_bytes =
                _mm_packs_epi16(_mm_packs_epi32(detail[0], detail[1]), _mm_packs_epi32(detail[2], detail[3]));
            const __m128i bytes = _mm_loadu_si128((const __m128i*)(sources[i] + k));
            const __m128i top = _mm_set1_epi8(-128);
            _mm_storeu_si128((__m128i*)(outs[i] + k),
                             _mm_xor_si128(_mm_adds_epi8(_mm_xor_si128(bytes, top), detail_bytes), top));
        }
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

// The byte shuffles of the reduction: a group of four samples that starts at
// channel m of pixel p reads the windows of pixels p and p + 1 side by side
// in 16 bytes; at[m] picks its samples, on[m] the samples a column on, each
// into the low byte of a 32-bit lane.
struct reduce_picks {
    __m128i at[3], on[3];
};

reduce_picks reduce_picks_for(const pixel_bytes* pixels) {
    alignas(16) signed char at[3][16], on[3][16];
    for (int m = 0; m < 3; ++m)
        for (int lane = 0; lane < 4; ++lane) {
            const int pixel = (m + lane) / 3, channel = (m + lane) % 3;
            const int byte = 8 * pixel + pixels->at[channel];
            for (int b = 0; b < 4; ++b) at[m][4 * lane + b] = on[m][4 * lane + b] = -1;
            at[m][4 * lane] = (signed char)byte;
            on[m][4 * lane] = (signed char)(byte + pixels->bytes);
        }
    reduce_picks picks;
    for (int m = 0; m < 3; ++m) {
        picks.at[m] = _mm_load_si128((const __m128i*)at[m]);
        picks.on[m] = _mm_load_si128((const __m128i*)on[m]);
    }
    return picks;
}

// Twelve samples (four reduced pixels) a step. The three samples of a
// reduced pixel read the colour bytes of a source pixel and of the pixel
// after it, so one 8-byte load a pixel and row holds all six; byte shuffles
// move them to 32-bit lanes in sample order. The loads of 3-byte pixels read
// two bytes past the second pixel: a step runs only while every load stays
// within the pixels that the last interpolating sample reads, and the tail
// finishes the row.
void reduce_row_avx2(const unsigned char* row0, const unsigned char* row1, const pixel_bytes* pixels, double dy,
                     int64_t blend, const column_plan* plan, unsigned char* out) {
    const __m256d keep_y = _mm256_set1_pd(1.0 - dy), weight_y = _mm256_set1_pd(dy);
    // Bit-field words are unpacked to bytes B, G, R, 0 first, each channel
    // by its shifts, the three merged by byte and masked once.
    const pixel_bytes unpacked = {4, {0, 1, 2}, nullptr};
    const reduce_picks picks = reduce_picks_for(pixels->fields ? &unpacked : pixels);
    __m256i up[3] = {}, down[3] = {}, field[3] = {};
    if (pixels->fields)
        for (int c = 0; c < 3; ++c) {
            const field_shift f = field_shift_of(pixels->fields, c);
            up[c] = _mm256_set1_epi32(f.up > 0 ? f.up : 0);
            down[c] = _mm256_set1_epi32(f.up < 0 ? -f.up : 0);
            field[c] = _mm256_set1_epi32((int)f.unpacked);
        }
    // Each channel lands in its own byte: the shifted words are merged by
    // byte and masked once.
    const __m256i byte1 = _mm256_set1_epi32(0x0000FF00), byte2 = _mm256_set1_epi32(0x00FF0000);
    const __m256i fields = _mm256_or_si256(field[0], _mm256_or_si256(field[1], field[2]));
    auto unpack = [&](__m256i words) {
        auto moved = [&](int c) { return _mm256_srlv_epi32(_mm256_sllv_epi32(words, up[c]), down[c]); };
        return _mm256_and_si256(_mm256_blendv_epi8(_mm256_blendv_epi8(moved(0), moved(1), byte1), moved(2), byte2),
                                fields);
    };
    const int32_t* index = plan->index;
    const int64_t bytes = pixels->bytes;
    // Loads at pixel p read bytes * p + 0..7, within the row while
    // bytes * p + 8 <= bytes * (last + 2).
    const int64_t last = blend >= 3 ? index[blend - 3] / 3 : 0;
    int64_t k = 0;
    for (; k + 12 <= blend && bytes * (index[k + 9] / 3) + 8 <= bytes * (last + 2); k += 12) {
        __m128i result[3];
        __m128i windows[2][3];
        for (int r = 0; r < 2; ++r) {
            const unsigned char* row = r ? row1 : row0;
            __m128i w[4];
            for (int q = 0; q < 4; ++q)
                w[q] = _mm_loadl_epi64((const __m128i*)(row + index[k + 3 * q] / 3 * bytes));
            if (pixels->fields) {
                const __m256i words =
                    unpack(_mm256_set_m128i(_mm_unpacklo_epi64(w[2], w[3]), _mm_unpacklo_epi64(w[0], w[1])));
                windows[r][0] = _mm256_castsi256_si128(words);
                windows[r][2] = _mm256_extracti128_si256(words, 1);
                windows[r][1] = _mm_alignr_epi8(windows[r][2], windows[r][0], 8);
            } else {
                for (int g = 0; g < 3; ++g) windows[r][g] = _mm_unpacklo_epi64(w[g], w[g + 1]);
            }
        }
        for (int g = 0; g < 3; ++g) {
            const __m128i at = picks.at[g], on = picks.on[g];
            const __m256d a = _mm256_cvtepi32_pd(_mm_shuffle_epi8(windows[0][g], at));
            const __m256d b = _mm256_cvtepi32_pd(_mm_shuffle_epi8(windows[0][g], on));
            const __m256d c = _mm256_cvtepi32_pd(_mm_shuffle_epi8(windows[1][g], at));
            const __m256d d = _mm256_cvtepi32_pd(_mm_shuffle_epi8(windows[1][g], on));
            const __m256d keep_x = _mm256_loadu_pd(plan->keep + k + 4 * g);
            const __m256d weight_x = _mm256_loadu_pd(plan->fraction + k + 4 * g);
            const __m256d upper = _mm256_add_pd(_mm256_mul_pd(a, keep_x), _mm256_mul_pd(b, weight_x));
            const __m256d lower = _mm256_add_pd(_mm256_mul_pd(c, keep_x), _mm256_mul_pd(d, weight_x));
            result[g] = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(upper, keep_y),
                                                          _mm256_mul_pd(lower, weight_y)));
        }
        // Values lie within 0..255: saturating packs keep them.
        const __m128i reduced =
            _mm_packus_epi16(_mm_packs_epi32(result[0], result[1]), _mm_packs_epi32(result[2], result[2]));
        _mm_storel_epi64((__m128i*)(out + k), reduced);
        const int tail = _mm_extract_epi32(reduced, 2);
        std::memcpy(out + k + 8, &tail, 4);
    }
    reduce_row_tail(row0, row1, pixels, dy, k, blend, plan, out);
}

constexpr resample_kernels kernels = {isa_avx2, reduce_row_avx2, widen_row_avx2, blend_apply_rows_avx2};

}  // namespace

const resample_kernels* resample_kernels_avx2() { return &kernels; }

}  // namespace zel
