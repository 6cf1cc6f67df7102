// SPDX-License-Identifier: Apache-2.0
// Running zel-enhance from tests, and the BMP bytes the tests feed it and
// read back. The BMP code here is the tests' own, kept apart from the tool's.
#ifndef ZEL_TESTS_TOOLS_TOOL_HARNESS_H
#define ZEL_TESTS_TOOLS_TOOL_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_images.h"

namespace tool_test {

struct run_result {
    int exit_code = -1;
    std::string out;  // standard output
    std::string err;  // standard error
    uint64_t peak_kib = 0;  // measured: its peak resident size in KiB, as /usr/bin/time -v gives it
};

// Runs the built zel-enhance with these arguments; `measured`: under
// /usr/bin/time, which gives its peak resident size.
run_result run_tool(const std::vector<std::string>& args, bool measured = false);

// The number of lines in a program's output (its newline characters).
size_t line_count(const std::string& text);

// Runs the tool on `input`, written as `input_name` in a fresh folder, into
// each of `outputs` (file names) with `options`: every run must fail with
// status 1 and one line that names the input and holds `message`, and leave
// nothing but the input behind.
void expect_refused(const std::vector<unsigned char>& input, const std::string& input_name,
                    const std::vector<std::string>& options, const std::string& message,
                    const std::vector<std::string>& outputs);

// A fresh empty folder, removed with everything in it when the object goes.
struct scratch_dir {
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string path(const std::string& name) const { return root + "/" + name; }
    std::vector<std::string> entries() const;  // file names in the folder
    std::string root;
};

std::vector<unsigned char> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<unsigned char>& bytes);
bool file_exists(const std::string& path);

// BMP file bytes: file header, the header block as given (its biSize says
// how long the info header is), `gap` unused bytes, then the bits.
std::vector<unsigned char> bmp_bytes(const std::vector<unsigned char>& header_block,
                                     const std::vector<unsigned char>& bits, uint32_t gap = 0);
std::vector<unsigned char> bmp_bytes(const zt::bitmap& b);

// What a BMP written by the tool holds besides its header block and bits.
struct bmp_extras {
    uint32_t info_size = 0;     // 40, or 124 for a BITMAPV5HEADER
    uint32_t alpha_mask = 0;    // V5 only
    uint32_t colour_space = 0;  // V5 only: 'sRGB' or 'MBED'
    std::vector<unsigned char> icc;
    std::vector<unsigned char> table;  // an 8-bit bitmap's colour table
};

// Parses a BMP written by the tool: a 40-byte info header (with masks behind
// it for BI_BITFIELDS) or a BITMAPV5HEADER, a colour table for 8 bits, an
// embedded profile, and the bits, each where the headers say and nothing
// between them. The header block comes back in its 40-byte form (masks
// behind it for BI_BITFIELDS). Fails the test on a malformed file.
zt::bitmap read_bmp(const std::string& path, bmp_extras* extras = nullptr);

// The picture of a 24- or 32-bit bitmap: top row first, R, G, B per pixel.
// BI_BITFIELDS channels hold the top 8 bits of each mask's lowest run of set
// bits, the low channel bits 0 for narrower fields.
struct picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<unsigned char> rgb;
    bool operator==(const picture& o) const {
        return width == o.width && height == o.height && rgb == o.rgb;
    }
};
picture picture_of(const zt::bitmap& b);

// The picture of a BMP file.
picture read_picture(const std::string& path);

// Decodes PNG and JPEG files with libpng and libjpeg directly (default
// decoder settings), when the tests were built with them. False on failure.
bool decode_png_file(const std::string& path, picture* out);
bool decode_jpeg_file(const std::string& path, picture* out);

// A 24-bit BI_RGB bitmap holding this picture, bottom-up or top-down.
zt::bitmap bitmap_of(const picture& p, bool top_down);

}  // namespace tool_test

#endif
