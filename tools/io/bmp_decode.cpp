// SPDX-License-Identifier: Apache-2.0
// Reading BMP headers, and converting palette, RLE and 16-bit pixels to the
// 24-bit B,G,R rows that the library takes. Every read is checked against the
// end of the file, and every size computed from a header (in 64 bits) is
// checked against the bytes the file holds before memory is taken for it.
#include "bmp_decode.h"

#include <cstdio>
#include <cstring>

namespace zel_tool {

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kRle8 = 1;
constexpr uint32_t kRle4 = 2;

// RLE data can leave any part of a bitmap unwritten (end-of-line, delta and
// end-of-bitmap codes), so its size does not bound the picture's. A bitmap is
// taken only while it has at most this many pixels per byte of RLE data: a
// blank page that ends every row with an end-of-line code needs about
// width / 2, well below it.
constexpr uint64_t kRlePixelsPerByte = 4096;

uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }

uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

std::string printed(const char* format, unsigned long long a, unsigned long long b = 0,
                    unsigned long long c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// Names of compression codes that a BMP may carry and zel-enhance does not read.
const char* unsupported_compression(const bmp_info& info) {
    if (info.os2) {
        if (info.compression == 3) return "Huffman 1D compression";
        if (info.compression == 4) return "RLE24 compression";
    }
    switch (info.compression) {
        case 4: return "embedded JPEG";
        case 5: return "embedded PNG";
        case 6: return "BI_ALPHABITFIELDS";
        case 11: case 12: case 13: return "CMYK pixels";
        default: return nullptr;
    }
}

// Whether this compression code goes with this bit count. 24- and 32-bit
// bitmaps are handed on as stored: the library judges their compression.
std::string check_format(const bmp_info& info) {
    if (const char* name = unsupported_compression(info))
        return std::string("unsupported BMP variant: ") + name;
    uint32_t c = info.compression;
    bool known = c == BI_RGB || c == kRle8 || c == kRle4 || c == BI_BITFIELDS ||
                 c == ZEL_COMPRESSION_RGB;
    if (!known) return printed("unsupported BMP variant: compression code %llu", c);
    switch (info.bit_count) {
        case 1: case 2: case 4: case 8:
            if (c == BI_RGB || (c == kRle8 && info.bit_count == 8) ||
                (c == kRle4 && info.bit_count == 4))
                return std::string();
            break;
        case 16:
            if (c == BI_RGB || c == BI_BITFIELDS) return std::string();
            break;
        case 24: case 32:
            if (c != kRle8 && c != kRle4) return std::string();
            break;
        default:
            return printed("unsupported BMP variant: %llu bits per pixel (1, 2, 4, 8, 16, 24 and "
                           "32 are read)",
                           info.bit_count);
    }
    if (c == kRle8 || c == kRle4)
        return printed("not a valid BMP (RLE%llu compression with %llu bits per pixel)",
                       c == kRle8 ? 8 : 4, info.bit_count);
    if (c == BI_BITFIELDS)
        return printed("not a valid BMP (BI_BITFIELDS with %llu bits per pixel)", info.bit_count);
    return printed("unsupported BMP variant: compression code %llu with %llu bits per pixel", c,
                   info.bit_count);
}

// Row length in the file: rows are padded to whole 32-bit words.
uint64_t file_stride(uint32_t bit_count, uint64_t width) {
    return (bit_count * width + 31) / 32 * 4;
}

struct colour {
    unsigned char blue, green, red;
};

struct colour_table {
    colour entries[256];
    uint32_t count = 0;
};

// The colours the table declares (biClrUsed, 0 meaning 2^bits, at most
// 2^bits), as many of them as lie before the pixel data.
std::string read_colour_table(const unsigned char* data, const bmp_info& info,
                              colour_table* table) {
    uint64_t declared = 1ull << info.bit_count;
    if (info.colours_used != 0 && info.colours_used < declared) declared = info.colours_used;
    uint64_t room = (info.bits_offset - info.table_offset) / info.table_entry_size;
    table->count = (uint32_t)(declared < room ? declared : room);
    if (table->count == 0) return "not a valid BMP (no colour table before the pixel data)";
    for (uint32_t i = 0; i < table->count; ++i) {
        const unsigned char* p = data + info.table_offset + (size_t)i * info.table_entry_size;
        table->entries[i] = colour{p[0], p[1], p[2]};
    }
    return std::string();
}

std::string index_beyond(uint32_t index, uint32_t count) {
    return printed("not a valid BMP (colour index %llu beyond the %llu-entry colour table)", index,
                   count);
}

void put(unsigned char* p, const colour& c) {
    p[0] = c.blue;
    p[1] = c.green;
    p[2] = c.red;
}

// The output rows: 24-bit B,G,R in the file's row order.
struct bgr_rows {
    unsigned char* bits;
    uint64_t stride;
    unsigned char* pixel(uint64_t x, uint64_t row) const { return bits + row * stride + 3 * x; }
};

std::string convert_indexed(const unsigned char* pixels, const colour_table& table,
                            uint32_t bit_count, uint64_t width, uint64_t rows,
                            const bgr_rows& out) {
    uint64_t stride = file_stride(bit_count, width);
    uint32_t mask = (1u << bit_count) - 1;
    for (uint64_t r = 0; r < rows; ++r) {
        const unsigned char* src = pixels + r * stride;
        for (uint64_t x = 0; x < width; ++x) {
            uint64_t bit = x * bit_count;
            uint32_t index = src[bit / 8] >> (8 - bit_count - bit % 8) & mask;
            if (index >= table.count) return index_beyond(index, table.count);
            put(out.pixel(x, r), table.entries[index]);
        }
    }
    return std::string();
}

// A colour mask's lowest set bit and the largest value of its field.
struct field {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t top = 0;  // 0 for an empty mask
};

bool field_of(uint32_t mask, field* f) {
    f->mask = mask;
    if (mask == 0) return true;
    while (!(mask >> f->shift & 1u)) ++f->shift;
    f->top = mask >> f->shift;
    return (f->top & (f->top + 1)) == 0;  // one run of set bits
}

unsigned char scaled(uint32_t word, const field& f) {
    if (f.top == 0) return 0;
    uint32_t value = (word & f.mask) >> f.shift;
    return (unsigned char)((value * 255u + f.top / 2) / f.top);
}

std::string convert_16_bit(const unsigned char* pixels, const bmp_info& info, uint64_t width,
                           uint64_t rows, const bgr_rows& out) {
    // BI_RGB: 5 bits each of red, green and blue, the top bit unused.
    uint32_t masks[3] = {0x7C00u, 0x03E0u, 0x001Fu};
    if (info.compression == BI_BITFIELDS) std::memcpy(masks, info.masks, sizeof masks);
    field fields[3];
    for (int c = 0; c < 3; ++c)
        if (masks[c] > 0xFFFFu || !field_of(masks[c], &fields[c]))
            return printed("not a valid BMP (colour mask %08llX for 16-bit pixels)", masks[c]);
    uint64_t stride = file_stride(16, width);
    for (uint64_t r = 0; r < rows; ++r) {
        const unsigned char* src = pixels + r * stride;
        for (uint64_t x = 0; x < width; ++x) {
            uint32_t word = le16(src + 2 * x);
            unsigned char* p = out.pixel(x, r);
            p[0] = scaled(word, fields[2]);
            p[1] = scaled(word, fields[1]);
            p[2] = scaled(word, fields[0]);
        }
    }
    return std::string();
}

// RLE8 and RLE4: pairs of bytes. A count n > 0 followed by a value repeats
// that index n times (RLE4: the value's two nibbles in turn, high first). A
// 0 followed by 0 ends the row, by 1 ends the bitmap, by 2 moves right and
// down by the next two bytes, by n >= 3 introduces n indices stored as they
// are (RLE4: two to a byte), padded to an even number of bytes. Rows are
// those of the file; pixels never written keep the table's first colour.
std::string convert_rle(const unsigned char* code, size_t size, bool four,
                        const colour_table& table, uint64_t width, uint64_t rows,
                        const bgr_rows& out) {
    const std::string truncated = "truncated BMP (RLE data cut short)";
    uint64_t x = 0, y = 0;  // x <= width and y <= rows throughout
    size_t at = 0;
    for (;;) {
        if (at == size) {
            // Data that ends without an end-of-bitmap code after the last
            // pixel is complete; anywhere else it was cut off.
            if (y >= rows || (y + 1 == rows && x == width)) return std::string();
            return "truncated BMP (RLE data ends before the end of the bitmap)";
        }
        if (size - at < 2) return truncated;
        uint32_t first = code[at], second = code[at + 1];
        at += 2;
        uint32_t count = first;
        const unsigned char* indices = nullptr;  // absolute run; null for a repeated value
        if (first == 0) {
            if (second == 0) {
                if (y >= rows) return "not a valid BMP (RLE end of line below the last row)";
                x = 0;
                ++y;
                continue;
            }
            if (second == 1) return std::string();
            if (second == 2) {
                if (size - at < 2) return truncated;
                uint32_t right = code[at], down = code[at + 1];
                at += 2;
                if (right > width - x || down > rows - y)
                    return printed("not a valid BMP (RLE delta %llu,%llu leaves the image at row "
                                   "%llu)",
                                   right, down, y);
                x += right;
                y += down;
                continue;
            }
            count = second;
            size_t bytes = four ? (count + 1) / 2 : count;
            if (size - at < bytes) return truncated;
            indices = code + at;
            at += bytes + (bytes & 1);
            if (at > size) at = size;  // the last run's padding may be missing
        }
        if (y >= rows || count > width - x)
            return printed("not a valid BMP (RLE run of %llu pixels overflows row %llu at column "
                           "%llu)",
                           count, y, x);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t value = indices ? indices[four ? i / 2 : i] : second;
            uint32_t index = !four ? value : (i & 1) ? value & 15u : value >> 4;
            if (index >= table.count) return index_beyond(index, table.count);
            put(out.pixel(x + i, y), table.entries[index]);
        }
        x += count;
    }
}

}  // namespace

std::string read_bmp_info(const unsigned char* data, size_t size, uint64_t file_size,
                          bmp_info* info) {
    if (size < kFileHeaderSize + 4) return "truncated BMP (no room for its headers)";
    *info = bmp_info();
    uint32_t info_size = le32(data + 14);
    // 12: BITMAPCOREHEADER; 16 and 64: OS/2 2.x; 40: BITMAPINFOHEADER, 52 and
    // 56: with the masks inside; 108 and 124: BITMAPV4HEADER, BITMAPV5HEADER.
    bool core = info_size == kCoreHeaderSize;
    info->os2 = core || info_size == 16 || info_size == 64;
    if (!info->os2 && info_size != 40 && info_size != 52 && info_size != 56 && info_size != 108 &&
        info_size != 124)
        return printed("not a valid BMP (header size %llu)", info_size);
    if (size < kFileHeaderSize + info_size) return "truncated BMP (header incomplete)";
    info->info_size = info_size;
    info->bits_offset = le32(data + 10);

    const unsigned char* p = data + kFileHeaderSize;
    if (core) {
        info->width = le16(p + 4);
        info->height = le16(p + 6);
        info->planes = le16(p + 8);
        info->bit_count = le16(p + 10);
        info->table_entry_size = 3;
    } else {
        info->width = (int32_t)le32(p + 4);
        info->height = (int32_t)le32(p + 8);
        info->planes = le16(p + 12);
        info->bit_count = le16(p + 14);
    }
    if (info_size >= kInfoHeaderSize) {
        info->compression = le32(p + 16);
        info->x_pels_per_meter = (int32_t)le32(p + 24);
        info->y_pels_per_meter = (int32_t)le32(p + 28);
        info->colours_used = le32(p + 32);
    }

    std::string reason = check_format(*info);
    if (!reason.empty()) return reason;
    if (info->width < 0) return "not a valid BMP (negative width)";
    if (info->height == INT32_MIN) return "not a valid BMP (height out of range)";

    // The masks lie at the same place whether they follow a 40-byte header
    // or belong to a larger one.
    size_t header_end = kFileHeaderSize + info_size;
    if (info->compression == BI_BITFIELDS) {
        if (info_size < kInfoHeaderSize + 12) header_end += 12;
        if (size < header_end) return "truncated BMP (colour masks missing)";
        for (int c = 0; c < 3; ++c) info->masks[c] = le32(p + kInfoHeaderSize + 4 * c);
    }
    // The alpha mask follows the colour masks in the headers that have one
    // (an OS/2 2.x header keeps other fields there).
    if (!info->os2 && info_size >= 56) info->alpha_mask = le32(p + 52);
    if (info->bits_offset < header_end || info->bits_offset > file_size)
        return printed("not a valid BMP (pixel data offset %llu)", info->bits_offset);
    info->table_offset = header_end;
    return std::string();
}

bool stored_as_is(const bmp_info& info) { return info.bit_count == 24 || info.bit_count == 32; }

std::string check_pixel_data_size(const bmp_info& info, uint64_t file_size) {
    uint64_t width = (uint64_t)info.width;
    uint64_t rows = info.height < 0 ? (uint64_t)(-(int64_t)info.height) : (uint64_t)info.height;
    uint64_t available = file_size - info.bits_offset;
    bool rle = info.compression == kRle8 || info.compression == kRle4;
    // Both factors are below 2^32 (the stride below 2^34): no product overflows.
    if (rle) {
        if (width * rows > available * kRlePixelsPerByte)
            return printed("not a valid BMP (%llu x %llu pixels from %llu bytes of RLE data)",
                           width, rows, available);
    } else {
        uint64_t needed = file_stride(info.bit_count, width) * rows;
        if (needed > available)
            return printed("truncated BMP (pixel data needs %llu bytes, the file holds %llu)",
                           needed, available);
    }
    return std::string();
}

std::string convert_to_bgr24(const unsigned char* data, size_t size, const bmp_info& info,
                             dib* out) {
    uint64_t width = (uint64_t)info.width;
    uint64_t rows = info.height < 0 ? (uint64_t)(-(int64_t)info.height) : (uint64_t)info.height;
    uint64_t available = size - info.bits_offset;
    bool rle = info.compression == kRle8 || info.compression == kRle4;
    std::string reason = check_pixel_data_size(info, size);
    if (!reason.empty()) return reason;
    uint64_t stride = stride_of(24, width);
    if (stride * rows > (uint64_t)PTRDIFF_MAX) return "image too large";

    colour_table table;
    if (info.bit_count <= 8) {
        std::string reason = read_colour_table(data, info, &table);
        if (!reason.empty()) return reason;
    }

    out->header = converted_header(info, width, rows);
    out->bits.assign((size_t)(stride * rows), 0);
    bgr_rows rows_out{out->bits.data(), stride};

    const unsigned char* pixels = data + info.bits_offset;
    if (rle) {
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t x = 0; x < width; ++x) put(rows_out.pixel(x, r), table.entries[0]);
        return convert_rle(pixels, (size_t)available, info.compression == kRle4, table, width,
                           rows, rows_out);
    }
    if (info.bit_count == 16) return convert_16_bit(pixels, info, width, rows, rows_out);
    return convert_indexed(pixels, table, info.bit_count, width, rows, rows_out);
}

std::vector<unsigned char> converted_header(const bmp_info& info, uint64_t width, uint64_t rows) {
    BITMAPINFOHEADER h{};
    h.biSize = kInfoHeaderSize;
    h.biWidth = info.width;
    h.biHeight = info.height;
    h.biPlanes = info.planes;
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    h.biSizeImage = (uint32_t)(stride_of(24, width) * rows);
    h.biXPelsPerMeter = info.x_pels_per_meter;
    h.biYPelsPerMeter = info.y_pels_per_meter;
    std::vector<unsigned char> block(kInfoHeaderSize, 0);
    std::memcpy(block.data(), &h, sizeof h);
    return block;
}

}  // namespace zel_tool
