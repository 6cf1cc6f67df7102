// SPDX-License-Identifier: Apache-2.0
// The enhancement of numpy pixels through zel.h: the whole-image call where
// the rows lie as the library stores them, the band API for every other
// layout, and the alpha channel carried around the library.
#include "image_view.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace zel_python {

namespace {

// Bands of rows copied in or out hold about this many bytes (at least a row).
constexpr int64_t band_bytes = 256 * 1024;

// True when the library can work on the array where it lies: packed pixels, a row length divisible
// by 4, and rows back to back in either direction. Three channels at width 4 make 12 bytes and
// pass; width 5 makes 15 and fails.
bool rows_as_stored(const image_view& v) {
    // The library reads and writes whole strides of 4-byte multiples; rows
    // whose pixels fill that exactly hold no padding that the array might
    // not own.
    const int64_t bytes = row_bytes(v.width, v.channels);
    if (v.pixel != v.channels || v.channel != 1 || bytes % 4 != 0) return false;
    return v.height <= 1 || v.row == bytes || v.row == -bytes;
}

bool pixels_contiguous(const image_view& v, int64_t channels) {
    return v.channels == channels && v.pixel == channels && v.channel == 1;
}

// A lone row may carry an arbitrary stride, so its packed length is used instead, which also lets
// two one-row views compare equal in enhance_view.
ptrdiff_t row_step(const image_view& v) {
    return v.height <= 1 ? (ptrdiff_t)row_bytes(v.width, v.channels) : v.row;
}

// The lowest and one past the highest address a view touches.
void extent(const image_view& v, const unsigned char** low, const unsigned char** high) {
    ptrdiff_t lo = 0, hi = 0;
    const int64_t dims[3][2] = {{v.height, v.row}, {v.width, v.pixel}, {v.channels, v.channel}};
    for (const auto& d : dims) {
        // Distance from the first to the last element of one dimension, so dimensions must be at
        // least 1. Three rows at stride -12 give -24, which lowers `lo` because the top row then
        // has the highest address.
        const ptrdiff_t span = (ptrdiff_t)(d[0] - 1) * (ptrdiff_t)d[1];
        if (span < 0) lo += span; else hi += span;
    }
    *low = v.data + lo;
    *high = v.data + hi + 1;
}

// Compares address ranges, not single bytes, so interleaved views that share no byte still count
// as overlapping; that costs a copy or the streamed path.
bool overlap(const image_view& a, const image_view& b) {
    const unsigned char *a_low, *a_high, *b_low, *b_high;
    extent(a, &a_low, &a_high);
    extent(b, &b_low, &b_high);
    return a_low < b_high && b_low < a_high;
}

// Assumes equal dimensions. With the same start and strides each pixel is read and written at one
// address, which is what in-place work needs.
bool same_pixels(const image_view& a, const image_view& b) {
    return a.data == b.data && (a.height <= 1 || a.row == b.row) && a.pixel == b.pixel &&
           a.channel == b.channel;
}

// With a negative stride the bottom row comes first in memory: height 3 and stride -12 give data -
// 24. The library is handed this address, and the sign of biHeight tells it the row order.
unsigned char* lowest_row(const image_view& v) {
    return v.row < 0 && v.height > 1 ? v.data + (v.height - 1) * v.row : v.data;
}

// One row of 4-byte pixels: the fourth byte of each comes from `from`. The
// rows never overlap, which lets the compiler vectorise the loop.
void copy_alpha_row(const unsigned char* __restrict from, unsigned char* __restrict to, int64_t width) {
    const unsigned char alpha_byte[4] = {0, 0, 0, 0xFF};  // the fourth byte in any byte order
    uint32_t mask;
    std::memcpy(&mask, alpha_byte, 4);
    for (int64_t x = 0; x < width; ++x) {
        uint32_t a, b;
        std::memcpy(&a, from + 4 * x, 4);
        std::memcpy(&b, to + 4 * x, 4);
        b = (b & ~mask) | (a & mask);
        std::memcpy(to + 4 * x, &b, 4);
    }
}

// Carries the fourth channel of rows [first, first + count) between 4-channel views of the same
// width. Packed pixels go through copy_alpha_row, whose __restrict pointers require that the views
// share no memory.
void copy_alpha(const image_view& from, const image_view& to, int64_t first, int64_t count) {
    if (from.pixel == 4 && from.channel == 1 && to.pixel == 4 && to.channel == 1) {
        for (int64_t y = first; y < first + count; ++y)
            copy_alpha_row(from.data + y * from.row, to.data + y * to.row, from.width);
        return;
    }
    for (int64_t y = first; y < first + count; ++y) {
        const unsigned char* s = from.data + y * from.row + 3 * from.channel;
        unsigned char* d = to.data + y * to.row + 3 * to.channel;
        for (int64_t x = 0; x < from.width; ++x) d[x * to.pixel] = s[x * from.pixel];
    }
}

struct stream_closer {
    ZEL_STREAM* stream = nullptr;
    ~stream_closer() { ZEL_stream_close(stream); }
};

// Streams `in` through the band API into `out`. `gray`: `in` and `out` are
// one-channel views, expanded to R = G = B on the way in, green taken on the
// way out.
const char* stream_view(const image_view& in, const image_view& out, channel_order order, bool gray) {
    const int64_t channels = gray ? 3 : in.channels;
    const int64_t height = in.height, width = in.width;
    const int64_t bytes = row_bytes(width, channels);
    const bitmap_header block = header_for(width, height, channels, gray ? channel_order::rgb : order);
    stream_closer s;
    const int opened = ZEL_stream_open(&block.header, &s.stream);
    if (opened == ZEL_STREAM_E_MEMORY) return "memory ran out";
    if (opened != ZEL_STREAM_OK) return "the library refuses the bitmap";

    const bool push_direct = !gray && pixels_contiguous(in, channels);
    // Results go straight to the array only with 3 channels, since the library would overwrite a
    // fourth byte, and only if rows lie at least a row length apart.
    const bool take_direct = !gray && channels == 3 && pixels_contiguous(out, 3) &&
                             (out.height <= 1 || out.row >= bytes || out.row <= -bytes);
    // Width 1000 with 3 channels has 3000-byte rows, so a band is 262144 / 3000 = 87 rows; a row
    // longer than band_bytes would give 0 and is raised to 1. Callers return early on empty
    // images, so bytes is not 0.
    const int64_t band_rows = std::min<int64_t>(height, std::max<int64_t>(1, band_bytes / bytes));
    std::vector<unsigned char> in_band, out_band;
    try {
        if (!push_direct) in_band.resize((size_t)(band_rows * bytes));
        if (!take_direct) out_band.resize((size_t)(band_rows * bytes));
    } catch (const std::bad_alloc&) {
        return "memory ran out";
    }
    // In place the alpha needs no copy, because the unpacking loop writes three channels and
    // leaves the fourth byte alone.
    const bool keep_alpha = !gray && channels == 4 && !same_pixels(in, out);

    int64_t pushed = 0, taken = 0;
    int64_t band_first = 0, band_count = 0, band_used = 0;
    while (taken < height) {
        uint32_t accepted = 0;
        if (pushed < height) {
            int status;
            if (push_direct) {
                // Rows closer than their own length, such as a broadcast array with stride 0, are
                // pushed one at a time, so the stride passed along never has to reach a second
                // row.
                const bool apart = in.height <= 1 || in.row >= bytes || in.row <= -bytes;
                const int64_t count = apart ? std::min<int64_t>(height - pushed, band_rows * 16) : 1;
                status = ZEL_stream_push(s.stream, in.data + pushed * in.row,
                                         apart ? row_step(in) : (ptrdiff_t)bytes, (uint32_t)count,
                                         &accepted);
            } else {
                // Refill only when the whole band has been accepted; after a partial push the
                // remaining rows are offered again from band_used on.
                if (band_used == band_count) {
                    band_first = pushed;
                    band_count = std::min(band_rows, height - pushed);
                    band_used = 0;
                    for (int64_t r = 0; r < band_count; ++r) {
                        const unsigned char* src = in.data + (band_first + r) * in.row;
                        unsigned char* dst = in_band.data() + r * bytes;
                        if (gray) {
                            for (int64_t x = 0; x < width; ++x)
                                std::memset(dst + 3 * x, src[x * in.pixel], 3);
                        } else {
                            for (int64_t x = 0; x < width; ++x)
                                for (int64_t c = 0; c < channels; ++c)
                                    dst[x * channels + c] = src[x * in.pixel + c * in.channel];
                        }
                    }
                }
                status = ZEL_stream_push(s.stream, in_band.data() + band_used * bytes, (ptrdiff_t)bytes,
                                         (uint32_t)(band_count - band_used), &accepted);
                band_used += accepted;
            }
            if (status < 0) return "the library refused a band of rows";
            pushed += accepted;
        }
        int64_t took = 0;
        // Drain what is ready before pushing more. A nonnegative status other than ZEL_STREAM_OK
        // ends the draining, after the rows that came with it are counted.
        for (;;) {
            uint32_t got = 0;
            int status;
            if (take_direct) {
                status = ZEL_stream_take(s.stream, out.data + taken * out.row, row_step(out),
                                         (uint32_t)(height - taken), &got);
            } else {
                status = ZEL_stream_take(s.stream, out_band.data(), (ptrdiff_t)bytes, (uint32_t)band_rows,
                                         &got);
                for (int64_t r = 0; r < (int64_t)got; ++r) {
                    const unsigned char* src = out_band.data() + r * bytes;
                    unsigned char* dst = out.data + (taken + r) * out.row;
                    if (gray) {
                        for (int64_t x = 0; x < width; ++x) dst[x * out.pixel] = src[3 * x + 1];
                    } else {
                        // Source pixels step by channels, so with 4 the library's fourth byte is
                        // skipped and the destination's alpha stays untouched.
                        for (int64_t x = 0; x < width; ++x)
                            for (int64_t c = 0; c < 3; ++c)
                                dst[x * out.pixel + c * out.channel] = src[x * channels + c];
                    }
                }
                if (keep_alpha) copy_alpha(in, out, taken, got);
            }
            if (status < 0) return "the library refused to hand back rows";
            taken += got;
            took += got;
            if (status != ZEL_STREAM_OK) break;
        }
        // A pass that moves no row in or out could repeat forever, so it ends as an error.
        if (accepted == 0 && took == 0 && taken < height) return "the band stream stopped short";
    }
    return nullptr;
}

const char* check_size(int64_t width, int64_t height, int64_t channels) {
    // Tested before header_for narrows both sides to int32_t; the limit also keeps the negated
    // height in range.
    if (width > INT32_MAX || height > INT32_MAX) return "the image is larger than the library's 2^31 - 1 pixels a side";
    const bitmap_header block = header_for(width, height, channels, channel_order::rgb);
    ZEL_PLAN plan;
    if (!ZEL_query(&block.header, &plan)) return "the library refuses a bitmap of this size";
    return nullptr;
}

// A private, contiguous copy of `in`, for outputs that overlap their input
// other than exactly.
struct copied_view {
    std::vector<unsigned char> bytes;
    image_view view{};
};

// The view points into copy->bytes, so the struct must outlive its use and the vector must not be
// resized afterwards.
const char* copy_of(const image_view& in, copied_view* copy) {
    const int64_t bytes = row_bytes(in.width, in.channels);
    try {
        copy->bytes.resize((size_t)(in.height * bytes));
    } catch (const std::bad_alloc&) {
        return "memory ran out";
    }
    copy->view = {copy->bytes.data(), in.height, in.width, in.channels, (ptrdiff_t)bytes,
                  (ptrdiff_t)in.channels, 1};
    for (int64_t y = 0; y < in.height; ++y)
        for (int64_t x = 0; x < in.width; ++x)
            for (int64_t c = 0; c < in.channels; ++c)
                copy->bytes[(size_t)(y * bytes + x * in.channels + c)] =
                    in.data[y * in.row + x * in.pixel + c * in.channel];
    return nullptr;
}

}  // namespace

bitmap_header header_for(int64_t width, int64_t height, int64_t channels, channel_order order) {
    bitmap_header block;
    std::memset(&block, 0, sizeof block);
    BITMAPINFOHEADER& h = block.header;
    h.biSize = 40;
    h.biWidth = (int32_t)width;
    // A negative height marks rows stored top to bottom; callers make it positive when the bottom
    // row lies first in memory.
    h.biHeight = -(int32_t)height;
    h.biPlanes = 1;
    h.biBitCount = (uint16_t)(8 * channels);
    if (channels == 3) {
        h.biCompression = order == channel_order::rgb ? ZEL_COMPRESSION_RGB : BI_RGB;
    } else if (order == channel_order::bgr) {
        h.biCompression = BI_RGB;
    } else {
        h.biCompression = BI_BITFIELDS;
        // Masks apply to the pixel as a little-endian 32-bit value, so the lowest byte is the
        // first in memory. They must directly follow the 40-byte header, where BI_BITFIELDS places
        // them.
        block.masks[0] = 0x000000FFu;
        block.masks[1] = 0x0000FF00u;
        block.masks[2] = 0x00FF0000u;
    }
    return block;
}

const char* enhance_view(const image_view& in, const image_view& out, channel_order order) {
    if (const char* refused = check_size(in.width, in.height, in.channels)) return refused;
    if (in.width == 0 || in.height == 0) return nullptr;
    const bool shared = overlap(in, out);
    // A partial overlap could let results overwrite input not yet read. The private copy shares
    // nothing with `out`, so the recursion goes one level deep.
    if (shared && !same_pixels(in, out)) {
        copied_view copy;
        if (const char* failed = copy_of(in, &copy)) return failed;
        return enhance_view(copy.view, out, order);
    }
    // One header describes both sides, hence the equal row steps. Shared 4-channel images stream
    // instead, because the library would zero the alpha before copy_alpha could read it.
    if (rows_as_stored(in) && rows_as_stored(out) && row_step(in) == row_step(out) &&
        (in.channels == 3 || !shared)) {
        bitmap_header block = header_for(in.width, in.height, in.channels, order);
        if (row_step(in) < 0) block.header.biHeight = (int32_t)in.height;
        if (!ZEL_img_proc_ex(&block.header, lowest_row(in), nullptr, lowest_row(out)))
            return "memory ran out";
        if (in.channels == 4) copy_alpha(in, out, 0, in.height);
        return nullptr;
    }
    return stream_view(in, out, order, false);
}

const char* enhance_rect_view(const image_view& in, const RECT& rect, const image_view& out,
                              channel_order order) {
    if (const char* refused = check_size(in.width, in.height, in.channels)) return refused;
    if (rect.right == rect.left || rect.bottom == rect.top) return nullptr;
    image_view sub = in;
    // The rectangle must already lie inside `in`. Moving the pointer and keeping the strides
    // selects it without a copy.
    sub.data = in.data + rect.top * in.row + rect.left * in.pixel;
    sub.height = rect.bottom - rect.top;
    sub.width = rect.right - rect.left;
    // Tested against the whole image, as the direct call hands the library all of it; enhance_view
    // repeats the test on the rectangle alone.
    const bool shared = overlap(in, out);
    if (rows_as_stored(in) && rows_as_stored(out) && in.height > 1 &&
        (out.height <= 1 || (out.row < 0) == (in.row < 0)) && !shared) {
        bitmap_header block = header_for(in.width, in.height, in.channels, order);
        RECT stored = rect;
        if (in.row < 0) {
            block.header.biHeight = (int32_t)in.height;
            // Row numbers now count from the lowest address: with height 10, picture rows [2, 5)
            // become stored rows [5, 8).
            stored.top = (int32_t)in.height - rect.bottom;
            stored.bottom = (int32_t)in.height - rect.top;
        }
        if (!ZEL_img_proc_ex_2(&block.header, lowest_row(in), &stored, nullptr, lowest_row(out)))
            return "memory ran out";
        if (in.channels == 4) copy_alpha(sub, out, 0, sub.height);
        return nullptr;
    }
    return enhance_view(sub, out, order);
}

const char* enhance_gray_view(const image_view& in, const image_view& out) {
    // Three channels, because the library sees the expanded pixels and not the gray bytes.
    if (const char* refused = check_size(in.width, in.height, 3)) return refused;
    if (in.width == 0 || in.height == 0) return nullptr;
    if (overlap(in, out) && !same_pixels(in, out)) {
        copied_view copy;
        if (const char* failed = copy_of(in, &copy)) return failed;
        return stream_view(copy.view, out, channel_order::rgb, true);
    }
    return stream_view(in, out, channel_order::rgb, true);
}

}  // namespace zel_python
