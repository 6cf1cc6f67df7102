// SPDX-License-Identifier: Apache-2.0
// zel-enhance on TIFF files: each layout and compression gives the pixels
// that the same picture gives through PNG and is written back the way it
// came; every page of a multi-page file is enhanced; kinds the tool does not
// enhance and damaged files are refused in one line; what a TIFF carries is
// kept, and mapped to and from PNG and JPEG. The files are made and read
// back with libtiff directly (tiff_files.h).
#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "tools/coded_files.h"
#include "tools/tiff_files.h"
#include "tools/tool_harness.h"

using namespace tool_test;

namespace {

using bytes = std::vector<unsigned char>;

bool has_alpha(int channels) { return channels == 2 || channels == 4; }

// What the stored samples mean: gray with 0 as white inverted, associated
// alpha divided out (rounded, as a reader that hands the colours on must).
coded_picture meaning(const tiff_page& p) {
    coded_picture m = p.picture;
    int n = m.channels;
    for (size_t i = 0; i < m.samples.size(); i += (size_t)n) {
        if (p.layout.min_is_white) m.samples[i] = (unsigned char)(255 - m.samples[i]);
        if (has_alpha(n) && p.layout.alpha_kind == EXTRASAMPLE_ASSOCALPHA) {
            unsigned a = m.samples[i + n - 1];
            for (int c = 0; c + 1 < n; ++c) {
                unsigned v = a ? (m.samples[i + c] * 255u + a / 2) / a : 0;
                m.samples[i + c] = (unsigned char)(v > 255 ? 255 : v);
            }
        }
    }
    return m;
}

// The picture as stored again from what it means.
coded_picture stored(const coded_picture& m, const tiff_layout& l) {
    coded_picture s = m;
    int n = s.channels;
    for (size_t i = 0; i < s.samples.size(); i += (size_t)n) {
        if (l.min_is_white) s.samples[i] = (unsigned char)(255 - s.samples[i]);
        if (has_alpha(n) && l.alpha_kind == EXTRASAMPLE_ASSOCALPHA) {
            unsigned a = s.samples[i + n - 1];
            for (int c = 0; c + 1 < n; ++c)
                s.samples[i + c] = (unsigned char)((s.samples[i + c] * a + 127) / 255);
        }
    }
    return s;
}

// A noisy page; associated alpha: colours no brighter than the alpha.
tiff_page noise_page(uint32_t width, uint32_t height, int channels, unsigned seed,
                     const tiff_layout& layout) {
    tiff_page p;
    p.picture = noise_picture(width, height, channels, seed);
    p.layout = layout;
    if (has_alpha(channels) && layout.alpha_kind == EXTRASAMPLE_ASSOCALPHA)
        p.picture = stored(p.picture, layout);
    return p;
}

// The tool's result for a picture handed over as PNG (16-bit when `bits`).
coded_picture through_png(const scratch_dir& dir, const coded_picture& m, int bits,
                          const std::string& name) {
    write_file(dir.path(name + ".png"), png_bytes(m, bits));
    run_result r = run_tool({dir.path(name + ".png"), dir.path(name + "-out.png")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    coded_picture out;
    EXPECT_TRUE(read_png(dir.path(name + "-out.png"), &out));
    return out;
}

// ---------------------------------------------------------------- layouts

struct layout_case {
    const char* name;
    int channels;
    uint32_t width, height;
    tiff_layout layout;
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

tiff_layout make_layout(uint16_t compression, uint16_t predictor = 1, int bits = 8,
                        bool separate = false, uint32_t tile = 0) {
    tiff_layout l;
    l.compression = compression;
    l.predictor = predictor;
    l.bits = bits;
    l.separate = separate;
    l.tile = tile;
    return l;
}

tiff_layout with(tiff_layout l, const std::function<void(tiff_layout*)>& change) {
    change(&l);
    return l;
}

class TiffLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(TiffLayout, GivesThePixelsOfThePngRouteAndIsWrittenBackAlike) {
    const layout_case& c = GetParam();
    scratch_dir dir;
    tiff_page page = noise_page(c.width, c.height, c.channels, 31, c.layout);
    ASSERT_TRUE(write_tiff(dir.path("in.tif"), {page}));
    bool jpeg = c.layout.compression == COMPRESSION_JPEG;
    // What the file holds: JPEG's pixels as libtiff decodes them.
    coded_picture held = page.picture;
    if (jpeg) {
        std::vector<tiff_read> back;
        ASSERT_TRUE(read_tiff(dir.path("in.tif"), &back));
        held = back[0].page.picture;
    }
    tiff_page held_page = page;
    held_page.picture = held;
    coded_picture expected = through_png(dir, meaning(held_page), c.layout.bits, "ref");
    std::string note = c.layout.bits == 16 ? "16-bit samples are reduced to 8 bits" : "";

    run_result r = run_tool({dir.path("in.tif"), dir.path("out.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(line_count(r.err), note.empty() ? 0u : 1u) << r.err;
    if (!note.empty()) {
        EXPECT_NE(r.err.find(note), std::string::npos) << r.err;
    }
    coded_picture png;
    ASSERT_TRUE(read_png(dir.path("out.png"), &png));
    EXPECT_EQ(png.channels, c.channels);
    EXPECT_TRUE(png.samples == expected.samples);

    r = run_tool({dir.path("in.tif"), dir.path("out.tif")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<tiff_read> out;
    ASSERT_TRUE(read_tiff(dir.path("out.tif"), &out));
    ASSERT_EQ(out.size(), 1u);
    const tiff_layout& l = out[0].page.layout;
    EXPECT_EQ(l.compression, c.layout.compression);
    EXPECT_EQ(l.predictor, c.layout.predictor);
    EXPECT_EQ(l.separate, c.layout.separate);
    EXPECT_EQ(l.tile, c.layout.tile);
    EXPECT_EQ(l.min_is_white, c.layout.min_is_white);
    EXPECT_EQ(l.ycbcr, c.layout.ycbcr);
    EXPECT_EQ(l.bits, 8);
    if (has_alpha(c.channels)) {
        EXPECT_EQ(l.alpha_kind, c.layout.alpha_kind);
    }
    EXPECT_EQ(out[0].software, "zel-enhance");
    const coded_picture& written = out[0].page.picture;
    EXPECT_EQ(written.width, c.width);
    EXPECT_EQ(written.height, c.height);
    EXPECT_EQ(written.channels, c.channels);
    // Lossless compression gives the result back exactly, stored as the
    // input stored it.
    if (!jpeg) {
        EXPECT_TRUE(written.samples == stored(expected, c.layout).samples);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TiffLayout,
    ::testing::Values(
        layout_case{"rgb_uncompressed_strips", 3, 41, 29,
                    with(make_layout(COMPRESSION_NONE), [](tiff_layout* l) { l->rows_per_strip = 4; })},
        layout_case{"rgb_uncompressed_one_strip", 3, 41, 29,
                    with(make_layout(COMPRESSION_NONE), [](tiff_layout* l) { l->rows_per_strip = 29; })},
        layout_case{"rgb_lzw", 3, 41, 29, make_layout(COMPRESSION_LZW)},
        layout_case{"rgb_lzw_predictor", 3, 41, 29, make_layout(COMPRESSION_LZW, 2)},
        layout_case{"rgb_deflate_predictor_tiles", 3, 41, 29,
                    make_layout(COMPRESSION_ADOBE_DEFLATE, 2, 8, false, 16)},
        layout_case{"rgb_packbits_separate", 3, 41, 29,
                    make_layout(COMPRESSION_PACKBITS, 1, 8, true)},
        layout_case{"rgb_lzw_separate_one_strip", 3, 41, 29,
                    with(make_layout(COMPRESSION_LZW, 2, 8, true),
                         [](tiff_layout* l) { l->rows_per_strip = 29; })},
        layout_case{"rgb_uncompressed_separate_one_strip", 3, 41, 29,
                    with(make_layout(COMPRESSION_NONE, 1, 8, true),
                         [](tiff_layout* l) { l->rows_per_strip = 29; })},
        layout_case{"rgb_lzw_predictor_separate_tiles", 3, 41, 29,
                    make_layout(COMPRESSION_LZW, 2, 8, true, 16)},
        layout_case{"gray_deflate", 1, 33, 20, make_layout(COMPRESSION_ADOBE_DEFLATE)},
        layout_case{"gray_min_is_white_lzw", 1, 33, 20,
                    with(make_layout(COMPRESSION_LZW), [](tiff_layout* l) { l->min_is_white = true; })},
        layout_case{"gray_alpha_lzw_predictor", 2, 33, 20, make_layout(COMPRESSION_LZW, 2)},
        layout_case{"rgba_unassociated_deflate", 4, 35, 21, make_layout(COMPRESSION_ADOBE_DEFLATE)},
        layout_case{"rgba_associated_lzw_separate", 4, 35, 21,
                    with(make_layout(COMPRESSION_LZW, 1, 8, true),
                         [](tiff_layout* l) { l->alpha_kind = EXTRASAMPLE_ASSOCALPHA; })},
        layout_case{"rgba_associated_tiles", 4, 35, 21,
                    with(make_layout(COMPRESSION_NONE, 1, 8, false, 16),
                         [](tiff_layout* l) { l->alpha_kind = EXTRASAMPLE_ASSOCALPHA; })},
        layout_case{"rgb_16_bit_lzw_predictor", 3, 41, 29, make_layout(COMPRESSION_LZW, 2, 16)},
        layout_case{"gray_alpha_16_bit_deflate_tiles", 2, 41, 29,
                    make_layout(COMPRESSION_ADOBE_DEFLATE, 1, 16, false, 16)},
        layout_case{"rgb_16_bit_separate", 3, 41, 29, make_layout(COMPRESSION_NONE, 1, 16, true)},
        layout_case{"rgb_16_bit_big_endian_separate", 3, 41, 29,
                    with(make_layout(COMPRESSION_NONE, 1, 16, true),
                         [](tiff_layout* l) { l->big_endian = true; })},
        layout_case{"gray_16_bit_big_endian_lzw_predictor", 1, 41, 29,
                    with(make_layout(COMPRESSION_LZW, 2, 16),
                         [](tiff_layout* l) { l->big_endian = true; })},
        layout_case{"rgb_jpeg_ycbcr", 3, 48, 32,
                    with(make_layout(COMPRESSION_JPEG), [](tiff_layout* l) {
                        l->ycbcr = true;
                        l->rows_per_strip = 16;
                    })},
        layout_case{"rgb_jpeg_ycbcr_tiles", 3, 40, 40,
                    with(make_layout(COMPRESSION_JPEG, 1, 8, false, 16),
                         [](tiff_layout* l) { l->ycbcr = true; })},
        layout_case{"rgb_jpeg_rgb", 3, 40, 24,
                    with(make_layout(COMPRESSION_JPEG), [](tiff_layout* l) { l->rows_per_strip = 8; })},
        layout_case{"gray_jpeg", 1, 40, 24,
                    with(make_layout(COMPRESSION_JPEG), [](tiff_layout* l) { l->rows_per_strip = 8; })},
        layout_case{"rgba_lzw_separate_tiles_reduced", 4, 1040, 70,
                    make_layout(COMPRESSION_LZW, 2, 8, true, 32)}),
    [](const ::testing::TestParamInfo<layout_case>& info) { return std::string(info.param.name); });

// --tiff-compression chooses the output's compression.
TEST(TiffCompressionOption, ChoosesTheOutputsCompressionAndKeepsThePixels) {
    scratch_dir dir;
    tiff_layout strips_of_5 = make_layout(COMPRESSION_LZW, 2);
    strips_of_5.rows_per_strip = 5;
    tiff_page page = noise_page(30, 40, 3, 5, strips_of_5);
    ASSERT_TRUE(write_tiff(dir.path("in.tif"), {page}));
    coded_picture expected = through_png(dir, page.picture, 8, "ref");
    // JPEG: YCbCr in strips of whole blocks, whatever the input's strips.
    run_result j = run_tool({dir.path("in.tif"), dir.path("jpeg.tif"), "--tiff-compression", "jpeg"});
    ASSERT_EQ(j.exit_code, 0) << j.err;
    std::vector<tiff_read> jpeg;
    ASSERT_TRUE(read_tiff(dir.path("jpeg.tif"), &jpeg));
    EXPECT_EQ(jpeg[0].page.layout.compression, COMPRESSION_JPEG);
    EXPECT_TRUE(jpeg[0].page.layout.ycbcr);
    EXPECT_EQ(jpeg[0].page.layout.rows_per_strip, 16u);
    for (auto choice : std::vector<std::pair<const char*, uint16_t>>{
             {"none", COMPRESSION_NONE}, {"packbits", COMPRESSION_PACKBITS},
             {"deflate", COMPRESSION_ADOBE_DEFLATE}, {"lzw", COMPRESSION_LZW}}) {
        SCOPED_TRACE(choice.first);
        run_result r = run_tool({dir.path("in.tif"), dir.path("out.tif"), "--tiff-compression",
                                 choice.first});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<tiff_read> out;
        ASSERT_TRUE(read_tiff(dir.path("out.tif"), &out));
        EXPECT_EQ(out[0].page.layout.compression, choice.second);
        EXPECT_TRUE(out[0].page.picture.samples == expected.samples);
    }
    // A PNG becomes a Deflate TIFF with the horizontal predictor.
    write_file(dir.path("in.png"), png_bytes(page.picture));
    ASSERT_EQ(run_tool({dir.path("in.png"), dir.path("png.tif")}).exit_code, 0);
    std::vector<tiff_read> out;
    ASSERT_TRUE(read_tiff(dir.path("png.tif"), &out));
    EXPECT_EQ(out[0].page.layout.compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(out[0].page.layout.predictor, PREDICTOR_HORIZONTAL);
    EXPECT_TRUE(out[0].page.picture.samples == expected.samples);
}

// ---------------------------------------------------------------- pages

std::vector<tiff_page> three_pages() {
    tiff_page a = noise_page(40, 30, 3, 1, make_layout(COMPRESSION_LZW, 2));
    tiff_page b = noise_page(25, 20, 1, 2, make_layout(COMPRESSION_ADOBE_DEFLATE, 1, 8, false, 16));
    tiff_page c = noise_page(31, 22, 4, 3, make_layout(COMPRESSION_PACKBITS, 1, 8, true));
    return {a, b, c};
}

TEST(TiffPages, EveryPageIsEnhancedAndWrittenAsAPage) {
    scratch_dir dir;
    std::vector<tiff_page> pages = three_pages();
    ASSERT_TRUE(write_tiff(dir.path("in.tif"), pages));
    run_result r = run_tool({dir.path("in.tif"), dir.path("out.tif")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<tiff_read> out;
    ASSERT_TRUE(read_tiff(dir.path("out.tif"), &out));
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        coded_picture expected = through_png(dir, pages[i].picture, 8, "page" + std::to_string(i));
        EXPECT_EQ(out[i].page.picture.width, pages[i].picture.width);
        EXPECT_EQ(out[i].page.picture.channels, pages[i].picture.channels);
        EXPECT_TRUE(out[i].page.picture.samples == expected.samples);
        EXPECT_EQ(out[i].page.layout.compression, pages[i].layout.compression);
        EXPECT_EQ(out[i].page.layout.tile, pages[i].layout.tile);
        EXPECT_EQ(out[i].page.layout.separate, pages[i].layout.separate);
    }
}

TEST(TiffPages, TheComparePictureShowsTheFirstPage) {
    scratch_dir dir;
    std::vector<tiff_page> pages = three_pages();
    ASSERT_TRUE(write_tiff(dir.path("in.tif"), pages));
    run_result r = run_tool({dir.path("in.tif"), dir.path("out.tif"), "--compare",
                             dir.path("both.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "zel-enhance: " + dir.path("both.png") + ": shows the first page only\n");
    std::vector<tiff_read> out;
    ASSERT_TRUE(read_tiff(dir.path("out.tif"), &out));
    EXPECT_EQ(out.size(), 3u);
    coded_picture both;
    ASSERT_TRUE(read_png(dir.path("both.png"), &both));
    EXPECT_EQ(both.width, 2 * pages[0].picture.width + 16);
    EXPECT_EQ(both.height, pages[0].picture.height);
}

TEST(TiffPages, IntoAFormatOfOnePictureTheFirstPageWithALine) {
    scratch_dir dir;
    std::vector<tiff_page> pages = three_pages();
    ASSERT_TRUE(write_tiff(dir.path("in.tif"), pages));
    coded_picture expected = through_png(dir, pages[0].picture, 8, "first");
    run_result r = run_tool({dir.path("in.tif"), dir.path("out.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "zel-enhance: " + dir.path("in.tif") +
                         ": only the first of its 3 pages is written (a PNG holds one picture)\n");
    coded_picture png;
    ASSERT_TRUE(read_png(dir.path("out.png"), &png));
    EXPECT_TRUE(png.samples == expected.samples);
}

// ---------------------------------------------------------------- refused

struct refusal_case {
    const char* name;
    std::function<bytes()> input;
    std::vector<std::string> options;
    const char* message;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

uint32_t le32(const bytes& b, size_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 |
           (uint32_t)b[at + 3] << 24;
}

void set_le32(bytes* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = (unsigned char)(v >> (8 * i));
}

// The value field of a tag in the first directory of a little-endian TIFF.
size_t value_at(const bytes& b, uint16_t tag) {
    size_t dir = le32(b, 4);
    size_t count = (size_t)b[dir] | (size_t)b[dir + 1] << 8;
    for (size_t i = 0; i < count; ++i) {
        size_t at = dir + 2 + 12 * i;
        if (((size_t)b[at] | (size_t)b[at + 1] << 8) == tag) return at + 8;
    }
    ADD_FAILURE() << "no tag " << tag;
    return 0;
}

// One strip: its offset and size stand in the directory entries themselves.
bytes lzw_rgb() {
    tiff_layout l = make_layout(COMPRESSION_LZW);
    l.rows_per_strip = 48;
    return tiff_bytes({noise_page(64, 48, 3, 9, l)});
}

// Strip data of an LZW file overwritten in its middle.
bytes damaged_lzw() {
    bytes b = lzw_rgb();
    uint32_t strip = le32(b, value_at(b, TIFFTAG_STRIPOFFSETS));
    for (size_t i = 40; i < 60; ++i) b[strip + i] = 0xFF;  // codes beyond the table
    return b;
}

std::vector<refusal_case> refusal_cases() {
    return {
        {"cmyk", [] { return raw_tiff(PHOTOMETRIC_SEPARATED, 4, 8, 1); }, {},
         "a CMYK TIFF, which is not supported"},
        {"lab", [] { return raw_tiff(PHOTOMETRIC_CIELAB, 3, 8, 1); }, {},
         "a Lab TIFF, which is not supported"},
        {"palette", [] { return raw_tiff(PHOTOMETRIC_PALETTE, 1, 8, 1); }, {},
         "a palette (indexed-colour) TIFF, which is not supported"},
        {"bilevel", [] { return raw_tiff(PHOTOMETRIC_MINISWHITE, 1, 1, 1); }, {},
         "a 1-bit (bilevel) TIFF, which is not supported"},
        {"floating_point", [] { return raw_tiff(PHOTOMETRIC_MINISBLACK, 1, 32, 3); }, {},
         "a floating-point TIFF, which is not supported"},
        {"signed", [] { return raw_tiff(PHOTOMETRIC_MINISBLACK, 1, 8, 2); }, {},
         "a TIFF of signed samples, which is not supported"},
        {"four_bit_gray", [] { return raw_tiff(PHOTOMETRIC_MINISBLACK, 1, 4, 1); }, {},
         "a TIFF of 4-bit samples, which is not supported (8 and 16 bits are)"},
        {"twelve_bit_rgb", [] { return raw_tiff(PHOTOMETRIC_RGB, 3, 12, 1); }, {},
         "a TIFF of 12-bit samples"},
        {"thirty_two_bit_gray", [] { return raw_tiff(PHOTOMETRIC_MINISBLACK, 1, 32, 1); }, {},
         "a TIFF of 32-bit samples"},
        {"old_style_jpeg", [] { return raw_tiff(PHOTOMETRIC_RGB, 3, 8, 1, COMPRESSION_OJPEG); }, {},
         "a TIFF in old-style JPEG compression, which is not supported"},
        {"ycbcr_uncompressed", [] { return raw_tiff(PHOTOMETRIC_YCBCR, 3, 8, 1); }, {},
         "a YCbCr TIFF that is not JPEG-compressed"},
        {"two_extra_samples", [] { return raw_tiff(PHOTOMETRIC_RGB, 5, 8, 1); }, {},
         "a TIFF of 2 extra samples a pixel"},
        {"second_page_cmyk",
         [] {
             tiff_page cmyk = noise_page(16, 8, 4, 4, make_layout(COMPRESSION_LZW));
             cmyk.layout.photometric = PHOTOMETRIC_SEPARATED;
             return tiff_bytes({noise_page(16, 8, 3, 3, make_layout(COMPRESSION_LZW)), cmyk});
         },
         {}, "page 2 is a CMYK TIFF, which is not supported"},
        {"directory_loop",
         [] {
             // The directory's next-directory offset points at itself.
             bytes b = raw_tiff(PHOTOMETRIC_RGB, 3, 8, 1);
             size_t dir = le32(b, 4);
             size_t count = (size_t)b[dir] | (size_t)b[dir + 1] << 8;
             set_le32(&b, dir + 2 + 12 * count, (uint32_t)dir);
             return b;
         },
         {}, "not a valid TIFF ("},
        {"directory_past_the_end",
         [] {
             bytes b = raw_tiff(PHOTOMETRIC_RGB, 3, 8, 1);
             set_le32(&b, 4, 0x7FFFFFF0u);
             return b;
         },
         {}, "not a valid TIFF ("},
        {"strip_past_the_end",
         [] {
             bytes b = raw_tiff(PHOTOMETRIC_RGB, 3, 8, 1);
             set_le32(&b, value_at(b, TIFFTAG_STRIPOFFSETS), 0x40000000u);
             return b;
         },
         {}, "not a valid TIFF ("},
        {"strip_cut_short",
         [] {
             bytes b = lzw_rgb();
             size_t at = value_at(b, TIFFTAG_STRIPBYTECOUNTS);
             set_le32(&b, at, le32(b, at) / 2);
             return b;
         },
         {}, "not a valid TIFF ("},
        {"lzw_data_damaged", damaged_lzw, {}, "not a valid TIFF ("},
        {"strip_declaring_300_mib",
         [] {
             bytes b = lzw_rgb();
             set_le32(&b, value_at(b, TIFFTAG_STRIPBYTECOUNTS), 300u << 20);
             return b;
         },
         {}, "a strip or tile of 300 MiB of compressed data, more than the limit of 256 MiB"},
        {"cut_in_half",
         [] {
             bytes b = lzw_rgb();
             b.resize(b.size() / 2);
             return b;
         },
         {}, "not a valid TIFF ("},
        {"over_the_pixel_limit", lzw_rgb, {"--max-pixels", "3071"},
         "image too large (64 x 48 pixels, more than the limit of 3071"},
        {"second_page_over_the_limit",
         [] {
             return tiff_bytes({noise_page(16, 8, 3, 3, make_layout(COMPRESSION_LZW)),
                                noise_page(64, 48, 3, 3, make_layout(COMPRESSION_LZW))});
         },
         {"--max-pixels", "1000"}, "page 2: image too large (64 x 48 pixels"},
    };
}

class TiffRefused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(TiffRefused, InOneLineNamingTheFileAndNoOutput) {
    const refusal_case& c = GetParam();
    scratch_dir dir;
    write_file(dir.path("in.tif"), c.input());
    for (const char* out : {"out.tif", "out.png"}) {
        SCOPED_TRACE(out);
        std::vector<std::string> args = {dir.path("in.tif"), dir.path(out)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        run_result r = run_tool(args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err.rfind("zel-enhance: " + dir.path("in.tif") + ": " + c.message, 0), 0u)
            << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.tif"});
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TiffRefused, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<refusal_case>& info) {
                             return std::string(info.param.name);
                         });

// --lenient decodes what it can of damaged strips, and says so once.
TEST(TiffLenient, DecodesDamagedStripsAsFarAsTheyGoInOneLine) {
    scratch_dir dir;
    write_file(dir.path("in.tif"), damaged_lzw());
    run_result r = run_tool({dir.path("in.tif"), dir.path("out.tif"), "--lenient"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("TIFF: damaged pixel data decoded as far as it goes"), std::string::npos)
        << r.err;
    std::vector<tiff_read> out;
    ASSERT_TRUE(read_tiff(dir.path("out.tif"), &out));
    EXPECT_EQ(out[0].page.picture.width, 64u);
}

// A tag whose data lies past the end of the file is a fault of labels: the
// picture is enhanced, without the tag, and one line says what libtiff found.
TEST(TiffLabels, ADamagedTagCostsOneLineNotThePicture) {
    scratch_dir dir;
    tiff_page page = noise_page(30, 20, 3, 6, make_layout(COMPRESSION_LZW));
    page.tags.icc = small_icc_profile(false);
    bytes file = tiff_bytes({page});
    set_le32(&file, value_at(file, TIFFTAG_ICCPROFILE), 0x7FFFFFF0u);
    write_file(dir.path("in.tif"), file);
    coded_picture expected = through_png(dir, page.picture, 8, "ref");
    run_result r = run_tool({dir.path("in.tif"), dir.path("out.tif")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("zel-enhance: " + dir.path("in.tif") + ": TIFF: ", 0), 0u) << r.err;
    std::vector<tiff_read> out;
    ASSERT_TRUE(read_tiff(dir.path("out.tif"), &out));
    EXPECT_TRUE(out[0].page.tags.icc.empty());
    EXPECT_TRUE(out[0].page.picture.samples == expected.samples);
}

// ---------------------------------------------------------------- carried

constexpr char kXmp[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
constexpr uint32_t k300Dpi = 11811;  // pixels per metre
constexpr char kDate[] = "2021:02:03 04:05:06";

tiff_page tagged_page(uint16_t unit) {
    tiff_page p = noise_page(29, 17, 3, 21, make_layout(COMPRESSION_LZW, 2));
    tiff_tags& t = p.tags;
    t.icc = small_icc_profile(false);
    t.xmp = kXmp;
    t.has_resolution = true;
    t.unit = unit;
    t.x_resolution = unit == RESUNIT_CENTIMETER ? 118.11f : 300.0f;
    t.y_resolution = unit == RESUNIT_CENTIMETER ? 118.11f : 300.0f;
    t.ascii = {{TIFFTAG_ARTIST, "A. Painter"},
               {TIFFTAG_COPYRIGHT, "(c) 2021 A. Painter, CC BY 4.0"},
               {TIFFTAG_IMAGEDESCRIPTION, "A harbour at dawn"},
               {TIFFTAG_DATETIME, "2021:02:03 04:05:06"},
               {TIFFTAG_DOCUMENTNAME, "Harbour"},
               {TIFFTAG_PAGENAME, "Plate 1"},
               {TIFFTAG_MAKE, "Scanner Co"},
               {TIFFTAG_MODEL, "S-1"}};
    t.orientation = 6;
    t.exif_date = kDate;
    t.gps_ref = "N";
    return p;
}

// Whether the bytes hold the text's bytes (compared as unsigned bytes, so
// that text outside ASCII matches too).
bool contains(const bytes& data, const std::string& text) {
    bytes wanted(text.begin(), text.end());
    return std::search(data.begin(), data.end(), wanted.begin(), wanted.end()) != data.end();
}

TEST(TiffCarried, TiffToTiffKeepsEveryTagItReads) {
    for (uint16_t unit : {RESUNIT_INCH, RESUNIT_CENTIMETER, RESUNIT_NONE}) {
        SCOPED_TRACE(unit);
        scratch_dir dir;
        tiff_page in = tagged_page(unit);
        ASSERT_TRUE(write_tiff(dir.path("in.tif"), {in}));
        run_result r = run_tool({dir.path("in.tif"), dir.path("out.tif")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<tiff_read> out;
        ASSERT_TRUE(read_tiff(dir.path("out.tif"), &out));
        const tiff_tags& t = out[0].page.tags;
        EXPECT_EQ(t.icc, in.tags.icc);
        EXPECT_EQ(t.xmp, in.tags.xmp);
        EXPECT_TRUE(t.has_resolution);
        EXPECT_EQ(t.unit, unit);
        EXPECT_EQ(t.x_resolution, in.tags.x_resolution);
        EXPECT_EQ(t.y_resolution, in.tags.y_resolution);
        EXPECT_EQ(t.orientation, 6);
        EXPECT_EQ(t.exif_date, kDate);
        EXPECT_EQ(t.gps_ref, "N");
        for (const auto& a : in.tags.ascii) {
            bool found = false;
            for (const auto& b : t.ascii) found = found || b == a;
            EXPECT_TRUE(found) << a.first << " " << a.second;
        }
        EXPECT_EQ(out[0].software, "zel-enhance");
    }
}

TEST(TiffCarried, ABigEndianFilesExifIsKept) {
    scratch_dir dir;
    tiff_page in = tagged_page(RESUNIT_INCH);
    in.layout.big_endian = true;
    ASSERT_TRUE(write_tiff(dir.path("in.tif"), {in}));
    run_result r = run_tool({dir.path("in.tif"), dir.path("out.tif")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<tiff_read> out;
    ASSERT_TRUE(read_tiff(dir.path("out.tif"), &out));
    EXPECT_EQ(out[0].page.tags.exif_date, kDate);
    EXPECT_EQ(out[0].page.tags.gps_ref, "N");
    r = run_tool({dir.path("in.tif"), dir.path("out.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    coded_picture png;
    ASSERT_TRUE(read_png(dir.path("out.png"), &png));
    EXPECT_TRUE(contains(png.meta.exif, kDate));
}

TEST(TiffCarried, IntoPngAndJpegWhatTheyHold) {
    scratch_dir dir;
    tiff_page in = tagged_page(RESUNIT_INCH);
    ASSERT_TRUE(write_tiff(dir.path("in.tif"), {in}));
    for (const char* name : {"out.png", "out.jpg"}) {
        SCOPED_TRACE(name);
        run_result r = run_tool({dir.path("in.tif"), dir.path(name)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        coded_picture out;
        if (std::string(name) == "out.png") {
            ASSERT_TRUE(read_png(dir.path(name), &out));
        } else {
            ASSERT_TRUE(read_jpeg(dir.path(name), &out));
        }
        EXPECT_EQ(out.meta.icc, in.tags.icc);
        EXPECT_EQ(out.meta.xmp, in.tags.xmp);
        EXPECT_EQ(out.meta.x_ppm, k300Dpi);
        EXPECT_EQ(out.meta.y_ppm, k300Dpi);
        // The EXIF block: the page's orientation, make and model in its main
        // directory, the EXIF and GPS directories behind it.
        const bytes& exif = out.meta.exif;
        ASSERT_GE(exif.size(), 8u);
        EXPECT_TRUE(exif[0] == 'I' && exif[1] == 'I' && exif[2] == 42);
        EXPECT_TRUE(contains(exif, kDate));
        EXPECT_TRUE(contains(exif, "Scanner Co"));
        const unsigned char orientation[] = {0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0};
        EXPECT_TRUE(contains(exif, std::string((const char*)orientation, sizeof orientation)));
    }
}

// A JPEG's JFIF density: its unit (1 dots per inch, 2 per centimetre) and
// its horizontal and vertical values; unit -1 without a JFIF segment.
struct jfif_density {
    int unit = -1;
    unsigned x = 0, y = 0;
};

jfif_density density_of(const bytes& jpeg) {
    jfif_density d;
    const std::string id("JFIF\0", 5);
    auto at = std::search(jpeg.begin(), jpeg.end(), id.begin(), id.end());
    if (at == jpeg.end() || jpeg.end() - at < 12) return d;
    size_t i = (size_t)(at - jpeg.begin()) + 7;  // behind the identifier and version
    d.unit = jpeg[i];
    d.x = (unsigned)jpeg[i + 1] << 8 | jpeg[i + 2];
    d.y = (unsigned)jpeg[i + 3] << 8 | jpeg[i + 4];
    return d;
}

struct density_case {
    const char* name;
    uint16_t unit;  // the TIFF's ResolutionUnit
    float x, y;     // its resolution
    int jfif_unit;  // what the JPEG states
    unsigned jfif_x, jfif_y;
};

// JFIF densities are whole numbers: the unit chosen is the one whose whole
// number lies nearest to the resolution.
const density_case kDensityCases[] = {
    {"dpi_96_as_per_cm", RESUNIT_CENTIMETER, 37.79f, 37.79f, 1, 96, 96},
    {"dpi_300_as_per_cm", RESUNIT_CENTIMETER, 118.11f, 118.11f, 1, 300, 300},
    {"whole_per_cm", RESUNIT_CENTIMETER, 40.0f, 40.0f, 2, 40, 40},
    {"dpi_72", RESUNIT_INCH, 72.0f, 72.0f, 1, 72, 72},
    {"dpi_unequal", RESUNIT_INCH, 300.0f, 150.0f, 1, 300, 150},
    {"dpi_600_by_96_as_per_cm", RESUNIT_CENTIMETER, 236.22f, 37.79f, 1, 600, 96},
};

TEST(TiffCarried, TheResolutionIntoJpegInTheUnitThatHoldsItNearest) {
    for (const density_case& c : kDensityCases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        tiff_page in = noise_page(19, 11, 3, 23, make_layout(COMPRESSION_NONE));
        in.tags.has_resolution = true;
        in.tags.unit = c.unit;
        in.tags.x_resolution = c.x;
        in.tags.y_resolution = c.y;
        ASSERT_TRUE(write_tiff(dir.path("in.tif"), {in}));
        run_result r = run_tool({dir.path("in.tif"), dir.path("out.jpg")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        jfif_density d = density_of(read_file(dir.path("out.jpg")));
        EXPECT_EQ(d.unit, c.jfif_unit);
        EXPECT_EQ(d.x, c.jfif_x);
        EXPECT_EQ(d.y, c.jfif_y);
    }
}

struct text_field_case {
    const char* name;
    uint32_t tag;
    const char* stored;   // the field's bytes in the TIFF
    const char* comment;  // the JPEG comment that carries it (UTF-8)
};

// TIFF's ASCII fields hold UTF-8 in practice and Latin-1 in older files
// (Photoshop's ImageDescription): a TIFF output keeps the bytes as they
// were, a JPEG carries the text as a UTF-8 comment.
const text_field_case kTextFieldCases[] = {
    {"latin1_description", TIFFTAG_IMAGEDESCRIPTION, "Caf\xe9 au lait", "Description: Caf\xc3\xa9 au lait"},
    {"utf8_description", TIFFTAG_IMAGEDESCRIPTION, "Caf\xc3\xa9 au lait", "Description: Caf\xc3\xa9 au lait"},
    {"latin1_artist", TIFFTAG_ARTIST, "J\xfcrgen M\xfcller", "Author: J\xc3\xbcrgen M\xc3\xbcller"},
    {"latin1_copyright", TIFFTAG_COPYRIGHT, "\xa9 1998 Studio", "Copyright: \xc2\xa9 1998 Studio"},
};

TEST(TiffCarried, ATextFieldOutsideAsciiStaysAsStoredAndReachesJpeg) {
    for (const text_field_case& c : kTextFieldCases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        tiff_page in = noise_page(19, 11, 3, 24, make_layout(COMPRESSION_NONE));
        in.tags.ascii = {{c.tag, c.stored}};
        ASSERT_TRUE(write_tiff(dir.path("in.tif"), {in}));
        run_result r = run_tool({dir.path("in.tif"), dir.path("out.tif")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<tiff_read> out;
        ASSERT_TRUE(read_tiff(dir.path("out.tif"), &out));
        bool found = false;
        for (const auto& a : out[0].page.tags.ascii) found = found || (a.first == c.tag && a.second == c.stored);
        EXPECT_TRUE(found);

        r = run_tool({dir.path("in.tif"), dir.path("out.jpg")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(contains(read_file(dir.path("out.jpg")), c.comment));
    }
}

TEST(TiffCarried, WhatOnlyATiffHoldsIsNamedInOneLine) {
    scratch_dir dir;
    tiff_page in = tagged_page(RESUNIT_NONE);  // an aspect ratio, no resolution
    in.tags.ascii.push_back({TIFFTAG_HOSTCOMPUTER, "scanner-pc"});
    ASSERT_TRUE(write_tiff(dir.path("in.tif"), {in}));
    run_result r = run_tool({dir.path("in.tif"), dir.path("out.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("zel-enhance: " + dir.path("out.png") +
                         ": TIFF fields not kept (a PNG has no place for them): a resolution "
                         "without a unit, page name, host computer\n"),
              std::string::npos)
        << r.err;
    coded_picture out;
    ASSERT_TRUE(read_png(dir.path("out.png"), &out));
    EXPECT_EQ(out.meta.x_ppm, 0u);
}

TEST(TiffCarried, FromPngAndJpegWhatTheyHold) {
    coded_picture p = noise_picture(29, 17, 3, 22);
    p.meta.icc = small_icc_profile(false);
    p.meta.exif = orientation_exif(6);
    p.meta.xmp = kXmp;
    p.meta.x_ppm = p.meta.y_ppm = k300Dpi;
    for (const char* name : {"in.png", "in.jpg"}) {
        SCOPED_TRACE(name);
        scratch_dir dir;
        bool png = std::string(name) == "in.png";
        write_file(dir.path(name), png ? png_bytes(p) : jpeg_bytes(p));
        run_result r = run_tool({dir.path(name), dir.path("out.tif")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<tiff_read> out;
        ASSERT_TRUE(read_tiff(dir.path("out.tif"), &out));
        const tiff_tags& t = out[0].page.tags;
        EXPECT_EQ(t.icc, p.meta.icc);
        EXPECT_EQ(t.xmp, p.meta.xmp);
        EXPECT_TRUE(t.has_resolution);
        EXPECT_EQ(t.unit, RESUNIT_INCH);
        EXPECT_FLOAT_EQ(t.x_resolution, 300.0f);
        EXPECT_EQ(t.orientation, 6);  // from the EXIF block's main directory
        if (png) {
            coded_picture expected;
            run_result e = run_tool({dir.path(name), dir.path("out.png")});
            ASSERT_EQ(e.exit_code, 0) << e.err;
            ASSERT_TRUE(read_png(dir.path("out.png"), &expected));
            EXPECT_TRUE(out[0].page.picture.samples == expected.samples);
        }
    }
}

}  // namespace
