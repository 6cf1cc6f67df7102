// SPDX-License-Identifier: Apache-2.0
// BMP files in the formats that zel-enhance converts to 24-bit B,G,R (palette
// images, RLE8 and RLE4, 16-bit pixels, the OS/2 headers), written by the
// tests' own code together with the pixels they hold, and malformed ones with
// the reason the tool gives for each.
#ifndef ZEL_TESTS_TOOLS_BMP_SAMPLES_H
#define ZEL_TESTS_TOOLS_BMP_SAMPLES_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace bmp_samples {

enum class info_header { core12, os2_16, os2_64, info40, v4, v5 };

struct bgr {
    uint8_t b, g, r;
    bool operator==(const bgr& o) const { return b == o.b && g == o.g && r == o.r; }
};

// The parts of a BMP file. The colour table follows the info header (and
// the masks behind a 40-byte header), then `gap` unused bytes, then `bits`.
struct bmp_parts {
    info_header header = info_header::info40;
    int32_t width = 0;
    int32_t height = 0;  // negative: top-down
    uint16_t planes = 1;
    uint16_t bit_count = 24;
    uint32_t compression = 0;
    uint32_t colours_used = 0;
    std::vector<uint32_t> masks;  // red, green, blue: behind a 40-byte header, inside larger ones
    std::vector<bgr> table;       // 3 bytes an entry behind a BITMAPCOREHEADER, 4 otherwise
    uint32_t gap = 0;
    std::vector<unsigned char> bits;
};

std::vector<unsigned char> file_bytes(const bmp_parts& p);

// A picture in the order its rows are stored in the file (row 0 first).
struct stored_picture {
    int32_t width = 0;
    int32_t height = 0;  // as in the file: negative for top-down
    std::vector<bgr> pixels;
};

struct sample {
    std::vector<unsigned char> file;
    stored_picture expected;
};

// A file that is read: the test wrote it from these pixels.
struct decode_case {
    const char* name;
    std::function<sample()> make;
    bool end_to_end;  // also run through the tool against its 24-bit equivalent
};
const std::vector<decode_case>& decode_cases();

// The same picture as a 24-bit BI_RGB file with a 40-byte header.
std::vector<unsigned char> bgr24_file(const stored_picture& p);

// A file that is refused, and words of the reason given for it.
struct malformed_case {
    const char* name;
    std::function<std::vector<unsigned char>()> file;
    const char* message;
};
const std::vector<malformed_case>& malformed_cases();

// Test names in GoogleTest's messages.
void PrintTo(const decode_case& c, std::ostream* os);
void PrintTo(const malformed_case& c, std::ostream* os);

}  // namespace bmp_samples

#endif
