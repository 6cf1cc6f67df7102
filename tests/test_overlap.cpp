// SPDX-License-Identifier: Apache-2.0
// Output buffers that lie over the input: every entry point reads its input in
// full before it counts as read, so an output that overlaps the input in any
// way (the same bits, an offset of whole or partial rows in either direction,
// a rectangle's result over its own source, a header block over bits or bits
// over a header block) gives the bytes of the same call into separate buffers.
// Row padding is never written, so only the pixel bytes of each row compare.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_images.h"
#include "zel.h"

namespace {

using zt::pixel_format;
using byte_vector = std::vector<unsigned char>;

// Where the output goes, relative to the input: `rows` strides plus `bytes`
// from the first byte of the input bits (of the rectangle's first pixel with
// `from_rect`). `header_over_bits` puts the output header block over the
// input bits; `bits_over_header` stores the input header block right before
// the input bits and puts the output bits over it.
struct overlap {
    const char* name;
    int64_t rows;
    int64_t bytes;
    bool from_rect;
    bool header_over_bits;
    bool bits_over_header;
};

const overlap overlaps[] = {
    {"same bits", 0, 0, false, false, false},
    {"one row on", 1, 0, false, false, false},
    {"four rows on", 4, 0, false, false, false},
    {"one row back", -1, 0, false, false, false},
    {"four rows back", -4, 0, false, false, false},
    {"five bytes on", 0, 5, false, false, false},
    {"three bytes back", 0, -3, false, false, false},
    {"two rows and seven bytes on", 2, 7, false, false, false},
    {"half a row back", 0, -1000000, false, false, false},  // bytes replaced by -stride / 2
    {"over the rectangle's first pixel", 0, 0, true, false, false},
    {"one row after the rectangle's first pixel", 1, 0, true, false, false},
    {"header block over the input bits", 0, 0, false, true, false},
    {"output bits over the input header", 0, 0, false, false, true},
};

struct shape {
    const char* name;
    int32_t width, height;
    RECT rect;  // inside every orientation of the bitmap
};

const shape shapes[] = {
    {"full size 13x9", 13, 9, {2, 1, 11, 8}},
    {"reduced wide 1005x6", 1005, 6, {2, 1, 1004, 5}},
    {"reduced tall 7x1010", 7, 1010, {1, 3, 6, 1008}},
};

enum class entry { whole, rectangle };

struct request {
    const BITMAPINFOHEADER* header;
    const void* bits;
    BITMAPINFOHEADER* out_header;
    void* out_bits;
};

int call(entry e, const request& r, const RECT* rect) {
    return e == entry::whole ? ZEL_img_proc_ex(r.header, r.bits, r.out_header, r.out_bits)
                             : ZEL_img_proc_ex_2(r.header, r.bits, rect, r.out_header, r.out_bits);
}

// The output bitmap's geometry for an entry point.
struct output_shape {
    int64_t width, rows;
    uint64_t stride;
};

output_shape output_of(entry e, const zt::bitmap& b, const RECT& rect) {
    const int bpp = b.hdr()->biBitCount;
    const int64_t rows = b.hdr()->biHeight < 0 ? -(int64_t)b.hdr()->biHeight : b.hdr()->biHeight;
    if (e == entry::whole) return {b.hdr()->biWidth, rows, zt::stride_of(bpp, b.hdr()->biWidth)};
    const int64_t w = rect.right - rect.left;
    return {w, (int64_t)rect.bottom - rect.top, zt::stride_of(bpp, w)};
}

void check(entry e, pixel_format f, const shape& s, bool top_down, const overlap& o) {
    const zt::bitmap b = zt::make_bitmap(f, s.width, top_down ? -s.height : s.height, zt::pattern::noise,
                                         (uint32_t)(s.width * 31 + s.height));
    const RECT rect = s.rect;
    const output_shape out = output_of(e, b, rect);
    const uint64_t in_stride = zt::stride_of(b.hdr()->biBitCount, s.width);
    const uint64_t row_bytes = (uint64_t)(b.hdr()->biBitCount / 8) * out.width;
    const uint64_t out_size = out.stride * out.rows;
    std::ostringstream what;
    what << (e == entry::whole ? "ZEL_img_proc_ex" : "ZEL_img_proc_ex_2") << ", " << zt::format_name(f) << ", "
         << s.name << (top_down ? " top-down" : " bottom-up") << ", " << o.name;
    SCOPED_TRACE(what.str());
    if (e == entry::whole && o.from_rect) return;

    // Separate buffers give the expected bytes.
    byte_vector expected_header(b.header.size() + 8, 0xEE), expected(out_size, 0xEE);
    request separate = {b.hdr(), b.bits.data(), reinterpret_cast<BITMAPINFOHEADER*>(expected_header.data()),
                        expected.data()};
    ASSERT_EQ(call(e, separate, &rect), 1);

    // One arena holds the input header block, the input bits and the output.
    const uint64_t margin = 8 * in_stride + 4096;
    byte_vector arena(2 * margin + b.header.size() + b.bits.size() + out_size + 64, 0x5A);
    const uint64_t header_at = margin;
    const uint64_t bits_at = (header_at + b.header.size() + 3) / 4 * 4;
    std::memcpy(&arena[header_at], b.header.data(), b.header.size());
    std::memcpy(&arena[bits_at], b.bits.data(), b.bits.size());
    uint64_t base = bits_at;
    if (o.from_rect) base += in_stride * (uint64_t)rect.top + (uint64_t)(b.hdr()->biBitCount / 8) * rect.left;
    const int64_t bytes = o.bytes == -1000000 ? -(int64_t)in_stride / 2 : o.bytes;
    int64_t out_at = (int64_t)base + o.rows * (int64_t)in_stride + bytes;
    byte_vector header_out(b.header.size() + 8, 0xEE);
    BITMAPINFOHEADER* out_header = reinterpret_cast<BITMAPINFOHEADER*>(header_out.data());
    if (o.header_over_bits) {
        out_header = reinterpret_cast<BITMAPINFOHEADER*>(&arena[bits_at]);
        out_at = (int64_t)(bits_at + b.bits.size() + margin / 2) / 4 * 4;
    }
    if (o.bits_over_header) out_at = (int64_t)header_at;
    ASSERT_GE(out_at, 0);
    ASSERT_LE((uint64_t)out_at + out_size, arena.size());
    request over = {reinterpret_cast<BITMAPINFOHEADER*>(&arena[header_at]), &arena[bits_at], out_header,
                    &arena[(size_t)out_at]};
    ASSERT_EQ(call(e, over, &rect), 1);

    const size_t header_bytes = b.header.size();
    EXPECT_EQ(0, std::memcmp(out_header, expected_header.data(), header_bytes)) << "output header block";
    for (int64_t r = 0; r < out.rows; ++r) {
        const unsigned char* want = expected.data() + r * out.stride;
        const unsigned char* got = &arena[(size_t)out_at + r * out.stride];
        if (std::memcmp(want, got, (size_t)row_bytes) != 0) {
            uint64_t k = 0;
            while (want[k] == got[k]) ++k;
            ADD_FAILURE() << "stored row " << r << " of " << out.rows << " differs at byte " << k << ": "
                          << (int)got[k] << " instead of " << (int)want[k];
            return;
        }
    }
}

class OutputOverInput : public testing::TestWithParam<entry> {};

TEST_P(OutputOverInput, GivesTheBytesOfSeparateBuffers) {
    for (pixel_format f : zt::all_formats())
        for (const shape& s : shapes)
            for (bool top_down : {false, true})
                for (const overlap& o : overlaps) check(GetParam(), f, s, top_down, o);
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, OutputOverInput, testing::Values(entry::whole, entry::rectangle),
                         [](const testing::TestParamInfo<entry>& info) {
                             return std::string(info.param == entry::whole ? "WholeBitmap" : "Rectangle");
                         });

// ZEL_img_proc writes only into the block it allocates: a bitmap in the
// caller's memory comes back unchanged whatever the path.
TEST(OutputOverInput, AllocatingCallLeavesItsInputAlone) {
    for (const shape& s : shapes) {
        const zt::bitmap b = zt::make_bitmap(pixel_format::bgr24, s.width, s.height);
        const byte_vector before = b.bits;
        void* block = ZEL_img_proc(b.hdr(), b.bits.data());
        ASSERT_NE(block, nullptr) << s.name;
        EXPECT_EQ(b.bits, before) << s.name;
        ZEL_release_mem_proc(block);
    }
}

}  // namespace
