// SPDX-License-Identifier: Apache-2.0
// EXIF and GPS directories between a TIFF file and the TIFF-structured EXIF
// block that PNG and JPEG carry. In a TIFF the EXIF and GPS tags live in
// directories of the file itself, pointed to from the page's directory; in
// an EXIF block they hang off a small main directory of their own. Entries
// are copied as they are, value by value, in the byte order of the place
// they go to; pointers to the interoperability directory are followed and
// rewritten. Classic (32-bit offset) TIFF structure only.
#ifndef ZEL_TOOLS_IO_TIFF_EXIF_H
#define ZEL_TOOLS_IO_TIFF_EXIF_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zel_tool {

// One directory entry, its value in little-endian byte order.
struct exif_entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<unsigned char> value;
    std::vector<exif_entry> child;  // the directory an IFD pointer points to
    bool pointer = false;
};

using exif_directory = std::vector<exif_entry>;

constexpr uint16_t kExifIfdTag = 34665;
constexpr uint16_t kGpsIfdTag = 34853;
constexpr uint16_t kInteropIfdTag = 40965;

// Reads the directory at `offset` of a whole TIFF-structured byte range
// (the file, or an EXIF block), following interoperability pointers. A
// directory that does not fit, loops or is too large comes back with an
// error; a bad entry is left out (and *dropped counts it).
std::string read_exif_directory(const unsigned char* data, size_t size, bool big_endian,
                                uint64_t offset, exif_directory* out, unsigned* dropped);

// The same from a file: reads at most 1 MiB around the directory.
std::string read_exif_directory(std::FILE* file, bool big_endian, uint64_t offset,
                                exif_directory* out, unsigned* dropped);

// An EXIF block (little-endian "II") whose main directory holds `main`
// entries and pointers to the EXIF and GPS directories given (empty: none).
std::vector<unsigned char> exif_block(const exif_directory& main, const exif_directory& exif,
                                      const exif_directory& gps);

// Parses an EXIF block into its main, EXIF and GPS directories.
std::string parse_exif_block(const std::vector<unsigned char>& block, exif_directory* main,
                             exif_directory* exif, exif_directory* gps, bool* thumbnail);

// The bytes of `dir` as a little-endian directory placed at file offset
// `at`, its values (and child directories) right behind it.
std::vector<unsigned char> directory_bytes(const exif_directory& dir, uint32_t at);

// Values of simple entries.
bool entry_short(const exif_entry& e, uint16_t* value);
std::string entry_ascii(const exif_entry& e);
exif_entry ascii_entry(uint16_t tag, const std::string& text);
exif_entry short_entry(uint16_t tag, uint16_t value);

}  // namespace zel_tool

#endif
