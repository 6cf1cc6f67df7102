// SPDX-License-Identifier: Apache-2.0
// PNG through libpng, a row at a time. Every colour type is read as 8-bit
// gray, gray and alpha, RGB or RGBA (palettes expanded here, each index
// checked against the palette; tRNS made an alpha channel, 16-bit samples
// rounded to 8 bits). The limits are set before the header is read. An
// interlaced PNG is decoded whole, since its first row is complete only
// after the last pass.
//
// Strict about pixels, tolerant about labels: a fault in the image data (a
// bad IDAT CRC or zlib checksum, a cut-off stream, an index past the
// palette) is an error unless the reader is lenient; a fault in an ancillary
// chunk (a bad CRC, a profile that does not fit the picture, a damaged text
// chunk) costs that chunk alone, with one line. libpng's benign errors are
// therefore warnings, and the warnings about image data are made errors
// here. Each kind of problem is one line, however often it occurs.
//
// What a PNG carries besides its pixels: the profile, EXIF, XMP, pHYs and
// the text chunks go into the fields every format shares; the other
// ancillary chunks that stay true when the pixels change (gAMA, cHRM, sRGB,
// cICP, mDCV, cLLI, tIME, bKGD, sCAL, oFFs, sTER, sPLT without a palette, and
// any chunk marked safe to copy) are kept as they stand, with their place,
// for a PNG writer. sBIT, hIST, pCAL, a palette's sPLT and unknown chunks
// marked unsafe to copy stop being true and are dropped with a line.
//
// libpng reports errors by calling a function that must not return: it jumps
// back to the setjmp point of the member function that called libpng, which
// holds only plain data so that no destructor is skipped.
#include "image_files.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "png_common.h"

namespace zel_tool {

namespace {

using namespace png_io;

constexpr png_uint_32 kFormatMaxSide = 0x7FFFFFFF;
constexpr png_uint_32 kChunkCacheMax = 128;            // ancillary chunks kept
constexpr png_alloc_size_t kChunkMallocMax = 8u << 20;  // bytes of one chunk
// The chunks kept as they stand, together, and the chunks after the image
// data that are read ahead for their EXIF, XMP and text, together.
constexpr uint64_t kKeptBytesMax = 16u << 20;
constexpr uint64_t kTrailingBytesMax = 16u << 20;
// The chunks that libpng knows but that are handled here, as they stand.
constexpr png_byte kHandledHere[] =
    "gAMA\0cHRM\0sRGB\0sBIT\0bKGD\0hIST\0sPLT\0tIME\0oFFs\0pCAL\0sCAL\0sTER";
constexpr int kHandledHereCount = 12;

uint32_t be32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

uint32_t be16(const unsigned char* p) { return (uint32_t)p[0] << 8 | p[1]; }

// The CRC-32 of a chunk's type and data, as the PNG format computes it.
uint32_t chunk_crc(const unsigned char* type, const unsigned char* data, size_t size) {
    struct crc_table {
        uint32_t entry[256];
    };
    static const crc_table table = [] {
        crc_table t;
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.entry[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i) c = table.entry[(c ^ type[i]) & 0xFF] ^ (c >> 8);
    for (size_t i = 0; i < size; ++i) c = table.entry[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

bool about_pixels(const char* message) {
    return std::strstr(message, "IDAT") || std::strstr(message, "image data") ||
           std::strstr(message, "compressed data") || std::strstr(message, "palette index");
}

// libpng's warnings, its benign errors among them, while reading. Those
// about the image data are errors in the strict mode; those about an
// ancillary chunk ("tEXt: CRC error") mean that libpng left the chunk out.
void on_read_warning(png_structp png, png_const_charp message) {
    png_failure* failure = static_cast<png_failure*>(png_get_error_ptr(png));
    if (about_pixels(message)) {
        if (failure->pixels_strict) {
            std::snprintf(failure->message, sizeof failure->message, "%s", message);
            std::longjmp(failure->jump, 1);
        }
        failure->notes->add(std::string("damaged image data, decoded as far as it goes (") +
                            message + ")");
        return;
    }
    size_t length = std::strlen(message);
    if (length > 6 && message[4] == ':' && message[5] == ' ') {
        std::string type(message, 4), what(message + 6);
        // The chunk walk has named these.
        if ((what == "CRC error" || what == "chunk data is too large") && failure->quiet_crc)
            return;
        if (type == "iCCP") {
            std::snprintf(failure->iccp_warning, sizeof failure->iccp_warning, "%s", what.c_str());
            return;
        }
        failure->notes->add_chunk(type, what);
        return;
    }
    failure->notes->add(std::string("PNG: ") + message);
}

// The settings of every reader: limits, benign errors as warnings, the
// common sRGB profiles taken as they are (libpng calls some of the widely
// shipped ones "known incorrect"; a careful reader still uses them), and the
// chunks that the chunk walk keeps as they stand left alone.
void configure_reader(png_structp png) {
    png_set_chunk_cache_max(png, kChunkCacheMax);
    png_set_chunk_malloc_max(png, kChunkMallocMax);
    png_set_benign_errors(png, 1);
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kHandledHere, kHandledHereCount);
}

row_layout layout_of(int colour_type) {
    switch (colour_type) {
        case PNG_COLOR_TYPE_GRAY: return row_layout::gray;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return row_layout::gray_alpha;
        case PNG_COLOR_TYPE_RGB_ALPHA: return row_layout::rgba;
        default: return row_layout::rgb;
    }
}

void read_meta(png_structp png, png_infop info, picture_meta* meta, note_list* notes) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_size = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) && profile)
        meta->icc.assign(profile, profile + profile_size);
    png_uint_32 exif_size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &exif_size, &exif) && exif)
        meta->exif.assign(exif, exif + exif_size);
    png_textp texts = nullptr;
    int count = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < count; ++i) {
        const png_text& t = texts[i];
        if (!t.key || !t.text) continue;
        bool international = t.compression >= PNG_ITXT_COMPRESSION_NONE;
        size_t size = international ? t.itxt_length : t.text_length;
        if (std::strcmp(t.key, kXmpKey) == 0) {
            if (meta->xmp.empty()) meta->xmp.assign(t.text, size);
            continue;
        }
        size_t key_size = std::strlen(t.key);
        if (key_size == 0 || key_size > 79) {
            notes->add_chunk(international ? "iTXt" : t.compression == PNG_TEXT_COMPRESSION_zTXt
                                                          ? "zTXt"
                                                          : "tEXt",
                             "no keyword");
            continue;
        }
        text_entry e;
        e.keyword = t.key;
        e.international = international;
        e.compressed = t.compression == PNG_TEXT_COMPRESSION_zTXt ||
                       t.compression == PNG_ITXT_COMPRESSION_zTXt;
        if (international) {
            e.text.assign(t.text, size);
            if (t.lang) e.language = t.lang;
            if (t.lang_key) e.translated_keyword = t.lang_key;
        } else {
            e.text = utf8_of_latin1(t.text, size);
        }
        meta->text.push_back(std::move(e));
    }
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) && x && y) {
        if (unit == PNG_RESOLUTION_METER) {
            meta->x_ppm = x;
            meta->y_ppm = y;
        } else {
            meta->aspect_x = x;
            meta->aspect_y = y;
        }
    }
}

// A chunk's place in the file: its length field's offset and its data size.
struct chunk_place {
    uint64_t at;
    uint32_t length;
};

// What the walk over the chunk headers finds before libpng reads the file.
struct chunk_walk {
    std::vector<chunk_place> trailing;  // text and eXIf chunks after the image data
    bool left_behind = false;           // more of them than kTrailingBytesMax
    std::vector<picture_meta::png_chunk> kept;
    bool saw_iccp = false;  // an iCCP chunk before the image data
    int colour_type = -1;
    int bit_depth = 0;
    std::vector<unsigned char> palette;  // the PLTE chunk's data
};

// Whether a chunk kept as it stands has the form its type requires.
bool well_formed(const char* type, const std::vector<unsigned char>& d, const chunk_walk& walk) {
    size_t n = d.size();
    // libpng's ranges: a reader that finds gAMA or cHRM out of them takes
    // the picture's whole colour description (its profile too) as invalid.
    if (is_type(type, "gAMA")) return n == 4 && be32(d.data()) >= 16 && be32(d.data()) <= 625000000;
    if (is_type(type, "cHRM")) {
        if (n != 32 || be32(&d[4]) == 0) return false;  // the white point's y
        for (int i = 0; i < 4; ++i) {
            uint64_t x = be32(&d[8 * i]), y = be32(&d[8 * i + 4]);
            if (x + y > 100000) return false;
        }
        return true;
    }
    if (is_type(type, "sRGB")) return n == 1 && d[0] <= 3;
    if (is_type(type, "cICP")) return n == 4;
    if (is_type(type, "mDCV")) return n == 24;
    if (is_type(type, "cLLI")) return n == 8;
    if (is_type(type, "tIME"))
        return n == 7 && d[2] >= 1 && d[2] <= 12 && d[3] >= 1 && d[3] <= 31 && d[4] <= 23 &&
               d[5] <= 59 && d[6] <= 60;
    if (is_type(type, "sCAL")) return n >= 4 && (d[0] == 1 || d[0] == 2);
    if (is_type(type, "oFFs")) return n == 9 && d[8] <= 1;
    if (is_type(type, "sTER")) return n == 1 && d[0] <= 1;
    if (is_type(type, "sPLT")) {
        size_t name = 0;
        while (name < n && name < 80 && d[name]) ++name;
        if (name == 0 || name >= n || name == 80 || name + 2 > n) return false;
        unsigned depth = d[name + 1];
        size_t entry = depth == 8 ? 6 : depth == 16 ? 10 : 0;
        return entry && (n - name - 2) % entry == 0;
    }
    if (is_type(type, "bKGD")) {
        int ct = walk.colour_type;
        if (ct == PNG_COLOR_TYPE_PALETTE) return n == 1 && (size_t)d[0] * 3 < walk.palette.size();
        uint32_t max = walk.bit_depth >= 16 ? 0xFFFF : (1u << walk.bit_depth) - 1;
        if (ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_GRAY_ALPHA)
            return n == 2 && be16(d.data()) <= max;
        return n == 6 && be16(&d[0]) <= max && be16(&d[2]) <= max && be16(&d[4]) <= max;
    }
    return true;  // an unknown chunk marked safe to copy
}

// A well-formed bKGD chunk as the reader's 8-bit output holds it: a palette
// index as the RGB colour it names, other samples scaled to 8 bits.
std::vector<unsigned char> background_8bit(const std::vector<unsigned char>& d,
                                           const chunk_walk& walk) {
    auto scaled = [&](uint32_t v) -> unsigned char {
        if (walk.bit_depth == 16) return (unsigned char)((v * 255 + 32895) >> 16);
        if (walk.bit_depth < 8) return (unsigned char)(v * 255 / ((1u << walk.bit_depth) - 1));
        return (unsigned char)v;
    };
    if (walk.colour_type == PNG_COLOR_TYPE_PALETTE) {
        const unsigned char* rgb = &walk.palette[(size_t)d[0] * 3];
        return {0, rgb[0], 0, rgb[1], 0, rgb[2]};
    }
    if (d.size() == 2) return {0, scaled(be16(d.data()))};
    return {0, scaled(be16(&d[0])), 0, scaled(be16(&d[2])), 0, scaled(be16(&d[4]))};
}

// Chunks of which a PNG holds at most one.
bool single(const char* type) {
    for (const char* t : {"gAMA", "cHRM", "sRGB", "cICP", "mDCV", "cLLI", "tIME", "bKGD", "sCAL",
                          "oFFs", "sTER"})
        if (is_type(type, t)) return true;
    return false;
}

// What becomes of an ancillary chunk that libpng does not read for the
// fields every format shares: kept as it stands (empty), or why it is not
// (a whole line where it begins with '!').
std::string fate_of(const char* type, const chunk_walk& walk) {
    bool palette = walk.colour_type == PNG_COLOR_TYPE_PALETTE;
    if (is_type(type, "acTL") || is_type(type, "fcTL") || is_type(type, "fdAT"))
        return "!an animated PNG: its default image is enhanced, its animation (acTL, fcTL, "
               "fdAT) is not kept";
    if (is_type(type, "sBIT"))
        return "!the sBIT chunk (significant bits) is not kept: the enhanced samples use all 8 "
               "bits";
    if (is_type(type, "hIST") || (is_type(type, "sPLT") && palette))
        return "they describe the palette, and the output has none";
    if (is_type(type, "pCAL")) return "it calibrates sample values, which enhancement changes";
    for (const char* t : {"gAMA", "cHRM", "sRGB", "cICP", "mDCV", "cLLI", "tIME", "bKGD", "sCAL",
                          "oFFs", "sTER", "sPLT"})
        if (is_type(type, t)) return std::string();
    if (type[3] & 0x20) return std::string();  // safe to copy
    return "unknown, and marked unsafe to copy once the pixels change";
}

// libpng takes memory for a whole chunk other than IDAT before it reads the
// chunk, as long as the chunk's header declares. The chunk headers are
// walked first (a seek from one to the next): every such chunk must fit in
// what is left of the file and within the chunk size limit. IDAT data is
// streamed, and a file cut off inside it is left to libpng to report. Each
// ancillary chunk's CRC is checked here (a bad one costs the chunk alone,
// with a line); the chunks that libpng leaves alone (kHandledHere, the
// unknown ones) are kept as they stand or named; the text and eXIf chunks
// that follow the image data are noted for reading ahead, as far as
// kTrailingBytesMax allows.
std::string walk_chunks(std::FILE* file, chunk_walk* walk, note_list* notes) {
    uint64_t size = 0;
    if (!file_size_of(file, &size)) return "unreadable (cannot find its size)";
    uint64_t at = 8;
    unsigned char head[8];
    bool seen_idat = false, seen_plte = false;
    uint64_t trailing_bytes = 0, kept_bytes = 0;
    std::vector<unsigned char> data;
    while (at + 8 <= size) {
        if (!seek_to(file, at) || std::fread(head, 1, 8, file) != 8) break;
        uint64_t length = be32(head);
        char type[5] = {(char)head[4], (char)head[5], (char)head[6], (char)head[7], 0};
        for (char& c : type)
            if (c && (c < 0x21 || c > 0x7E)) c = '?';
        bool idat = is_type(type, "IDAT");
        if (length > 0x7FFFFFFFu)
            return std::string("not a valid PNG (") + type + ": chunk length out of range)";
        if (!idat && length + 12 > size - at)
            return std::string("not a valid PNG (") + type + ": a chunk of " +
                   std::to_string(length) + " bytes where the file holds " +
                   std::to_string(size - at - 8) + ")";
        for (int i = 4; i < 8; ++i)
            if (!((head[i] >= 'A' && head[i] <= 'Z') || (head[i] >= 'a' && head[i] <= 'z')))
                return std::string("not a valid PNG (") + type + ": invalid chunk type)";
        bool ancillary = (head[4] & 0x20) != 0;
        if (!idat && !ancillary && length > kChunkMallocMax)
            return std::string("not a valid PNG (") + type + ": a chunk of " +
                   std::to_string(length) + " bytes, more than the limit of " +
                   std::to_string(kChunkMallocMax) + ")";
        if (is_type(type, "IEND")) break;
        if (ancillary && length > kChunkMallocMax) {
            // libpng skips it too (a benign error, a warning here).
            notes->add_chunk(type, "more than " + std::to_string(kChunkMallocMax >> 20) +
                                       " MiB, the limit of one chunk");
            at += 12 + length;
            continue;
        }
        if (idat) {
            seen_idat = true;
        } else if (!ancillary) {
            if (!is_type(type, "IHDR") && !is_type(type, "PLTE"))
                return std::string("unsupported PNG (a critical chunk ") + type +
                       " that this reader does not know)";
            if (is_type(type, "PLTE")) seen_plte = true;
            bool wanted = (is_type(type, "IHDR") && length == 13 && walk->colour_type < 0) ||
                          (is_type(type, "PLTE") && length <= 768 && walk->palette.empty());
            if (wanted) {
                data.resize((size_t)length);
                if (std::fread(data.data(), 1, data.size(), file) != data.size()) break;
                if (is_type(type, "IHDR")) {
                    walk->bit_depth = data[8];
                    walk->colour_type = data[9];
                } else {
                    walk->palette = data;
                }
            }
        } else {
            data.resize((size_t)length);
            unsigned char crc[4];
            if (std::fread(data.data(), 1, data.size(), file) != data.size() ||
                std::fread(crc, 1, 4, file) != 4)
                break;
            if (chunk_crc(head + 4, data.data(), data.size()) != be32(crc)) {
                notes->add_chunk(type, "bad CRC");
            } else if (is_type(type, "iCCP") || is_type(type, "pHYs") || is_type(type, "tRNS") ||
                       is_type(type, "tEXt") || is_type(type, "zTXt") ||
                       is_type(type, "iTXt") || is_type(type, "eXIf")) {
                // Read by libpng; those after the image data are read ahead.
                if (is_type(type, "iCCP") && !seen_idat) walk->saw_iccp = true;
                bool late = seen_idat && !is_type(type, "iCCP") && !is_type(type, "pHYs") &&
                            !is_type(type, "tRNS");
                if (late) {
                    if (trailing_bytes + 12 + length <= kTrailingBytesMax &&
                        walk->trailing.size() < kChunkCacheMax) {
                        walk->trailing.push_back(chunk_place{at, (uint32_t)length});
                        trailing_bytes += 12 + length;
                    } else {
                        walk->left_behind = true;
                    }
                }
            } else {
                std::string fate = fate_of(type, *walk);
                if (!fate.empty() && fate[0] == '!') {
                    notes->add(fate.substr(1));
                } else if (!fate.empty()) {
                    notes->add_chunk(type, fate);
                } else if (!well_formed(type, data, *walk)) {
                    notes->add_chunk(type, "invalid");
                } else {
                    bool again = false;
                    for (const picture_meta::png_chunk& k : walk->kept)
                        if (single(type) && is_type(k.type, type)) again = true;
                    if (again) {
                        notes->add(std::string("a second ") + type + " chunk is not kept");
                    } else if (kept_bytes + length > kKeptBytesMax ||
                               walk->kept.size() >= kChunkCacheMax) {
                        notes->add("ancillary chunks beyond 16 MiB or 128 chunks are not kept");
                    } else {
                        picture_meta::png_chunk k;
                        std::memcpy(k.type, type, 4);
                        k.data = is_type(type, "bKGD") ? background_8bit(data, *walk) : data;
                        k.place = seen_idat   ? picture_meta::png_place::after_idat
                                  : seen_plte ? picture_meta::png_place::before_idat
                                              : picture_meta::png_place::before_plte;
                        kept_bytes += length;
                        walk->kept.push_back(std::move(k));
                    }
                }
            }
        }
        at += 12 + length;
    }
    if (!seek_to(file, 0)) return "unreadable (cannot seek back to its start)";
    return std::string();
}

// Bytes handed to libpng from memory.
struct memory_input {
    const unsigned char* data;
    size_t size;
    size_t at;
};

void read_memory(png_structp png, png_bytep to, png_size_t size) {
    memory_input* in = static_cast<memory_input*>(png_get_io_ptr(png));
    if (size > in->size - in->at) png_error(png, "read past the end of the trailing chunks");
    std::memcpy(to, in->data + in->at, size);
    in->at += size;
}

void put32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// The EXIF, XMP and text that a PNG places after its image data, read
// before the pixels so that every output can carry them in its header.
// libpng decodes them from a small PNG made of a signature, the header of a
// 1 x 1 gray picture, the trailing chunks as they are, and an empty IDAT,
// with the limits of the main reader. A fault there costs those chunks
// alone, with a line.
void read_trailing(std::FILE* file, const std::vector<chunk_place>& chunks, png_failure* failure,
                   picture_meta* meta) {
    uint64_t total = 0;  // at most kTrailingBytesMax
    for (const chunk_place& c : chunks) total += 12 + (uint64_t)c.length;
    std::vector<unsigned char> bytes(8 + 25 + (size_t)total + 12);
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::memcpy(bytes.data(), signature, 8);
    unsigned char* ihdr = &bytes[8];
    put32(ihdr, 13);
    std::memcpy(ihdr + 4, "IHDR", 4);
    put32(ihdr + 8, 1);
    put32(ihdr + 12, 1);
    ihdr[16] = 8;  // 8-bit gray, no interlace
    put32(ihdr + 21, chunk_crc(ihdr + 4, ihdr + 8, 13));
    size_t at = 8 + 25;
    for (const chunk_place& c : chunks) {
        size_t size = 12 + (size_t)c.length;
        if (!seek_to(file, c.at) || std::fread(&bytes[at], 1, size, file) != size) {
            failure->notes->add("the chunks after the image data are not read (cut off)");
            return;
        }
        at += size;
    }
    static const unsigned char empty_idat[12] = {0,   0,   0,   0,    'I',  'D',
                                                 'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
    std::memcpy(&bytes[at], empty_idat, sizeof empty_idat);

    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, failure, on_error, on_read_warning);
    if (!png) return;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return;
    }
    memory_input in{bytes.data(), bytes.size(), 0};
    if (setjmp(failure->jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        failure->notes->add(std::string("the chunks after the image data are not read (") +
                            failure->message + ")");
        return;
    }
    png_set_read_fn(png, &in, read_memory);
    png_set_user_limits(png, kFormatMaxSide, kFormatMaxSide);
    configure_reader(png);
    png_read_info(png, info);
    read_meta(png, info, meta, failure->notes);
    png_destroy_read_struct(&png, &info, nullptr);
}

class png_source : public row_source {
public:
    png_source() { failure_.notes = &notes_; }
    ~png_source() override { png_destroy_read_struct(&png_, &info_ptr_, nullptr); }

    // Reads the header and what comes before the pixels.
    std::string open(std::FILE* file, const read_limits& limits) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure_, on_error, on_read_warning);
        if (!png_) return "out of memory";
        info_ptr_ = png_create_info_struct(png_);
        if (!info_ptr_) return "out of memory";
        failure_.pixels_strict = !limits.lenient;
        failure_.quiet_crc = true;
        lenient_ = limits.lenient;
        if (setjmp(failure_.jump)) return std::string("not a valid PNG (") + failure_.message + ")";
        png_init_io(png_, file);
        png_uint_32 side = kFormatMaxSide;
        if (limits.max_pixels && limits.max_pixels < side) side = (png_uint_32)limits.max_pixels;
        png_set_user_limits(png_, side, side);
        configure_reader(png_);
        // The zlib checksum follows the last row's data: a lenient reader
        // that finds it wrong has every row, and keeps them.
        if (lenient_) png_set_option(png_, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
        png_read_info(png_, info_ptr_);

        png_uint_32 width = png_get_image_width(png_, info_ptr_);
        png_uint_32 height = png_get_image_height(png_, info_ptr_);
        width_ = width;
        height_ = height;
        if (beyond_limit(width, height, limits.max_pixels)) {
            too_large_ = true;
            return std::string();
        }
        int depth = png_get_bit_depth(png_, info_ptr_);
        int colour_type = png_get_color_type(png_, info_ptr_);
        if (colour_type == PNG_COLOR_TYPE_PALETTE) {
            // Indices, one byte each, expanded here against the palette.
            png_colorp colours = nullptr;
            int count = 0;
            png_get_PLTE(png_, info_ptr_, &colours, &count);
            png_bytep alpha = nullptr;
            int alphas = 0;
            if (png_get_valid(png_, info_ptr_, PNG_INFO_tRNS))
                png_get_tRNS(png_, info_ptr_, &alpha, &alphas, nullptr);
            palette_entries_ = count;
            for (int i = 0; i < 256; ++i) {
                unsigned char* e = colours_[i];
                e[0] = e[1] = e[2] = 0;
                e[3] = 255;
                if (i < count && colours) {
                    e[0] = colours[i].red;
                    e[1] = colours[i].green;
                    e[2] = colours[i].blue;
                }
                if (i < alphas && alpha) e[3] = alpha[i];
            }
            palette_ = true;
            png_set_check_for_invalid_index(png_, 0);  // checked here, in expand()
            if (depth < 8) png_set_packing(png_);
            colour_type_ = alphas > 0 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
        } else {
            if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8)
                png_set_expand_gray_1_2_4_to_8(png_);
            if (png_get_valid(png_, info_ptr_, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png_);
        }
        if (depth == 16) {
            png_set_scale_16(png_);
            sixteen_ = true;
        }
        passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_ptr_);
        if (!palette_) colour_type_ = png_get_color_type(png_, info_ptr_);
        read_meta(png_, info_ptr_, &meta_, &notes_);
        return std::string();
    }

    std::string read_rows(unsigned char* rows, size_t stride, uint32_t count) override {
        if ((uint64_t)next_ + count > info_.height) return "read past the last row";
        if (passes_ > 1) {
            if (whole_.empty()) {
                std::string reason = read_whole();
                if (!reason.empty()) return reason;
            }
            for (uint32_t k = 0; k < count; ++k, ++next_) {
                const unsigned char* row = whole_.data() + (size_t)next_ * decoded_bytes();
                if (palette_) expand(row, rows + (size_t)k * stride);
                else std::memcpy(rows + (size_t)k * stride, row, row_bytes());
            }
            return bad_index_reason();
        }
        if (palette_) indices_.resize(info_.width);
        if (setjmp(failure_.jump)) return std::string("not a valid PNG (") + failure_.message + ")";
        for (uint32_t k = 0; k < count; ++k) {
            if (palette_) {
                png_read_row(png_, indices_.data(), nullptr);
                expand(indices_.data(), rows + (size_t)k * stride);
            } else {
                png_read_row(png_, rows + (size_t)k * stride, nullptr);
            }
            ++next_;
        }
        return bad_index_reason();
    }

    std::string finish() override {
        if (setjmp(failure_.jump)) {
            if (!lenient_) return std::string("not a valid PNG (") + failure_.message + ")";
            notes_.add(std::string("damaged data after the pixels is ignored (") +
                       failure_.message + ")");
        } else {
            // The chunks after the image data were read ahead (read_trailing);
            // here their CRCs and the end of the image data are checked.
            png_read_end(png_, nullptr);
        }
        if (bad_indices_)
            notes_.add(std::to_string(bad_indices_) +
                       (bad_indices_ == 1 ? " pixel indexes" : " pixels index") +
                       " past the end of the " + std::to_string(palette_entries_) +
                       "-colour palette (shown black)");
        notes_.take_new(&info_.notes);
        return std::string();
    }

    bool too_large_ = false;
    bool sixteen_ = false;
    int passes_ = 1;
    int colour_type_ = 0;
    png_uint_32 width_ = 0, height_ = 0;
    picture_meta meta_;
    note_list notes_;
    png_failure failure_;

private:
    size_t decoded_bytes() const { return palette_ ? info_.width : row_bytes(); }

    std::string read_whole() {
        whole_.resize(decoded_bytes() * info_.height);
        pointers_.resize(info_.height);
        for (uint32_t r = 0; r < info_.height; ++r)
            pointers_[r] = whole_.data() + r * decoded_bytes();
        if (setjmp(failure_.jump)) return std::string("not a valid PNG (") + failure_.message + ")";
        png_read_image(png_, pointers_.data());
        return std::string();
    }

    // One row of palette indices as R,G,B or R,G,B,A; an index past the
    // palette is counted (and shown black).
    void expand(const unsigned char* indices, unsigned char* to) {
        unsigned channels = colour_type_ == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3;
        for (uint32_t x = 0; x < info_.width; ++x, to += channels) {
            unsigned i = indices[x];
            if ((int)i >= palette_entries_) {
                if (!bad_indices_) first_bad_index_ = i;
                ++bad_indices_;
            }
            std::memcpy(to, colours_[i], channels);
        }
    }

    std::string bad_index_reason() const {
        if (!bad_indices_ || lenient_) return std::string();
        return "not a valid PNG (a pixel indexes colour " + std::to_string(first_bad_index_) +
               " of a palette of " + std::to_string(palette_entries_) + ")";
    }

    png_structp png_ = nullptr;
    png_infop info_ptr_ = nullptr;
    bool lenient_ = false;
    bool palette_ = false;
    int palette_entries_ = 0;
    unsigned char colours_[256][4];  // R,G,B,A of each index
    uint64_t bad_indices_ = 0;
    unsigned first_bad_index_ = 0;
    uint32_t next_ = 0;
    std::vector<unsigned char> indices_;
    std::vector<unsigned char> whole_;
    std::vector<png_bytep> pointers_;
};

}  // namespace

std::string open_png_source(std::FILE* file, const read_limits& limits,
                            std::unique_ptr<row_source>* out) {
    std::unique_ptr<png_source> source(new png_source());
    chunk_walk walk;
    std::string reason = walk_chunks(file, &walk, &source->notes_);
    if (!reason.empty()) return reason;
    reason = source->open(file, limits);
    if (!reason.empty()) return reason;
    if (source->too_large_) return limit_reason(source->width_, source->height_, limits.max_pixels);
    picture_meta& meta = source->meta_;
    png_failure& failure = source->failure_;
    if (walk.saw_iccp && meta.icc.empty())
        source->notes_.add(std::string("the ICC profile (iCCP) is not kept (") +
                           (failure.iccp_warning[0] ? failure.iccp_warning : "unusable") + ")");
    else if (failure.iccp_warning[0])
        source->notes_.add(std::string("the ICC profile (iCCP) is kept as it stands (") +
                           failure.iccp_warning + ")");
    if (walk.left_behind)
        source->notes_.add("chunks after the image data beyond 16 MiB are not read");
    if (!walk.trailing.empty()) {
        // The main reader stands at its first IDAT chunk; it reads on from
        // there once the file position is back.
        long at = std::ftell(file);
        picture_meta late;
        read_trailing(file, walk.trailing, &failure, &late);
        if (at < 0 || !seek_to(file, (uint64_t)at)) return "unreadable (cannot seek in it)";
        if (meta.exif.empty()) meta.exif = std::move(late.exif);
        else if (!late.exif.empty())
            source->notes_.add("a second EXIF block, after the image data, is not kept");
        if (meta.xmp.empty()) meta.xmp = std::move(late.xmp);
        else if (!late.xmp.empty())
            source->notes_.add("a second XMP packet, after the image data, is not kept");
        if (!late.text.empty()) {
            meta.png_text_front = (long)meta.text.size();
            for (text_entry& e : late.text) meta.text.push_back(std::move(e));
        }
    }
    meta.png_chunks = std::move(walk.kept);
    source_info info;
    info.kind = file_kind::png;
    info.width = source->width_;
    info.height = source->height_;
    info.layout = layout_of(source->colour_type_);
    // libpng's row and previous row (at most 8 bytes a pixel before 16-bit
    // samples are scaled), a row for the interlace passes, and zlib's
    // inflate window and state; an interlaced picture is also held whole.
    const uint64_t width = info.width, height = info.height;
    info.held_bytes = 3 * (8 * width + 1) + 64 * 1024;
    if (source->passes_ > 1) {
        uint64_t whole = (width * channels_of(info.layout) + sizeof(png_bytep)) * height;
        if (limits.max_memory && whole > limits.max_memory)
            return memory_reason(whole, limits.max_memory);
        info.held_bytes += whole;
    }
    info.meta = std::move(meta);
    if (source->sixteen_) info.notes.push_back("16-bit samples are reduced to 8 bits");
    source->notes_.take_new(&info.notes);
    source->set_info(std::move(info));
    *out = std::move(source);
    return std::string();
}

}  // namespace zel_tool
