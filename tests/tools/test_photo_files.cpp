// SPDX-License-Identifier: Apache-2.0
// zel-enhance with the formats of phones and the web: HEIC and AVIF (through
// libheif) and WebP (through libwebp) read and written, what they carry
// besides their pixels kept between them and PNG and JPEG, their rotation
// applied once, their limits checked before decoding, and damaged files
// refused in one line. The files are made and read back with libheif and
// libwebp directly; where vips is installed, the decoded pixels are also
// checked against what vips decodes from the same file.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/coded_files.h"
#include "tools/photo_files.h"
#include "tools/tool_harness.h"

using namespace tool_test;

namespace {

using bytes = std::vector<unsigned char>;

// Each output's XMP is compared with this whole string, so a conversion that reformatted or padded
// the packet would fail the tests.
const char kXmp[] = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">zel</x:xmpmeta>";

// A picture with a profile, EXIF (stating `orientation`) and XMP.
coded_picture labelled(uint32_t w, uint32_t h, int channels, int orientation = 1) {
    // The same arguments must give the same samples on every call: PhotoCarried builds this
    // picture a second time and compares its alpha with the tool's output.
    coded_picture p = noise_picture(w, h, channels, 11);
    // One and two channels take the true variant of the profile, three and four the false one. The
    // tests compare outputs with small_icc_profile(false), so they hold for pictures made here
    // with 3 or 4 channels.
    p.meta.icc = small_icc_profile(channels <= 2);
    p.meta.exif = orientation_exif(orientation);
    p.meta.xmp = kXmp;
    return p;
}

// The options as heif_making sets them by default; av1() below differs from them in one flag.
heif_making hevc() { return heif_making(); }
heif_making av1() {
    heif_making h;
    h.av1 = true;
    return h;
}
webp_making lossy() { return webp_making(); }
webp_making lossless() {
    webp_making w;
    w.lossless = true;
    return w;
}

// "in.heic" gives "heic". Without a dot, rfind returns npos, npos + 1 wraps to 0 and the whole
// name comes back, which then matches no known extension in read_any.
std::string extension_of(const std::string& name) { return name.substr(name.rfind('.') + 1); }

// Any output the tests read: PNG, JPEG, HEIF or WebP by its extension.
coded_picture read_any(const std::string& path, bool* lossless = nullptr) {
    // An extension outside the four handled below leaves `read` false and is reported like a file
    // that fails to decode. `lossless` goes to the WebP reader alone, so for the other formats the
    // caller's variable keeps the value it had.
    coded_picture p;
    std::string ext = extension_of(path);
    bool read = false;
    if (ext == "png") read = read_png(path, &p);
    else if (ext == "jpg") read = read_jpeg(path, &p);
    else if (ext == "heic" || ext == "avif") read = read_heif(path, &p);
    else if (ext == "webp") read = read_webp(path, &p, lossless);
    // A function that returns a picture cannot use ASSERT_TRUE, which returns without a value. The
    // failure is recorded here and the caller goes on with whatever `p` holds by then.
    EXPECT_TRUE(read) << path;
    return p;
}

// The tool's PNG output for a file, and for a PNG that holds `shown` (what a
// decoder made of that file): equal samples mean the tool read the file's
// pixels as that decoder does.
void expect_read_as(const scratch_dir& dir, const std::string& input, const coded_picture& shown) {
    // The tool changes the pixels it reads, so its output cannot be compared with a decoder's
    // samples directly. Sending the decoder's picture through the tool as well gives both sides
    // the same processing, and what difference remains comes from reading the input. This needs
    // the tool to give equal output for equal pixels.
    write_file(dir.path("shown.png"), png_bytes(shown));
    run_result a = run_tool({input, dir.path("from_file.png")});
    run_result b = run_tool({dir.path("shown.png"), dir.path("from_shown.png")});
    // A failed ASSERT leaves this helper only; the test that called it runs on.
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    coded_picture x = read_any(dir.path("from_file.png"));
    coded_picture y = read_any(dir.path("from_shown.png"));
    EXPECT_EQ(x.width, y.width);
    EXPECT_EQ(x.height, y.height);
    EXPECT_EQ(x.channels, y.channels);
    // Comparing inside EXPECT_TRUE keeps a failure to this one message instead of a print of
    // sample values.
    EXPECT_TRUE(x.samples == y.samples) << "the pixels differ from the decoder's";
}

// ------------------------------------------------- what the files carry

struct carry_case {
    const char* name;
    // A function rather than the bytes themselves, so a file is coded when its own test runs and
    // not while the table of cases is being set up.
    std::function<bytes()> input;
    const char* input_name;
    const char* output_name;
    int channels;  // of the output
    // Read only where the output is a WebP; in the other rows it is false and has no effect.
    bool lossless; // a WebP output coded losslessly
};

// GoogleTest calls this when it reports a parameter. A struct that holds a std::function has no
// printed form of its own, and without this the report would show its raw bytes.
void PrintTo(const carry_case& c, std::ostream* os) { *os << c.name; }

class PhotoCarried : public ::testing::TestWithParam<carry_case> {};

// The inputs are made by labelled with its default orientation of 1, so nothing is turned: the
// size stays 48 x 32 and the EXIF has to come out byte for byte as it went in.
TEST_P(PhotoCarried, ProfileExifAndXmpAndAlpha) {
    const carry_case& c = GetParam();
    scratch_dir dir;
    write_file(dir.path(c.input_name), c.input());
    run_result r = run_tool({dir.path(c.input_name), dir.path(c.output_name)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Silence is part of the check: where something is not kept, the tool says so in a line on
    // standard error, as the PhotoNoted cases show.
    EXPECT_EQ(r.err, "");
    bool lossless = false;
    coded_picture out = read_any(dir.path(c.output_name), &lossless);
    EXPECT_EQ(out.width, 48u);
    EXPECT_EQ(out.height, 32u);
    EXPECT_EQ(out.channels, c.channels);
    // The false variant fits each row, since the inputs have 3 or 4 channels.
    EXPECT_EQ(out.meta.icc, small_icc_profile(false));
    EXPECT_EQ(out.meta.exif, orientation_exif(1));
    EXPECT_EQ(out.meta.xmp, kXmp);
    if (extension_of(c.output_name) == "webp") {
        EXPECT_EQ(lossless, c.lossless);
    }
    // Alpha passes through unchanged (a lossless coding on the way).
    if (c.channels == 4) {
        // Samples are interleaved, so the alpha of pixel n is at index 4n + 3: index 3 for pixel
        // 0, 7 for pixel 1. The ASSERT stops at the first difference rather than reporting up to
        // 1536 of them.
        coded_picture in = labelled(48, 32, 4);
        for (size_t i = 3; i < in.samples.size(); i += 4)
            ASSERT_EQ(out.samples[i], in.samples[i]) << "alpha of pixel " << i / 4;
    }
}

// The last argument turns a row's name into part of the test's name, so a name may hold letters,
// digits and underscores only and must not occur twice in the table.
INSTANTIATE_TEST_SUITE_P(
    Table, PhotoCarried,
    ::testing::Values(
        carry_case{"heic_to_png", [] { return heif_bytes(labelled(48, 32, 3), hevc()); },
                   "in.heic", "out.png", 3, false},
        carry_case{"avif_to_jpeg", [] { return heif_bytes(labelled(48, 32, 3), av1()); },
                   "in.avif", "out.jpg", 3, false},
        carry_case{"heic_to_webp", [] { return heif_bytes(labelled(48, 32, 3), hevc()); },
                   "in.heic", "out.webp", 3, false},
        carry_case{"webp_to_heic", [] { return webp_bytes(labelled(48, 32, 3), lossy()); },
                   "in.webp", "out.heic", 3, false},
        carry_case{"lossless_webp_alpha_to_webp",
                   [] { return webp_bytes(labelled(48, 32, 4), lossless()); }, "in.webp",
                   "out.webp", 4, true},
        carry_case{"lossy_webp_to_webp", [] { return webp_bytes(labelled(48, 32, 3), lossy()); },
                   "in.webp", "out.webp", 3, false},
        carry_case{"lossless_webp_alpha_to_png",
                   [] { return webp_bytes(labelled(48, 32, 4), lossless()); }, "in.webp",
                   "out.png", 4, false},
        carry_case{"png_to_avif", [] { return png_bytes(labelled(48, 32, 3)); }, "in.png",
                   "out.avif", 3, false},
        carry_case{"jpeg_to_heic", [] { return jpeg_bytes(labelled(48, 32, 3)); }, "in.jpg",
                   "out.heic", 3, false},
        carry_case{"png_to_webp", [] { return png_bytes(labelled(48, 32, 3)); }, "in.png",
                   "out.webp", 3, false}),
    [](const ::testing::TestParamInfo<carry_case>& info) { return std::string(info.param.name); });

// ------------------------------------------------- rotation and mirroring

struct turn_case {
    const char* name;
    std::function<bytes()> input;
    const char* input_name;
    const char* output_name;
    // The inputs are stored as 48 x 32. Orientations 5, 6 and 8 swap the sides to 32 x 48 once
    // applied, while the mirroring of 2 leaves them. The WebP row keeps 48 x 32 because its turn
    // stays in the EXIF.
    uint32_t width, height;  // of the picture as shown
    // 1 where the turn has moved into the pixels or into the HEIF's own rotation, so that a viewer
    // does not apply it again; the input's number where the EXIF is still the one place that
    // states it.
    int exif_orientation;    // what the output's EXIF states
};

void PrintTo(const turn_case& c, std::ostream* os) { *os << c.name; }

class PhotoTurned : public ::testing::TestWithParam<turn_case> {};

// For a quarter turn the size tells one application from none or two: with orientation 6, a 48 x
// 32 picture left alone or turned twice is 48 x 32 again, and only a single turn gives 32 x 48.
// The EXIF then shows whether a viewer would add another.
TEST_P(PhotoTurned, OnceAndOnlyOnce) {
    const turn_case& c = GetParam();
    scratch_dir dir;
    write_file(dir.path(c.input_name), c.input());
    run_result r = run_tool({dir.path(c.input_name), dir.path(c.output_name)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    coded_picture out = read_any(dir.path(c.output_name));
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
    EXPECT_EQ(out.meta.exif, orientation_exif(c.exif_orientation));
}

// Sets the HEIF's own rotation or mirroring, apart from the EXIF. The rows below that use it give
// labelled the same number, so their files state one turn in two places.
heif_making turned(int orientation) {
    heif_making h;
    h.orientation = orientation;
    return h;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhotoTurned,
    ::testing::Values(
        // libheif turns the pixels; the EXIF orientation must not turn them again.
        turn_case{"heic_rotated_to_png", [] { return heif_bytes(labelled(48, 32, 3, 6), turned(6)); },
                  "in.heic", "out.png", 32, 48, 1},
        turn_case{"heic_mirrored_rotated_to_jpeg",
                  [] { return heif_bytes(labelled(48, 32, 3, 5), turned(5)); }, "in.heic", "out.jpg",
                  32, 48, 1},
        // The EXIF orientation of a JPEG becomes the HEIF's own rotation.
        turn_case{"jpeg_exif_rotated_to_heic", [] { return jpeg_bytes(labelled(48, 32, 3, 6)); },
                  "in.jpg", "out.heic", 32, 48, 1},
        turn_case{"png_exif_mirrored_to_avif", [] { return png_bytes(labelled(48, 32, 3, 2)); },
                  "in.png", "out.avif", 48, 32, 1},
        // WebP has no rotation of its own: the EXIF orientation stays.
        turn_case{"webp_exif_rotated_to_png", [] { return webp_bytes(labelled(48, 32, 3, 6), lossy()); },
                  "in.webp", "out.png", 48, 32, 6},
        turn_case{"heic_rotated_to_heic", [] { return heif_bytes(labelled(48, 32, 3, 8), turned(8)); },
                  "in.heic", "out.heic", 32, 48, 1}),
    [](const ::testing::TestParamInfo<turn_case>& info) { return std::string(info.param.name); });

// ------------------------------------------------- pixels as the decoders give them

struct pixel_case {
    // One table serves two suites: PhotoPixels compares with libheif and libwebp called directly,
    // PhotoPixelsAsVips with the vips program. A row added to pixel_cases runs in both.
    const char* name;
    std::function<bytes()> input;
    const char* input_name;
    const char* note;  // the one line on standard error, or ""
};

void PrintTo(const pixel_case& c, std::ostream* os) { *os << c.name; }

// The odd sizes reach the edges where halved chroma has no full pair of pixels: 61 x 37 needs 31 x
// 19 chroma samples, the last column and row covering a single pixel. A reader that rounds down or
// interpolates differently there shows up in the comparison.
std::vector<pixel_case> pixel_cases() {
    // The lambdas that use these locals capture them by copy, with [=]. They are called long after
    // this function has returned, so a capture by reference would dangle.
    heif_making thumb = hevc(), pair = hevc(), mirrored = turned(4);
    thumb.thumbnail = true;
    // Counts the pictures besides the first, so 1 makes the "2 pictures" of the expected line;
    // `frames` below counts them all, 3 for "3 animation frames".
    pair.more_pictures = 1;
    webp_making animation = lossless();
    animation.frames = 3;
    return {
        {"heic_rgb", [] { return heif_bytes(noise_picture(61, 37, 3, 1), hevc()); }, "in.heic", ""},
        {"heic_rgba", [] { return heif_bytes(noise_picture(61, 37, 4, 2), hevc()); }, "in.heic", ""},
        {"avif_rgb", [] { return heif_bytes(noise_picture(61, 37, 3, 3), av1()); }, "in.avif", ""},
        {"avif_gray", [] { return heif_bytes(noise_picture(33, 20, 1, 4), av1()); }, "in.avif", ""},
        {"heic_flipped", [=] { return heif_bytes(noise_picture(61, 37, 3, 5), mirrored); },
         "in.heic", ""},
        {"heic_rotated", [] { return heif_bytes(noise_picture(61, 37, 3, 12), turned(6)); },
         "in.heic", ""},
        {"heic_with_thumbnail", [=] { return heif_bytes(noise_picture(200, 120, 3, 6), thumb); },
         "in.heic", "the thumbnail is not kept (it shows the picture unenhanced)"},
        {"heic_two_pictures", [=] { return heif_bytes(noise_picture(40, 30, 3, 7), pair); },
         "in.heic", "only the primary of its 2 pictures is read"},
        {"webp_lossy", [] { return webp_bytes(noise_picture(61, 37, 3, 8), lossy()); }, "in.webp", ""},
        {"webp_lossy_alpha", [] { return webp_bytes(noise_picture(61, 37, 4, 9), lossy()); },
         "in.webp", ""},
        {"webp_lossless_alpha", [] { return webp_bytes(noise_picture(61, 37, 4, 10), lossless()); },
         "in.webp", ""},
        {"webp_animation", [=] { return webp_bytes(noise_picture(30, 20, 3, 11), animation); },
         "in.webp", "only the first of its 3 animation frames is read"},
    };
}

class PhotoPixels : public ::testing::TestWithParam<pixel_case> {};

// First the pixels, through expect_read_as, which looks at the exit codes but not at what a
// successful run prints. The tool is then run once more on the same input to check its standard
// error.
TEST_P(PhotoPixels, AreTheLibrarysDecodingWithOneLineForWhatIsLeft) {
    const pixel_case& c = GetParam();
    scratch_dir dir;
    const std::string input = dir.path(c.input_name);
    write_file(input, c.input());
    coded_picture shown;
    if (extension_of(c.input_name) == "webp") ASSERT_TRUE(read_webp(input, &shown, nullptr));
    else ASSERT_TRUE(read_heif(input, &shown));
    expect_read_as(dir, input, shown);
    run_result r = run_tool({input, dir.path("out.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(line_count(r.err), std::string(c.note).empty() ? 0u : 1u) << r.err;
    // For a row without a note, find returns 0 and this holds for any text; there the line count
    // above is the real check.
    EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, PhotoPixels, ::testing::ValuesIn(pixel_cases()),
                         [](const ::testing::TestParamInfo<pixel_case>& info) {
                             return std::string(info.param.name);
                         });

// The same files against vips, which decodes with the same libraries.
class PhotoPixelsAsVips : public ::testing::TestWithParam<pixel_case> {};

TEST_P(PhotoPixelsAsVips, AreWhatVipsDecodes) {
    // The shell returns a non-zero status when it finds no vips, so the test is skipped on such a
    // machine instead of failing.
    if (std::system("vips --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "vips is not installed";
    const pixel_case& c = GetParam();
    scratch_dir dir;
    const std::string input = dir.path(c.input_name);
    write_file(input, c.input());
    // The single quotes keep a space in the scratch path from splitting an argument. What vips
    // prints is dropped, and its exit status decides whether the picture can be compared.
    const std::string command = "vips copy '" + input + "' '" + dir.path("vips.png") + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    coded_picture shown;
    ASSERT_TRUE(read_png(dir.path("vips.png"), &shown));
    if (shown.channels == 1) {  // vips keeps a gray AVIF gray: as R = G = B
        // expect_read_as also compares channel counts, and the tool's output for a gray AVIF has
        // the three channels of an RGB picture. The copy keeps the width and height; the loop
        // reads from `shown` while it fills `rgb`, turning a sample of 90 into 90, 90, 90 and the
        // 660 samples of the 33 x 20 picture into 1980.
        coded_picture rgb = shown;
        rgb.channels = 3;
        rgb.samples.clear();
        for (unsigned char v : shown.samples) rgb.samples.insert(rgb.samples.end(), {v, v, v});
        shown = rgb;
    }
    expect_read_as(dir, input, shown);
}

INSTANTIATE_TEST_SUITE_P(Table, PhotoPixelsAsVips, ::testing::ValuesIn(pixel_cases()),
                         [](const ::testing::TestParamInfo<pixel_case>& info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------- lines about what is not kept

struct note_case {
    const char* name;
    std::function<bytes()> input;
    const char* input_name;
    const char* output_name;
    const char* note;
};

void PrintTo(const note_case& c, std::ostream* os) { *os << c.name; }

heif_making described(bool av1_coded) {
    heif_making h;
    h.av1 = av1_coded;
    // Switches the colour description on. The 9 and 16 below turn up again in the expected note,
    // in the cICP bytes and in the code points read back from the AVIF files, so they have to
    // change together.
    h.nclx = true;
    h.primaries = 9;  // BT.2020
    h.transfer = 16;  // PQ
    return h;
}

heif_making ten_bit() {
    heif_making h;
    h.bit_depth = 10;
    return h;
}

// A picture whose ICC profile libpng finds wrong in two ways (a rendering
// intent of 7, a PCS illuminant of zero), each a warning of its own.
coded_picture with_doubly_damaged_profile() {
    coded_picture p = noise_picture(40, 30, 3, 23);
    // Everything starts at zero, and the bytes set below make the header pass for a profile up to
    // the two damaged fields. The illuminant is damaged simply by staying zero.
    p.meta.icc.assign(200, 0);
    // The length is a big-endian 32-bit number in bytes 0 to 3, so 200 fits in the last of them.
    // It has to equal the size assigned above, or the profile would be refused for its length
    // before the two intended warnings.
    p.meta.icc[3] = 200;  // its length
    p.meta.icc[8] = 2;    // version 2
    std::memcpy(&p.meta.icc[12], "mntrRGB XYZ ", 12);
    std::memcpy(&p.meta.icc[36], "acsp", 4);
    // The lowest byte of the big-endian rendering intent, whose defined values run from 0 to 3.
    p.meta.icc[67] = 7;
    return p;
}

class PhotoNoted : public ::testing::TestWithParam<note_case> {};

// `note` is a part of the line, so finding it does not show that it stands alone; the count does.
// For the doubly damaged profile this means that libpng's two warnings must come out as a single
// line.
TEST_P(PhotoNoted, InOneLine) {
    const note_case& c = GetParam();
    scratch_dir dir;
    write_file(dir.path(c.input_name), c.input());
    run_result r = run_tool({dir.path(c.input_name), dir.path(c.output_name)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhotoNoted,
    ::testing::Values(
        note_case{"ten_bit_heic", [] { return heif_bytes(noise_picture(40, 30, 3, 1), ten_bit()); },
                  "in.heic", "out.png", "10-bit samples are reduced to 8 bits"},
        note_case{"damaged_profile_into_png",
                  [] { return webp_bytes(with_doubly_damaged_profile(), lossless()); }, "in.webp", "out.png",
                  "PNG: profile 'ICC profile': "},
        note_case{"code_points_into_jpeg",
                  [] { return heif_bytes(noise_picture(40, 30, 3, 2), described(true)); }, "in.avif",
                  "out.jpg",
                  "the colour description (nclx: primaries 9, transfer 16) is not kept (a JPEG has "
                  "no place for it)"},
        note_case{"code_points_into_webp",
                  [] { return heif_bytes(noise_picture(40, 30, 3, 3), described(true)); },
                  "in.avif", "out.webp", "(a WebP has no place for it)"},
        note_case{"resolution_into_heic",
                  [] {
                      coded_picture p = noise_picture(40, 30, 3, 4);
                      p.meta.x_ppm = p.meta.y_ppm = 11811;
                      return png_bytes(p);
                  },
                  "in.png", "out.heic", "the resolution is not kept (a HEIF has no place for it)"},
        note_case{"resolution_into_webp",
                  [] {
                      coded_picture p = noise_picture(40, 30, 3, 5);
                      p.meta.x_ppm = p.meta.y_ppm = 11811;
                      return png_bytes(p);
                  },
                  "in.png", "out.webp", "the resolution is not kept (a WebP has no place for it)"}),
    [](const ::testing::TestParamInfo<note_case>& info) { return std::string(info.param.name); });

// A smooth picture, which coding with halved chroma keeps closely.
coded_picture gradient(uint32_t w, uint32_t h) {
    // The samples stay within a byte for x up to 107, y up to 75 and x + y up to 200. At the 64 x
    // 48 used below the extremes are 40 + 126 = 166, 30 + 141 = 171 and 200 - 63 - 47 = 90. A
    // larger picture would wrap around and gain hard edges, and the coding would no longer keep it
    // closely.
    coded_picture p;
    p.width = w;
    p.height = h;
    p.channels = 3;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            p.samples.insert(p.samples.end(), {(unsigned char)(40 + 2 * x), (unsigned char)(30 + 3 * y),
                                               (unsigned char)(200 - x - y)});
    return p;
}

// A 10-bit picture comes out as its 8-bit rounding, within what the coding loses.
TEST(PhotoDepth, TenBitSamplesRoundToTheirEightBitValues) {
    scratch_dir dir;
    coded_picture p = gradient(64, 48);
    heif_making h = ten_bit();
    // A high quality keeps the coding's own loss small, so the 36 dB asked for below leaves room
    // for that loss but not for samples scaled wrongly on the way from 10 bits to 8.
    h.quality = 100;
    write_file(dir.path("in.heic"), heif_bytes(p, h));
    write_file(dir.path("in.png"), png_bytes(p));
    ASSERT_EQ(run_tool({dir.path("in.heic"), dir.path("a.png")}).exit_code, 0);
    ASSERT_EQ(run_tool({dir.path("in.png"), dir.path("b.png")}).exit_code, 0);
    EXPECT_GT(psnr(read_any(dir.path("b.png")), read_any(dir.path("a.png"))), 36.0);
}

// The code points of a HEIF go into a PNG's cICP chunk (matrix 0, full
// range: the PNG holds R,G,B) and into an AVIF's colour box, also from
// that PNG.
TEST(PhotoCodePoints, BecomeCicpInPngAndStayInAvif) {
    scratch_dir dir;
    write_file(dir.path("in.avif"), heif_bytes(noise_picture(40, 30, 3, 13), described(true)));
    ASSERT_EQ(run_tool({dir.path("in.avif"), dir.path("out.png")}).exit_code, 0);
    bytes png = read_file(dir.path("out.png"));
    // The whole start of the chunk: its length of 4, its type, then primaries 9, transfer 16,
    // matrix 0 and the full-range flag 1. Searching for the length and type along with the values
    // keeps a chance match in the compressed pixels out of the question for practical purposes.
    const unsigned char cicp[] = {0, 0, 0, 4, 'c', 'I', 'C', 'P', 9, 16, 0, 1};
    EXPECT_NE(std::search(png.begin(), png.end(), cicp, cicp + sizeof cicp), png.end());
    ASSERT_EQ(run_tool({dir.path("in.avif"), dir.path("out.avif")}).exit_code, 0);
    uint8_t primaries = 0, transfer = 0;
    ASSERT_TRUE(heif_code_points(dir.path("out.avif"), &primaries, &transfer));
    EXPECT_EQ(primaries, 9);
    EXPECT_EQ(transfer, 16);
    // And from the PNG's cICP chunk back into an AVIF, without a line.
    run_result r = run_tool({dir.path("out.png"), dir.path("back.avif")});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // Cleared so that the values from the first AVIF cannot pass for those of the second.
    primaries = transfer = 0;
    ASSERT_TRUE(heif_code_points(dir.path("back.avif"), &primaries, &transfer));
    EXPECT_EQ(primaries, 9);
    EXPECT_EQ(transfer, 16);
}

// ------------------------------------------------- refused input

struct refusal_case {
    const char* name;
    std::function<bytes()> input;
    const char* input_name;
    std::vector<std::string> options;
    // The entries that end in an opening bracket leave open the reason that follows it.
    const char* message;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

// Takes a copy, so a caller can go on using its own bytes. `keep` must not exceed the size: resize
// would then add zeros instead of cutting.
bytes cut(bytes b, size_t keep) {
    b.resize(keep);
    return b;
}

// A HEIF whose 'ispe' properties (libheif writes more than one) state this size.
bytes heif_declaring(uint32_t width, uint32_t height) {
    // Only the stated size is changed afterwards; the coded picture stays 40 x 30. A refusal for
    // size therefore has to come from the header, not from what the decoder produces.
    bytes b = heif_bytes(noise_picture(40, 30, 3, 14), hevc());
    const char ispe[] = "ispe";
    int found = 0;
    // Bytes are overwritten in place, so the iterators stay valid. Stepping one byte past the
    // start of a match lets the search go on to the next one instead of finding the same again.
    for (auto at = b.begin(); (at = std::search(at, b.end(), ispe, ispe + 4)) != b.end(); ++at) {
        size_t i = (size_t)(at - b.begin()) + 8;  // behind the version and flags
        for (int k = 0; k < 4; ++k) {
            // Big-endian, highest byte first: 60000 is written as 00 00 EA 60, the width in the
            // first four bytes and the height in the next four.
            b[i + k] = (unsigned char)(width >> (24 - 8 * k));
            b[i + 4 + k] = (unsigned char)(height >> (24 - 8 * k));
        }
        ++found;
    }
    // Without a match the file would be returned unchanged and a test would run on a valid
    // picture, so this failure points at the maker of the file rather than at the tool.
    EXPECT_GT(found, 0);
    return b;
}

// A lossless WebP whose header states 16384 x 16384 (14 bits less one each).
bytes webp_declaring_16384_square() {
    bytes b = webp_bytes(noise_picture(40, 30, 3, 15), lossless());
    // RIFF header (12), chunk header (8), signature byte 0x2F, then the sizes.
    const uint32_t bits = 16383u | 16383u << 14 | (uint32_t)(b[24] & 0xF0) << 24;
    // WebP stores these 32 bits lowest byte first, the reverse of the HEIF sizes above.
    b[21] = (unsigned char)bits;
    b[22] = (unsigned char)(bits >> 8);
    b[23] = (unsigned char)(bits >> 16);
    b[24] = (unsigned char)(bits >> 24);
    return b;
}

// The chosen limits sit right at the edge: 40 x 30 is 1200 pixels against a limit of 1199. The
// sizes in the patched headers are far over theirs: 16384 x 16384 is 268435456 pixels against
// 200000000, and 1000 x 1000 is a million against 10000. The brand alone is a complete 16-byte
// 'ftyp' box with nothing after it.
std::vector<refusal_case> refusal_cases() {
    return {
        {"heic_cut_in_half", [] { bytes b = heif_bytes(noise_picture(64, 64, 3, 1), hevc());
                                  return cut(b, b.size() / 2); },
         "in.heic", {}, "not a valid HEIF file ("},
        {"avif_cut_in_half", [] { bytes b = heif_bytes(noise_picture(64, 64, 3, 2), av1());
                                  return cut(b, b.size() / 2); },
         "in.avif", {}, "not a valid HEIF file ("},
        {"heif_brand_alone",
         [] { return bytes{0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0}; },
         "in.heic", {}, "not a valid HEIF file ("},
        {"webp_cut_in_half", [] { bytes b = webp_bytes(noise_picture(64, 64, 3, 3), lossy());
                                  return cut(b, b.size() / 2); },
         "in.webp", {}, "not a valid WebP file ("},
        {"webp_lossless_cut", [] { bytes b = webp_bytes(noise_picture(64, 64, 3, 4), lossless());
                                   // Only the last 40 bytes go, so the header and the start of the
                                   // coded data are still whole, unlike in the files cut in half.
                                   return cut(b, b.size() - 40); },
         "in.webp", {}, "not a valid WebP file ("},
        {"webp_header_alone", [] { return cut(webp_bytes(noise_picture(64, 64, 3, 5), lossy()), 20); },
         "in.webp", {}, "not a valid WebP file ("},
        {"heic_declaring_60000_square", [] { return heif_declaring(60000, 60000); }, "in.heic", {},
         "image too large ("},
        {"heic_declaring_no_size", [] { return heif_declaring(0, 0); }, "in.heic", {},
         "not a valid HEIF file"},
        {"heic_declaring_beyond_a_chosen_limit", [] { return heif_declaring(1000, 1000); },
         "in.heic", {"--max-pixels", "10000"}, "image too large ("},
        {"webp_declaring_16384_square", webp_declaring_16384_square, "in.webp", {},
         "image too large (16384 x 16384 pixels, more than the limit of 200000000"},
        {"heic_over_a_chosen_limit", [] { return heif_bytes(noise_picture(40, 30, 3, 6), hevc()); },
         "in.heic", {"--max-pixels", "1199"}, "image too large (40 x 30 pixels, more than the limit of 1199"},
        {"webp_over_a_chosen_limit", [] { return webp_bytes(noise_picture(40, 30, 3, 7), lossy()); },
         "in.webp", {"--max-pixels", "1199"}, "image too large (40 x 30 pixels, more than the limit of 1199"},
        {"heic_beyond_the_memory_budget",
         [] { return heif_bytes(noise_picture(40, 30, 3, 8), hevc()); }, "in.heic",
         {"--max-memory", "1M"}, "image too large for the memory budget"},
        {"webp_beyond_the_memory_budget",
         [] { return webp_bytes(noise_picture(40, 30, 3, 9), lossless()); }, "in.webp",
         {"--max-memory", "1M"}, "image too large for the memory budget"},
    };
}

class PhotoRefused : public ::testing::TestWithParam<refusal_case> {};

// The three output names stand for a PNG, a HEIF and a WebP, so the refusal is asked for whichever
// writer would have come next.
TEST_P(PhotoRefused, WithOneLineNamingTheFileAndNoOutput) {
    const refusal_case& c = GetParam();
    expect_refused(c.input(), c.input_name, c.options, c.message, {"out.png", "out.heic", "out.webp"});
}

INSTANTIATE_TEST_SUITE_P(Table, PhotoRefused, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<refusal_case>& info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------- structures that decode to more than they state

// Each input is refused from its header, in one line with the reason in it
// (libheif's and its decoders' words included), with the default budget and
// with --max-memory 64M, holding no more than a few MiB while it is refused
// (the peak resident size, read from outside as /usr/bin/time -v reads it).
// The first four were found by fuzzing (fuzz/crashers/, which the fuzz
// targets' replays run too); the last two are made from them.
struct structure_case {
    const char* name;
    std::function<bytes()> input;
    std::vector<std::string> options;
    // Expected right behind the input's path and ": ", so it is the start of the tool's message
    // and not just any part of it.
    const char* message;
};

void PrintTo(const structure_case& c, std::ostream* os) { *os << c.name; }

bytes crasher(const char* name) { return read_file(std::string(ZEL_CRASHERS_DIR) + "/" + name); }

// `b` with its `index`th 'ispe' property (from 0) stating this size.
bytes with_ispe(bytes b, int index, uint32_t width, uint32_t height) {
    const char ispe[] = "ispe";
    auto at = b.begin();
    // Each pass steps over one match. For index 1 the first search finds property 0, the body
    // moves one byte on, and the second search finds property 1 and stops with i equal to index.
    // The test for the end comes first in the condition, so `at` is never moved beyond it.
    for (int i = 0; (at = std::search(at, b.end(), ispe, ispe + 4)) != b.end() && i < index; ++i) ++at;
    EXPECT_NE(at, b.end());
    // EXPECT_NE records the failure but does not stop, and without this return the writes below
    // would land outside the vector.
    if (at == b.end()) return b;
    const size_t k = (size_t)(at - b.begin()) + 8;  // behind the version and flags
    for (int n = 0; n < 4; ++n) {
        b[k + n] = (unsigned char)(width >> (24 - 8 * n));
        b[k + 4 + n] = (unsigned char)(height >> (24 - 8 * n));
    }
    return b;
}

// The first three have a grid and an 'ispe' that disagree. The last two rows write the grid's own
// size into that 'ispe', so the two agree and the pixel limit has to refuse them: 32767 x 32767 is
// 1073676289 pixels against 100000000, and 21065 x 17990 is 378959350 against 200000000.
std::vector<structure_case> structure_cases() {
    // In these files, items 1 and 3 are 64 x 64 tiles, 2 the primary grid
    // and 4 the alpha grid; 'ispe' 1 is the primary's and 3 the alpha's.
    // clang-format off
    return {
        {"alpha_grid_of_21065_x_17990", [] { return crasher("fuzz_read_heif-alpha-grid-21065x17990"); }, {},
         "not a valid HEIF file (the grid of its alpha picture states a canvas of 21065 x 17990, its 'ispe' "
         "24 x 16)"},
        {"alpha_grid_of_32767_square", [] { return crasher("fuzz_read_heif-alpha-grid-32767x32767"); }, {},
         "not a valid HEIF file (the grid of its alpha picture states a canvas of 32767 x 32767, its 'ispe' "
         "24 x 16)"},
        {"primary_grid_of_32767_square", [] { return crasher("fuzz_read_heif-primary-grid-32767x32767"); }, {},
         "not a valid HEIF file (the grid of its picture states a canvas of 32767 x 32767, its 'ispe' 24 x 16)"},
        {"decoder_message", [] { return crasher("fuzz_read_heif-stray-decoder-message"); }, {},
         "damaged HEIF picture (Decoder plugin generated an error: Unspecified: Unknown OBU type 10 of size 42)"},
        {"grid_beyond_max_pixels",
         [] { return with_ispe(crasher("fuzz_read_heif-primary-grid-32767x32767"), 1, 32767, 32767); },
         {"--max-pixels", "100000000"}, "image too large (32767 x 32767 pixels, more than the limit of 100000000"},
        {"alpha_larger_than_the_picture",
         [] { return with_ispe(crasher("fuzz_read_heif-alpha-grid-21065x17990"), 3, 21065, 17990); }, {},
         "image too large (its alpha picture: 21065 x 17990 pixels, more than the limit of 200000000"},
    };
    // clang-format on
}

class HeifStructure : public ::testing::TestWithParam<structure_case> {};

TEST_P(HeifStructure, RefusedFromTheHeaderInOneLineAndAFewMiB) {
    const structure_case& c = GetParam();
    // The empty entry stands for a run without --max-memory, so the refusal is shown not to depend
    // on a small budget.
    for (const char* budget : {"", "64M"}) {
        SCOPED_TRACE(*budget ? budget : "default budget");
        scratch_dir dir;
        write_file(dir.path("in.heic"), c.input());
        std::vector<std::string> args = c.options;
        if (*budget) args.insert(args.end(), {"--max-memory", budget});
        args.insert(args.end(), {dir.path("in.heic"), dir.path("out.jpg")});
        // The second argument asks the harness to measure the peak memory that is checked below.
        run_result r = run_tool(args, true);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(dir.path("in.heic") + ": " + c.message), std::string::npos) << r.err;
        // A peak of 0 would mean that nothing was measured, and would pass the upper limit below
        // unnoticed.
        EXPECT_GT(r.peak_kib, 0u);
        // 32 MiB leaves room for the program itself but not for a decoded canvas: 21065 x 17990 at
        // a single byte per pixel is already about 361 MiB.
        EXPECT_LT(r.peak_kib, 32u * 1024) << "peak resident size in KiB";
        // The input must be the only entry left, which rules out a partial output as well as a
        // temporary file.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.heic"});
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HeifStructure, ::testing::ValuesIn(structure_cases()),
                         [](const ::testing::TestParamInfo<structure_case>& info) {
                             return std::string(info.param.name);
                         });

// A primary item that is a thumbnail ('pitm' naming an item with a 'thmb'
// reference) gives the picture it is the thumbnail of, as vips and
// heif-info show it: the same output as the file that names the picture.
TEST(HeifPrimary, NamingAThumbnailGivesThePictureItIsTheThumbnailOf) {
    scratch_dir dir;
    heif_making normal = hevc(), swapped = hevc();
    // Both files hold the thumbnail; they differ only in which item is named as the primary.
    normal.thumbnail = swapped.thumbnail = swapped.thumbnail_primary = true;
    const coded_picture p = noise_picture(200, 120, 3, 21);
    write_file(dir.path("normal.heic"), heif_bytes(p, normal));
    write_file(dir.path("swapped.heic"), heif_bytes(p, swapped));
    run_result a = run_tool({dir.path("normal.heic"), dir.path("normal.png")});
    run_result b = run_tool({dir.path("swapped.heic"), dir.path("swapped.png")});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_NE(b.err.find("its primary item is a thumbnail: the picture it is the thumbnail of is read"),
              std::string::npos)
        << b.err;
    // Compares the complete PNG files, so anything carried besides the pixels has to be equal too.
    EXPECT_EQ(read_file(dir.path("swapped.png")), read_file(dir.path("normal.png")));
    coded_picture out = read_any(dir.path("swapped.png"));
    // Equal outputs alone would also come about if both runs had read the thumbnail. The full size
    // of 200 x 120 rules that out.
    EXPECT_EQ(out.width, 200u);
    EXPECT_EQ(out.height, 120u);
    // An `if` instead of a skip: the checks above hold without vips, and skipping would report the
    // whole test as not run.
    if (std::system("vips --version > /dev/null 2>&1") == 0) {
        const std::string command = "vips copy '" + dir.path("swapped.heic") + "' '" + dir.path("vips.png") +
                                    "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        coded_picture shown;
        ASSERT_TRUE(read_png(dir.path("vips.png"), &shown));
        EXPECT_EQ(shown.width, 200u);
        EXPECT_EQ(shown.height, 120u);
    }
}

// The 'Exif' item as writers lay it out: the EXIF is kept wherever its
// offset field points, or right behind that field when the offset points
// elsewhere (as vips reads it).
struct exif_item_case {
    const char* name;
    // The offset is big-endian and counts from behind its own four bytes. 0, 0, 0, 6 before "Exif"
    // and two zeros steps over those six bytes to the TIFF header, while 0, 0, 1, 0 is 256 and
    // points past the end of the item.
    bytes offset_and_header;  // the 4-byte offset field and what stands before the TIFF header
    bool kept;
};

void PrintTo(const exif_item_case& c, std::ostream* os) { *os << c.name; }

class HeifExifItem : public ::testing::TestWithParam<exif_item_case> {};

TEST_P(HeifExifItem, KeptWhereItsTiffHeaderIs) {
    const exif_item_case& c = GetParam();
    heif_making how = hevc();
    // The row's bytes come first and the EXIF, which begins with its TIFF header, is appended, so
    // the item is stored exactly as the row lays it out.
    how.exif_item = c.offset_and_header;
    const bytes exif = orientation_exif(1);
    how.exif_item.insert(how.exif_item.end(), exif.begin(), exif.end());
    scratch_dir dir;
    write_file(dir.path("in.heic"), heif_bytes(noise_picture(40, 30, 3, 22), how));
    run_result r = run_tool({dir.path("in.heic"), dir.path("out.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    coded_picture out = read_any(dir.path("out.png"));
    // An item that is kept comes out without the offset field and without the "Exif" header, as
    // the bare EXIF bytes and with no line printed. One without a TIFF header costs only the EXIF:
    // the run still succeeds, says so, and the output has none.
    if (c.kept) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(out.meta.exif, exif);
    } else {
        EXPECT_NE(r.err.find("the EXIF data is not kept (no TIFF header where its offset points)"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(out.meta.exif.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeifExifItem,
    ::testing::Values(
        exif_item_case{"offset_to_the_tiff_header", {0, 0, 0, 0}, true},
        exif_item_case{"offset_past_an_exif_header", {0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0}, true},
        exif_item_case{"offset_at_an_exif_header", {0, 0, 0, 0, 'E', 'x', 'i', 'f', 0, 0}, true},
        exif_item_case{"offset_counted_from_the_item_start", {0, 0, 0, 4, 'E', 'x', 'i', 'f', 0, 0}, true},
        exif_item_case{"offset_beyond_the_item", {0, 0, 1, 0, 'E', 'x', 'i', 'f', 0, 0}, true},
        exif_item_case{"no_tiff_header_anywhere", {0, 0, 0, 2, 'x', 'x', 'x', 'x'}, false}),
    [](const ::testing::TestParamInfo<exif_item_case>& info) { return std::string(info.param.name); });

// ------------------------------------------------- outputs beyond the formats' sizes

struct too_large_case {
    const char* name;
    uint32_t width, height;
    const char* output_name;
    const char* message;
};

void PrintTo(const too_large_case& c, std::ostream* os) { *os << c.name; }

class PhotoOutputRefused : public ::testing::TestWithParam<too_large_case> {};

TEST_P(PhotoOutputRefused, WithOneLineAndNoFile) {
    const too_large_case& c = GetParam();
    scratch_dir dir;
    // The other side is only 2 pixels, so even 32769 x 2 is just 65538 pixels. The general pixel
    // limit is far away, and the refusal has to come from the output format's limit on a side.
    write_file(dir.path("in.png"), png_bytes(noise_picture(c.width, c.height, 3, 17)));
    run_result r = run_tool({dir.path("in.png"), dir.path(c.output_name)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.png"});
}

// Each row is one pixel over the limit its message names, in width or in height.
INSTANTIATE_TEST_SUITE_P(
    Table, PhotoOutputRefused,
    ::testing::Values(
        too_large_case{"webp_wider_than_16383", 16384, 2, "out.webp",
                       "image too large for a WebP file (at most 16383 pixels a side)"},
        too_large_case{"heic_taller_than_32768", 2, 32769, "out.heic",
                       "image too large for a HEIF file (at most 32768 pixels a side)"},
        too_large_case{"avif_wider_than_32768", 32769, 2, "out.avif",
                       "image too large for an AVIF file (at most 32768 pixels a side)"}),
    [](const ::testing::TestParamInfo<too_large_case>& info) { return std::string(info.param.name); });

// ------------------------------------------------- what re-encoding loses

struct quality_case {
    const char* name;
    const char* sample;  // in samples/
    const char* output_name;
    std::vector<std::string> options;
    double min_psnr;  // of the output against the enhanced pixels (a PNG output)
};

void PrintTo(const quality_case& c, std::ostream* os) { *os << c.name; }

class PhotoQuality : public ::testing::TestWithParam<quality_case> {};

TEST_P(PhotoQuality, KeepsTheEnhancedPixels) {
    const quality_case& c = GetParam();
    scratch_dir dir;
    const std::string sample = std::string(ZEL_SAMPLES_DIR) + "/" + c.sample;
    std::vector<std::string> args = {sample, dir.path(c.output_name)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_EQ(run_tool(args).exit_code, 0);
    // The same sample written as PNG, which loses nothing, gives the enhanced pixels themselves.
    // Measuring against them instead of the sample leaves the enhancement out of the figure, so
    // `min_psnr` judges the output's coding alone.
    ASSERT_EQ(run_tool({sample, dir.path("enhanced.png")}).exit_code, 0);
    coded_picture enhanced = read_any(dir.path("enhanced.png"));
    coded_picture out = read_any(dir.path(c.output_name));
    EXPECT_GE(psnr(enhanced, out), c.min_psnr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhotoQuality,
    ::testing::Values(quality_case{"photo_heic", "coffee.png", "out.heic", {}, 36.0},
                      quality_case{"photo_avif", "coffee.png", "out.avif", {}, 36.0},
                      quality_case{"photo_webp", "coffee.png", "out.webp", {}, 36.0},
                      quality_case{"retina_heic", "retina.jpg", "out.heic", {}, 36.0},
                      quality_case{"retina_avif", "retina.jpg", "out.avif", {}, 36.0},
                      quality_case{"retina_webp", "retina.jpg", "out.webp", {}, 36.0}),
    [](const ::testing::TestParamInfo<quality_case>& info) { return std::string(info.param.name); });

// A lossless WebP stays lossless (the enhanced pixels exactly) unless a
// quality is asked for; --quality governs the lossy formats.
TEST(PhotoQualityOption, LosslessUnlessAskedAndSmallerWhenLower) {
    scratch_dir dir;
    write_file(dir.path("in.webp"), webp_bytes(noise_picture(64, 48, 3, 16), lossless()));
    ASSERT_EQ(run_tool({dir.path("in.webp"), dir.path("out.webp")}).exit_code, 0);
    ASSERT_EQ(run_tool({dir.path("in.webp"), dir.path("out.png")}).exit_code, 0);
    bool coded_lossless = false;
    coded_picture webp = read_any(dir.path("out.webp"), &coded_lossless);
    EXPECT_TRUE(coded_lossless);
    EXPECT_TRUE(webp.samples == read_any(dir.path("out.png")).samples);
    // Asking for a quality has to switch a lossless input to lossy coding.
    ASSERT_EQ(run_tool({dir.path("in.webp"), dir.path("q.webp"), "--quality", "60"}).exit_code, 0);
    // `coded_lossless` is still true from the first reading, so the expectation below can pass
    // only if reading this file sets it to false.
    read_any(dir.path("q.webp"), &coded_lossless);
    EXPECT_FALSE(coded_lossless);
    for (const char* ext : {"heic", "avif", "webp"}) {
        SCOPED_TRACE(ext);
        std::string high = dir.path(std::string("high.") + ext), low = dir.path(std::string("low.") + ext);
        ASSERT_EQ(run_tool({dir.path("in.webp"), high, "--quality", "95"}).exit_code, 0);
        ASSERT_EQ(run_tool({dir.path("in.webp"), low, "--quality", "20"}).exit_code, 0);
        // Only the order of the sizes is checked, since the exact ones depend on the encoders.
        EXPECT_LT(read_file(low).size(), read_file(high).size());
    }
}

// ------------------------------------------------- a folder of phone photos

TEST(PhotoFolder, EveryFileEnhancedAndTheDamagedOneNamed) {
    scratch_dir dir;
    std::string in = dir.path("in"), out = dir.path("out");
    // Only the input folder is made here; the output folder is left for the tool to create.
    ASSERT_EQ(std::system(("mkdir '" + in + "'").c_str()), 0);
    write_file(in + "/a.heic", heif_bytes(labelled(48, 32, 3, 6), turned(6)));
    write_file(in + "/b.avif", heif_bytes(labelled(48, 32, 4), av1()));
    write_file(in + "/c.webp", webp_bytes(labelled(48, 32, 3), lossy()));
    // Made without labelled's profile, EXIF and XMP, as this file is meant to be refused and never
    // gets as far as the checks on what is carried.
    bytes damaged = heif_bytes(noise_picture(48, 32, 3, 1), hevc());
    write_file(in + "/d.heic", cut(damaged, damaged.size() / 2));
    run_result r = run_tool({"-o", out, "-j", "2", in});
    // One damaged file makes the whole run exit with 1, yet the other three must still be written.
    // EXPECT rather than ASSERT lets the test go on to look at them.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("d.heic: not a valid HEIF file"), std::string::npos) << r.err;
    for (const char* name : {"a.heic", "b.avif", "c.webp"}) {
        SCOPED_TRACE(name);
        coded_picture p = read_any(out + "/" + name);
        EXPECT_EQ(p.meta.xmp, kXmp);
        EXPECT_EQ(p.meta.icc, small_icc_profile(false));
    }
    // The damaged input must leave no file under its name, where a partial one could pass for a
    // finished picture.
    EXPECT_FALSE(file_exists(out + "/d.heic"));
}

}  // namespace
