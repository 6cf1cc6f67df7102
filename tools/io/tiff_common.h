// SPDX-License-Identifier: Apache-2.0
// What the TIFF reader and writer share: libtiff opened on a stdio file with
// its messages caught per handle, the compressions that take a predictor,
// and the tags that hold text.
#ifndef ZEL_TOOLS_IO_TIFF_COMMON_H
#define ZEL_TOOLS_IO_TIFF_COMMON_H

#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zel_tool {
namespace tiff_io {

// A strip or a row of tiles, decoded or to be encoded.
constexpr uint64_t kBandBytesMax = 256ull << 20;
constexpr tmsize_t kLibtiffAllocMax = 256 << 20;  // one allocation inside libtiff
constexpr size_t kMessagesMax = 32;                // of each kind, kept for a handle

struct tiff_messages {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::vector<std::string> modules;  // of the warnings, in step
};

// A TIFF handle on a file open for reading ("r") or writing ("w", "w8"),
// its messages going to `messages`; null where libtiff refuses.
TIFF* open_tiff(std::FILE* file, const char* mode, tiff_messages* messages);

// The first error (or warning) libtiff gave, `otherwise` without one.
std::string first_error(const tiff_messages& m, const char* otherwise);

// Whether a compression takes the Predictor tag.
bool predicts(uint16_t compression);

// The name of a compression as libtiff knows it.
std::string codec_name(uint16_t compression);

struct text_tag {
    uint32_t tag;
    const char* keyword;
};

// The TIFF tags that hold a text entry, and its PNG keyword.
constexpr text_tag kTextTags[] = {
    {TIFFTAG_ARTIST, "Author"},
    {TIFFTAG_COPYRIGHT, "Copyright"},
    {TIFFTAG_IMAGEDESCRIPTION, "Description"},
    {TIFFTAG_DATETIME, "Creation Time"},
    {TIFFTAG_DOCUMENTNAME, "Title"},
};

// TIFF's DateTime: "YYYY:MM:DD HH:MM:SS".
bool tiff_date_time(const std::string& s);

}  // namespace tiff_io
}  // namespace zel_tool

#endif
