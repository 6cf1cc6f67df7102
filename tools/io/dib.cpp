// SPDX-License-Identifier: Apache-2.0
#include "dib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zel_tool {

namespace {

// One row of the name table that parse_format searches. The name never includes a row order,
// because that suffix is cut off before the lookup.
struct named_format {
    const char* name;
    pixel_format format;
};

// Names are matched whole and case-sensitively. The 565 and 555 entries still use 32-bit pixels:
// their masks sit in the low 16 bits, so the upper half of each word is ignored on reading and
// written as 0. kFormatHelp lists the same names by hand, so a new row here needs a line there
// too.
constexpr named_format kNamedFormats[] = {
    {"bgr24", {24, BI_RGB, {0, 0, 0}}},
    {"rgb24", {24, ZEL_COMPRESSION_RGB, {0, 0, 0}}},
    {"bgrx32", {32, BI_RGB, {0, 0, 0}}},
    {"zel32", {32, ZEL_COMPRESSION_RGB, {0, 0, 0}}},
    {"bitfields32", {32, BI_BITFIELDS, {0x00FF0000u, 0x0000FF00u, 0x000000FFu}}},
    {"bitfields565", {32, BI_BITFIELDS, {0x0000F800u, 0x000007E0u, 0x0000001Fu}}},
    {"bitfields555", {32, BI_BITFIELDS, {0x00007C00u, 0x000003E0u, 0x0000001Fu}}},
    {"bitfields101010", {32, BI_BITFIELDS, {0x3FF00000u, 0x000FFC00u, 0x000003FFu}}},
};

constexpr char kFormatHelp[] =
    "  bgr24            24-bit BI_RGB, bytes B,G,R\n"
    "  rgb24            24-bit ZEL_COMPRESSION_RGB, bytes R,G,B\n"
    "  bgrx32           32-bit BI_RGB, bytes B,G,R,x\n"
    "  zel32            32-bit ZEL_COMPRESSION_RGB, bytes B,G,R,x\n"
    "  bitfields32      32-bit BI_BITFIELDS, masks 00FF0000,0000FF00,000000FF\n"
    "  bitfields565     32-bit BI_BITFIELDS, masks F800,07E0,001F\n"
    "  bitfields555     32-bit BI_BITFIELDS, masks 7C00,03E0,001F\n"
    "  bitfields101010  32-bit BI_BITFIELDS, masks 3FF00000,000FFC00,000003FF\n"
    "  bitfields:R,G,B  32-bit BI_BITFIELDS with these red, green and blue masks (hex)\n";

// Where a mask's lowest run of set bits starts, and how long it is.
struct field {
    uint32_t mask;
    int shift;  // 32 for an empty mask
    int width;
};

// Splits a mask into shift and width, so that 0x7E0 gives shift 5 and width 6. Only the lowest run
// counts: 0xF0F gives shift 0 and width 4. An empty mask returns early because the search for a
// set bit would otherwise never find one and would shift by 32 or more, which is undefined.
field analyse(uint32_t mask) {
    field f{mask, 32, 0};
    if (mask == 0) return f;
    f.shift = 0;
    while (!(mask >> f.shift & 1u)) ++f.shift;
    while (f.shift + f.width < 32 && (mask >> (f.shift + f.width) & 1u)) ++f.width;
    return f;
}

// The top eight bits of the field, placed at the top of the channel.
unsigned char field_to_channel(uint32_t word, const field& f) {
    if (f.width == 0) return 0;
    // With a gapped mask, bits of higher runs are still in this value. They end up above bit 7
    // after the shift below, and the cast to a byte drops them.
    uint32_t value = (word & f.mask) >> f.shift;
    if (f.width >= 8) return (unsigned char)(value >> (f.width - 8));
    // Narrow fields are not stretched to the full range: a 5-bit 31 becomes 31 << 3 = 248, not
    // 255. A 10-bit 1023 takes the branch above and gives 1023 >> 2 = 255.
    return (unsigned char)(value << (8 - f.width));
}

// The channel in the top bits of the field; lower field bits stay 0.
uint32_t channel_to_field(unsigned char channel, const field& f) {
    if (f.width == 0) return 0;
    // The reverse of field_to_channel: 255 becomes 31 in a 5-bit field and 255 << 2 = 1020 in a
    // 10-bit one. The value never exceeds the field's width, so it cannot spill into a
    // neighbouring field.
    uint32_t value = f.width >= 8 ? (uint32_t)channel << (f.width - 8)
                                  : (uint32_t)channel >> (8 - f.width);
    return (value << f.shift) & f.mask;
}

uint32_t read_le32(const unsigned char* p) {
    // Built byte by byte, so neither the alignment of the pointer nor the byte order of the host
    // matters. The casts come before the shifts because a byte of 128 or more shifted by 24 would
    // not fit a signed int.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void write_le32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// Leaves *value untouched on failure, so it is only meaningful after a true return.
bool parse_hex(const std::string& text, uint32_t* value) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    // Eight digits are the most that fit 32 bits, which also keeps the cast below from losing
    // anything where unsigned long is wider.
    if (digits.empty() || digits.size() > 8) return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(digits.c_str(), &end, 16);
    // strtoul itself accepts a sign and would turn "-1" into a huge value, so signs are refused
    // here as well as trailing characters.
    if (*end != '\0' || digits.find_first_of("+- ") != std::string::npos) return false;
    *value = (uint32_t)v;
    return true;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Byte offset of picture row `row` (0 = top) in a dib's bits.
uint64_t row_offset(const BITMAPINFOHEADER& h, uint64_t row) {
    // A negative biHeight means the top row is stored first. Otherwise the order is reversed: of 4
    // rows, picture row 0 is stored row 3. The row must be below rows_of(h), or the subtraction
    // wraps around.
    uint64_t stored = h.biHeight < 0 ? row : rows_of(h) - 1 - row;
    return stored * stride_of(h.biBitCount, width_of(h));
}

}  // namespace

// The header must hold at least the 40 bytes that are copied; the size is not checked here.
BITMAPINFOHEADER header_of(const dib& d) {
    BITMAPINFOHEADER h;
    std::memcpy(&h, d.header.data(), sizeof h);
    return h;
}

uint32_t masks_of(const dib& d, int channel) {
    // 52 is the 40-byte header plus three 4-byte masks, at 40, 44 and 48 for channels 0 to 2. A
    // shorter block yields 0, which analyse turns into an empty field. biCompression is not
    // consulted, so callers decide whether the masks apply.
    if (d.header.size() < 52) return 0;
    return read_le32(d.header.data() + 40 + 4 * channel);
}

uint64_t stride_of(uint32_t bit_count, uint64_t width) {
    // Rounds the row's bytes up to a multiple of 4: 5 pixels of 24 bits are 15 bytes and give (15
    // + 3) / 4 * 4 = 16. The cast makes the product 64-bit.
    return ((uint64_t)bit_count * width / 8 + 3) / 4 * 4;
}

uint64_t width_of(const BITMAPINFOHEADER& h) {
    // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
    // bits. rows_of does the same for the height.
    return h.biWidth < 0 ? (uint64_t)(-(int64_t)h.biWidth) : (uint64_t)h.biWidth;
}

uint64_t rows_of(const BITMAPINFOHEADER& h) {
    return h.biHeight < 0 ? (uint64_t)(-(int64_t)h.biHeight) : (uint64_t)h.biHeight;
}

// Cuts off an optional row order, looks the rest up in the table, then tries the "bitfields:"
// form. The order is stored before the name is known to be good, so after a false return *choice
// may be partly changed.
bool parse_format(const std::string& text, format_choice* choice) {
    std::string name = text;
    choice->order = row_order::keep;
    if (ends_with(name, "-topdown")) {
        choice->order = row_order::top_down;
        // The suffix lengths are written out: 8 for "-topdown" and 9 below for "-bottomup".
        // "zel32-topdown" is thus cut to "zel32".
        name.resize(name.size() - 8);
    } else if (ends_with(name, "-bottomup")) {
        choice->order = row_order::bottom_up;
        name.resize(name.size() - 9);
    }
    for (const named_format& f : kNamedFormats) {
        if (name == f.name) {
            choice->format = f.format;
            return true;
        }
    }
    const std::string prefix = "bitfields:";
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rest = name.substr(prefix.size());
    pixel_format format{32, BI_BITFIELDS, {0, 0, 0}};
    for (int c = 0; c < 3; ++c) {
        size_t comma = rest.find(',');
        // A comma must follow the first two masks and must not follow the third. "F800,7E0" fails
        // at the second mask, and a fourth value fails at the third.
        if ((c < 2) != (comma != std::string::npos)) return false;
        if (!parse_hex(rest.substr(0, comma), &format.masks[c])) return false;
        rest = c < 2 ? rest.substr(comma + 1) : std::string();
    }
    choice->format = format;
    return true;
}

const char* format_help() { return kFormatHelp; }

std::string describe(const dib& d) {
    BITMAPINFOHEADER h = header_of(d);
    char text[160];
    const char* order = h.biHeight < 0 ? "top-down" : "bottom-up";
    switch (h.biCompression) {
        case BI_RGB:
            std::snprintf(text, sizeof text, "%u-bit BI_RGB, %s", (unsigned)h.biBitCount, order);
            break;
        case ZEL_COMPRESSION_RGB:
            std::snprintf(text, sizeof text, "%u-bit ZEL_COMPRESSION_RGB, %s",
                          (unsigned)h.biBitCount, order);
            break;
        case BI_BITFIELDS:
            std::snprintf(text, sizeof text, "%u-bit BI_BITFIELDS %08X,%08X,%08X, %s",
                          (unsigned)h.biBitCount, (unsigned)masks_of(d, 0),
                          (unsigned)masks_of(d, 1), (unsigned)masks_of(d, 2), order);
            break;
        default:
            std::snprintf(text, sizeof text, "%u-bit compression %u, %s", (unsigned)h.biBitCount,
                          (unsigned)h.biCompression, order);
    }
    return text;
}

// The bits must hold rows_of(h) rows of the full stride, which is not checked here. A refused bit
// count returns before *out is touched.
bool dib_to_rgb(const dib& d, rgb_image* out) {
    BITMAPINFOHEADER h = header_of(d);
    if (h.biBitCount != 24 && h.biBitCount != 32) return false;
    out->width = (uint32_t)width_of(h);
    out->height = (uint32_t)rows_of(h);
    out->pixels.assign((size_t)out->width * out->height * 3, 0);
    field fields[3] = {analyse(masks_of(d, 0)), analyse(masks_of(d, 1)), analyse(masks_of(d, 2))};
    bool bitfields = h.biBitCount == 32 && h.biCompression == BI_BITFIELDS;
    // ZEL_COMPRESSION_RGB puts red first only at 24 bits. At 32 bits the bytes are B,G,R,x, just
    // as with BI_RGB, so the bit count has to be part of the test.
    bool red_first = h.biBitCount == 24 && h.biCompression == ZEL_COMPRESSION_RGB;
    for (uint32_t y = 0; y < out->height; ++y) {
        const unsigned char* src = d.bits.data() + row_offset(h, y);
        unsigned char* dst = out->pixels.data() + (size_t)y * out->width * 3;
        for (uint32_t x = 0; x < out->width; ++x, dst += 3) {
            if (bitfields) {
                uint32_t word = read_le32(src + 4 * (size_t)x);
                for (int c = 0; c < 3; ++c) dst[c] = field_to_channel(word, fields[c]);
            } else {
                const unsigned char* p = src + (size_t)x * (h.biBitCount / 8);
                dst[0] = red_first ? p[0] : p[2];
                dst[1] = p[1];
                dst[2] = red_first ? p[2] : p[0];
            }
        }
    }
    return true;
}

// A BI_BITFIELDS format must come with a bit count of 32, since its pixels are written as 4-byte
// words while the stride follows the bit count.
dib rgb_to_dib(const rgb_image& image, const pixel_format& format, bool top_down) {
    dib d;
    bool bitfields = format.compression == BI_BITFIELDS;
    d.header.assign(bitfields ? 52 : 40, 0);
    uint64_t stride = stride_of(format.bit_count, image.width);
    BITMAPINFOHEADER h{};
    // Stays 40 even with masks, because they lie behind the header and are not counted in it.
    h.biSize = 40;
    h.biWidth = (int32_t)image.width;
    // The sign set here also steers row_offset in the loop below, so the height must be final
    // before any pixel is written.
    h.biHeight = top_down ? -(int32_t)image.height : (int32_t)image.height;
    h.biPlanes = 1;
    h.biBitCount = format.bit_count;
    h.biCompression = format.compression;
    h.biSizeImage = (uint32_t)(stride * image.height);
    std::memcpy(d.header.data(), &h, sizeof h);
    if (bitfields)
        for (int c = 0; c < 3; ++c) write_le32(d.header.data() + 40 + 4 * c, format.masks[c]);

    // Zero filling supplies the row padding and the unused fourth byte of 32-bit pixels, neither
    // of which the loop writes.
    d.bits.assign((size_t)(stride * image.height), 0);
    field fields[3] = {analyse(format.masks[0]), analyse(format.masks[1]),
                       analyse(format.masks[2])};
    bool red_first = format.bit_count == 24 && format.compression == ZEL_COMPRESSION_RGB;
    for (uint32_t y = 0; y < image.height; ++y) {
        const unsigned char* src = image.pixels.data() + (size_t)y * image.width * 3;
        unsigned char* dst = d.bits.data() + row_offset(h, y);
        for (uint32_t x = 0; x < image.width; ++x, src += 3) {
            if (bitfields) {
                uint32_t word = 0;
                for (int c = 0; c < 3; ++c) word |= channel_to_field(src[c], fields[c]);
                write_le32(dst + 4 * (size_t)x, word);
            } else {
                unsigned char* p = dst + (size_t)x * (format.bit_count / 8);
                p[0] = red_first ? src[0] : src[2];
                p[1] = src[1];
                p[2] = red_first ? src[2] : src[0];
            }
        }
    }
    return d;
}

pixel_format bgr24_format() { return pixel_format{24, BI_RGB, {0, 0, 0}}; }

// The rectangle counts stored rows, so in a bottom-up bitmap top = 0 is the lowest line of the
// picture. Right and bottom are exclusive. For 24-bit pixels 10 wide (stride 32), left 2 and right
// 5 copy 9 bytes from offset 6 of each row into rows of stride 12.
dib crop(const dib& d, const RECT& rect) {
    BITMAPINFOHEADER h = header_of(d);
    uint32_t width = (uint32_t)(rect.right - rect.left);
    uint32_t height = (uint32_t)(rect.bottom - rect.top);
    uint64_t source_stride = stride_of(h.biBitCount, width_of(h));
    uint64_t stride = stride_of(h.biBitCount, width);
    uint64_t pixel_bytes = (uint64_t)width * h.biBitCount / 8;
    uint64_t offset = (uint64_t)rect.left * h.biBitCount / 8;

    dib out;
    // Copying the whole block keeps the masks and the resolution; only the first 40 bytes are
    // rewritten below, with the new size.
    out.header = d.header;
    out.bits.assign((size_t)(stride * height), 0);
    for (uint32_t k = 0; pixel_bytes > 0 && k < height; ++k)
        std::memcpy(out.bits.data() + k * stride,
                    d.bits.data() + (rect.top + k) * source_stride + offset, (size_t)pixel_bytes);
    h.biWidth = (int32_t)width;
    h.biHeight = h.biHeight < 0 ? -(int32_t)height : (int32_t)height;
    h.biSizeImage = (uint32_t)(stride * height);
    std::memcpy(out.header.data(), &h, sizeof h);
    return out;
}

// Settles the pixel layout once, so that rows can be converted without the header. The block needs
// at least 40 bytes, and masks are read only when it has 52.
pixel_codec::pixel_codec(const std::vector<unsigned char>& header_block) {
    BITMAPINFOHEADER h;
    std::memcpy(&h, header_block.data(), sizeof h);
    bit_count_ = h.biBitCount;
    bitfields_ = h.biBitCount == 32 && h.biCompression == BI_BITFIELDS;
    red_first_ = h.biBitCount == 24 && h.biCompression == ZEL_COMPRESSION_RGB;
    for (int c = 0; c < 3; ++c)
        masks_[c] = header_block.size() >= 52 ? read_le32(header_block.data() + 40 + 4 * c) : 0;
}

// Converts exactly `width` pixels of one row and knows nothing of stride or padding, so the caller
// steps from row to row. `rgb` needs 3 * width bytes.
void pixel_codec::to_rgb(const unsigned char* pixels, uint32_t width, unsigned char* rgb) const {
    if (bitfields_) {
        field fields[3] = {analyse(masks_[0]), analyse(masks_[1]), analyse(masks_[2])};
        for (uint32_t x = 0; x < width; ++x, rgb += 3) {
            uint32_t word = read_le32(pixels + 4 * (size_t)x);
            for (int c = 0; c < 3; ++c) rgb[c] = field_to_channel(word, fields[c]);
        }
        return;
    }
    if (red_first_) {
        std::memcpy(rgb, pixels, (size_t)width * 3);
        return;
    }
    unsigned step = bit_count_ / 8;
    for (uint32_t x = 0; x < width; ++x, rgb += 3, pixels += step) {
        rgb[0] = pixels[2];
        rgb[1] = pixels[1];
        rgb[2] = pixels[0];
    }
}

// Writes width * bytes_per_pixel() bytes and leaves any row padding to the caller.
void pixel_codec::from_rgb(const unsigned char* rgb, uint32_t width, unsigned char* pixels) const {
    if (bitfields_) {
        field fields[3] = {analyse(masks_[0]), analyse(masks_[1]), analyse(masks_[2])};
        for (uint32_t x = 0; x < width; ++x, rgb += 3) {
            uint32_t word = 0;
            for (int c = 0; c < 3; ++c) word |= channel_to_field(rgb[c], fields[c]);
            write_le32(pixels + 4 * (size_t)x, word);
        }
        return;
    }
    if (red_first_) {
        std::memcpy(pixels, rgb, (size_t)width * 3);
        return;
    }
    if (bit_count_ == 24) {
        for (uint32_t x = 0; x < width; ++x, rgb += 3, pixels += 3) {
            pixels[0] = rgb[2];
            pixels[1] = rgb[1];
            pixels[2] = rgb[0];
        }
        return;
    }
    for (uint32_t x = 0; x < width; ++x, rgb += 3, pixels += 4) {
        pixels[0] = rgb[2];
        pixels[1] = rgb[1];
        pixels[2] = rgb[0];
        // Set explicitly because the target is the caller's buffer, which may hold old data,
        // unlike the zero-filled one in rgb_to_dib.
        pixels[3] = 0;
    }
}

// Makes the same header as rgb_to_dib without needing pixels, and adds the resolution. No colour
// table is appended, so for 8-bit formats the caller adds one, as open_bmp_sink does.
std::vector<unsigned char> header_block(const pixel_format& format, uint32_t width,
                                        uint32_t height, bool top_down, int32_t x_ppm,
                                        int32_t y_ppm) {
    bool bitfields = format.compression == BI_BITFIELDS;
    std::vector<unsigned char> block(bitfields ? 52 : 40, 0);
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = (int32_t)width;
    h.biHeight = top_down ? -(int32_t)height : (int32_t)height;
    h.biPlanes = 1;
    h.biBitCount = format.bit_count;
    h.biCompression = format.compression;
    h.biSizeImage = (uint32_t)(stride_of(format.bit_count, width) * height);
    h.biXPelsPerMeter = x_ppm;
    h.biYPelsPerMeter = y_ppm;
    std::memcpy(block.data(), &h, sizeof h);
    if (bitfields)
        for (int c = 0; c < 3; ++c) write_le32(block.data() + 40 + 4 * c, format.masks[c]);
    return block;
}

// The pictures are aligned at the top, and the shorter one has white below it. With a left width
// of 100 and a gap of 10, the right picture starts at column 110.
rgb_image side_by_side(const rgb_image& left, const rgb_image& right, uint32_t gap) {
    rgb_image out;
    out.width = left.width + gap + right.width;
    out.height = left.height > right.height ? left.height : right.height;
    // 255 in every byte is the white ground that shows in the gap and under the shorter picture.
    out.pixels.assign((size_t)out.width * out.height * 3, 255);
    const rgb_image* parts[2] = {&left, &right};
    uint32_t columns[2] = {0, left.width + gap};
    for (int i = 0; i < 2; ++i) {
        const rgb_image& part = *parts[i];
        for (uint32_t y = 0; part.width > 0 && y < part.height; ++y)
            std::memcpy(out.pixels.data() + ((size_t)y * out.width + columns[i]) * 3,
                        part.pixels.data() + (size_t)y * part.width * 3, (size_t)part.width * 3);
    }
    return out;
}

}  // namespace zel_tool
