// BMP files: a 14-byte BITMAPFILEHEADER, an info header, the BI_BITFIELDS
// masks or a colour table, and the pixel bits at the offset that the file
// header names. 24- and 32-bit bitmaps are handed to the library as stored,
// the others converted to 24-bit B,G,R (bmp_decode.cpp).
#include "image_files.h"

#include "bmp_decode.h"

#include <cstdio>
#include <cstring>

namespace zel_tool {

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;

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

}  // namespace

std::string decode_bmp(const unsigned char* data, size_t size, dib* out) {
    bmp_info info;
    std::string reason = read_bmp_info(data, size, &info);
    if (!reason.empty()) return reason;
    if (!stored_as_is(info)) return convert_to_bgr24(data, size, info, out);

    BITMAPINFOHEADER h;
    h.biSize = kInfoHeaderSize;
    h.biWidth = info.width;
    h.biHeight = info.height;
    h.biPlanes = info.planes;
    h.biBitCount = info.bit_count;
    h.biCompression = info.compression;
    h.biSizeImage = info.info_size >= kInfoHeaderSize ? le32(data + kFileHeaderSize + 20) : 0;
    h.biXPelsPerMeter = info.x_pels_per_meter;
    h.biYPelsPerMeter = info.y_pels_per_meter;
    h.biClrUsed = info.colours_used;
    h.biClrImportant = info.info_size >= kInfoHeaderSize ? le32(data + kFileHeaderSize + 36) : 0;

    uint64_t stride = stride_of(h.biBitCount, width_of(h));
    uint64_t rows = rows_of(h);
    uint64_t needed = stride * rows;  // below 2^33 * 2^31: no overflow
    uint64_t available = size - info.bits_offset;
    if (needed > available)
        return printed("truncated BMP (pixel data needs %llu bytes, the file holds %llu)", needed,
                       available);

    // The masks are handed on behind a 40-byte header.
    bool masks = h.biCompression == BI_BITFIELDS;
    out->header.assign(masks ? kInfoHeaderSize + 12 : kInfoHeaderSize, 0);
    std::memcpy(out->header.data(), &h, sizeof h);
    if (masks) std::memcpy(out->header.data() + kInfoHeaderSize, info.masks, 12);
    out->bits.assign(data + info.bits_offset, data + info.bits_offset + needed);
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
