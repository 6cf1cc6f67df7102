// SPDX-License-Identifier: Apache-2.0
// What a TIFF page holds besides its pixels and the picture_meta: how it is
// encoded and laid out, and the tags that belong to TIFF alone. A TIFF
// reader fills it in; a TIFF writer writes a page the same way (the others
// ignore it). The defaults are the writer's for pictures from other formats.
#ifndef ZEL_TOOLS_IO_TIFF_FIELDS_H
#define ZEL_TOOLS_IO_TIFF_FIELDS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tiff_exif.h"

namespace zel_tool {

struct tiff_fields {
    bool from_tiff = false;
    uint16_t compression = 8;  // Deflate
    uint16_t predictor = 2;    // horizontal differencing
    bool ycbcr = false;        // JPEG-compressed pages: stored as YCbCr
    uint16_t ycbcr_subsampling[2] = {2, 2};
    bool min_is_white = false;        // gray stored with 0 as white
    uint16_t alpha_kind = 2;          // ExtraSamples: 0 unspecified, 1 associated, 2 unassociated
    bool separate_planes = false;     // PlanarConfiguration 2
    uint32_t tile_width = 0, tile_length = 0;  // 0: strips
    uint32_t rows_per_strip = 0;               // 0: the writer's choice
    bool big = false;                          // BigTIFF
    // The resolution exactly as stored (the picture_meta holds it in
    // pixels per metre, where the unit allows).
    bool has_resolution = false;
    uint16_t resolution_unit = 2;
    float x_resolution = 0, y_resolution = 0;
    uint16_t orientation = 0;  // 0: none stated
    bool has_subfile_type = false;
    uint32_t subfile_type = 0;
    bool has_page_number = false;
    uint16_t page_number[2] = {0, 0};
    bool has_position = false;
    float x_position = 0, y_position = 0;
    // ASCII tags kept as they are: DocumentName, PageName, Make, Model,
    // HostComputer (tag, text).
    std::vector<std::pair<uint32_t, std::string>> ascii;
    // The text tags (Artist, Copyright, ImageDescription, DateTime,
    // DocumentName) as stored (tag, bytes): the picture_meta's text holds
    // them as UTF-8, a Latin-1 field converted; a TIFF writer writes the
    // stored bytes where the text is unchanged.
    std::vector<std::pair<uint32_t, std::string>> text_bytes;
    bool has_white_point = false, has_primaries = false;
    float white_point[2] = {0, 0};
    float primaries[6] = {0, 0, 0, 0, 0, 0};
    // The page's EXIF and GPS directories, as read (the picture_meta's EXIF
    // block holds them too, for the other formats).
    exif_directory exif_ifd, gps_ifd;
    std::vector<unsigned char> photoshop;  // tag 34377
    std::vector<unsigned char> iptc;       // tag 33723, the bytes libtiff holds
};

// What of a TIFF page's own fields only a TIFF holds, named for a line when
// the page goes into another format (empty: nothing). Orientation, make and
// model travel in the EXIF data, the resolution in the picture_meta; the
// page number goes with the pages (a line names pages left behind).
inline std::string tiff_only_fields(const tiff_fields& t) {
    std::vector<const char*> names;
    if (t.has_resolution && t.resolution_unit != 2 && t.resolution_unit != 3)
        names.push_back("a resolution without a unit");
    if (t.has_white_point || t.has_primaries) names.push_back("white point and primaries");
    if (!t.photoshop.empty()) names.push_back("Photoshop data");
    if (!t.iptc.empty()) names.push_back("IPTC data");
    if (t.has_position) names.push_back("page position");
    for (const auto& a : t.ascii)
        if (a.first == 285) names.push_back("page name");
    for (const auto& a : t.ascii)
        if (a.first == 316) names.push_back("host computer");
    std::string out;
    for (const char* n : names) out += (out.empty() ? "" : ", ") + std::string(n);
    return out;
}

}  // namespace zel_tool

#endif
