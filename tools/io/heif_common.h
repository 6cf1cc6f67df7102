// SPDX-License-Identifier: Apache-2.0
// What the HEIF and WebP readers and writers share: a whole file read into
// memory under the budget (both libraries decode from memory), and the
// orientation tag of an EXIF block, read and rewritten in place.
#ifndef ZEL_TOOLS_IO_HEIF_COMMON_H
#define ZEL_TOOLS_IO_HEIF_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image_files.h"

namespace zel_tool {

// A whole file into `out`, refused first when its size alone is beyond the
// memory budget (`limit`, 0: none) or the 4 GiB that the libraries take.
inline std::string read_whole_file(std::FILE* file, uint64_t limit, std::vector<unsigned char>* out) {
    uint64_t size = 0;
    if (!file_size_of(file, &size)) return "unreadable (cannot find its size)";
    if (limit && size > limit) return memory_reason(size, limit);
    if (size > 0xFFFFFFF0u) return "file too large (more than 4 GiB)";
    out->resize((size_t)size);
    if (size && std::fread(out->data(), 1, (size_t)size, file) != (size_t)size)
        return "unreadable (the file ended before its size)";
    return std::string();
}

// A library's message as part of one line: line breaks become "; ", and
// trailing spaces and breaks go.
inline std::string one_line(const char* message) {
    std::string s = message ? message : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    for (size_t at; (at = s.find_first_of("\r\n")) != std::string::npos;)
        s.replace(at, 1, "; ");
    return s;
}

// The place of the orientation tag's value in an EXIF block (from its "II"
// or "MM"), 0 when its main directory holds none or cannot be read.
inline size_t exif_orientation_at(const std::vector<unsigned char>& exif, bool* big_endian) {
    const size_t n = exif.size();
    if (n < 8) return 0;
    const bool be = exif[0] == 'M' && exif[1] == 'M';
    if (!be && !(exif[0] == 'I' && exif[1] == 'I')) return 0;
    auto u16 = [&](size_t at) -> uint32_t {
        return be ? (uint32_t)exif[at] << 8 | exif[at + 1] : (uint32_t)exif[at + 1] << 8 | exif[at];
    };
    auto u32 = [&](size_t at) -> uint64_t { return be ? (uint64_t)u16(at) << 16 | u16(at + 2)
                                                      : (uint64_t)u16(at + 2) << 16 | u16(at); };
    const uint64_t ifd = u32(4);
    if (ifd + 2 > n) return 0;
    const uint64_t count = u16((size_t)ifd);
    if (ifd + 2 + 12 * count > n) return 0;
    for (uint64_t i = 0; i < count; ++i) {
        const size_t e = (size_t)(ifd + 2 + 12 * i);
        // SHORT (3), one value, held in the entry itself.
        if (u16(e) == 0x0112 && u16(e + 2) == 3 && u32(e + 4) == 1) {
            *big_endian = be;
            return e + 8;
        }
    }
    return 0;
}

// The orientation an EXIF block states (1 to 8), 0 when it states none.
inline int exif_orientation(const std::vector<unsigned char>& exif) {
    bool be = false;
    size_t at = exif_orientation_at(exif, &be);
    if (!at) return 0;
    int v = be ? exif[at] << 8 | exif[at + 1] : exif[at + 1] << 8 | exif[at];
    return v >= 1 && v <= 8 ? v : 0;
}

// Sets the orientation an EXIF block states, where it states one.
inline void set_exif_orientation(std::vector<unsigned char>* exif, int value) {
    bool be = false;
    size_t at = exif_orientation_at(*exif, &be);
    if (!at) return;
    (*exif)[at + (be ? 0 : 1)] = (unsigned char)(value >> 8);
    (*exif)[at + (be ? 1 : 0)] = (unsigned char)value;
}

// An EXIF block as the shared field holds it: from its "II" or "MM", after
// an "Exif\0\0" header that some writers put in front. Empty when the data
// holds no TIFF header there.
inline std::vector<unsigned char> exif_from(const unsigned char* data, size_t size) {
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    if (size < 8 || !((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                      (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42)))
        return std::vector<unsigned char>();
    return std::vector<unsigned char>(data, data + size);
}

// The EXIF block of a HEIF 'Exif' item: a 4-byte big-endian offset to the
// TIFF header, counted from behind the offset, then the data. Writers
// differ: the offset may point at an "Exif\0\0" header in front of the TIFF
// header, or be counted from the item's start. The TIFF header is taken
// where the offset points, else right behind the offset field (where
// libvips takes it, whatever the offset says), an "Exif\0\0" header skipped
// either way. Empty when neither place holds one.
inline std::vector<unsigned char> exif_of_heif_item(const std::vector<unsigned char>& block) {
    const size_t size = block.size();
    if (size < 4) return std::vector<unsigned char>();
    const uint64_t offset = (uint64_t)block[0] << 24 | (uint64_t)block[1] << 16 | (uint64_t)block[2] << 8 | block[3];
    std::vector<unsigned char> exif;
    if (offset <= size - 4) exif = exif_from(block.data() + 4 + offset, size - 4 - (size_t)offset);
    if (exif.empty() && offset != 0) exif = exif_from(block.data() + 4, size - 4);
    return exif;
}

}  // namespace zel_tool

#endif
