// SPDX-License-Identifier: Apache-2.0
// The edge classes of the sharpening filter: the edge value of a window
// response, its class, and the scale and normaliser that go with the kernels.
#include <cstdint>

#include "enhance/enhance.h"

namespace zel {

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
    const double scaled = response * scale;
    // Far outside 0..255 either way: clamp before converting to an integer.
    if (!(scaled > -1000.0)) return 0;
    if (scaled > 1000.0) return 255;
    const int32_t edge = (int32_t)scaled + 128;
    return edge < 0 ? 0 : edge > 255 ? 255 : edge;
}

int edge_class(int32_t edge, const class_thresholds* thresholds) {
    const int32_t distance = edge < 128 ? 128 - edge : edge - 128;
    if (distance < thresholds->bounds[1]) return 0;
    if (distance < thresholds->bounds[2]) return 1;
    if (distance < thresholds->bounds[3]) return 2;
    return 3;
}

double class_normaliser(const class_kernels* kernels) {
    double normaliser = kernels->kernels[1].positive_sum;
    for (int c = 2; c < 4; ++c)
        if (kernels->kernels[c].positive_sum > normaliser) normaliser = kernels->kernels[c].positive_sum;
    return normaliser;
}

int thresholds_init(class_thresholds* thresholds) {
    thresholds->bounds[0] = 0;
    thresholds->bounds[1] = 32;
    thresholds->bounds[2] = 64;
    thresholds->bounds[3] = 96;
    return 0;
}

}  // namespace zel
