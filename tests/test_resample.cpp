// Bilinear resampling and the detail arithmetic of the reduced path.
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

struct resample_case {
    const char* name;
    int sw, sh;
    std::vector<int> source;
    int dw, dh;
    std::vector<int> expected;
};

class ResampleImage : public ::testing::TestWithParam<resample_case> {};

TEST_P(ResampleImage, MatchesTheWorkedExample) {
    const resample_case& c = GetParam();
    auto source = grey<unsigned char>(c.source);
    std::vector<unsigned char> out(3 * c.dw * c.dh, 0xEE);
    ASSERT_EQ(zel::resample_image(source.data(), c.sw, c.sh, out.data(), c.dw, c.dh), 0);
    EXPECT_EQ(channel0(out), c.expected);
}

std::vector<int> step_28x2() {
    std::vector<int> v;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 28; ++c) v.push_back(c < 14 ? 0 : 100);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ResampleImage,
    ::testing::Values(
        // Position (2, 1) lies in the last source column: it copies source
        // pixel (1, 0) instead of mixing rows 0 and 1.
        resample_case{"enlarge_2x2_to_4x4", 2, 2, {0, 100, 200, 50}, 4, 4,
                      {0, 50, 100, 100, 100, 87, 100, 100, 200, 200, 50, 50, 200, 200, 50, 50}},
        resample_case{"reduce_reads_only_neighbours", 4, 2, {10, 20, 30, 40, 99, 98, 97, 96}, 2, 1,
                      {10, 30}},
        resample_case{"single_row_is_never_interpolated", 2, 1, {10, 20}, 4, 1, {10, 10, 20, 20}},
        resample_case{"single_pixel_repeats", 1, 1, {77}, 3, 2, {77, 77, 77, 77, 77, 77}},
        resample_case{"equal_sizes_copy", 3, 2, {1, 2, 3, 4, 5, 6}, 3, 2, {1, 2, 3, 4, 5, 6}},
        // 9 / (18 / 28) is 13.999999999999998: column 9 reads 13 and 14 and
        // falls just short of 100.
        resample_case{"division_not_multiplication", 28, 2, step_28x2(), 18, 1,
                      {0, 0, 0, 0, 0, 0, 0, 0, 0, 99, 100, 100, 100, 100, 100, 100, 100, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResampleDetail, SignedSamplesTruncateTowardZero) {
    auto source = grey<int8_t>({-10, -3, 0, 7});
    std::vector<int8_t> out(3 * 16);
    ASSERT_EQ(zel::resample_detail(source.data(), 2, 2, out.data(), 4, 4), 0);
    EXPECT_EQ(channel0(out),
              (std::vector<int>{-10, -6, -3, -3, -5, -1, -3, -3, 0, 0, 7, 7, 0, 0, 7, 7}));
}

TEST(Resample, NonPositiveDestinationIsLeftUntouched) {
    auto source = grey<unsigned char>({1, 2, 3, 4});
    std::vector<unsigned char> out(12, 0xEE);
    zel::resample_image(source.data(), 2, 2, out.data(), 0, 2);
    zel::resample_image(source.data(), 2, 2, out.data(), 2, -1);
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

TEST_P(ApplyDetail, SumIsClampedToAByte) {
    const unsigned char source[3] = {(unsigned char)GetParam().source, 9, 9};
    const int8_t detail[3] = {(int8_t)GetParam().detail, 0, 0};
    unsigned char out[3];
    ASSERT_EQ(zel::apply_detail(source, detail, out, 1, 1), 0);
    EXPECT_EQ(out[0], GetParam().result);
    EXPECT_EQ(out[1], 9);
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
