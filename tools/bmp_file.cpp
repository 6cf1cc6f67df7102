// BMP files: a 14-byte BITMAPFILEHEADER, an info header, the BI_BITFIELDS
// masks, and the pixel bits at the offset that the file header names.
#include "image_files.h"

#include <cstdio>
#include <cstring>

namespace zel_tool {

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;

uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }

uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

std::string printed(const char* format, unsigned long long a, unsigned long long b = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The names of the compression codes that a BMP may carry and zel does not take.
const char* compression_name(uint32_t code) {
    switch (code) {
        case 1: return "RLE8 compression";
        case 2: return "RLE4 compression";
        case 4: return "embedded JPEG";
        case 5: return "embedded PNG";
        case 6: return "BI_ALPHABITFIELDS";
        case 11: case 12: case 13: return "CMYK pixels";
        default: return nullptr;
    }
}

}  // namespace

std::string decode_bmp(const unsigned char* data, size_t size, dib* out) {
    if (size < kFileHeaderSize + 4) return "truncated BMP (no room for its headers)";
    uint32_t bits_offset = le32(data + 10);
    uint32_t info_size = le32(data + 14);
    if (info_size == 12) return "unsupported BMP variant: OS/2 BITMAPCOREHEADER";
    // 40: BITMAPINFOHEADER; 52 and 56: with masks inside; 64: OS/2 2.x;
    // 108 and 124: BITMAPV4HEADER and BITMAPV5HEADER.
    if (info_size < kInfoHeaderSize || info_size > 124)
        return printed("not a valid BMP (header size %llu)", info_size);
    if (info_size == 64) return "unsupported BMP variant: OS/2 2.x header";
    if (size < kFileHeaderSize + info_size) return "truncated BMP (header incomplete)";

    BITMAPINFOHEADER h;
    const unsigned char* p = data + kFileHeaderSize;
    h.biSize = kInfoHeaderSize;
    h.biWidth = (int32_t)le32(p + 4);
    h.biHeight = (int32_t)le32(p + 8);
    h.biPlanes = le16(p + 12);
    h.biBitCount = le16(p + 14);
    h.biCompression = le32(p + 16);
    h.biSizeImage = le32(p + 20);
    h.biXPelsPerMeter = (int32_t)le32(p + 24);
    h.biYPelsPerMeter = (int32_t)le32(p + 28);
    h.biClrUsed = le32(p + 32);
    h.biClrImportant = le32(p + 36);

    if (const char* name = compression_name(h.biCompression))
        return std::string("unsupported BMP variant: ") + name;
    if (h.biCompression != BI_RGB && h.biCompression != BI_BITFIELDS &&
        h.biCompression != ZEL_COMPRESSION_RGB)
        return printed("unsupported BMP variant: compression code %llu", h.biCompression);
    if (h.biBitCount != 24 && h.biBitCount != 32)
        return printed("unsupported BMP variant: %llu bits per pixel (only 24 and 32 are taken)",
                       h.biBitCount);
    if (h.biWidth < 0) return "not a valid BMP (negative width)";
    if (h.biHeight == INT32_MIN) return "not a valid BMP (height out of range)";

    // The masks lie at the same place whether they follow a 40-byte header
    // or belong to a larger one: they are handed on behind a 40-byte header.
    bool masks = h.biCompression == BI_BITFIELDS;
    size_t header_end = kFileHeaderSize + info_size;
    if (masks && info_size < kInfoHeaderSize + 12) header_end += 12;
    if (size < header_end) return "truncated BMP (colour masks missing)";
    if (bits_offset < header_end || bits_offset > size)
        return printed("not a valid BMP (pixel data offset %llu)", bits_offset);

    uint64_t stride = stride_of(h.biBitCount, width_of(h));
    uint64_t rows = rows_of(h);
    uint64_t needed = stride * rows;  // below 2^33 * 2^31: no overflow
    if (needed > size - bits_offset)
        return printed("truncated BMP (pixel data needs %llu bytes, the file holds %llu)", needed,
                       size - bits_offset);

    out->header.assign(masks ? kInfoHeaderSize + 12 : kInfoHeaderSize, 0);
    std::memcpy(out->header.data(), &h, sizeof h);
    if (masks) std::memcpy(out->header.data() + kInfoHeaderSize, p + kInfoHeaderSize, 12);
    out->bits.assign(data + bits_offset, data + bits_offset + needed);
    return std::string();
}

std::string encode_bmp(const dib& d, std::vector<unsigned char>* out) {
    BITMAPINFOHEADER h = header_of(d);
    uint64_t stride = stride_of(h.biBitCount, width_of(h));
    uint64_t rows = rows_of(h);
    uint64_t pixel_bytes = width_of(h) * h.biBitCount / 8;
    uint64_t offset = kFileHeaderSize + d.header.size();
    uint64_t total = offset + stride * rows;
    if (total > 0xFFFFFFFFull) return "image too large for a BMP file";

    out->assign((size_t)total, 0);
    unsigned char* file = out->data();
    file[0] = 'B';
    file[1] = 'M';
    put32(file + 2, (uint32_t)total);
    put32(file + 10, (uint32_t)offset);
    std::memcpy(file + kFileHeaderSize, d.header.data(), d.header.size());
    put32(file + kFileHeaderSize, kInfoHeaderSize);
    // Filler bytes at the end of each row are written as 0. A bitmap with no
    // columns has no bytes to copy (and its empty buffer no address).
    for (uint64_t r = 0; pixel_bytes > 0 && r < rows; ++r)
        std::memcpy(file + offset + r * stride, d.bits.data() + r * stride, (size_t)pixel_bytes);
    return std::string();
}

}  // namespace zel_tool
