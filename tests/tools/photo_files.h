// SPDX-License-Identifier: Apache-2.0
// HEIF (HEVC and AV1) and WebP files with the tests' own libheif and libwebp
// code: known pixels with a colour profile, EXIF and XMP, rotation and
// mirroring, alpha, 10-bit samples, several pictures, animation, made and
// read back, so that the tool's readers and writers are checked against the
// libraries directly.
#ifndef ZEL_TESTS_TOOLS_PHOTO_FILES_H
#define ZEL_TESTS_TOOLS_PHOTO_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/coded_files.h"

namespace tool_test {

struct heif_making {
    bool av1 = false;
    int quality = 90;
    bool lossless = false;  // 4:4:4, lossless where the encoder can be
    int orientation = 1;    // 2..8: written as the file's rotation and mirroring
    int bit_depth = 8;      // 10: samples v stored as round(v * 1023 / 255)
    bool thumbnail = false;
    bool thumbnail_primary = false;  // the thumbnail named the primary item ('pitm')
    // Written as the 'Exif' item as it is (its offset field included) rather
    // than through libheif, which puts the offset in front of the EXIF.
    std::vector<unsigned char> exif_item;
    int more_pictures = 0;  // further top-level pictures beside the primary
    bool nclx = false;      // a colour description by code points
    uint8_t primaries = 1, transfer = 13;
};

std::vector<unsigned char> heif_bytes(const coded_picture& p, const heif_making& how);

// The primary picture as shown (transformations applied), 8-bit R,G,B or
// R,G,B,A, with its profile, EXIF (from where its offset points) and XMP.
bool read_heif(const std::string& path, coded_picture* out);
// The code points of the primary picture's nclx box; false when it has none.
bool heif_code_points(const std::string& path, uint8_t* primaries, uint8_t* transfer);

struct webp_making {
    bool lossless = false;
    int quality = 90;
    int frames = 1;  // more: an animation whose later frames differ
};

std::vector<unsigned char> webp_bytes(const coded_picture& p, const webp_making& how);

// The picture (the first frame of an animation) as R,G,B or R,G,B,A, with
// its ICCP, EXIF and XMP chunks; `lossless` (may be null) whether it is
// coded losslessly.
bool read_webp(const std::string& path, coded_picture* out, bool* lossless);

// Peak signal-to-noise ratio of b against a (same size and channels), in dB.
double psnr(const coded_picture& a, const coded_picture& b);

}  // namespace tool_test

#endif
