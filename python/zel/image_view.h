// SPDX-License-Identifier: Apache-2.0
// The pixels of a numpy array as the binding sees them: a pointer and three
// strides, in picture order (row 0 is the top of the picture), with nothing
// of Python left. The enhancement below runs on these alone, so it can run
// with the interpreter lock released.
#ifndef ZEL_PYTHON_IMAGE_VIEW_H
#define ZEL_PYTHON_IMAGE_VIEW_H

#include <cstddef>
#include <cstdint>

#include "zel.h"

namespace zel_python {

struct image_view {
    unsigned char* data;  // the first pixel of the top row
    int64_t height;
    int64_t width;
    int64_t channels;     // 3 or 4; 1 for a gray image
    ptrdiff_t row;        // byte distances between neighbouring rows, pixels and channels
    ptrdiff_t pixel;
    ptrdiff_t channel;
};

// How colour arrays map onto the library's formats. Channel order R,G,B
// with 3 channels is ZEL_COMPRESSION_RGB 24-bit, B,G,R is BI_RGB 24-bit;
// with 4 channels, B,G,R,A is BI_RGB 32-bit (B,G,R,x) and R,G,B,A is
// BI_BITFIELDS with the red mask on the first byte, green on the second
// and blue on the third. The library writes the fourth byte as 0, so the
// alpha of a result always comes from the input, never from the library.
enum class channel_order { rgb, bgr };

struct bitmap_header {
    BITMAPINFOHEADER header;
    uint32_t masks[3];
};

bitmap_header header_for(int64_t width, int64_t height, int64_t channels, channel_order order);

// The bytes of one row of pixels as the library stores them: 3 or 4 a pixel.
inline int64_t row_bytes(int64_t width, int64_t channels) { return width * channels; }
inline int64_t padded_row_bytes(int64_t width, int64_t channels) {
    return (row_bytes(width, channels) + 3) & ~int64_t(3);
}

// Enhances `in` into `out`, which has the same height, width and channels
// (they may be the same memory: in place). Rows that the library can take
// as they lie go to ZEL_img_proc_ex with no copy; any other layout streams
// through the band API with at most a band of rows copied at a time. The
// alpha channel of 4-channel images comes back as it was in `in`. Returns
// nullptr on success, otherwise a message for the caller. Never touches
// Python: the caller may release the interpreter lock around it.
const char* enhance_view(const image_view& in, const image_view& out, channel_order order);

// As enhance_view for the rectangle rows [top, bottom), columns [left,
// right) of `in`; `out` has the rectangle's size. Uses ZEL_img_proc_ex_2
// when the rows allow it.
const char* enhance_rect_view(const image_view& in, const RECT& rect, const image_view& out,
                              channel_order order);

// A gray image (channels 1) enhanced through its luminance: each value g
// becomes the pixel R = G = B = g, and the green channel of the result is
// the new gray value. `out` may be `in`.
const char* enhance_gray_view(const image_view& in, const image_view& out);

}  // namespace zel_python

#endif
