// SPDX-License-Identifier: Apache-2.0
// NEON kernels (64-bit ARM) that enlarge detail rows and add them: the same
// products and sums as the scalar code, two samples a vector, eight samples
// a step. Products and sums are separate instructions (-ffp-contract=off, no
// fused intrinsic).
#include <arm_neon.h>

#include "resample/resample.h"

namespace zel {

namespace {

// trunc(a * keep + b * weight) of two samples, as 32-bit integers.
inline int32x2_t detail_pair(float64x2_t a, float64x2_t b, float64x2_t keep, float64x2_t weight) {
    return vmovn_s64(vcvtq_s64_f64(vaddq_f64(vmulq_f64(a, keep), vmulq_f64(b, weight))));
}

void blend_apply_rows_neon(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                           int64_t count, const unsigned char* const* sources, unsigned char* const* outs) {
    int64_t k = 0;
    for (; k + 8 <= blend; k += 8) {
        float64x2_t a[4], b[4];
        for (int q = 0; q < 4; ++q) {
            a[q] = vld1q_f64(h0 + k + 2 * q);
            b[q] = vld1q_f64(h1 + k + 2 * q);
        }
        for (int64_t i = 0; i < rows; ++i) {
            const float64x2_t keep = vdupq_n_f64(1.0 - dy[i]), weight = vdupq_n_f64(dy[i]);
            const int32x4_t lo = vcombine_s32(detail_pair(a[0], b[0], keep, weight),
                                              detail_pair(a[1], b[1], keep, weight));
            const int32x4_t hi = vcombine_s32(detail_pair(a[2], b[2], keep, weight),
                                              detail_pair(a[3], b[3], keep, weight));
            const int16x8_t words = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(sources[i] + k)));
            const int32x4_t sum_lo = vaddw_s16(lo, vget_low_s16(words));
            const int32x4_t sum_hi = vaddw_s16(hi, vget_high_s16(words));
            // Sums lie within -128..382: saturating to 16 bits and then to
            // unsigned bytes clamps them to 0..255.
            vst1_u8(outs[i] + k, vqmovun_s16(vcombine_s16(vqmovn_s32(sum_lo), vqmovn_s32(sum_hi))));
        }
    }
    for (int64_t i = 0; i < rows; ++i) blend_apply_tail(h0, h1, dy[i], k, blend, count, sources[i], outs[i]);
}

// Without gathered loads the widening and the reduction are done in the
// scalar way.
void widen_row_neon(const double* row, const column_plan* plan, int64_t blend, double* out) {
    widen_row_tail(row, plan, 0, blend, out);
}

void reduce_row_neon(const unsigned char* row0, const unsigned char* row1, const pixel_bytes* pixels, double dy,
                     int64_t blend, const column_plan* plan, unsigned char* out) {
    reduce_row_tail(row0, row1, pixels, dy, 0, blend, plan, out);
}

constexpr resample_kernels kernels = {isa_neon, reduce_row_neon, widen_row_neon, blend_apply_rows_neon};

}  // namespace

const resample_kernels* resample_kernels_neon() { return &kernels; }

// Rows of 4-byte pixels, eight pixels a step: the pixels are split into their
// four byte planes on loading (vld4) and put together again on storing
// (vst4), and the detail samples 3p + j of eight pixels into three slots on
// loading (vld3), so each colour byte j gets its own samples in order.
void blend_apply_rows4_neon(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                            int64_t pixels, int zero_byte, const unsigned char* const* sources,
                            unsigned char* const* outs) {
    const int zero = zero_byte & 3;
    int64_t p = 0;
    for (; 3 * (p + 8) <= blend; p += 8) {
        // slot[j][q]: samples 3p' + j of pixels p + 2q and p + 2q + 1.
        float64x2_t a[3][4], b[3][4];
        for (int q = 0; q < 4; ++q) {
            const float64x2x3_t sa = vld3q_f64(h0 + 3 * (p + 2 * q));
            const float64x2x3_t sb = vld3q_f64(h1 + 3 * (p + 2 * q));
            for (int j = 0; j < 3; ++j) {
                a[j][q] = sa.val[j];
                b[j][q] = sb.val[j];
            }
        }
        for (int64_t i = 0; i < rows; ++i) {
            const float64x2_t keep = vdupq_n_f64(1.0 - dy[i]), weight = vdupq_n_f64(dy[i]);
            uint8x8x4_t planes = vld4_u8(sources[i] + 4 * p);
            uint8x8_t finished[3];
            for (int j = 0; j < 3; ++j) {
                const int byte = j < zero ? j : j + 1;
                const int16x8_t words = vreinterpretq_s16_u16(vmovl_u8(planes.val[byte]));
                const int32x4_t lo = vcombine_s32(detail_pair(a[j][0], b[j][0], keep, weight),
                                                  detail_pair(a[j][1], b[j][1], keep, weight));
                const int32x4_t hi = vcombine_s32(detail_pair(a[j][2], b[j][2], keep, weight),
                                                  detail_pair(a[j][3], b[j][3], keep, weight));
                const int32x4_t sum_lo = vaddw_s16(lo, vget_low_s16(words));
                const int32x4_t sum_hi = vaddw_s16(hi, vget_high_s16(words));
                // Sums lie within -128..382: the saturating narrowings clamp them to 0..255.
                finished[j] = vqmovun_s16(vcombine_s16(vqmovn_s32(sum_lo), vqmovn_s32(sum_hi)));
            }
            for (int byte = 0, j = 0; byte < 4; ++byte)
                planes.val[byte] = byte == zero ? vdup_n_u8(0) : finished[j++];
            vst4_u8(outs[i] + 4 * p, planes);
        }
    }
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_rows4_tail(h0, h1, dy[i], p, blend, pixels, zero_byte, sources[i], outs[i]);
}

}  // namespace zel
