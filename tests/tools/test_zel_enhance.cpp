// SPDX-License-Identifier: Apache-2.0
// zel-enhance end to end: the built tool is run on small generated files.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_images.h"
#include "tools/bmp_samples.h"
#include "tools/tool_harness.h"

using namespace tool_test;

namespace {

// Whether the tool, and the tests' own decoders, handle PNG or JPEG.
bool build_reads(const char* format) {
    // The tool is run once, on the first call, and its version text serves later calls. The format
    // name is looked for as a substring of that text, so it must be spelled as the tool spells it.
    static const std::string version = run_tool({"--version"}).out;
    if (version.find(format) == std::string::npos) return false;
#if !defined(ZEL_TEST_PNG)
    // Without the matching macro the tests have no decoder of their own for the format, so it
    // counts as not handled even when the tool lists it.
    if (std::string(format) == "PNG") return false;
#endif
#if !defined(ZEL_TEST_JPEG)
    if (std::string(format) == "JPEG") return false;
#endif
    return true;
}

// GTEST_SKIP returns from the enclosing function, so this works only directly in a test body and
// has to come before the work it guards. The name must be a string literal, because it is joined
// to the message by literal concatenation.
#define REQUIRE_FORMAT(name) \
    if (!build_reads(name)) GTEST_SKIP() << "zel-enhance was built without " name

// Replaces the words IN, OUT and DIR in the arguments by paths in `dir`.
std::vector<std::string> expand(const std::vector<std::string>& args, const scratch_dir& dir,
                                const std::string& input, const std::string& output) {
    std::vector<std::string> out;
    // Each argument is copied, because it is edited in place while the table's own strings must
    // stay as they are. The search is case-sensitive, so lower-case option names pass through
    // untouched, while "OUT.png" becomes the output path followed by ".png".
    for (std::string a : args) {
        for (const auto& [word, value] :
             {std::pair<std::string, std::string>{"IN", input}, {"OUT", output},
              {"DIR", dir.root}}) {
            // Past each replacement: a scratch folder's random name may
            // itself contain IN, OUT or DIR.
            for (size_t at = a.find(word); at != std::string::npos;
                 at = a.find(word, at + value.size()))
                a.replace(at, word.size(), value);
        }
        out.push_back(a);
    }
    return out;
}

// The default of 11 x 9 pixels is relied on elsewhere: the rect_outside case expects the words "11
// x 9 image", and its rectangle 5,0,12,4 fails only because 12 exceeds the width.
zt::bitmap small_bitmap(zt::pixel_format f = zt::pixel_format::bgr24, int32_t height = 9) {
    return zt::make_bitmap(f, 11, height, zt::pattern::noise, 7);
}

// The header is changed after the pixels were generated, so the bits keep the layout of the
// unchanged header. That is how a case gets a single wrong field in an otherwise ordinary file.
std::vector<unsigned char> bmp_with(const std::function<void(BITMAPINFOHEADER*)>& change,
                                    zt::pixel_format f = zt::pixel_format::bgr24) {
    zt::bitmap b = small_bitmap(f);
    change(b.hdr());
    return bmp_bytes(b);
}

// ---------------------------------------------------------------- bad input

struct bad_case {
    // Also used unchanged as the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::function<std::vector<unsigned char>()> input;  // null: no input file
    // Name of the input inside the scratch folder. When an input is written, the same name is the
    // only entry expected there after the run.
    const char* input_name;
    // Passed through expand() first. The output path has no extension of its own, so a case picks
    // the output format by what it writes after OUT.
    std::vector<std::string> args;
    // 1 when a file is refused or cannot be written, 2 for a command-line error. It also decides
    // how many lines are expected on the error stream.
    int exit_code;
    const char* message;
    // Expanded in the same way as the arguments, so values such as "OUT.gif" or "DIR/both.gif"
    // work too. An empty string turns the check off.
    const char* named_file;  // "IN", "OUT" or "" for command-line errors
    const char* needs;       // file format the build must have, or ""
};

std::vector<unsigned char> text_bytes(const char* text) {
    return std::vector<unsigned char>(text, text + std::strlen(text));
}

// The table is built once and returned by reference. The inputs are functions rather than bytes,
// so a file's content is generated only when its test runs, not when the tests are registered.
const std::vector<bad_case>& bad_cases() {
    static const std::vector<bad_case> cases = {
        {"missing_input", nullptr, "in.bmp", {"IN", "OUT.png"}, 1, "unreadable", "IN", ""},
        {"empty_file", [] { return std::vector<unsigned char>(); }, "in.bmp", {"IN", "OUT.bmp"},
         1, "not an image", "IN", ""},
        {"text_file", [] { return text_bytes("just some words\n"); }, "in.png",
         {"IN", "OUT.bmp"}, 1, "not an image", "IN", ""},
        {"bmp_truncated",
         [] {
             // A row of 11 pixels takes 33 bytes, padded to 36, so 9 rows need 324 bytes. Cutting
             // 10 off the end leaves 314, while the headers still describe the whole picture.
             std::vector<unsigned char> file = bmp_bytes(small_bitmap());
             file.resize(file.size() - 10);
             return file;
         },
         "in.bmp", {"IN", "OUT.bmp"}, 1, "truncated BMP", "IN", ""},
        {"bmp_negative_width",
         [] { return bmp_with([](BITMAPINFOHEADER* h) { h->biWidth = -h->biWidth; }); }, "in.bmp",
         {"IN", "OUT.bmp"}, 1, "negative width", "IN", ""},
        {"png_corrupt",
         [] {
             // The signature is intact, so the file is taken for a PNG and reaches the PNG
             // decoder. What follows cannot be a chunk: its length field would read 0x42424242,
             // far more than the 40 bytes present.
             std::vector<unsigned char> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
             b.insert(b.end(), 40, 0x42);
             return b;
         },
         "in.png", {"IN", "OUT.bmp"}, 1, "not a valid PNG", "IN", "PNG"},
        {"jpeg_corrupt",
         [] {
             // The start marker and the first segment marker are in order, so the file is taken
             // for a JPEG. The segment length then reads 0x4242, which is 16962 bytes, with only
             // 40 in the file.
             std::vector<unsigned char> b = {0xFF, 0xD8, 0xFF, 0xE0};
             b.insert(b.end(), 40, 0x42);
             return b;
         },
         "in.jpg", {"IN", "OUT.bmp"}, 1, "not a valid JPEG", "IN", "JPEG"},
        // Bitmaps that the tool reads but the library refuses.
        {"alloc_refuses_bgrx32", [] { return bmp_bytes(small_bitmap(zt::pixel_format::bgrx32)); },
         "in.bmp", {"IN", "OUT.bmp", "--api", "alloc"}, 1, "rejected by the library", "IN", ""},
        {"alloc_refuses_bitfields",
         [] { return bmp_bytes(small_bitmap(zt::pixel_format::bgr24)); }, "in.bmp",
         {"IN", "OUT.bmp", "--api", "alloc", "--as", "bitfields32"}, 1,
         "rejected by the library", "IN", ""},
        {"planes_not_one", [] { return bmp_with([](BITMAPINFOHEADER* h) { h->biPlanes = 2; }); },
         "in.bmp", {"IN", "OUT.bmp"}, 1, "rejected by the library", "IN", ""},
        {"bitfields_24_bit",
         [] {
             zt::bitmap b = small_bitmap();
             b.hdr()->biCompression = BI_BITFIELDS;
             // The three masks are put where a BI_BITFIELDS header has them, straight after its 40
             // bytes. The file is therefore complete, and what is left to refuse is the
             // combination of masks with 24-bit pixels.
             uint32_t masks[3] = {0xFF0000u, 0xFF00u, 0xFFu};
             b.header.insert(b.header.end(), reinterpret_cast<unsigned char*>(masks),
                             reinterpret_cast<unsigned char*>(masks) + 12);
             return bmp_bytes(b);
         },
         "in.bmp", {"IN", "OUT.bmp"}, 1, "rejected by the library", "IN", ""},
        {"rect_outside", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.bmp", "--rect", "5,0,12,4"}, 1, "does not lie inside the 11 x 9 image", "IN",
         ""},
        {"rect_negative", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.bmp", "--rect", "-1,0,4,4"}, 1, "does not lie inside", "IN", ""},
        {"rect_reversed", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.bmp", "--rect", "4,0,2,4"}, 1, "does not lie inside", "IN", ""},
        {"output_folder_missing", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "DIR/no/such/folder/out.bmp"}, 1, "cannot write", "DIR/no/such/folder/out.bmp",
         ""},
        {"empty_image_as_png",
         [] { return bmp_bytes(zt::make_bitmap(zt::pixel_format::bgr24, 0, 5)); }, "in.bmp",
         {"IN", "OUT.png"}, 1, "no pixels", "OUT.png", "PNG"},
        // Command-line errors.
        {"unknown_option", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.bmp", "--sharper"}, 2, "unknown option '--sharper'", "", ""},
        {"unknown_format", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.bmp", "--as", "bgr16"}, 2, "unknown pixel format 'bgr16'", "", ""},
        {"bad_masks", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.bmp", "--as", "bitfields:FF,FF00"}, 2, "unknown pixel format", "", ""},
        {"bad_rect", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.bmp", "--rect", "1,2,3"}, 2, "--rect needs four integers", "", ""},
        {"rect_with_ex", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.bmp", "--rect", "0,0,2,2", "--api", "ex"}, 2, "--rect works only with", "",
         ""},
        {"unknown_api", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.bmp", "--api", "ex3"}, 2, "unknown --api 'ex3'", "", ""},
        {"unknown_extension", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.gif"}, 2, "unknown output format", "OUT.gif", ""},
        {"unknown_compare_extension", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.bmp", "--compare", "DIR/both.gif"}, 2, "unknown output format",
         "DIR/both.gif", ""},
        {"compare_is_output", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.bmp", "--compare", "OUT.bmp"}, 2, "--compare needs a file other than OUTPUT",
         "", ""},
        {"bad_quality", [] { return bmp_bytes(small_bitmap()); }, "in.bmp",
         {"IN", "OUT.jpg", "--quality", "101"}, 2, "--quality needs", "", ""},
        {"one_file_only", [] { return bmp_bytes(small_bitmap()); }, "in.bmp", {"IN"}, 2,
         "expected INPUT and OUTPUT", "", ""},
    };
    return cases;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages. Without it the parameter would be shown as a dump of raw bytes.
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<bad_case> {};

// Each case runs in a scratch folder of its own, so the listing at the end shows everything the
// run left behind. The checks on the text are EXPECTs, so one failing run reports all its
// differences together.
TEST_P(BadInput, FailsWithOneClearLineAndWritesNothing) {
    const bad_case& c = GetParam();
    // A build without the decoder would fail with a different message, so the case is skipped
    // rather than compared.
    if (*c.needs && !build_reads(c.needs)) GTEST_SKIP() << "built without " << c.needs;
    scratch_dir dir;
    std::string input = dir.path(c.input_name);
    std::string output = dir.path("out");
    // A null function leaves the file unwritten, which is how the missing_input case names a path
    // that does not exist.
    if (c.input) write_file(input, c.input());
    std::vector<std::string> args = expand(c.args, dir, input, output);

    run_result r = run_tool(args);

    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Searching backwards from position 0 can match only at the very start, so this is a "starts
    // with" test.
    EXPECT_EQ(r.err.rfind("zel-enhance: ", 0), 0u) << r.err;
    if (*c.named_file) {
        // The path has to be followed by a colon and a space, so it must appear as the subject of
        // the message and not merely somewhere in its wording.
        std::string file = expand({c.named_file}, dir, input, output)[0];
        EXPECT_NE(r.err.find(file + ": "), std::string::npos) << r.err;
    }
    // A command-line error is expected to print a second line after the message. A file error
    // prints just the one.
    EXPECT_EQ(line_count(r.err), c.exit_code == 2 ? 2u : 1u) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Nothing is left in the folder but the input: no output, no temporary.
    std::vector<std::string> expected;
    // The expected list has at most one entry, so the order in which the folder is listed does not
    // matter. For missing_input it stays empty.
    if (c.input) expected.push_back(c.input_name);
    EXPECT_EQ(dir.entries(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(bad_cases()),
                         [](const ::testing::TestParamInfo<bad_case>& info) {
                             return std::string(info.param.name);
                         });

// Malformed BMP files: one line naming the file and the reason, exit 1, and
// nothing written. The pixel limit is lifted so that the reader's own checks
// of the sizes against the file are the ones that refuse.
class MalformedBmpFile : public ::testing::TestWithParam<bmp_samples::malformed_case> {};

TEST_P(MalformedBmpFile, FailsWithOneClearLineAndWritesNothing) {
    const bmp_samples::malformed_case& c = GetParam();
    scratch_dir dir;
    write_file(dir.path("in.bmp"), c.file());

    run_result r =
        run_tool({dir.path("in.bmp"), dir.path("out.bmp"), "--max-pixels", "unlimited"});

    EXPECT_EQ(r.exit_code, 1) << r.err;
    // Stricter than the check in BadInput: the full path must come directly after the tool's name,
    // at the start of the error text.
    EXPECT_EQ(r.err.rfind("zel-enhance: " + dir.path("in.bmp") + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedBmpFile,
                         ::testing::ValuesIn(bmp_samples::malformed_cases()),
                         [](const ::testing::TestParamInfo<bmp_samples::malformed_case>& info) {
                             return std::string(info.param.name);
                         });

// The run fails on the same refusal as the alloc_refuses_bgrx32 case, after a valid input has been
// read and with a writable output path. This shows that the old file is not truncated or removed
// before a result exists.
TEST(FailedRun, LeavesAnExistingOutputAsItWas) {
    scratch_dir dir;
    write_file(dir.path("in.bmp"), bmp_bytes(small_bitmap(zt::pixel_format::bgrx32)));
    write_file(dir.path("out.bmp"), text_bytes("earlier result"));
    run_result r = run_tool({dir.path("in.bmp"), dir.path("out.bmp"), "--api", "alloc"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_file(dir.path("out.bmp")), text_bytes("earlier result"));
    // Just the input and the earlier output: a temporary file left by the failed run would make a
    // third entry.
    EXPECT_EQ(dir.entries().size(), 2u);
}

TEST(Help, IsPrintedWithoutArgumentsAndNamesEveryOption) {
    run_result none = run_tool({});
    run_result help = run_tool({"--help"});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(none.out, help.out);
    // The list is kept by hand and matched by substring, so a new option is covered only once it
    // is added here.
    for (const char* word : {"--api", "alloc", "ex2", "--rect", "--as", "-topdown", "-bottomup",
                             "bitfields565", "bitfields:R,G,B", "zel32", "--compare",
                             "--max-pixels", "unlimited", "--max-memory", "--lenient", "--png-level", "stream",
                             "--quality", "--verbose", ".png", ".jpg", ".bmp"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// --help and --version name the same file formats of the build.
TEST(Help, NamesTheFileFormatsThatVersionNames) {
    const std::string help = run_tool({"--help"}).out, version = run_tool({"--version"}).out;
    const std::string help_key = "File formats of this build: ", version_key = "file formats: ";
    const size_t h = help.find(help_key), v = version.find(version_key);
    // These must stop the test, because both offsets are used in arithmetic below. With npos,
    // adding the key's length would wrap round to a small position and cut out unrelated text.
    ASSERT_NE(h, std::string::npos) << help;
    ASSERT_NE(v, std::string::npos) << version;
    // Takes the text from the end of the key to the end of its line. Should the line have no
    // newline, the length becomes a huge number, which substr limits to the end of the string.
    std::string listed = help.substr(h + help_key.size(), help.find('\n', h) - h - help_key.size());
    std::string named = version.substr(v + version_key.size(), version.find('\n', v) - v - version_key.size());
    // The help separates the names by a comma and a space, the version text by a space alone:
    // "BMP, PNG" becomes "BMP PNG". Each pass removes one comma, so the loop ends.
    for (size_t at; (at = listed.find(", ")) != std::string::npos;) listed.replace(at, 2, " ");
    EXPECT_EQ(listed, named);
    EXPECT_EQ(named.rfind("BMP", 0), 0u) << named;
}

// ---------------------------------------------------------------- pixel formats

// The picture with only the top bits of each channel (red, green, blue) kept:
// what a field of that many bits holds.
picture quantised(picture p, int red_bits, int green_bits, int blue_bits) {
    int bits[3] = {red_bits, green_bits, blue_bits};
    // Samples are stored red, green, blue, so i % 3 selects the channel. With 5 bits the low byte
    // of the mask is 0xF8, and a sample of 183 becomes 176; with 8 bits it stays unchanged. Counts
    // above 8 would give a negative shift, so a wider field has to be entered as 8.
    for (size_t i = 0; i < p.rgb.size(); ++i)
        p.rgb[i] = (unsigned char)(p.rgb[i] & (0xFF << (8 - bits[i % 3])));
    return p;
}

struct format_case {
    // The format word for --as, without the row order, which the test appends. It also forms part
    // of the test's name.
    const char* as;
    uint16_t bit_count;
    uint32_t compression;
    // Red, green, blue. They are compared only when the compression is BI_BITFIELDS, so the zeros
    // of the other formats are never checked.
    uint32_t masks[3];
    int channel_bits[3];  // bits of each channel that the format keeps
};

// The entry "bitfields:FF,FF00,FF0000" has red in the low byte, the reverse of bitfields32, so
// mixing up the mask order shows as swapped colours. The 10-bit fields are listed as 8 bits
// because they hold an 8-bit sample whole. The 565 and 555 layouts still use 32-bit pixels.
std::vector<format_case> format_cases() {
    return {
        {"bgr24", 24, BI_RGB, {0, 0, 0}, {8, 8, 8}},
        {"rgb24", 24, ZEL_COMPRESSION_RGB, {0, 0, 0}, {8, 8, 8}},
        {"bgrx32", 32, BI_RGB, {0, 0, 0}, {8, 8, 8}},
        {"zel32", 32, ZEL_COMPRESSION_RGB, {0, 0, 0}, {8, 8, 8}},
        {"bitfields32", 32, BI_BITFIELDS, {0xFF0000u, 0xFF00u, 0xFFu}, {8, 8, 8}},
        {"bitfields:FF,FF00,FF0000", 32, BI_BITFIELDS, {0xFFu, 0xFF00u, 0xFF0000u}, {8, 8, 8}},
        {"bitfields101010", 32, BI_BITFIELDS, {0x3FF00000u, 0xFFC00u, 0x3FFu}, {8, 8, 8}},
        {"bitfields565", 32, BI_BITFIELDS, {0xF800u, 0x7E0u, 0x1Fu}, {5, 6, 5}},
        {"bitfields555", 32, BI_BITFIELDS, {0x7C00u, 0x3E0u, 0x1Fu}, {5, 5, 5}},
    };
}

void PrintTo(const format_case& c, std::ostream* os) { *os << c.as; }

class FormatRoundTrip
    : public ::testing::TestWithParam<std::tuple<format_case, const char*>> {};

// The library works on the picture, not on its bytes: handing the same
// picture in any pixel format and row order gives the same enhanced picture,
// written back in that format and order.
TEST_P(FormatRoundTrip, GivesTheSamePictureAsBgr24) {
    const format_case& f = std::get<0>(GetParam());
    std::string order = std::get<1>(GetParam());
    scratch_dir dir;
    // The picture is cut down to what the format can hold before either run. Otherwise the narrow
    // formats would lose low bits on the way in, and the library would be given a different
    // picture from the one in the bgr24 reference run.
    picture source = quantised(picture_of(zt::make_bitmap(zt::pixel_format::bgr24, 13, 10,
                                                          zt::pattern::noise, 3)),
                               f.channel_bits[0], f.channel_bits[1], f.channel_bits[2]);
    write_file(dir.path("in.bmp"), bmp_bytes(bitmap_of(source, false)));

    run_result ref = run_tool({dir.path("in.bmp"), dir.path("ref.bmp"), "--as", "bgr24"});
    ASSERT_EQ(ref.exit_code, 0) << ref.err;
    std::string as = std::string(f.as) + order;
    run_result r = run_tool({dir.path("in.bmp"), dir.path("out.bmp"), "--as", as});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    zt::bitmap out = read_bmp(dir.path("out.bmp"));
    const BITMAPINFOHEADER* h = out.hdr();
    EXPECT_EQ(h->biBitCount, f.bit_count);
    EXPECT_EQ(h->biCompression, f.compression);
    EXPECT_EQ(h->biWidth, 13);
    // Without a suffix the input's bottom-up order is kept, so both "" and "-bottomup" expect a
    // positive height. Only "-topdown" gives a negative one.
    EXPECT_EQ(h->biHeight, order == "-topdown" ? -10 : 10);
    if (f.compression == BI_BITFIELDS) {
        uint32_t masks[3];
        // The masks follow the 40-byte info header. They are copied out because the header is a
        // plain byte buffer.
        std::memcpy(masks, out.header.data() + 40, 12);
        EXPECT_EQ(std::vector<uint32_t>(masks, masks + 3),
                  std::vector<uint32_t>(f.masks, f.masks + 3));
    }
    // Enhancing produces full 8-bit samples again, and storing them in narrow fields drops the low
    // bits a second time. The reference has to lose the same bits before the comparison.
    picture expected = quantised(read_picture(dir.path("ref.bmp")), f.channel_bits[0],
                                 f.channel_bits[1], f.channel_bits[2]);
    EXPECT_TRUE(picture_of(out) == expected);
}

// Nine formats times three row orders give 27 tests.
INSTANTIATE_TEST_SUITE_P(
    AllFormats, FormatRoundTrip,
    ::testing::Combine(::testing::ValuesIn(format_cases()),
                       ::testing::Values("", "-topdown", "-bottomup")),
    [](const ::testing::TestParamInfo<std::tuple<format_case, const char*>>& info) {
        std::string name = std::string(std::get<0>(info.param).as) + std::get<1>(info.param);
        // Test names may hold only letters, digits and underscores, so "bitfields565-topdown"
        // becomes "bitfields565_topdown". The cast is needed because isalnum is undefined for
        // negative char values.
        for (char& c : name)
            if (!std::isalnum((unsigned char)c)) c = '_';
        return name;
    });

// BMP files are handed to the library as stored: the output header is the
// input's header block, and larger info headers are handed on as 40 bytes
// plus the masks.
struct stored_case {
    const char* name;
    zt::pixel_format format;
    // Negative for rows stored top-down, as in the BMP header itself.
    int32_t height;
    uint32_t info_size;  // 40, or 108 / 124 for the V4 and V5 headers
    uint32_t gap;        // bytes between the headers and the bits
};

void PrintTo(const stored_case& c, std::ostream* os) { *os << c.name; }

class StoredBmp : public ::testing::TestWithParam<stored_case> {};

// Two things are checked: the output's header block, and its pixels against a run on the same
// picture stored as plain 24-bit rows.
TEST_P(StoredBmp, IsEnhancedAsStoredAndKeepsItsHeader) {
    const stored_case& c = GetParam();
    scratch_dir dir;
    zt::bitmap b = zt::make_bitmap(c.format, 12, c.height, zt::pattern::noise, 5, 0xF800u, 0x7E0u,
                                   0x1Fu);
    std::vector<unsigned char> block = b.header;
    // Only the copy that goes into the file grows. b.header keeps its short form, which is what
    // the output is compared with below, so any filler carried over from the large header would
    // show.
    if (c.info_size > 40) {
        // V4/V5: masks inside the header at the same offsets, no alpha mask,
        // colour-space fields after them.
        block.resize(c.info_size, 0x33);
        // A format without masks has only 40 header bytes, so growing the block has put filler
        // where the masks belong, at bytes 40 to 51. They are cleared here, while bitfields32
        // keeps the real masks it already has there. The alpha mask follows at byte 52.
        if (c.format != zt::pixel_format::bitfields32) std::memset(block.data() + 40, 0, 12);
        std::memset(block.data() + 52, 0, 4);
        uint32_t size = c.info_size;
        // The first four bytes of an info header state its own size, which tells a reader that
        // this is the 108 or 124 byte form and no longer the 40 byte one.
        std::memcpy(block.data(), &size, 4);
    }
    write_file(dir.path("in.bmp"), bmp_bytes(block, b.bits, c.gap));
    run_result r = run_tool({dir.path("in.bmp"), dir.path("out.bmp")});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    zt::bitmap out = read_bmp(dir.path("out.bmp"));
    EXPECT_EQ(out.header, b.header);
    // The same picture handed over as plain 24-bit bottom-up rows.
    write_file(dir.path("plain.bmp"), bmp_bytes(bitmap_of(picture_of(b), false)));
    ASSERT_EQ(run_tool({dir.path("plain.bmp"), dir.path("plain-out.bmp")}).exit_code, 0);
    picture expected = read_picture(dir.path("plain-out.bmp"));
    // Matches the 5, 6 and 5 bit masks passed to make_bitmap above. If those masks change, these
    // counts must change with them.
    if (c.format == zt::pixel_format::bitfields32) expected = quantised(expected, 5, 6, 5);
    EXPECT_TRUE(picture_of(out) == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, StoredBmp,
    ::testing::Values(stored_case{"bgr24_bottom_up", zt::pixel_format::bgr24, 7, 40, 0},
                      stored_case{"bgr24_top_down", zt::pixel_format::bgr24, -7, 40, 0},
                      stored_case{"rgb24_top_down", zt::pixel_format::rgb24, -7, 40, 0},
                      stored_case{"bgrx32", zt::pixel_format::bgrx32, 7, 40, 0},
                      stored_case{"zel32_top_down", zt::pixel_format::zel32, -7, 40, 0},
                      stored_case{"bitfields565", zt::pixel_format::bitfields32, 7, 40, 0},
                      stored_case{"bits_after_a_gap", zt::pixel_format::bgr24, 7, 40, 1024},
                      stored_case{"v4_header_bgrx32", zt::pixel_format::bgrx32, 7, 108, 0},
                      stored_case{"v5_header_bitfields", zt::pixel_format::bitfields32, -7, 124,
                                  0}),
    [](const ::testing::TestParamInfo<stored_case>& info) { return std::string(info.param.name); });

// Palette, RLE, 16-bit and OS/2 files are converted to 24-bit B,G,R rows in
// their own row order: the tool's result is the one it gives for that 24-bit
// bitmap, also through --as.
std::vector<bmp_samples::decode_case> end_to_end_cases() {
    std::vector<bmp_samples::decode_case> cases;
    // Keeps only the cases marked for a full run of the tool; the others in the shared table are
    // left out here.
    for (const bmp_samples::decode_case& c : bmp_samples::decode_cases())
        if (c.end_to_end) cases.push_back(c);
    return cases;
}

class ConvertedBmp : public ::testing::TestWithParam<bmp_samples::decode_case> {};

TEST_P(ConvertedBmp, IsEnhancedAsItsBgr24Equivalent) {
    // The sample carries both the encoded file and the picture it must decode to, so the
    // equivalent 24-bit file does not depend on the tool's own reader.
    bmp_samples::sample s = GetParam().make();
    scratch_dir dir;
    write_file(dir.path("in.bmp"), s.file);
    write_file(dir.path("plain.bmp"), bmp_samples::bgr24_file(s.expected));
    // Both files get the same options in each pass. The second pass writes over the outputs of the
    // first, so each pass reads its results back before the next one begins.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--as", "rgb24-topdown"}}) {
        SCOPED_TRACE(options.empty() ? "as read" : options[1]);
        std::vector<std::string> args = {dir.path("in.bmp"), dir.path("out.bmp")};
        std::vector<std::string> plain_args = {dir.path("plain.bmp"), dir.path("plain-out.bmp")};
        args.insert(args.end(), options.begin(), options.end());
        plain_args.insert(plain_args.end(), options.begin(), options.end());
        run_result r = run_tool(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(run_tool(plain_args).exit_code, 0);
        zt::bitmap out = read_bmp(dir.path("out.bmp"));
        zt::bitmap expected = read_bmp(dir.path("plain-out.bmp"));
        // An OS/2 core header has no resolution to hand on; all else agrees.
        out.hdr()->biXPelsPerMeter = expected.hdr()->biXPelsPerMeter;
        out.hdr()->biYPelsPerMeter = expected.hdr()->biYPelsPerMeter;
        // The whole header is compared, so size, row order and compression have to match as well
        // as the pixels.
        EXPECT_EQ(out.header, expected.header);
        EXPECT_TRUE(out.bits == expected.bits);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ConvertedBmp, ::testing::ValuesIn(end_to_end_cases()),
    [](const ::testing::TestParamInfo<bmp_samples::decode_case>& info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------- entry points

TEST(EntryPoints, AllocExAndWholeImageEx2Agree) {
    // Only formats that all three entry points accept can be listed. The alloc entry refuses
    // bgrx32 and bitfields, as the bad-input table shows.
    for (zt::pixel_format f : {zt::pixel_format::bgr24, zt::pixel_format::rgb24,
                               zt::pixel_format::zel32}) {
        SCOPED_TRACE(zt::format_name(f));
        scratch_dir dir;
        write_file(dir.path("in.bmp"), bmp_bytes(zt::make_bitmap(f, 17, -6)));
        std::vector<std::vector<unsigned char>> outputs;
        for (const char* entry : {"alloc", "ex", "ex2"}) {
            std::string out = dir.path(std::string(entry) + ".bmp");
            run_result r = run_tool({dir.path("in.bmp"), out, "--api", entry});
            ASSERT_EQ(r.exit_code, 0) << entry << ": " << r.err;
            outputs.push_back(read_file(out));
        }
        // Comparing neighbours is enough to prove all three equal. The indexes are valid because a
        // failed run has already ended the test through its ASSERT.
        EXPECT_EQ(outputs[0], outputs[1]);
        EXPECT_EQ(outputs[1], outputs[2]);
    }
}

// --rect enhances the cut-out: the same as enhancing a file that holds only
// the rectangle. y counts stored rows, so the rows cut from a bottom-up file
// are counted from the bottom of the picture.
TEST(EntryPoints, RectEnhancesTheCutOutOfTheStoredGrid) {
    // A negative height stores the rows top-down. The cut below is the same in both rounds because
    // it counts stored rows, not rows of the picture.
    for (int32_t height : {8, -8}) {
        SCOPED_TRACE(height);
        scratch_dir dir;
        zt::bitmap b = zt::make_bitmap(zt::pixel_format::bgr24, 10, height, zt::pattern::noise, 9);
        write_file(dir.path("in.bmp"), bmp_bytes(b));
        // The rectangle 2,1,7,5 of the stored grid, cut out by hand.
        zt::bitmap cut = zt::make_bitmap(zt::pixel_format::bgr24, 5, height < 0 ? -4 : 4);
        // The right and bottom edges are exclusive, so 2,1,7,5 is 5 x 4 pixels. Source rows take
        // 30 bytes padded to 32, cut rows 15 padded to 16. The first copy starts at byte 1 * 32 +
        // 2 * 3 = 38 and takes 15 bytes, leaving the padding out.
        for (int k = 0; k < 4; ++k)
            std::memcpy(&cut.bits[k * zt::stride_of(24, 5)], &b.bits[(1 + k) * zt::stride_of(24, 10) + 6],
                        15);
        write_file(dir.path("cut.bmp"), bmp_bytes(cut));

        run_result r = run_tool({dir.path("in.bmp"), dir.path("rect.bmp"), "--rect", "2,1,7,5"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(run_tool({dir.path("cut.bmp"), dir.path("cut-out.bmp")}).exit_code, 0);
        zt::bitmap rect = read_bmp(dir.path("rect.bmp"));
        EXPECT_EQ(rect.hdr()->biWidth, 5);
        EXPECT_EQ(rect.hdr()->biHeight, height < 0 ? -4 : 4);
        EXPECT_EQ(rect.hdr()->biSizeImage, 16u * 4u);
        EXPECT_TRUE(picture_of(rect) == read_picture(dir.path("cut-out.bmp")));
    }
}

// Equal left and right edges are a valid, empty selection, unlike the reversed edges in the
// bad-input table. The run succeeds and the BMP keeps the rectangle's height of 6 - 2 = 4 with a
// width of 0.
TEST(EntryPoints, EmptyRectangleGivesAnEmptyBmp) {
    scratch_dir dir;
    write_file(dir.path("in.bmp"), bmp_bytes(small_bitmap()));
    run_result r = run_tool({dir.path("in.bmp"), dir.path("out.bmp"), "--rect", "3,2,3,6"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    zt::bitmap out = read_bmp(dir.path("out.bmp"));
    EXPECT_EQ(out.hdr()->biWidth, 0);
    EXPECT_EQ(out.hdr()->biHeight, 4);
    EXPECT_TRUE(out.bits.empty());
}

// ---------------------------------------------------------------- PNG and JPEG

TEST(Codecs, PngHoldsExactlyThePictureOfTheBmp) {
    REQUIRE_FORMAT("PNG");
    scratch_dir dir;
    write_file(dir.path("in.bmp"), bmp_bytes(zt::make_bitmap(zt::pixel_format::bgr24, 23, 14)));
    // The same input is enhanced twice, once into each format. PNG loses nothing, so its samples
    // must equal those of the BMP exactly.
    ASSERT_EQ(run_tool({dir.path("in.bmp"), dir.path("a.png")}).exit_code, 0);
    ASSERT_EQ(run_tool({dir.path("in.bmp"), dir.path("a.bmp")}).exit_code, 0);
    picture png;
    ASSERT_TRUE(decode_png_file(dir.path("a.png"), &png));
    EXPECT_TRUE(png == read_picture(dir.path("a.bmp")));
    // Read back: the PNG is handed over as the same 24-bit bottom-up bitmap
    // as the BMP, so enhancing either gives the same picture.
    run_result r = run_tool({dir.path("a.png"), dir.path("b1.bmp")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(run_tool({dir.path("a.bmp"), dir.path("b2.bmp")}).exit_code, 0);
    zt::bitmap b1 = read_bmp(dir.path("b1.bmp")), b2 = read_bmp(dir.path("b2.bmp"));
    EXPECT_EQ(b1.hdr()->biHeight, 14);
    // Raw bytes are compared, so row order and padding have to agree too, not only the visible
    // picture.
    EXPECT_EQ(b1.bits, b2.bits);
}

TEST(Codecs, JpegHoldsTheEnhancedPictureClosely) {
    REQUIRE_FORMAT("JPEG");
    scratch_dir dir;
    write_file(dir.path("in.bmp"),
               bmp_bytes(zt::make_bitmap(zt::pixel_format::bgr24, 40, 24, zt::pattern::gradient)));
    ASSERT_EQ(run_tool({dir.path("in.bmp"), dir.path("a.bmp")}).exit_code, 0);
    run_result r = run_tool({dir.path("in.bmp"), dir.path("a.jpg"), "--quality", "95"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    picture jpeg;
    ASSERT_TRUE(decode_jpeg_file(dir.path("a.jpg"), &jpeg));
    picture exact = read_picture(dir.path("a.bmp"));
    // The sizes must agree before the loop below, which indexes both sample arrays with the length
    // of one of them.
    ASSERT_EQ(jpeg.width, exact.width);
    ASSERT_EQ(jpeg.height, exact.height);
    double total = 0;
    // The subtraction is done in int, so a darker sample gives a negative difference that abs
    // turns round instead of wrapping.
    for (size_t i = 0; i < jpeg.rgb.size(); ++i) total += std::abs(jpeg.rgb[i] - exact.rgb[i]);
    // Quality 95 with halved chroma resolution: about 3 levels of error per
    // sample on average for this picture. The picture upside down is off by
    // about 75 on average, with red and blue swapped by about 64.
    EXPECT_LT(total / (double)jpeg.rgb.size(), 8.0);
    // Read back: the JPEG is handed over as its decoded 24-bit bottom-up picture.
    write_file(dir.path("decoded.bmp"), bmp_bytes(bitmap_of(jpeg, false)));
    // JPEG is lossy, so the reference for reading back is the decoded JPEG and not a.bmp. Exact
    // equality also requires the tool and the test's decoder to produce identical samples from the
    // file.
    ASSERT_EQ(run_tool({dir.path("a.jpg"), dir.path("b1.bmp")}).exit_code, 0);
    ASSERT_EQ(run_tool({dir.path("decoded.bmp"), dir.path("b2.bmp")}).exit_code, 0);
    EXPECT_EQ(read_bmp(dir.path("b1.bmp")).bits, read_bmp(dir.path("b2.bmp")).bits);
}

// ---------------------------------------------------------------- --compare

TEST(Compare, PutsInputAndOutputSideBySide) {
    for (bool with_rect : {false, true}) {
        SCOPED_TRACE(with_rect ? "with --rect" : "whole image");
        scratch_dir dir;
        zt::bitmap b = zt::make_bitmap(zt::pixel_format::zel32, 9, -5, zt::pattern::noise, 4);
        write_file(dir.path("in.bmp"), bmp_bytes(b));
        std::vector<std::string> args = {dir.path("in.bmp"), dir.path("out.bmp"), "--compare",
                                         dir.path("both.bmp")};
        // Cuts 8 x 3 pixels out of the 9 x 5 picture. The left half of the comparison must then
        // show the cut-out, not the whole input.
        if (with_rect) args.insert(args.end(), {"--rect", "1,1,9,4"});
        run_result r = run_tool(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;

        picture in = picture_of(b);
        picture out = read_picture(dir.path("out.bmp"));
        picture both = read_picture(dir.path("both.bmp"));
        uint32_t x0 = with_rect ? 1 : 0, y0 = with_rect ? 1 : 0;  // top-down: stored = picture
        // The input, a white band 16 pixels wide and the output stand side by side: 9 + 16 + 9 =
        // 34 columns for the whole image and 8 + 16 + 8 = 32 with the rectangle.
        ASSERT_EQ(both.width, out.width * 2 + 16);
        ASSERT_EQ(both.height, out.height);
        for (uint32_t y = 0; y < both.height; ++y) {
            for (uint32_t x = 0; x < both.width; ++x) {
                const unsigned char* got = &both.rgb[((size_t)y * both.width + x) * 3];
                const unsigned char* want;
                static const unsigned char white[3] = {255, 255, 255};
                // The column decides the part it belongs to. With an output 8 wide, columns 0 to 7
                // come from the input shifted by the rectangle's corner, 8 to 23 are white, and
                // column 24 is column 0 of the output.
                if (x < out.width)
                    want = &in.rgb[((size_t)(y + y0) * in.width + x + x0) * 3];
                else if (x < out.width + 16)
                    want = white;
                else
                    want = &out.rgb[((size_t)y * out.width + x - out.width - 16) * 3];
                // An ASSERT stops at the first wrong pixel, so a shifted picture gives one message
                // and not one for each pixel.
                ASSERT_EQ(std::vector<unsigned char>(got, got + 3),
                          std::vector<unsigned char>(want, want + 3))
                    << "pixel " << x << "," << y;
            }
        }
    }
}

// ---------------------------------------------------------------- -v

struct path_case {
    int32_t width, height;
    // The expected text after "path:", up to the end of its line.
    const char* path;
};

void PrintTo(const path_case& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class VerbosePath : public ::testing::TestWithParam<path_case> {};

// -v tells which path the library takes and the reduced size, by the
// library's rule (double precision, truncated).
TEST_P(VerbosePath, NamesThePathAndReducedSize) {
    const path_case& c = GetParam();
    scratch_dir dir;
    write_file(dir.path("in.bmp"),
               bmp_bytes(zt::make_bitmap(zt::pixel_format::bgr24, c.width, c.height,
                                         zt::pattern::flat)));
    run_result r = run_tool({dir.path("in.bmp"), dir.path("out.bmp"), "-v"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The newline is part of the search, so the line must end after the expected text. Without it,
    // extra words or digits after the last size would pass.
    EXPECT_NE(r.err.find(std::string("path:   ") + c.path + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("time:   "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("call:   ZEL_stream_open"), std::string::npos) << r.err;
}

// The sizes fit a scale that is the larger of 1000 / longer side and 3 / shorter side, with no
// reduction at 1 or above. For 6000 x 4 that is 0.75, giving 4500 x 3. Truncation shows in two
// cases: 1062 * (1000 / 1062) falls just below 1000 and gives 999, and 47 * (3 / 47) gives 2, not
// 3. Rounding, or another order of operations, would change these.
INSTANTIATE_TEST_SUITE_P(
    ScaleRule, VerbosePath,
    ::testing::Values(
        path_case{1001, 3, "full resolution, 1001 x 3"},
        path_case{5000, 2, "full resolution, 5000 x 2"},
        path_case{1062, 1062, "reduced, enhanced at 999 x 999 and carried back to 1062 x 1062"},
        path_case{1024, 768, "reduced, enhanced at 1000 x 750 and carried back to 1024 x 768"},
        path_case{6000, 4, "reduced, enhanced at 4500 x 3 and carried back to 6000 x 4"},
        path_case{47, 20000, "reduced, enhanced at 2 x 1276 and carried back to 47 x 20000"}),
    [](const ::testing::TestParamInfo<path_case>& info) {
        return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

// ---------------------------------------------------------------- samples

TEST(Samples, BothPhotographsAreEnhancedThroughTheirPaths) {
    // Each photograph is read and written in its own format, so the test needs both decoders and
    // both encoders.
    REQUIRE_FORMAT("JPEG");
    REQUIRE_FORMAT("PNG");
    scratch_dir dir;
    run_result coffee = run_tool({std::string(ZEL_SAMPLES_DIR) + "/coffee.png",
                                  dir.path("coffee.png"), "-v"});
    ASSERT_EQ(coffee.exit_code, 0) << coffee.err;
    EXPECT_NE(coffee.err.find("path:   full resolution, 600 x 400"), std::string::npos);
    run_result retina = run_tool({std::string(ZEL_SAMPLES_DIR) + "/retina.jpg",
                                  dir.path("retina.jpg"), "-v"});
    ASSERT_EQ(retina.exit_code, 0) << retina.err;
    // The search stops before the words about carrying the result back, so the photograph's own
    // size is not checked here.
    EXPECT_NE(retina.err.find("path:   reduced, enhanced at 1000 x 1000"), std::string::npos);
    EXPECT_TRUE(file_exists(dir.path("coffee.png")));
    EXPECT_TRUE(file_exists(dir.path("retina.jpg")));
}

}  // namespace
