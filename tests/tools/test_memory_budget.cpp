// SPDX-License-Identifier: Apache-2.0
// zel-enhance's memory budget (--max-memory): a picture's working memory is
// counted from its header before anything of it is allocated and a picture
// over the budget is refused in one line. The count is read from -v's
// "memory:" line, so that the tests weigh a picture exactly at its figure,
// and pictures too large to run in a test (the 600-dpi A2 page, 8000000
// columns) are weighed from files that hold a header and almost no pixels:
// the budget is checked before the first row is read, and the missing rows
// then fail the run.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_images.h"
#include "tools/tool_harness.h"

using namespace tool_test;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDefaultBudget = 512 * kMiB;  // as zel-enhance --help states it

bool tool_reads(const char* format) {
    static const std::string version = run_tool({"--version"}).out;
    return version.find(format) != std::string::npos;
}

// The bytes that -v says the picture's working memory takes; fails the test
// without the line.
uint64_t counted_bytes(const run_result& r) {
    const char* key = "memory: ";
    size_t at = r.err.find(key);
    EXPECT_NE(at, std::string::npos) << r.err;
    if (at == std::string::npos) return 0;
    return std::strtoull(r.err.c_str() + at + std::strlen(key), nullptr, 10);
}

void put32le(std::vector<unsigned char>* v, uint32_t x) {
    for (int k = 0; k < 4; ++k) v->push_back((unsigned char)(x >> (8 * k)));
}
void put16le(std::vector<unsigned char>* v, uint16_t x) {
    v->push_back((unsigned char)x);
    v->push_back((unsigned char)(x >> 8));
}
void put32be(std::vector<unsigned char>* v, uint32_t x) {
    for (int k = 3; k >= 0; --k) v->push_back((unsigned char)(x >> (8 * k)));
}

// A BMP with a 40-byte header and these bytes of pixel data (a palette of
// 256 grays for 8 bits).
std::vector<unsigned char> bmp_file(int32_t width, int32_t height, uint16_t bits,
                                    uint32_t compression, const std::vector<unsigned char>& data) {
    std::vector<unsigned char> table;
    if (bits == 8)
        for (int i = 0; i < 256; ++i) table.insert(table.end(), {(unsigned char)i, (unsigned char)i,
                                                                 (unsigned char)i, 0});
    const uint32_t offset = 14 + 40 + (uint32_t)table.size();
    std::vector<unsigned char> f = {'B', 'M'};
    put32le(&f, offset + (uint32_t)data.size());
    put32le(&f, 0);
    put32le(&f, offset);
    put32le(&f, 40);
    put32le(&f, (uint32_t)width);
    put32le(&f, (uint32_t)height);
    put16le(&f, 1);
    put16le(&f, bits);
    put32le(&f, compression);
    put32le(&f, (uint32_t)data.size());
    put32le(&f, 2835);
    put32le(&f, 2835);
    put32le(&f, bits == 8 ? 256 : 0);
    put32le(&f, 0);
    f.insert(f.end(), table.begin(), table.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// An RLE8 BMP of one gray: runs of 255 pixels, an end of line per row.
std::vector<unsigned char> rle8_file(uint32_t width, uint32_t height) {
    std::vector<unsigned char> data;
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t left = width; left > 0;) {
            unsigned char run = (unsigned char)(left < 255 ? left : 255);
            data.insert(data.end(), {run, 100});
            left -= run;
        }
        data.insert(data.end(), {0, 0});
    }
    data.insert(data.end(), {0, 1});
    return bmp_file((int32_t)width, (int32_t)height, 8, 1, data);
}

// A 32-bit B,G,R,A BMP with a 56-byte header (colour and alpha masks), its
// bytes a simple pattern.
std::vector<unsigned char> alpha_bmp(uint32_t width, uint32_t height) {
    const uint32_t offset = 14 + 56, size = width * height * 4;
    std::vector<unsigned char> f = {'B', 'M'};
    put32le(&f, offset + size);
    put32le(&f, 0);
    put32le(&f, offset);
    put32le(&f, 56);
    put32le(&f, width);
    put32le(&f, height);
    put16le(&f, 1);
    put16le(&f, 32);
    put32le(&f, 3);  // BI_BITFIELDS
    put32le(&f, size);
    put32le(&f, 2835);
    put32le(&f, 2835);
    put32le(&f, 0);
    put32le(&f, 0);
    for (uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put32le(&f, mask);
    for (uint32_t i = 0; i < size; ++i) f.push_back((unsigned char)(i * 7 + i / 4099));
    return f;
}

// A noisy 24-bit BMP of this size.
std::vector<unsigned char> noise_bmp(int32_t width, int32_t height) {
    return bmp_bytes(zt::make_bitmap(zt::pixel_format::bgr24, width, height, zt::pattern::noise, 5));
}

uint32_t crc32_of(const unsigned char* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_chunk(std::vector<unsigned char>* f, const char* type, const std::vector<unsigned char>& data) {
    put32be(f, (uint32_t)data.size());
    size_t start = f->size();
    f->insert(f->end(), type, type + 4);
    f->insert(f->end(), data.begin(), data.end());
    put32be(f, crc32_of(f->data() + start, f->size() - start));
}

// A well-formed PNG header for a picture of this size whose image data holds
// one byte: its reader opens it, and fails at the first rows.
std::vector<unsigned char> png_header_file(uint32_t width, uint32_t height, unsigned colour_type,
                                           bool interlaced) {
    std::vector<unsigned char> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> ihdr;
    put32be(&ihdr, width);
    put32be(&ihdr, height);
    ihdr.insert(ihdr.end(), {8, (unsigned char)colour_type, 0, 0, (unsigned char)(interlaced ? 1 : 0)});
    put_chunk(&f, "IHDR", ihdr);
    // A zlib stream of one stored byte (a row's filter byte).
    put_chunk(&f, "IDAT", {0x78, 0x01, 0x01, 0x01, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x01});
    put_chunk(&f, "IEND", {});
    return f;
}

// ---------------------------------------------------------------- refusals

struct refusal_case {
    const char* name;
    std::function<std::vector<unsigned char>()> input;
    const char* input_name;
    std::vector<std::string> options;
    const char* needs;  // "PNG" or ""
};

const std::vector<refusal_case>& refusal_cases() {
    static const std::vector<refusal_case> cases = {
        // The library's stream of a wide picture: about 150 bytes a column.
        {"wide_streamed", [] { return noise_bmp(200000, 2); }, "in.bmp", {"--max-memory", "16M"}, ""},
        // The whole bitmap and its result for --api ex.
        {"whole_for_api_ex", [] { return noise_bmp(1500, 1500); }, "in.bmp",
         {"--api", "ex", "--max-memory", "8M"}, ""},
        // A palette BMP is converted whole, in the reader, before any row.
        {"converted_bmp", [] { return rle8_file(4000, 3000); }, "in.bmp", {"--max-memory", "16M"}, ""},
        // An interlaced PNG is held whole.
        {"interlaced_png", [] { return png_header_file(4000, 4000, 2, true); }, "in.png",
         {"--max-memory", "32M"}, "PNG"},
        // 8000000 columns, under the pixel limit: the default budget refuses it.
        {"eight_million_columns", [] { return png_header_file(8000000, 2, 2, false); }, "in.png", {},
         "PNG"},
    };
    return cases;
}

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class OverBudget : public ::testing::TestWithParam<refusal_case> {};

TEST_P(OverBudget, IsRefusedInOneLineAndWritesNothing) {
    const refusal_case& c = GetParam();
    if (*c.needs && !tool_reads(c.needs)) GTEST_SKIP() << "built without " << c.needs;
    scratch_dir dir;
    const std::string input = dir.path(c.input_name);
    write_file(input, c.input());
    std::vector<std::string> args = {input, dir.path("out.bmp")};
    args.insert(args.end(), c.options.begin(), c.options.end());

    run_result r = run_tool(args);

    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err.rfind("zel-enhance: " + input + ": image too large for the memory budget", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("see --max-memory"), std::string::npos) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{c.input_name});
}

INSTANTIATE_TEST_SUITE_P(Table, OverBudget, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<refusal_case>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- at the figure

struct edge_case {
    const char* name;
    std::function<std::vector<unsigned char>()> input;
    const char* input_name;
    const char* output_name;
    std::vector<std::string> options;
    const char* needs;  // "PNG", "JPEG" or ""
};

// Each exercises other parts of the count: stored and converted BMP rows,
// an 8-bit gray BMP output, PNG and JPEG sinks, the alpha queue, the whole
// bitmap of --api ex2 and the side-by-side picture of --compare.
const std::vector<edge_case>& edge_cases() {
    static const std::vector<edge_case> cases = {
        {"bmp_to_bmp", [] { return noise_bmp(3000, 40); }, "in.bmp", "out.bmp", {}, ""},
        {"bmp_to_png", [] { return noise_bmp(3000, 40); }, "in.bmp", "out.png", {}, "PNG"},
        {"bmp_to_jpeg", [] { return noise_bmp(3000, 40); }, "in.bmp", "out.jpg", {}, "JPEG"},
        {"rle_to_bmp", [] { return rle8_file(2000, 30); }, "in.bmp", "out.bmp", {}, ""},
        {"alpha_bmp_to_png",
         [] { return alpha_bmp(1200, 1500); },
         "in.bmp", "out.png", {}, "PNG"},
        {"api_ex2_rect", [] { return noise_bmp(2000, 50); }, "in.bmp", "out.bmp",
         {"--api", "ex2", "--rect", "10,5,1500,45"}, ""},
        {"compare", [] { return noise_bmp(1800, 60); }, "in.bmp", "out.bmp", {"--compare", "BOTH.png"}, "PNG"},
    };
    return cases;
}

void PrintTo(const edge_case& c, std::ostream* os) { *os << c.name; }

class AtItsFigure : public ::testing::TestWithParam<edge_case> {};

// A budget of exactly the counted figure admits the picture, with the same
// output as without a budget; one byte less refuses it.
TEST_P(AtItsFigure, RunsAtTheBudgetAndIsRefusedOneByteBelow) {
    const edge_case& c = GetParam();
    if (*c.needs && !tool_reads(c.needs)) GTEST_SKIP() << "built without " << c.needs;
    scratch_dir dir;
    const std::string input = dir.path(c.input_name);
    write_file(input, c.input());
    // BOTH in an option names a file of each run's own.
    auto run = [&](const std::string& prefix, const std::string& budget, bool verbose) {
        std::vector<std::string> args = {input, dir.path(prefix + c.output_name), "--max-memory", budget};
        for (std::string o : c.options) {
            size_t at = o.find("BOTH");
            if (at != std::string::npos) o.replace(at, 4, dir.path(prefix + "both"));
            args.push_back(o);
        }
        if (verbose) args.push_back("-v");
        return run_tool(args);
    };

    run_result free = run("free-", "unlimited", true);
    ASSERT_EQ(free.exit_code, 0) << free.err;
    const uint64_t figure = counted_bytes(free);
    ASSERT_GT(figure, 0u);
    EXPECT_LT(figure, 64 * kMiB);

    run_result at = run("at-", std::to_string(figure), false);
    EXPECT_EQ(at.exit_code, 0) << at.err;
    EXPECT_EQ(read_file(dir.path("at-") + c.output_name), read_file(dir.path("free-") + c.output_name));

    run_result below = run("below-", std::to_string(figure - 1), false);
    EXPECT_EQ(below.exit_code, 1) << below.err;
    EXPECT_NE(below.err.find("image too large for the memory budget"), std::string::npos) << below.err;
    EXPECT_EQ(line_count(below.err), 1u) << below.err;
    EXPECT_FALSE(file_exists(dir.path("below-") + c.output_name));
}

INSTANTIATE_TEST_SUITE_P(Table, AtItsFigure, ::testing::ValuesIn(edge_cases()),
                         [](const ::testing::TestParamInfo<edge_case>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- the default

// The 600-dpi A2 page (9933 x 14043, bench/make_page.py) under the default
// budget: streamed it counts a few tens of MiB; held whole (an interlaced
// PNG) it still fits. Weighed from PNG headers, so nothing of the size of
// the page is allocated; the run then fails for want of rows, not for memory.
TEST(DefaultBudget, AdmitsTheA2Page) {
    if (!tool_reads("PNG")) GTEST_SKIP() << "built without PNG";
    struct page {
        unsigned colour_type;
        bool interlaced;
        uint64_t at_most;
    };
    for (const page& p : {page{2, false, 32 * kMiB}, page{6, false, 40 * kMiB}, page{0, false, 32 * kMiB},
                          page{2, true, kDefaultBudget}}) {
        scratch_dir dir;
        write_file(dir.path("page.png"), png_header_file(9933, 14043, p.colour_type, p.interlaced));
        run_result r = run_tool({dir.path("page.png"), dir.path("out.png"), "-v"});
        SCOPED_TRACE("colour type " + std::to_string(p.colour_type) + (p.interlaced ? ", interlaced" : ""));
        const uint64_t figure = counted_bytes(r);
        EXPECT_LE(figure, p.at_most);
        EXPECT_EQ(r.err.find("memory budget"), std::string::npos) << r.err;
        if (p.interlaced) {
            EXPECT_GT(figure, 9933ull * 14043 * 3);  // the whole picture is counted
        }
    }
}

// A picture with no rows takes nothing sized by its width, however wide.
TEST(DefaultBudget, CountsNothingForAPictureWithNoRows) {
    scratch_dir dir;
    write_file(dir.path("in.bmp"), bmp_file(8388735, 0, 24, 0, std::vector<unsigned char>(20000, 0)));
    run_result r = run_tool({dir.path("in.bmp"), dir.path("out.bmp"), "-v"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(counted_bytes(r), kMiB);
}

TEST(MaxMemoryOption, TakesSizesAsZelRasterDoes) {
    scratch_dir dir;
    write_file(dir.path("in.bmp"), noise_bmp(40, 30));
    for (const char* size : {"64M", "64MiB", "65536K", "65536kb", "1G", "67108864", "unlimited"}) {
        run_result r = run_tool({dir.path("in.bmp"), dir.path("out.bmp"), "--max-memory", size});
        EXPECT_EQ(r.exit_code, 0) << size << ": " << r.err;
    }
    for (const char* size : {"0", "12X", "-5", "", "1.5G", "5000000000G", "M"}) {
        run_result r = run_tool({dir.path("in.bmp"), dir.path("out.bmp"), "--max-memory", size});
        EXPECT_EQ(r.exit_code, 2) << size << ": " << r.err;
        EXPECT_NE(r.err.find("--max-memory needs a size"), std::string::npos) << r.err;
    }
}

}  // namespace
