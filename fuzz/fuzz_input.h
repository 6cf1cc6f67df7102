// SPDX-License-Identifier: Apache-2.0
// The input decoder shared by the fuzz targets: it turns a run of bytes into
// one request (header block, pixel bits, rectangle, output choices), bounded so
// that an execution stays fast, and knows which requests the library accepts.
//
// Input layout (bytes past the end of the input read as 0):
//
//   0       format: value % 8 picks 24-bit BI_RGB, 24-bit ZEL_COMPRESSION_RGB,
//           32-bit BI_RGB, 32-bit ZEL_COMPRESSION_RGB, 32-bit BI_BITFIELDS,
//           24-bit BI_BITFIELDS, raw bit count and raw compression (46-51),
//           raw bit count with compression (raw value % 3) of the three codes
//   1       biSize: 0-127 -> 40; 128-255 -> value - 128
//   2       biPlanes: 0-239 -> 1; 240-255 -> value - 240
//   3       shape: value % 8 -> 0-2 small (width a % 65, height b % 65),
//           3 medium (1 + a % 256 by 1 + b % 256), 4 wide (height 1 + b % 32,
//           width 1001 and more, at most 65536 pixels), 5 tall (4 transposed),
//           6 near the 1000-pixel limit (long side 995-1006, short side 1-8),
//           7 raw biWidth and biHeight (38-45)
//   4-5     a, 6-7 b: shape parameters (unsigned 16-bit)
//   8       flags: bit 0 top-down, bit 1 no output header, bit 2 also run in
//           place, bit 3 long side vertical (shape 6)
//   9-20    colour masks red, green, blue (BI_BITFIELDS)
//   21      rectangle mode: value % 4 -> 0, 1 inside the bitmap, 2 raw,
//           3 inside and then pushed out or inverted
//   22-37   rectangle words left, top, right, bottom
//   38-45   raw biWidth, raw biHeight
//   46-47   raw biBitCount, 48-51 raw biCompression
//   52-     pixel bytes, repeated over the whole bits block (also the release
//           target's operations)
//
// All multi-byte values are little-endian.
#ifndef ZEL_FUZZ_INPUT_H
#define ZEL_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zel.h"

namespace zf {

constexpr size_t preamble_size = 52;
// Largest bits block and work image a request may need: about 64K pixels.
constexpr uint64_t max_pixels = 65536;
constexpr uint64_t max_bits_bytes = 4 * max_pixels + 4 * 1024;

// Aborts with a message, so that the fuzzer and the replay program both stop
// on the failing input.
#define ZF_CHECK(cond, what)                                                                 \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d): %s\n", #cond, __FILE__,     \
                         __LINE__, what);                                                    \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

// A byte block that the library may read or write, allocated to its exact
// size so that AddressSanitizer reports any access outside it, with sentinel
// guard bytes on both sides that are also poisoned under AddressSanitizer.
struct guarded_block {
    unsigned char* base = nullptr;  // start of the front guard
    unsigned char* data = nullptr;  // start of the usable bytes (never null)
    size_t size = 0;
    unsigned char fill = 0;
};

constexpr size_t guard_size = 32;

guarded_block make_guarded(size_t size, unsigned char fill);
// True when both guards still hold their sentinel bytes.
bool guards_intact(const guarded_block& b);
void free_guarded(guarded_block& b);
// True when every usable byte still holds the fill byte.
bool untouched(const guarded_block& b);

// An exactly sized heap block (never null, also for size 0).
unsigned char* alloc_exact(size_t size);

struct request {
    std::vector<unsigned char> header_block;  // header, masks, extra biSize bytes
    unsigned char* header_mem = nullptr;      // exact copy of header_block on the heap
    unsigned char* bits = nullptr;            // exact bits block, or a 1-byte block
    size_t bits_size = 0;
    bool bits_tiny = false;  // the bits block is too small for the header
    std::vector<unsigned char> bits_copy;
    RECT rect = {0, 0, 0, 0};
    bool top_down = false;
    bool null_out_header = false;
    bool in_place = false;
    const uint8_t* ops = nullptr;  // the bytes behind the preamble
    size_t ops_size = 0;

    BITMAPINFOHEADER header() const;
    const BITMAPINFOHEADER* header_ptr() const {
        return reinterpret_cast<const BITMAPINFOHEADER*>(header_mem);
    }
};

// Decodes the input. Returns false when the request is accepted by the library
// but too large to run quickly; the target then does nothing.
bool decode_request(const uint8_t* data, size_t size, request* out);
void free_request(request* r);
// True when the input bits still hold what decode_request put there.
bool bits_unchanged(const request& r);

// The acceptance rules. mode 0: ZEL_img_proc; mode 1: ZEL_img_proc_ex and
// ZEL_img_proc_ex_2 (without the rectangle).
bool accepted(const BITMAPINFOHEADER& h, int mode);
// Whether ZEL_img_proc_ex_2 accepts the rectangle for this header.
bool rect_inside(const BITMAPINFOHEADER& h, const RECT& r);

uint64_t stride_of(unsigned bit_count, uint64_t width);
uint64_t abs_height(int32_t height);
// Header block size: biSize, plus 12 for BI_BITFIELDS.
size_t header_block_size(const BITMAPINFOHEADER& h);

// Checks the bytes that every successful call writes the same way: for 32-bit
// pixels the bits outside the channel fields are 0. `bits` holds rows rows of
// the stride of h.
void check_written_pixels(const BITMAPINFOHEADER& h, const unsigned char* header_block,
                          const unsigned char* bits);

// The cut-out that ZEL_img_proc_ex_2 processes: the header block with
// biWidth, biHeight and biSizeImage replaced and the rectangle's pixels.
struct cut_out {
    std::vector<unsigned char> header_block;
    unsigned char* bits = nullptr;  // exactly sized
    size_t bits_size = 0;
};
cut_out make_cut_out(const request& r);

}  // namespace zf

#endif
