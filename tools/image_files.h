// Reading and writing image files for zel-enhance: BMP always, PNG and JPEG
// when the tool was built with libpng and libjpeg. Every function returns an
// empty string on success and the reason for a failure otherwise.
#ifndef ZEL_TOOLS_IMAGE_FILES_H
#define ZEL_TOOLS_IMAGE_FILES_H

#include <cstddef>
#include <string>
#include <vector>

#include "dib.h"

namespace zel_tool {

enum class file_kind { bmp, png, jpeg, unknown };

const char* kind_name(file_kind kind);

// The output format that a file name asks for, from its extension.
file_kind kind_from_extension(const std::string& path);

// Whether this build can read and write the kind.
bool kind_supported(file_kind kind);

// Reads a BMP, PNG or JPEG file, recognised by its content. A 24- or 32-bit
// BMP's DIB is kept as stored (a V4 or V5 header becomes a 40-byte header
// plus masks), a palette, RLE or 16-bit one becomes 24-bit BI_RGB in the
// file's row order; a PNG or JPEG becomes a 24-bit BI_RGB bottom-up DIB.
std::string read_image(const std::string& path, dib* out, file_kind* kind);

// Encodes a picture or a bitmap as a file of the given kind. BMP keeps the
// dib's pixel format and row order; PNG and JPEG store 8-bit RGB.
std::string encode_image(const dib& d, file_kind kind, int jpeg_quality,
                         std::vector<unsigned char>* out);

// Format-specific halves of the above.
std::string decode_bmp(const unsigned char* data, size_t size, dib* out);
std::string encode_bmp(const dib& d, std::vector<unsigned char>* out);
std::string decode_png(const unsigned char* data, size_t size, rgb_image* out);
std::string encode_png(const rgb_image& image, std::vector<unsigned char>* out);
std::string decode_jpeg(const unsigned char* data, size_t size, rgb_image* out);
std::string encode_jpeg(const rgb_image& image, int quality, std::vector<unsigned char>* out);

// Writes files so that a failure leaves none of them behind: each is written
// to a temporary file beside its destination and renamed into place only
// after all of them have been written completely.
struct pending_file {
    std::string path;
    std::vector<unsigned char> bytes;
};
// On failure `failed_path` names the file that could not be written.
std::string write_files(const std::vector<pending_file>& files, std::string* failed_path);

}  // namespace zel_tool

#endif
