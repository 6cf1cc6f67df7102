// SPDX-License-Identifier: Apache-2.0
// Pixel format conversion: mask analysis, the row converters and the choice of
// converter for a bitmap's format.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pixels/pixels.h"
#include "support/test_images.h"

namespace {

// Checks how pixels travel between a stored bitmap row and the working row of three bytes per
// pixel in blue, green, red order. Mask analysis is tested alone first. The bitfield tests then
// pass a layout built by layout_of to one-pixel conversions, and the converter tests run rows of
// one to seven pixels with a spare pixel behind them to catch overruns. The last tests let the
// choosers pick converters from a header and send whole bitmaps through unpack and pack. Tests
// share no state, since each builds its own header and buffers.
struct mask_case {
    uint32_t mask;
    int32_t shift;
    int32_t scale;
};

class MaskAnalysis : public ::testing::TestWithParam<mask_case> {};

TEST_P(MaskAnalysis, ShiftAndScaleComeFromTheLowestRunOfSetBits) {
    // Both start at -1, which no case expects, so an output the call fails to write shows up as a
    // mismatch.
    int32_t shift = -1, scale = -1;
    zel::analyse_mask(GetParam().mask, &shift, &scale);
    EXPECT_EQ(shift, GetParam().shift);
    EXPECT_EQ(scale, GetParam().scale);
}

// The expected scale is 8 minus the length of the lowest run. 0x07E0 has six bits from bit 5,
// giving 5 and 2; a ten-bit run gives -2. In 0x00F0F000 only the four bits from bit 12 count. An
// empty mask has no run at all and is expected to give shift 32 and scale 8.
INSTANTIATE_TEST_SUITE_P(Masks, MaskAnalysis,
                         ::testing::Values(mask_case{0x00FF0000u, 16, 0}, mask_case{0xF800u, 11, 3},
                                           mask_case{0x07E0u, 5, 2}, mask_case{0x001Fu, 0, 3},
                                           mask_case{0u, 32, 8}, mask_case{0x00F0F000u, 12, 4},
                                           mask_case{0xF8000000u, 27, 3},
                                           mask_case{0x000003FFu, 0, -2},
                                           mask_case{0xFFFFFFFFu, 0, -24},
                                           mask_case{0x80000000u, 31, 7}));

zel::mask_layout layout_of(uint32_t red, uint32_t green, uint32_t blue) {
    // The three masks lie directly behind the 40-byte info header, in the order red, green, blue,
    // so 40 + 12 bytes are enough. The rest of the header stays zero.
    unsigned char header[52] = {};
    uint32_t masks[3] = {red, green, blue};
    std::memcpy(header + 40, masks, sizeof masks);
    return zel::build_mask_layout(reinterpret_cast<const BITMAPINFOHEADER*>(header));
}

// Serves both directions: the unpack tests go from word to the channel bytes, the pack tests from
// the channel bytes to word. Masks are listed red first, while the channel bytes are listed blue
// first.
struct bitfield_case {
    const char* name;
    uint32_t masks[3];
    uint32_t word;
    unsigned char blue, green, red;  // the working-image pixel
};

class BitfieldUnpack : public ::testing::TestWithParam<bitfield_case> {};

TEST_P(BitfieldUnpack, FieldLandsInTheTopBitsOfItsChannel) {
    const bitfield_case& c = GetParam();
    zel::mask_layout layout = layout_of(c.masks[0], c.masks[1], c.masks[2]);
    unsigned char word[4] = {(unsigned char)c.word, (unsigned char)(c.word >> 8),
                             (unsigned char)(c.word >> 16), (unsigned char)(c.word >> 24)};
    // Nonzero start values prove that a channel with an empty mask is written as 0 and not merely
    // skipped.
    unsigned char pixel[3] = {1, 2, 3};
    zel::unpack_row_bitfields32(word, pixel, 1, &layout, 1);
    EXPECT_EQ(pixel[0], c.blue);
    EXPECT_EQ(pixel[1], c.green);
    EXPECT_EQ(pixel[2], c.red);
}

// A field is moved up without rounding or bit replication, so full 5-6-5 white gives 31 << 3 = 248
// and 63 << 2 = 252, not 255. For the mask with a gap, 0x00ABCDEF yields 0xC from bits 12 to 15,
// and 0xC << 4 is 192. The ten-bit field 0x201 loses its two low bits: 0x201 >> 2 is 0x80.
INSTANTIATE_TEST_SUITE_P(
    Fields, BitfieldUnpack,
    ::testing::Values(
        bitfield_case{"plain", {0x00FF0000u, 0x0000FF00u, 0x000000FFu}, 0xAB123456u, 0x56, 0x34, 0x12},
        bitfield_case{"rgb565", {0xF800u, 0x07E0u, 0x001Fu}, 0x0000FFFFu, 248, 252, 248},
        bitfield_case{"gap", {0x00F0F000u, 0, 0}, 0x00ABCDEFu, 0, 0, 192},
        bitfield_case{"top_of_word", {0xF8000000u, 0, 0}, 0xA8000000u, 0, 0, 0xA8},
        bitfield_case{"ten_bit_keeps_top_8", {0x3FFu, 0, 0}, 0x201u, 0, 0, 0x80},
        bitfield_case{"empty_masks", {0, 0, 0}, 0xFFFFFFFFu, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class BitfieldPack : public ::testing::TestWithParam<bitfield_case> {};

TEST_P(BitfieldPack, ChannelFillsTheMasksLowestRunOnly) {
    const bitfield_case& c = GetParam();
    zel::mask_layout layout = layout_of(c.masks[0], c.masks[1], c.masks[2]);
    unsigned char pixel[3] = {c.blue, c.green, c.red};
    // The word starts dirty, so bits outside the masks must be actively cleared for the comparison
    // to hold.
    unsigned char word[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    zel::pack_row_bitfields32(word, pixel, 1, &layout, 1);
    // Only the top byte needs the cast: a byte of 0x80 or more shifted left by 24 does not fit a
    // signed int, whereas the lower bytes do fit.
    uint32_t got = word[0] | word[1] << 8 | word[2] << 16 | (uint32_t)word[3] << 24;
    EXPECT_EQ(got, c.word);
}

// Packing drops the low bits of a channel. Red 7 becomes 7 >> 3 = 0, and red 171 becomes 21, which
// at bit 27 is 0xA8000000. A field wider than eight bits gets the byte in its top bits: 0xBF << 2
// is 0x2FC.
INSTANTIATE_TEST_SUITE_P(
    Fields, BitfieldPack,
    ::testing::Values(
        bitfield_case{"rgb565_white", {0xF800u, 0x07E0u, 0x001Fu}, 0x0000FFFFu, 255, 255, 255},
        bitfield_case{"rgb565_dark_red_is_lost", {0xF800u, 0x07E0u, 0x001Fu}, 0u, 0, 0, 7},
        bitfield_case{"gap_fills_lowest_run", {0x00F0F000u, 0, 0}, 0x0000C000u, 0, 0, 205},
        bitfield_case{"top_of_word", {0xF8000000u, 0, 0}, 0xA8000000u, 0, 0, 171},
        bitfield_case{"empty_mask_leaves_no_bits", {0, 0x0000FF00u, 0}, 0x00003400u, 0x12, 0x34, 0x56},
        bitfield_case{"ten_bit_field_takes_top_8", {0x3FFu, 0, 0}, 0x2FCu, 0, 0, 0xBF}),
    [](const auto& info) { return std::string(info.param.name); });

// Every converter moves exactly `count` pixels: the bytes of the next pixel on
// either side stay as they were.
struct converter_case {
    const char* name;
    // Both take the bitmap row first and the working row second, so unpack reads its first
    // argument and pack writes it.
    zel::row_converter unpack, pack;
    int bytes_per_pixel;
    int order[3];  // bitmap byte that holds working-image byte 0, 1, 2
};

class Converters : public ::testing::TestWithParam<converter_case> {};

TEST_P(Converters, MoveEachPixelOnceForOddWidths) {
    const converter_case& c = GetParam();
    zel::mask_layout layout = layout_of(0x00FF0000u, 0x0000FF00u, 0x000000FFu);
    for (uint32_t count = 1; count <= 7; ++count) {
        // One extra pixel behind the row acts as a guard. The fill steps by 7, which repeats only
        // after 256 bytes, so the at most 32 bytes here differ and a byte taken from a wrong place
        // is noticed.
        std::vector<unsigned char> bitmap((count + 1) * c.bytes_per_pixel);
        for (size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = (unsigned char)(i * 7 + 3);
        std::vector<unsigned char> work((count + 1) * 3, 0xCD);
        c.unpack(bitmap.data(), work.data(), count, &layout, 1);
        for (uint32_t p = 0; p < count; ++p)
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(work[3 * p + k], bitmap[p * c.bytes_per_pixel + c.order[k]])
                    << c.name << " count " << count << " pixel " << p;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(work[3 * count + k], 0xCD);

        std::vector<unsigned char> packed((count + 1) * c.bytes_per_pixel, 0xEE);
        c.pack(packed.data(), work.data(), count, &layout, 1);
        for (uint32_t p = 0; p < count; ++p) {
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(packed[p * c.bytes_per_pixel + c.order[k]], work[3 * p + k]);
            // The fill was 0xEE, so a zero here shows that pack writes the unused fourth byte.
            if (c.bytes_per_pixel == 4) EXPECT_EQ(packed[p * 4 + 3], 0);
        }
        for (int k = 0; k < c.bytes_per_pixel; ++k)
            EXPECT_EQ(packed[count * c.bytes_per_pixel + k], 0xEE);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, Converters,
    ::testing::Values(
        converter_case{"bgr24", zel::unpack_row_bgr24, zel::pack_row_bgr24, 3, {0, 1, 2}},
        converter_case{"rgb24", zel::unpack_row_rgb24, zel::pack_row_rgb24, 3, {2, 1, 0}},
        converter_case{"bgrx32", zel::unpack_row_bgrx32, zel::pack_row_bgrx32, 4, {0, 1, 2}},
        converter_case{"bitfields32", zel::unpack_row_bitfields32, zel::pack_row_bitfields32, 4,
                       {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

BITMAPINFOHEADER header_of(int32_t width, int32_t height, uint16_t bit_count, uint32_t compression) {
    BITMAPINFOHEADER h = {};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = bit_count;
    h.biCompression = compression;
    return h;
}

TEST(RowFormat, UnsupportedBitCountHasNoConverter) {
    // The choosers report success as 0 and an unsupported depth as 1. The format is not read after
    // a refusal.
    for (uint16_t bit_count : {1, 4, 8, 16, 48}) {
        BITMAPINFOHEADER h = header_of(2, 2, bit_count, BI_RGB);
        zel::row_format format;
        EXPECT_EQ(zel::choose_unpacker(&h, &format), 1) << bit_count;
        EXPECT_EQ(zel::choose_packer(&h, &format), 1) << bit_count;
    }
}

// Every stored row of a bitmap unpacked and packed again with the converters
// chosen for its header, `format.stride` bytes apart.
std::vector<unsigned char> round_trip(const zt::bitmap& b, std::vector<unsigned char> out) {
    zel::row_format in, back;
    EXPECT_EQ(zel::choose_unpacker(b.hdr(), &in), 0);
    EXPECT_EQ(zel::choose_packer(b.hdr(), &back), 0);
    EXPECT_EQ(in.stride, back.stride);
    const uint32_t width = (uint32_t)b.hdr()->biWidth;
    // Counting rows from the buffer size makes the sign of the height irrelevant: rows are visited
    // in stored order.
    const size_t rows = b.bits.size() / in.stride;
    std::vector<unsigned char> work(3 * width);
    for (size_t r = 0; r < rows; ++r) {
        // The converter type is shared with pack, which writes its first argument, so the const
        // bitmap bytes need the cast although unpack only reads them.
        in.convert(const_cast<unsigned char*>(b.bits.data()) + r * in.stride, work.data(), width, &in.layout, 1);
        back.convert(out.data() + r * back.stride, work.data(), width, &back.layout, 1);
    }
    return out;
}

// Unpacking then packing with the same header gives back every pixel byte (the
// fourth byte of 32-bit pixels becomes 0, and bits outside the masks' lowest
// runs are dropped).
TEST(RoundTrip, UnpackThenPackRestoresEveryFormat) {
    for (zt::pixel_format f : zt::all_formats()) {
        for (int32_t height : {5, -5}) {
            zt::bitmap b = zt::make_bitmap(f, 7, height, zt::pattern::noise, 11);
            // Bytes no converter writes, such as row padding, keep 0xA5. They are compared too, so
            // the test holds only if the bitmap has the same value there.
            const std::vector<unsigned char> out = round_trip(b, std::vector<unsigned char>(b.bits.size(), 0xA5));
            std::vector<unsigned char> expected = b.bits;
            if (zt::bit_count(f) == 32)
                for (size_t i = 3; i < expected.size(); i += 4) expected[i] = 0;
            EXPECT_EQ(out, expected) << zt::format_name(f) << " height " << height;
        }
    }
}

// The three masks together cover exactly the low 16 bits and no field is wider than eight, so the
// low half of each word survives intact and the high half comes back as zero.
TEST(RoundTrip, BitfieldsKeepOnlyTheMasksLowestRuns) {
    zt::bitmap b = zt::make_bitmap(zt::pixel_format::bitfields32, 6, 3, zt::pattern::noise, 5,
                                   0xF800u, 0x07E0u, 0x001Fu);
    const std::vector<unsigned char> out = round_trip(b, std::vector<unsigned char>(b.bits.size()));
    for (size_t i = 0; i < out.size(); i += 4) {
        uint32_t in = b.bits[i] | b.bits[i + 1] << 8 | b.bits[i + 2] << 16 | (uint32_t)b.bits[i + 3] << 24;
        uint32_t got = out[i] | out[i + 1] << 8 | out[i + 2] << 16 | (uint32_t)out[i + 3] << 24;
        EXPECT_EQ(got, in & 0xFFFFu);
    }
}

}  // namespace
