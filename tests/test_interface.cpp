// SPDX-License-Identifier: Apache-2.0
// The entry points: acceptance of each format, the result block, header
// copies, orientation, in-place use, the scale decision and the cut-out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "interface/interface.h"
#include "support/test_images.h"
#include "zel.h"

namespace {

// ------------------------------------------------------------- acceptance

struct accept_case {
    // Used as the suffix of the generated test's name, so it must be unique in the table and hold
    // nothing but letters, digits and underscores.
    const char* name;
    uint16_t planes, bit_count;
    uint32_t compression;
    // Kept apart from the next field because the two answers differ: plain 32-bit and 32-bit
    // bit-field bitmaps are refused here yet accepted by the entry points that write to the
    // caller's buffers.
    bool allocating_accepts;  // ZEL_img_proc
    bool caller_output_accepts;  // ZEL_img_proc_ex and ZEL_img_proc_ex_2
};

class Acceptance : public ::testing::TestWithParam<accept_case> {};

TEST_P(Acceptance, EachEntryPointAcceptsOrRejectsTheFormat) {
    const accept_case& c = GetParam();
    const int width = 5, height = 3;
    // Room for the 40-byte header plus three 4-byte colour masks, 52 bytes in total, as a
    // bit-field bitmap stores its masks directly behind the header.
    std::vector<unsigned char> header(52, 0);
    BITMAPINFOHEADER* h = reinterpret_cast<BITMAPINFOHEADER*>(header.data());
    h->biSize = 40;
    h->biWidth = width;
    h->biHeight = height;
    h->biPlanes = c.planes;
    h->biBitCount = c.bit_count;
    h->biCompression = c.compression;
    // The masks are written whatever the compression, so a refused bit-field case such as
    // bitfields24 cannot be put down to absent masks.
    const uint32_t masks[3] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu};
    std::memcpy(header.data() + 40, masks, sizeof masks);
    const size_t stride = (size_t)zt::stride_of(c.bit_count ? c.bit_count : 8, width);
    std::vector<unsigned char> bits(stride * height + 64, 0x40);

    void* block = ZEL_img_proc(h, bits.data());
    EXPECT_EQ(block != nullptr, c.allocating_accepts);
    // Runs for refused formats too, where the block is null; the release function has to cope with
    // that.
    ZEL_release_mem_proc(block);

    // Two different fill values mark the header and the bits as untouched. The bits buffer is as
    // large as the input, which is enough for the full image and for the smaller cut-out.
    std::vector<unsigned char> out_header(52, 0xAB), out_bits(bits.size(), 0xCD);
    const int ex = ZEL_img_proc_ex(h, bits.data(), reinterpret_cast<BITMAPINFOHEADER*>(out_header.data()),
                                   out_bits.data());
    EXPECT_EQ(ex, c.caller_output_accepts ? 1 : 0);
    // A valid 3 by 2 rectangle inside the 5 by 3 bitmap, so a refusal by the rectangle entry point
    // must come from the format.
    RECT rect = {1, 0, 4, 2};
    const int ex2 = ZEL_img_proc_ex_2(h, bits.data(), &rect,
                                      reinterpret_cast<BITMAPINFOHEADER*>(out_header.data()),
                                      out_bits.data());
    EXPECT_EQ(ex2, c.caller_output_accepts ? 1 : 0);
    // Both calls shared these buffers, so this one check shows that neither refused call wrote a
    // byte before giving up.
    if (!c.caller_output_accepts) {
        for (unsigned char b : out_header) ASSERT_EQ(b, 0xAB);
        for (unsigned char b : out_bits) ASSERT_EQ(b, 0xCD);
    }
}

// The rows pin the rule from both sides: 24 or 32 bits with a plane count of 1, bit fields with 32
// bits but not with 24, and the private code with 24 and 32 bits but not with 16.
INSTANTIATE_TEST_SUITE_P(
    Formats, Acceptance,
    ::testing::Values(accept_case{"rgb24", 1, 24, BI_RGB, true, true},
                      accept_case{"rgb32", 1, 32, BI_RGB, false, true},
                      accept_case{"bitfields32", 1, 32, BI_BITFIELDS, false, true},
                      accept_case{"private24", 1, 24, ZEL_COMPRESSION_RGB, true, true},
                      accept_case{"private32", 1, 32, ZEL_COMPRESSION_RGB, true, true},
                      accept_case{"bitfields24", 1, 24, BI_BITFIELDS, false, false},
                      accept_case{"rgb16", 1, 16, BI_RGB, false, false},
                      accept_case{"rgb8", 1, 8, BI_RGB, false, false},
                      accept_case{"private16", 1, 16, ZEL_COMPRESSION_RGB, false, false},
                      accept_case{"bitfields16", 1, 16, BI_BITFIELDS, false, false},
                      accept_case{"rle8", 1, 8, 1, false, false},
                      accept_case{"jpeg_code", 1, 24, 4, false, false},
                      accept_case{"unknown_code", 1, 24, 0x10001, false, false},
                      accept_case{"planes0", 0, 24, BI_RGB, false, false},
                      accept_case{"planes2", 2, 24, BI_RGB, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- scale decision

struct scale_case {
    uint32_t width, height, reduced_width, reduced_height;
};

class ScaleDecision : public ::testing::TestWithParam<scale_case> {};

// The filter flag is expected to be 1 whether or not the size changes, so a bitmap left at full
// size is still filtered.
TEST_P(ScaleDecision, ReducedSize) {
    const scale_case& c = GetParam();
    const zel::scale_decision d = zel::decide_scale(c.width, c.height);
    EXPECT_EQ(d.width, c.reduced_width);
    EXPECT_EQ(d.height, c.reduced_height);
    EXPECT_EQ(d.filter_flag, 1);
}

// The expected sizes fit a factor of 1000 / longer side, raised to 3 / shorter side if that is
// larger, with no change from 1 upwards and results truncated. 3000x2000 gives 1000x666. 5000x10
// would shrink to 2 rows, so the factor becomes 3/10 and gives 1500x3. 1001x3 stays as it is.
// Truncation after inexact arithmetic explains 999 for 1062x1062 and 2 rows for 20000x47. A zero
// side leaves the size alone.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ScaleDecision,
    ::testing::Values(scale_case{1000, 1000, 1000, 1000}, scale_case{1001, 3, 1001, 3},
                      scale_case{5000, 2, 5000, 2}, scale_case{1001, 1001, 1000, 1000},
                      scale_case{1062, 1062, 999, 999}, scale_case{1024, 768, 1000, 750},
                      scale_case{1500, 1499, 1000, 999}, scale_case{3000, 2000, 1000, 666},
                      scale_case{5000, 10, 1500, 3}, scale_case{6000, 4, 4500, 3},
                      scale_case{20000, 47, 1276, 2}, scale_case{0, 5000, 0, 5000},
                      scale_case{1000, 0, 1000, 0}, scale_case{7016, 4960, 1000, 706}));

// ------------------------------------------------------------ result block

TEST(ResultBlock, HoldsTheHeaderThenTheBitsInTheInputFormat) {
    for (zt::pixel_format f : {zt::pixel_format::bgr24, zt::pixel_format::rgb24, zt::pixel_format::zel32}) {
        // Both signs of the height are run because the header in the block must keep the sign it
        // came with.
        for (int32_t height : {2, -2}) {
            zt::bitmap b = zt::make_bitmap(f, 3, height, zt::pattern::noise, 3);
            // With the image size cleared, the comparison below also shows that the header is
            // copied as given and the field is not filled in.
            b.hdr()->biSizeImage = 0;
            unsigned char* block = static_cast<unsigned char*>(ZEL_img_proc(b.hdr(), b.bits.data()));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(std::memcmp(block, b.header.data(), 40), 0);
            // The caller-output entry point supplies the reference pixels for the block's bits,
            // which start 40 bytes into the block.
            std::vector<unsigned char> out(b.bits.size(), 0);
            ASSERT_EQ(ZEL_img_proc_ex(b.hdr(), b.bits.data(), nullptr, out.data()), 1);
            // Rows are compared over their pixel bytes alone, 9 per row for three 24-bit pixels,
            // because the padding up to the stride is not part of the promise.
            const size_t stride = (size_t)zt::stride_of(zt::bit_count(f), 3);
            for (size_t r = 0; r < 2; ++r)
                EXPECT_EQ(std::memcmp(block + 40 + r * stride, out.data() + r * stride, 3 * zt::bit_count(f) / 8), 0);
            EXPECT_EQ(ZEL_release_mem_proc(block), 0);
        }
    }
    EXPECT_EQ(ZEL_release_mem_proc(nullptr), 0);
}

// ----------------------------------------------------------- header copies

TEST(HeaderCopy, ExactlyTheHeaderBlockIsWritten) {
    for (zt::pixel_format f : zt::all_formats()) {
        zt::bitmap b = zt::make_bitmap(f, 4, 3);
        std::vector<unsigned char> out_header(64, 0xAB), out_bits(b.bits.size());
        ASSERT_EQ(ZEL_img_proc_ex(b.hdr(), b.bits.data(),
                                  reinterpret_cast<BITMAPINFOHEADER*>(out_header.data()), out_bits.data()),
                  1);
        // The three masks count as part of the header block for bit fields, hence 52 bytes there
        // and 40 elsewhere. The buffer of 64 leaves at least 12 guard bytes behind either size.
        const size_t block = f == zt::pixel_format::bitfields32 ? 52 : 40;
        EXPECT_EQ(std::memcmp(out_header.data(), b.header.data(), block), 0) << zt::format_name(f);
        for (size_t i = block; i < out_header.size(); ++i) EXPECT_EQ(out_header[i], 0xAB) << i;
    }
}

// A null output header is a valid request and must not be reported as failure; the orientation and
// in-place tests rely on this form.
TEST(HeaderCopy, NullOutputHeaderWritesOnlyTheBits) {
    zt::bitmap b = zt::make_bitmap(zt::pixel_format::bgr24, 4, 3);
    std::vector<unsigned char> out_bits(b.bits.size(), 0);
    EXPECT_EQ(ZEL_img_proc_ex(b.hdr(), b.bits.data(), nullptr, out_bits.data()), 1);
}

// ------------------------------------------------- orientation and in place

TEST(Orientation, TopDownRowsGiveTheSameImageInTheirOwnOrder) {
    for (zt::pixel_format f : zt::all_formats()) {
        zt::bitmap up = zt::make_bitmap(f, 9, 7, zt::pattern::noise, 21);
        zt::bitmap down = up;
        // Negating the height and reversing the stored rows cancel out, so both bitmaps describe
        // the same picture: stored row 0 of one is row 6 of the other.
        down.hdr()->biHeight = -7;
        const size_t stride = up.bits.size() / 7;
        for (size_t r = 0; r < 7; ++r)
            std::memcpy(down.bits.data() + r * stride, up.bits.data() + (6 - r) * stride, stride);
        // Both outputs start at zero, so padding bytes that a call leaves alone are equal when
        // whole strides are compared below.
        std::vector<unsigned char> out_up(up.bits.size(), 0), out_down(up.bits.size(), 0);
        ASSERT_EQ(ZEL_img_proc_ex(up.hdr(), up.bits.data(), nullptr, out_up.data()), 1);
        ASSERT_EQ(ZEL_img_proc_ex(down.hdr(), down.bits.data(), nullptr, out_down.data()), 1);
        for (size_t r = 0; r < 7; ++r)
            EXPECT_EQ(std::memcmp(out_down.data() + r * stride, out_up.data() + (6 - r) * stride, stride), 0)
                << zt::format_name(f) << " row " << r;
    }
}

TEST(InPlace, InputBuffersMayBeTheOutputBuffers) {
    for (zt::pixel_format f : zt::all_formats()) {
        // Full resolution, and the reduced path with tall, wide and square
        // reductions: in place, every source row must still be intact when it
        // is read, however far ahead of the written rows the reading runs.
        for (auto size : {std::pair<int, int>{13, -9}, std::pair<int, int>{1001, 5},
                          std::pair<int, int>{1500, -1200}, std::pair<int, int>{5, 2000},
                          std::pair<int, int>{1100, 1100}}) {
            zt::bitmap b = zt::make_bitmap(f, size.first, size.second, zt::pattern::noise, 8);
            std::vector<unsigned char> expected(b.bits);  // filler bytes are kept
            // The reference has to be made first, since the in-place call below overwrites its own
            // input.
            ASSERT_EQ(ZEL_img_proc_ex(b.hdr(), b.bits.data(), nullptr, expected.data()), 1);
            std::vector<unsigned char> header_before = b.header;
            // Header and bits are both their own output here. The header must come out unchanged
            // even for the sizes that are processed at reduced resolution.
            ASSERT_EQ(ZEL_img_proc_ex(b.hdr(), b.bits.data(), b.hdr(), b.bits.data()), 1);
            EXPECT_EQ(b.bits, expected) << zt::format_name(f) << " " << size.first;
            EXPECT_EQ(b.header, header_before);
        }
    }
}

TEST(ZeroSize, SucceedsAndWritesTheHeaderButNoBits) {
    for (auto dims : {std::pair<int, int>{0, 4}, std::pair<int, int>{4, 0}, std::pair<int, int>{0, 0}}) {
        zt::bitmap b = zt::make_bitmap(zt::pixel_format::bgr24, dims.first, dims.second);
        // Small arrays of their own give the calls valid pointers whatever the empty bitmap's
        // buffer holds, and the 9s reveal a stray write.
        unsigned char bits[4] = {1, 2, 3, 4};
        unsigned char out[4] = {9, 9, 9, 9};
        std::vector<unsigned char> out_header(40, 0);
        EXPECT_EQ(ZEL_img_proc_ex(b.hdr(), bits, reinterpret_cast<BITMAPINFOHEADER*>(out_header.data()), out), 1);
        EXPECT_EQ(out_header, b.header);
        for (unsigned char v : out) EXPECT_EQ(v, 9);
        // The allocating entry point still returns a block, holding just the header, because a
        // null result would be read as a refused format.
        void* block = ZEL_img_proc(b.hdr(), bits);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::memcmp(block, b.header.data(), 40), 0);
        ZEL_release_mem_proc(block);
    }
}

// ----------------------------------------------------------------- cut-out

// The header of a rectangle's cut-out is the source's header block (masks
// included) with the rectangle's width, height and image size; a top-down
// source gives a top-down cut-out. The cut-out's rows themselves are read in
// place, and checked against the reference implementation's copies in
// test_end_to_end.cpp.
struct cut_out_case {
    const char* name;
    zt::pixel_format format;
    int32_t width, height;
    // The right and bottom edges are exclusive: {1, 0, 3, 2} covers columns 1 and 2 and rows 0 and
    // 1.
    RECT rect;
    int32_t cut_width, cut_height;
    // Padded row size times the number of rows, positive even when the cut-out's height is
    // negative.
    uint32_t image_size;
};

class CutOutHeader : public ::testing::TestWithParam<cut_out_case> {};

TEST_P(CutOutHeader, IsTheSourceHeaderWithTheRectanglesSize) {
    const cut_out_case& c = GetParam();
    zt::bitmap b = zt::make_bitmap(c.format, c.width, c.height, zt::pattern::noise, 4, 0xF800u,
                                   0x07E0u, 0x001Fu);
    BITMAPINFOHEADER* cut = zel::cut_out_header(&c.rect, b.hdr());
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->biWidth, c.cut_width);
    EXPECT_EQ(cut->biHeight, c.cut_height);
    EXPECT_EQ(cut->biSizeImage, c.image_size);
    // Everything except the three replaced fields must match the source. The comparison runs over
    // the whole header block, so for bit fields it takes in the masks as well.
    std::vector<unsigned char> expected = b.header;
    BITMAPINFOHEADER* h = reinterpret_cast<BITMAPINFOHEADER*>(expected.data());
    h->biWidth = c.cut_width;
    h->biHeight = c.cut_height;
    h->biSizeImage = c.image_size;
    EXPECT_EQ(std::memcmp(cut, expected.data(), expected.size()), 0);
    // The header belongs to the caller and is released with free, unlike the block from
    // ZEL_img_proc, which goes back through ZEL_release_mem_proc.
    std::free(cut);
}

INSTANTIATE_TEST_SUITE_P(
    Rectangles, CutOutHeader,
    ::testing::Values(
        // 2 pixels of 3 bytes: rows of 8 bytes.
        cut_out_case{"inside", zt::pixel_format::bgr24, 5, 3, {1, 0, 3, 2}, 2, 2, 16},
        cut_out_case{"whole_bitmap", zt::pixel_format::bgr24, 7, 4, {0, 0, 7, 4}, 7, 4, 24 * 4},
        cut_out_case{"masks_travel_top_down_stays", zt::pixel_format::bitfields32, 6, -5,
                     {2, 1, 5, 4}, 3, -3, 12 * 3}),
    [](const auto& info) { return std::string(info.param.name); });

struct rect_case {
    const char* name;
    RECT rect;
    bool accepted;
};

class RectangleChecks : public ::testing::TestWithParam<rect_case> {};

TEST_P(RectangleChecks, OnlyRectanglesInsideTheBitmapAreProcessed) {
    zt::bitmap b = zt::make_bitmap(zt::pixel_format::bgr24, 6, 4, zt::pattern::noise, 1);
    const RECT& r = GetParam().rect;
    // The whole 6 by 4 bitmap needs rows of 18 bytes padded to 20, 80 bytes in total, so 256 is
    // ample for any accepted rectangle.
    std::vector<unsigned char> out_header(40, 0xAB), out_bits(256, 0xCD);
    const int status = ZEL_img_proc_ex_2(b.hdr(), b.bits.data(), &r,
                                         reinterpret_cast<BITMAPINFOHEADER*>(out_header.data()), out_bits.data());
    EXPECT_EQ(status, GetParam().accepted ? 1 : 0);
    if (!GetParam().accepted) {
        for (unsigned char v : out_header) ASSERT_EQ(v, 0xAB);
        for (unsigned char v : out_bits) ASSERT_EQ(v, 0xCD);
    } else {
        const BITMAPINFOHEADER* h = reinterpret_cast<const BITMAPINFOHEADER*>(out_header.data());
        // The source is bottom-up, so the expected height is the plain positive difference.
        EXPECT_EQ(h->biWidth, r.right - r.left);
        EXPECT_EQ(h->biHeight, r.bottom - r.top);
    }
}

// Edges may touch the bitmap's size but not pass it: right 6 is accepted and 7 is refused. Equal
// edges make an empty rectangle, which succeeds, while reversed edges fail.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, RectangleChecks,
    ::testing::Values(rect_case{"inside", {1, 1, 4, 3}, true}, rect_case{"whole", {0, 0, 6, 4}, true},
                      rect_case{"empty_width", {2, 1, 2, 3}, true},
                      rect_case{"empty_height", {0, 2, 6, 2}, true},
                      rect_case{"right_lt_left", {3, 0, 2, 4}, false},
                      rect_case{"bottom_lt_top", {0, 3, 6, 2}, false},
                      rect_case{"negative_left", {-1, 0, 3, 2}, false},
                      rect_case{"negative_top", {0, -1, 3, 2}, false},
                      rect_case{"past_right", {2, 0, 7, 2}, false},
                      rect_case{"past_bottom", {0, 2, 3, 5}, false},
                      rect_case{"wholly_outside", {10, 10, 12, 12}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A null rectangle is an error and not a shorthand for the whole bitmap, and the output must stay
// untouched.
TEST(RectangleChecks, NullRectangleFails) {
    zt::bitmap b = zt::make_bitmap(zt::pixel_format::bgr24, 6, 4);
    std::vector<unsigned char> out(128, 0xCD);
    EXPECT_EQ(ZEL_img_proc_ex_2(b.hdr(), b.bits.data(), nullptr, nullptr, out.data()), 0);
    for (unsigned char v : out) EXPECT_EQ(v, 0xCD);
}

}  // namespace
