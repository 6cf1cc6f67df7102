#include "enhance/enhance.h"

namespace zel {

namespace {

// Rows of the forward matrix: coefficients of red, green and blue. The Y row
// sums to 1, so a grey pixel keeps its level as luminance; the Cb and Cr rows
// sum to 0.0001, a residue that reaches the output on purpose.
constexpr double y_row[3] = {0.2989, 0.5866, 0.1145};
constexpr double cb_row[3] = {-0.1687, -0.3312, 0.5};
constexpr double cr_row[3] = {0.5, -0.4183, -0.0816};

constexpr double red_from_cr = 1.4022;
constexpr double green_from_cb = -0.3456;
constexpr double green_from_cr = -0.7145;
constexpr double blue_from_cb = 1.771;

// Rounds half up and clamps to 0..255: every value below 0.5 gives 0.
inline float to_channel(double value) {
    const double shifted = value + 0.5;
    if (!(shifted >= 1.0)) return 0.0f;
    if (shifted >= 256.0) return 255.0f;
    return (float)(int)shifted;
}

}  // namespace

int rgb_to_ycc(const float in[3], float out[3]) {
    const double blue = in[0], green = in[1], red = in[2];
    out[0] = (float)((y_row[0] * red + y_row[1] * green) + y_row[2] * blue);
    out[1] = (float)((cb_row[0] * red + cb_row[1] * green) + cb_row[2] * blue);
    out[2] = (float)((cr_row[0] * red + cr_row[1] * green) + cr_row[2] * blue);
    return 0;
}

int ycc_to_rgb(const float in[3], float out[3]) {
    const double y = in[0], cb = in[1], cr = in[2];
    out[2] = to_channel(red_from_cr * cr + y);
    out[1] = to_channel((green_from_cb * cb + y) + green_from_cr * cr);
    out[0] = to_channel(blue_from_cb * cb + y);
    return 0;
}

int split_planes(const unsigned char* source, float* luminance, float* cb, float* cr,
                 int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return 0;
    const int64_t n = width * height;
    for (int64_t i = 0; i < n; ++i) {
        const float pixel[3] = {(float)source[3 * i], (float)source[3 * i + 1],
                                (float)source[3 * i + 2]};
        float ycc[3];
        rgb_to_ycc(pixel, ycc);
        luminance[i] = ycc[0];
        cb[i] = ycc[1];
        cr[i] = ycc[2];
    }
    return 0;
}

int merge_planes(unsigned char* destination, const float* luminance, const float* cb,
                 const float* cr, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return 0;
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
