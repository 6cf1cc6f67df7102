// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <cstring>

#include "interface/interface.h"
#include "pixels/pixels.h"

using namespace zel;

namespace {

// The result block of ZEL_img_proc: the 40 header bytes, then |biHeight| rows
// of the larger of 3 * |biWidth| + 60 bytes and the stride.
unsigned char* alloc_result_bitmap(const BITMAPINFOHEADER* header) {
    const uint64_t width = image_width(header);
    const uint64_t stride = row_stride(header->biBitCount, width);
    const uint64_t padded_row = 3 * width + 60;
    // At 24 bits and width 100 the padded row is 360 bytes against a stride of 300, so 360 is
    // used. The pipeline still writes rows one stride apart, which leaves the surplus after the
    // last row.
    const uint64_t row = padded_row > stride ? padded_row : stride;
    uint64_t bits_size = 0;
    if (!checked_mul(image_rows(header), row, &bits_size) || bits_size > UINT64_MAX - 40)
        return nullptr;
    unsigned char* block = static_cast<unsigned char*>(alloc_block(40 + bits_size));
    // Pixels start at byte 40 whatever biSize says, so the colour masks of a BI_BITFIELDS header
    // are not carried into the result.
    if (block) std::memcpy(block, header, 40);
    return block;
}

}  // namespace

extern "C" {

ZEL_API void* ZEL_CALL ZEL_img_proc(const BITMAPINFOHEADER* header, const void* bits) {
    if (validate_request(header, bits, nullptr, 0)) return nullptr;
    unsigned char* block = alloc_result_bitmap(header);
    if (!block) return nullptr;
    if (run_pipeline(header, bits, nullptr, block + 40)) {
        std::free(block);
        return nullptr;
    }
    return block;
}

ZEL_API int ZEL_CALL ZEL_img_proc_ex(const BITMAPINFOHEADER* header, const void* bits,
                                     BITMAPINFOHEADER* out_header, void* out_bits) {
    if (validate_request(header, bits, out_bits, 1)) return 0;
    // run_pipeline reports success as 0; callers of this function get 1 for it.
    return run_pipeline(header, bits, out_header, out_bits) == 0 ? 1 : 0;
}

ZEL_API int ZEL_CALL ZEL_img_proc_ex_2(const BITMAPINFOHEADER* header, const void* bits,
                                       const RECT* rect, BITMAPINFOHEADER* out_header,
                                       void* out_bits) {
    if (validate_request(header, bits, out_bits, 1)) return 0;
    // Must come before cut_out_header, which reads rect without testing it.
    if (!rectangle_fits(rect, header)) return 0;
    // The rectangle is read in place: its rows are the source's rows from the
    // rectangle's first pixel on, one source stride apart.
    BITMAPINFOHEADER* cut = cut_out_header(rect, header);
    if (!cut) return 0;
    const uint64_t stride = row_stride(header->biBitCount, image_width(header));
    const unsigned char* first = static_cast<const unsigned char*>(bits) +
                                 stride * (uint64_t)rect->top +
                                 (uint64_t)(header->biBitCount / 8) * (uint64_t)rect->left;
    // The cut header gives the rectangle's size while the stride stays that of the full source, so
    // each step from row to row skips the pixels outside the rectangle. out_header is filled from
    // cut, which therefore has to live until this returns.
    const int status = process_bitmap(cut, first, stride, out_header, out_bits, active_isa());
    std::free(cut);
    return status == 0 ? 1 : 0;
}

// Releases a block returned by ZEL_img_proc, inside the library that allocated it; null is
// accepted and the result is always 0.
ZEL_API int ZEL_CALL ZEL_release_mem_proc(void* block) {
    std::free(block);
    return 0;
}

}  // extern "C"
