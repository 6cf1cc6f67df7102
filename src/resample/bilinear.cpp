/*
 * Scales packed images of three samples per pixel by bilinear interpolation, with one template
 * serving both unsigned bytes and signed detail samples. The two entry points forward to resample,
 * which copies images of unchanged size and otherwise finds a source position for each destination
 * pixel. It hands these to resample_row one at a time, and that blends the four neighbouring
 * source pixels. Rows have no padding, and the result is 0 on every path.
 */
#include <cstring>

#include "resample/resample.h"

namespace zel {

// Positions lying in the last source row or column copy the source pixel
// there, without interpolating along the other axis either.
template <typename Sample>
static void resample_row(const Sample* row0, const Sample* row1, int64_t source_width, double dy,
                         bool last_row, Sample* destination, const sample_position* columns,
                         int64_t destination_width) {
    for (int64_t j = 0; j < destination_width; ++j) {
        const int64_t ix = columns[j].index;
        Sample* out = destination + 3 * j;
        const Sample* a = row0 + 3 * ix;
        // This test also guards memory: past it, a[k + 3] and row1 are read, which need a further
        // column and row. A source one pixel wide is therefore always copied.
        if (last_row || ix + 1 >= source_width) {
            out[0] = a[0];
            out[1] = a[1];
            out[2] = a[2];
            continue;
        }
        const double dx = columns[j].fraction;
        const Sample* c = row1 + 3 * ix;
        for (int k = 0; k < 3; ++k) {
            // With 10 and 20 above, 30 and 41 below, dx 0.5 and dy 0.25, this gives 15 * 0.75 +
            // 35.5 * 0.25 = 20.125, stored as 20.
            const double v = ((double)a[k] * (1.0 - dx) + (double)a[k + 3] * dx) * (1.0 - dy) +
                             ((double)c[k] * (1.0 - dx) + (double)c[k + 3] * dx) * dy;
            // The conversion drops the fraction toward zero, so a detail value of -2.75 becomes
            // -2.
            out[k] = (Sample)(int)v;
        }
    }
}

template <typename Sample>
static int resample(const Sample* source, int64_t source_width, int64_t source_height,
                    Sample* destination, int64_t destination_width, int64_t destination_height) {
    if (destination_width <= 0 || destination_height <= 0) return 0;
    if (source_width == destination_width && source_height == destination_height) {
        std::memcpy(destination, source, (size_t)(3 * destination_width * destination_height));
        return 0;
    }
    // The ratios are destination over source: enlarging 100 pixels to 200 gives 2.0, not 0.5.
    const double x_ratio = (double)destination_width / (double)source_width;
    const double y_ratio = (double)destination_height / (double)source_height;
    for (int64_t i = 0; i < destination_height; ++i) {
        const sample_position row = source_position(i, y_ratio);
        const bool last_row = row.index + 1 >= source_height;
        const Sample* row0 = source + 3 * row.index * source_width;
        // On the last row row1 repeats row0, so no pointer past the image is formed.
        const Sample* row1 = last_row ? row0 : row0 + 3 * source_width;
        Sample* out = destination + 3 * i * destination_width;
        for (int64_t j = 0; j < destination_width; ++j) {
            const sample_position column = source_position(j, x_ratio);
            resample_row(row0, row1, source_width, row.fraction, last_row, out + 3 * j, &column, 1);
        }
    }
    return 0;
}

int resample_image(const unsigned char* source, int64_t source_width, int64_t source_height,
                   unsigned char* destination, int64_t destination_width,
                   int64_t destination_height) {
    return resample(source, source_width, source_height, destination, destination_width,
                    destination_height);
}

int resample_detail(const int8_t* source, int64_t source_width, int64_t source_height,
                    int8_t* destination, int64_t destination_width, int64_t destination_height) {
    return resample(source, source_width, source_height, destination, destination_width,
                    destination_height);
}

}  // namespace zel
