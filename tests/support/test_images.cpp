// SPDX-License-Identifier: Apache-2.0
#include "support/test_images.h"

#include <cstring>

namespace zt {

// Produces deterministic test bitmaps and the format facts the tests need to check them.
// make_bitmap fills the header from bit_count and compression, sizes the rows with stride_of, then
// asks pattern_byte for each channel byte in stored order. One lcg seeded by the caller supplies
// the noise, so equal arguments give equal bytes.
const std::vector<pixel_format>& all_formats() {
    static const std::vector<pixel_format> formats = {pixel_format::bgr24, pixel_format::rgb24,
                                                      pixel_format::bgrx32, pixel_format::zel32,
                                                      pixel_format::bitfields32};
    return formats;
}

const char* format_name(pixel_format f) {
    switch (f) {
        case pixel_format::bgr24: return "bgr24";
        case pixel_format::rgb24: return "rgb24";
        case pixel_format::bgrx32: return "bgrx32";
        case pixel_format::zel32: return "zel32";
        case pixel_format::bitfields32: return "bitfields32";
    }
    return "?";
}

int bit_count(pixel_format f) {
    return (f == pixel_format::bgr24 || f == pixel_format::rgb24) ? 24 : 32;
}

// The code alone doesn't identify a format: each RGB code covers a 24-bit and a 32-bit layout,
// told apart by bit_count.
uint32_t compression(pixel_format f) {
    switch (f) {
        case pixel_format::bgr24:
        case pixel_format::bgrx32: return BI_RGB;
        case pixel_format::rgb24:
        case pixel_format::zel32: return ZEL_COMPRESSION_RGB;
        case pixel_format::bitfields32: return BI_BITFIELDS;
    }
    return BI_RGB;
}

// Rounds up to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes, giving 16. The width must
// not be negative, since it is cast to unsigned.
uint64_t stride_of(int bits_per_pixel, int64_t width) {
    return ((uint64_t)bits_per_pixel * (uint64_t)width / 8 + 3) / 4 * 4;
}

static unsigned char pattern_byte(pattern p, lcg& rng, int64_t x, int64_t y, int channel,
                                  int64_t width, int64_t height) {
    switch (p) {
        // Only noise advances the generator, so its bytes depend on the order of the calls.
        case pattern::noise: return (unsigned char)(rng.next() & 0xFF);
        case pattern::gradient: {
            // The span is the largest x + y, 12 for 8 x 6, so v runs from 0 to 255; a 1 x 1 bitmap
            // uses 1 to avoid dividing by zero.
            int64_t span = width + height > 2 ? width + height - 2 : 1;
            int64_t v = (x + y) * 255 / span;
            return (unsigned char)((v + channel * 40) % 256);
        }
        case pattern::step: return (unsigned char)(x < width / 2 ? 20 + channel * 10 : 220 - channel * 10);
        case pattern::flat: return (unsigned char)(100 + channel * 20);
    }
    return 0;
}

bitmap make_bitmap(pixel_format f, int32_t width, int32_t height, pattern p, uint32_t seed,
                   uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask) {
    bitmap b;
    bool masks = f == pixel_format::bitfields32;
    // The three masks take the 12 bytes behind the 40-byte record; biSize stays 40 either way.
    b.header.assign(masks ? 52 : 40, 0);
    BITMAPINFOHEADER* h = b.hdr();
    h->biSize = 40;
    h->biWidth = width;
    h->biHeight = height;
    h->biPlanes = 1;
    h->biBitCount = (uint16_t)bit_count(f);
    h->biCompression = compression(f);
    uint64_t stride = stride_of(bit_count(f), width);
    // Widened before negating, because the lowest int32_t has no positive counterpart in 32 bits.
    uint64_t rows = height < 0 ? (uint64_t)(-(int64_t)height) : (uint64_t)height;
    h->biSizeImage = (uint32_t)(stride * rows);
    h->biXPelsPerMeter = 2835;
    h->biYPelsPerMeter = 2835;
    if (masks) {
        uint32_t m[3] = {red_mask, green_mask, blue_mask};
        std::memcpy(b.header.data() + 40, m, sizeof m);
    }
    b.bits.assign((size_t)(stride * rows), 0);
    lcg rng(seed);
    int bpp = bit_count(f) / 8;
    // r counts rows as stored, so a pattern looks the same in memory whatever the sign of the
    // height.
    for (uint64_t r = 0; r < rows; ++r) {
        unsigned char* row = b.bits.data() + r * stride;
        for (int64_t x = 0; x < width; ++x) {
            for (int c = 0; c < bpp; ++c)
                row[x * bpp + c] = pattern_byte(p, rng, x, (int64_t)r, c, width, (int64_t)rows);
        }
        // Nonzero padding stands out from the zeroed buffer; 32-bit rows have none.
        for (uint64_t k = (uint64_t)width * bpp; k < stride; ++k) row[k] = 0xA5;  // filler
    }
    return b;
}

uint64_t fnv1a(const void* data, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace zt
