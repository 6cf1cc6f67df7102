// SPDX-License-Identifier: Apache-2.0
// NEON kernels of the enhancement (64-bit ARM): two pixels a vector, the same
// operations in the same order as the SSE2 kernels and the scalar code, so
// the bytes cannot change. Products and sums are separate instructions: the
// build's -ffp-contract=off keeps the compiler from fusing them into fmla,
// and no fused intrinsic (vfmaq, vmlaq) is used.
#include <arm_neon.h>

#include "enhance/enhance.h"
#include "enhance/enhance_rows.h"

namespace zel {

namespace {

inline float64x2_t window_sum(const double* const rows[7], int64_t j, const double weights[16], int offset) {
    float64x2_t acc = vdupq_n_f64(0.0);
    for (int r = 0; r < 7; ++r) {
        const double* w = weights + 4 * (r < 3 ? 3 - r : r - 3);
        const double* s = rows[r] + j - 3 + offset;
        for (int t = 0; t < 7; ++t)
            acc = vaddq_f64(acc, vmulq_f64(vld1q_f64(s + t), vdupq_n_f64(w[t < 3 ? 3 - t : t - 3])));
    }
    return acc;
}

// x + acc / normaliser, or x itself from 255 up, rounded to float.
inline float32x2_t finish(float64x2_t x, float64x2_t acc, float64x2_t normaliser) {
    const float64x2_t filtered = vaddq_f64(x, vdivq_f64(acc, normaliser));
    const uint64x2_t white = vcgeq_f64(x, vdupq_n_f64(255.0));
    return vcvt_f32_f64(vbslq_f64(white, x, filtered));
}

void sharpen_row_neon(const double* const rows[7], int64_t width, const double weights[16], double normaliser,
                      float* out) {
    const float64x2_t n = vdupq_n_f64(normaliser);
    int64_t j = 0;
    for (; j + 4 <= width; j += 4) {
        const float32x2_t lo = finish(vld1q_f64(rows[3] + j), window_sum(rows, j, weights, 0), n);
        const float32x2_t hi = finish(vld1q_f64(rows[3] + j + 2), window_sum(rows, j, weights, 2), n);
        vst1q_f32(out + j, vcombine_f32(lo, hi));
    }
    sharpen_row_tail(rows, j, width, weights, normaliser, out);
}

// Rounding half up and clamping: trunc(min(max(v + 0.5, 0), 255.5)), as
// 64-bit integers (the conversion truncates towards zero).
inline int64x2_t to_byte(float64x2_t v) {
    const float64x2_t clamped =
        vminq_f64(vmaxq_f64(vaddq_f64(v, vdupq_n_f64(0.5)), vdupq_n_f64(0.0)), vdupq_n_f64(255.5));
    return vcvtq_s64_f64(clamped);
}

void merge_row_neon(const float* luminance, const float* cb, const float* cr, int64_t width, unsigned char* out) {
    int64_t j = 0;
    for (; j + 2 <= width; j += 2) {
        const float64x2_t y = vcvt_f64_f32(vld1_f32(luminance + j));
        const float64x2_t b = vcvt_f64_f32(vld1_f32(cb + j));
        const float64x2_t r = vcvt_f64_f32(vld1_f32(cr + j));
        const float64x2_t red = vaddq_f64(vmulq_f64(vdupq_n_f64(ycc_red_from_cr), r), y);
        const float64x2_t green = vaddq_f64(vaddq_f64(vmulq_f64(vdupq_n_f64(ycc_green_from_cb), b), y),
                                            vmulq_f64(vdupq_n_f64(ycc_green_from_cr), r));
        const float64x2_t blue = vaddq_f64(vmulq_f64(vdupq_n_f64(ycc_blue_from_cb), b), y);
        const int64x2_t channel[3] = {to_byte(blue), to_byte(green), to_byte(red)};
        for (int k = 0; k < 3; ++k) {
            out[3 * j + k] = (unsigned char)vgetq_lane_s64(channel[k], 0);
            out[3 * j + 3 + k] = (unsigned char)vgetq_lane_s64(channel[k], 1);
        }
    }
    merge_planes(out + 3 * j, luminance + j, cb + j, cr + j, width - j, 1);
}

constexpr enhance_kernels kernels = {isa_neon, split_row_reference, sharpen_row_neon, merge_row_neon, nullptr};

}  // namespace

const enhance_kernels* enhance_kernels_neon() { return &kernels; }

}  // namespace zel
