// SPDX-License-Identifier: Apache-2.0
// Pieces shared by the scalar and the vector kernels of the enhancement.
#ifndef ZEL_ENHANCE_ENHANCE_ROWS_H
#define ZEL_ENHANCE_ENHANCE_ROWS_H

#include <cstdint>

namespace zel {

// Colour matrices, rows of red, green and blue coefficients. The Y row sums to
// 1, so a grey pixel keeps its level as luminance; the Cb and Cr rows sum to
// 0.0001, a residue that reaches the output on purpose.
constexpr double ycc_y_row[3] = {0.2989, 0.5866, 0.1145};
constexpr double ycc_cb_row[3] = {-0.1687, -0.3312, 0.5};
constexpr double ycc_cr_row[3] = {0.5, -0.4183, -0.0816};
constexpr double ycc_red_from_cr = 1.4022;
constexpr double ycc_green_from_cb = -0.3456;
constexpr double ycc_green_from_cr = -0.7145;
constexpr double ycc_blue_from_cb = 1.771;

// The scalar forms, which the vector kernels use for row tails.
void split_row_reference(const unsigned char* row, int64_t width, double* luminance, float* cb,
                         float* cr);
void sharpen_row_tail(const double* const rows[7], int64_t from, int64_t width,
                      const double weights[16], double normaliser, float* out);

// The AVX2 kernels, which the AVX-512 set reuses where it has none of its own.
void split_row_avx2(const unsigned char* row, int64_t width, double* luminance, float* cb,
                    float* cr);
void merge_row_avx2(const float* luminance, const float* cb, const float* cr, int64_t width,
                    unsigned char* out);

}  // namespace zel

#endif
