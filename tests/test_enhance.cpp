// SPDX-License-Identifier: Apache-2.0
// Luminance enhancement: tone curve, kernel bank, adaptive sharpening filter
// and the row enhancer that runs them, checked against values worked out by
// hand from the curve, the kernels and the colour matrices, and against the
// whole-image reference implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "enhance/enhance.h"
#include "oracle/oracle.h"

namespace {

// ---------------------------------------------------------------- tone curve

struct tone_case {
    int entry;
    float value;
};

// The table is compared with EXPECT_EQ, so every expected value has to be the exact float held in
// the entry, with no tolerance.
class ToneCurveShape : public ::testing::TestWithParam<tone_case> {};

TEST_P(ToneCurveShape, EntryHoldsTheCurveValue) {
    EXPECT_EQ(zel::tone_curve[GetParam().entry], GetParam().value);
}

// The listed entries show the shape of the curve: 0, 128 and 255 map to themselves, entries
// between 0 and 128 lie under the identity (127 gives 126.60219) and those between 128 and 255 lie
// over it (129 gives 129.3978).
INSTANTIATE_TEST_SUITE_P(
    Entries, ToneCurveShape,
    ::testing::Values(tone_case{0, 0.0f}, tone_case{1, 0.143587f}, tone_case{2, 0.378929f},
                      tone_case{3, 0.668476f}, tone_case{4, 1.0f}, tone_case{5, 1.366703f},
                      tone_case{10, 3.60675f}, tone_case{16, 6.964405f}, tone_case{22, 10.876966f},
                      tone_case{32, 18.379173f}, tone_case{55, 39.230495f},
                      tone_case{64, 48.50293f}, tone_case{96, 85.56492f},
                      tone_case{100, 90.59746f}, tone_case{127, 126.60219f},
                      tone_case{128, 128.0f}, tone_case{129, 129.3978f},
                      tone_case{160, 170.41534f}, tone_case{191, 206.34467f},
                      tone_case{200, 215.64624f}, tone_case{224, 237.36462f},
                      tone_case{254, 254.85596f}, tone_case{255, 255.0f}));

// Starts at 1 because each entry is compared with the one before it. Two equal neighbours would
// fail as well as a falling pair.
TEST(ToneCurve, IsStrictlyIncreasing) {
    for (int x = 1; x < 256; ++x) EXPECT_LT(zel::tone_curve[x - 1], zel::tone_curve[x]) << x;
}

// The fraction is dropped, not rounded or interpolated: 100.9 reads entry 100 and 127.5 reads
// entry 127, giving 126.60219. Out-of-range samples take the end entries, so 300 gives 255 and
// -0.5 gives 0.
TEST(ToneCurve, LooksUpTheWholePartClampedTo0To255) {
    const float samples[] = {0.0f, 128.0f, 255.0f, 100.0f, 100.9f, 127.5f, 4.0f, 300.0f, -5.0f, -0.5f};
    const float expected[] = {0.0f, 128.0f, 255.0f, 90.59746f, 90.59746f, 126.60219f, 1.0f,
                              255.0f, 0.0f, 0.0f};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(zel::tone_map(samples[i]), expected[i]) << "sample " << samples[i];
}

// -------------------------------------------------------------- kernel bank

struct kernel_case {
    int type, group, flag;
    float centre, positive_sum, negative_sum;  // 0, 0, 0: nothing loaded
};

class KernelBank : public ::testing::TestWithParam<kernel_case> {};

// A selection without a kernel is not an error: allocation and loading both still return 0, and
// the zero centre and sums are what tell that nothing was loaded.
TEST_P(KernelBank, SelectionLoadsWeightsAndStoredSums) {
    const kernel_case& c = GetParam();
    zel::filter_kernel k;
    // Asserted, since the lines below write through k.rows.
    ASSERT_EQ(zel::kernel_alloc(&k, c.type), 0);
    EXPECT_EQ(k.half_width, 4);
    EXPECT_EQ(k.half_height, 4);
    // Clears the centre weight first, so that a selection which loads nothing is seen as 0 here
    // and not as whatever the allocation left in place.
    k.rows[0][0] = 0.0f;
    EXPECT_EQ(zel::kernel_load(&k, c.type, c.group, c.flag), 0);
    EXPECT_EQ(k.rows[0][0], c.centre);
    // The sums are compared as stored values, not recomputed from the weights. For type 10 the
    // stored positive sum, 12.433979, differs from the centre weight, 12.43398, in the last digit.
    EXPECT_EQ(k.positive_sum, c.positive_sum);
    EXPECT_EQ(k.negative_sum, c.negative_sum);
    zel::kernel_release(&k);
}

// Type 10 gives the same kernel for both group and flag pairs tried, and types 0, 2 and 3 share
// one in groups 0 and 1. Type 4, group 2 with type 0, and the negative type load nothing.
INSTANTIATE_TEST_SUITE_P(
    Slots, KernelBank,
    ::testing::Values(kernel_case{10, 0, 0, 12.43398f, 12.433979f, -5.15008f},
                      kernel_case{10, 7, 3, 12.43398f, 12.433979f, -5.15008f},
                      kernel_case{0, 0, 0, 2.456095f, 2.456095f, -2.326381f},
                      kernel_case{3, 1, 0, 2.456095f, 2.456095f, -2.326381f},
                      kernel_case{2, 1, 7, 2.456095f, 2.456095f, -2.326381f},
                      kernel_case{4, 0, 0, 0.0f, 0.0f, 0.0f},
                      kernel_case{0, 2, 0, 0.0f, 0.0f, 0.0f},
                      kernel_case{-1, 0, 0, 0.0f, 0.0f, 0.0f}));

// Only one quadrant is stored, indexed by the absolute offsets as rows[|dy|][|dx|], so one weight
// serves up to four mirrored positions.
TEST(KernelBank, QuadrantGivesTheWeightOfEveryOffset) {
    zel::filter_kernel k;
    ASSERT_EQ(zel::kernel_alloc(&k, 10), 0);
    zel::kernel_load(&k, 10, 0, 0);
    EXPECT_EQ(k.rows[2][3], -1.120383e-15f);  // offset (dy, dx) = (-2, 3)
    EXPECT_EQ(k.rows[3][2], k.rows[2][3]);     // symmetric about the diagonal
    EXPECT_EQ(k.rows[1][0], -1.160911f);
    EXPECT_EQ(k.rows[3][3], -2.55787e-22f);
    zel::kernel_release(&k);
}

// ----------------------------------------------------------- row enhancer

// Pushes the rows of an image (`row_bytes` apart) into an initialised
// enhancer and finishes each row as soon as the rows around it are in, as the
// pipeline does; `finished` sees the enhancer after each row.
void run_rows(zel::row_enhancer* e, const void* in, void* out, size_t row_bytes,
              const std::function<void(int64_t)>& finished = nullptr) {
    // Byte pointers let one stride serve both byte pixels and float samples. Input and output rows
    // must therefore have the same size.
    const unsigned char* from = static_cast<const unsigned char*>(in);
    unsigned char* to = static_cast<unsigned char*>(out);
    for (int64_t r = 0; r < e->height; ++r) {
        // Row r needs the rows up to r + 3. With nine rows, finishing row 0 first pushes rows 0 to
        // 3 and each later row adds one, until the last row is in. The bound height - 1 stops the
        // loop from reading past the image; the last three rows push nothing new.
        while (e->pushed <= std::min(r + 3, e->height - 1))
            zel::row_enhancer_push(e, from + row_bytes * e->pushed);
        zel::row_enhancer_finish(e, r, to + row_bytes * r);
        // Called before the next push, while the ring still holds the rows around r that a
        // callback may want to read.
        if (finished) finished(r);
    }
}

// A working image enhanced with the scalar kernels; `classify` runs the edge
// classification although the built-in class kernels are all equal.
std::vector<unsigned char> enhanced(const std::vector<unsigned char>& image, int64_t w, int64_t h,
                                    int variant, int filter_flag, bool classify = false) {
    zel::row_enhancer e;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(zel::row_enhancer_init(&e, zel::enhance_kernels_scalar(), w, h, variant, filter_flag), 0);
    // Has to come after the initialisation, which leaves the flag at 0 for the built-in kernels,
    // and before the first row is processed.
    if (classify) e.classes_differ = 1;
    // The filler makes a byte that is never written stand out in the comparison, where a zero
    // could pass for a black result.
    std::vector<unsigned char> out(image.size(), 0xEE);
    run_rows(&e, image.data(), out.data(), 3 * (size_t)w);
    zel::row_enhancer_release(&e);
    return out;
}

// ------------------------------------------------------- sharpening filter

// With the colour conversions replaced by copies, the row enhancer sharpens
// a plane of toned luminance given as floats: a pushed row is a row of the
// plane, a finished row the filtered samples.
void copy_plane_row(const unsigned char* row, int64_t width, double* luminance, float* cb, float* cr) {
    // The bytes come from a vector of floats, so the cast only restores the real type and
    // alignment.
    const float* samples = reinterpret_cast<const float*>(row);
    for (int64_t j = 0; j < width; ++j) {
        luminance[j] = samples[j];
        // The chroma is set to a defined value although copy_filtered_row ignores it.
        cb[j] = cr[j] = 0.0f;
    }
}

void copy_filtered_row(const float* luminance, const float*, const float*, int64_t width,
                       unsigned char* out) {
    // Samples are neither rounded nor clamped on the way out, so the tests can see filter results
    // below 0 and above 255.
    float* samples = reinterpret_cast<float*>(out);
    for (int64_t j = 0; j < width; ++j) samples[j] = luminance[j];
}

// The plane sharpened (variant 0 unless given). When `edges` is not null it
// receives the edge value of every sample, computed as the classification
// does from the enhancer's rows: the rows above the top and below the bottom
// repeat the edge rows.
std::vector<float> sharpened(const std::vector<float>& plane, int64_t w, int64_t h, int variant = 0,
                             std::vector<int32_t>* edges = nullptr) {
    // Only the two conversions are replaced; the sharpening step is the real scalar one. The table
    // is declared before the enhancer and so outlives its use.
    const zel::enhance_kernels plane_kernels = {zel::isa_scalar, copy_plane_row,
                                                zel::enhance_kernels_scalar()->sharpen_row,
                                                copy_filtered_row};
    zel::row_enhancer e;
    EXPECT_EQ(zel::row_enhancer_init(&e, &plane_kernels, w, h, variant, 1), 0);
    // A sample that is never written keeps the value -1.
    std::vector<float> out(plane.size(), -1.0f);
    // The edge values are worked out in the callback because the ring reuses its slots as later
    // rows arrive.
    run_rows(&e, plane.data(), out.data(), sizeof(float) * (size_t)w, [&](int64_t r) {
        if (!edges) return;
        const double* rows[7];
        // Entry t stands for row r - 3 + t, clamped to the plane and then reduced to its slot in
        // the ring. For r = 0 and h = 2 the seven rows are 0, 0, 0, 0, 1, 1, 1. The added 3 moves
        // the pointer to column 0, leaving room on its left for windows that cross the edge.
        for (int t = 0; t < 7; ++t)
            rows[t] = e.luminance[std::min(std::max(r - 3 + t, int64_t(0)), h - 1) % zel::row_enhancer_ring] + 3;
        // Values are appended row by row, so sample (r, c) ends up at r * w + c if the caller
        // passes an empty vector.
        for (int64_t j = 0; j < w; ++j)
            edges->push_back(zel::edge_value(zel::window_response_rows(rows, j, e.edge_weights), e.scale));
    });
    zel::row_enhancer_release(&e);
    return out;
}

struct uniform_case {
    float level;
    float result;
};

struct uniform_edge_case {
    float level;
    int32_t edge;
};

class UniformPlane : public ::testing::TestWithParam<uniform_case> {};
class UniformPlaneEdges : public ::testing::TestWithParam<uniform_edge_case> {};

// With the edges repeated, every window on a flat plane sees one level, so position must not
// matter. In the 1x1 plane all neighbours are repeats of the single sample.
TEST_P(UniformPlane, EverySampleIncludingCornersBecomesTheSameValue) {
    const uniform_case& c = GetParam();
    for (auto size : {std::pair<int, int>{1, 1}, std::pair<int, int>{5, 1},
                      std::pair<int, int>{1, 4}, std::pair<int, int>{9, 7}}) {
        std::vector<float> out =
            sharpened(std::vector<float>(size.first * size.second, c.level), size.first, size.second);
        for (float v : out) ASSERT_EQ(v, c.result) << size.first << "x" << size.second;
    }
}

TEST_P(UniformPlaneEdges, EdgeValueOfEveryPlaneSample) {
    const uniform_edge_case& c = GetParam();
    std::vector<int32_t> edges;
    sharpened(std::vector<float>(3 * 2, c.level), 3, 2, 0, &edges);
    // Without this check an empty list would pass the loop below unnoticed.
    ASSERT_EQ(edges.size(), 6u);
    for (int32_t edge : edges) EXPECT_EQ(edge, c.edge);
}

// Levels 100 and 254 are scaled by the same gain, 1.052813, and 254 goes above 255 unclamped.
// Level 255 is not scaled but copied.
INSTANTIATE_TEST_SUITE_P(Levels, UniformPlane,
                         ::testing::Values(uniform_case{100.0f, 105.2813f},
                                           uniform_case{255.0f, 255.0f},
                                           uniform_case{254.0f, 267.41452f}));
// Levels 218 and 219 sit on either side of the bound between classes 1 and 2.
INSTANTIATE_TEST_SUITE_P(Levels, UniformPlaneEdges,
                         ::testing::Values(uniform_edge_case{100.0f, 157},
                                           uniform_edge_case{255.0f, 202},
                                           uniform_edge_case{218.0f, 191},
                                           uniform_edge_case{219.0f, 192}));

// The filter reaches three columns. Column 5 is the first to see the bright side at column 8, and
// column 11 the first to see nothing but 200, giving 200 * 1.052813 = 210.5626. Row 8 is far
// enough from the top and bottom that no repeated rows enter its window.
TEST(SharpenPlane, StepEdgeRowMatchesTheWorkedValues) {
    std::vector<float> plane(16 * 16);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) plane[r * 16 + c] = c < 8 ? 0.0f : 200.0f;
    std::vector<float> out = sharpened(plane, 16, 16);
    const float expected[16] = {0, 0, 0, 0, 0, -0.013460526f, -5.888407f, -71.793785f,
                                282.35638f, 216.45102f, 210.57607f, 210.5626f, 210.5626f,
                                210.5626f, 210.5626f, 210.5626f};
    for (int c = 0; c < 16; ++c) EXPECT_EQ(out[8 * 16 + c], expected[c]) << "column " << c;
}

// Flat black gives 128 and flat 200 gives 186. The step moves the two columns beside it by 11 in
// opposite directions: 128 - 11 = 117 on the dark side and 186 + 11 = 197 on the bright side.
TEST(SharpenPlane, StepEdgeValues) {
    std::vector<float> plane(16 * 16);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) plane[r * 16 + c] = c < 8 ? 0.0f : 200.0f;
    std::vector<int32_t> edges;
    sharpened(plane, 16, 16, 0, &edges);
    ASSERT_EQ(edges.size(), 256u);
    for (int c = 0; c < 16; ++c) {
        int expected = c <= 6 ? 128 : c == 7 ? 117 : c == 8 ? 197 : 186;
        EXPECT_EQ(edges[8 * 16 + c], expected) << "column " << c;
    }
}

// Classes are 32 wide in the distance from 128 and count both directions alike: 159 and 97 are 31
// away, class 0, while 160 and 96 are 32 away, class 1. The last class takes everything from 96
// on, including the distance 128 of edge value 0.
TEST(SharpenPlane, ClassBoundsOnTheDistanceFrom128) {
    zel::class_thresholds t;
    zel::thresholds_init(&t);
    const int32_t edges[] = {128, 159, 97, 160, 96, 191, 65, 192, 64, 223, 33, 224, 32, 0, 255};
    const int classes[] = {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(zel::edge_class(edges[i], &t), classes[i]) << edges[i];
}

// Index 12 is the centre of the 5x5 plane. Its darker neighbours would change a filtered sample,
// so an unchanged 255 shows that it was copied; 254.5 is still filtered.
TEST(SharpenPlane, WhiteSamplesAreCopiedAndOthersFiltered) {
    std::vector<float> plane(5 * 5, 100.0f);
    plane[12] = 255.0f;
    EXPECT_EQ(sharpened(plane, 5, 5)[12], 255.0f);
    plane[12] = 254.5f;
    EXPECT_NE(sharpened(plane, 5, 5)[12], 254.5f);
}

// Initialisation must succeed in these cases too, as the helper checks its result. With width 0
// the rows are still pushed and finished with no samples in them; with height 0 no row is run.
TEST(SharpenPlane, OtherVariantsAndEmptyPlanesAreLeftAlone) {
    std::vector<float> plane = {1.0f, 50.0f, 200.0f, 3.0f};
    EXPECT_EQ(sharpened(plane, 2, 2, 1), plane);
    EXPECT_EQ(sharpened(plane, 2, 2, -7), plane);
    EXPECT_TRUE(sharpened({}, 0, 2).empty());
    EXPECT_TRUE(sharpened({}, 2, 0).empty());
}

// ---------------------------------------------------------- colour planes

TEST(ColourPlanes, EveryColourSurvivesTheRoundTrip) {
    // Runs through all 256 * 256 * 256 colours, so a plain comparison is used and the test stops
    // at the first mismatch.
    for (int r = 0; r < 256; ++r)
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                const float pixel[3] = {(float)b, (float)g, (float)r};
                float ycc[3], back[3];
                zel::rgb_to_ycc(pixel, ycc);
                zel::ycc_to_rgb(ycc, back);
                if (back[0] != pixel[0] || back[1] != pixel[1] || back[2] != pixel[2])
                    FAIL() << "colour " << r << "," << g << "," << b;
            }
}

// With zero chroma all three channels equal the luminance, which isolates the rounding: 0.49 gives
// 0 and 0.5 gives 1. The values of 1e30 lie outside the range of an int, so they must be clamped
// before any conversion to one.
TEST(ColourPlanes, InverseRoundsHalfUpAndClamps) {
    const float cases[][3] = {{-0.6f, 0, 0}, {0.49f, 0, 0}, {0.5f, 0, 0}, {254.5f, 0, 0},
                              {300.0f, 0, 0}, {-1e30f, 0, 0}, {1e30f, 0, 0}};
    const float expected[] = {0, 0, 1, 255, 255, 0, 255};
    for (int i = 0; i < 7; ++i) {
        float out[3];
        zel::ycc_to_rgb(cases[i], out);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k], expected[i]) << "Y " << cases[i][0];
    }
}

struct stage_case {
    // Becomes part of the test name, so it may hold only letters, digits and underscores and must
    // be unique.
    const char* name;
    unsigned char in[3];   // blue, green, red
    unsigned char out[3];
};

class EnhanceWithoutSharpening : public ::testing::TestWithParam<stage_case> {};

// Filter flag 0 leaves just the conversion, the tone curve and the way back. Grey 2 is toned to
// 0.378929 and rounds to 0.
TEST_P(EnhanceWithoutSharpening, TonesTheLuminanceOnly) {
    const stage_case& c = GetParam();
    const std::vector<unsigned char> out = enhanced({c.in[0], c.in[1], c.in[2]}, 1, 1, 0, 0);
    EXPECT_EQ(out[0], c.out[0]);
    EXPECT_EQ(out[1], c.out[1]);
    EXPECT_EQ(out[2], c.out[2]);
}

// Grey 64 is toned to 48.50293, so close to the rounding bound that tiny chroma residues send
// green to 48 and the others to 49. Pure blue loses 13 because its luminance is lowered while its
// chroma stays.
INSTANTIATE_TEST_SUITE_P(
    Pixels, EnhanceWithoutSharpening,
    ::testing::Values(stage_case{"black", {0, 0, 0}, {0, 0, 0}},
                      stage_case{"white", {255, 255, 255}, {255, 255, 255}},
                      stage_case{"grey128", {128, 128, 128}, {128, 128, 128}},
                      stage_case{"grey127", {127, 127, 127}, {127, 127, 127}},
                      stage_case{"grey1", {1, 1, 1}, {0, 0, 0}},
                      stage_case{"grey2", {2, 2, 2}, {0, 0, 0}},
                      stage_case{"grey64_residue_splits_green", {64, 64, 64}, {49, 48, 49}},
                      stage_case{"pure_blue", {255, 0, 0}, {242, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RowEnhancer, FilterFlagAndVariantSelectSharpening) {
    std::vector<unsigned char> image(6 * 5 * 3);
    // A fixed, uneven pattern, so that sharpening has differences between neighbours to act on.
    for (size_t i = 0; i < image.size(); ++i) image[i] = (unsigned char)(i * 37 % 251);
    auto run = [&](int variant, int flag) { return enhanced(image, 6, 5, variant, flag); };
    const auto plain = run(0, 0);
    EXPECT_EQ(run(0, 2), plain);
    EXPECT_EQ(run(1, 1), plain);
    // Shows that sharpening does alter this image; otherwise the equalities above would prove
    // nothing.
    EXPECT_NE(run(0, 1), plain);
}

// The row enhancer holds seven rows at a time; its rows above the top and
// below the bottom must repeat the edge rows exactly as the whole-image
// reference's padded plane does. It runs with the edge classification skipped
// (the built-in class kernels are all equal) and with it forced on.
class RowEnhancerSizes : public ::testing::TestWithParam<bool> {};

// Sizes 1 to 9 lie on both sides of the seven-row window: below 7 every window repeats some edge
// row, and from 7 on some windows lie wholly inside the image.
TEST_P(RowEnhancerSizes, GivesTheWholeImageResultForEverySmallSize) {
    for (int width = 1; width <= 9; ++width) {
        for (int height = 1; height <= 9; ++height) {
            std::vector<unsigned char> image(3 * width * height);
            // Width and height enter the pattern, so the images differ in more than their size.
            for (size_t i = 0; i < image.size(); ++i) image[i] = (unsigned char)((i * 97 + width * 13 + height) % 256);
            std::vector<unsigned char> whole(image.size());
            ASSERT_EQ(oracle::enhance_image(image.data(), whole.data(), width, height, 1), 0);
            zel::row_enhancer e;
            ASSERT_EQ(zel::row_enhancer_init(&e, zel::enhance_kernels_scalar(), width, height, 0, 1), 0);
            // Confirms that classification is off by default, so the false case really takes the
            // path that skips it.
            EXPECT_EQ(e.classes_differ, 0);
            zel::row_enhancer_release(&e);
            // Both parameter values must match the same reference, since with equal class kernels
            // the chosen class cannot change the result.
            EXPECT_EQ(enhanced(image, width, height, 0, 1, GetParam()), whole) << width << "x" << height;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Classification, RowEnhancerSizes, ::testing::Values(false, true));

}  // namespace
