/*
 * Tests a rectangle against a bitmap and copies the part it covers into blocks of its own.
 * rectangle_fits has to accept the rectangle first, since the arithmetic of the other two
 * functions relies on it; crop_region makes that test itself, while cut_out_header leaves it to
 * its caller. crop_region then builds the header, allocates the pixels and copies row by row, and
 * the caller owns both blocks.
 */
#include <cstdlib>
#include <cstring>

#include "interface/interface.h"
#include "pixels/pixels.h"

namespace zel {

// right and bottom are exclusive: in a bitmap 100 pixels wide, right may be 100 but not 101. An
// empty rectangle, with left equal to right, passes.
bool rectangle_fits(const RECT* rect, const BITMAPINFOHEADER* header) {
    if (!rect) return false;
    if (rect->left > rect->right || rect->bottom < rect->top) return false;
    // Nothing outside the caller's bits is ever read.
    return rect->left >= 0 && rect->top >= 0 && (uint64_t)(int64_t)rect->right <= image_width(header) &&
           (uint64_t)(int64_t)rect->bottom <= image_rows(header);
}

BITMAPINFOHEADER* cut_out_header(const RECT* rect, const BITMAPINFOHEADER* header) {
    const uint64_t w = (uint64_t)((int64_t)rect->right - rect->left);
    const uint64_t h = (uint64_t)((int64_t)rect->bottom - rect->top);
    const uint64_t header_size = header_block_size(header);
    BITMAPINFOHEADER* cut = static_cast<BITMAPINFOHEADER*>(alloc_block(header_size));
    if (!cut) return nullptr;
    std::memcpy(cut, header, (size_t)header_size);
    uint64_t image_size = 0;
    checked_mul(row_stride(header->biBitCount, w), h, &image_size);
    cut->biWidth = (int32_t)w;
    // A top-down source keeps its stored order of rows, so its cut-out is
    // declared top-down too.
    cut->biHeight = header->biHeight < 0 ? -(int32_t)h : (int32_t)h;
    // biSizeImage has 32 bits, so a larger size is stored as 0.
    cut->biSizeImage = image_size <= UINT32_MAX ? (uint32_t)image_size : 0;
    return cut;
}

cut_out crop_region(const RECT* rect, const BITMAPINFOHEADER* header, const void* bits) {
    cut_out none = {nullptr, nullptr};
    if (!rectangle_fits(rect, header)) return none;
    const uint64_t w = (uint64_t)((int64_t)rect->right - rect->left);
    const uint64_t h = (uint64_t)((int64_t)rect->bottom - rect->top);
    const uint64_t bytes_per_pixel = header->biBitCount / 8;
    const uint64_t length = row_stride(header->biBitCount, w);
    const uint64_t source_stride = row_stride(header->biBitCount, image_width(header));
    const uint64_t offset = bytes_per_pixel * (uint64_t)rect->left;
    uint64_t bits_size = 0;
    if (!checked_mul(length, h, &bits_size)) return none;

    cut_out cut;
    cut.header = cut_out_header(rect, header);
    if (!cut.header) return none;
    cut.bits = static_cast<unsigned char*>(alloc_block(bits_size));
    if (!cut.bits) {
        std::free(cut.header);
        return none;
    }
    const unsigned char* source = static_cast<const unsigned char*>(bits);
    const uint64_t pixel_bytes = w * bytes_per_pixel;
    // Rows count in stored order, so rect->top is measured from the first row in memory, which is
    // the picture's bottom row when the bitmap is bottom-up. At 24 bits, left = 10 skips 30 bytes
    // of each row.
    for (uint64_t k = 0; k < h; ++k) {
        unsigned char* row = cut.bits + length * k;
        std::memcpy(row, source + source_stride * ((uint64_t)rect->top + k) + offset, (size_t)pixel_bytes);
        std::memset(row + pixel_bytes, 0, (size_t)(length - pixel_bytes));
    }
    return cut;
}

}  // namespace zel
