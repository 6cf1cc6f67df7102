// SPDX-License-Identifier: Apache-2.0
// PNG and JPEG files with the tests' own libpng and libjpeg code: pictures of
// any channel count with a colour profile, EXIF, XMP and a resolution, made
// and read back, so that the tool's readers and writers are checked against
// the libraries directly.
#ifndef ZEL_TESTS_TOOLS_CODED_FILES_H
#define ZEL_TESTS_TOOLS_CODED_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace tool_test {

struct coded_meta {
    std::vector<unsigned char> icc;
    std::vector<unsigned char> exif;  // TIFF-structured, from "II" or "MM"
    std::string xmp;
    uint32_t x_ppm = 0, y_ppm = 0;  // pixels per metre, 0: none
    bool operator==(const coded_meta& o) const {
        return icc == o.icc && exif == o.exif && xmp == o.xmp && x_ppm == o.x_ppm &&
               y_ppm == o.y_ppm;
    }
};

// A picture, top row first: 1 (gray), 2 (gray, alpha), 3 (R, G, B) or 4
// (R, G, B, alpha) samples a pixel, 8 bits each.
struct coded_picture {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 3;
    std::vector<unsigned char> samples;
    coded_meta meta;
    int bit_depth = 8;  // of the file it was read from
};

// A noisy picture of this size and channel count, alpha a ramp.
coded_picture noise_picture(uint32_t width, uint32_t height, int channels, unsigned seed);

// A minimal well-formed ICC profile header for RGB or gray pictures: libpng
// checks a profile's header before it writes or reads an iCCP chunk.
std::vector<unsigned char> small_icc_profile(bool gray);
// EXIF data holding one orientation tag (little-endian TIFF).
std::vector<unsigned char> orientation_exif(int orientation);

// PNG bytes; `bit_depth` 16 stores each sample v as v * 257.
std::vector<unsigned char> png_bytes(const coded_picture& p, int bit_depth = 8);
// Baseline JPEG bytes (1 or 3 channels); the resolution in dots per inch.
std::vector<unsigned char> jpeg_bytes(const coded_picture& p, int quality = 95);

// Read back with metadata; false (and a test failure) on a bad file.
bool read_png(const std::string& path, coded_picture* out);
bool read_jpeg(const std::string& path, coded_picture* out);

}  // namespace tool_test

#endif
