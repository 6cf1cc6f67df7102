// SPDX-License-Identifier: Apache-2.0
// Every instruction-set level gives the bytes of the scalar kernels: the row
// kernels on random rows of awkward widths, and whole bitmaps processed with
// each level against the scalar level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/isa.h"
#include "zel.h"
#include "enhance/enhance.h"
#include "interface/interface.h"
#include "pixels/pixels.h"
#include "resample/resample.h"
#include "support/test_images.h"

namespace {

// Runs each test once per level. A skip in SetUp keeps the test body from running, so the bodies
// may fetch and call a level's kernels without checking the processor themselves.
class IsaLevel : public ::testing::TestWithParam<zel::isa_level> {
  protected:
    void SetUp() override {
        if (!zel::isa_available(GetParam()))
            GTEST_SKIP() << zel::isa_name(GetParam()) << " is not available on this processor or build";
    }
};

std::string level_name(const ::testing::TestParamInfo<zel::isa_level>& info) {
    return zel::isa_name(info.param);
}

// Toned luminance values as the filter meets them: float values, whites and
// samples above white included.
std::vector<double> luminance_row(zt::lcg& rng, int64_t width) {
    // Three extra samples on either side of the row. The tests pass a pointer to the fourth
    // element, so the filter can read three samples to the left of the first pixel and three to
    // the right of the last.
    std::vector<double> row(width + 6);
    for (double& v : row) {
        // One sample in 16 is exactly 255 and one in 16 is the float just under it; the rest run
        // from -10 to 289.999. The near miss catches a kernel whose test for white is not exact.
        const uint32_t pick = rng.next() % 16;
        v = pick == 0 ? 255.0 : pick == 1 ? 254.99998f : (float)((rng.next() % 300000) / 1000.0 - 10.0);
    }
    return row;
}

TEST_P(IsaLevel, SharpenRowMatchesScalar) {
    const zel::enhance_kernels* level = zel::enhance_kernels_for(GetParam());
    const zel::enhance_kernels* scalar = zel::enhance_kernels_scalar();
    ASSERT_NE(level, nullptr);
    zt::lcg rng(7);
    double weights[16];
    // Weights between about -1.003 and 1.002. Division by 997 gives values that are mostly not
    // exact in binary, so a different order of additions in a kernel is likely to change the
    // result's last bits.
    for (double& w : weights) w = (float)((int)(rng.next() % 2000) - 1000) / 997.0f;
    // Running through consecutive widths covers rows shorter than a vector, whole vectors and the
    // possible remainders after them.
    for (int64_t width = 1; width <= 67; ++width) {
        std::vector<std::vector<double>> rows;
        const double* pointers[7];
        for (int r = 0; r < 7; ++r) rows.push_back(luminance_row(rng, width));
        // The window is seven rows high. The row pointers skip the three-sample left margin, so
        // index 0 is the first pixel.
        for (int r = 0; r < 7; ++r) pointers[r] = rows[r].data() + 3;
        std::vector<float> expected(width), got(width);
        scalar->sharpen_row(pointers, width, weights, 2.456095f, expected.data());
        level->sharpen_row(pointers, width, weights, 2.456095f, got.data());
        // Comparing bytes is stricter than comparing floats: it also tells 0.0 from -0.0, so the
        // levels must agree to the last bit.
        ASSERT_EQ(std::memcmp(expected.data(), got.data(), width * sizeof(float)), 0) << "width " << width;
    }
}

// Two rows filtered together give each row exactly what one row alone
// gives: the lower row's window is the upper row's moved down by one.
TEST_P(IsaLevel, SharpenTwoRowsMatchesScalar) {
    const zel::enhance_kernels* level = zel::enhance_kernels_for(GetParam());
    const zel::enhance_kernels* scalar = zel::enhance_kernels_scalar();
    ASSERT_NE(level, nullptr);
    // The two-row kernel is optional and a level without one holds a null pointer, so callers have
    // to test it before use.
    if (!level->sharpen_rows2) GTEST_SKIP() << "this level filters one row at a time";
    zt::lcg rng(11);
    double weights[16];
    for (double& w : weights) w = (float)((int)(rng.next() % 2000) - 1000) / 997.0f;
    for (int64_t width = 1; width <= 110; ++width) {
        std::vector<std::vector<double>> rows;
        const double* pointers[8];
        // Eight rows serve two overlapping windows of seven: rows 0 to 6 for the upper output and
        // rows 1 to 7 for the lower.
        for (int r = 0; r < 8; ++r) rows.push_back(luminance_row(rng, width));
        for (int r = 0; r < 8; ++r) pointers[r] = rows[r].data() + 3;
        std::vector<float> expected0(width), expected1(width), got0(width), got1(width);
        scalar->sharpen_row(pointers, width, weights, 2.456095f, expected0.data());
        // Moving the pointer array on by one entry gives the lower row's window without copying
        // any samples.
        scalar->sharpen_row(pointers + 1, width, weights, 2.456095f, expected1.data());
        level->sharpen_rows2(pointers, width, weights, 2.456095f, got0.data(), got1.data());
        ASSERT_EQ(std::memcmp(expected0.data(), got0.data(), width * sizeof(float)), 0) << "width " << width;
        ASSERT_EQ(std::memcmp(expected1.data(), got1.data(), width * sizeof(float)), 0) << "width " << width;
    }
}

TEST_P(IsaLevel, SplitAndMergeRowsMatchScalar) {
    const zel::enhance_kernels* level = zel::enhance_kernels_for(GetParam());
    const zel::enhance_kernels* scalar = zel::enhance_kernels_scalar();
    zt::lcg rng(3);
    for (int64_t width = 1; width <= 67; ++width) {
        // Exactly three bytes per pixel with nothing spare, so a vector load that runs past the
        // last pixel leaves the allocation.
        std::vector<unsigned char> row(3 * width);
        for (auto& b : row) b = (unsigned char)rng.next();
        std::vector<double> y1(width), y2(width);
        std::vector<float> cb1(width), cb2(width), cr1(width), cr2(width);
        scalar->split_row(row.data(), width, y1.data(), cb1.data(), cr1.data());
        level->split_row(row.data(), width, y2.data(), cb2.data(), cr2.data());
        ASSERT_EQ(y1, y2) << width;
        ASSERT_EQ(cb1, cb2) << width;
        ASSERT_EQ(cr1, cr2) << width;

        // Luminance beyond 0..255 in both directions, as the filter leaves it.
        std::vector<float> y(width);
        // Values from -70 to 329.999, so the conversion back to bytes has to handle results beyond
        // both ends of the byte range.
        for (auto& v : y) v = (float)((int)(rng.next() % 400000) - 70000) / 1000.0f;
        // The additional 0xEE byte is part of the comparison, so a level that writes past the row
        // differs from the scalar result.
        std::vector<unsigned char> out1(3 * width + 1, 0xEE), out2(3 * width + 1, 0xEE);
        // Both kernels get the scalar colour differences, which keeps a fault in the split step
        // from showing up as one in the merge step.
        scalar->merge_row(y.data(), cb1.data(), cr1.data(), width, out1.data());
        level->merge_row(y.data(), cb1.data(), cr1.data(), width, out2.data());
        ASSERT_EQ(out1, out2) << width;
    }
}

// The rows a detail kernel writes: separate output rows filled with 0xEE,
// except the last row, which is processed in place over a copy of its source.
struct kernel_rows {
    // Owns the output bytes. The two pointer lists below refer to these buffers, so the rows must
    // not be resized once the constructor has run.
    std::vector<std::vector<unsigned char>> out;
    // Points into the caller's sources for all but the last row, so the sources must outlive this
    // object. The last entry points into `out`, where it is the same address as the output.
    std::vector<const unsigned char*> in;
    std::vector<unsigned char*> outs;
    // Starts from a full copy of the sources, which gives every output row its right length and
    // the last one its input data; the other rows are then overwritten with the fill value. With a
    // single source row, that row is the in-place one.
    explicit kernel_rows(const std::vector<std::vector<unsigned char>>& sources)
        : out(sources), in(sources.size()), outs(sources.size()) {
        for (size_t i = 0; i < sources.size(); ++i) {
            const bool in_place = i + 1 == sources.size();
            if (!in_place) std::fill(out[i].begin(), out[i].end(), 0xEE);
            in[i] = in_place ? out[i].data() : sources[i].data();
            outs[i] = out[i].data();
        }
    }
    // A copy would carry pointers into the original's buffers, so copying is forbidden.
    kernel_rows(const kernel_rows&) = delete;
    kernel_rows& operator=(const kernel_rows&) = delete;
};

TEST_P(IsaLevel, BlendApplyRowsMatchScalar) {
    const zel::resample_kernels* level = zel::resample_kernels_for(GetParam());
    const zel::resample_kernels* scalar = zel::resample_kernels_scalar();
    ASSERT_NE(level, nullptr);
    zt::lcg rng(5);
    for (int64_t count = 1; count <= 70; ++count) {
        std::vector<double> h0(count), h1(count);
        for (int64_t k = 0; k < count; ++k) {
            // The upper detail row mixes two signed bytes at 0.63 and 0.37, which gives fractional
            // values as an interpolated row has; the lower one stays whole. Both lie within the
            // range of a signed byte.
            h0[k] = (double)(int8_t)rng.next() * (1.0 - 0.37) + (double)(int8_t)rng.next() * 0.37;
            h1[k] = (double)(int8_t)rng.next();
        }
        // The number of rows cycles through 1 to 8 as the width grows, so kernels that group rows
        // meet full groups and leftovers: count 7 gives 8 rows and count 8 gives 1.
        const int64_t rows = 1 + count % 8;
        std::vector<double> dy(rows);
        std::vector<std::vector<unsigned char>> sources(rows, std::vector<unsigned char>(count + 1));
        for (int64_t i = 0; i < rows; ++i) {
            // Vertical weights from 0 to 0.999: zero is possible, but the full weight of 1 is not.
            dy[i] = (rng.next() % 1000) / 1000.0;
            for (auto& b : sources[i]) b = (unsigned char)rng.next();
        }
        // The split is put at the start, in the middle and at the end of the row, so either part
        // can be empty. The middle one need not fall on a multiple of 3.
        for (int64_t blend : {int64_t(0), count / 2, count}) {
            // Built anew for each split because the last row is processed in place and its input
            // is gone after one call.
            kernel_rows r1(sources), r2(sources);
            scalar->blend_apply_rows(h0.data(), h1.data(), dy.data(), rows, blend, count, r1.in.data(), r1.outs.data());
            level->blend_apply_rows(h0.data(), h1.data(), dy.data(), rows, blend, count, r2.in.data(), r2.outs.data());
            ASSERT_EQ(r1.out, r2.out) << count << " blend " << blend;
        }
    }
}

// A run of 1 + pixels % 8 rows of `pixels` 4-byte pixels (and one byte
// past the end of each row), with widened detail rows of three samples a
// pixel and the rows' vertical weights, all drawn from `rng`.
struct pixel_run {
    std::vector<double> h0, h1, dy;
    std::vector<std::vector<unsigned char>> sources;
};

// The draws come in a fixed order from the caller's generator, so a run depends on the seed and on
// the runs drawn before it; changing the order changes the later test data.
pixel_run random_pixel_run(zt::lcg& rng, int64_t pixels) {
    pixel_run run;
    const int64_t count = 3 * pixels;
    run.h0.resize(count);
    run.h1.resize(count);
    for (int64_t k = 0; k < count; ++k) {
        run.h0[k] = (double)(int8_t)rng.next() * (1.0 - 0.37) + (double)(int8_t)rng.next() * 0.37;
        run.h1[k] = (double)(int8_t)rng.next();
    }
    const int64_t rows = 1 + pixels % 8;
    run.dy.resize(rows);
    // The additional byte per row is a guard that the tests check after the kernel has run.
    run.sources.assign(rows, std::vector<unsigned char>(4 * pixels + 1));
    for (int64_t i = 0; i < rows; ++i) {
        run.dy[i] = (rng.next() % 1000) / 1000.0;
        for (auto& b : run.sources[i]) b = (unsigned char)rng.next();
    }
    return run;
}

// Rows of 4-byte pixels get, in their three colour bytes, exactly what the
// 3-byte kernel gives the same samples, and 0 in the fourth byte, whichever
// byte that is; every level gives the scalar bytes.
TEST_P(IsaLevel, BlendApplyRowsOfFourBytePixelsMatchScalar) {
    const zel::blend_apply_rows4_kernel level = zel::blend_apply_rows4_for(GetParam());
    zt::lcg rng(15);
    for (int64_t pixels = 1; pixels <= 70; ++pixels) {
        const int64_t count = 3 * pixels;
        const pixel_run run = random_pixel_run(rng, pixels);
        const std::vector<double>&h0 = run.h0, &h1 = run.h1, &dy = run.dy;
        const std::vector<std::vector<unsigned char>>& sources = run.sources;
        const int64_t rows = (int64_t)dy.size();
        // Each position of the unused byte is tried. The splits below are multiples of 3, so they
        // fall between pixels; count - 3 leaves one pixel for the second part.
        for (int zero_byte = 0; zero_byte < 4; ++zero_byte)
            for (int64_t blend : {int64_t(0), pixels / 2 * 3, count - 3, count}) {
                kernel_rows r1(sources), r2(sources);
                zel::blend_apply_rows4_scalar(h0.data(), h1.data(), dy.data(), rows, blend, pixels, zero_byte,
                                              r1.in.data(), r1.outs.data());
                level(h0.data(), h1.data(), dy.data(), rows, blend, pixels, zero_byte, r2.in.data(), r2.outs.data());
                const std::vector<std::vector<unsigned char>>& out1 = r1.out;
                ASSERT_EQ(out1, r2.out) << pixels << " pixels, zero byte " << zero_byte << ", blend " << blend;
                // The scalar reference against the 3-byte kernel on the colour bytes.
                for (int64_t i = 0; i < rows; ++i) {
                    // The three colour bytes of each pixel are packed together without the unused
                    // one: with zero byte 1, bytes 0, 2 and 3 become consecutive samples. This is
                    // the layout the 3-byte kernel reads.
                    std::vector<unsigned char> colour, expected(count);
                    for (int64_t p = 0; p < pixels; ++p)
                        for (int b = 0; b < 4; ++b)
                            if (b != zero_byte) colour.push_back(sources[i][4 * p + b]);
                    // Starting at sample 0 makes the tail routine process the whole row, so it can
                    // serve as an independent reference here.
                    zel::blend_apply_tail(h0.data(), h1.data(), dy[i], 0, blend, count, colour.data(), expected.data());
                    // The sample counter moves on for colour bytes alone, because the conditional
                    // expression below does not evaluate its second branch at the zero byte.
                    for (int64_t p = 0, k = 0; p < pixels; ++p)
                        for (int b = 0; b < 4; ++b)
                            ASSERT_EQ(out1[i][4 * p + b], b == zero_byte ? 0 : expected[k++])
                                << pixels << " pixels, zero byte " << zero_byte << ", pixel " << p << " byte " << b;
                    // The guard byte of the in-place row still holds the source's value, while the
                    // other rows were filled with 0xEE, hence the two expected values.
                    ASSERT_EQ(out1[i][4 * pixels], i == rows - 1 ? sources[i][4 * pixels] : 0xEE) << "byte past the row";
                }
            }
    }
}

// Rows of bit-field pixels of any mask shape get exactly what unpacking,
// the 3-byte kernel and packing give them one after the other (bits outside
// the masks become 0), and every level gives the scalar bytes.
TEST_P(IsaLevel, BlendApplyFieldsMatchUnpackBlendPack) {
    const zel::blend_apply_fields_kernel level = zel::blend_apply_fields_for(GetParam());
    struct mask_case {
        const char* name;
        uint32_t masks[3];  // red, green, blue
    };
    const mask_case shapes[] = {
        {"5-6-5", {0xF800u, 0x7E0u, 0x1Fu}},
        {"5-5-5", {0x7C00u, 0x3E0u, 0x1Fu}},
        {"4-4-4", {0xF00u, 0xF0u, 0xFu}},
        {"5-6-5, red at the bottom", {0x1Fu, 0x7E0u, 0xF800u}},
        {"6-6-8 in the low 20 bits", {0xFC000u, 0x3F00u, 0xFFu}},
        {"5-5-5 in the top half", {0x7C000000u, 0x3E00000u, 0x1F0000u}},
        {"8-8-8", {0xFF0000u, 0xFF00u, 0xFFu}},
        {"10-10-10", {0x3FF00000u, 0xFFC00u, 0x3FFu}},
        {"1-bit and empty fields", {0x80000000u, 0u, 0x1u}},
        {"whole-word field", {0xFFFFFFFFu, 0xF0u, 0x7u}},
        {"overlapping fields", {0xFFFF00u, 0xFFFFu, 0xFF0000u}},
        {"fields with gaps", {0xF0F000u, 0xF00u, 0xCCu}},
        {"all empty", {0u, 0u, 0u}},
        // With the shapes above, every combination of fields that move up
        // or down to their bytes.
        {"blue up, green and red down", {0xFF000000u, 0x3FF00u, 0x1Fu}},
        {"green up, blue and red down", {0xFF000000u, 0xFu, 0xFF00u}},
        {"red up, blue and green down", {0x1Fu, 0xFF0000u, 0xFF000000u}},
        {"red and blue up, green down", {0x3u, 0xFFF00000u, 0x3Cu}},
    };
    zt::lcg rng(17);
    for (const mask_case& shape : shapes) {
        zel::mask_layout layout;
        for (int c = 0; c < 3; ++c) {
            layout.mask[c] = shape.masks[c];
            // The shift and scale are derived from the mask here, as the kernels take them
            // ready-made from the layout. Index 0 is red, 1 is green and 2 is blue.
            zel::analyse_mask(layout.mask[c], &layout.shift[c], &layout.scale[c]);
        }
        // Each width from 1 to 20 is run, then every third up to 68, which limits the time taken
        // by the many shapes and still varies the remainder after whole vectors.
        for (int64_t pixels = 1; pixels <= 70; pixels += pixels < 20 ? 1 : 3) {
            const int64_t count = 3 * pixels;
            const pixel_run run = random_pixel_run(rng, pixels);
            const std::vector<double>&h0 = run.h0, &h1 = run.h1, &dy = run.dy;
            const std::vector<std::vector<unsigned char>>& sources = run.sources;
            const int64_t rows = (int64_t)dy.size();
            for (int64_t blend : {int64_t(0), pixels / 2 * 3, count - 3, count}) {
                kernel_rows r1(sources), r2(sources);
                zel::blend_apply_fields_scalar(h0.data(), h1.data(), dy.data(), rows, blend, pixels, &layout,
                                               r1.in.data(), r1.outs.data());
                level(h0.data(), h1.data(), dy.data(), rows, blend, pixels, &layout, r2.in.data(), r2.outs.data());
                ASSERT_EQ(r1.out, r2.out) << shape.name << ", " << pixels << " pixels, blend " << blend;
                for (int64_t i = 0; i < rows; ++i) {
                    // The guard byte is dropped from the copy, so the reference path sees exactly
                    // four bytes per pixel.
                    std::vector<unsigned char> bits(sources[i].begin(), sources[i].end() - 1), work(count),
                        blended(count), expected(4 * pixels);
                    zel::unpack_row_bitfields32(bits.data(), work.data(), (uint32_t)pixels, &layout, 1);
                    zel::blend_apply_tail(h0.data(), h1.data(), dy[i], 0, blend, count, work.data(), blended.data());
                    zel::pack_row_bitfields32(expected.data(), blended.data(), (uint32_t)pixels, &layout, 1);
                    // The length compared is that of `expected`, one byte less than the output
                    // row; the guard byte has its own check below.
                    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), r1.out[i].begin()))
                        << shape.name << ", " << pixels << " pixels, blend " << blend << ", row " << i;
                    ASSERT_EQ(r1.out[i][4 * pixels], i == rows - 1 ? sources[i][4 * pixels] : 0xEE)
                        << "byte past the row";
                }
            }
        }
    }
}

// The row converters of a level give the scalar bytes in both directions,
// for every format and for bit fields of every shape.
TEST_P(IsaLevel, RowConvertersMatchScalar) {
    struct format_case {
        const char* name;
        zt::pixel_format format;
        // Red, green, blue. Left at zero for the formats that are not described by masks.
        uint32_t masks[3];
    };
    const format_case formats[] = {
        {"R,G,B", zt::pixel_format::rgb24, {}},
        {"B,G,R,x", zt::pixel_format::bgrx32, {}},
        {"8-8-8 fields", zt::pixel_format::bitfields32, {0xFF0000u, 0xFF00u, 0xFFu}},
        {"8-8-8 fields, blue on top", zt::pixel_format::bitfields32, {0xFFu, 0xFF00u, 0xFF000000u}},
        {"8-bit fields, red and green in one byte", zt::pixel_format::bitfields32, {0xFF00u, 0xFF00u, 0xFF000000u}},
        {"5-6-5 fields", zt::pixel_format::bitfields32, {0xF800u, 0x7E0u, 0x1Fu}},
        {"10-10-10 fields", zt::pixel_format::bitfields32, {0x3FF00000u, 0xFFC00u, 0x3FFu}},
        {"1-bit and empty fields", zt::pixel_format::bitfields32, {0x80000000u, 0u, 0x1u}},
        {"whole-word field", zt::pixel_format::bitfields32, {0xFFFFFFFFu, 0xF0u, 0x7u}},
    };
    zt::lcg rng(21);
    for (const format_case& f : formats) {
        for (int32_t width = 1; width <= 67; ++width) {
            const zt::bitmap b = zt::make_bitmap(f.format, width, 1, zt::pattern::noise, (uint32_t)width, f.masks[0],
                                                 f.masks[1], f.masks[2]);
            zel::row_format in, out;
            ASSERT_EQ(zel::choose_unpacker(b.hdr(), &in), 0);
            ASSERT_EQ(zel::choose_packer(b.hdr(), &out), 0);
            // The level's converter is looked up from the scalar one that was chosen for the
            // header, so the scalar function stays available as the reference.
            const zel::row_converter unpack = zel::faster_converter(in.convert, GetParam());
            const zel::row_converter pack = zel::faster_converter(out.convert, GetParam());
            // Both working rows begin with the same fill and have one guard byte, so a write past
            // the last pixel by one converter alone shows as a difference.
            std::vector<unsigned char> bits = b.bits, work1(3 * width + 1, 0xEE), work2(work1);
            in.convert(bits.data(), work1.data(), (uint32_t)width, &in.layout, 1);
            unpack(bits.data(), work2.data(), (uint32_t)width, &in.layout, 1);
            ASSERT_EQ(work1, work2) << f.name << ", unpacking " << width << " pixels";
            std::vector<unsigned char> work(3 * width);
            for (auto& v : work) v = (unsigned char)rng.next();
            std::vector<unsigned char> row1(bits.size() + 1, 0xEE), row2(row1);
            // Both directions share one signature: the stored row comes first and the working row
            // second, so when packing the first argument is the output.
            out.convert(row1.data(), work.data(), (uint32_t)width, &out.layout, 1);
            pack(row2.data(), work.data(), (uint32_t)width, &out.layout, 1);
            ASSERT_EQ(row1, row2) << f.name << ", packing " << width << " pixels";
        }
    }
}

// The reduction reads working rows and the caller's rows of every format:
// each level gives the scalar bytes, and the scalar code reads a stored row
// exactly as it reads that row converted to B, G, R by the row converters.
// The rows are exactly as long as their pixels, so a read past the last
// pixel shows under the address sanitizer.
TEST_P(IsaLevel, ReduceRowMatchesScalar) {
    const zel::resample_kernels* level = zel::resample_kernels_for(GetParam());
    const zel::resample_kernels* scalar = zel::resample_kernels_scalar();
    struct layout_case {
        const char* name;
        zel::pixel_bytes pixels;
        uint32_t masks[3];  // red, green, blue, for bit fields
    };
    const layout_case layouts[] = {
        {"B,G,R", zel::working_pixels, {}},
        {"R,G,B", {3, {2, 1, 0}, nullptr}, {}},
        {"B,G,R,x", {4, {0, 1, 2}, nullptr}, {}},
        {"x,R,G,B", {4, {3, 2, 1}, nullptr}, {}},
        {"5-6-5", {4, {}, nullptr}, {0xF800u, 0x7E0u, 0x1Fu}},
        {"10-10-10", {4, {}, nullptr}, {0x3FF00000u, 0xFFC00u, 0x3FFu}},
        {"overlapping, gapped and empty", {4, {}, nullptr}, {0xFFFF00u, 0xF0F0u, 0u}},
    };
    zt::lcg rng(11);
    for (const layout_case& shape : layouts) {
        zel::pixel_bytes pixels = shape.pixels;
        zel::mask_layout masks;
        // The masks decide which kind of layout this is. A bit-field layout needs at least one
        // mask that is not zero, or it would be treated as plain byte offsets.
        const bool fields = shape.masks[0] || shape.masks[1] || shape.masks[2];
        if (fields) {
            for (int c = 0; c < 3; ++c) {
                masks.mask[c] = shape.masks[c];
                zel::analyse_mask(masks.mask[c], &masks.shift[c], &masks.scale[c]);
            }
            // The layout is borrowed and not copied here, so `masks` has to stay alive for as long
            // as `pixels` is used.
            pixels.fields = &masks;
        }
        const int bytes = pixels.bytes;
        for (int64_t width = 2; width <= 90; width += 7) {
            for (int64_t reduced = 1; reduced < width; reduced += 3) {
                std::vector<unsigned char> row0(bytes * width), row1(bytes * width);
                for (auto& b : row0) b = (unsigned char)rng.next();
                for (auto& b : row1) b = (unsigned char)rng.next();
                std::vector<unsigned char> work0(3 * width), work1(3 * width);
                if (fields) {
                    zel::unpack_row_bitfields32(row0.data(), work0.data(), (uint32_t)width, &masks, 1);
                    zel::unpack_row_bitfields32(row1.data(), work1.data(), (uint32_t)width, &masks, 1);
                } else {
                    for (int64_t p = 0; p < width; ++p)
                        for (int c = 0; c < 3; ++c) {
                            // `at` gives the position of blue, green and red within a stored
                            // pixel: {2, 1, 0} for R,G,B picks byte 2 first, and so yields the B,
                            // G, R working order.
                            work0[3 * p + c] = row0[bytes * p + pixels.at[c]];
                            work1[3 * p + c] = row1[bytes * p + pixels.at[c]];
                        }
                }
                // The plan has one entry per output sample, three for each reduced column, and
                // does not own this storage.
                std::vector<int32_t> index(3 * reduced);
                std::vector<double> keep(3 * reduced), fraction(3 * reduced);
                // The offsets pointer is null because this plan reduces; the widening test below
                // supplies that array.
                zel::column_plan plan = {index.data(), keep.data(), fraction.data(), nullptr, 0, 0};
                // Fills the arrays and must come before `plan.blend` is read in the loop below.
                zel::plan_columns(&plan, width, reduced, (double)reduced / (double)width);
                const double dy = (rng.next() % 1000) / 1000.0;
                for (int64_t blend : {int64_t(0), plan.blend}) {
                    std::vector<unsigned char> expected(3 * reduced + 1, 0xEE), out1(expected), out2(expected);
                    // Three runs form a chain: scalar code on converted rows, scalar code on
                    // stored rows, and the level on stored rows. If the first comparison fails,
                    // the reading of the format is at fault; if the second fails, it is the
                    // level's kernel.
                    scalar->reduce_row(work0.data(), work1.data(), &zel::working_pixels, dy, blend, &plan,
                                       expected.data());
                    scalar->reduce_row(row0.data(), row1.data(), &pixels, dy, blend, &plan, out1.data());
                    level->reduce_row(row0.data(), row1.data(), &pixels, dy, blend, &plan, out2.data());
                    ASSERT_EQ(expected, out1) << shape.name << ", " << width << " -> " << reduced;
                    ASSERT_EQ(out1, out2) << shape.name << ", " << width << " -> " << reduced;
                }
            }
        }
    }
}

TEST_P(IsaLevel, WidenRowMatchesScalar) {
    const zel::resample_kernels* level = zel::resample_kernels_for(GetParam());
    const zel::resample_kernels* scalar = zel::resample_kernels_scalar();
    zt::lcg rng(9);
    for (int64_t source_width = 1; source_width <= 9; ++source_width) {
        for (int64_t width = source_width + 1; width <= 67; width += 5) {
            // The row is longer than its samples by detail_row_slack zeroed entries, so the buffer
            // has the spare room that goes with a detail row.
            std::vector<double> row(3 * source_width + zel::detail_row_slack, 0.0);
            // Whole numbers in the signed byte range, the same kind of values as the detail rows
            // in the blend tests.
            for (int64_t i = 0; i < 3 * source_width; ++i) row[i] = (int8_t)rng.next();
            std::vector<int32_t> index(3 * width);
            std::vector<double> keep(3 * width), fraction(3 * width);
            // One small offset per output sample, an array that the plan for reducing leaves out.
            std::vector<uint8_t> offsets(3 * width);
            zel::column_plan plan = {index.data(), keep.data(), fraction.data(), offsets.data(), 0, 0};
            zel::plan_columns(&plan, source_width, width, (double)width / (double)source_width);
            // A split of 0 and the plan's own split are both run, so the kernel is compared with
            // and without the first part of the row.
            for (int64_t blend : {int64_t(0), plan.blend}) {
                std::vector<double> out1(3 * width), out2(3 * width);
                scalar->widen_row(row.data(), &plan, blend, out1.data());
                level->widen_row(row.data(), &plan, blend, out2.data());
                ASSERT_EQ(out1, out2) << source_width << " -> " << width;
            }
        }
    }
}

TEST_P(IsaLevel, WholeBitmapsMatchScalar) {
    struct size_case {
        int32_t width, height;
    };
    std::vector<size_case> sizes;
    // Odd widths get a bottom-up bitmap and even widths a top-down one, so both orientations are
    // covered without doubling the number of runs.
    for (int32_t width = 1; width <= 67; width += 3) sizes.push_back({width, width % 2 ? 9 : -9});
    // In these sizes the longer side is above 1000 and the shorter above 3, so the scale decision
    // reduces them: 23x1400 becomes 16x1000.
    for (size_case reduced : {size_case{1001, 12}, size_case{1301, -17}, size_case{23, 1400}})
        sizes.push_back(reduced);
    struct format_case {
        zt::pixel_format format;
        uint32_t masks[3];
    };
    const format_case formats[] = {
        {zt::pixel_format::bgr24, {0xFF0000u, 0xFF00u, 0xFFu}},
        {zt::pixel_format::rgb24, {0xFF0000u, 0xFF00u, 0xFFu}},
        {zt::pixel_format::bgrx32, {0xFF0000u, 0xFF00u, 0xFFu}},
        {zt::pixel_format::bitfields32, {0xFF0000u, 0xFF00u, 0xFFu}},
        {zt::pixel_format::bitfields32, {0xFF00u, 0xFF000000u, 0xFFu}},  // the zero byte second
        {zt::pixel_format::bitfields32, {0xF800u, 0x7E0u, 0x1Fu}},
        {zt::pixel_format::bitfields32, {0xFFFF00u, 0x3FFu, 0u}},  // overlapping, wide and empty fields
    };
    for (const size_case& size : sizes) {
        for (const format_case& fc : formats) {
            const zt::pixel_format f = fc.format;
            zt::bitmap b = zt::make_bitmap(f, size.width, size.height, zt::pattern::noise, size.width, fc.masks[0],
                                           fc.masks[1], fc.masks[2]);
            zel::row_format format;
            // Called for the stride alone, which process_bitmap expects from its caller.
            zel::choose_unpacker(b.hdr(), &format);
            // Both buffers have the same fill, so bytes that neither run writes, such as padding,
            // compare equal.
            std::vector<unsigned char> expected(b.bits.size(), 0x5A), got(b.bits.size(), 0x5A);
            // The level is passed as an argument, so the reference is scalar whatever level is
            // active for the public entry points.
            ASSERT_EQ(zel::process_bitmap(b.hdr(), b.bits.data(), format.stride, nullptr, expected.data(),
                                          zel::isa_scalar),
                      0);
            ASSERT_EQ(zel::process_bitmap(b.hdr(), b.bits.data(), format.stride, nullptr, got.data(), GetParam()), 0);
            ASSERT_EQ(expected, got) << zt::format_name(f) << " " << std::hex << fc.masks[0] << std::dec << " "
                                     << size.width << "x" << size.height;
        }
    }
}

// The scalar level is absent because it is the reference. Levels of different processor families
// stand side by side, and those that cannot run here are reported as skipped.
INSTANTIATE_TEST_SUITE_P(Levels, IsaLevel,
                         ::testing::Values(zel::isa_sse2, zel::isa_avx2, zel::isa_avx512, zel::isa_neon),
                         level_name);

TEST(IsaLevels, TheActiveLevelIsAvailable) {
    EXPECT_TRUE(zel::isa_available(zel::active_isa())) << zel::isa_name(zel::active_isa());
    EXPECT_TRUE(zel::isa_available(zel::isa_scalar));
}

// The test programs run at the level ZEL_TEST_ISA names (the isa stage runs
// the whole suite once per level from one build): a level the build and the
// processor have is the one every call runs, and any other name runs the
// scalar kernels.
TEST(IsaLevels, TheTestEnvironmentChoosesTheLevel) {
    const char* name = std::getenv("ZEL_TEST_ISA");
    if (name == nullptr || name[0] == '\0') GTEST_SKIP() << "ZEL_TEST_ISA is not set";
    // Starts as scalar and changes only if the name matches a level that is also available, so a
    // known but unavailable level is expected to fall back to scalar as well.
    zel::isa_level expected = zel::isa_scalar;
    bool known = false;
    // Relies on the levels being numbered without gaps from isa_scalar up to isa_count.
    for (int l = zel::isa_scalar; l < zel::isa_count; ++l)
        if (std::strcmp(name, zel::isa_name((zel::isa_level)l)) == 0) {
            known = true;
            if (zel::isa_available((zel::isa_level)l)) expected = (zel::isa_level)l;
        }
    // A misspelt name would otherwise pass unnoticed, since the calls then run the scalar kernels
    // just as expected.
    EXPECT_TRUE(known) << "ZEL_TEST_ISA=" << name << " names no kernel level";
    EXPECT_STREQ(zel::isa_name(zel::active_isa()), zel::isa_name(expected));
}

// The query names the level the calls run. A 32-bit build carries no AVX-512
// kernels unless it was built with ZEL_AVX512_ON_32BIT, so it never runs or
// reports them, whatever the processor.
TEST(IsaLevels, TheQueryReportsTheLevelInUse) {
    // Zeroing the rest of the header leaves the compression at BI_RGB, so this describes a plain
    // 24-bit bitmap.
    BITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biWidth = 8;
    header.biHeight = 8;
    header.biPlanes = 1;
    header.biBitCount = 24;
    ZEL_PLAN plan;
    ASSERT_EQ(ZEL_query(&header, &plan), 1);
    // The public kernel codes and the internal levels must keep the same numbering, as the value
    // is compared by a plain cast.
    EXPECT_EQ(plan.kernels, (int32_t)zel::active_isa());
#if (defined(__i386__) || defined(_M_IX86)) && !defined(ZEL_AVX512_ON_32BIT)
    EXPECT_FALSE(zel::isa_available(zel::isa_avx512));
    EXPECT_NE(plan.kernels, ZEL_KERNELS_AVX512);
#endif
}

}  // namespace
