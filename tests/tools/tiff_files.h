// SPDX-License-Identifier: Apache-2.0
// TIFF files for the tests, made and read back with libtiff directly: pages
// of any layout the tool reads, with the tags it keeps, so that its reader
// and writer are checked against the library itself.
#ifndef ZEL_TESTS_TOOLS_TIFF_FILES_H
#define ZEL_TESTS_TOOLS_TIFF_FILES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/coded_files.h"

namespace tool_test {

// How a page's pixels are stored.
struct tiff_layout {
    uint16_t compression = 1;  // COMPRESSION_NONE
    uint16_t predictor = 1;
    int bits = 8;            // 16: each sample v stored as v * 257
    bool separate = false;   // PlanarConfiguration 2
    uint32_t tile = 0;       // tile width and length, 0: strips
    uint32_t rows_per_strip = 0;  // 0: libtiff's default
    bool min_is_white = false;
    bool ycbcr = false;       // JPEG: stored as YCbCr 2x2 (libtiff converts)
    uint16_t alpha_kind = 2;  // ExtraSamples: 1 associated, 2 unassociated
    uint16_t photometric = 0;  // another photometric interpretation (no alpha then), 0: none
    bool big_endian = false;   // the file in Motorola byte order ("MM")
};

// The tags a page carries besides its layout.
struct tiff_tags {
    std::vector<unsigned char> icc;
    std::string xmp;
    bool has_resolution = false;
    float x_resolution = 0, y_resolution = 0;
    uint16_t unit = 2;  // RESUNIT_INCH
    std::vector<std::pair<uint32_t, std::string>> ascii;  // Artist, Copyright, ...
    uint16_t orientation = 0;
    std::string exif_date;  // DateTimeOriginal, in an EXIF directory
    std::string gps_ref;    // GPSLatitudeRef, in a GPS directory
};

struct tiff_page {
    coded_picture picture;  // samples as stored (associated alpha: premultiplied)
    tiff_layout layout;
    tiff_tags tags;
};

// Writes the pages into a file; false (and a test failure) when libtiff
// cannot. The EXIF and GPS directories go with a single page only.
bool write_tiff(const std::string& path, const std::vector<tiff_page>& pages);
std::vector<unsigned char> tiff_bytes(const std::vector<tiff_page>& pages);

// A file's pages as stored (8-bit samples; JPEG YCbCr comes back as RGB),
// their layout (tile is the tile width) and tags; `software` the Software
// tag.
struct tiff_read {
    tiff_page page;
    uint16_t photometric = 0;
    std::string software;
};
bool read_tiff(const std::string& path, std::vector<tiff_read>* pages);

// Raw file bytes of a small valid TIFF: 8-bit samples of the given
// photometric interpretation, samples a pixel, bits, sample format and
// compression tag, 8 x 6 pixels in one strip (stored uncompressed whatever
// the tag says); for refusal fixtures (the pixels are noise). The
// directory comes last: its offset is at bytes 4 to 7.
std::vector<unsigned char> raw_tiff(uint16_t photometric, uint16_t samples, uint16_t bits,
                                    uint16_t sample_format, uint16_t compression = 1);

}  // namespace tool_test

#endif
