// SPDX-License-Identifier: Apache-2.0
// zel-enhance's BMP reader on its own: palette, RLE, 16-bit and OS/2 files
// written by the tests become the 24-bit B,G,R bitmaps of the pixels put in,
// and malformed files give a reason instead of a bitmap. Built without the
// library, so that the sanitizer builds run it too.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_files.h"
#include "tools/bmp_samples.h"

using namespace bmp_samples;

namespace {

// Empty when the dib is the 24-bit BI_RGB bitmap of the sample's pixels in
// the file's row order, the first differences otherwise.
std::string mismatch(const sample& s, const zel_tool::dib& d) {
    if (d.header.size() != 40) return "a header block of " + std::to_string(d.header.size());
    BITMAPINFOHEADER h;
    std::memcpy(&h, d.header.data(), sizeof h);
    if (h.biSize != 40 || h.biBitCount != 24 || h.biCompression != BI_RGB || h.biPlanes != 1)
        return "not a 24-bit BI_RGB header";
    if (h.biWidth != s.expected.width || h.biHeight != s.expected.height)  // row order kept
        return "size " + std::to_string(h.biWidth) + " x " + std::to_string(h.biHeight);
    size_t width = (size_t)s.expected.width;
    size_t rows = s.expected.pixels.size() / (width ? width : 1);
    size_t stride = (width * 3 + 3) / 4 * 4;
    if (d.bits.size() != stride * rows) return "bits of " + std::to_string(d.bits.size());
    std::string diff;
    for (size_t r = 0; r < rows; ++r)
        for (size_t x = 0; x < width; ++x) {
            const unsigned char* p = d.bits.data() + r * stride + 3 * x;
            const bgr& want = s.expected.pixels[r * width + x];
            if (!(bgr{p[0], p[1], p[2]} == want) && diff.size() < 300)
                diff += "stored row " + std::to_string(r) + ", column " + std::to_string(x) +
                        ": got " + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
                        std::to_string(p[2]) + ", want " + std::to_string(want.b) + "," +
                        std::to_string(want.g) + "," + std::to_string(want.r) + "; ";
        }
    return diff;
}

class BmpDecode : public ::testing::TestWithParam<decode_case> {};

TEST_P(BmpDecode, GivesTheBgr24RowsOfThePixelsPutIn) {
    sample s = GetParam().make();
    zel_tool::dib d;
    ASSERT_EQ(zel_tool::decode_bmp(s.file.data(), s.file.size(), &d), "");
    EXPECT_EQ(mismatch(s, d), "");
}

TEST_P(BmpDecode, AShorterFileIsRefusedOrGivesTheSamePicture) {
    // Cut anywhere, the file is refused with a reason, or (RLE data cut
    // after the last pixel it writes) still gives the whole picture. Each
    // prefix lies in a buffer of its own size: the address sanitizer sees
    // any read beyond it.
    sample s = GetParam().make();
    for (size_t size = 0; size < s.file.size(); ++size) {
        std::vector<unsigned char> prefix(s.file.begin(), s.file.begin() + (long)size);
        zel_tool::dib d;
        std::string reason = zel_tool::decode_bmp(prefix.data(), prefix.size(), &d);
        if (reason.empty()) {
            EXPECT_EQ(mismatch(s, d), "") << "cut to " << size << " bytes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, BmpDecode, ::testing::ValuesIn(decode_cases()),
                         [](const ::testing::TestParamInfo<decode_case>& info) {
                             return std::string(info.param.name);
                         });

class MalformedBmp : public ::testing::TestWithParam<malformed_case> {};

TEST_P(MalformedBmp, IsRefusedWithItsReason) {
    const malformed_case& c = GetParam();
    // The bytes lie in a buffer of exactly their size: the address
    // sanitizer sees any read beyond it.
    std::vector<unsigned char> file = c.file();
    zel_tool::dib d;
    std::string reason = zel_tool::decode_bmp(file.data(), file.size(), &d);
    EXPECT_NE(reason.find(c.message), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(Files, MalformedBmp, ::testing::ValuesIn(malformed_cases()),
                         [](const ::testing::TestParamInfo<malformed_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
