// SPDX-License-Identifier: Apache-2.0
#include "enhance/enhance.h"
#include "enhance/enhance_rows.h"

namespace zel {

namespace {

// Rounds half up and clamps to 0..255: every value below 0.5 gives 0.
inline float to_channel(double value) {
    const double shifted = value + 0.5;
    // The negated test also catches NaN, which gives 0 and never reaches the integer cast.
    if (!(shifted >= 1.0)) return 0.0f;
    if (shifted >= 256.0) return 255.0f;
    // Here shifted lies in [1, 256), so truncation gives 1 to 255: 127.5 becomes 128.
    return (float)(int)shifted;
}

}  // namespace

int rgb_to_ycc(const float in[3], float out[3]) {
    // Pixels are stored blue first, while the matrix rows start with red.
    const double blue = in[0], green = in[1], red = in[2];
    out[0] = (float)((ycc_y_row[0] * red + ycc_y_row[1] * green) + ycc_y_row[2] * blue);
    out[1] = (float)((ycc_cb_row[0] * red + ycc_cb_row[1] * green) + ycc_cb_row[2] * blue);
    out[2] = (float)((ycc_cr_row[0] * red + ycc_cr_row[1] * green) + ycc_cr_row[2] * blue);
    return 0;
}

int ycc_to_rgb(const float in[3], float out[3]) {
    const double y = in[0], cb = in[1], cr = in[2];
    out[2] = to_channel(ycc_red_from_cr * cr + y);
    // Cb term plus y, then the Cr term: the vector kernels add in this same order, which keeps
    // their rounding identical.
    out[1] = to_channel((ycc_green_from_cb * cb + y) + ycc_green_from_cr * cr);
    out[0] = to_channel(ycc_blue_from_cb * cb + y);
    return 0;
}

int merge_planes(unsigned char* destination, const float* luminance, const float* cb,
                 const float* cr, int64_t width, int64_t height) {
    // Returning early keeps negative sizes out of the product below.
    if (width <= 0 || height <= 0) return 0;
    // The planes are read as one run without gaps between rows; the row kernels pass a height of
    // 1.
    const int64_t n = width * height;
    for (int64_t i = 0; i < n; ++i) {
        const float ycc[3] = {luminance[i], cb[i], cr[i]};
        float pixel[3];
        ycc_to_rgb(ycc, pixel);
        destination[3 * i] = (unsigned char)(int)pixel[0];
        destination[3 * i + 1] = (unsigned char)(int)pixel[1];
        destination[3 * i + 2] = (unsigned char)(int)pixel[2];
    }
    return 0;
}

}  // namespace zel
