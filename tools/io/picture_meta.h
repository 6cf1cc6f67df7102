// What an image file carries besides its pixels, in a form that every format
// of the tool can give and take: the colour profile, the EXIF block, the XMP
// packet and the resolution.
#ifndef ZEL_TOOLS_IO_PICTURE_META_H
#define ZEL_TOOLS_IO_PICTURE_META_H

#include <cstdint>
#include <string>
#include <vector>

namespace zel_tool {

struct picture_meta {
    std::vector<unsigned char> icc;   // an ICC profile, as stored in the file
    std::vector<unsigned char> exif;  // the TIFF-structured EXIF data, from its "II" or "MM"
    std::string xmp;                  // the XMP packet (UTF-8)
    // Pixels per metre, 0 when the file states none (or only an aspect ratio).
    uint32_t x_ppm = 0;
    uint32_t y_ppm = 0;
};

}  // namespace zel_tool

#endif
