// SPDX-License-Identifier: Apache-2.0
#include "resample/resample.h"

namespace zel {

unsigned char clamp_byte(int value) {
    if (value < 0) return 0;
    if (value > 255) return 255;
    return (unsigned char)value;
}

// A difference beyond the range of a signed byte is saturated, never wrapped:
// a wrapped difference would turn the strongest changes into their opposite.
int make_detail(const unsigned char* unenhanced, const unsigned char* enhanced, int8_t* detail,
                int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return 0;
    const int64_t n = 3 * width * height;
    for (int64_t i = 0; i < n; ++i) {
        int d = (int)enhanced[i] - (int)unenhanced[i];
        if (d < -128) d = -128;
        if (d > 127) d = 127;
        detail[i] = (int8_t)d;
    }
    return 0;
}

}  // namespace zel
