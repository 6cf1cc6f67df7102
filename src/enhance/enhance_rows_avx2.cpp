// SPDX-License-Identifier: Apache-2.0
// AVX2 kernels of the enhancement: four pixels a vector. Each lane keeps its
// own pixel's sum in the same order as the scalar code. The filter may fuse
// multiply and add because a product of two floats is exact in double
// precision; the colour conversions may not (their constants are doubles),
// and use separate multiplies and adds.
#include <immintrin.h>

#include "enhance/enhance.h"
#include "enhance/enhance_rows.h"

namespace zel {

namespace {

constexpr int lanes = 4;

// x + acc / normaliser rounded to float, or x itself from 255 up.
inline __m128 finish(const double* centre, __m256d acc, __m256d normaliser) {
    const __m256d x = _mm256_loadu_pd(centre);
    const __m256d filtered = _mm256_add_pd(x, _mm256_div_pd(acc, normaliser));
    return _mm256_cvtpd_ps(_mm256_blendv_pd(filtered, x, _mm256_cmp_pd(x, _mm256_set1_pd(255.0), _CMP_GE_OQ)));
}

// V vectors of four outputs from column j on. Every output is a chain of 49
// dependent multiply-adds, and V sums in flight cover the latency of the
// fused multiply-add on both of its pipes. Each tap is applied to all V sums
// before the next, so that neighbouring instructions are independent.
template <int V>
inline void sharpen_block(const double* const rows[7], int64_t j, const double weights[16],
                          __m256d normaliser, float* out) {
    __m256d acc[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) acc[v] = _mm256_setzero_pd();
    for (int r = 0; r < 7; ++r) {
        const double* w = weights + 4 * (r < 3 ? 3 - r : r - 3);
#pragma GCC unroll 7
        for (int t = 0; t < 7; ++t) {
            // Tap t of vector v and tap t + 4 of vector v - 1 read the same
            // samples, and taps t and 6 - t the same weight; the compiler
            // would keep such values for reuse and run out of registers.
            // Opaque pointers a tap keep every load inside its instruction.
            const double* s = rows[r] + j - 3 + t;
            const double* weight_at = w + (t < 3 ? 3 - t : t - 3);
            __asm__("" : "+r"(s), "+r"(weight_at));
            const __m256d weight = _mm256_broadcast_sd(weight_at);
#pragma GCC unroll 16
            for (int v = 0; v < V; ++v)
                acc[v] = _mm256_fmadd_pd(_mm256_loadu_pd(s + lanes * v), weight, acc[v]);
        }
    }
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v)
        _mm_storeu_ps(out + j + lanes * v, finish(rows[3] + j + lanes * v, acc[v], normaliser));
}

// Two pipes of four- or five-cycle multiply-adds need eight to ten sums in
// flight; twelve sums and a weight take thirteen of the sixteen registers.
// Thirty-two-bit code has eight: six sums, a weight and a sample fill them
// (twelve sums there spill to the stack and measured a quarter slower).
#if defined(__x86_64__)
constexpr int wide = 12;   // vectors of a block
#else
constexpr int wide = 6;
#endif
constexpr int narrow = 4;  // vectors of a block in rows narrower than a wide block

void sharpen_row_avx2(const double* const rows[7], int64_t width, const double weights[16],
                      double normaliser, float* out) {
    const __m256d n = _mm256_set1_pd(normaliser);
    // Every output depends on its window alone: the last block of a row is
    // placed to end at the row's end, computing again some outputs of the
    // block before it (with the same result) rather than leaving them to
    // slower code.
    int64_t j = 0;
    if (width >= lanes * wide) {
        for (; j + lanes * wide <= width; j += lanes * wide) sharpen_block<wide>(rows, j, weights, n, out);
        if (j < width) sharpen_block<wide>(rows, width - lanes * wide, weights, n, out);
        return;
    }
    for (; j + lanes * narrow <= width; j += lanes * narrow) sharpen_block<narrow>(rows, j, weights, n, out);
    for (; j + lanes <= width; j += lanes) sharpen_block<1>(rows, j, weights, n, out);
    if (j < width && width >= lanes) {
        sharpen_block<1>(rows, width - lanes, weights, n, out);
        return;
    }
    sharpen_row_tail(rows, j, width, weights, normaliser, out);
}

#if defined(__x86_64__)
// V vectors of four outputs from column j on in each of two neighbouring
// rows: output row 0 reads rows[0..6], output row 1 rows[1..7]. Six of the
// eight rows serve both, so each sample loaded feeds two multiply-adds, one
// into each row's sum; every sum still takes its window's rows from top to
// bottom and its taps from left to right. 2V sums, the two weights of a tap
// and the sample take 2V + 3 of the sixteen registers.
template <int V>
inline void sharpen_pair_block(const double* const rows[8], int64_t j, const double weights[16],
                               __m256d normaliser, float* out0, float* out1) {
    __m256d upper[V], lower[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) upper[v] = lower[v] = _mm256_setzero_pd();
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        const double* w0 = weights + 4 * (r < 3 ? 3 - r : r - 3);
        const double* w1 = weights + 4 * (r < 4 ? 4 - r : r - 4);
#pragma GCC unroll 7
        for (int t = 0; t < 7; ++t) {
            const double* s = rows[r] + j - 3 + t;
            const double* weight0_at = w0 + (t < 3 ? 3 - t : t - 3);
            const double* weight1_at = w1 + (t < 3 ? 3 - t : t - 3);
            __asm__("" : "+r"(s), "+r"(weight0_at), "+r"(weight1_at));
            if (r == 0) {
                const __m256d weight0 = _mm256_broadcast_sd(weight0_at);
#pragma GCC unroll 16
                for (int v = 0; v < V; ++v)
                    upper[v] = _mm256_fmadd_pd(_mm256_loadu_pd(s + lanes * v), weight0, upper[v]);
            } else if (r == 7) {
                const __m256d weight1 = _mm256_broadcast_sd(weight1_at);
#pragma GCC unroll 16
                for (int v = 0; v < V; ++v)
                    lower[v] = _mm256_fmadd_pd(_mm256_loadu_pd(s + lanes * v), weight1, lower[v]);
            } else {
                const __m256d weight0 = _mm256_broadcast_sd(weight0_at);
                const __m256d weight1 = _mm256_broadcast_sd(weight1_at);
#pragma GCC unroll 16
                for (int v = 0; v < V; ++v) {
                    // Loaded once into a register: left to itself, the
                    // compiler folds the load into both multiply-adds.
                    __m256d sample = _mm256_loadu_pd(s + lanes * v);
                    __asm__("" : "+x"(sample));
                    upper[v] = _mm256_fmadd_pd(sample, weight0, upper[v]);
                    lower[v] = _mm256_fmadd_pd(sample, weight1, lower[v]);
                }
            }
        }
    }
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
        _mm_storeu_ps(out0 + j + lanes * v, finish(rows[3] + j + lanes * v, upper[v], normaliser));
        _mm_storeu_ps(out1 + j + lanes * v, finish(rows[4] + j + lanes * v, lower[v], normaliser));
    }
}

constexpr int pair_wide = 6;  // vectors of a row in a block of two rows

void sharpen_rows2_avx2(const double* const rows[8], int64_t width, const double weights[16],
                        double normaliser, float* out0, float* out1) {
    if (width < lanes * pair_wide) {
        sharpen_row_avx2(rows, width, weights, normaliser, out0);
        sharpen_row_avx2(rows + 1, width, weights, normaliser, out1);
        return;
    }
    const __m256d n = _mm256_set1_pd(normaliser);
    // As in one row, the last block ends at the row's end.
    int64_t j = 0;
    for (; j + lanes * pair_wide <= width; j += lanes * pair_wide)
        sharpen_pair_block<pair_wide>(rows, j, weights, n, out0, out1);
    if (j < width) sharpen_pair_block<pair_wide>(rows, width - lanes * pair_wide, weights, n, out0, out1);
}
#endif

}  // namespace

// Y, Cb and Cr of four pixels whose bytes B,G,R lead `bytes`, Y's as the
// tone-curve index: its whole part as a float. The coefficients of Y are
// positive and sum to 1, so Y of three bytes rounds to a float in 0..255:
// the reference's clamp changes nothing here.
inline void split_pixels(__m128i bytes, __m128i* index, __m128* cb, __m128* cr) {
    const __m256d blue = _mm256_cvtepi32_pd(
        _mm_shuffle_epi8(bytes, _mm_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1)));
    const __m256d green = _mm256_cvtepi32_pd(
        _mm_shuffle_epi8(bytes, _mm_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1)));
    const __m256d red = _mm256_cvtepi32_pd(
        _mm_shuffle_epi8(bytes, _mm_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1)));
    auto row = [&](const double m[3]) {
        return _mm256_cvtpd_ps(_mm256_add_pd(
            _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m[0]), red), _mm256_mul_pd(_mm256_set1_pd(m[1]), green)),
            _mm256_mul_pd(_mm256_set1_pd(m[2]), blue)));
    };
    *index = _mm_cvttps_epi32(row(ycc_y_row));
    *cb = row(ycc_cb_row);
    *cr = row(ycc_cr_row);
}

// The tone-curve entries of four indices, stored as four doubles. Sixty-four
// bit code moves the indices out two at a time and stores once; the lanes
// are otherwise stored and read back, which costs less than extracting them
// one by one.
inline void tone_four(__m128i index, double* out) {
#if defined(__x86_64__)
    const uint64_t low = (uint64_t)_mm_cvtsi128_si64(index), high = (uint64_t)_mm_extract_epi64(index, 1);
    const __m128d first = _mm_loadh_pd(_mm_load_sd(tone_curve_wide + (uint32_t)low), tone_curve_wide + (low >> 32));
    const __m128d second =
        _mm_loadh_pd(_mm_load_sd(tone_curve_wide + (uint32_t)high), tone_curve_wide + (high >> 32));
    _mm256_storeu_pd(out, _mm256_set_m128d(second, first));
#else
    alignas(16) int32_t entries[lanes];
    _mm_store_si128((__m128i*)entries, index);
    const volatile int32_t* stored = entries;
    for (int i = 0; i < lanes; ++i) out[i] = tone_curve_wide[stored[i]];
#endif
}

void split_row_avx2(const unsigned char* row, int64_t width, double* luminance, float* cb,
                    float* cr) {
    int64_t j = 0;
    // Sixteen bytes are read for four pixels: stop while two more pixels
    // remain after the last four.
    for (; j + 6 <= width; j += lanes) {
        __m128i index;
        __m128 b, r;
        split_pixels(_mm_loadu_si128((const __m128i*)(row + 3 * j)), &index, &b, &r);
        _mm_storeu_ps(cb + j, b);
        _mm_storeu_ps(cr + j, r);
        tone_four(index, luminance + j);
    }
    split_row_reference(row + 3 * j, width - j, luminance + j, cb + j, cr + j);
}

// Four pixels as twelve bytes B,G,R,B,G,R...: each channel rounded half up
// and clamped to 0..255. trunc(v + 0.5) is the reference's rounding wherever
// the reference does not clamp; below 0 and above 255 the saturating packs
// clamp as it does (the channels of a row stay far inside the 32-bit range:
// luminance and colour differences are bounded by the filter's gain).
inline __m128i merge_pixels(const float* luminance, const float* cb, const float* cr) {
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(luminance));
    const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(cb));
    const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(cr));
    const __m256d red = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(ycc_red_from_cr), r), y);
    const __m256d green = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(ycc_green_from_cb), b), y),
                                        _mm256_mul_pd(_mm256_set1_pd(ycc_green_from_cr), r));
    const __m256d blue = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(ycc_blue_from_cb), b), y);
    const __m128i blue32 = _mm256_cvttpd_epi32(_mm256_add_pd(blue, half));
    const __m128i green32 = _mm256_cvttpd_epi32(_mm256_add_pd(green, half));
    const __m128i red32 = _mm256_cvttpd_epi32(_mm256_add_pd(red, half));
    // Bytes B0-3, G0-3, R0-3, R0-3, then interleaved.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(blue32, green32), _mm_packs_epi32(red32, red32));
    return _mm_shuffle_epi8(bytes, _mm_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1));
}

void merge_row_avx2(const float* luminance, const float* cb, const float* cr, int64_t width,
                    unsigned char* out) {
    int64_t j = 0;
    // Sixteen bytes are stored for four pixels, the last four overwritten by
    // the next step: stop while two more pixels remain.
    for (; j + 6 <= width; j += lanes)
        _mm_storeu_si128((__m128i*)(out + 3 * j), merge_pixels(luminance + j, cb + j, cr + j));
    for (; j + lanes <= width; j += lanes) {
        const __m128i packed = merge_pixels(luminance + j, cb + j, cr + j);
        _mm_storel_epi64((__m128i*)(out + 3 * j), packed);
        const int32_t last = _mm_extract_epi32(packed, 2);
        __builtin_memcpy(out + 3 * j + 8, &last, 4);
    }
    merge_planes(out + 3 * j, luminance + j, cb + j, cr + j, width - j, 1);
}

namespace {

// Thirty-two-bit code has eight vector registers, too few for two rows of
// sums: it finishes rows one at a time.
#if defined(__x86_64__)
constexpr enhance_kernels kernels = {isa_avx2, split_row_avx2, sharpen_row_avx2, merge_row_avx2,
                                     sharpen_rows2_avx2};
#else
constexpr enhance_kernels kernels = {isa_avx2, split_row_avx2, sharpen_row_avx2, merge_row_avx2, nullptr};
#endif

}  // namespace

const enhance_kernels* enhance_kernels_avx2() { return &kernels; }

}  // namespace zel
