// SPDX-License-Identifier: Apache-2.0
// The golden set on this platform: the library, called through the public
// declarations and through explicit function pointers of the public calling
// convention, and the oracle that produced the table must all give the
// expected digests.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "golden.h"
#include "golden_oracle.h"

namespace {

// Calls through the function declarations of zel.h.
void* ZEL_CALL declared_img_proc(const BITMAPINFOHEADER* header, const void* bits) {
    return ZEL_img_proc(header, bits);
}
int ZEL_CALL declared_img_proc_ex(const BITMAPINFOHEADER* header, const void* bits,
                                  BITMAPINFOHEADER* out_header, void* out_bits) {
    return ZEL_img_proc_ex(header, bits, out_header, out_bits);
}
int ZEL_CALL declared_img_proc_ex_2(const BITMAPINFOHEADER* header, const void* bits,
                                    const RECT* rect, BITMAPINFOHEADER* out_header,
                                    void* out_bits) {
    return ZEL_img_proc_ex_2(header, bits, rect, out_header, out_bits);
}
int ZEL_CALL declared_release(void* block) { return ZEL_release_mem_proc(block); }

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

void expect_table_result(const golden_case& c, const golden_api& api) {
    const golden_expected* expected = golden_find_expected(c.name);
    ASSERT_NE(expected, nullptr) << c.name << " has no row in golden_expected.c";
    golden_result r;
    ASSERT_EQ(golden_run(&c, &api, &r), 0);
    EXPECT_EQ(r.status, expected->result.status);
    EXPECT_EQ(hex(r.bits_digest), hex(expected->result.bits_digest)) << "output bits";
    EXPECT_EQ(hex(r.header_digest), hex(expected->result.header_digest)) << "output header";
}

class Golden : public ::testing::TestWithParam<size_t> {
protected:
    const golden_case& the_case() const { return golden_cases[GetParam()]; }
};

TEST_P(Golden, OracleGivesTheTable) { expect_table_result(the_case(), golden_oracle_api()); }

TEST_P(Golden, LibraryThroughDeclarationsGivesTheTable) {
    const golden_api api = {declared_img_proc, declared_img_proc_ex, declared_img_proc_ex_2,
                            declared_release};
    expect_table_result(the_case(), api);
}

TEST_P(Golden, LibraryThroughFunctionPointersGivesTheTable) {
    const golden_img_proc_fn img_proc = &ZEL_img_proc;
    const golden_img_proc_ex_fn img_proc_ex = &ZEL_img_proc_ex;
    const golden_img_proc_ex_2_fn img_proc_ex_2 = &ZEL_img_proc_ex_2;
    const golden_release_fn release = &ZEL_release_mem_proc;
    const golden_api api = {img_proc, img_proc_ex, img_proc_ex_2, release};
    expect_table_result(the_case(), api);
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::Range<size_t>(0, golden_case_count),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(golden_cases[info.param].name);
                         });

// A stale table (a case renamed, added or removed without regenerating) shows
// here rather than as a digest mismatch.
TEST(GoldenTable, HasExactlyOneRowPerCase) {
    for (size_t i = 0; i < golden_case_count; ++i) {
        int rows = 0;
        for (size_t k = 0; k < golden_expected_count; ++k)
            rows += std::strcmp(golden_expected_table[k].name, golden_cases[i].name) == 0;
        EXPECT_EQ(rows, 1) << golden_cases[i].name;
    }
    EXPECT_EQ(golden_expected_count, golden_case_count);
}

}  // namespace
