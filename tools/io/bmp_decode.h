// SPDX-License-Identifier: Apache-2.0
// The BMP headers as zel-enhance reads them, and the conversion of the pixel
// formats the library does not take (palette images of 1, 2, 4 and 8 bits,
// RLE8 and RLE4, 16-bit pixels) into 24-bit B,G,R rows.
#ifndef ZEL_TOOLS_BMP_DECODE_H
#define ZEL_TOOLS_BMP_DECODE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dib.h"

namespace zel_tool {

// The fields of any of the info headers (the 12-byte BITMAPCOREHEADER, the
// 16- and 64-byte OS/2 2.x headers, the 40-, 52- and 56-byte
// BITMAPINFOHEADERs, BITMAPV4HEADER and BITMAPV5HEADER) and where the colour
// table and the pixel bits lie in the file. Fields a header lacks are 0.
struct bmp_info {
    uint32_t info_size = 0;
    bool os2 = false;  // an OS/2 header: compression codes 3 and 4 mean other things
    int32_t width = 0;
    int32_t height = 0;  // negative: top-down
    uint16_t planes = 0;
    uint16_t bit_count = 0;
    uint32_t compression = 0;
    int32_t x_pels_per_meter = 0;
    int32_t y_pels_per_meter = 0;
    uint32_t colours_used = 0;
    uint32_t masks[3] = {0, 0, 0};  // red, green, blue; BI_BITFIELDS only
    uint32_t alpha_mask = 0;        // of a 56-byte, V4 or V5 header
    size_t table_offset = 0;        // file offset of the colour table
    uint32_t table_entry_size = 4;  // 3 behind a BITMAPCOREHEADER
    size_t bits_offset = 0;
};

// Reads and checks the file header and the info header (and the colour masks
// behind a 40-byte header). `data` may be the first `size` bytes of a file of
// `file_size` bytes. Empty on success, the reason otherwise.
std::string read_bmp_info(const unsigned char* data, size_t size, uint64_t file_size,
                          bmp_info* info);
inline std::string read_bmp_info(const unsigned char* data, size_t size, bmp_info* info) {
    return read_bmp_info(data, size, size, info);
}

// Whether the pixels are in a format that is handed to the library as stored
// (24 and 32 bits); the others are converted with convert_to_bgr24.
bool stored_as_is(const bmp_info& info);

// Whether a file of `file_size` bytes holds enough pixel data for a bitmap
// to be converted (as convert_to_bgr24 checks first): empty, or the reason.
std::string check_pixel_data_size(const bmp_info& info, uint64_t file_size);

// Converts a palette, RLE or 16-bit bitmap to a 24-bit BI_RGB dib with a
// 40-byte header and the file's row order. Pixels that RLE data leaves
// unwritten take the first colour of the table; 16-bit fields are scaled to
// 0..255 (rounded). Every size is checked against the file before memory is
// taken. Empty on success, the reason otherwise.
std::string convert_to_bgr24(const unsigned char* data, size_t size, const bmp_info& info,
                             dib* out);

// The header of the 24-bit BI_RGB bitmap that convert_to_bgr24 makes of a
// palette, RLE or 16-bit BMP of `rows` rows of `width` pixels, in the file's
// row order.
std::vector<unsigned char> converted_header(const bmp_info& info, uint64_t width, uint64_t rows);

}  // namespace zel_tool

#endif
