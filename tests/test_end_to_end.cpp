// SPDX-License-Identifier: Apache-2.0
// Differential tests of the public functions against the reference
// implementation in tests/oracle: the same bitmap goes through ZEL_img_proc,
// ZEL_img_proc_ex or ZEL_img_proc_ex_2 and through the oracle, into output
// buffers prefilled alike, and the outputs must agree byte for byte. Filler
// bytes and a guard zone behind every output take part, so a stray write
// shows up as a difference too. Failures name the first differing byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "oracle/oracle.h"
#include "support/test_images.h"
#include "zel.h"

namespace {

using zt::pattern;
using zt::pixel_format;
using byte_vector = std::vector<unsigned char>;

// Bytes added behind each prefilled buffer. They are compared along with the payload, so a write
// of up to 16 bytes past the end shows up as an ordinary difference.
const size_t guard_size = 16;
// The fills that all_small_cases crosses with each format. A fill added here also needs a case in
// pattern_name, because its result becomes part of a test name.
const pattern all_patterns[] = {pattern::noise, pattern::gradient, pattern::step, pattern::flat};

const char* pattern_name(pattern p) {
    switch (p) {
        case pattern::noise: return "noise";
        case pattern::gradient: return "gradient";
        case pattern::step: return "step";
        case pattern::flat: return "flat";
    }
    // Reached only for a value outside the switch. The question mark would not be legal in a
    // GoogleTest parameter name, which allows letters, digits and underscores.
    return "?";
}

// A buffer of `size` bytes plus the guard zone, in a recognisable fill.
byte_vector prefilled(size_t size) {
    byte_vector v(size + guard_size);
    // The values depend only on the index, so two buffers of equal size start out identical: 11,
    // 48, 85, 122 and so on. As 37 is odd, the sequence repeats only after 256 bytes, and
    // neighbouring bytes always differ.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (unsigned char)(i * 37 + 11);
    return v;
}

// Geometry of an output bitmap, for describing where a difference lies.
struct layout {
    int bit_count;
    int64_t width;
    // Row count without the sign of biHeight; the orientation is kept separately in top_down.
    int64_t rows;
    bool top_down;
};

layout layout_of(const BITMAPINFOHEADER* h) {
    // The height is widened to 64 bits before it is negated, so even the lowest 32-bit value has a
    // representable positive counterpart.
    return {h->biBitCount, h->biWidth, h->biHeight < 0 ? -(int64_t)h->biHeight : h->biHeight,
            h->biHeight < 0};
}

// Asks the oracle, not the library, which path a size takes. The answer goes into messages and
// does not influence a comparison.
std::string path_of(int64_t w, int64_t h) {
    // Also called with a width or height of 0, since describe_bitmap builds its text before a
    // zero-size bitmap is tested. decide_scale therefore has to cope with empty sizes.
    oracle::scale_plan p = oracle::decide_scale(w, h);
    std::ostringstream s;
    if (p.reduced)
        s << "reduced path (" << p.width << "x" << p.height << ")";
    else
        s << "full-resolution path";
    return s.str();
}

std::string describe_bitmap(const BITMAPINFOHEADER* h, const std::string& format) {
    std::ostringstream s;
    // The layout supplies a positive row count, so path_of gets the same size for both
    // orientations of a picture.
    layout l = layout_of(h);
    s << format << ", " << l.width << "x" << l.rows << (l.top_down ? " top-down" : " bottom-up")
      << ", " << path_of(l.width, l.rows);
    return s.str();
}

// Compares two output bit buffers and names the first differing byte.
testing::AssertionResult same_bits(const byte_vector& expected, const byte_vector& got,
                                   const layout& l) {
    // Equal sizes are a precondition of the scan below, which uses one index for both buffers.
    if (expected.size() != got.size())
        return testing::AssertionFailure()
               << "buffer sizes differ: " << expected.size() << " vs " << got.size();
    size_t i = 0;
    while (i < expected.size() && expected[i] == got[i]) ++i;
    if (i == expected.size()) return testing::AssertionSuccess();

    // From here on an offset is turned into a position. For a bottom-up 24-bit bitmap of 5x3
    // pixels with a 16-byte stride, byte 37 is stored row 2, offset 5, so picture row 0 from the
    // top, pixel 1, byte 2. Byte 50 is 2 bytes past the 48 bytes of bits.
    int bpp = l.bit_count / 8;
    uint64_t stride = zt::stride_of(l.bit_count, l.width);
    uint64_t total = stride * (uint64_t)l.rows;
    testing::AssertionResult r = testing::AssertionFailure();
    r << "first difference at byte " << i << ": ";
    // Tested before the divisions on purpose. With a zero width or height the total is 0, so every
    // difference lands here and the division by a zero stride is not reached.
    if (i >= total) {
        r << (i - total) << " bytes past the end of the bits";
    } else {
        uint64_t row = i / stride, in_row = i % stride;
        // Bottom-up bitmaps store the lowest picture row first, so the index is mirrored: with 3
        // rows, stored row 0 is picture row 2.
        uint64_t picture_row = l.top_down ? row : (uint64_t)l.rows - 1 - row;
        r << "stored row " << row << " (picture row " << picture_row << " from the top), ";
        // Pixel bytes come first in a row, and whatever follows up to the stride is filler. A
        // difference there means that one side wrote bytes that the other left alone.
        if (in_row >= (uint64_t)l.width * bpp)
            r << "filler byte " << (in_row - (uint64_t)l.width * bpp);
        else
            r << "pixel " << in_row / bpp << " byte " << in_row % bpp;
    }
    // The casts make the stream print numbers; an unsigned char would be printed as a character.
    r << ": expected " << int(expected[i]) << ", got " << int(got[i]);
    return r;
}

testing::AssertionResult same_header(const byte_vector& expected, const byte_vector& got) {
    // The loop runs over the length of the expected buffer, so the other one must be at least as
    // long. Callers pass two buffers of the same size.
    for (size_t i = 0; i < expected.size(); ++i)
        if (expected[i] != got[i])
            return testing::AssertionFailure()
                   << "output header differs first at byte " << i << ": expected "
                   << int(expected[i]) << ", got " << int(got[i]);
    return testing::AssertionSuccess();
}

size_t bits_size(const layout& l) {
    // Filler is included and the guard zone is not; prefilled adds the guard. A zero width or
    // height gives 0.
    return (size_t)(zt::stride_of(l.bit_count, l.width) * (uint64_t)l.rows);
}

// A pointer for the bits of a bitmap with no bytes, which must still not be
// null.
const void* bits_pointer(const zt::bitmap& b) {
    // Static, so the pointer stays valid after the return. An empty vector may return null from
    // data(), and a null bits pointer is one of the requests that EndToEndRejects expects to fail.
    static const unsigned char empty[4] = {0, 0, 0, 0};
    return b.bits.empty() ? static_cast<const void*>(empty) : b.bits.data();
}

// ZEL_img_proc_ex against the oracle, with an output header.
void check_ex(const zt::bitmap& b, const std::string& what, bool with_header = true) {
    // Adds the description to every failure reported until the function returns, including those
    // of the nested comparisons.
    SCOPED_TRACE(what);
    layout l = layout_of(b.hdr());
    size_t n = bits_size(l);
    // Both sides start from the same fill. Bytes that neither implementation writes therefore
    // compare equal, and a byte written by just one of them normally stands out.
    byte_vector want_bits = prefilled(n), got_bits = prefilled(n);
    // Sized from the whole header block, not from the 40 bytes of BITMAPINFOHEADER, because the
    // block may have a larger biSize or colour masks behind it.
    byte_vector want_header = prefilled(b.header.size()), got_header = prefilled(b.header.size());
    BITMAPINFOHEADER* want_h =
        with_header ? reinterpret_cast<BITMAPINFOHEADER*>(want_header.data()) : nullptr;
    BITMAPINFOHEADER* got_h =
        with_header ? reinterpret_cast<BITMAPINFOHEADER*>(got_header.data()) : nullptr;
    int want = oracle::img_proc_ex(b.hdr(), bits_pointer(b), want_h, want_bits.data());
    int got = ZEL_img_proc_ex(b.hdr(), bits_pointer(b), got_h, got_bits.data());
    // The oracle's success is demanded first. Otherwise a bitmap that both sides refuse would
    // count as agreement without any pixel having been compared.
    ASSERT_EQ(want, 1);
    // A fatal assertion leaves only this helper, not the test that called it. That is why the
    // calling loops ask HasFailure() afterwards.
    ASSERT_EQ(got, want);
    EXPECT_TRUE(same_header(want_header, got_header));
    EXPECT_TRUE(same_bits(want_bits, got_bits, l));
}

// ZEL_img_proc against the oracle: the 40 header bytes and every byte of the
// bits that the result block defines (not the filler of 24-bit rows).
void check_img_proc(const zt::bitmap& b, const std::string& what) {
    SCOPED_TRACE(what + ", ZEL_img_proc");
    layout l = layout_of(b.hdr());
    // Both blocks are laid out as a 40-byte header followed directly by the bits. Each belongs to
    // the caller and must go back through its own release function.
    unsigned char* want = static_cast<unsigned char*>(oracle::img_proc(b.hdr(), bits_pointer(b)));
    unsigned char* got = static_cast<unsigned char*>(ZEL_img_proc(b.hdr(), bits_pointer(b)));
    ASSERT_NE(want, nullptr);
    ASSERT_NE(got, nullptr);
    byte_vector want_header(want, want + 40), got_header(got, got + 40);
    // Compares with the input as well as with the oracle, so the block must carry the first 40
    // header bytes unchanged, including an unusual biSize.
    EXPECT_EQ(std::memcmp(got, b.header.data(), 40), 0) << "header differs from the input's";
    EXPECT_TRUE(same_header(want_header, got_header));
    size_t n = bits_size(l);
    // Copies exactly the bits, with no guard, since reading past the end of a returned block would
    // be out of bounds.
    byte_vector want_bits(want + 40, want + 40 + n), got_bits(got + 40, got + 40 + n);
    uint64_t stride = zt::stride_of(l.bit_count, l.width);
    // Filler in the returned blocks has no defined value, so it is set to zero on both sides
    // before comparing. For 24-bit rows 5 pixels wide the stride is 16 and the pixels take 15
    // bytes, so offsets 15, 31, 47 and so on are cleared.
    for (uint64_t k = 0; k < n; ++k)
        if (k % stride >= (uint64_t)l.width * (l.bit_count / 8)) want_bits[k] = got_bits[k] = 0;
    EXPECT_TRUE(same_bits(want_bits, got_bits, l));
    std::free(want);
    // The blocks are released last, after everything needed has been copied out. The library's
    // block goes through ZEL_release_mem_proc, which must report 0; the oracle's goes through
    // std::free.
    EXPECT_EQ(ZEL_release_mem_proc(got), 0);
}

// Must agree with the library: check_img_proc treats a null block as a failure, and
// all_reject_cases expects ZEL_img_proc to refuse bgrx32 and bitfields32.
bool img_proc_accepts(pixel_format f) {
    return f == pixel_format::bgr24 || f == pixel_format::rgb24 || f == pixel_format::zel32;
}

// ---------------------------------------------------------------- small sizes

struct small_case {
    pixel_format format;
    bool top_down;
    pattern fill;
};

// GoogleTest needs unique names made of letters, digits and underscores. Format, orientation and
// fill together identify a case, since each combination occurs once.
std::string small_case_name(const testing::TestParamInfo<small_case>& info) {
    return std::string(zt::format_name(info.param.format)) +
           (info.param.top_down ? "_topdown_" : "_bottomup_") + pattern_name(info.param.fill);
}

std::vector<small_case> all_small_cases() {
    std::vector<small_case> v;
    // Full cross product: two orientations times four fills make eight cases for each format.
    for (pixel_format f : zt::all_formats())
        for (bool td : {false, true})
            for (pattern p : all_patterns) v.push_back({f, td, p});
    return v;
}

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of the
// type. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const small_case& c, std::ostream* os) {
    *os << zt::format_name(c.format) << (c.top_down ? " top-down " : " bottom-up ")
        << pattern_name(c.fill);
}

class EndToEndSmall : public testing::TestWithParam<small_case> {};

// Every width and height from 1 to 8: the border of the sharpening filter
// covers the whole image, and 24-bit rows have every filler length.
TEST_P(EndToEndSmall, EveryWidthAndHeightUpTo8) {
    const small_case& c = GetParam();
    // In 24-bit formats widths 1, 2, 3 and 4 take 3, 6, 9 and 12 bytes, which leaves 1, 2, 3 and 0
    // filler bytes up to the next multiple of four.
    for (int w = 1; w <= 8; ++w) {
        for (int h = 1; h <= 8; ++h) {
            // The last argument gives each size its own seed: 2x3 uses 35. Heights stay below 16,
            // so two sizes cannot share one. A negative height asks for a top-down bitmap.
            zt::bitmap b =
                zt::make_bitmap(c.format, w, c.top_down ? -h : h, c.fill, (uint32_t)(w * 16 + h));
            std::string what = describe_bitmap(b.hdr(), zt::format_name(c.format));
            check_ex(b, what);
            if (img_proc_accepts(c.format)) check_img_proc(b, what);
            // Stops at the first size that fails, whether the failure was fatal or not, so that
            // one defect does not produce up to 64 reports.
            if (HasFailure()) return;
        }
    }
}

// Widths around the lengths at which row loops change step, with heights
// below, at and above the 7-row window.
TEST_P(EndToEndSmall, AwkwardWidths) {
    const small_case& c = GetParam();
    const int widths[] = {9, 11, 15, 16, 17, 23, 31, 32, 33, 63, 64, 65, 67};
    for (int w : widths) {
        // Heights 1 and 2 are far below the window, 7 fills it exactly and 9 leaves rows that have
        // a full window above and below or nearly so at the middle.
        for (int h : {1, 2, 7, 9}) {
            zt::bitmap b =
                zt::make_bitmap(c.format, w, c.top_down ? -h : h, c.fill, (uint32_t)(w * 16 + h));
            check_ex(b, describe_bitmap(b.hdr(), zt::format_name(c.format)));
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EndToEndSmall, testing::ValuesIn(all_small_cases()),
                         small_case_name);

// ---------------------------------------------------------------- larger sizes

struct size_case {
    // Doubles as the test name, so it has to be unique in the table and use only letters, digits
    // and underscores.
    const char* name;
    pixel_format format;
    int width;
    int height;  // negative: top-down
    pattern fill;
    // May be true only for formats that img_proc_accepts allows. The test does not check this
    // again, and a refused format would fail on the null block.
    bool also_img_proc;
};

// The groups sit close to the switch between the two paths. 1000x1000 and 1001x3 are listed as
// full resolution, 1001x4 and 1001x1001 as reduced, so a long side over 1000 does not by itself
// decide the path.
const size_case size_cases[] = {
    // Odd sizes on the full-resolution path.
    {"bgr24_13x7", pixel_format::bgr24, 13, 7, pattern::noise, true},
    {"rgb24_31x17_topdown", pixel_format::rgb24, 31, -17, pattern::noise, true},
    {"bgrx32_67x3", pixel_format::bgrx32, 67, 3, pattern::gradient, false},
    {"zel32_3x67_topdown", pixel_format::zel32, 3, -67, pattern::noise, true},
    {"bitfields32_100x1", pixel_format::bitfields32, 100, 1, pattern::noise, false},
    {"bgr24_1x100_topdown", pixel_format::bgr24, 1, -100, pattern::step, true},
    {"rgb24_257x129", pixel_format::rgb24, 257, 129, pattern::noise, true},
    {"bgr24_9x1000_topdown", pixel_format::bgr24, 9, -1000, pattern::noise, false},
    {"bitfields32_1000x9", pixel_format::bitfields32, 1000, 9, pattern::gradient, false},
    {"bgr24_1000x1000", pixel_format::bgr24, 1000, 1000, pattern::noise, true},
    {"rgb24_1001x3", pixel_format::rgb24, 1001, 3, pattern::noise, false},
    {"bitfields32_5000x2_topdown", pixel_format::bitfields32, 5000, -2, pattern::noise, false},
    {"bgrx32_1001x1", pixel_format::bgrx32, 1001, 1, pattern::step, false},
    // The reduced path.
    {"bgr24_1001x1001", pixel_format::bgr24, 1001, 1001, pattern::noise, true},
    {"bgrx32_1001x1001_topdown", pixel_format::bgrx32, 1001, -1001, pattern::gradient, false},
    {"rgb24_1024x768_topdown", pixel_format::rgb24, 1024, -768, pattern::gradient, false},
    {"zel32_1024x768", pixel_format::zel32, 1024, 768, pattern::noise, true},
    {"bgr24_3000x2000", pixel_format::bgr24, 3000, 2000, pattern::noise, false},
    {"zel32_3000x2000_topdown", pixel_format::zel32, 3000, -2000, pattern::step, false},
    {"bitfields32_5000x10_topdown", pixel_format::bitfields32, 5000, -10, pattern::noise, false},
    {"bgrx32_1001x4", pixel_format::bgrx32, 1001, 4, pattern::noise, false},
    {"bgr24_4x1001_topdown", pixel_format::bgr24, 4, -1001, pattern::noise, false},
    {"bgr24_10x5000_topdown", pixel_format::bgr24, 10, -5000, pattern::noise, false},
    {"rgb24_1062x5", pixel_format::rgb24, 1062, 5, pattern::noise, false},
    {"rgb24_6000x4", pixel_format::rgb24, 6000, 4, pattern::gradient, false},
    {"bgr24_20000x47", pixel_format::bgr24, 20000, 47, pattern::noise, false},
    {"bgrx32_1500x1499_topdown", pixel_format::bgrx32, 1500, -1499, pattern::noise, false},
    {"bitfields32_1100x20", pixel_format::bitfields32, 1100, 20, pattern::step, false},
};

void PrintTo(const size_case& c, std::ostream* os) { *os << c.name; }

class EndToEndSizes : public testing::TestWithParam<size_case> {};

TEST_P(EndToEndSizes, MatchesTheOracle) {
    const size_case& c = GetParam();
    // The fixed seed keeps the input the same from run to run, so a reported byte offset can be
    // reproduced.
    zt::bitmap b = zt::make_bitmap(c.format, c.width, c.height, c.fill, 7);
    std::string what = describe_bitmap(b.hdr(), zt::format_name(c.format));
    check_ex(b, what);
    if (c.also_img_proc) check_img_proc(b, what);
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEndSizes, testing::ValuesIn(size_cases),
                         [](const testing::TestParamInfo<size_case>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------- colour masks

struct mask_case {
    const char* name;
    // Bit masks that tell where each colour sits in a 32-bit pixel. They are handed to make_bitmap
    // as they are and may be zero, overlap or have gaps.
    uint32_t red, green, blue;
};

// Covers masks that a reader of whole bytes would get wrong. 0xF800 is 5 bits wide, 0x3FF00000
// crosses a byte boundary, 0x00F0F000 has four clear bits in its middle, and 0x00800000 is a
// single bit. Every entry must be accepted, even the one with all masks zero.
const mask_case mask_cases[] = {
    {"rgb565", 0xF800, 0x07E0, 0x001F},
    {"rgb555", 0x7C00, 0x03E0, 0x001F},
    {"bgr888", 0x000000FF, 0x0000FF00, 0x00FF0000},
    {"rgb888_in_the_top_bytes", 0xFF000000, 0x00FF0000, 0x0000FF00},
    {"empty_byte_between_fields", 0x000000FF, 0xFF000000, 0x0000FF00},
    {"red_and_green_in_one_byte", 0x0000FF00, 0x0000FF00, 0x000000FF},
    {"gap_in_red", 0x00F0F000, 0x00000F00, 0x000000FF},
    {"red_missing", 0, 0x0000FF00, 0x000000FF},
    {"all_missing", 0, 0, 0},
    {"top_of_word", 0xF8000000, 0x07E00000, 0x001F0000},
    {"ten_bit_fields", 0x3FF00000, 0x000FFC00, 0x000003FF},
    {"whole_word_red", 0xFFFFFFFF, 0, 0},
    {"overlapping", 0x00FFFF00, 0x0000FFFF, 0x00FF0000},
    {"one_bit_each", 0x00800000, 0x00008000, 0x00000080},
};

void PrintTo(const mask_case& c, std::ostream* os) { *os << c.name; }

class EndToEndMasks : public testing::TestWithParam<mask_case> {};

TEST_P(EndToEndMasks, MatchesTheOracle) {
    const mask_case& m = GetParam();
    // Both orientations, a single pixel, and a size large enough for the reduced path, so that
    // each set of masks goes through both paths.
    const int sizes[][2] = {{9, 5}, {9, -5}, {1, 1}, {1100, -20}};
    for (const auto& s : sizes) {
        zt::bitmap b = zt::make_bitmap(pixel_format::bitfields32, s[0], s[1], pattern::noise, 3,
                                       m.red, m.green, m.blue);
        check_ex(b, describe_bitmap(b.hdr(), std::string("bitfields32 ") + m.name));
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEndMasks, testing::ValuesIn(mask_cases),
                         [](const testing::TestParamInfo<mask_case>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------- rectangles

struct rect_source {
    pixel_format format;
    bool top_down;
};

std::vector<rect_source> all_rect_sources() {
    std::vector<rect_source> v;
    for (pixel_format f : zt::all_formats())
        for (bool td : {false, true}) v.push_back({f, td});
    return v;
}

// ZEL_img_proc_ex_2 against the oracle. The output is sized for the
// rectangle.
void check_rect(const zt::bitmap& b, const RECT& r, const std::string& what) {
    std::ostringstream s;
    s << what << ", rectangle (" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom
      << ")";
    SCOPED_TRACE(s.str());
    // Right and bottom are exclusive: (2, 1, 7, 6) is 5x5 pixels. Equal edges give an empty
    // cut-out.
    int w = r.right - r.left, h = r.bottom - r.top;
    // Bit count and orientation come from the source, the size from the rectangle. Rows get a
    // stride of their own: in 24 bits an 11 pixel source row takes 36 bytes, a 5 pixel cut-out row
    // 16.
    layout l = {b.hdr()->biBitCount, w, h, b.hdr()->biHeight < 0};
    size_t n = bits_size(l);
    byte_vector want_bits = prefilled(n), got_bits = prefilled(n);
    byte_vector want_header = prefilled(b.header.size()), got_header = prefilled(b.header.size());
    int want = oracle::img_proc_ex_2(b.hdr(), bits_pointer(b), &r,
                                     reinterpret_cast<BITMAPINFOHEADER*>(want_header.data()),
                                     want_bits.data());
    int got =
        ZEL_img_proc_ex_2(b.hdr(), bits_pointer(b), &r,
                          reinterpret_cast<BITMAPINFOHEADER*>(got_header.data()), got_bits.data());
    // Empty rectangles are held to this as well: they must succeed, with no bits written, since
    // the buffer then consists of the guard alone.
    ASSERT_EQ(want, 1);
    ASSERT_EQ(got, want);
    // The message names the path for the cut-out's size, because the trace text describes the
    // whole bitmap and the two can differ.
    EXPECT_TRUE(same_header(want_header, got_header))
        << "cut-out " << w << "x" << h << ", " << path_of(w, h);
    EXPECT_TRUE(same_bits(want_bits, got_bits, l))
        << "cut-out " << w << "x" << h << ", " << path_of(w, h);
}

void PrintTo(const rect_source& c, std::ostream* os) {
    *os << zt::format_name(c.format) << (c.top_down ? " top-down" : " bottom-up");
}

class EndToEndRect : public testing::TestWithParam<rect_source> {};

TEST_P(EndToEndRect, RectanglesOfASmallBitmap) {
    const rect_source& c = GetParam();
    const int W = 11, H = 9;
    zt::bitmap b = zt::make_bitmap(c.format, W, c.top_down ? -H : H, pattern::noise, 5);
    // Each rectangle lies within 0..11 by 0..9. Edges equal to W or H are still inside because
    // they are exclusive; one step further belongs to the rejected cases.
    const RECT rects[] = {
        {2, 1, 7, 6},          // inside
        {0, 0, W, H},          // the whole bitmap
        {1, 0, 3, 2},          // 2x2 from the first stored rows
        {3, 2, 3, 6},          // empty width
        {3, 4, 8, 4},          // empty height
        {0, 0, 0, 0},          // empty at the origin
        {W, H, W, H},          // empty at the far corner
        {W - 1, H - 1, W, H},  // the last pixel
        {0, 0, 1, 1},          // the first pixel
        {0, 3, W, 4},          // one stored row
        {5, 0, 6, H},          // one column
        {4, 0, W, H},          // touching the right, top and bottom edges
    };
    std::string what = describe_bitmap(b.hdr(), zt::format_name(c.format));
    for (const RECT& r : rects) {
        check_rect(b, r, what);
        if (HasFailure()) return;
    }
}

TEST_P(EndToEndRect, RectanglesOnTheReducedPath) {
    const rect_source& c = GetParam();
    const int W = 1200, H = 40;
    zt::bitmap b = zt::make_bitmap(c.format, W, c.top_down ? -H : H, pattern::noise, 6);
    // The reduced heights follow from scaling the width to 1000 and dropping the fraction: 40 *
    // 1000 / 1200 = 33.3 gives 33, 30 * 1000 / 1050 = 28.6 gives 28, and 4 * 1000 / 1001 = 3.996
    // gives 3. The output buffers still have the size of the full rectangle.
    const RECT rects[] = {
        {0, 0, W, H},        // the whole bitmap, reduced to 1000x33
        {100, 5, 1150, 35},  // 1050x30, reduced to 1000x28
        {150, 0, 1151, 4},   // 1001x4, reduced to 1000x3
    };
    std::string what = describe_bitmap(b.hdr(), zt::format_name(c.format));
    for (const RECT& r : rects) {
        check_rect(b, r, what);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EndToEndRect, testing::ValuesIn(all_rect_sources()),
                         [](const testing::TestParamInfo<rect_source>& i) {
                             return std::string(zt::format_name(i.param.format)) +
                                    (i.param.top_down ? "_topdown" : "_bottomup");
                         });

// ---------------------------------------------------------------- in place

struct in_place_case {
    pixel_format format;
    int width;
    int height;
    // The defaults let most entries give just format, width and height; an entry with other masks
    // lists all three.
    uint32_t red = 0x00FF0000u, green = 0x0000FF00u, blue = 0x000000FFu;  // BI_BITFIELDS masks
};

std::vector<in_place_case> all_in_place_cases() {
    std::vector<in_place_case> v;
    for (pixel_format f : zt::all_formats())
        for (int h : {5, -5}) v.push_back({f, 7, h});
    v.push_back({pixel_format::bgr24, 64, -64});
    v.push_back({pixel_format::rgb24, 1001, 4});
    v.push_back({pixel_format::bitfields32, 1001, -4});
    // Test names hold format, size and orientation but not the masks, so a bitfields32 entry with
    // other masks needs a size of its own to keep its name unique.
    v.push_back({pixel_format::bitfields32, 1003, 6, 0xF800u, 0x07E0u, 0x001Fu});
    return v;
}

void PrintTo(const in_place_case& c, std::ostream* os) {
    *os << zt::format_name(c.format) << " " << c.width << "x" << c.height;
}

class EndToEndInPlace : public testing::TestWithParam<in_place_case> {};

// The input header and bits passed as the output header and bits: the result
// equals that of separate output buffers that held a copy of the input.
TEST_P(EndToEndInPlace, MatchesSeparateOutput) {
    const in_place_case& c = GetParam();
    zt::bitmap b = zt::make_bitmap(c.format, c.width, c.height, pattern::noise, 9, c.red, c.green, c.blue);
    SCOPED_TRACE(describe_bitmap(b.hdr(), zt::format_name(c.format)));
    // The expected buffers begin as copies of the input instead of the usual fill. In place, a
    // byte that the library leaves alone keeps its input value, and the oracle's output has to
    // start from the same bytes.
    byte_vector want_header = b.header, want_bits = b.bits;
    ASSERT_EQ(oracle::img_proc_ex(b.hdr(), b.bits.data(),
                                  reinterpret_cast<BITMAPINFOHEADER*>(want_header.data()),
                                  want_bits.data()),
              1);
    // A second copy, so that b stays unchanged and can still describe the layout for the
    // comparison.
    zt::bitmap in_place = b;
    ASSERT_EQ(
        ZEL_img_proc_ex(in_place.hdr(), in_place.bits.data(), in_place.hdr(), in_place.bits.data()),
        1);
    EXPECT_TRUE(same_header(want_header, in_place.header));
    EXPECT_TRUE(same_bits(want_bits, in_place.bits, layout_of(b.hdr())));
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEndInPlace, testing::ValuesIn(all_in_place_cases()),
                         [](const testing::TestParamInfo<in_place_case>& i) {
                             // The sign of the height is spelled out as a word, since a minus is
                             // not allowed in a test name.
                             return std::string(zt::format_name(i.param.format)) + "_" +
                                    std::to_string(i.param.width) + "x" +
                                    std::to_string(i.param.height < 0 ? -i.param.height
                                                                      : i.param.height) +
                                    (i.param.height < 0 ? "_topdown" : "_bottomup");
                         });

// ---------------------------------------------------------------- header blocks

// A bitmap whose header block is biSize bytes long (plus the masks), with
// recognisable bytes behind the 40-byte header.
zt::bitmap with_header_size(pixel_format f, int w, int h, uint32_t size) {
    zt::bitmap b = zt::make_bitmap(f, w, h, pattern::noise, 11);
    // The 12 extra bytes hold three 32-bit masks. The result must not be shorter than the block
    // from make_bitmap, or the copy below would write past its end.
    byte_vector header(size + (f == pixel_format::bitfields32 ? 12 : 0));
    // The fill counts up from 0xC0 and wraps: byte 48 gets 0xF0 and byte 64 gets 0. The copy below
    // then replaces the front part, and the rest stays as a recognisable tail.
    for (size_t i = 0; i < header.size(); ++i) header[i] = (unsigned char)(0xC0 + i);
    std::memcpy(header.data(), b.header.data(), b.header.size());
    b.header = header;
    // Has to follow the copy, which brings in the biSize that make_bitmap wrote.
    b.hdr()->biSize = size;
    return b;
}

struct header_case {
    const char* name;
    pixel_format format;
    uint32_t header_size;
    // Some entries use values that do not fit the picture: 5x6 pixels at 32 bits take 120 bytes,
    // while the table gives 12345 and 7. The call must succeed all the same and match the oracle.
    uint32_t size_image;  // replaces biSizeImage
    // Applies to check_ex alone; check_rect passes an output header in every case.
    bool with_out_header;
};

const header_case header_cases[] = {
    {"bgr24_size40", pixel_format::bgr24, 40, 0, true},
    {"bgr24_no_output_header", pixel_format::bgr24, 40, 0, false},
    {"bitfields32_size40", pixel_format::bitfields32, 40, 12345, true},
    {"bitfields32_no_output_header", pixel_format::bitfields32, 40, 0, false},
    {"rgb24_size48", pixel_format::rgb24, 48, 0, true},
    {"bitfields32_size64", pixel_format::bitfields32, 64, 7, true},
    {"zel32_size124", pixel_format::zel32, 124, 0, true},
};

void PrintTo(const header_case& c, std::ostream* os) { *os << c.name; }

class EndToEndHeader : public testing::TestWithParam<header_case> {};

// The output header receives exactly the header block (biSize bytes, 12 more
// for BI_BITFIELDS); the guard behind it and, without an output header, the
// whole buffer stay as they were.
TEST_P(EndToEndHeader, ExactlyTheHeaderBlockIsWritten) {
    const header_case& c = GetParam();
    for (int h : {6, -6}) {
        zt::bitmap b = with_header_size(c.format, 5, h, c.header_size);
        // Set before the description and the calls, so all of the checks below see the same
        // changed header.
        b.hdr()->biSizeImage = c.size_image;
        std::string what = describe_bitmap(b.hdr(), c.name);
        check_ex(b, what, c.with_out_header);
        // A 3x4 cut-out that lies inside the 5x6 bitmap, so the header block is also checked when
        // the output is smaller than the input.
        check_rect(b, RECT{1, 1, 4, 5}, what);
        if (img_proc_accepts(c.format)) check_img_proc(b, what);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEndHeader, testing::ValuesIn(header_cases),
                         [](const testing::TestParamInfo<header_case>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------- zero sizes

class EndToEndZeroSize : public testing::TestWithParam<std::pair<int, int>> {};

// A zero width or height is accepted: the header is written, no bits.
TEST_P(EndToEndZeroSize, AcceptedWithoutBits) {
    // Height may be negative here as well, so a top-down bitmap without columns is covered.
    const int w = GetParam().first, h = GetParam().second;
    for (pixel_format f : zt::all_formats()) {
        zt::bitmap b = zt::make_bitmap(f, w, h, pattern::noise, 1);
        std::string what = describe_bitmap(b.hdr(), zt::format_name(f));
        check_ex(b, what);
        // The rectangle covers the whole bitmap and is therefore empty too. Its bottom edge needs
        // the height without its sign.
        check_rect(b, RECT{0, 0, w, h < 0 ? -h : h}, what);
        // Even without pixels ZEL_img_proc must return a block, which then consists of the 40
        // header bytes.
        if (img_proc_accepts(f)) check_img_proc(b, what);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEndZeroSize,
                         testing::Values(std::make_pair(0, 5), std::make_pair(0, -5),
                                         std::make_pair(5, 0), std::make_pair(0, 0),
                                         std::make_pair(0, 2000), std::make_pair(2000, 0)),
                         [](const testing::TestParamInfo<std::pair<int, int>>& i) {
                             // A height of -5 becomes minus5, which keeps the name legal and
                             // distinct from the entry with height 5.
                             return "w" + std::to_string(i.param.first) + "_h" +
                                    (i.param.second < 0 ? "minus" : "") +
                                    std::to_string(std::abs(i.param.second));
                         });

// ---------------------------------------------------------------- rejections

enum class entry { img_proc, ex, ex_2 };

struct reject_case {
    const char* name;
    entry which;
    pixel_format format;
    std::function<void(zt::bitmap&)> change;  // applied to a valid 6x4 bitmap
    // Flags that replace one argument by null. Those for parameters that the chosen function lacks
    // have no effect: null_rect matters to ex_2 alone, and null_out_bits to ex and ex_2.
    bool null_header, null_bits, null_out_bits, null_rect;
    RECT rect;
};

// For cases whose fault lies in a null argument, the format or the rectangle. The field must hold
// something callable, as calling an empty std::function throws.
void no_change(zt::bitmap&) {}

std::vector<reject_case> all_reject_cases() {
    const RECT full = {0, 0, 6, 4};
    // Each helper returns a lambda that captures its argument by value, because the lambda is
    // stored in the table and runs long after the helper has returned.
    auto set_planes = [](uint16_t p) { return [p](zt::bitmap& b) { b.hdr()->biPlanes = p; }; };
    auto set_bits = [](uint16_t n) { return [n](zt::bitmap& b) { b.hdr()->biBitCount = n; }; };
    auto set_compression = [](uint32_t c) {
        return [c](zt::bitmap& b) { b.hdr()->biCompression = c; };
    };
    auto set_size = [](uint32_t s) { return [s](zt::bitmap& b) { b.hdr()->biSize = s; }; };
    auto negative_width = [](zt::bitmap& b) { b.hdr()->biWidth = -6; };
    std::vector<reject_case> v;
    // Twelve header and pointer faults for each of the three functions, 36 cases in all. Each
    // starts from a valid bitmap and changes one thing, so a missing check cannot hide behind
    // another fault.
    for (entry e : {entry::img_proc, entry::ex, entry::ex_2}) {
        v.push_back(
            {"planes_0", e, pixel_format::bgr24, set_planes(0), false, false, false, false, full});
        v.push_back(
            {"planes_2", e, pixel_format::bgr24, set_planes(2), false, false, false, false, full});
        v.push_back(
            {"bits_16", e, pixel_format::bgr24, set_bits(16), false, false, false, false, full});
        v.push_back(
            {"bits_8", e, pixel_format::zel32, set_bits(8), false, false, false, false, full});
        v.push_back({"bits_24_bitfields", e, pixel_format::bitfields32, set_bits(24), false, false,
                     false, false, full});
        v.push_back({"compression_1", e, pixel_format::bgr24, set_compression(1), false, false,
                     false, false, full});
        v.push_back({"compression_0x10001", e, pixel_format::bgr24, set_compression(0x10001), false,
                     false, false, false, full});
        // One below 40, the length of BITMAPINFOHEADER and the smallest biSize that the header
        // tests expect to be accepted.
        v.push_back(
            {"size_39", e, pixel_format::bgr24, set_size(39), false, false, false, false, full});
        v.push_back(
            {"size_0", e, pixel_format::bgr24, set_size(0), false, false, false, false, full});
        v.push_back({"negative_width", e, pixel_format::bgr24, negative_width, false, false, false,
                     false, full});
        v.push_back(
            {"null_header", e, pixel_format::bgr24, no_change, true, false, false, false, full});
        v.push_back(
            {"null_bits", e, pixel_format::bgr24, no_change, false, true, false, false, full});
    }
    // These two bitmaps are valid for the other entry points; ZEL_img_proc alone has to refuse
    // them. Keep this in step with img_proc_accepts.
    v.push_back({"bgrx32", entry::img_proc, pixel_format::bgrx32, no_change, false, false, false,
                 false, full});
    v.push_back({"bitfields32", entry::img_proc, pixel_format::bitfields32, no_change, false, false,
                 false, false, full});
    // ZEL_img_proc allocates its own result and has no output pointer, so it is left out here.
    for (entry e : {entry::ex, entry::ex_2})
        v.push_back(
            {"null_out_bits", e, pixel_format::bgr24, no_change, false, false, true, false, full});
    // Edges are checked against the 6x4 bitmap: right 7 is one past the width and bottom 5 one
    // past the height. Empty rectangles are absent because they count as valid.
    const struct {
        const char* name;
        RECT r;
    } rects[] = {
        {"right_before_left", {3, 0, 2, 4}}, {"bottom_before_top", {0, 3, 6, 2}},
        {"left_negative", {-1, 0, 3, 2}},    {"top_negative", {0, -1, 3, 2}},
        {"right_outside", {2, 0, 7, 2}},     {"bottom_outside", {0, 1, 3, 5}},
        {"all_outside", {10, 10, 12, 12}},
    };
    // Copying the name pointer is enough although the array is local, since it points to a string
    // literal.
    for (const auto& r : rects)
        v.push_back(
            {r.name, entry::ex_2, pixel_format::bgr24, no_change, false, false, false, false, r.r});
    v.push_back({"null_rect", entry::ex_2, pixel_format::bgr24, no_change, false, false, false,
                 true, full});
    return v;
}

const char* entry_name(entry e) {
    switch (e) {
        case entry::img_proc: return "img_proc";
        case entry::ex: return "ex";
        case entry::ex_2: return "ex_2";
    }
    return "?";
}

void PrintTo(const reject_case& c, std::ostream* os) {
    *os << entry_name(c.which) << " " << c.name;
}

class EndToEndRejects : public testing::TestWithParam<reject_case> {};

// A rejected request fails in both implementations and leaves the output
// header and bits as they were.
TEST_P(EndToEndRejects, FailsAndWritesNothing) {
    const reject_case& c = GetParam();
    for (int h : {4, -4}) {
        SCOPED_TRACE(h < 0 ? "top-down" : "bottom-up");
        // Both orientations are tried, as a negative height is valid and must not cause or mask a
        // rejection.
        zt::bitmap b = zt::make_bitmap(c.format, 6, h, pattern::noise, 2);
        // Changes the header after the pixels have been made, so the bits still belong to a valid
        // 6x4 bitmap.
        c.change(b);
        const BITMAPINFOHEADER* header = c.null_header ? nullptr : b.hdr();
        const void* bits = c.null_bits ? nullptr : b.bits.data();
        const RECT* rect = c.null_rect ? nullptr : &c.rect;
        // Roomy enough for the normal result: 6x4 pixels at 32 bits need 96 bytes. A wrongly
        // accepted request would then tend to show up as changed bytes.
        const byte_vector untouched_bits = prefilled(256), untouched_header = prefilled(64);
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(side == 0 ? "oracle" : "library");
            // Fresh copies for each side, so that a write by the oracle cannot be blamed on the
            // library.
            byte_vector out_bits = untouched_bits, out_header = untouched_header;
            void* ob = c.null_out_bits ? nullptr : out_bits.data();
            BITMAPINFOHEADER* oh = reinterpret_cast<BITMAPINFOHEADER*>(out_header.data());
            switch (c.which) {
                case entry::img_proc: {
                    void* block =
                        side == 0 ? oracle::img_proc(header, bits) : ZEL_img_proc(header, bits);
                    EXPECT_EQ(block, nullptr);
                    // An unexpected block is still released, each by the function that matches its
                    // allocator. The cast to void gives both branches of the conditional the same
                    // type, since std::free returns nothing.
                    if (block != nullptr)
                        side == 0 ? std::free(block) : (void)ZEL_release_mem_proc(block);
                    break;
                }
                case entry::ex:
                    EXPECT_EQ(side == 0 ? oracle::img_proc_ex(header, bits, oh, ob)
                                        : ZEL_img_proc_ex(header, bits, oh, ob),
                              0);
                    break;
                case entry::ex_2:
                    EXPECT_EQ(side == 0 ? oracle::img_proc_ex_2(header, bits, rect, oh, ob)
                                        : ZEL_img_proc_ex_2(header, bits, rect, oh, ob),
                              0);
                    break;
            }
            // Compares whole buffers including the guard. The expectations are not fatal, so both
            // buffers and both sides are reported even if the return value was already wrong.
            EXPECT_EQ(out_bits, untouched_bits) << "output bits were written";
            EXPECT_EQ(out_header, untouched_header) << "output header was written";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EndToEndRejects, testing::ValuesIn(all_reject_cases()),
                         [](const testing::TestParamInfo<reject_case>& i) {
                             // The function name comes first because the same fault name, such as
                             // planes_0, is used for all three functions and would otherwise not
                             // be unique.
                             return std::string(entry_name(i.param.which)) + "_" + i.param.name;
                         });

}  // namespace
