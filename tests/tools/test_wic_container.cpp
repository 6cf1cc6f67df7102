// SPDX-License-Identifier: Apache-2.0
// The container pieces of the Windows tool's PNG and JPEG files
// (tools/io/wic_common.cpp), which need no Windows: the metadata read from a
// file as stored, and the splice that puts it into an encoder's output as the
// encoder writes it. The encoders are stood in for by libpng and libjpeg
// files that carry metadata of their own, which the splice must replace;
// the results are read back with libpng and libjpeg.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/coded_files.h"
#include "tools/tool_harness.h"
#include "wic_common.h"

using namespace tool_test;
using zel_tool::picture_meta;
using zel_tool::wic::container_splicer;

namespace {

using bytes = std::vector<unsigned char>;

coded_meta coded_of(const picture_meta& m) {
    coded_meta c;
    c.icc = m.icc;
    c.exif = m.exif;
    c.xmp = m.xmp;
    c.x_ppm = m.x_ppm;
    c.y_ppm = m.y_ppm;
    return c;
}

picture_meta meta_for(int channels, uint32_t ppm, int orientation) {
    picture_meta m;
    m.icc = small_icc_profile(channels < 3);
    m.exif = orientation_exif(orientation);
    m.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">" + std::to_string(orientation) + "</x:xmpmeta>";
    m.x_ppm = m.y_ppm = ppm;
    return m;
}

// What the splice gives when the encoder's stream arrives `step` bytes at a time.
bytes spliced(container_splicer::format kind, const bytes& head, const bytes& tail, const bytes& stream,
              size_t step, bool* clean) {
    container_splicer splicer(kind, head, tail);
    bytes out;
    for (size_t at = 0; at < stream.size(); at += step) {
        size_t n = std::min(step, stream.size() - at);
        if (!splicer.take(stream.data() + at, n, &out)) {
            *clean = false;
            return out;
        }
    }
    *clean = splicer.finished_cleanly();
    return out;
}

// Reads a file's metadata the way the Windows source does.
picture_meta read_back(const bytes& file, bool png, std::vector<std::string>* notes) {
    picture_meta m;
    std::FILE* f = std::tmpfile();
    if (!f) {
        ADD_FAILURE() << "no temporary file";
        return m;
    }
    std::fwrite(file.data(), 1, file.size(), f);
    if (png) {
        zel_tool::wic::png_layout layout;
        zel_tool::wic::read_png_chunks(f, &layout, &m, notes);
    } else {
        zel_tool::wic::jpeg_layout layout;
        zel_tool::wic::read_jpeg_segments(f, &layout, &m, notes);
    }
    std::fclose(f);
    return m;
}

const size_t kSteps[] = {1, 2, 3, 7, 13, 64, 1000000};

struct png_case {
    int channels;
    int bits;
};

class WicPngSplice : public ::testing::TestWithParam<png_case> {};

// The encoder's chunks (a profile, EXIF, XMP and a resolution of its own)
// give way to the picture's, whatever sizes the stream is written in, and
// the file reads back with libpng: the same samples, the picture's metadata.
TEST_P(WicPngSplice, PutsThePicturesMetadataInPlaceOfTheEncoders) {
    const png_case c = GetParam();
    coded_picture encoder = noise_picture(23, 17, c.channels, 5);
    encoder.meta = coded_of(meta_for(c.channels, 2835, 3));
    const bytes stream = png_bytes(encoder, c.bits);
    picture_meta wanted = meta_for(c.channels, 11811, 6);
    std::vector<std::string> notes;
    zel_tool::wic::png_additions add = zel_tool::wic::png_chunks_for(wanted, c.channels < 3, &notes);
    EXPECT_TRUE(notes.empty());
    scratch_dir dir;
    bytes first;
    for (size_t step : kSteps) {
        SCOPED_TRACE("written " + std::to_string(step) + " bytes at a time");
        bool clean = false;
        bytes out = spliced(container_splicer::format::png, add.before_idat, add.after_idat, stream, step, &clean);
        EXPECT_TRUE(clean);
        if (first.empty()) first = out;
        EXPECT_EQ(out, first);
    }
    write_file(dir.path("out.png"), first);
    coded_picture back;
    ASSERT_TRUE(read_png(dir.path("out.png"), &back));
    coded_picture original;
    write_file(dir.path("in.png"), stream);
    ASSERT_TRUE(read_png(dir.path("in.png"), &original));
    EXPECT_EQ(back.samples, original.samples);
    EXPECT_EQ(back.meta, coded_of(wanted));
    // And the Windows source reads the same metadata from it.
    std::vector<std::string> read_notes;
    EXPECT_EQ(coded_of(read_back(first, true, &read_notes)).exif, wanted.exif);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Layouts, WicPngSplice, ::testing::Values(
    png_case{1, 8}, png_case{2, 8}, png_case{3, 8}, png_case{4, 8}, png_case{3, 16}));
// clang-format on

class WicJpegSplice : public ::testing::TestWithParam<int> {};

// The same for a JPEG: the encoder's APP segments go, the picture's JFIF
// resolution, EXIF, XMP and profile come, and the scan data is untouched.
TEST_P(WicJpegSplice, PutsThePicturesSegmentsInPlaceOfTheEncoders) {
    const int channels = GetParam();
    coded_picture encoder = noise_picture(29, 21, channels, 8);
    encoder.meta = coded_of(meta_for(channels, 2835, 2));
    const bytes stream = jpeg_bytes(encoder, 90);
    picture_meta wanted = meta_for(channels, 11811, 7);
    std::vector<std::string> notes;
    const bytes head = zel_tool::wic::jpeg_segments_for(wanted, channels == 1, &notes);
    EXPECT_TRUE(notes.empty());
    scratch_dir dir;
    bytes first;
    for (size_t step : kSteps) {
        SCOPED_TRACE("written " + std::to_string(step) + " bytes at a time");
        bool clean = false;
        bytes out = spliced(container_splicer::format::jpeg, head, bytes(), stream, step, &clean);
        EXPECT_TRUE(clean);
        if (first.empty()) first = out;
        EXPECT_EQ(out, first);
    }
    write_file(dir.path("out.jpg"), first);
    write_file(dir.path("in.jpg"), stream);
    coded_picture back, original;
    ASSERT_TRUE(read_jpeg(dir.path("out.jpg"), &back));
    ASSERT_TRUE(read_jpeg(dir.path("in.jpg"), &original));
    EXPECT_EQ(back.samples, original.samples);
    EXPECT_EQ(back.meta, coded_of(wanted));
}

INSTANTIATE_TEST_SUITE_P(Layouts, WicJpegSplice, ::testing::Values(1, 3));

// What the Windows source reads from a file as stored is what libpng and
// libjpeg wrote into it.
TEST(WicContainerRead, ReadsTheMetadataLibpngAndLibjpegWrote) {
    struct read_case {
        bool png;
        int channels;
    };
    const read_case cases[] = {{true, 1}, {true, 2}, {true, 3}, {true, 4}, {false, 1}, {false, 3}};
    for (const read_case& c : cases) {
        SCOPED_TRACE(std::string(c.png ? "PNG" : "JPEG") + ", " + std::to_string(c.channels) + " channels");
        coded_picture p = noise_picture(9, 7, c.channels, 2);
        picture_meta m = meta_for(c.channels, 11811, 5);
        p.meta = coded_of(m);
        std::vector<std::string> notes;
        picture_meta read = read_back(c.png ? png_bytes(p) : jpeg_bytes(p), c.png, &notes);
        if (c.png) read.icc = m.icc;  // a PNG's profile comes from the codec's colour context
        EXPECT_EQ(coded_of(read), p.meta);
        EXPECT_TRUE(notes.empty()) << notes.front();
    }
}

// A stream that is not the container expected is refused, not passed on.
TEST(WicContainerSplice, RefusesAStreamOfAnotherFormat) {
    struct refusal_case {
        container_splicer::format kind;
        bytes stream;
    };
    const refusal_case cases[] = {
        {container_splicer::format::png, {0xFF, 0xD8, 0xFF, 0xE0, 0, 16}},
        {container_splicer::format::jpeg, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
        {container_splicer::format::jpeg, {0xFF, 0xD8, 0x12, 0x34}},  // no marker after SOI
    };
    for (const refusal_case& c : cases) {
        bool clean = true;
        spliced(c.kind, bytes(), bytes(), c.stream, 1, &clean);
        EXPECT_FALSE(clean);
    }
}

}  // namespace
