// SPDX-License-Identifier: Apache-2.0
// Request acceptance, the processing pipeline and the rectangle.
#ifndef ZEL_INTERFACE_INTERFACE_H
#define ZEL_INTERFACE_INTERFACE_H

#include <cstddef>
#include <cstdint>

#include "common/isa.h"
#include "zel.h"

namespace zel {

// Length of the header block: biSize bytes, plus 12 bytes of colour masks for
// BI_BITFIELDS.
uint64_t header_block_size(const BITMAPINFOHEADER* header);

// 0 when the header describes a bitmap that can be processed, 1 when it is
// rejected; `mode` as for validate_request.
int validate_format(const BITMAPINFOHEADER* header, int mode);

// 0 when the request is accepted, 1 when it is rejected. `mode` 1 is for the
// entry points that write into caller buffers (out_bits must not be null);
// any other value is the allocating entry point.
int validate_request(const BITMAPINFOHEADER* header, const void* bits, const void* out_bits,
                     int mode);

// The reduced size at which a bitmap is enhanced.
struct scale_decision {
    double factor;
    uint32_t width;
    uint32_t height;
    int filter_flag;
};
scale_decision decide_scale(uint32_t width, uint32_t height);

// Processes one accepted bitmap into out_bits (and out_header when not null).
// 0 on success, 1 on failure; a failure writes nothing.
int run_pipeline(const BITMAPINFOHEADER* header, const void* bits, BITMAPINFOHEADER* out_header,
                 void* out_bits);

// Processes a bitmap whose stored rows lie `input_stride` bytes apart from
// `first_row` (a whole bitmap, or a rectangle viewed in place).
// `level` chooses the vector kernels; every level gives the same bytes.
int process_bitmap(const BITMAPINFOHEADER* header, const unsigned char* first_row,
                   uint64_t input_stride, BITMAPINFOHEADER* out_header, void* out_bits,
                   isa_level level);

// What a band stream of an accepted bitmap holds: the rows it waits for
// beyond a row before finishing it, the input rows it keeps, the length of a
// row and its heap bytes. 0 on success, 1 when the ring would not fit the
// address space.
struct stream_size {
    uint64_t lag;
    uint64_t rows;
    uint64_t row_bytes;
    uint64_t bytes;
};
int stream_plan(const BITMAPINFOHEADER* header, stream_size* size);

// Whether a rectangle is usable: not null, not inverted, wholly inside.
bool rectangle_fits(const RECT* rect, const BITMAPINFOHEADER* header);

// The header block of a rectangle's cut-out (heap block, null on failure):
// the source's header block with the rectangle's width, height and image size.
BITMAPINFOHEADER* cut_out_header(const RECT* rect, const BITMAPINFOHEADER* header);

// Multiplies two sizes; false when the product does not fit in 64 bits.
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t* product) {
    return !__builtin_mul_overflow(a, b, product);
}

// Allocates a block whose size was computed in 64 bits; null when the size
// does not fit the address space or the heap cannot supply it.
void* alloc_block(uint64_t size);

}  // namespace zel

#endif
