// SPDX-License-Identifier: Apache-2.0
// The reduced path's bilinear resampling, row by row with the scalar row
// kernels (the reference of every level), and its detail arithmetic.
#include <gtest/gtest.h>

#include <vector>

#include "resample/resample.h"

namespace {

// Builds a working image whose three channels all hold the given values.
template <typename Sample>
std::vector<Sample> grey(const std::vector<int>& values) {
    std::vector<Sample> image;
    for (int v : values)
        for (int k = 0; k < 3; ++k) image.push_back((Sample)v);
    return image;
}

template <typename Sample>
std::vector<int> channel0(const std::vector<Sample>& image) {
    std::vector<int> values;
    for (size_t i = 0; i < image.size(); i += 3) {
        EXPECT_EQ(image[i], image[i + 1]);
        EXPECT_EQ(image[i], image[i + 2]);
        values.push_back(image[i]);
    }
    return values;
}

// A column plan with its storage: a row `width` pixels wide read from one
// `source_width` pixels wide.
struct planned_columns {
    std::vector<int32_t> index;
    std::vector<double> keep, fraction;
    std::vector<uint8_t> offsets;
    zel::column_plan plan;
    planned_columns(int64_t source_width, int64_t width)
        : index(3 * width), keep(3 * width), fraction(3 * width), offsets(3 * width) {
        plan = {index.data(), keep.data(), fraction.data(), offsets.data(), 0, 0};
        zel::plan_columns(&plan, source_width, width, (double)width / (double)source_width);
    }
    planned_columns(const planned_columns&) = delete;
    planned_columns& operator=(const planned_columns&) = delete;
};

// A working image reduced row by row as the reduced path reduces its source:
// every row from the two source rows around its position, rows in the last
// source row from that row alone.
std::vector<unsigned char> reduced(const std::vector<unsigned char>& source, int64_t sw, int64_t sh,
                                   int64_t dw, int64_t dh) {
    const planned_columns columns(sw, dw);
    std::vector<unsigned char> out(3 * dw * dh, 0xEE);
    for (int64_t i = 0; i < dh; ++i) {
        const zel::sample_position at = zel::source_position(i, (double)dh / (double)sh);
        const bool last = at.index + 1 >= sh;
        const unsigned char* row0 = source.data() + 3 * sw * at.index;
        zel::resample_kernels_scalar()->reduce_row(row0, last ? row0 : row0 + 3 * sw, &zel::working_pixels,
                                                   at.fraction, last ? 0 : columns.plan.blend, &columns.plan,
                                                   out.data() + 3 * dw * i);
    }
    return out;
}

// Detail enlarged row by row as the reduced path carries it back, added to a
// flat source of level `base`: the detail rows widened across, each full-size
// row blended from the two around its position, rows in the last detail row
// from that row alone. Returns each result minus `base`.
std::vector<int> enlarged(const std::vector<int>& detail, int64_t sw, int64_t sh, int64_t dw, int64_t dh,
                          unsigned char base) {
    const zel::resample_kernels* kernels = zel::resample_kernels_scalar();
    const planned_columns columns(sw, dw);
    auto widened = [&](int64_t row, int64_t blend) {
        std::vector<double> samples(3 * sw + zel::detail_row_slack, 0.0);
        for (int64_t k = 0; k < 3 * sw; ++k) samples[k] = detail[3 * sw * row + k];
        std::vector<double> out(3 * dw);
        kernels->widen_row(samples.data(), &columns.plan, blend, out.data());
        return out;
    };
    std::vector<int> result;
    for (int64_t i = 0; i < dh; ++i) {
        const zel::sample_position at = zel::source_position(i, (double)dh / (double)sh);
        const bool last = at.index + 1 >= sh;
        const int64_t blend = last ? 0 : columns.plan.blend;
        const std::vector<double> h0 = widened(at.index, blend);
        const std::vector<double> h1 = last ? h0 : widened(at.index + 1, blend);
        const std::vector<unsigned char> source(3 * dw, base);
        std::vector<unsigned char> out(3 * dw, 0xEE);
        const unsigned char* sources[1] = {source.data()};
        unsigned char* outs[1] = {out.data()};
        kernels->blend_apply_rows(h0.data(), h1.data(), &at.fraction, 1, blend, 3 * dw, sources, outs);
        for (unsigned char b : out) result.push_back((int)b - base);
    }
    return result;
}

struct resample_case {
    const char* name;
    int sw, sh;
    std::vector<int> source;
    int dw, dh;
    std::vector<int> expected;
};

class ReduceRows : public ::testing::TestWithParam<resample_case> {};

TEST_P(ReduceRows, MatchesTheWorkedExample) {
    const resample_case& c = GetParam();
    EXPECT_EQ(channel0(reduced(grey<unsigned char>(c.source), c.sw, c.sh, c.dw, c.dh)), c.expected);
}

std::vector<int> step_28x2() {
    std::vector<int> v;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 28; ++c) v.push_back(c < 14 ? 0 : 100);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ReduceRows,
    ::testing::Values(
        resample_case{"reduce_reads_only_neighbours", 4, 2, {10, 20, 30, 40, 99, 98, 97, 96}, 2, 1,
                      {10, 30}},
        resample_case{"equal_sizes_copy", 3, 2, {1, 2, 3, 4, 5, 6}, 3, 2, {1, 2, 3, 4, 5, 6}},
        // 9 / (18 / 28) is 13.999999999999998: column 9 reads 13 and 14 and
        // falls just short of 100.
        resample_case{"division_not_multiplication", 28, 2, step_28x2(), 18, 1,
                      {0, 0, 0, 0, 0, 0, 0, 0, 0, 99, 100, 100, 100, 100, 100, 100, 100, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

struct enlarge_case {
    const char* name;
    int sw, sh;
    std::vector<int> detail;  // one value for all three channels of a pixel
    int dw, dh;
    unsigned char base;
    std::vector<int> expected;
};

class EnlargeDetail : public ::testing::TestWithParam<enlarge_case> {};

TEST_P(EnlargeDetail, MatchesTheWorkedExample) {
    const enlarge_case& c = GetParam();
    EXPECT_EQ(channel0(enlarged(grey<int>(c.detail), c.sw, c.sh, c.dw, c.dh, c.base)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, EnlargeDetail,
    ::testing::Values(
        // Position (2, 1) lies in the last source column: it copies source
        // pixel (1, 0) instead of mixing rows 0 and 1.
        enlarge_case{"enlarge_2x2_to_4x4", 2, 2, {0, 100, 200, 50}, 4, 4, 0,
                     {0, 50, 100, 100, 100, 87, 100, 100, 200, 200, 50, 50, 200, 200, 50, 50}},
        enlarge_case{"single_row_is_never_interpolated", 2, 1, {10, 20}, 4, 1, 0, {10, 10, 20, 20}},
        enlarge_case{"single_pixel_repeats", 1, 1, {77}, 3, 2, 0, {77, 77, 77, 77, 77, 77}},
        enlarge_case{"signed_samples_truncate_toward_zero", 2, 2, {-10, -3, 0, 7}, 4, 4, 128,
                     {-10, -6, -3, -3, -5, -1, -3, -3, 0, 0, 7, 7, 0, 0, 7, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RowKernels, AnEmptyRowIsLeftUntouched) {
    const planned_columns columns(2, 0);
    EXPECT_EQ(columns.plan.count, 0);
    const std::vector<unsigned char> source = grey<unsigned char>({1, 2, 3, 4});
    std::vector<unsigned char> out(12, 0xEE);
    zel::resample_kernels_scalar()->reduce_row(source.data(), source.data() + 6, &zel::working_pixels, 0.5,
                                               columns.plan.blend, &columns.plan, out.data());
    for (unsigned char b : out) EXPECT_EQ(b, 0xEE);
}

struct detail_case {
    int unenhanced, enhanced, detail;
};

class MakeDetail : public ::testing::TestWithParam<detail_case> {};

TEST_P(MakeDetail, DifferenceIsSaturatedToASignedByte) {
    const unsigned char before[3] = {(unsigned char)GetParam().unenhanced, 0, 0};
    const unsigned char after[3] = {(unsigned char)GetParam().enhanced, 0, 0};
    int8_t detail[3];
    ASSERT_EQ(zel::make_detail(before, after, detail, 1, 1), 0);
    EXPECT_EQ(detail[0], GetParam().detail);
}

INSTANTIATE_TEST_SUITE_P(Bytes, MakeDetail,
                         ::testing::Values(detail_case{100, 130, 30}, detail_case{130, 100, -30},
                                           detail_case{0, 127, 127}, detail_case{0, 200, 127},
                                           detail_case{255, 0, -128}, detail_case{128, 0, -128},
                                           detail_case{77, 77, 0}));

struct apply_case {
    int source, detail, result;
};

class ApplyDetail : public ::testing::TestWithParam<apply_case> {};

// The detail is added as the reduced path adds it, in the blended samples and
// in the copied tail alike.
TEST_P(ApplyDetail, SumIsClampedToAByte) {
    const unsigned char source[3] = {(unsigned char)GetParam().source, 9, 9};
    const double detail[3] = {(double)GetParam().detail, 0, 0};
    const double dy = 0.0;
    for (int64_t blend : {0, 3}) {
        unsigned char out[3] = {0xEE, 0xEE, 0xEE};
        const unsigned char* sources[1] = {source};
        unsigned char* outs[1] = {out};
        zel::resample_kernels_scalar()->blend_apply_rows(detail, detail, &dy, 1, blend, 3, sources, outs);
        EXPECT_EQ(out[0], GetParam().result) << "blend " << blend;
        EXPECT_EQ(out[1], 9);
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, ApplyDetail,
                         ::testing::Values(apply_case{250, 30, 255}, apply_case{20, -40, 0},
                                           apply_case{255, -128, 127}, apply_case{0, 127, 127},
                                           apply_case{77, 0, 77}));

TEST(ClampByte, LimitsToTheByteRange) {
    EXPECT_EQ(zel::clamp_byte(-1), 0);
    EXPECT_EQ(zel::clamp_byte(0), 0);
    EXPECT_EQ(zel::clamp_byte(255), 255);
    EXPECT_EQ(zel::clamp_byte(256), 255);
    EXPECT_EQ(zel::clamp_byte(-100000), 0);
}

}  // namespace
