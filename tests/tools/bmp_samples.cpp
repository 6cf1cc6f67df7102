// SPDX-License-Identifier: Apache-2.0
#include "tools/bmp_samples.h"

#include <cmath>

#include "support/test_images.h"

namespace bmp_samples {

namespace {

// Builds BMP files in memory for decoder tests, each paired with the pixels it should decode to or
// with a piece of the message expected for it. A bmp_parts value describes a file, and file_bytes
// turns it into bytes, deriving sizes and offsets from the parts. Sample builders keep the
// expected pixels in stored row order, so the sign of the height is passed on and no row is
// flipped. Malformed files come about in two ways: changing the parts before file_bytes keeps
// derived fields consistent, while patching the finished bytes makes them disagree. The two case
// tables hold functions, so a file is built only when its case is run.
void put16(std::vector<unsigned char>* out, uint32_t v) {
    out->push_back((unsigned char)v);
    out->push_back((unsigned char)(v >> 8));
}

// The low half goes first, and put16 keeps only the low 16 bits of what it gets, so 2835 (0x0B13)
// becomes the bytes 13 0B 00 00.
void put32(std::vector<unsigned char>* out, uint32_t v) {
    put16(out, v);
    put16(out, v >> 16);
}

// Overwrites four bytes in place, lowest first, and never grows the file, so at + 4 must not
// exceed its size. The cases use offset 10 for the pixel data offset and 14 for the info header's
// size field.
void set32(std::vector<unsigned char>* file, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*file)[at + i] = (unsigned char)(v >> (8 * i));
}

// The size is also what file_bytes branches on: from 40 bytes up, the compression, size and colour
// count fields are written. The 0 at the end is reached only by a value outside the enumeration.
uint32_t info_size(info_header h) {
    switch (h) {
        case info_header::core12: return 12;
        case info_header::os2_16: return 16;
        case info_header::os2_64: return 64;
        case info_header::info40: return 40;
        case info_header::v4: return 108;
        case info_header::v5: return 124;
    }
    return 0;
}

uint32_t row_bytes(uint32_t bit_count, uint32_t width) {
    // Rounds the row up to whole 32-bit units: 37 pixels of 1 bit give (37 + 31) / 32 = 2 units,
    // or 8 bytes. The product is formed in 64 bits because depth times width may exceed 32.
    return (uint32_t)(((uint64_t)bit_count * width + 31) / 32 * 4);
}

// Widening before the negation keeps the smallest int32_t valid, whose positive counterpart does
// not fit 32 bits.
uint32_t rows_of(int32_t height) { return (uint32_t)(height < 0 ? -(int64_t)height : height); }

std::vector<bgr> random_table(uint32_t entries, uint32_t seed) {
    zt::lcg rng(seed);
    std::vector<bgr> table(entries);
    // Braced initialisers are evaluated left to right, so the three draws land in a fixed order
    // and a given seed keeps its colours.
    for (bgr& c : table) c = bgr{(uint8_t)rng.next(), (uint8_t)rng.next(), (uint8_t)rng.next()};
    return table;
}

// Index rows (stored order) packed high bits first, rows padded to 4 bytes.
std::vector<unsigned char> pack_indices(const std::vector<uint32_t>& indices, uint32_t bit_count,
                                        uint32_t width, uint32_t rows) {
    uint32_t stride = row_bytes(bit_count, width);
    // The buffer must start at zero, because the indices are merged in with OR and the padding is
    // never written.
    std::vector<unsigned char> bits((size_t)stride * rows, 0);
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t bit = x * bit_count;
            // The shift counts from the top of the byte: at 4 bits, pixel 1 starts at bit 4 and is
            // shifted by 8 - 4 - 4 = 0 into the low nibble. This needs a depth that divides 8, so
            // no index straddles two bytes, and indices below 2^depth, or they would spill into a
            // neighbour.
            bits[(size_t)r * stride + bit / 8] |=
                (unsigned char)(indices[(size_t)r * width + x] << (8 - bit_count - bit % 8));
        }
    return bits;
}

// A palette image of random indices. `table_size` 0 writes the full table
// with biClrUsed 0.
sample palette_sample(info_header header, uint16_t bit_count, int32_t width, int32_t height,
                      uint32_t table_size, uint32_t gap = 0, uint32_t seed = 3) {
    // A short table must not have more entries than the depth can index, since the indices are
    // drawn from the whole table.
    uint32_t entries = table_size ? table_size : 1u << bit_count;
    uint32_t rows = rows_of(height);
    bmp_parts p;
    p.header = header;
    p.width = width;
    p.height = height;
    p.bit_count = bit_count;
    // Passes on the 0 that stands for a full table. With a header below 40 bytes the count is not
    // written at all, and a short table shows only in where the pixel data starts.
    p.colours_used = table_size;
    p.table = random_table(entries, seed);
    p.gap = gap;
    // A different seed keeps the indices from replaying the sequence that made the colours.
    zt::lcg rng(seed + 100);
    std::vector<uint32_t> indices((size_t)width * rows);
    for (uint32_t& i : indices) i = rng.next() % entries;
    indices[0] = entries - 1;  // the last entry is always used
    p.bits = pack_indices(indices, bit_count, (uint32_t)width, rows);

    sample s;
    s.file = file_bytes(p);
    s.expected.width = width;
    s.expected.height = height;
    for (uint32_t i : indices) s.expected.pixels.push_back(p.table[i]);
    return s;
}

// A 16-bit image of random words; no masks: BI_RGB, 5-5-5.
sample pixels16_sample(info_header header, int32_t width, int32_t height,
                       std::vector<uint32_t> masks, uint32_t seed = 5) {
    uint32_t rows = rows_of(height);
    bmp_parts p;
    p.header = header;
    p.width = width;
    p.height = height;
    p.bit_count = 16;
    p.compression = masks.empty() ? 0 : 3;
    // The masks are stored before the 5-5-5 defaults are filled in. In the other order a BI_RGB
    // file would gain masks behind its header; this way the defaults serve only the expected
    // pixels below.
    p.masks = masks;
    if (masks.empty()) masks = {0x7C00u, 0x03E0u, 0x001Fu};
    uint32_t stride = row_bytes(16, (uint32_t)width);
    p.bits.assign((size_t)stride * rows, 0);

    sample s;
    s.expected.width = width;
    s.expected.height = height;
    zt::lcg rng(seed);
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t x = 0; x < (uint32_t)width; ++x) {
            uint32_t word = rng.next() & 0xFFFFu;
            if (r == 0 && x == 0) word = 0xFFFFu;  // every field at its largest
            p.bits[(size_t)r * stride + 2 * x] = (unsigned char)word;
            p.bits[(size_t)r * stride + 2 * x + 1] = (unsigned char)(word >> 8);
            uint8_t channel[3];
            for (int c = 0; c < 3; ++c) {
                // Finds the lowest set bit, so each mask must be nonzero or the loop would not
                // stop properly.
                uint32_t shift = 0;
                while (!(masks[c] >> shift & 1u)) ++shift;
                // The shifted mask is the field's largest value only when its bits are contiguous,
                // as in the masks used here.
                uint32_t top = masks[c] >> shift;
                // Scales the field to 0..255 with rounding: 16 in a 5-bit field is 16 * 255 / 31 =
                // 131.6, so 132. A 1-bit field gives 0 or 255.
                channel[c] = (uint8_t)std::lround(((word & masks[c]) >> shift) * 255.0 / top);
            }
            // Masks come red first, pixels are stored blue first, hence the reversed order.
            s.expected.pixels.push_back(bgr{channel[2], channel[1], channel[0]});
        }
    s.file = file_bytes(p);
    return s;
}

constexpr int _ = -1;  // a pixel the RLE data never writes: the table's first colour

// An RLE file of the given codes, and the indices they put in each stored row.
sample rle_sample(uint16_t bit_count, int32_t width, int32_t height,
                  const std::vector<unsigned char>& code, const std::vector<std::vector<int>>& rows,
                  uint32_t table_size) {
    bmp_parts p;
    p.width = width;
    p.height = height;
    p.bit_count = bit_count;
    p.compression = bit_count == 8 ? 1 : 2;
    p.colours_used = table_size;
    // The table must reach past the highest index in the rows: 13 entries just suffice for the
    // RLE8 rows, whose largest index is 12.
    p.table = random_table(table_size ? table_size : 1u << bit_count, 11);
    p.bits = code;
    sample s;
    s.file = file_bytes(p);
    s.expected.width = width;
    s.expected.height = height;
    // The expected rows are written out by hand and not derived from the codes, so a change to one
    // has to be matched in the other.
    for (const std::vector<int>& row : rows)
        for (int i : row) s.expected.pixels.push_back(p.table[i == _ ? 0 : i]);
    return s;
}

// RLE8, 7 x 5: repeated runs, an odd absolute run with its padding byte, an
// even one without, end of line, a delta over a row and a half, and an end
// of bitmap that leaves the rest unwritten.
const std::vector<unsigned char> kRle8Code = {
    3, 1, 0, 3, 2, 3, 4, 0, 1, 5, 0, 0,  // row 0
    2, 6, 0, 2, 3, 0, 2, 7, 0, 0,        // row 1: a delta of 3 columns
    0, 4, 8, 9, 10, 11, 0, 2, 1, 2,      // row 2, then right 1 and down 2
    1, 12, 0, 1};                        // row 4, end of bitmap
// The last delta starts at column 4 of row 2, behind the absolute run, so moving right 1 and down
// 2 puts the 12 in column 5 of row 4. Row 3 is skipped whole.
const std::vector<std::vector<int>> kRle8Rows = {{1, 1, 1, 2, 3, 4, 5},
                                                 {6, 6, _, _, _, 7, 7},
                                                 {8, 9, 10, 11, _, _, _},
                                                 {_, _, _, _, _, _, _},
                                                 {_, _, _, _, _, 12, _}};

// RLE4, 9 x 4: runs of alternating nibbles, absolute runs of 3 (no padding)
// and 5 pixels (a padding byte), a delta, end of line, end of bitmap.
const std::vector<unsigned char> kRle4Code = {
    5, 0x12, 0, 3, 0x34, 0x50, 1, 0x60, 0, 0,  // row 0
    0, 5, 0x78, 0x9A, 0xB0, 0, 0, 2, 2, 1,     // row 1, then right 2 and down 1
    2, 0xCD, 0, 0,                             // row 2
    4, 0xEF, 0, 1};                            // row 3
// A run repeats its two nibbles, high one first, so 5 pixels of 0x12 are 1 2 1 2 1. The delta
// starts at column 5 of row 1 and lands on column 7 of row 2, where 0xCD gives 12 and 13.
const std::vector<std::vector<int>> kRle4Rows = {{1, 2, 1, 2, 1, 3, 4, 5, 6},
                                                 {7, 8, 9, 10, 11, _, _, _, _},
                                                 {_, _, _, _, _, _, _, 12, 13},
                                                 {14, 15, 14, 15, _, _, _, _, _}};

// A palette image's parts with every index 0.
bmp_parts palette_parts(uint16_t bit_count, int32_t width, int32_t height, uint32_t entries) {
    // Index 0 is valid for any table that has an entry, so the parts describe a readable image and
    // a case's own change is what breaks it. The colour count and the table start out equal; a
    // case that shortens one usually has to adjust the other.
    bmp_parts p;
    p.width = width;
    p.height = height;
    p.bit_count = bit_count;
    p.colours_used = entries;
    p.table = random_table(entries, 2);
    p.bits.assign((size_t)row_bytes(bit_count, (uint32_t)width) * rows_of(height), 0);
    return p;
}

// The code is the whole pixel data and nothing is allocated from width and height, so a case can
// claim an enormous image at no cost.
bmp_parts rle_parts(uint16_t bit_count, int32_t width, int32_t height,
                    std::vector<unsigned char> code) {
    bmp_parts p;
    p.width = width;
    p.height = height;
    p.bit_count = bit_count;
    p.compression = bit_count == 8 ? 1 : 2;
    p.table = random_table(1u << bit_count, 2);
    p.bits = std::move(code);
    return p;
}

bmp_parts bitfields16_parts(std::vector<uint32_t> masks) {
    bmp_parts p;
    p.width = 5;
    p.height = 3;
    p.bit_count = 16;
    p.compression = 3;
    p.masks = std::move(masks);
    // Five 16-bit pixels take 10 bytes, padded to 12, so the three rows hold 36 bytes.
    p.bits.assign((size_t)row_bytes(16, 5) * 3, 0);
    return p;
}

// Works on a copy and serialises after the change, so the file size, pixel offset and data size
// follow the altered parts.
std::vector<unsigned char> with(bmp_parts p, const std::function<void(bmp_parts*)>& change) {
    change(&p);
    return file_bytes(p);
}

}  // namespace

std::vector<unsigned char> file_bytes(const bmp_parts& p) {
    uint32_t size = info_size(p.header);
    std::vector<unsigned char> info;
    // Written before size can grow for the masks, so a 40-byte header still announces 40 even when
    // masks follow it.
    put32(&info, size);
    // The 12-byte header stores width and height in 16 bits each; larger values lose their high
    // half.
    if (p.header == info_header::core12) {
        put16(&info, (uint32_t)p.width);
        put16(&info, (uint32_t)p.height);
    } else {
        put32(&info, (uint32_t)p.width);
        put32(&info, (uint32_t)p.height);
    }
    put16(&info, p.planes);
    put16(&info, p.bit_count);
    if (size >= 40) {
        put32(&info, p.compression);
        put32(&info, (uint32_t)p.bits.size());
        put32(&info, 2835);  // 72 dots per inch
        put32(&info, 2835);
        put32(&info, p.colours_used);
        put32(&info, 0);
        // The masks begin 40 bytes into the info block. That is behind a 40-byte header but inside
        // a 108- or 124-byte one, so the same line serves both layouts.
        for (uint32_t m : p.masks) put32(&info, m);
        // Three masks raise 40 to 52. Without this the resize below would cut them off again,
        // whereas for longer headers it only fills the remaining fields with zeros.
        if (size == 40) size += 4 * (uint32_t)p.masks.size();
        info.resize(size, 0);
    }
    for (const bgr& c : p.table) {
        info.insert(info.end(), {c.b, c.g, c.r});
        // Table entries have three bytes behind the 12-byte header and a fourth, zero byte behind
        // the others.
        if (p.header != info_header::core12) info.push_back(0);
    }
    info.insert(info.end(), p.gap, 0xEE);

    std::vector<unsigned char> file = {'B', 'M'};
    // Has to wait until header, masks, table and gap are in place. For a 40-byte header with 4
    // colours it is 14 + 40 + 16 = 70.
    uint32_t offset = 14 + (uint32_t)info.size();
    put32(&file, offset + (uint32_t)p.bits.size());
    put32(&file, 0);
    put32(&file, offset);
    file.insert(file.end(), info.begin(), info.end());
    file.insert(file.end(), p.bits.begin(), p.bits.end());
    return file;
}

std::vector<unsigned char> bgr24_file(const stored_picture& picture) {
    // Header kind, depth and compression are left at the defaults of bmp_parts.
    bmp_parts p;
    p.width = picture.width;
    p.height = picture.height;
    uint32_t stride = row_bytes(24, (uint32_t)picture.width);
    p.bits.assign((size_t)stride * rows_of(picture.height), 0);
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
        // Splits the running pixel number into row and column. At width 5 the stride is 16, so
        // pixel 7 is row 1, column 2, at byte 16 + 6 = 22. An empty picture never gets here, so
        // the width is not used as a divisor then.
        size_t at = i / (size_t)picture.width * stride + i % (size_t)picture.width * 3;
        p.bits[at] = picture.pixels[i].b;
        p.bits[at + 1] = picture.pixels[i].g;
        p.bits[at + 2] = picture.pixels[i].r;
    }
    return file_bytes(p);
}

const std::vector<decode_case>& decode_cases() {
    using h = info_header;
    // Built on the first call and kept for the life of the program, so references to the cases
    // stay valid.
    static const std::vector<decode_case> cases = {
        // Palette images: every depth, full tables (biClrUsed 0) and short
        // ones, odd widths, both row orders.
        {"pal1_full_table", [] { return palette_sample(h::info40, 1, 37, 5, 0); }, false},
        {"pal1_top_down", [] { return palette_sample(h::info40, 1, 9, -4, 2); }, false},
        {"pal2_full_table", [] { return palette_sample(h::info40, 2, 19, 6, 0); }, true},
        {"pal2_three_colours_top_down", [] { return palette_sample(h::info40, 2, 7, -3, 3); },
         false},
        {"pal4_full_table", [] { return palette_sample(h::info40, 4, 11, 7, 0); }, false},
        {"pal4_five_colours_top_down", [] { return palette_sample(h::info40, 4, 5, -6, 5); },
         true},
        {"pal8_full_table", [] { return palette_sample(h::info40, 8, 13, 9, 0); }, true},
        {"pal8_200_colours_top_down", [] { return palette_sample(h::info40, 8, 6, -5, 200); },
         false},
        {"pal8_bits_after_a_gap", [] { return palette_sample(h::info40, 8, 3, 3, 17, 64); },
         false},
        {"pal8_v5_header", [] { return palette_sample(h::v5, 8, 7, -3, 40); }, false},
        {"pal4_v4_header", [] { return palette_sample(h::v4, 4, 9, 4, 0); }, false},
        // OS/2: 3-byte table entries behind the 12-byte header; the table
        // may be shorter than 2^bits.
        {"core_pal1", [] { return palette_sample(h::core12, 1, 21, 3, 0); }, false},
        {"core_pal4", [] { return palette_sample(h::core12, 4, 7, 5, 0); }, true},
        {"core_pal8_short_table", [] { return palette_sample(h::core12, 8, 5, 4, 20); },
         false},
        {"os2_64_pal8", [] { return palette_sample(h::os2_64, 8, 5, 5, 0); }, false},
        {"os2_16_pal4", [] { return palette_sample(h::os2_16, 4, 3, 2, 0); }, false},
        {"core_bgr24",
         [] {
             // Used only as a source of 5 x 3 random pixels; its palette file is replaced below
             // while its expected pixels stay.
             sample s = palette_sample(h::info40, 8, 5, 3, 0);
             std::vector<unsigned char> file = bgr24_file(s.expected);
             bmp_parts p;
             p.header = h::core12;
             p.width = 5;
             p.height = 3;
             // Skips the 14-byte file header and 40-byte info header. The rows can be taken over
             // as they are, because their padding does not depend on the kind of header.
             p.bits.assign(file.begin() + 54, file.end());
             s.file = file_bytes(p);
             return s;
         },
         false},
        // 16-bit pixels: BI_RGB 5-5-5 and BI_BITFIELDS with any masks.
        {"bgr555", [] { return pixels16_sample(h::info40, 9, 4, {}); }, true},
        {"bgr555_top_down", [] { return pixels16_sample(h::info40, 3, -5, {}); }, false},
        {"bitfields565",
         [] { return pixels16_sample(h::info40, 7, 3, {0xF800u, 0x07E0u, 0x001Fu}); }, true},
        {"bitfields565_top_down",
         [] { return pixels16_sample(h::info40, 5, -4, {0xF800u, 0x07E0u, 0x001Fu}); }, false},
        {"bitfields444_v5_header",
         [] { return pixels16_sample(h::v5, 5, 3, {0x0F00u, 0x00F0u, 0x000Fu}); }, false},
        {"bitfields_1_10_5_v4_header",
         [] { return pixels16_sample(h::v4, 6, -2, {0x8000u, 0x7FE0u, 0x001Fu}); }, false},
        // RLE: every escape, both row orders, data that ends early.
        {"rle8", [] { return rle_sample(8, 7, 5, kRle8Code, kRle8Rows, 13); }, true},
        {"rle8_top_down", [] { return rle_sample(8, 7, -5, kRle8Code, kRle8Rows, 0); }, false},
        {"rle4", [] { return rle_sample(4, 9, 4, kRle4Code, kRle4Rows, 0); }, true},
        {"rle4_top_down", [] { return rle_sample(4, 9, -4, kRle4Code, kRle4Rows, 16); }, false},
        {"rle4_end_of_line_after_the_last_row",
         [] {
             // The third end of line moves below the last row, which is acceptable as long as only
             // the end of bitmap follows. The two pixels missing from that row take the first
             // colour.
             return rle_sample(4, 4, -3, {4, 0x11, 0, 0, 4, 0x22, 0, 0, 2, 0x33, 0, 0, 0, 1},
                               {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, _, _}}, 4);
         },
         false},
        {"rle8_ends_at_once",
         [] { return rle_sample(8, 3, 2, {0, 1}, {{_, _, _}, {_, _, _}}, 2); }, false},
        {"rle8_no_end_code_after_the_last_pixel",
         [] { return rle_sample(8, 3, 2, {3, 1, 0, 0, 3, 2}, {{1, 1, 1}, {2, 2, 2}}, 3); },
         false},
        {"rle8_absolute_run_ends_the_file_unpadded",
         [] { return rle_sample(8, 3, 1, {0, 3, 2, 1, 2}, {{2, 1, 2}}, 3); }, false},
    };
    return cases;
}

const std::vector<malformed_case>& malformed_cases() {
    static const std::vector<malformed_case> cases = {
        // Headers that lie.
        {"header_size_unknown",
         [] {
             std::vector<unsigned char> f = file_bytes(palette_parts(8, 3, 3, 4));
             // 100 is not among the sizes info_size gives, and offset 14 is where the info header
             // begins.
             set32(&f, 14, 100);
             return f;
         },
         "not a valid BMP (header size 100)"},
        {"header_size_beyond_the_file",
         [] {
             std::vector<unsigned char> f = file_bytes(palette_parts(8, 3, 3, 4));
             set32(&f, 14, 0xFFFFFFF0u);
             return f;
         },
         "header size 4294967280"},
        {"v5_header_cut_short",
         [] {
             bmp_parts p = palette_parts(8, 3, 3, 4);
             p.header = info_header::v5;
             std::vector<unsigned char> f = file_bytes(p);
             // Keeps 100 of the 124 bytes the header announces.
             f.resize(14 + 100);
             return f;
         },
         "truncated BMP (header incomplete)"},
        {"pixel_offset_beyond_the_file",
         [] {
             std::vector<unsigned char> f = file_bytes(palette_parts(4, 3, 3, 4));
             // One byte past the end of the file, the smallest offset that lies beyond it.
             set32(&f, 10, (uint32_t)f.size() + 1);
             return f;
         },
         "pixel data offset"},
        {"pixel_offset_inside_the_header",
         [] {
             std::vector<unsigned char> f = file_bytes(palette_parts(4, 3, 3, 4));
             // The info header covers bytes 14 to 53, so 20 points into it.
             set32(&f, 10, 20);
             return f;
         },
         "pixel data offset 20"},
        {"masks_missing",
         [] {
             std::vector<unsigned char> f = file_bytes(bitfields16_parts({}));
             // Leaves 8 bytes behind the header, room for two of the three masks. The pixel offset
             // is moved to the new end of the file, so it does not itself point beyond the file.
             f.resize(14 + 40 + 8);
             set32(&f, 10, (uint32_t)f.size());
             return f;
         },
         "colour masks missing"},
        // Colour tables.
        {"no_colour_table",
         [] { return with(palette_parts(8, 3, 3, 4), [](bmp_parts* p) { p->table.clear(); }); },
         "no colour table"},
        {"index_beyond_the_table",
         [] {
             return with(palette_parts(4, 3, 2, 3),
                         [](bmp_parts* p) { p->bits[4] = 0x05; });  // row 1, pixel 1
         },
         "colour index 5 beyond the 3-entry colour table"},
        {"index_beyond_a_core_table_cut_short",
         [] {
             return with(palette_parts(8, 3, 2, 6), [](bmp_parts* p) {
                 // This header has no colour count, so the table length of 6 follows only from
                 // where the pixel data starts. Index 6 is the first one past it.
                 p->header = info_header::core12;
                 p->bits[2] = 6;
             });
         },
         "colour index 6 beyond the 6-entry"},
        // Pixel data and sizes.
        {"pal1_truncated",
         [] {
             std::vector<unsigned char> f = file_bytes(palette_parts(1, 33, 4, 2));
             // 33 pixels of 1 bit need 5 bytes, padded to 8, and four rows make 32. The byte
             // removed is padding of the last row, and the file must still be refused.
             f.pop_back();
             return f;
         },
         "truncated BMP (pixel data needs 32 bytes, the file holds 31)"},
        {"bgr555_truncated",
         [] {
             bmp_parts p = bitfields16_parts({});
             p.compression = 0;
             // Shortened before serialising, so the size fields agree with the data and only the
             // image dimensions reveal the missing 2 bytes.
             p.bits.resize(p.bits.size() - 2);
             return file_bytes(p);
         },
         "truncated BMP"},
        {"pal8_absurd_size",
         [] {
             return with(palette_parts(8, 3, 3, 4), [](bmp_parts* p) {
                 // The padded row is 2^31 bytes and there are almost as many rows, so the size
                 // needed is close to 2^62 and must be computed in 64 bits to be reported.
                 p->width = 0x7FFFFFFF;
                 p->height = -0x7FFFFFFF;
             });
         },
         "truncated BMP (pixel data needs"},
        {"core_absurd_size",
         [] {
             return with(palette_parts(8, 3, 3, 4), [](bmp_parts* p) {
                 p->header = info_header::core12;
                 // Both fields are full 16-bit values. Read as signed they would be -1; read as
                 // unsigned they ask for 65535 rows of 65536 bytes.
                 p->width = 0xFFFF;
                 p->height = 0xFFFF;
             });
         },
         "truncated BMP (pixel data needs"},
        {"rle_absurd_size", [] { return file_bytes(rle_parts(8, 0x7FFFFFFF, 0x7FFFFFFF, {0, 1})); },
         "bytes of RLE data"},
        {"negative_width",
         [] { return with(palette_parts(8, 3, 3, 4), [](bmp_parts* p) { p->width = -3; }); },
         "negative width"},
        // RLE data.
        {"rle8_run_overflows_the_row", [] { return file_bytes(rle_parts(8, 5, 2, {6, 1, 0, 1})); },
         "RLE run of 6 pixels overflows row 0 at column 0"},
        {"rle8_absolute_run_overflows_the_row",
         [] { return file_bytes(rle_parts(8, 5, 2, {3, 1, 0, 3, 1, 1, 1, 0, 0, 1})); },
         "RLE run of 3 pixels overflows row 0 at column 3"},
        {"rle4_run_below_the_last_row",
         [] { return file_bytes(rle_parts(4, 4, 2, {0, 0, 0, 0, 2, 0x11, 0, 1})); },
         "overflows row 2"},
        {"rle8_end_of_line_below_the_last_row",
         [] { return file_bytes(rle_parts(8, 4, 1, {0, 0, 0, 0, 0, 1})); },
         "end of line below the last row"},
        {"rle8_delta_leaves_the_image",
         [] { return file_bytes(rle_parts(8, 4, 3, {0, 2, 1, 4, 0, 1})); },
         "RLE delta 1,4 leaves the image"},
        {"rle8_delta_past_the_row_end",
         [] { return file_bytes(rle_parts(8, 4, 3, {2, 1, 0, 2, 3, 0, 0, 1})); },
         "RLE delta 3,0"},
        {"rle8_cut_in_an_absolute_run",
         [] { return file_bytes(rle_parts(8, 8, 2, {0, 5, 1, 2, 3})); }, "RLE data cut short"},
        {"rle8_cut_in_a_delta", [] { return file_bytes(rle_parts(8, 8, 2, {0, 2, 1})); },
         "RLE data cut short"},
        {"rle4_cut_in_a_pair", [] { return file_bytes(rle_parts(4, 8, 2, {2, 0x11, 3})); },
         "RLE data cut short"},
        {"rle8_ends_without_end_code",
         [] { return file_bytes(rle_parts(8, 4, 2, {4, 1, 0, 0, 2, 1})); },
         "RLE data ends before the end of the bitmap"},
        {"rle8_index_beyond_the_table",
         [] {
             bmp_parts p = rle_parts(8, 4, 1, {2, 1, 2, 9, 0, 1});
             // The count must shrink along with the table, or the header would promise more
             // entries than the file has. With 9 entries the highest valid index is 8.
             p.colours_used = 9;
             p.table.resize(9);
             return file_bytes(p);
         },
         "colour index 9 beyond the 9-entry"},
        {"rle4_absolute_index_beyond_the_table",
         [] {
             // The absolute run of three reads the nibbles 1, 2 and 3, and the last is the first
             // index beyond a 3-entry table. The fourth nibble only fills the byte.
             bmp_parts p = rle_parts(4, 4, 1, {0, 3, 0x12, 0x30, 0, 1});
             p.colours_used = 3;
             p.table.resize(3);
             return file_bytes(p);
         },
         "colour index 3 beyond the 3-entry"},
        // Formats that do not go together, and those not read.
        {"rle8_with_4_bits",
         [] {
             // The parts start as valid RLE4; compression 1 makes the header claim RLE8 while the
             // depth stays at 4.
             return with(rle_parts(4, 4, 1, {4, 1, 0, 1}), [](bmp_parts* p) { p->compression = 1; });
         },
         "RLE8 compression with 4 bits per pixel"},
        {"bitfields_with_8_bits",
         [] {
             return with(palette_parts(8, 3, 3, 4), [](bmp_parts* p) {
                 p->compression = 3;
                 p->masks = {0xE0, 0x1C, 0x3};
             });
         },
         "BI_BITFIELDS with 8 bits per pixel"},
        {"bitfields16_mask_of_two_runs",
         [] { return file_bytes(bitfields16_parts({0xF00F, 0x0F00, 0x00F0})); },
         "colour mask 0000F00F for 16-bit pixels"},
        {"bitfields16_mask_beyond_16_bits",
         [] { return file_bytes(bitfields16_parts({0x1F0000, 0x07E0, 0x001F})); },
         "colour mask 001F0000"},
        {"os2_huffman",
         [] {
             return with(palette_parts(1, 8, 2, 2), [](bmp_parts* p) {
                 p->header = info_header::os2_64;
                 // The same value 3 means bitfields in a 40-byte header but Huffman 1D in the
                 // 64-byte OS/2 one, so a reader has to look at the header size first.
                 p->compression = 3;
             });
         },
         "unsupported BMP variant: Huffman 1D compression"},
        {"embedded_png",
         [] { return with(palette_parts(8, 3, 3, 4), [](bmp_parts* p) { p->compression = 5; }); },
         "unsupported BMP variant: embedded PNG"},
        {"64_bits_per_pixel",
         [] { return with(palette_parts(8, 3, 3, 4), [](bmp_parts* p) { p->bit_count = 64; }); },
         "unsupported BMP variant: 64 bits per pixel"},
        {"3_bits_per_pixel",
         [] { return with(palette_parts(8, 3, 3, 4), [](bmp_parts* p) { p->bit_count = 3; }); },
         "unsupported BMP variant: 3 bits per pixel"},
    };
    return cases;
}

// GoogleTest finds this overload through the namespace of the case type, so it has to stay in
// bmp_samples. It prints the name where the case would otherwise appear as raw bytes.
void PrintTo(const decode_case& c, std::ostream* os) { *os << c.name; }

void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.name; }

}  // namespace bmp_samples
