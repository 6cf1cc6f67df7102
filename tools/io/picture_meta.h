// SPDX-License-Identifier: Apache-2.0
// What an image file carries besides its pixels, in a form that every format
// of the tool can give and take: the colour profile, the EXIF block, the XMP
// packet, the resolution and the text entries. What belongs to one format
// alone (a PNG's gamma chunk, a JPEG's APP segments, a TIFF's own tags) is
// kept by that format's reader in fields of its own, for its writer.
#ifndef ZEL_TOOLS_IO_PICTURE_META_H
#define ZEL_TOOLS_IO_PICTURE_META_H

#include <cstddef>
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

    // ---- What one format alone holds, kept for its own writer and named by
    // the others' writers where they cannot hold it.

    // A pixel aspect ratio without a resolution (a PNG's pHYs with unit 0, a
    // JFIF density with units 0); 0 when there is none or a resolution.
    uint32_t aspect_x = 0;
    uint32_t aspect_y = 0;

    // PNG: ancillary chunks other than the ones above (iCCP, eXIf, pHYs and
    // the text chunks), as they stand, in file order, with their place.
    enum class png_place { before_plte, before_idat, after_idat };
    struct png_chunk {
        char type[5] = {0, 0, 0, 0, 0};
        std::vector<unsigned char> data;
        png_place place = png_place::before_idat;
    };
    std::vector<png_chunk> png_chunks;
    // How many of `text`'s entries a PNG held before its image data (the
    // rest came after it); -1: all of them, or not from a PNG.
    long png_text_front = -1;

    // JPEG: every APP and COM segment, in file order, as stored (without its
    // marker and length). The fields above hold what they say as well (the
    // profile, EXIF, XMP, resolution, comments as "Comment" text); a JPEG
    // writer copies the segments and writes from the fields only what the
    // segments do not already hold.
    struct jpeg_segment {
        unsigned char marker = 0;  // 0xE0..0xEF (APP0..APP15) or 0xFE (COM)
        std::vector<unsigned char> data;
    };
    std::vector<jpeg_segment> jpeg_segments;

    // HEIF and AVIF: a colour description by code points (ITU-T H.273), as
    // a file's nclx colour box states it. A PNG writer maps it to its cICP
    // chunk; the other formats keep the ICC profile only.
    struct code_points {
        bool present = false;
        uint8_t primaries = 2;  // 2: unspecified
        uint8_t transfer = 2;
        uint8_t matrix = 2;
        bool full_range = true;
    };
    code_points cicp;
    // The pixels were stored without loss (a lossless WebP): a WebP writer
    // keeps them so unless a quality is asked for.
    bool lossless = false;
};

// Whether code points describe sRGB (BT.709 primaries with the sRGB
// transfer), which every format takes as its default.
inline bool describes_srgb(const picture_meta::code_points& c) {
    return c.primaries == 1 && c.transfer == 13;
}

// One line for each kind of a PNG's chunks and of a JPEG's segments that an
// output of another format has no place for (`format`: "a BMP", "a TIFF",
// ...; `png`/`jpeg`: whether the output is of that format, which holds its
// own kind as it stands). Text, the profile, EXIF, XMP and the resolution
// are the writers' own to map or name.
void name_what_is_not_held(const picture_meta& m, const char* format, bool png, bool jpeg,
                           std::vector<std::string>* notes);

// ---- Text as the formats hold it: PNG's tEXt and zTXt in Latin-1, the
// fields every format shares in UTF-8, TIFF's ASCII fields and JPEG comments
// in either.

// Whether the bytes are well-formed UTF-8 (no overlong forms, nothing past
// U+10FFFF's lead bytes).
bool valid_utf8(const std::string& s);

// Latin-1 bytes as UTF-8.
std::string utf8_of_latin1(const char* text, size_t size);

// The bytes as they stand where they are UTF-8, as Latin-1 otherwise.
std::string as_utf8(const std::string& s);

// Latin-1 of UTF-8 text, false where the text holds other characters.
bool latin1_of(const std::string& text, std::string* out);

}  // namespace zel_tool

#endif
