// SPDX-License-Identifier: Apache-2.0
// zel-enhance on many files: -o OUTDIR with files and folders as inputs, on
// one or several threads. Each output must equal what a run on that file
// alone writes, a bad file must cost only itself, and nothing may be left
// half-written.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_images.h"
#include "tools/tool_harness.h"

using namespace tool_test;

namespace {

std::vector<unsigned char> small_bmp(uint32_t seed, int32_t height = 9) {
    return bmp_bytes(zt::make_bitmap(zt::pixel_format::bgr24, 13, height, zt::pattern::noise, seed));
}

std::vector<unsigned char> corrupt_bmp() {
    std::vector<unsigned char> file = small_bmp(99);
    file.resize(file.size() - 10);
    return file;
}

// What a run on `input` alone writes to a file of the same name.
std::vector<unsigned char> single_run(const std::string& input, const std::string& name) {
    scratch_dir alone;
    const run_result r = run_tool({input, alone.path(name)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_file(alone.path(name));
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A folder of three good images, a truncated one and a text file, enhanced on
// one and on two threads.
class BatchFolder : public ::testing::TestWithParam<const char*> {};

TEST_P(BatchFolder, EnhancesEveryGoodFileAndOnlyThose) {
    scratch_dir in, out;
    write_file(in.path("a.bmp"), small_bmp(1));
    write_file(in.path("b.bmp"), small_bmp(2, 1200));  // reduced path
    write_file(in.path("c.bmp"), small_bmp(3));
    write_file(in.path("broken.bmp"), corrupt_bmp());
    write_file(in.path("notes.txt"), {'h', 'i', '\n'});
    // An older output of the broken file stays as it was.
    write_file(out.path("broken.bmp"), {'o', 'l', 'd'});

    const run_result r = run_tool({"-o", out.root, "-j", GetParam(), in.root});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(has(r.err, "3 done, 1 failed, 1 skipped")) << r.err;
    EXPECT_TRUE(has(r.err, "broken.bmp")) << r.err;
    EXPECT_TRUE(has(r.err, "notes.txt")) << r.err;

    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
        EXPECT_EQ(read_file(out.path(name)), single_run(in.path(name), name)) << name;
    EXPECT_EQ(read_file(out.path("broken.bmp")), (std::vector<unsigned char>{'o', 'l', 'd'}));
    // No temporary file is left, and nothing else is written.
    std::vector<std::string> names = out.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.bmp", "b.bmp", "broken.bmp", "c.bmp"}));
}

INSTANTIATE_TEST_SUITE_P(Threads, BatchFolder, ::testing::Values("1", "2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("j") + info.param;
                         });

TEST(Batch, FilesFromSeveralPlacesKeepTheirNames) {
    scratch_dir x, y, dir;
    write_file(x.path("p.bmp"), small_bmp(4));
    write_file(y.path("p.bmp"), small_bmp(5));  // same name: skipped, not overwriting x's output
    write_file(y.path("q.bmp"), small_bmp(6));
    // The output folder is made, with its parents.
    const run_result r = run_tool({"-o", dir.path("out/nested"), x.path("p.bmp"), y.root});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "2 done, 0 failed, 1 skipped")) << r.err;
    EXPECT_EQ(read_file(dir.path("out/nested/p.bmp")), single_run(x.path("p.bmp"), "p.bmp"));
    EXPECT_EQ(read_file(dir.path("out/nested/q.bmp")), single_run(y.path("q.bmp"), "q.bmp"));
}

TEST(Batch, NeverReplacesAnInput) {
    scratch_dir dir;
    const std::vector<unsigned char> original = small_bmp(7);
    write_file(dir.path("self.bmp"), original);
    const run_result r = run_tool({"-o", dir.root, dir.path("self.bmp")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "0 done, 0 failed, 1 skipped")) << r.err;
    EXPECT_EQ(read_file(dir.path("self.bmp")), original);
}

TEST(Batch, AMissingInputFailsAndTheOthersRun) {
    scratch_dir dir;
    write_file(dir.path("here.bmp"), small_bmp(8));
    const run_result r = run_tool({"-o", dir.path("out"), dir.path("gone.bmp"), dir.path("here.bmp")});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(has(r.err, "1 done, 1 failed, 0 skipped")) << r.err;
    EXPECT_TRUE(has(r.err, "gone.bmp")) << r.err;
    EXPECT_TRUE(file_exists(dir.path("out/here.bmp")));
    EXPECT_FALSE(file_exists(dir.path("out/gone.bmp")));
}

struct usage_case {
    const char* name;
    std::vector<std::string> args;  // DIR stands for a scratch folder
};

class BatchUsage : public ::testing::TestWithParam<usage_case> {};

TEST_P(BatchUsage, IsRefusedAsACommandLineError) {
    scratch_dir dir;
    write_file(dir.path("a.bmp"), small_bmp(9));
    std::vector<std::string> args;
    for (std::string a : GetParam().args) args.push_back(a == "DIR" ? dir.root : a == "A" ? dir.path("a.bmp") : a);
    const run_result r = run_tool(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_FALSE(file_exists(dir.path("out")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchUsage,
    ::testing::Values(usage_case{"no_inputs", {"-o", "DIR/out"}},
                      usage_case{"zero_threads", {"-o", "DIR/out", "-j", "0", "A"}},
                      usage_case{"threads_not_a_number", {"-o", "DIR/out", "-j", "two", "A"}},
                      usage_case{"jobs_without_output_folder", {"-j", "2", "A", "DIR/out.bmp"}},
                      usage_case{"compare_with_many", {"-o", "DIR/out", "--compare", "DIR/c.png", "A"}}),
    [](const ::testing::TestParamInfo<usage_case>& info) { return std::string(info.param.name); });

}  // namespace
