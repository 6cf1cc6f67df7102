// SPDX-License-Identifier: Apache-2.0
#include "tiff_exif.h"

#include <cstring>

#include "image_files.h"

namespace zel_tool {

namespace {

// The two limits act differently: a directory with too many entries is refused whole, while a
// value that is too large costs only its own entry.
constexpr unsigned kEntriesMax = 1000;   // entries of one directory
constexpr uint32_t kValueMax = 1u << 20;  // bytes of one value
constexpr int kDepthMax = 2;              // main -> EXIF -> interoperability

// Bytes of one value by TIFF type number. Zero marks an unknown type, whose length cannot be
// worked out, so read_dir drops the entry.
unsigned type_size(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;
    }
}

// The size of one byte-swapped unit of a type (a rational is two longs).
unsigned swap_unit(uint16_t type) {
    switch (type) {
        case 3: case 8: return 2;
        // Rationals (5 and 10) are eight bytes long but swap as two separate fours. Swapping all
        // eight would exchange numerator and denominator.
        case 4: case 9: case 11: case 13: case 5: case 10: return 4;
        case 12: return 8;
        default: return 1;
    }
}

// A view of bytes that begin at file offset `base`. The accessors check no bounds, so callers must
// test the range first. Offsets found in the data are file offsets and need `base` subtracted
// before they index `data`.
struct reader {
    const unsigned char* data;
    size_t size;
    bool big;
    uint64_t base;  // file offset of data[0]
    uint32_t u16(size_t at) const {
        return big ? (uint32_t)data[at] << 8 | data[at + 1] : (uint32_t)data[at + 1] << 8 | data[at];
    }
    uint32_t u32(size_t at) const {
        return big ? (uint32_t)data[at] << 24 | (uint32_t)data[at + 1] << 16 |
                         (uint32_t)data[at + 2] << 8 | data[at + 3]
                   : (uint32_t)data[at + 3] << 24 | (uint32_t)data[at + 2] << 16 |
                         (uint32_t)data[at + 1] << 8 | data[at];
    }
};

// Reads one directory and, through its pointer entries, those below it. Each reason returned here
// comes before the first entry is stored, so on failure `out` is unchanged. A bad entry is only
// counted in `dropped`, and reading goes on.
std::string read_dir(const reader& r, uint64_t offset, int depth, std::vector<uint64_t>* seen,
                     exif_directory* out, unsigned* dropped) {
    // `seen` is shared by the whole walk, so a directory reached twice is refused even where the
    // two pointers are siblings.
    for (uint64_t s : *seen)
        if (s == offset) return "its directories form a loop";
    seen->push_back(offset);
    if (offset < r.base || offset - r.base + 2 > r.size) return "a directory lies past the end";
    size_t at = (size_t)(offset - r.base);
    uint32_t count = r.u16(at);
    if (count > kEntriesMax) return "a directory of " + std::to_string(count) + " entries";
    // A directory is a two-byte count and 12 bytes per entry: 3 entries need 38 bytes. Checking it
    // here lets the loop read every slot without further tests.
    if ((uint64_t)at + 2 + 12ull * count > r.size) return "a directory lies past the end";
    for (uint32_t i = 0; i < count; ++i) {
        size_t e = at + 2 + 12 * (size_t)i;
        exif_entry entry;
        entry.tag = (uint16_t)r.u16(e);
        entry.type = (uint16_t)r.u16(e + 2);
        entry.count = r.u32(e + 4);
        unsigned size = type_size(entry.type);
        // Computed in 64 bits, since a 32-bit count times 8 could overflow. With type 12, a count
        // of 131072 is exactly kValueMax and passes; one more is dropped.
        uint64_t bytes = (uint64_t)size * entry.count;
        if (size == 0 || bytes > kValueMax) {
            ++*dropped;
            continue;
        }
        size_t from = e + 8;
        // A value of up to four bytes sits in the slot itself; a longer one leaves its file offset
        // there.
        if (bytes > 4) {
            uint64_t value_at = r.u32(e + 8);
            if (value_at < r.base || value_at - r.base + bytes > r.size) {
                ++*dropped;
                continue;
            }
            from = (size_t)(value_at - r.base);
        }
        entry.value.assign(r.data + from, r.data + from + bytes);
        // Values are stored little-endian whatever the source order, which entry_short and
        // append_dir rely on. A big-endian rational 00 00 00 48 00 00 00 01 becomes 48 00 00 00 01
        // 00 00 00.
        unsigned unit = swap_unit(entry.type);
        if (r.big && unit > 1)
            for (size_t k = 0; k + unit <= entry.value.size(); k += unit)
                for (unsigned j = 0; j < unit / 2; ++j)
                    std::swap(entry.value[k + j], entry.value[k + unit - 1 - j]);
        bool is_pointer = entry.tag == kInteropIfdTag || entry.tag == kExifIfdTag ||
                          entry.tag == kGpsIfdTag;
        // A pointer tag with another type or count is not followed; it stays an ordinary entry
        // with its raw value.
        if (is_pointer && (entry.type == 4 || entry.type == 13) && entry.count == 1) {
            if (depth >= kDepthMax) {
                ++*dropped;
                continue;
            }
            // The value is already in little-endian order here, so the offset is put together the
            // same way for both byte orders.
            uint64_t child = (uint64_t)entry.value[0] | (uint64_t)entry.value[1] << 8 |
                             (uint64_t)entry.value[2] << 16 | (uint64_t)entry.value[3] << 24;
            std::string reason = read_dir(r, child, depth + 1, seen, &entry.child, dropped);
            if (!reason.empty()) {
                // A child that cannot be read costs only its pointer entry; the directory holding
                // it is still returned.
                ++*dropped;
                continue;
            }
            entry.pointer = true;
        }
        out->push_back(std::move(entry));
    }
    return std::string();
}

void put16(std::vector<unsigned char>* b, size_t at, uint32_t v) {
    (*b)[at] = (unsigned char)v;
    (*b)[at + 1] = (unsigned char)(v >> 8);
}

void put32(std::vector<unsigned char>* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = (unsigned char)(v >> (8 * i));
}

// Appends `dir` at the end of `out`, whose first byte lies at file offset
// `base`; returns the directory's offset.
uint32_t append_dir(const exif_directory& dir, uint32_t base, std::vector<unsigned char>* out) {
    // TIFF wants directories and long values at even offsets. The padding counts from the start of
    // `out`, so `base` must be even for it to hold.
    if (out->size() & 1) out->push_back(0);
    size_t at = out->size();
    size_t n = dir.size();
    // Reserves the count, the entries and four bytes for the next directory's offset. Those stay
    // zero, meaning none follows. Two entries take 2 + 24 + 4 = 30 bytes, and children and long
    // values are appended after them.
    out->resize(at + 2 + 12 * n + 4, 0);
    put16(out, at, (uint32_t)n);
    // Entries in ascending tag order, as TIFF asks.
    std::vector<const exif_entry*> sorted;
    for (const exif_entry& e : dir) sorted.push_back(&e);
    // An insertion sort on pointers, which leaves `dir` as it is and keeps entries of equal tag in
    // their given order.
    for (size_t i = 1; i < sorted.size(); ++i)
        for (size_t j = i; j > 0 && sorted[j - 1]->tag > sorted[j]->tag; --j)
            std::swap(sorted[j - 1], sorted[j]);
    for (size_t i = 0; i < n; ++i) {
        const exif_entry& e = *sorted[i];
        size_t slot = at + 2 + 12 * i;
        put16(out, slot, e.tag);
        put16(out, slot + 2, e.pointer ? 4 : e.type);
        put32(out, slot + 4, e.pointer ? 1 : e.count);
        if (e.pointer) {
            // The call grows `out` and may move its storage, so this function holds indexes into
            // it, not pointers.
            uint32_t child = append_dir(e.child, base, out);
            put32(out, slot + 8, base + child);
        } else if (e.value.size() <= 4) {
            // An entry of no values (count 0) has no bytes to copy, and its
            // empty value no storage to copy from.
            if (!e.value.empty()) std::memcpy(&(*out)[slot + 8], e.value.data(), e.value.size());
        } else {
            if (out->size() & 1) out->push_back(0);
            uint32_t value_at = (uint32_t)out->size();
            out->insert(out->end(), e.value.begin(), e.value.end());
            put32(out, slot + 8, base + value_at);
        }
    }
    return (uint32_t)at;
}

}  // namespace

std::string read_exif_directory(const unsigned char* data, size_t size, bool big_endian,
                                uint64_t offset, exif_directory* out, unsigned* dropped) {
    // Starts at depth 1, as the directory asked for stands where an EXIF one would, below the main
    // one. One more level can then be followed.
    reader r{data, size, big_endian, 0};
    std::vector<uint64_t> seen;
    return read_dir(r, offset, 1, &seen, out, dropped);
}

std::string read_exif_directory(std::FILE* file, bool big_endian, uint64_t offset,
                                exif_directory* out, unsigned* dropped) {
    // The directory and its values usually lie together; the window covers
    // them up to 1 MiB either side of the directory.
    uint64_t size = 0;
    if (!file_size_of(file, &size)) return "cannot find the file's size";
    if (offset >= size) return "a directory lies past the end";
    uint64_t window = 1u << 20;
    // For a directory at 5 MiB in a 20 MiB file, the window is 4 to 6 MiB and `base` is 4 MiB. A
    // value outside the window is dropped and counted by read_dir.
    uint64_t from = offset > window ? offset - window : 0;
    uint64_t to = size - offset > window ? offset + window : size;
    std::vector<unsigned char> bytes((size_t)(to - from));
    if (!seek_to(file, from) || std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
        return "cannot read it";
    reader r{bytes.data(), bytes.size(), big_endian, from};
    std::vector<uint64_t> seen;
    return read_dir(r, offset, 1, &seen, out, dropped);
}

// `at` is the file offset where the caller will put these bytes. The offsets inside count from it,
// so the result is valid only there.
std::vector<unsigned char> directory_bytes(const exif_directory& dir, uint32_t at) {
    std::vector<unsigned char> out;
    append_dir(dir, at, &out);
    return out;
}

std::vector<unsigned char> exif_block(const exif_directory& main, const exif_directory& exif,
                                      const exif_directory& gps) {
    // Works on a copy, to which the pointers are added. Tag, type, count and offset of a pointer
    // are settled by append_dir, so only `tag`, `pointer` and `child` are set.
    exif_directory top = main;
    if (!exif.empty()) {
        exif_entry e;
        e.tag = kExifIfdTag;
        e.pointer = true;
        e.child = exif;
        top.push_back(e);
    }
    if (!gps.empty()) {
        exif_entry e;
        e.tag = kGpsIfdTag;
        e.pointer = true;
        e.child = gps;
        top.push_back(e);
    }
    // The header says little-endian, 42, and a first directory at offset 8, which is just where
    // append_dir puts it. The block starts at 0, so `base` is 0.
    std::vector<unsigned char> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    append_dir(top, 0, &out);
    return out;
}

std::string parse_exif_block(const std::vector<unsigned char>& block, exif_directory* main,
                             exif_directory* exif, exif_directory* gps, bool* thumbnail) {
    *thumbnail = false;
    if (block.size() < 8) return "too short";
    bool big = block[0] == 'M' && block[1] == 'M';
    if (!big && !(block[0] == 'I' && block[1] == 'I')) return "no TIFF header";
    reader r{block.data(), block.size(), big, 0};
    if (r.u16(2) != 42) return "no TIFF header";
    unsigned dropped = 0;
    exif_directory all;
    std::vector<uint64_t> seen;
    // The main directory is depth 0 here, leaving room for EXIF at 1 and interoperability at 2.
    std::string reason = read_dir(r, r.u32(4), 0, &seen, &all, &dropped);
    if (!reason.empty()) return reason;
    // A second directory (the thumbnail) follows the first one's entries.
    size_t at = r.u32(4);
    if (at + 2 <= block.size()) {
        // The next directory's offset follows the last entry: with the directory at 8 and 3
        // entries, it is at 8 + 2 + 36 = 46. Only its presence is noted; the thumbnail is not
        // read.
        size_t next = at + 2 + 12 * (size_t)r.u16(at);
        if (next + 4 <= block.size() && r.u32(next) != 0) *thumbnail = true;
    }
    // Splits the tree into the parts exif_block takes. The pointer entries themselves are not
    // passed on, since exif_block makes new ones.
    for (exif_entry& e : all) {
        if (e.pointer && e.tag == kExifIfdTag) *exif = std::move(e.child);
        else if (e.pointer && e.tag == kGpsIfdTag) *gps = std::move(e.child);
        else if (!e.pointer) main->push_back(std::move(e));
    }
    return std::string();
}

bool entry_short(const exif_entry& e, uint16_t* value) {
    // Takes exactly one SHORT. The bytes are low first, as read_dir leaves them.
    if (e.type != 3 || e.count != 1 || e.value.size() < 2) return false;
    *value = (uint16_t)(e.value[0] | e.value[1] << 8);
    return true;
}

std::string entry_ascii(const exif_entry& e) {
    if (e.type != 2) return std::string();
    std::string s(e.value.begin(), e.value.end());
    // The text ends at the first NUL, so the terminator and anything after it are left out.
    size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

exif_entry ascii_entry(uint16_t tag, const std::string& text) {
    exif_entry e;
    e.tag = tag;
    e.type = 2;
    e.value.assign(text.begin(), text.end());
    // The count of an ASCII value includes its NUL: "abc" has count 4 and fits in the entry's
    // slot, while "abcd" has 5 and is written outside it.
    e.value.push_back(0);
    e.count = (uint32_t)e.value.size();
    return e;
}

exif_entry short_entry(uint16_t tag, uint16_t value) {
    exif_entry e;
    e.tag = tag;
    e.type = 3;
    e.count = 1;
    // Low byte first, the order append_dir copies out unchanged.
    e.value = {(unsigned char)value, (unsigned char)(value >> 8)};
    return e;
}

}  // namespace zel_tool
