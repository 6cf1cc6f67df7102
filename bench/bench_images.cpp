// SPDX-License-Identifier: Apache-2.0
#include "bench_images.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#ifdef ZEL_BENCH_HAVE_PNG
#include <png.h>
#endif

namespace zb {

namespace {

// Builds the input bitmaps in memory and hashes byte buffers so that outputs can be compared. Both
// picture sources start from blank_bitmap, which fixes the stride, fills in the header block and
// zeroes the bits; synthetic_photo then computes pixels into those bits, while load_png_bgr24 has
// libpng decode into them. Apart from the constant tables there is no shared state, and the noise
// generator is seeded afresh in every call, so equal arguments give equal pictures.
constexpr double k_two_pi = 6.283185307179586;

// The 5-6-5 format takes 4 bytes too: its 16 used bits sit in a 32-bit pixel.
size_t bytes_per_pixel(pixel_format format) {
    return format == pixel_format::bgr24 || format == pixel_format::rgb24 ? 3 : 4;
}

bool has_masks(pixel_format format) {
    return format == pixel_format::bitfields32 || format == pixel_format::bitfields565;
}

// Rows are padded to a multiple of 4 bytes, as a DIB requires: 5 pixels of 24 bits take 15 bytes,
// so the stride is 16.
size_t stride_of(pixel_format format, int32_t width) {
    const size_t bytes = size_t(width) * bytes_per_pixel(format);
    return (bytes + 3) / 4 * 4;
}

// Stores the low byte first through shifts, so the result doesn't depend on the host's byte order
// or on the alignment of p.
void put_u32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Clamps before converting, because casting an out-of-range float to an integer type is undefined.
// The fraction is cut off, not rounded.
unsigned char to_byte(float v) { return static_cast<unsigned char>(std::min(255.0f, std::max(0.0f, v))); }

struct rgb {
    float r, g, b;
};

// Hard-edged objects of the picture, placed relative to its size.
struct disc {
    double cx, cy, radius;  // fractions of width, height and the shorter side
    rgb colour;
};
struct box {
    double left, top, right, bottom;  // fractions of width and height
    rgb colour;
};
constexpr disc k_discs[] = {
    {0.62, 0.30, 0.16, {230.0f, 200.0f, 90.0f}},
    {0.25, 0.70, 0.12, {160.0f, 40.0f, 35.0f}},
    {0.80, 0.78, 0.07, {40.0f, 60.0f, 150.0f}},
};
constexpr box k_boxes[] = {
    {0.08, 0.12, 0.38, 0.42, {60.0f, 110.0f, 70.0f}},
    {0.45, 0.55, 0.95, 0.62, {20.0f, 20.0f, 25.0f}},
    {0.10, 0.85, 0.60, 0.88, {245.0f, 245.0f, 240.0f}},
};

}  // namespace

// The sign of height goes into the header unchanged and sets the row order; sizes use rows(), its
// magnitude.
bitmap blank_bitmap(pixel_format format, int32_t width, int32_t height) {
    bitmap b;
    b.width = width;
    b.height = height;
    b.stride = stride_of(format, width);
    const bool masks = has_masks(format);
    // The three 4-byte masks follow the 40-byte header directly, hence 52 bytes and the offsets
    // 40, 44 and 48 below.
    b.header.assign(masks ? 52 : 40, 0);
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = bytes_per_pixel(format) == 3 ? 24 : 32;
    h.biCompression = masks ? BI_BITFIELDS : format == pixel_format::rgb24 ? ZEL_COMPRESSION_RGB : BI_RGB;
    h.biSizeImage = static_cast<uint32_t>(b.stride * b.rows());
    h.biXPelsPerMeter = 23622;  // 600 dots per inch
    h.biYPelsPerMeter = 23622;
    std::memcpy(b.header.data(), &h, sizeof h);
    if (format == pixel_format::bitfields32) {
        put_u32(&b.header[40], 0x00FF0000u);
        put_u32(&b.header[44], 0x0000FF00u);
        put_u32(&b.header[48], 0x000000FFu);
    } else if (format == pixel_format::bitfields565) {
        put_u32(&b.header[40], 0xF800u);
        put_u32(&b.header[44], 0x07E0u);
        put_u32(&b.header[48], 0x001Fu);
    }
    // Zeroing also fixes the row padding, which synthetic_photo never writes, so whole-buffer
    // comparisons and fingerprints are repeatable.
    b.bits.assign(b.stride * b.rows(), 0);
    return b;
}

bitmap synthetic_photo(pixel_format format, int32_t width, int32_t height) {
    bitmap b = blank_bitmap(format, width, height);
    const size_t w = size_t(width);
    const size_t h = b.rows();
    const size_t pixel_bytes = bytes_per_pixel(format);
    const double shorter = double(std::min(w, h));

    // Texture at fixed pixel periods, separable so that a page stays quick to make.
    std::vector<float> sx1(w), sx2(w), cx2(w), cy1(h), sy2(h), cy2(h);
    for (size_t x = 0; x < w; ++x) {
        sx1[x] = float(std::sin(k_two_pi * double(x) / 97.0));
        sx2[x] = float(std::sin(k_two_pi * double(x) / 23.7));
        cx2[x] = float(std::cos(k_two_pi * double(x) / 23.7));
    }
    for (size_t y = 0; y < h; ++y) {
        cy1[y] = float(std::cos(k_two_pi * double(y) / 131.0));
        sy2[y] = float(std::sin(k_two_pi * double(y) / 41.3));
        cy2[y] = float(std::cos(k_two_pi * double(y) / 41.3));
    }

    // Three values are drawn per pixel in picture order, whatever the format or storage direction,
    // so top-down and bottom-up bitmaps show the same picture.
    uint32_t noise_state = 12345u;
    for (size_t y = 0; y < h; ++y) {
        // Picture row y counts from the top; a bottom-up bitmap stores it last-first.
        const size_t stored = b.height > 0 ? h - 1 - y : y;
        unsigned char* row = b.bits.data() + stored * b.stride;
        // A single row or column would otherwise divide by zero.
        const double v = h > 1 ? double(y) / double(h - 1) : 0.0;
        for (size_t x = 0; x < w; ++x) {
            const double u = w > 1 ? double(x) / double(w - 1) : 0.0;
            // Sky above the horizon, lit ground below it.
            rgb c = v < 0.45 ? rgb{float(110 + 90 * v), float(150 + 60 * v), float(225 - 50 * v)}
                             : rgb{float(90 + 70 * u), float(85 + 45 * u), float(50 + 20 * v)};
            // Later shapes overwrite earlier ones, and boxes cover discs. Distances are in pixels,
            // which keeps discs round on any aspect ratio: at 1000x1000 the first has centre (620,
            // 300) and radius 160.
            for (const disc& d : k_discs) {
                const double dx = double(x) - d.cx * double(w);
                const double dy = double(y) - d.cy * double(h);
                const double r = d.radius * shorter;
                if (dx * dx + dy * dy < r * r) c = d.colour;
            }
            for (const box& q : k_boxes) {
                if (u >= q.left && u < q.right && v >= q.top && v < q.bottom) c = q.colour;
            }
            // The second term equals sin(a + b), a diagonal wave, obtained from the per-column and
            // per-row tables without a sine per pixel. The sum stays within about 40 either way.
            const float texture = 28.0f * sx1[x] * cy1[y] + 12.0f * (sx2[x] * cy2[y] + cx2[x] * sy2[y]);
            float noise[3];
            for (float& n : noise) {
                noise_state = noise_state * 1664525u + 1013904223u;
                // Uses the top byte, since the low bits of such a generator repeat quickly. The
                // range is -6 to 6: a byte of 200 gives 200 % 13 = 5, hence -1. The cast to int
                // comes first so that the subtraction can go negative.
                n = float(int((noise_state >> 24) % 13) - 6);
            }
            unsigned char* p = row + x * pixel_bytes;
            const unsigned char blue = to_byte(c.b + 0.6f * texture + noise[0]);
            const unsigned char green = to_byte(c.g + 0.8f * texture + noise[1]);
            const unsigned char red = to_byte(c.r + 1.0f * texture + noise[2]);
            if (format == pixel_format::rgb24) {
                p[0] = red, p[1] = green, p[2] = blue;
            } else if (format == pixel_format::bitfields565) {
                // Keeps the top 5, 6 and 5 bits: red 200, green 100, blue 50 become 25, 25, 6,
                // packed as 0xCB26.
                put_u32(p, uint32_t(red >> 3) << 11 | uint32_t(green >> 2) << 5 | uint32_t(blue >> 3));
            } else {
                // B, G, R (and x = 0): the 8-bit masks put blue in the low byte.
                p[0] = blue, p[1] = green, p[2] = red;
                if (pixel_bytes == 4) p[3] = 0;
            }
        }
    }
    return b;
}

// Reads in two stages: the first call obtains the size, which is needed to allocate the bitmap,
// and the second decodes the pixels into it. *out is assigned only on success.
bool load_png_bgr24(const std::string& path, bitmap* out, std::string* why) {
#ifdef ZEL_BENCH_HAVE_PNG
    png_image image;
    // libpng's simplified API requires a zeroed structure with the version set before the first
    // call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        *why = image.message;
        return false;
    }
    image.format = PNG_FORMAT_BGR;
    // The width limit keeps the stride below 2^31, so it can be negated as a png_int_32 further
    // down; the height limit keeps the int32_t cast positive, and thus the bitmap bottom-up.
    if (image.width == 0 || image.height == 0 || image.width > 0x7FFFFFFFu / 4 ||
        image.height > 0x7FFFFFFFu) {
        // The first stage succeeded, so libpng holds state that must be released when leaving
        // before the second.
        png_image_free(&image);
        *why = "unsupported size";
        return false;
    }
    bitmap b = blank_bitmap(pixel_format::bgr24, int32_t(image.width), int32_t(image.height));
    // A negative row step makes libpng store the bottom row first, as a
    // bottom-up bitmap does; 8-bit components make the step a byte count.
    const png_int_32 step = -static_cast<png_int_32>(b.stride);
    // The output has no alpha channel, so transparent pixels are blended onto this background.
    const png_color black = {0, 0, 0};
    if (!png_image_finish_read(&image, &black, b.bits.data(), step, nullptr)) {
        *why = image.message;
        png_image_free(&image);
        return false;
    }
    *out = std::move(b);
    return true;
#else
    (void)path;
    (void)out;
    *why = "built without libpng";
    return false;
#endif
}

uint64_t fingerprint(const unsigned char* data, size_t size) {
    const uint64_t prime = 0x100000001B3ull;
    uint64_t hash = 0xCBF29CE484222325ull;
    size_t i = 0;
    // Written as i + 8 <= size because size - 8 would wrap for short buffers. With 11 bytes, one
    // word is hashed here and bytes 8 to 10 singly below; with none, the starting value is
    // returned.
    for (; i + 8 <= size; i += 8) {
        uint64_t word = 0;
        // Going from byte 7 down to 0 leaves data[i] lowest, so the hash is the same on hosts of
        // either byte order.
        for (int k = 7; k >= 0; --k) word = (word << 8) | data[i + size_t(k)];
        hash = (hash ^ word) * prime;
    }
    for (; i < size; ++i) hash = (hash ^ data[i]) * prime;
    return hash;
}

}  // namespace zb
