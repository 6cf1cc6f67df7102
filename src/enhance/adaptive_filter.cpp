/*
 * Sharpens a plane of float samples in place by adding to each sample a filter response picked by
 * the strength of the edge there. sharpen_plane copies the plane into a padded one and hands it to
 * adaptive_filter, which first maps edges over the whole padded plane and then filters it with one
 * of four kernels per sample. The filter reads `input` and writes `output`, so no result feeds
 * into a neighbour's window. Functions that can fail return nonzero, and the caller's plane is
 * written only after success.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "enhance/enhance.h"

namespace zel {

namespace {

// Padding on every side of a plane: the 7x7 window of every plane sample then
// lies inside the padded plane.
constexpr int32_t border = 4;

// The window response at (i, j) of a padded plane, samples outside the padded
// plane counting as 0. Same order of summation as window_response.
double response_at(const padded_plane* plane, int64_t i, int64_t j, const filter_kernel* kernel) {
    // A half size counts the centre, so 4 reaches 3 samples each way. Kernels are symmetric and
    // stored by distance from the centre, hence the absolute differences used as indices.
    const int64_t reach_y = kernel->half_height - 1;
    const int64_t reach_x = kernel->half_width - 1;
    double acc = 0.0;
    for (int64_t k = i - reach_y; k <= i + reach_y; ++k) {
        const float* weights = kernel->rows[k < i ? i - k : k - i];
        for (int64_t l = j - reach_x; l <= j + reach_x; ++l) {
            const double s = (k >= 0 && k < plane->height && l >= 0 && l < plane->width)
                                 ? (double)plane->input[k * plane->width + l]
                                 : 0.0;
            acc += s * (double)weights[l < j ? j - l : l - j];
        }
    }
    return acc;
}

// True when the 7x7 window of (i, j) lies wholly inside the padded plane.
bool window_inside(const padded_plane* plane, int64_t i, int64_t j) {
    return i >= 3 && j >= 3 && i + 3 < plane->height && j + 3 < plane->width;
}

double response(const padded_plane* plane, int64_t i, int64_t j, const filter_kernel* kernel) {
    // The short path needs a 7x7 kernel and a full window. With such a kernel the real samples, at
    // least 4 cells from the edge, take it; the outer three rings of padding go to response_at.
    if (kernel->half_width != 4 || kernel->half_height != 4 || !window_inside(plane, i, j))
        return response_at(plane, i, j, kernel);
    const float* rows[7];
    for (int r = 0; r < 7; ++r) rows[r] = plane->input + (i - 3 + r) * plane->width;
    return window_response(rows, j, kernel);
}

}  // namespace

// rows[3] is the centre row, and `column` needs 3 samples on either side. The additions must keep
// this order: floating-point rounding depends on it, and response_at has to give the same result.
double window_response(const float* const rows[7], int64_t column, const filter_kernel* kernel) {
    double acc = 0.0;
    for (int r = 0; r < 7; ++r) {
        const float* weights = kernel->rows[r < 3 ? 3 - r : r - 3];
        const float* s = rows[r] + column - 3;
        acc += (double)s[0] * (double)weights[3];
        acc += (double)s[1] * (double)weights[2];
        acc += (double)s[2] * (double)weights[1];
        acc += (double)s[3] * (double)weights[0];
        acc += (double)s[4] * (double)weights[1];
        acc += (double)s[5] * (double)weights[2];
        acc += (double)s[6] * (double)weights[3];
    }
    return acc;
}

// The divisor must not be 0. Sums of 8 and -4 give 1/16; 4 and -4 tie and give -1/8.
double edge_scale(const filter_kernel* edge_kernel) {
    const double positive = edge_kernel->positive_sum;
    const double negative = edge_kernel->negative_sum;
    // The larger sum in magnitude, sign included; the negative one on a tie.
    const double divisor = (positive < 0 ? -positive : positive) >
                                   (negative < 0 ? -negative : negative)
                               ? positive
                               : negative;
    return 1.0 / (2.0 * divisor);
}

int32_t edge_value(double response, double scale) {
    // The negated comparison below also sends NaN to 0, so it never reaches the integer
    // conversion.
    const double scaled = response * scale;
    // Far outside 0..255 either way: clamp before converting to an integer.
    if (!(scaled > -1000.0)) return 0;
    if (scaled > 1000.0) return 255;
    // 128 stands for no edge, and the cast drops the fraction towards zero: -3.7 gives 125, while
    // 130.2 gives 258 and is clamped to 255.
    const int32_t edge = (int32_t)scaled + 128;
    return edge < 0 ? 0 : edge > 255 ? 255 : edge;
}

// Both signs of edge count alike. With bounds 32, 64 and 96, edge 90 is 38 away from 128 and falls
// in class 1; edge 255 is 127 away and falls in class 3.
int edge_class(int32_t edge, const class_thresholds* thresholds) {
    const int32_t distance = edge < 128 ? 128 - edge : edge - 128;
    if (distance < thresholds->bounds[1]) return 0;
    if (distance < thresholds->bounds[2]) return 1;
    if (distance < thresholds->bounds[3]) return 2;
    return 3;
}

// Class 0 is left out of the maximum, yet filter_by_class divides its responses by this value too.
double class_normaliser(const class_kernels* kernels) {
    double normaliser = kernels->kernels[1].positive_sum;
    for (int c = 2; c < 4; ++c)
        if (kernels->kernels[c].positive_sum > normaliser) normaliser = kernels->kernels[c].positive_sum;
    return normaliser;
}

// Frees nothing and leaves `samples` alone, so it suits a map that owns no memory yet.
int edge_map_reset(edge_map* map) {
    map->width = 0;
    map->height = 0;
    map->allocated = 0;
    return 0;
}

int thresholds_init(class_thresholds* thresholds) {
    thresholds->bounds[0] = 0;
    thresholds->bounds[1] = 32;
    thresholds->bounds[2] = 64;
    thresholds->bounds[3] = 96;
    return 0;
}

int compute_edge_map(const padded_plane* plane, const filter_kernel* edge_kernel, edge_map* map) {
    map->width = plane->width;
    map->height = plane->height;
    const int64_t count = (int64_t)plane->width * plane->height;
    // A map that is already allocated is reused without a size check, so it must hold at least
    // this many samples.
    if (!map->allocated) {
        map->samples = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (size_t)(count > 0 ? count : 1)));
        if (!map->samples) return 1;
        map->allocated = 1;
    }
    const double scale = edge_scale(edge_kernel);
    for (int64_t i = 0; i < plane->height; ++i)
        for (int64_t j = 0; j < plane->width; ++j)
            map->samples[i * plane->width + j] = edge_value(response(plane, i, j, edge_kernel), scale);
    return 0;
}

int filter_by_class(padded_plane* plane, const edge_map* map, const class_thresholds* thresholds,
                    const class_kernels* kernels) {
    const double normaliser = class_normaliser(kernels);
    for (int64_t i = 0; i < plane->height; ++i) {
        for (int64_t j = 0; j < plane->width; ++j) {
            const int64_t index = i * plane->width + j;
            const float x = plane->input[index];
            // Samples already at white or above are kept as they are.
            if (x >= 255.0f) {
                plane->output[index] = x;
                continue;
            }
            const filter_kernel* kernel =
                &kernels->kernels[edge_class(map->samples[index], thresholds)];
            // The sum is not clamped, so results may leave 0..255. The map must come from a plane
            // of the same size, as both share one index.
            plane->output[index] = (float)((double)x + response(plane, i, j, kernel) / normaliser);
        }
    }
    return 0;
}

int adaptive_filter(padded_plane* plane) {
    class_kernels* kernels = static_cast<class_kernels*>(std::malloc(sizeof(class_kernels)));
    if (!kernels) return 1;
    kernels->kernels = static_cast<filter_kernel*>(std::malloc(4 * sizeof(filter_kernel)));
    if (!kernels->kernels) {
        std::free(kernels);
        return 1;
    }
    // The cleanup releases all four kernels even after an early failure, so each needs a defined
    // `rows` first.
    for (int c = 0; c < 4; ++c) kernels->kernels[c].rows = nullptr;

    edge_map map;
    map.samples = nullptr;
    edge_map_reset(&map);
    filter_kernel edge_kernel;
    class_thresholds thresholds;
    int status = kernel_alloc(&edge_kernel, kernel_type_edge);
    if (status == 0) {
        kernel_load(&edge_kernel, kernel_type_edge, 0, 0);
        status = compute_edge_map(plane, &edge_kernel, &map);
    }
    if (status == 0) {
        thresholds_init(&thresholds);
        for (int c = 0; c < 4 && status == 0; ++c) {
            status = kernel_alloc(&kernels->kernels[c], c);
            if (status == 0) kernel_load(&kernels->kernels[c], c, 0, 0);
        }
    }
    if (status == 0) filter_by_class(plane, &map, &thresholds, kernels);

    if (map.allocated) std::free(map.samples);
    kernel_release(&edge_kernel);
    for (int c = 0; c < 4; ++c) kernel_release(&kernels->kernels[c]);
    std::free(kernels->kernels);
    std::free(kernels);
    return status ? 1 : 0;
}

int sharpen_plane(int variant, float* plane, int64_t width, int64_t height) {
    if (variant != 0 || width <= 0 || height <= 0) return 0;
    if (width > INT32_MAX - 2 * border || height > INT32_MAX - 2 * border) return 1;
    const int64_t padded_width = width + 2 * border;
    const int64_t padded_height = height + 2 * border;
    // Both sides are below 2^31, so the product times 4 stays below 2^64 and cannot wrap before
    // the test.
    const uint64_t bytes = (uint64_t)padded_width * (uint64_t)padded_height * sizeof(float);
    if (bytes > (uint64_t)PTRDIFF_MAX) return 1;

    padded_plane padded;
    padded.width = (int32_t)padded_width;
    padded.height = (int32_t)padded_height;
    padded.input = static_cast<float*>(std::malloc((size_t)bytes));
    padded.output = static_cast<float*>(std::malloc((size_t)bytes));
    if (!padded.input || !padded.output) {
        std::free(padded.input);
        std::free(padded.output);
        return 1;
    }
    // Every border cell repeats the nearest plane sample: the side columns
    // their row's first or last sample, the top and bottom rows the first or
    // last row, so each corner block holds the corner sample.
    for (int64_t y = 0; y < padded_height; ++y) {
        // For height 10, padded rows 0 to 4 take source row 0 and rows 13 to 17 take row 9.
        int64_t r = y - border;
        r = r < 0 ? 0 : r > height - 1 ? height - 1 : r;
        const float* source = plane + r * width;
        float* row = padded.input + y * padded_width;
        for (int64_t x = 0; x < border; ++x) row[x] = source[0];
        std::memcpy(row + border, source, sizeof(float) * (size_t)width);
        for (int64_t x = border + width; x < padded_width; ++x) row[x] = source[width - 1];
    }
    const int status = adaptive_filter(&padded);
    if (status == 0)
        for (int64_t r = 0; r < height; ++r)
            std::memcpy(plane + r * width, padded.output + (r + border) * padded_width + border,
                        sizeof(float) * (size_t)width);
    std::free(padded.input);
    std::free(padded.output);
    return status;
}

}  // namespace zel
