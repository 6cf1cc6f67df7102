// SPDX-License-Identifier: Apache-2.0
// Small helpers that build bitmaps for the tests: a header block and a bits
// block in any accepted pixel format, filled with a named pattern.
#ifndef ZEL_TESTS_TEST_IMAGES_H
#define ZEL_TESTS_TEST_IMAGES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zel.h"

namespace zt {

enum class pixel_format { bgr24, rgb24, bgrx32, zel32, bitfields32 };

// Every accepted format, and its name for test output.
const std::vector<pixel_format>& all_formats();
const char* format_name(pixel_format f);
int bit_count(pixel_format f);
uint32_t compression(pixel_format f);

enum class pattern { noise, gradient, step, flat };

struct bitmap {
    std::vector<unsigned char> header;  // the header block: 40 bytes, 52 with masks
    std::vector<unsigned char> bits;    // |height| rows of the stride
    BITMAPINFOHEADER* hdr() { return reinterpret_cast<BITMAPINFOHEADER*>(header.data()); }
    const BITMAPINFOHEADER* hdr() const {
        return reinterpret_cast<const BITMAPINFOHEADER*>(header.data());
    }
};

// Row length in bytes of a bitmap `width` pixels wide.
uint64_t stride_of(int bits_per_pixel, int64_t width);

// Builds a bitmap; `height` < 0 makes it top-down. BI_BITFIELDS uses the masks
// given (red, green, blue), by default the plain 8-bit fields.
bitmap make_bitmap(pixel_format f, int32_t width, int32_t height, pattern p = pattern::noise,
                   uint32_t seed = 1, uint32_t red_mask = 0x00FF0000u,
                   uint32_t green_mask = 0x0000FF00u, uint32_t blue_mask = 0x000000FFu);

// 64-bit FNV-1a of a byte run.
uint64_t fnv1a(const void* data, size_t size);

// A small deterministic generator for test data.
struct lcg {
    uint32_t state;
    explicit lcg(uint32_t seed) : state(seed * 2654435761u + 12345u) {}
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

}  // namespace zt

#endif
