// SPDX-License-Identifier: Apache-2.0
// Bitmaps for the benchmarks: a deterministic photo-like picture of any size
// in the formats the benchmarks use, and the sample photograph decoded from PNG.
#ifndef ZEL_BENCH_BENCH_IMAGES_H
#define ZEL_BENCH_BENCH_IMAGES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zel.h"

namespace zb {

enum class pixel_format {
    bgr24,        // 24-bit BI_RGB: bytes B, G, R
    bitfields32,  // 32-bit BI_BITFIELDS with the 8-bit masks 0xFF0000, 0xFF00, 0xFF
    rgb24,        // 24-bit ZEL_COMPRESSION_RGB: bytes R, G, B
    bgrx32,       // 32-bit BI_RGB: bytes B, G, R, x
    bitfields565, // 32-bit BI_BITFIELDS with the masks 0xF800, 0x7E0, 0x1F
};

struct bitmap {
    std::vector<unsigned char> header;  // the header block: 40 bytes, 52 with masks
    std::vector<unsigned char> bits;    // |height| rows of `stride` bytes
    int32_t width = 0;
    int32_t height = 0;                 // as in biHeight: > 0 bottom-up, < 0 top-down
    size_t stride = 0;

    BITMAPINFOHEADER* hdr() { return reinterpret_cast<BITMAPINFOHEADER*>(header.data()); }
    size_t rows() const { return static_cast<size_t>(height < 0 ? -int64_t(height) : height); }
    uint64_t pixels() const { return uint64_t(width) * rows(); }
};

// A bitmap with its header block filled in and zeroed bits.
bitmap blank_bitmap(pixel_format format, int32_t width, int32_t height);

// A bitmap holding a deterministic picture with the traits of a photograph:
// smooth shading, fine texture, hard-edged shapes and sensor-like noise.
bitmap synthetic_photo(pixel_format format, int32_t width, int32_t height);

// Decodes a PNG file into a 24-bit bottom-up BI_RGB bitmap. Returns false, with
// the reason in *why, when the file cannot be read or the program was built
// without libpng.
bool load_png_bgr24(const std::string& path, bitmap* out, std::string* why);

// 64-bit FNV-1a over 8-byte little-endian words (then the tail bytes): a fast
// fingerprint for comparing large outputs without keeping a copy.
uint64_t fingerprint(const unsigned char* data, size_t size);

}  // namespace zb

#endif
