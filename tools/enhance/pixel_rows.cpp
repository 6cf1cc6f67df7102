// SPDX-License-Identifier: Apache-2.0
// Rows between a source's layout and the R,G,B handed to the library: the
// colours, and the alpha carried beside them.
#include "enhance_pipeline.h"

#include <cstring>

namespace zel_tool {
namespace pipeline {

BITMAPINFOHEADER header_in(const std::vector<unsigned char>& block) {
    BITMAPINFOHEADER h;
    std::memcpy(&h, block.data(), sizeof h);
    return h;
}

std::string describe_block(const std::vector<unsigned char>& block) {
    dib d;
    d.header = block;
    return describe(d);
}

bool has_alpha(row_layout layout) {
    return layout == row_layout::gray_alpha || layout == row_layout::rgba;
}

bool is_gray(row_layout layout) {
    return layout == row_layout::gray || layout == row_layout::gray_alpha;
}

uint32_t word_at(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The alpha of 32-bit pixel words as 8-bit values: the bits of the mask,
// taken down to its lowest bit and scaled to 0..255 (rounded), so that an
// 8-bit mask gives its byte unchanged and a 1-bit mask 0 or 255.
void alpha_of_words(const unsigned char* pixels, uint32_t width, uint32_t mask,
                    unsigned char* alpha) {
    unsigned shift = 0;
    while (!((mask >> shift) & 1u)) ++shift;
    uint64_t top = mask >> shift;
    if (top == 255) {
        for (uint32_t x = 0; x < width; ++x)
            alpha[x] = (unsigned char)(word_at(pixels + 4 * (size_t)x) >> shift);
        return;
    }
    for (uint32_t x = 0; x < width; ++x) {
        uint64_t v = (word_at(pixels + 4 * (size_t)x) & mask) >> shift;
        alpha[x] = (unsigned char)((v * 255 + top / 2) / top);
    }
}

// Converts `width` pixels of a source row (from column `left`) to R,G,B.
void row_to_rgb(const source_info& info, const pixel_codec* stored, const unsigned char* row,
                uint32_t left, uint32_t width, unsigned char* rgb) {
    if (info.layout == row_layout::stored) {
        stored->to_rgb(row + (size_t)left * stored->bytes_per_pixel(), width, rgb);
        return;
    }
    if (info.layout == row_layout::rgb) {
        std::memcpy(rgb, row + (size_t)left * 3, (size_t)width * 3);
        return;
    }
    unsigned n = channels_of(info.layout);
    const unsigned char* p = row + (size_t)left * n;
    bool gray = is_gray(info.layout);
    for (uint32_t x = 0; x < width; ++x, p += n, rgb += 3) {
        rgb[0] = p[0];
        rgb[1] = p[gray ? 0 : 1];
        rgb[2] = p[gray ? 0 : 2];
    }
}

// The alpha of `width` pixels of a source row that has one, from column `left`.
void row_alpha(const source_info& info, const unsigned char* row, uint32_t left, uint32_t width,
               unsigned char* alpha) {
    if (info.layout == row_layout::stored) {
        alpha_of_words(row + (size_t)left * 4, width, info.alpha_mask, alpha);
        return;
    }
    unsigned n = channels_of(info.layout);
    const unsigned char* p = row + (size_t)left * n + (n - 1);
    for (uint32_t x = 0; x < width; ++x, p += n) alpha[x] = *p;
}

}  // namespace pipeline
}  // namespace zel_tool
