// SPDX-License-Identifier: Apache-2.0
// The item structure of a HEIF file, read from its 'meta' box before libheif
// decodes anything: each item's type and stated size ('ispe'), the
// references between items ('dimg' tiles and overlay layers, 'thmb'
// thumbnails, 'auxl' auxiliary pictures) and the data of the derived items
// ('grid', 'iovl') that states the size of the canvas libheif allocates. The
// HEIF reader counts from it what a decode will really hold.
#ifndef ZEL_TOOLS_IO_HEIF_ITEMS_H
#define ZEL_TOOLS_IO_HEIF_ITEMS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel_tool {

constexpr uint32_t item_fourcc(const char (&s)[5]) {
    return (uint32_t)(unsigned char)s[0] << 24 | (uint32_t)(unsigned char)s[1] << 16 |
           (uint32_t)(unsigned char)s[2] << 8 | (uint32_t)(unsigned char)s[3];
}

struct heif_item {
    uint32_t id = 0;
    uint32_t type = 0;  // 'hvc1', 'av01', 'grid', 'iovl', 'iden', 'Exif', ...
    bool has_ispe = false;
    uint64_t width = 0, height = 0;  // from 'ispe'
    std::string aux_type;            // from 'auxC'
    // Where its data lies: construction method 0 (the file), 1 ('idat').
    int method = -1;                                     // -1: no 'iloc' entry
    std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset (base included), length
};

struct heif_items {
    uint32_t primary = 0;
    std::vector<heif_item> items;
    struct reference {
        uint32_t type, from;
        std::vector<uint32_t> to;
    };
    std::vector<reference> references;
    uint64_t idat_at = 0, idat_size = 0;
    bool has_idat = false;

    const heif_item* find(uint32_t id) const;
    // The items `from` refers to with a reference of `type`, in their order.
    std::vector<uint32_t> references_from(uint32_t from, uint32_t type) const;
    // The items that refer to `to` with a reference of `type`.
    std::vector<uint32_t> references_to(uint32_t to, uint32_t type) const;
    // An item's data (at most `limit` bytes), false when it cannot be had.
    bool data_of(const heif_item& item, const unsigned char* file, size_t size, size_t limit,
                 std::vector<unsigned char>* out) const;
};

// Reads the structure of the file's first 'meta' box, as libheif does: an
// empty string, or why it cannot be read.
std::string read_heif_items(const unsigned char* data, size_t size, heif_items* out);

// The output size a 'grid' or 'iovl' item's data states; false when the
// data is too short or of an unknown version.
bool heif_derived_size(uint32_t type, const std::vector<unsigned char>& data, uint64_t* width,
                       uint64_t* height);

}  // namespace zel_tool

#endif
