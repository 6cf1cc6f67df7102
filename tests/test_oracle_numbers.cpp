// SPDX-License-Identifier: Apache-2.0
// Checks the reference implementation of tests/oracle against the numbers
// that the library's behaviour is defined by: tone-curve entries, colour
// conversion results, uniform and step-edge planes through the sharpening
// filter, resampling examples, the scale decision and detail saturation.
// Where a float is given as a decimal, the comparison is exact against the
// float nearest to that decimal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "oracle/oracle.h"

namespace {

// ---------------------------------------------------------------- tone curve

struct tone_entry {
    int index;
    float value;
};

// The curve is built once, then looked up at the listed indices. EXPECT_EQ allows no rounding
// tolerance, so a change in the order or precision of the curve's arithmetic can fail this test
// even when the curve looks the same.
TEST(OracleToneCurve, EntriesHoldTheCurveValues) {
    const tone_entry cases[] = {
        // Shape of the curve.
        {0, 0.0f},
        {4, 1.0f},
        {32, 18.379173f},
        {55, 39.230495f},
        {64, 48.50293f},
        {96, 85.56492f},
        {100, 90.59746f},
        {127, 126.60219f},
        {128, 128.0f},
        {129, 129.3978f},
        {160, 170.41534f},
        {191, 206.34467f},
        {200, 215.64624f},
        {224, 237.36462f},
        {254, 254.85596f},
        {255, 255.0f},
        // Entries held apart from the formula's rounding.
        {1, 0.143587f},
        {2, 0.378929f},
        {3, 0.668476f},
        {5, 1.366703f},
        {6, 1.764119f},
        {7, 2.189038f},
        {9, 3.112114f},
        {10, 3.60675f},
        {12, 4.655537f},
        {14, 5.776906f},
        {15, 6.362734f},
        {16, 6.964405f},
        {22, 10.876966f},
    };
    float table[256];
    oracle::build_tone_curve(table);
    for (const tone_entry& c : cases) EXPECT_EQ(table[c.index], c.value) << "entry " << c.index;
}

TEST(OracleToneCurve, IsStrictlyIncreasingWithItsExtremesAt55And200) {
    float table[256];
    oracle::build_tone_curve(table);
    // Both searches start from entry 0, whose deviation is 0 because the curve maps 0 to 0. The
    // strict comparisons below keep the first index if two entries tie.
    int darkest = 0, brightest = 0;
    for (int x = 1; x < 256; ++x) {
        EXPECT_LT(table[x - 1], table[x]) << "entry " << x;
        // Darkening is the index minus its entry, brightening the reverse. Entry 55 is 39.230495,
        // a drop of about 15.7695, and entry 200 is 215.64624, a rise of about 15.6462.
        if (x - table[x] > darkest - table[darkest]) darkest = x;
        if (table[x] - x > table[brightest] - brightest) brightest = x;
    }
    EXPECT_EQ(darkest, 55);
    // The subtraction gives a float that need not be the one nearest to the decimal, so this check
    // and the one for entry 200 allow a few units in the last place.
    EXPECT_FLOAT_EQ(55 - table[55], 15.769505f);
    EXPECT_EQ(brightest, 200);
    EXPECT_FLOAT_EQ(table[200] - 200, 15.64624f);
}

// The sample is cut to an integer toward zero and held within 0 to 255 before the lookup, with no
// interpolation between entries: 127.5 reads entry 127 and gives 126.60219, -0.999 reads entry 0,
// and 300 reads entry 255.
TEST(OracleToneCurve, MapsSamplesByTheirTruncatedValue) {
    const struct {
        float sample;
        float expected;
    } cases[] = {
        {0.0f, 0.0f},        {128.0f, 128.0f},     {255.0f, 255.0f}, {100.0f, 90.59746f},
        {100.9f, 90.59746f}, {127.5f, 126.60219f}, {4.0f, 1.0f},     {300.0f, 255.0f},
        {-5.0f, 0.0f},       {-0.5f, 0.0f},        {-0.999f, 0.0f},  {255.9f, 255.0f},
    };
    for (const auto& c : cases) {
        // No curve value is negative, so an output that was not written cannot pass for a result.
        float out = -1.0f;
        oracle::apply_tone_curve(&c.sample, &out, 1, 1);
        EXPECT_EQ(out, c.expected) << "sample " << c.sample;
    }
}

// ---------------------------------------------------------------- colour

TEST(OracleColour, StageWithoutFilterGivesKnownPixels) {
    // Pixels in work-image order blue, green, red.
    const struct {
        unsigned char in[3];
        unsigned char out[3];
    } cases[] = {
        {{64, 64, 64}, {49, 48, 49}},
        {{255, 0, 0}, {242, 0, 0}},
        {{0, 0, 0}, {0, 0, 0}},
        {{255, 255, 255}, {255, 255, 255}},
        {{128, 128, 128}, {128, 128, 128}},
        {{127, 127, 127}, {127, 127, 127}},
        {{1, 1, 1}, {0, 0, 0}},
        {{2, 2, 2}, {0, 0, 0}},
    };
    // Flag 0 leaves out the sharpening, so greys show the curve plus rounding. Grey 127 reads
    // 126.60219 and returns as 127, while grey 2 reads 0.378929 and returns as 0. Grey 64 reads
    // 48.50293 and lands on 49, 48, 49, so the three channels of a grey need not stay equal.
    for (const auto& c : cases) {
        unsigned char out[3] = {7, 7, 7};
        ASSERT_EQ(oracle::enhance_image(c.in, out, 1, 1, 0), 0);
        EXPECT_EQ(out[0], c.out[0])
            << "blue of " << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
        EXPECT_EQ(out[1], c.out[1])
            << "green of " << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
        EXPECT_EQ(out[2], c.out[2])
            << "red of " << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
    }
}

// Covers all 16,777,216 colours. The conversion back has to return whole numbers exactly, since
// the comparison is between floats with no tolerance.
TEST(OracleColour, EveryColourSurvivesTheRoundTrip) {
    int failures = 0;
    // The failure cap is tested between red values, so a red value that has been started is
    // finished before the loop ends.
    for (int r = 0; r < 256 && failures < 5; ++r)
        for (int g = 0; g < 256; ++g)
            for (int b = 0; b < 256; ++b) {
                float bgr[3] = {(float)b, (float)g, (float)r}, ycc[3], back[3];
                oracle::rgb_to_ycc(bgr, ycc);
                oracle::ycc_to_rgb(ycc, back);
                if (back[0] != bgr[0] || back[1] != bgr[1] || back[2] != bgr[2]) {
                    ADD_FAILURE() << "colour r=" << r << " g=" << g << " b=" << b;
                    ++failures;
                }
            }
}

TEST(OracleColour, OnlyFilterFlagOneSharpens) {
    // A 9x9 image with one bright pixel in a dark field: sharpening changes it.
    std::vector<unsigned char> src(9 * 9 * 3, 40);
    // Row 4, column 4 is the centre of the image, so the 7x7 kernel around the bright pixel,
    // reaching 3 samples each way, stays clear of the border.
    for (int k = 0; k < 3; ++k) src[(4 * 9 + 4) * 3 + k] = 200;
    std::vector<unsigned char> plain(src.size()), flag2(src.size()), sharp(src.size());
    oracle::enhance_image(src.data(), plain.data(), 9, 9, 0);
    oracle::enhance_image(src.data(), flag2.data(), 9, 9, 2);
    oracle::enhance_image(src.data(), sharp.data(), 9, 9, 1);
    // Flag 2 must act exactly like flag 0: the flag is compared with 1, not tested for being
    // nonzero.
    EXPECT_EQ(plain, flag2);
    EXPECT_NE(plain, sharp);
}

// ---------------------------------------------------------------- kernels

TEST(OracleKernelBank, SlotsHoldTheBuiltInKernels) {
    oracle::kernel edge, cls, slot15, none, bad_group;
    // Each kernel is prepared before it is loaded. The last two loads name a slot without a kernel
    // and a group out of range, and must end with both sums at zero.
    for (oracle::kernel* k : {&edge, &cls, &slot15, &none, &bad_group}) oracle::kernel_prepare(k);
    oracle::kernel_load(&edge, 10, 1, 3);
    oracle::kernel_load(&cls, 0, 0, 0);
    oracle::kernel_load(&slot15, 2, 1, 7);
    oracle::kernel_load(&none, 4, 0, 0);
    oracle::kernel_load(&bad_group, 0, 2, 0);

    EXPECT_EQ(edge.positive_sum, 12.433979f);
    EXPECT_EQ(edge.negative_sum, -5.15008f);
    EXPECT_EQ(edge.rows[0][0], 12.43398f);
    // The positive sum and the centre weight differ by about 0.000001. Floats between 8 and 16 lie
    // slightly closer together than that, so the two are distinct values and neither may be
    // replaced by the other.
    EXPECT_NE(edge.positive_sum, edge.rows[0][0]);
    EXPECT_EQ(cls.positive_sum, 2.456095f);
    EXPECT_EQ(cls.negative_sum, -2.326381f);
    // Slots 0, 0, 0 and 2, 1, 7 must hold bit-identical weights, which is why the sums of the
    // second are checked against the first and not against decimals.
    EXPECT_EQ(std::memcmp(cls.rows, slot15.rows, sizeof cls.rows), 0);
    EXPECT_EQ(slot15.positive_sum, cls.positive_sum);
    EXPECT_EQ(none.positive_sum, 0.0f);
    EXPECT_EQ(none.negative_sum, 0.0f);
    EXPECT_EQ(bad_group.positive_sum, 0.0f);
    EXPECT_EQ(bad_group.negative_sum, 0.0f);

    // The whole 7x7 kernels, built from the quadrants, sum to the known
    // totals; this guards the transcription of the 32 weights.
    const struct {
        const oracle::kernel* k;
        double total;
    } totals[] = {{&edge, 7.2839}, {&cls, 0.12971}};
    // One stored quadrant of 4x4 weights serves all 49 positions through the absolute offsets: the
    // centre counts once, the other weights on the two axes twice, the remaining nine four times.
    // The totals agree with the signed sums above, for example 12.433979 - 5.15008 = 7.283899,
    // within the tolerance that suits the rounded decimals.
    for (const auto& t : totals) {
        double sum = 0.0;
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) sum += t.k->rows[std::abs(dy)][std::abs(dx)];
        EXPECT_NEAR(sum, t.total, 5e-5);
    }
}

// ---------------------------------------------------------------- sharpening

TEST(OracleSharpen, UniformPlanesTakeKnownValuesAndEdges) {
    // The edge value is recorded even where the sample itself is left alone, as 255 shows with
    // edge 202. Results are not clamped, so 254 becomes 267.41452. The values 218 and 219 sit on
    // either side of a class bound, with edges 191 and 192, and their sharpened value is checked
    // for evenness alone.
    const struct {
        float value;
        bool check_value;
        float expected;
        int edge;
    } cases[] = {
        {100.0f, true, 105.2813f, 157},  {255.0f, true, 255.0f, 202},
        {254.0f, true, 267.41452f, 202}, {218.0f, false, 0.0f, 191},
        {219.0f, false, 0.0f, 192},
    };
    // The first four sizes are smaller than the 7x7 kernel, so their results rest on the repeated
    // border. With a correct border the window of a uniform plane is uniform at any size.
    const int sizes[][2] = {{1, 1}, {1, 5}, {5, 1}, {2, 3}, {9, 7}};
    for (const auto& c : cases) {
        for (const auto& s : sizes) {
            int w = s[0], h = s[1];
            std::vector<float> plane((size_t)w * h, c.value);
            // Edge values lie within 0 to 255, so -1 marks a sample whose edge was not stored.
            std::vector<int> edges((size_t)w * h, -1);
            oracle::sharpen_plane(plane.data(), w, h, edges.data());
            for (int i = 0; i < w * h; ++i) {
                SCOPED_TRACE(testing::Message()
                             << "value " << c.value << ", " << w << "x" << h << ", sample " << i);
                EXPECT_EQ(edges[i], c.edge);
                // Corners included: every sample equals the first.
                if (c.check_value)
                    EXPECT_EQ(plane[i], c.expected);
                else
                    EXPECT_EQ(plane[i], plane[0]);
            }
        }
    }
}

TEST(OracleSharpen, StepEdgeRowsTakeKnownValues) {
    // The kernel reaches 3 columns, so the step between columns 7 and 8 changes columns 5 to 10.
    // Columns 0 to 4 and 11 to 15 see a uniform window. The undershoot of -71.793785 and the
    // overshoot of 282.35638 stay unclamped in the float plane.
    const float expected[16] = {0.0f,       0.0f,          0.0f,       0.0f,
                                0.0f,       -0.013460526f, -5.888407f, -71.793785f,
                                282.35638f, 216.45102f,    210.57607f, 210.5626f,
                                210.5626f,  210.5626f,     210.5626f,  210.5626f};
    // An all-zero window gives 128, the neutral edge value. Bright columns from 9 on give 186, and
    // the two columns beside the step move in opposite directions, to 117 and 197.
    const int expected_edges[16] = {128, 128, 128, 128, 128, 128, 128, 117,
                                    197, 186, 186, 186, 186, 186, 186, 186};
    std::vector<float> plane(16 * 16);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) plane[r * 16 + c] = c < 8 ? 0.0f : 200.0f;
    std::vector<int> edges(16 * 16);
    oracle::sharpen_plane(plane.data(), 16, 16, edges.data());
    // The plane is constant down each column and the border repeats its
    // first and last rows, so every row gives the values of row 8.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            EXPECT_EQ(plane[r * 16 + c], expected[c]) << "row " << r << " column " << c;
            EXPECT_EQ(edges[r * 16 + c], expected_edges[c]) << "row " << r << " column " << c;
        }
}

TEST(OracleSharpen, ClassesChangeAtTheirBounds) {
    // The cases fit the distance from 128 divided by 32, rounded down and capped at 3. Edge 159 is
    // 31 away and gives 0, edge 96 is 32 away and gives 1, edge 33 is 95 away and gives 2. Edge 0
    // is 128 away, which would give 4 without the cap.
    const struct {
        int edge;
        int cls;
    } cases[] = {{128, 0}, {159, 0}, {97, 0}, {160, 1}, {96, 1}, {191, 1}, {65, 1}, {192, 2},
                 {64, 2},  {223, 2}, {33, 2}, {224, 3}, {32, 3}, {0, 3},   {255, 3}};
    for (const auto& c : cases) EXPECT_EQ(oracle::edge_class(c.edge), c.cls) << "edge " << c.edge;
}

TEST(OracleSharpen, OnlySamplesBelow255AreFiltered) {
    // A centre of 300 must come back as 300, neither filtered nor clamped, and 254.5 shows that
    // the bound is compared as a float and not as a truncated integer.
    const struct {
        float centre;
        bool changes;
    } cases[] = {{255.0f, false}, {300.0f, false}, {254.5f, true}};
    for (const auto& c : cases) {
        std::vector<float> plane(7 * 7, 0.0f);
        plane[3 * 7 + 3] = c.centre;
        // A null edge pointer is accepted when the edge values are not wanted.
        oracle::sharpen_plane(plane.data(), 7, 7, nullptr);
        if (c.changes)
            EXPECT_NE(plane[3 * 7 + 3], c.centre) << "centre " << c.centre;
        else
            EXPECT_EQ(plane[3 * 7 + 3], c.centre) << "centre " << c.centre;
    }
}

TEST(OracleSharpen, SingleRowPlaneIsPaddedWithCopiesOfItsRow) {
    // A W x 1 plane filters like any plane whose rows are all that row.
    const float row[6] = {10.0f, 250.0f, 30.0f, 0.0f, 180.0f, 181.0f};
    std::vector<float> single(row, row + 6);
    std::vector<float> tall;
    for (int r = 0; r < 5; ++r) tall.insert(tall.end(), row, row + 6);
    oracle::sharpen_plane(single.data(), 6, 1, nullptr);
    oracle::sharpen_plane(tall.data(), 6, 5, nullptr);
    // Row 2 is the middle of the five rows. Its window reaches one row past both ends, so the tall
    // plane relies on repeated rows as well.
    for (int c = 0; c < 6; ++c) EXPECT_EQ(single[c], tall[2 * 6 + c]) << "column " << c;
}

// ---------------------------------------------------------------- resampling

// Builds a work image whose three channels all hold the given values.
std::vector<unsigned char> grey_image(const std::vector<int>& values) {
    // Writes three bytes per value with no row padding, the layout of a work image. Values must
    // lie within 0 to 255 to survive the cast.
    std::vector<unsigned char> img;
    for (int v : values)
        for (int k = 0; k < 3; ++k) img.push_back((unsigned char)v);
    return img;
}

// Source and expected values are listed row by row, one per pixel, so their counts must be sw * sh
// and dw * dh.
struct resample_case {
    const char* name;
    int sw, sh;
    std::vector<int> src;
    int dw, dh;
    std::vector<int> expected;
};

TEST(OracleResample, ImageExamplesGiveKnownSamples) {
    std::vector<int> ramp_28x2;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 28; ++c) ramp_28x2.push_back(c < 14 ? 0 : 100);
    // Column j of the 18-wide result sits at 28 j / 18: columns 0 to 8 fall
    // inside the 0s, column 9 at 13.999999999999998, columns 10 to 17 at 15.5
    // or more, among the 100s.
    std::vector<int> ramp_expected(18, 100);
    for (int c = 0; c < 9; ++c) ramp_expected[c] = 0;
    // This column blends source columns 13 and 14, which hold 0 and 100. The weight falls just
    // short of 1, so the result is slightly under 100 and truncates to 99. Arithmetic that reached
    // exactly 14 would give 100.
    ramp_expected[9] = 99;
    // Target column j reads source position j * sw / dw, and rows work alike. Inside the image
    // four neighbours are blended: at 0.5, 0.5 the first case has (0 + 100 + 200 + 50) / 4 = 87.5,
    // cut to 87. A position in the last source column or row copies the pixel at its truncated
    // position instead, so 2x1 to 4x1 repeats 10 and 20 without blending.
    const resample_case cases[] = {
        {"2x2 to 4x4",
         2,
         2,
         {0, 100, 200, 50},
         4,
         4,
         {0, 50, 100, 100, 100, 87, 100, 100, 200, 200, 50, 50, 200, 200, 50, 50}},
        {"4x2 to 2x1", 4, 2, {10, 20, 30, 40, 99, 98, 97, 96}, 2, 1, {10, 30}},
        {"2x1 to 4x1", 2, 1, {10, 20}, 4, 1, {10, 10, 20, 20}},
        {"1x1 to 3x2", 1, 1, {77}, 3, 2, {77, 77, 77, 77, 77, 77}},
        {"28x2 to 18x1", 28, 2, ramp_28x2, 18, 1, ramp_expected},
        {"3x2 to 3x2", 3, 2, {1, 250, 3, 4, 5, 6}, 3, 2, {1, 250, 3, 4, 5, 6}},
    };
    for (const resample_case& c : cases) {
        std::vector<unsigned char> src = grey_image(c.src);
        std::vector<unsigned char> dst((size_t)c.dw * c.dh * 3, 0xEE);
        oracle::resample_image(src.data(), c.sw, c.sh, dst.data(), c.dw, c.dh);
        EXPECT_EQ(dst, grey_image(c.expected)) << c.name;
    }
}

TEST(OracleResample, DetailExamplesTruncateTowardZero) {
    // Negative blends tell truncation from rounding down: -10 and -3 average to -6.5, which must
    // become -6 and not -7. The centre blend (-10 - 3 + 0 + 7) / 4 = -1.5 becomes -1. The
    // same-size case carries both ends of the signed range through unchanged.
    const struct {
        const char* name;
        int sw, sh;
        std::vector<int> src;
        int dw, dh;
        std::vector<int> expected;
    } cases[] = {
        {"2x2 to 4x4",
         2,
         2,
         {-10, -3, 0, 7},
         4,
         4,
         {-10, -6, -3, -3, -5, -1, -3, -3, 0, 0, 7, 7, 0, 0, 7, 7}},
        {"2x1 to 2x1", 2, 1, {-128, 127}, 2, 1, {-128, 127}},
    };
    for (const auto& c : cases) {
        std::vector<signed char> src, expected;
        for (int v : c.src)
            for (int k = 0; k < 3; ++k) src.push_back((signed char)v);
        for (int v : c.expected)
            for (int k = 0; k < 3; ++k) expected.push_back((signed char)v);
        std::vector<signed char> dst(expected.size(), 99);
        oracle::resample_detail(src.data(), c.sw, c.sh, dst.data(), c.dw, c.dh);
        EXPECT_EQ(dst, expected) << c.name;
    }
}

// ---------------------------------------------------------------- scale

TEST(OracleScaleDecision, TableOfSizes) {
    // Reduction needs a longer side above 1000 and a shorter side above 3. The factor is then the
    // larger of 1000 / longer and 3 / shorter: for 5000x10 these are 0.2 and 0.3, so 0.3 gives
    // 1500x3. Products are truncated, so 20000x47 with 3 / 47 ends at height 2, because the double
    // product falls just below 3.
    const struct {
        int w, h;
        double factor;
        int rw, rh;
        bool reduced;
    } cases[] = {
        {1000, 1000, 1.0, 1000, 1000, false},
        {1001, 3, 1.0, 1001, 3, false},
        {5000, 2, 1.0, 5000, 2, false},
        {1001, 1001, 1000.0 / 1001.0, 1000, 1000, true},
        {1062, 1062, 1000.0 / 1062.0, 999, 999, true},
        {1024, 768, 0.9765625, 1000, 750, true},
        {1500, 1499, 1000.0 / 1500.0, 1000, 999, true},
        {3000, 2000, 1000.0 / 3000.0, 1000, 666, true},
        {5000, 10, 3.0 / 10.0, 1500, 3, true},
        {6000, 4, 0.75, 4500, 3, true},
        {20000, 47, 3.0 / 47.0, 1276, 2, true},
        {768, 1024, 0.9765625, 750, 1000, true},
        {1001, 4, 1000.0 / 1001.0, 1000, 3, true},
        {0, 5000, 1.0, 0, 5000, false},
        {5000, 0, 1.0, 5000, 0, false},
        {0, 0, 1.0, 0, 0, false},
    };
    for (const auto& c : cases) {
        oracle::scale_plan p = oracle::decide_scale(c.w, c.h);
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        // The factor is compared exactly, so it must come from a single division as in the table.
        // A different order of operations could also move a truncated size by one.
        EXPECT_EQ(p.factor, c.factor);
        EXPECT_EQ(p.width, c.rw);
        EXPECT_EQ(p.height, c.rh);
        EXPECT_EQ(p.reduced, c.reduced);
        // The plan asks for sharpening at every size listed, reduced or not.
        EXPECT_EQ(p.filter_flag, 1);
    }
}

// ---------------------------------------------------------------- detail

TEST(OracleDetail, DifferencesSaturateAndSumsClamp) {
    // Detail is enhanced minus plain, held to the range of a signed char: 255 - 0 is stored as 127
    // and 0 - 255 as -128.
    const struct {
        int plain, enhanced, detail;
    } diffs[] = {{100, 130, 30}, {130, 100, -30}, {7, 7, 0},     {0, 255, 127},  {255, 0, -128},
                 {50, 200, 127}, {200, 50, -128}, {0, 127, 127}, {128, 0, -128}, {1, 0, -1}};
    for (const auto& c : diffs) {
        unsigned char plain[3] = {(unsigned char)c.plain, (unsigned char)c.plain,
                                  (unsigned char)c.plain};
        unsigned char enhanced[3] = {(unsigned char)c.enhanced, (unsigned char)c.enhanced,
                                     (unsigned char)c.enhanced};
        signed char detail[3] = {0, 0, 0};
        oracle::make_detail(plain, enhanced, detail, 1, 1);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(detail[k], c.detail) << c.enhanced << " over " << c.plain;
    }

    // Adding detail clamps to 0 and 255: 250 + 30 gives 255 and 20 - 40 gives 0. The sum has to be
    // formed in a type wider than a byte, or it would wrap before the clamp.
    const struct {
        int source, detail, result;
    } sums[] = {{250, 30, 255}, {20, -40, 0}, {255, -128, 127}, {0, 127, 127}, {77, 0, 77}};
    for (const auto& c : sums) {
        unsigned char src[3] = {(unsigned char)c.source, (unsigned char)c.source,
                                (unsigned char)c.source};
        signed char detail[3] = {(signed char)c.detail, (signed char)c.detail,
                                 (signed char)c.detail};
        unsigned char dst[3] = {1, 1, 1};
        oracle::apply_detail(src, detail, dst, 1, 1);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(dst[k], c.result) << c.source << " plus " << c.detail;
    }
}

// ---------------------------------------------------------------- pixels

// One pixel through the oracle's BI_BITFIELDS converters.
struct field_case {
    uint32_t masks[3];  // red, green, blue
    uint32_t word;      // unpacked
    unsigned char bgr[3];
    unsigned char pack_bgr[3];  // packed
    uint32_t packed;
};

TEST(OracleBitfields, FieldsMoveThroughTheTopBitsOfEachChannel) {
    const field_case cases[] = {
        // 5-6-5: 31 gives 248, not 255; a red channel of 7 leaves its field 0.
        {{0xF800, 0x07E0, 0x001F}, 0x0000FFFF, {248, 252, 248}, {255, 255, 255}, 0x0000FFFF},
        {{0xF800, 0x07E0, 0x001F}, 0x0000FFFF, {248, 252, 248}, {0, 0, 7}, 0x00000000},
        // A gap in the red mask: only its lowest run takes part.
        {{0x00F0F000, 0, 0}, 0x00ABCDEF, {0, 0, 192}, {0, 0, 205}, 0x0000C000},
        // A field ending at bit 31.
        {{0xF8000000, 0, 0}, 0xA8000000, {0, 0, 168}, {0, 0, 171}, 0xA8000000},
        // Plain 8-bit fields.
        {{0x00FF0000, 0x0000FF00, 0x000000FF},
         0x99332211,
         {0x11, 0x22, 0x33},
         {1, 2, 3},
         0x00030201},
        // A 10-bit field keeps its top 8 bits; packing fills them, lower bits 0.
        {{0x3FF, 0, 0}, 0x000002FF, {0, 0, 0xBF}, {0, 0, 0xAB}, 0x000002AC},
        {{0xFFFFFFFF, 0, 0}, 0xABCDEF12, {0, 0, 0xAB}, {0, 0, 0xAB}, 0xAB000000},
    };
    // Unpacking places a field at the top of its byte and leaves the lower bits 0: five bits of 31
    // become 31 * 8 = 248. Packing takes the top bits of the byte, so 171 in a 5-bit field becomes
    // 21. A zero mask unpacks to 0 and contributes nothing when packed.
    for (const field_case& c : cases) {
        // Room for the 40-byte header and the three 4-byte masks that follow it directly under
        // BI_BITFIELDS.
        unsigned char header[52] = {};
        BITMAPINFOHEADER* h = reinterpret_cast<BITMAPINFOHEADER*>(header);
        h->biSize = 40;
        h->biWidth = 1;
        h->biHeight = 1;
        h->biPlanes = 1;
        h->biBitCount = 32;
        h->biCompression = BI_BITFIELDS;
        std::memcpy(header + 40, c.masks, sizeof c.masks);
        // One 32-bit pixel fills a row of exactly 4 bytes, so there is no padding to consider.
        unsigned char bits[4];
        std::memcpy(bits, &c.word, 4);
        unsigned char work[3] = {9, 9, 9};
        ASSERT_EQ(oracle::unpack_rows(h, bits, work), 0);
        SCOPED_TRACE(testing::Message() << std::hex << "masks " << c.masks[0] << " " << c.masks[1]
                                        << " " << c.masks[2]);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(work[k], c.bgr[k]) << "unpacked byte " << k;
        // The filler shows that packing writes the whole word: bits outside the masks must come
        // out as 0, not keep their old value.
        std::memset(bits, 0x77, 4);
        ASSERT_EQ(oracle::pack_rows(bits, h, c.pack_bgr), 0);
        uint32_t word;
        std::memcpy(&word, bits, 4);
        EXPECT_EQ(word, c.packed);
    }
}

}  // namespace
