// What an image file carries besides its pixels, in a form that every format
// of the tool can give and take: the colour profile, the EXIF block, the XMP
// packet, the resolution and the text entries. What belongs to one format
// alone (a PNG's gamma chunk, a JPEG's APP segments, a TIFF's own tags) is
// kept by that format's reader in fields of its own, for its writer.
#ifndef ZEL_TOOLS_IO_PICTURE_META_H
#define ZEL_TOOLS_IO_PICTURE_META_H

#include <cstdint>
#include <string>
#include <vector>

namespace zel_tool {

// One text entry: a PNG tEXt, zTXt or iTXt chunk, a TIFF text tag, a JPEG
// comment. Keywords are PNG's ("Title", "Author", "Description", "Copyright",
// "Creation Time", "Software", "Comment", ...), which every format maps to
// its own place where it has one.
struct text_entry {
    std::string keyword;             // Latin-1 keyword, 1 to 79 bytes
    std::string text;                // UTF-8
    std::string language;            // iTXt's language tag, may be empty
    std::string translated_keyword;  // iTXt's translated keyword (UTF-8), may be empty
    bool compressed = false;         // stored compressed (zTXt, compressed iTXt)
    bool international = false;      // stored as iTXt
};

struct picture_meta {
    std::vector<unsigned char> icc;   // an ICC profile, as stored in the file
    std::vector<unsigned char> exif;  // the TIFF-structured EXIF data, from its "II" or "MM"
    std::string xmp;                  // the XMP packet (UTF-8)
    // Pixels per metre, 0 when the file states none (or only an aspect ratio).
    uint32_t x_ppm = 0;
    uint32_t y_ppm = 0;
    std::vector<text_entry> text;
};

}  // namespace zel_tool

#endif
