// SPDX-License-Identifier: Apache-2.0
// The pixels of one image rewritten: decoded, pushed through the library's
// band API and encoded as they come out, a band of rows at a time.
#ifndef ZEL_TOOLS_PDF_PDF_PIXELS_H
#define ZEL_TOOLS_PDF_PDF_PIXELS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pdf_jpeg.h"
#include "zel.h"

namespace zel_pdf {

// The bitmap an image's pixels go to the library as: top-down R, G, B rows
// (ZEL_COMPRESSION_RGB), a gray image as R = G = B.
inline BITMAPINFOHEADER rgb_header(uint32_t width, uint32_t height) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = (int32_t)width;
    h.biHeight = -(int32_t)height;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = ZEL_COMPRESSION_RGB;
    return h;
}

// Buffers kept from one image to the next, so that a document of many large
// images does not pay for fresh memory each time.
struct pixel_buffers {
    std::vector<unsigned char> in, rgb_in, rgb_out, out;
};

using write_fn = std::function<void(const unsigned char*, size_t)>;

// A JPEG (its bytes in `jpeg`) decoded, enhanced and encoded again at
// `quality` with the sampling, colour model and markers of the original;
// the new JPEG goes to `write`. Empty on success, else the reason.
std::string rewrite_jpeg(const std::string& jpeg, int quality, bool lenient, pixel_buffers* buffers,
                         write_fn write);

// Receives the decoded bytes of a losslessly stored 8-bit image (1 or 3
// components, rows without padding) in pieces of any size and writes the
// enhanced rows as PNG-predicted (Paeth) rows to `write`, which compresses
// them. Bytes beyond the last row are ignored and counted.
class lossless_rows {
public:
    lossless_rows(uint32_t width, uint32_t height, int components, pixel_buffers* buffers, write_fn write);
    ~lossless_rows();
    std::string open();
    std::string add(const unsigned char* data, size_t size);
    // Empty when every row came and went out.
    std::string finish();
    uint64_t extra_bytes() const { return extra_; }

private:
    struct state;
    state* s_;
    uint64_t extra_ = 0;
};

// zlib's deflate for rows of PNG-predicted pixels (level 6, the filtered
// strategy libpng uses for them), handing its output to `write` in blocks.
class row_deflater {
public:
    explicit row_deflater(write_fn write);
    ~row_deflater();
    std::string add(const unsigned char* data, size_t size);
    std::string finish();

private:
    struct state;
    state* s_;
};

}  // namespace zel_pdf

#endif
