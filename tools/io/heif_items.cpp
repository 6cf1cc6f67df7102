// SPDX-License-Identifier: Apache-2.0
// Reading a HEIF file's item structure (heif_items.h): the boxes libheif
// reads to find its pictures, each taken the way libheif takes it (the first
// box of a kind, 'ipma' property indexes counted from 1), every size and
// offset checked against the bytes that are there.
#include "heif_items.h"

#include <algorithm>
#include <cstring>

namespace zel_tool {

namespace {

// A window of the file, read big-endian; a read past its end sets `bad` and
// gives 0, so that the callers check once at the end of a box.
struct reader {
    // The cursor `at` must never pass `end`: the checks subtract the two as unsigned numbers, and
    // a negative gap would wrap to a huge one. `bad` is never cleared, so one check after a run of
    // reads covers all of them.
    const unsigned char* data;
    uint64_t at, end;
    bool bad = false;

    // The room left is compared as `end - at`, so a huge `n` taken from the file cannot overflow a
    // sum. On failure the cursor jumps to the end, which makes later reads of one byte or more
    // fail too and stops a walk by next_box.
    bool has(uint64_t n) {
        if (end - at >= n) return true;
        bad = true;
        at = end;
        return false;
    }
    // Bytes 01 02 give 0x0102 = 258. A width of 0 gives 0 without touching the cursor or `bad`,
    // which the 'iloc' fields rely on, since their widths come from the file and may be 0.
    uint64_t u(int bytes) {
        if (bytes == 0) return 0;
        if (!has((uint64_t)bytes)) return 0;
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | data[at++];
        return v;
    }
};

// Both positions count from the start of the file, not of the parent box, so they can be handed
// straight to a new reader over the same data.
struct box {
    uint32_t type = 0;
    uint64_t body = 0, end = 0;  // the body after the header, and the box's end
};

// The next box in [r.at, r.end), false at the end; a box that does not fit
// (a header cut short, a size beyond its parent) sets `bad` as well, since
// libheif may read such a box differently.
bool next_box(reader* r, box* b) {
    if (r->at >= r->end) return false;
    if (r->end - r->at < 8) {
        r->bad = true;
        return false;
    }
    const uint64_t start = r->at;
    uint64_t size = r->u(4);
    b->type = (uint32_t)r->u(4);
    // A 32-bit size of 1 means that the real size follows the type as 64 bits, so the header is 16
    // bytes instead of 8 and the body starts later.
    if (size == 1) {
        if (!r->has(8)) return false;
        size = r->u(8);
    } else if (size == 0) {
        // Size 0 stands for a box that runs to the end of its parent.
        size = r->end - start;
    }
    b->body = r->at;
    // The size counts the header, so a smaller one is damage; refusing it also guarantees that
    // each box moves the cursor forward and a walk ends. With start 100 and size 24 the body is
    // 108 and the end 124. The upper check subtracts, because `start + size` could overflow with a
    // 64-bit size.
    if (size < b->body - start || size > r->end - start) {
        r->bad = true;
        return false;
    }
    b->end = start + size;
    r->at = b->end;
    return true;
}

// The first child box of `type` among the children in [from, to); `bad`
// (may be null) is set when a damaged box comes before it.
bool child(const unsigned char* data, uint64_t from, uint64_t to, uint32_t type, box* out,
           bool* bad = nullptr) {
    reader r{data, from, to};
    box b;
    while (next_box(&r, &b))
        if (b.type == type) {
            *out = b;
            return true;
        }
    // Damage is reported only when no match was found; `out` is then left as it was.
    if (bad && r.bad) *bad = true;
    return false;
}

// The pointer goes into the vector, so it holds only until the next push_back.
heif_item* item_of(std::vector<heif_item>* items, uint32_t id) {
    for (heif_item& i : *items)
        if (i.id == id) return &i;
    return nullptr;
}

}  // namespace

const heif_item* heif_items::find(uint32_t id) const {
    for (const heif_item& i : items)
        if (i.id == id) return &i;
    return nullptr;
}

std::vector<uint32_t> heif_items::references_from(uint32_t from, uint32_t type) const {
    std::vector<uint32_t> ids;
    for (const reference& r : references)
        if (r.from == from && r.type == type) ids.insert(ids.end(), r.to.begin(), r.to.end());
    return ids;
}

std::vector<uint32_t> heif_items::references_to(uint32_t to, uint32_t type) const {
    std::vector<uint32_t> ids;
    // An item is listed once for each matching reference, even if that reference names `to`
    // several times, but again for a further reference of its own.
    for (const reference& r : references)
        if (r.type == type && std::find(r.to.begin(), r.to.end(), to) != r.to.end()) ids.push_back(r.from);
    return ids;
}

// `file` must be the same bytes that read_heif_items read, since idat_at is a position in them. An
// item without an 'iloc' entry still has method -1 and is refused. After a false return `out` may
// hold the extents copied before the failing one.
bool heif_items::data_of(const heif_item& item, const unsigned char* file, size_t size, size_t limit,
                         std::vector<unsigned char>* out) const {
    out->clear();
    if (item.method != 0 && item.method != 1) return false;
    if (item.method == 1 && !has_idat) return false;
    const uint64_t base = item.method == 1 ? idat_at : 0;
    const uint64_t room = item.method == 1 ? idat_size : (uint64_t)size;
    for (const auto& e : item.extents) {
        const uint64_t length = e.second;
        // Offsets count from `base`, so they are checked against `room`, the space behind it. With
        // room 100, offset 90 and length 20 are refused, as only 10 bytes remain; the first test
        // keeps the subtraction from wrapping.
        if (e.first > room || length > room - e.first) return false;
        if (length > limit - out->size()) return false;
        out->insert(out->end(), file + base + e.first, file + base + e.first + length);
    }
    return true;
}

// 'iinf' has to be read before 'iloc' and 'ipma', because those two only add to items already in
// the list and pass over unknown IDs. On an error `out` keeps whatever was filled in so far.
std::string read_heif_items(const unsigned char* data, size_t size, heif_items* out) {
    *out = heif_items();
    box meta;
    if (!child(data, 0, size, item_fourcc("meta"), &meta)) return "no 'meta' box";
    const uint64_t body = meta.body + 4;  // version and flags
    if (body > meta.end) return "a damaged 'meta' box";
    {
        // Every box in 'meta' must fit, so that libheif and this reading
        // see the same boxes.
        reader r{data, body, meta.end};
        box b;
        // The walk is made only for its `bad` flag; the searches in 'meta' below can then take a
        // failed lookup to mean that the box is absent.
        while (next_box(&r, &b)) {
        }
        if (r.bad) return "a damaged box in its 'meta' box";
    }

    box b;
    if (!child(data, body, meta.end, item_fourcc("pitm"), &b)) return "no 'pitm' box";
    {
        reader r{data, b.body, b.end};
        const uint64_t version = r.u(1);
        r.u(3);
        out->primary = (uint32_t)r.u(version == 0 ? 2 : 4);
        if (r.bad) return "a damaged 'pitm' box";
    }

    if (!child(data, body, meta.end, item_fourcc("iinf"), &b)) return "no 'iinf' box";
    {
        reader r{data, b.body, b.end};
        const uint64_t version = r.u(1);
        r.u(3);
        // The stated entry count is read only to step over it: the entries are taken until the box
        // ends.
        r.u(version == 0 ? 2 : 4);
        if (r.bad) return "a damaged 'iinf' box";
        box infe;
        // next_box returns false both at the end and on damage. Testing `bad` as well enters the
        // body once more after damage, so that it is reported instead of passing for a normal end.
        while (next_box(&r, &infe) || r.bad) {
            if (r.bad) return "a damaged box in its 'iinf' box";
            if (infe.type != item_fourcc("infe")) continue;
            reader e{data, infe.body, infe.end};
            const uint64_t v = e.u(1);
            e.u(3);
            heif_item item;
            if (v >= 2) {
                item.id = (uint32_t)e.u(v == 2 ? 2 : 4);
                e.u(2);  // protection index
                item.type = (uint32_t)e.u(4);
            } else {
                // These older entries are read for their ID alone, and the item's type stays 0.
                item.id = (uint32_t)e.u(2);
            }
            if (e.bad) return "a damaged 'infe' box";
            // libheif keeps the last entry of an ID given twice.
            if (heif_item* old = item_of(&out->items, item.id))
                *old = item;
            else
                out->items.push_back(item);
        }
    }

    if (child(data, body, meta.end, item_fourcc("iloc"), &b)) {
        reader r{data, b.body, b.end};
        const uint64_t version = r.u(1);
        r.u(3);
        const uint64_t sizes = r.u(2);
        // Each width is four bits of one 16-bit value: 0x4440 gives 4 bytes each for offset,
        // length and base.
        const int offset_size = (int)(sizes >> 12 & 15), length_size = (int)(sizes >> 8 & 15);
        const int base_size = (int)(sizes >> 4 & 15), index_size = version > 1 ? (int)(sizes & 15) : 0;
        const uint64_t count = r.u(version < 2 ? 2 : 4);
        // `count` comes from the file and may be far too large; stopping at `bad` ends the loop
        // once the box runs out of bytes.
        for (uint64_t i = 0; i < count && !r.bad; ++i) {
            const uint32_t id = (uint32_t)r.u(version < 2 ? 2 : 4);
            int method = 0;
            if (version >= 1) method = (int)(r.u(2) & 15);
            r.u(2);  // data reference index
            const uint64_t base = r.u(base_size);
            const uint64_t extents = r.u(2);
            std::vector<std::pair<uint64_t, uint64_t>> list;
            for (uint64_t k = 0; k < extents && !r.bad; ++k) {
                r.u(index_size);
                const uint64_t offset = r.u(offset_size), length = r.u(length_size);
                // Tested before the sum is formed, since a wrapped offset would come out small and
                // could pass the range check in data_of.
                if (base > UINT64_MAX - offset) return "an 'iloc' offset beyond 64 bits";
                list.push_back({base + offset, length});
            }
            if (r.bad) break;
            if (heif_item* item = item_of(&out->items, id)) {
                item->method = method;
                item->extents = list;
            }
        }
        if (r.bad) return "a damaged 'iloc' box";
    }

    if (child(data, body, meta.end, item_fourcc("idat"), &b)) {
        out->has_idat = true;
        out->idat_at = b.body;
        out->idat_size = b.end - b.body;
    }

    if (child(data, body, meta.end, item_fourcc("iref"), &b)) {
        reader r{data, b.body, b.end};
        const uint64_t version = r.u(1);
        r.u(3);
        if (r.bad) return "a damaged 'iref' box";
        box ref;
        while (next_box(&r, &ref) || r.bad) {
            if (r.bad) return "a damaged reference in its 'iref' box";
            reader e{data, ref.body, ref.end};
            heif_items::reference one;
            one.type = ref.type;
            one.from = (uint32_t)e.u(version == 0 ? 2 : 4);
            const uint64_t count = e.u(2);
            // The item IDs have the same width as `from`: 16 bits in version 0, otherwise 32.
            for (uint64_t k = 0; k < count && !e.bad; ++k) one.to.push_back((uint32_t)e.u(version == 0 ? 2 : 4));
            if (e.bad) return "a damaged 'iref' box";
            out->references.push_back(one);
        }
    }

    box iprp, ipco, ipma;
    {
        bool bad = false;
        if (child(data, body, meta.end, item_fourcc("iprp"), &iprp)) {
            box skipped;
            // The search is made for the walk over the children and the `bad` it sets; the box it
            // may find is dropped.
            child(data, iprp.body, iprp.end, 0, &skipped, &bad);
        }
        if (bad) return "a damaged box in its 'iprp' box";
    }
    // A file lacking any of these boxes is not an error here: its items simply keep has_ispe
    // false.
    if (child(data, body, meta.end, item_fourcc("iprp"), &iprp) &&
        child(data, iprp.body, iprp.end, item_fourcc("ipco"), &ipco) &&
        child(data, iprp.body, iprp.end, item_fourcc("ipma"), &ipma)) {
        // Properties of every type are kept, also those not used below, because 'ipma' refers to
        // them by position.
        std::vector<box> properties;
        reader r{data, ipco.body, ipco.end};
        box p;
        while (next_box(&r, &p)) properties.push_back(p);
        if (r.bad) return "a damaged property in its 'ipco' box";
        reader m{data, ipma.body, ipma.end};
        const uint64_t version = m.u(1);
        const uint64_t flags = m.u(3);
        const uint64_t entries = m.u(4);
        for (uint64_t i = 0; i < entries && !m.bad; ++i) {
            const uint32_t id = (uint32_t)m.u(version < 1 ? 2 : 4);
            const uint64_t count = m.u(1);
            heif_item* item = item_of(&out->items, id);
            for (uint64_t k = 0; k < count && !m.bad; ++k) {
                // The top bit is a flag and is masked off: 0x8003 gives index 3, which is
                // properties[2]. The index is read before the item is tested, so that the cursor
                // stays in step even for an unknown ID.
                const uint64_t index = (flags & 1) ? m.u(2) & 0x7FFF : m.u(1) & 0x7F;
                if (!item || index == 0 || index > properties.size()) continue;
                const box& prop = properties[(size_t)index - 1];
                reader v{data, prop.body, prop.end};
                if (prop.type == item_fourcc("ispe")) {
                    v.u(4);
                    const uint64_t w = v.u(4), h = v.u(4);
                    if (v.bad) return "a damaged 'ispe' property";
                    item->has_ispe = true;
                    item->width = w;
                    item->height = h;
                } else if (prop.type == item_fourcc("auxC") && v.has(4)) {
                    v.u(4);
                    const unsigned char* s = data + v.at;
                    // The string need not end in a zero byte, so its length is bounded by the end
                    // of the property.
                    const size_t n = (size_t)(v.end - v.at);
                    item->aux_type.assign((const char*)s, strnlen((const char*)s, n));
                }
            }
        }
        if (m.bad) return "a damaged 'ipma' box";
    }
    return std::string();
}

// The width and height are written only when true is returned.
bool heif_derived_size(uint32_t type, const std::vector<unsigned char>& d, uint64_t* width,
                       uint64_t* height) {
    // This does not check bounds itself, so the size of `d` has to be tested before each use.
    auto u = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | d[at + i];
        return v;
    };
    if (type == item_fourcc("grid")) {
        // version, flags, rows - 1, columns - 1, then the output size in 16
        // or 32 bits (flags bit 0).
        const int field = (d.size() >= 2 && (d[1] & 1)) ? 4 : 2;
        // The bytes 00 00 01 01 04 00 03 00 state 1024 x 768. With flag bit 0 set the fields take
        // 4 bytes each, and 12 bytes are needed instead of 8.
        if (d.size() < 8 || d.size() < 4 + 2 * (size_t)field) return false;
        *width = u(4, field);
        *height = u(4 + field, field);
        return true;
    }
    if (type == item_fourcc("iovl")) {
        // version 0, flags, four 16-bit fill values, then the canvas size.
        if (d.size() < 2 || d[0] != 0) return false;
        const int field = (d[1] & 1) ? 4 : 2;
        // The sizes start at byte 10, after version, flags and the 8 bytes of fill values, so 14
        // bytes are needed, or 18 with 32-bit fields.
        if (d.size() < 10 + 2 * (size_t)field) return false;
        *width = u(10, field);
        *height = u(10 + field, field);
        return true;
    }
    return false;
}

}  // namespace zel_tool
