// SPDX-License-Identifier: Apache-2.0
// The rectangle of ZEL_img_proc_ex_2: whether it lies inside the bitmap, and
// the header that describes it.
#include <cstring>

#include "interface/interface.h"
#include "pixels/pixels.h"

namespace zel {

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
    cut->biSizeImage = image_size <= UINT32_MAX ? (uint32_t)image_size : 0;
    return cut;
}

}  // namespace zel
