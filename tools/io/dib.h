// SPDX-License-Identifier: Apache-2.0
// The bitmaps that zel-enhance hands to the library, and the tool's own
// conversions between them and plain RGB pictures (for PNG, JPEG, --as and
// --compare). The library is never asked to convert: these functions are the
// tool's, written against the pixel layouts that zel.h documents.
#ifndef ZEL_TOOLS_DIB_H
#define ZEL_TOOLS_DIB_H

#include <cstdint>
#include <string>
#include <vector>

#include "zel.h"

namespace zel_tool {

// A device-independent bitmap as the library takes it: the header block (a
// 40-byte BITMAPINFOHEADER, followed by the red, green and blue masks for
// BI_BITFIELDS) and |biHeight| rows of the stride.
struct dib {
    std::vector<unsigned char> header;
    std::vector<unsigned char> bits;
};

// A picture as people see it: top row first, three bytes R, G, B per pixel.
struct rgb_image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<unsigned char> pixels;
};

// One pixel format the library accepts, as chosen with --as.
struct pixel_format {
    uint16_t bit_count;
    uint32_t compression;
    uint32_t masks[3];  // red, green, blue; BI_BITFIELDS only
};

enum class row_order { keep, top_down, bottom_up };

struct format_choice {
    pixel_format format;
    row_order order;
};

// The header fields of a dib (copied out, so any alignment is fine).
BITMAPINFOHEADER header_of(const dib& d);
uint32_t masks_of(const dib& d, int channel);

uint64_t stride_of(uint32_t bit_count, uint64_t width);
uint64_t width_of(const BITMAPINFOHEADER& h);
uint64_t rows_of(const BITMAPINFOHEADER& h);

// Parses an --as value such as "bgr24", "zel32-topdown" or
// "bitfields:F800,7E0,1F". False for an unknown name.
bool parse_format(const std::string& text, format_choice* choice);

// Help text listing every --as name, one per line.
const char* format_help();

// "24-bit BI_RGB, bottom-up" and the like.
std::string describe(const dib& d);

// Converts a 24- or 32-bit dib to a picture. BI_BITFIELDS channels take the
// top bits of the lowest run of each mask, as the library reads them. False
// for any other bit count.
bool dib_to_rgb(const dib& d, rgb_image* out);

// Builds a dib in the given format and row order (biSize 40). Channels fill
// the top bits of each BI_BITFIELDS field, as the library writes them.
dib rgb_to_dib(const rgb_image& image, const pixel_format& format, bool top_down);

// The standard format of PNG and JPEG pictures: 24-bit BI_RGB, bottom-up.
pixel_format bgr24_format();

// Copies a rectangle of the stored grid out of a dib, keeping its format and
// row order (a top-down source gives a negative biHeight). The rectangle must
// lie inside the bitmap.
dib crop(const dib& d, const RECT& rect);

// Converts rows between a 24- or 32-bit bitmap's pixel bytes and R,G,B
// bytes, by the rules of dib_to_rgb and rgb_to_dib.
class pixel_codec {
public:
    // `header_block`: a 40-byte header, the masks behind it for BI_BITFIELDS.
    explicit pixel_codec(const std::vector<unsigned char>& header_block);
    void to_rgb(const unsigned char* pixels, uint32_t width, unsigned char* rgb) const;
    void from_rgb(const unsigned char* rgb, uint32_t width, unsigned char* pixels) const;
    unsigned bytes_per_pixel() const { return bit_count_ / 8; }

private:
    uint16_t bit_count_;
    bool bitfields_;
    bool red_first_;
    uint32_t masks_[3];
};

// The header block of a bitmap in this format and row order (biSize 40,
// masks behind it for BI_BITFIELDS), with this resolution.
std::vector<unsigned char> header_block(const pixel_format& format, uint32_t width,
                                        uint32_t height, bool top_down, int32_t x_ppm = 0,
                                        int32_t y_ppm = 0);

// Two pictures next to each other on a white ground, `gap` pixels apart.
rgb_image side_by_side(const rgb_image& left, const rgb_image& right, uint32_t gap);

}  // namespace zel_tool

#endif
