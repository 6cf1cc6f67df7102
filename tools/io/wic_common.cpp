// SPDX-License-Identifier: Apache-2.0
// What the WIC source and sink share: the PNG chunks and JPEG segments read
// from and written to the container itself (WIC decodes and encodes the
// pixels; its metadata handlers re-serialise what they keep, so the blocks
// are taken and put back byte for byte here, as the libpng and libjpeg
// files do), and on Windows COM, the imaging factory and a stream over a
// stdio file.
#include "wic_common.h"

#include <algorithm>
#include <cstring>

namespace zel_tool {
namespace wic {

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint64_t kKeptBytesMax = 16u << 20;  // ancillary chunks or segments kept, together
constexpr size_t kChunksMax = 128;
constexpr unsigned char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // and its terminating 0
// The array's terminating 0 is counted on purpose, so comparing this many bytes also checks the 0
// that ends the header in a segment: 28 characters and the 0 make 29.
constexpr size_t kXmpHeaderSize = sizeof kXmpHeader;
constexpr char kXmpExtendedHeader[] = "http://ns.adobe.com/xmp/extension/";
constexpr unsigned char kIccHeader[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
// The 12 bytes of kIccHeader, then one byte for the part's number and one for the number of parts.
constexpr size_t kIccOverhead = 14;
// A segment's two-byte length counts itself, so 65535 leaves 65533 bytes of payload. With the ICC
// overhead taken off, kIccRoom is 65519 bytes of profile per segment.
constexpr size_t kMarkerRoom = 65533;
constexpr size_t kIccRoom = kMarkerRoom - kIccOverhead;
constexpr double kMetresPerInch = 0.0254;
constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";

uint32_t be32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
void put_be32(std::vector<unsigned char>* out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out->push_back((unsigned char)(v >> s));
}
bool starts_with(const std::vector<unsigned char>& d, const void* head, size_t size) {
    return d.size() >= size && std::memcmp(d.data(), head, size) == 0;
}
bool is_type(const char* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Walks the string character by character: the lead byte gives the number of continuation bytes,
// and those must have 10 as their top two bits. An empty string is valid.
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        // The top bits of the lead byte pick the length: 0xC3 >> 5 is 6, so one more byte; 0xE2 >>
        // 4 is 14, so two; 0xF0 >> 3 is 30, so three. A continuation byte in the lead's place,
        // such as 0xA9, fits none of these and gets 9, which the next line refuses along with a
        // character cut off by the end.
        size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1
                                 : (c >> 4) == 14  ? 2
                                 : (c >> 3) == 30  ? 3
                                                   : 9;
        if (more == 9 || i + more >= s.size()) return false;
        for (size_t k = 1; k <= more; ++k)
            if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

std::string latin1_to_utf8(const unsigned char* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 0x80) {
            out.push_back((char)p[i]);
        } else {
            // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough. 0xE9
            // becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out.push_back((char)(0xC0 | (p[i] >> 6)));
            out.push_back((char)(0x80 | (p[i] & 0x3F)));
        }
    }
    return out;
}

// UTF-8 text as Latin-1, or false when it holds a character beyond it.
bool utf8_to_latin1(const std::string& s, std::string* out) {
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            out->push_back((char)c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
            // The lead bytes 0xC2 and 0xC3 cover U+0080 to U+00FF, the upper half of Latin-1. 0xC3
            // 0xA9 gives 0xC0 | 0x29 = 0xE9; the ++i consumes the second byte. On a false return
            // the output holds the part converted so far and must not be used.
            out->push_back((char)(((c & 0x03) << 6) | ((unsigned char)s[++i] & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

// The text of a JPEG comment as UTF-8: trailing zeros are cut, and bytes that are not valid UTF-8
// are read as Latin-1. The reader stores entries through this function and jpeg_segments_for
// compares through it, so a change here must serve both, or copied comments would no longer match
// their entries and would be written twice.
std::string comment_text(const std::vector<unsigned char>& data) {
    size_t size = data.size();
    while (size && data[size - 1] == 0) --size;
    std::string raw(data.begin(), data.begin() + (long)size);
    if (valid_utf8(raw)) return raw;
    return latin1_to_utf8(data.data(), size);
}

// A JPEG comment has no field for a keyword, so a keyword other than "Comment" is put in front of
// the text: "Title" with "Sea" becomes "Title: Sea".
std::string comment_of(const text_entry& e) {
    if (e.keyword == "Comment") return e.text;
    return e.keyword + ": " + e.text;
}

// Turns a JFIF density into pixels per metre. Unit 1 is dots per inch, rounded to nearest: 300 /
// 0.0254 = 11811.02 gives 11811. Unit 2 is dots per centimetre, so 30 gives 3000. Another unit
// gives 0, which stands for "no resolution" in the metadata.
uint32_t ppm_of(unsigned unit, unsigned density) {
    if (unit == 1) return (uint32_t)(density / kMetresPerInch + 0.5);
    if (unit == 2) return (uint32_t)density * 100;
    return 0;
}

// Appends one complete PNG chunk: length, type, data, CRC. The length counts the data alone, while
// the CRC covers type and data, which is why the start of the type is remembered after the length
// has been written.
void add_chunk(std::vector<unsigned char>* out, const char* type, const std::vector<unsigned char>& data) {
    put_be32(out, (uint32_t)data.size());
    size_t at = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    put_be32(out, crc32_of(out->data() + at, out->size() - at));
}

// A zlib stream of stored (uncompressed) blocks: what an iCCP chunk needs
// when no deflate compressor is at hand.
std::vector<unsigned char> zlib_stored(const std::vector<unsigned char>& data) {
    // The two-byte zlib header; read as one big-endian number it must be a multiple of 31, and
    // 0x7801 is.
    std::vector<unsigned char> out = {0x78, 0x01};
    size_t at = 0;
    // A stored block holds at most 65535 bytes, so 70000 bytes become blocks of 65535 and 4465.
    // The loop tests at its end so that empty data still yields one block, marked as the last;
    // without it the stream would have no final block.
    do {
        size_t n = std::min<size_t>(data.size() - at, 65535);
        out.push_back(at + n == data.size() ? 1 : 0);
        // The block's length and then its complement, both low byte first, unlike the big-endian
        // numbers of the PNG around them. An inflater rejects a stored block whose two fields do
        // not complement each other.
        out.push_back((unsigned char)n);
        out.push_back((unsigned char)(n >> 8));
        out.push_back((unsigned char)~n);
        out.push_back((unsigned char)(~n >> 8));
        out.insert(out.end(), data.begin() + (long)at, data.begin() + (long)(at + n));
        at += n;
    } while (at < data.size());
    // The Adler-32 checksum that closes a zlib stream, taken over the uncompressed data. Both sums
    // stay below 65521, so each fits its 16-bit half of the result.
    uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(&out, b << 16 | a);
    return out;
}

// Writes an entry as tEXt when it did not come from an iTXt chunk and its text fits Latin-1, the
// character set of tEXt. Otherwise it becomes an uncompressed iTXt, which holds UTF-8 and has room
// for the language and the translated keyword.
void add_text_chunk(std::vector<unsigned char>* out, const text_entry& e) {
    std::vector<unsigned char> d(e.keyword.begin(), e.keyword.end());
    d.push_back(0);
    std::string latin1;
    if (!e.international && utf8_to_latin1(e.text, &latin1)) {
        d.insert(d.end(), latin1.begin(), latin1.end());
        add_chunk(out, "tEXt", d);
        return;
    }
    // The compression flag, then the compression method; both are 0 for plain text.
    d.push_back(0);  // not compressed
    d.push_back(0);
    d.insert(d.end(), e.language.begin(), e.language.end());
    d.push_back(0);
    d.insert(d.end(), e.translated_keyword.begin(), e.translated_keyword.end());
    d.push_back(0);
    d.insert(d.end(), e.text.begin(), e.text.end());
    add_chunk(out, "iTXt", d);
}

// The chunks whose fate the libpng reader decides the same way.
std::string png_fate(const char* type, bool palette) {
    // The answer has three forms that read_png_chunks tells apart: an empty string keeps the
    // chunk, a leading '!' marks a complete note, and other text is a reason to be set into the
    // usual "is not kept" sentence.
    if (is_type(type, "sBIT"))
        return "!the sBIT chunk (significant bits) is not kept: the enhanced samples use all 8 bits";
    if (is_type(type, "hIST") || (is_type(type, "sPLT") && palette))
        return "they describe the palette, and the output has none";
    if (is_type(type, "pCAL")) return "it calibrates sample values, which enhancement changes";
    // These are kept by name because their fourth letter is upper case, which would otherwise have
    // them dropped as unsafe to copy below. sPLT gets here only for pictures without a palette.
    for (const char* t : {"gAMA", "cHRM", "sRGB", "cICP", "mDCV", "cLLI", "tIME", "sCAL", "oFFs",
                          "sTER", "sPLT"})
        if (is_type(type, t)) return std::string();
    // Bit 0x20 of the fourth letter, its lower case, is PNG's safe-to-copy flag: such a chunk does
    // not depend on the picture's critical data, so an unknown one may be carried over.
    if (type[3] & 0x20) return std::string();
    return "unknown, and marked unsafe to copy once the pixels change";
}

}  // namespace

// The CRC-32 of PNG, bit by bit, low bit first. The complement on entry undoes the one on return,
// so the result for one run of bytes can be passed as crc to continue with the next, as the reader
// does for a chunk's type and its data. A crc of 0 starts afresh.
uint32_t crc32_of(const unsigned char* data, size_t size, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Walks the chunks from the signature to IEND, filling the layout from IHDR and sorting the
// ancillary chunks into the metadata. It reports no failure: a file that is no PNG leaves the
// results untouched, and a cut or malformed one ends the walk with what was gathered. The file
// position is left wherever the reading stopped, so a caller has to seek before using the file
// again.
void read_png_chunks(std::FILE* file, png_layout* layout, picture_meta* meta,
                     std::vector<std::string>* notes) {
    uint64_t size = 0;
    unsigned char head[8];
    if (!file_size_of(file, &size) || !seek_to(file, 0) || std::fread(head, 1, 8, file) != 8 ||
        std::memcmp(head, kPngSignature, 8) != 0)
        return;
    uint64_t at = 8, kept = 0;
    bool seen_idat = false, seen_plte = false;
    long text_before = 0;
    std::vector<unsigned char> data, palette;
    std::vector<std::string> said;
    // Adds a note the first time it comes up, so a file with many chunks of one kind does not
    // repeat the same line.
    auto once = [&](const std::string& line) {
        if (std::find(said.begin(), said.end(), line) != said.end()) return;
        said.push_back(line);
        notes->push_back(line);
    };
    // A chunk takes at least 12 bytes: length, type and CRC, four each.
    while (at + 12 <= size) {
        if (!seek_to(file, at) || std::fread(head, 1, 8, file) != 8) break;
        uint64_t length = be32(head);
        char type[5] = {(char)head[4], (char)head[5], (char)head[6], (char)head[7], 0};
        // The loop condition guarantees that size - at is at least 12, so the subtraction cannot
        // wrap; it keeps a chunk's claimed length within the file before memory is set aside for
        // it.
        if (length > 0x7FFFFFFFu || length + 12 > size - at) break;  // the codec says what is wrong
        bool ancillary = (head[4] & 0x20) != 0;
        // The offset moves to the next chunk before this one's data is read. Each round seeks to
        // it, so a continue further down skips whatever has not been read.
        at += 12 + length;
        if (is_type(type, "IEND")) break;
        if (is_type(type, "IDAT")) {
            seen_idat = true;
            continue;
        }
        if (is_type(type, "PLTE")) seen_plte = true;
        // Of the critical chunks, IHDR and PLTE are the two needed here. 768 bytes are 256 palette
        // entries of three bytes.
        if (!ancillary && !is_type(type, "IHDR") && !(is_type(type, "PLTE") && length <= 768)) continue;
        // The byte limit counts the data of chunks that passed their CRC, whatever becomes of
        // them; the number limit counts the chunks stored whole in png_chunks. Once either is
        // reached the walk goes on, so that IDAT is still seen.
        if (ancillary && (kept + length > kKeptBytesMax || meta->png_chunks.size() >= kChunksMax)) {
            once("ancillary chunks beyond 16 MiB or 128 chunks are not kept");
            continue;
        }
        data.resize((size_t)length);
        unsigned char crc[4];
        if ((length && std::fread(data.data(), 1, data.size(), file) != data.size()) ||
            std::fread(crc, 1, 4, file) != 4)
            break;
        if (is_type(type, "PLTE")) {
            palette = data;
            continue;
        }
        if (is_type(type, "IHDR")) {
            if (length != 13) break;
            // IHDR holds width and height in four bytes each, then bit depth, colour type,
            // compression, filter and interlace in one byte each. Its values must be known before
            // bKGD and the palette-dependent chunks are judged, and PNG puts it first.
            layout->width = be32(&data[0]);
            layout->height = be32(&data[4]);
            layout->bit_depth = data[8];
            layout->colour_type = data[9];
            layout->interlaced = data[12] != 0;
            continue;
        }
        // The CRC of the type is carried on over the data, since the stored value covers both but
        // not the length.
        if (crc32_of(data.data(), data.size(), crc32_of(head + 4, 4)) != be32(crc)) {
            once(std::string("the ") + type + " chunk is not kept (bad CRC)");
            continue;
        }
        kept += length;
        if (is_type(type, "tRNS")) {
            layout->has_trns = true;
        } else if (is_type(type, "iCCP")) {
            // The profile comes from the codec as a colour context.
        } else if (is_type(type, "bKGD")) {
            // The background as the 8-bit output holds it, as the libpng
            // reader gives it: a palette index as the colour it names, other
            // samples scaled to 8 bits.
            const unsigned depth = layout->bit_depth;
            // Stretches a sample to the full 8-bit range: at depth 4 the value 10 becomes 10 * 255
            // / 15 = 170, and 15 becomes 255.
            auto scaled = [&](uint32_t v) -> unsigned char {
                if (depth == 16) return to_8_bits(v);
                if (depth < 8 && depth > 0) return (unsigned char)(v * 255 / ((1u << depth) - 1));
                return (unsigned char)v;
            };
            auto be16 = [&](size_t i) { return (uint32_t)data[i] << 8 | data[i + 1]; };
            picture_meta::png_chunk k;
            std::memcpy(k.type, type, 4);
            // A palette index is usable only when its three bytes lie inside the palette read so
            // far: index 2 needs at least 9 bytes. The colour is stored as 16-bit samples with a
            // zero high byte, the form bKGD has in truecolour files.
            if (layout->colour_type == 3 && length == 1 && (size_t)data[0] * 3 + 3 <= palette.size())
                k.data = {0, palette[data[0] * 3], 0, palette[data[0] * 3 + 1], 0, palette[data[0] * 3 + 2]};
            else if ((layout->colour_type == 0 || layout->colour_type == 4) && length == 2)
                k.data = {0, scaled(be16(0))};
            else if ((layout->colour_type == 2 || layout->colour_type == 6) && length == 6)
                k.data = {0, scaled(be16(0)), 0, scaled(be16(2)), 0, scaled(be16(4))};
            // No branch fitted: the length does not match the colour type, or the index lies
            // outside the palette.
            if (k.data.empty()) {
                once("the bKGD chunk is not kept (invalid)");
                continue;
            }
            k.place = seen_idat ? picture_meta::png_place::after_idat : picture_meta::png_place::before_idat;
            meta->png_chunks.push_back(std::move(k));
        } else if (is_type(type, "eXIf")) {
            // The first eXIf chunk wins; a later one is ignored.
            if (meta->exif.empty()) meta->exif = data;
        } else if (is_type(type, "pHYs")) {
            // A pHYs with a zero in either direction says nothing usable. Unit 1 is pixels per
            // metre and gives a resolution; without a unit the two numbers are just a ratio, and
            // equal numbers mean square pixels, which need no mention.
            if (length == 9 && be32(&data[0]) && be32(&data[4])) {
                if (data[8] == 1) {
                    meta->x_ppm = be32(&data[0]);
                    meta->y_ppm = be32(&data[4]);
                } else if (be32(&data[0]) != be32(&data[4])) {
                    meta->aspect_x = be32(&data[0]);
                    meta->aspect_y = be32(&data[4]);
                }
            }
        } else if (is_type(type, "tEXt") || is_type(type, "iTXt")) {
            auto nul = std::find(data.begin(), data.end(), (unsigned char)0);
            // PNG allows keywords of 1 to 79 bytes, ended by a zero. Without that zero there is no
            // telling where the text starts.
            if (nul == data.end() || nul == data.begin() || nul - data.begin() > 79) {
                once(std::string("the ") + type + " chunk is not kept (invalid)");
                continue;
            }
            text_entry e;
            e.keyword.assign(data.begin(), nul);
            size_t p = (size_t)(nul - data.begin()) + 1;
            if (is_type(type, "tEXt")) {
                e.text = latin1_to_utf8(data.data() + p, data.size() - p);
            } else {
                // After its keyword an iTXt has a compression flag, a method byte, the language, a
                // zero, the translated keyword, a zero, then the text. A chunk that ends before
                // one of these is passed over without a note.
                if (p + 2 > data.size()) continue;
                bool compressed = data[p] != 0;
                p += 2;
                auto lang_end = std::find(data.begin() + (long)p, data.end(), (unsigned char)0);
                if (lang_end == data.end()) continue;
                e.language.assign(data.begin() + (long)p, lang_end);
                p = (size_t)(lang_end - data.begin()) + 1;
                auto tk_end = std::find(data.begin() + (long)p, data.end(), (unsigned char)0);
                if (tk_end == data.end()) continue;
                e.translated_keyword.assign(data.begin() + (long)p, tk_end);
                p = (size_t)(tk_end - data.begin()) + 1;
                if (compressed) {
                    // No inflater here: the chunk is kept as it stands (a PNG
                    // output copies it; the other formats name it).
                    picture_meta::png_chunk k;
                    std::memcpy(k.type, type, 4);
                    k.data = data;
                    k.place = seen_idat ? picture_meta::png_place::after_idat
                                        : picture_meta::png_place::before_idat;
                    meta->png_chunks.push_back(std::move(k));
                    continue;
                }
                e.text.assign(data.begin() + (long)p, data.end());
                // Marks the entry so that add_text_chunk writes an iTXt again, even when the text
                // would fit Latin-1; a tEXt would lose the language and the translated keyword.
                e.international = true;
                // XMP travels in a PNG as an iTXt with this keyword. It goes into the field shared
                // with the other formats and not among the text entries, so it is not written
                // twice; the first packet wins.
                if (e.keyword == kXmpKeyword) {
                    if (meta->xmp.empty()) meta->xmp = e.text;
                    continue;
                }
            }
            // Counted before the entry is added, and skipped for XMP and the chunks stored whole,
            // so that the number matches positions in meta->text.
            if (!seen_idat) ++text_before;
            meta->text.push_back(std::move(e));
        } else if (is_type(type, "zTXt")) {
            picture_meta::png_chunk k;
            std::memcpy(k.type, type, 4);
            k.data = data;
            k.place = seen_idat ? picture_meta::png_place::after_idat : picture_meta::png_place::before_idat;
            meta->png_chunks.push_back(std::move(k));
        } else {
            std::string fate = png_fate(type, layout->colour_type == 3);
            if (!fate.empty() && fate[0] == '!') {
                once(fate.substr(1));
            } else if (!fate.empty()) {
                once(std::string("the ") + type + " chunk is not kept (" + fate + ")");
            } else {
                picture_meta::png_chunk k;
                std::memcpy(k.type, type, 4);
                k.data = data;
                // Where the chunk stood relative to PLTE and IDAT. In a file without a palette,
                // what comes before IDAT is marked before_plte.
                k.place = seen_idat   ? picture_meta::png_place::after_idat
                          : seen_plte ? picture_meta::png_place::before_idat
                                      : picture_meta::png_place::before_plte;
                meta->png_chunks.push_back(std::move(k));
            }
        }
    }
    // Remembers how many text entries stood before the picture data, with -1 for "all of them",
    // which also covers none. Three entries with one behind IDAT give 2, and png_chunks_for then
    // puts entries 0 and 1 in front and entry 2 behind. The count starts at 0 here, so meta->text
    // has to be empty on entry.
    meta->png_text_front = text_before == (long)meta->text.size() ? -1 : text_before;
}

// Reads the markers from SOI up to the first scan. The metadata is gathered twice: decoded into
// the shared fields for other formats, and as raw segments, from which jpeg_segments_for copies
// what still agrees with those fields. A file that does not begin with SOI is left alone without a
// note.
void read_jpeg_segments(std::FILE* file, jpeg_layout* layout, picture_meta* meta,
                        std::vector<std::string>* notes) {
    unsigned char b[4];
    if (!seek_to(file, 0) || std::fread(b, 1, 2, file) != 2 || b[0] != 0xFF || b[1] != 0xD8) return;
    uint64_t kept = 0;
    bool left = false;
    std::vector<std::pair<unsigned, std::vector<unsigned char>>> icc_parts;
    unsigned icc_count = 0;
    bool icc_bad = false;
    for (;;) {
        int c = std::fgetc(file);
        if (c == EOF) break;
        if (c != 0xFF) continue;  // stray bytes: the codec judges them
        // A marker may be preceded by extra 0xFF fill bytes; the first other byte is its code.
        do c = std::fgetc(file);
        while (c == 0xFF);
        // Start of scan or end of image: compressed data would follow, and segments can no longer
        // be told by simple steps.
        if (c == EOF || c == 0xDA || c == 0xD9) break;
        // TEM and the restart markers stand alone, with no length after them.
        if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) continue;
        if (std::fread(b, 1, 2, file) != 2) break;
        // The length counts its own two bytes, so a value below 2 is impossible and a value of 2
        // means an empty segment.
        size_t length = (size_t)b[0] << 8 | b[1];
        if (length < 2) break;
        length -= 2;
        const bool saved = (c >= 0xE0 && c <= 0xEF) || c == 0xFE;
        // The frame headers share 0xC0 to 0xCF with three other markers: Huffman tables (C4), a
        // reserved one (C8) and arithmetic coding conditions (CC).
        const bool frame = c >= 0xC0 && c <= 0xCF && c != 0xC4 && c != 0xC8 && c != 0xCC;
        if (!saved && !frame) {
            if (std::fseek(file, (long)length, SEEK_CUR) != 0) break;
            continue;
        }
        std::vector<unsigned char> d(length);
        if (length && std::fread(d.data(), 1, length, file) != length) break;
        if (frame) {
            layout->progressive = c == 0xC2 || c == 0xC6 || c == 0xCA || c == 0xCE;
            // A frame header holds the sample precision in byte 0, then height, width and the
            // number of components, with the height before the width.
            if (d.size() >= 6) {
                layout->height = (uint32_t)d[1] << 8 | d[2];
                layout->width = (uint32_t)d[3] << 8 | d[4];
                layout->components = d[5];
            }
            continue;
        }
        // A segment over the limit is passed over, but the scan goes on: the frame header may
        // still follow, and a smaller segment may still fit.
        if (kept + length > kKeptBytesMax) {
            left = true;
            continue;
        }
        kept += length;
        if (c == 0xFE) {
            text_entry e;
            e.keyword = "Comment";
            e.text = comment_text(d);
            meta->text.push_back(std::move(e));
        } else if (c == 0xE1) {
            // The shared field gets the EXIF data without its header, the form the PNG and WebP
            // chunks use. The whole segment is still stored below. For both EXIF and XMP the first
            // one found wins.
            if (d.size() > sizeof kExifHeader && starts_with(d, kExifHeader, sizeof kExifHeader) &&
                meta->exif.empty())
                meta->exif.assign(d.begin() + sizeof kExifHeader, d.end());
            else if (d.size() > kXmpHeaderSize && starts_with(d, kXmpHeader, kXmpHeaderSize) &&
                     meta->xmp.empty())
                meta->xmp.assign(d.begin() + (long)kXmpHeaderSize, d.end());
        } else if (c == 0xE2 && starts_with(d, kIccHeader, sizeof kIccHeader) && d.size() >= kIccOverhead) {
            unsigned seq = d[12], count = d[13];
            // Parts are numbered from 1 and each repeats the total. One part with an impossible
            // number or a different total spoils the whole profile, as a profile with a gap would
            // be useless.
            if (seq == 0 || count == 0 || seq > count || (icc_count && count != icc_count)) icc_bad = true;
            icc_count = count;
            icc_parts.emplace_back(seq, std::vector<unsigned char>(d.begin() + (long)kIccOverhead, d.end()));
        } else if (c == 0xE0 && starts_with(d, "JFIF", 5) && d.size() >= 12) {
            unsigned unit = d[7], x = (unsigned)d[8] << 8 | d[9], y = (unsigned)d[10] << 8 | d[11];
            if (x && y) {
                // With unit 0 ppm_of returns 0 for both, so the densities serve as an aspect ratio
                // only, and only when they differ.
                meta->x_ppm = ppm_of(unit, x);
                meta->y_ppm = ppm_of(unit, y);
                if (unit == 0 && x != y) {
                    meta->aspect_x = x;
                    meta->aspect_y = y;
                }
            }
        }
        // The data is moved out here, so the decoding above must come first.
        picture_meta::jpeg_segment s;
        s.marker = (unsigned char)c;
        s.data = std::move(d);
        meta->jpeg_segments.push_back(std::move(s));
    }
    if (!icc_parts.empty()) {
        // Parts may stand in any order in the file. Once sorted they must read 1, 2, 3 and so on:
        // a duplicate (1, 1, 2) or a gap (1, 3) shows as a number that differs from its position.
        // The count check below catches missing parts at the end.
        std::sort(icc_parts.begin(), icc_parts.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < icc_parts.size() && !icc_bad; ++i)
            if (icc_parts[i].first != i + 1) icc_bad = true;
        if (icc_bad || icc_parts.size() != icc_count) {
            notes->push_back("the ICC profile is not kept (its APP2 markers are inconsistent)");
        } else {
            for (auto& part : icc_parts) meta->icc.insert(meta->icc.end(), part.second.begin(), part.second.end());
        }
    }
    if (left) notes->push_back("APP and COM segments beyond 16 MiB together are not kept");
}

// Builds the complete chunks to stand before the picture data and those to stand after it. The
// profile comes first, because iCCP has to precede PLTE and IDAT. A non-empty m.xmp is written
// from the field as a fresh iTXt chunk.
png_additions png_chunks_for(const picture_meta& m, bool gray, std::vector<std::string>* notes) {
    png_additions out;
    // A gray background in a colour output (gray and alpha written as RGBA)
    // becomes the colour it is.
    auto add_kept = [&](std::vector<unsigned char>* to, const picture_meta::png_chunk& k) {
        // A gray background is one 16-bit sample, but a colour PNG needs three: {0, 170} becomes
        // {0, 170, 0, 170, 0, 170}.
        if (!gray && is_type(k.type, "bKGD") && k.data.size() == 2)
            add_chunk(to, k.type, {k.data[0], k.data[1], k.data[0], k.data[1], k.data[0], k.data[1]});
        else
            add_chunk(to, k.type, k.data);
    };
    name_what_is_not_held(m, "a PNG", true, false, notes);
    std::vector<unsigned char>& front = out.before_idat;
    if (!m.icc.empty()) {
        // The profile's name with its ending zero, then compression method 0, which means a zlib
        // stream.
        std::vector<unsigned char> d = {'I', 'C', 'C', ' ', 'P', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
        std::vector<unsigned char> z = zlib_stored(m.icc);
        d.insert(d.end(), z.begin(), z.end());
        add_chunk(&front, "iCCP", d);
    }
    for (const picture_meta::png_chunk& k : m.png_chunks)
        if (k.place != picture_meta::png_place::after_idat) {
            // PNG advises against having both iCCP and sRGB in one file.
            if (!m.icc.empty() && is_type(k.type, "sRGB")) continue;  // the profile says it
            add_kept(&front, k);
        }
    // A real resolution takes precedence over a bare aspect ratio, as a PNG may hold just one
    // pHYs. The last byte is the unit: 1 for the metre, 0 for none.
    if (m.x_ppm && m.y_ppm) {
        std::vector<unsigned char> d;
        put_be32(&d, m.x_ppm);
        put_be32(&d, m.y_ppm);
        d.push_back(1);
        add_chunk(&front, "pHYs", d);
    } else if (m.aspect_x && m.aspect_y) {
        std::vector<unsigned char> d;
        put_be32(&d, m.aspect_x);
        put_be32(&d, m.aspect_y);
        d.push_back(0);
        add_chunk(&front, "pHYs", d);
    }
    if (!m.exif.empty()) add_chunk(&front, "eXIf", m.exif);
    const size_t text_front = m.png_text_front < 0 ? m.text.size() : (size_t)m.png_text_front;
    for (size_t i = 0; i < m.text.size(); ++i)
        add_text_chunk(i < text_front ? &front : &out.after_idat, m.text[i]);
    if (!m.xmp.empty()) {
        text_entry e;
        e.keyword = kXmpKeyword;
        e.text = m.xmp;
        e.international = true;
        add_text_chunk(&front, e);
    }
    for (const picture_meta::png_chunk& k : m.png_chunks)
        if (k.place == picture_meta::png_place::after_idat) add_kept(&out.after_idat, k);
    return out;
}

// Builds the segments that follow SOI, in this order: a new JFIF header, the input's segments that
// still agree with the metadata, then whatever part of the metadata those did not cover. The
// result starts after SOI and holds no frame or table segments.
std::vector<unsigned char> jpeg_segments_for(const picture_meta& m, bool gray,
                                             std::vector<std::string>* notes) {
    name_what_is_not_held(m, "a JPEG", false, true, notes);
    std::vector<unsigned char> out;
    // Writes marker, length and data. The length includes its own two bytes, so d may hold at most
    // kMarkerRoom bytes; the callers check this for data whose size is not fixed by the code or by
    // an input segment.
    auto segment = [&](unsigned marker, const std::vector<unsigned char>& d) {
        out.push_back(0xFF);
        out.push_back((unsigned char)marker);
        out.push_back((unsigned char)((d.size() + 2) >> 8));
        out.push_back((unsigned char)(d.size() + 2));
        out.insert(out.end(), d.begin(), d.end());
    };
    // The JFIF header: the resolution in dots per inch when that is exact
    // to the pixel per metre, in dots per centimetre otherwise; an aspect
    // ratio without a unit; 1:1 without a unit when there is neither.
    unsigned unit = 0, x = 1, y = 1;
    if (m.x_ppm && m.y_ppm) {
        unsigned xi = (unsigned)(m.x_ppm * kMetresPerInch + 0.5);
        unsigned yi = (unsigned)(m.y_ppm * kMetresPerInch + 0.5);
        unsigned u = 1, xs = xi, ys = yi;
        // Converts the rounded dots per inch back to see whether they are exact. 11811 per metre
        // gives 300, which gives 11811 again, so inches are used. 3000 gives 76, which gives 2992,
        // so it is written as 30 dots per centimetre.
        if (ppm_of(1, xi) != m.x_ppm || ppm_of(1, yi) != m.y_ppm) {
            u = 2;
            xs = (m.x_ppm + 50) / 100;
            ys = (m.y_ppm + 50) / 100;
        }
        if (xs == 0 || ys == 0 || xs > 0xFFFF || ys > 0xFFFF) {
            notes->push_back("the resolution is not kept (out of a JPEG's range)");
        } else {
            unit = u;
            x = xs;
            y = ys;
        }
    } else if (m.aspect_x && m.aspect_y) {
        uint32_t a = m.aspect_x, b = m.aspect_y, p = a, q = b;
        // Euclid's algorithm: p ends as the greatest common divisor, which is not zero because
        // both numbers are not. 4000:3000 is divided by 1000 to 4:3, so that large numbers can fit
        // the 16-bit fields.
        while (q) {
            uint32_t r = p % q;
            p = q;
            q = r;
        }
        a /= p;
        b /= p;
        if (a <= 0xFFFF && b <= 0xFFFF) {
            x = a;
            y = b;
        } else {
            notes->push_back("the pixel aspect ratio is not kept (out of a JPEG's range)");
        }
    }
    // Version 1.1, then unit and densities, then a thumbnail of 0 by 0. JFIF requires this segment
    // directly after SOI, hence before the copied ones.
    segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, (unsigned char)unit, (unsigned char)(x >> 8),
                   (unsigned char)x, (unsigned char)(y >> 8), (unsigned char)y, 0, 0});

    // What is copied of the input's segments, as the libjpeg writer decides.
    std::vector<unsigned char> icc;
    bool icc_in_segments = false, exif_kept = false, xmp_kept = false;
    // A first pass finds out whether the input's segments still say exactly what the metadata
    // says. It has to be finished before copying starts, since an ICC profile may be spread over
    // several segments and can be judged only as a whole.
    for (const picture_meta::jpeg_segment& s : m.jpeg_segments) {
        if (s.marker == 0xE2 && starts_with(s.data, kIccHeader, sizeof kIccHeader) &&
            s.data.size() >= kIccOverhead) {
            icc_in_segments = true;
            icc.insert(icc.end(), s.data.begin() + (long)kIccOverhead, s.data.end());
        }
        if (s.marker == 0xE1 && starts_with(s.data, kExifHeader, sizeof kExifHeader) &&
            std::equal(s.data.begin() + sizeof kExifHeader, s.data.end(), m.exif.begin(), m.exif.end()))
            exif_kept = true;
        if (s.marker == 0xE1 && starts_with(s.data, kXmpHeader, kXmpHeaderSize) &&
            s.data.size() - kXmpHeaderSize == m.xmp.size() &&
            std::equal(m.xmp.begin(), m.xmp.end(), s.data.begin() + (long)kXmpHeaderSize))
            xmp_kept = true;
    }
    // The parts are joined in file order, while m.icc was joined in number order. If the input had
    // them out of order the two differ, and the profile is written anew below.
    const bool icc_kept = icc_in_segments && icc == m.icc;
    // Marks the text entries already present as copied comments, so that the last loop does not
    // write them again.
    std::vector<bool> said(m.text.size(), false);
    for (const picture_meta::jpeg_segment& s : m.jpeg_segments) {
        const std::vector<unsigned char>& d = s.data;
        // The header written above replaces this one. Bytes 12 and 13 are the thumbnail's width
        // and height; both must be nonzero for there to be a thumbnail worth a note.
        if (s.marker == 0xE0 && starts_with(d, "JFIF", 5)) {
            if (d.size() >= 14 && d[12] && d[13])
                notes->push_back("the JFIF thumbnail is not kept (it shows the picture unenhanced)");
            continue;
        }
        if (s.marker == 0xEE && starts_with(d, "Adobe", 5)) {
            // Byte 11 is the colour transform: 0 for none, 1 for Y,Cb,Cr. A decoder trusts it, so
            // a value that does not fit the new coding would give wrong colours.
            unsigned want = gray ? 0 : 1;
            if (d.size() < 12 || d[11] != want) {
                notes->push_back(
                    "the Adobe APP14 segment is not kept (its colour transform "
                    "does not describe the output's coding)");
                continue;
            }
        }
        if (s.marker == 0xE1 && starts_with(d, kExifHeader, sizeof kExifHeader) && !exif_kept) continue;
        // Extended XMP belongs to the main packet, so it goes when that packet no longer matches.
        if (s.marker == 0xE1 && !xmp_kept &&
            (starts_with(d, kXmpHeader, kXmpHeaderSize) ||
             starts_with(d, kXmpExtendedHeader, sizeof kXmpExtendedHeader)))
            continue;
        if (s.marker == 0xE2 && starts_with(d, kIccHeader, sizeof kIccHeader) && !icc_kept) continue;
        if (s.marker == 0xFE) {
            std::string text = comment_text(d);
            // One copied comment accounts for one entry, so two equal comments are matched to two
            // equal entries. A comment that matches no entry is copied all the same.
            for (size_t i = 0; i < m.text.size(); ++i)
                if (!said[i] && m.text[i].keyword == "Comment" && m.text[i].text == text) {
                    said[i] = true;
                    break;
                }
        }
        segment(s.marker, d);
    }
    if (!m.exif.empty() && !exif_kept) {
        // The six header bytes share the segment, which leaves 65527 for the EXIF data. Unlike an
        // ICC profile it has no scheme here for splitting, so larger data is named and left out.
        if (sizeof kExifHeader + m.exif.size() > kMarkerRoom) {
            notes->push_back("the EXIF data is not kept (more than one JPEG marker holds)");
        } else {
            std::vector<unsigned char> d(kExifHeader, kExifHeader + sizeof kExifHeader);
            d.insert(d.end(), m.exif.begin(), m.exif.end());
            segment(0xE1, d);
        }
    }
    if (!m.xmp.empty() && !xmp_kept) {
        if (kXmpHeaderSize + m.xmp.size() > kMarkerRoom) {
            notes->push_back("the XMP data is not kept (more than one JPEG marker holds)");
        } else {
            std::vector<unsigned char> d(kXmpHeader, kXmpHeader + kXmpHeaderSize);
            d.insert(d.end(), m.xmp.begin(), m.xmp.end());
            segment(0xE1, d);
        }
    }
    if (!m.icc.empty() && !icc_kept) {
        // Rounds up: 100000 bytes make two parts, of 65519 and 34481. Number and total are one
        // byte each, hence the limit of 255.
        const size_t parts = (m.icc.size() + kIccRoom - 1) / kIccRoom;
        if (parts > 255) {
            notes->push_back("the ICC profile is not kept (larger than 255 JPEG markers hold)");
        } else {
            for (size_t i = 0; i < parts; ++i) {
                std::vector<unsigned char> d(kIccHeader, kIccHeader + sizeof kIccHeader);
                d.push_back((unsigned char)(i + 1));
                d.push_back((unsigned char)parts);
                size_t from = i * kIccRoom, to = std::min(m.icc.size(), from + kIccRoom);
                d.insert(d.end(), m.icc.begin() + (long)from, m.icc.begin() + (long)to);
                segment(0xE2, d);
            }
        }
    }
    for (size_t i = 0; i < m.text.size(); ++i) {
        if (said[i]) continue;
        std::string c = comment_of(m.text[i]);
        if (c.size() > kMarkerRoom)
            notes->push_back("a text entry of more than 64 KB is not kept (a JPEG comment holds less)");
        else
            segment(0xFE, std::vector<unsigned char>(c.begin(), c.end()));
    }
    return out;
}

// Passes an encoder's output through while replacing its metadata: its ancillary chunks or APP and
// COM segments are dropped, and head_ and tail_ are put in at their places. The input may be cut
// anywhere, even inside a header, since pending_, passing_ and state_ carry over between calls.
// Output is appended to out, and after a failure each later call returns false.
bool container_splicer::take(const unsigned char* data, size_t size, std::vector<unsigned char>* out) {
    if (failed_) return false;
    size_t i = 0;
    while (i < size) {
        // The rest of a chunk or segment whose header has been dealt with. It is copied or
        // discarded in bulk, and may run on over several calls.
        if (passing_ > 0) {
            size_t n = (size_t)std::min<uint64_t>(passing_, size - i);
            if (!dropping_) out->insert(out->end(), data + i, data + i + n);
            passing_ -= n;
            i += n;
            continue;
        }
        if (kind_ == format::png) {
            // State 0: the signature; 1: a chunk header.
            const size_t want = state_ == 0 ? 8 : 8;
            pending_.push_back(data[i++]);
            if (pending_.size() < want) continue;
            if (state_ == 0) {
                // The assignment sets the flag, and its negation is the false to be returned.
                if (std::memcmp(pending_.data(), kPngSignature, 8) != 0) return !(failed_ = true);
                out->insert(out->end(), pending_.begin(), pending_.end());
                state_ = 1;
            } else {
                const char* type = reinterpret_cast<const char*>(pending_.data() + 4);
                // The head goes in before the first IDAT, after IHDR and, if there is one, PLTE.
                // Later IDAT chunks find head_written_ set.
                if (is_type(type, "IDAT") && !head_written_) {
                    out->insert(out->end(), head_.begin(), head_.end());
                    head_written_ = true;
                }
                // The tail must precede IEND. Should no IDAT have come, the head is written here
                // too, so it is not lost.
                if (is_type(type, "IEND") && !tail_written_) {
                    if (!head_written_) out->insert(out->end(), head_.begin(), head_.end());
                    head_written_ = true;
                    out->insert(out->end(), tail_.begin(), tail_.end());
                    tail_written_ = true;
                }
                // Lower case in the type's first letter marks an ancillary chunk. The flag governs
                // the header here and the payload through passing_.
                dropping_ = (pending_[4] & 0x20) != 0;
                if (!dropping_) out->insert(out->end(), pending_.begin(), pending_.end());
                // The data and its four CRC bytes: for an IHDR of 13 bytes, 17 more bytes pass
                // before the next header is read.
                passing_ = (uint64_t)be32(pending_.data()) + 4;
            }
            pending_.clear();
        } else {
            // State 0: SOI; 1: a marker after it; 2: an APP or COM length;
            // 3: everything from the first other marker on.
            if (state_ == 3) {
                out->insert(out->end(), data + i, data + size);
                return true;
            }
            pending_.push_back(data[i++]);
            if (state_ == 0) {
                if (pending_.size() < 2) continue;
                if (pending_[0] != 0xFF || pending_[1] != 0xD8) return !(failed_ = true);
                out->insert(out->end(), pending_.begin(), pending_.end());
                // The new segments follow SOI directly, which puts their JFIF header where it
                // belongs.
                out->insert(out->end(), head_.begin(), head_.end());
                head_written_ = true;
                state_ = 1;
                pending_.clear();
            } else if (state_ == 1) {
                if (pending_.size() < 2) continue;
                if (pending_[0] != 0xFF) return !(failed_ = true);
                unsigned marker = pending_[1];
                if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {
                    // pending_ keeps the two marker bytes, so state 2 waits for four bytes and
                    // finds the length in the last two.
                    state_ = 2;
                } else {
                    out->insert(out->end(), pending_.begin(), pending_.end());
                    pending_.clear();
                    // The first marker that is neither APP nor COM ends the filtering; it and the
                    // rest of the file pass unchanged.
                    state_ = 3;
                }
            } else {
                if (pending_.size() < 4) continue;
                size_t length = (size_t)pending_[2] << 8 | pending_[3];
                if (length < 2) return !(failed_ = true);
                dropping_ = true;
                passing_ = length - 2;
                pending_.clear();
                state_ = 1;
            }
        }
    }
    return true;
}

// True when the output stopped at a boundary and nothing is half read. A PNG must have reached
// IEND with its CRC passed on; a JPEG must have got past its leading segments, so that the head is
// in and coded data has begun.
bool container_splicer::finished_cleanly() const {
    if (failed_ || passing_ != 0 || !pending_.empty()) return false;
    return kind_ == format::png ? tail_written_ : state_ == 3;
}

}  // namespace wic
}  // namespace zel_tool

#if defined(_WIN32)

namespace zel_tool {
namespace wic {

com_scope::com_scope() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, for a thread already initialised in this mode, also counts as success and needs its
    // own CoUninitialize. RPC_E_CHANGED_MODE means the thread uses COM in another mode: it can be
    // used, but this object has nothing to undo.
    owned_ = SUCCEEDED(hr);
    ok_ = owned_ || hr == RPC_E_CHANGED_MODE;  // the thread is in COM already
}

com_scope::~com_scope() {
    if (owned_) CoUninitialize();
}

// COM must be initialised on the thread, as com_scope does. On success the caller holds a
// reference and has to release it; on failure the pointer stays null and the reason is returned.
std::string create_factory(IWICImagingFactory** out) {
    *out = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWICImagingFactory, reinterpret_cast<void**>(out));
    if (FAILED(hr))
        return "the Windows Imaging Component is not available (" + hresult_text(hr) + ")";
    return std::string();
}

std::string hresult_text(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", (unsigned long)hr);
    // Fixed words for the codes a codec is likely to return; others are looked up in the system's
    // message table. The code itself is part of the text either way.
    switch ((unsigned long)hr) {
        case 0x88982F50UL: return std::string("no codec for it, ") + code;
        case 0x88982F51UL: return std::string("image size out of range, ") + code;
        case 0x88982F60UL: return std::string("bad image data, ") + code;
        case 0x88982F61UL: return std::string("bad image header, ") + code;
        case 0x88982F62UL: return std::string("no such frame, ") + code;
        case 0x88982F63UL: return std::string("bad metadata header, ") + code;
        case 0x88982F70UL: return std::string("bad stream data, ") + code;
        case 0x88982F71UL: return std::string("cannot write the stream, ") + code;
        case 0x88982F72UL: return std::string("cannot read the stream (cut off?), ") + code;
        case 0x88982F80UL: return std::string("pixel format not supported, ") + code;
        case 0x88982F81UL: return std::string("operation not supported, ") + code;
        case 0x88982F07UL: return std::string("unknown image format, ") + code;
        case 0x88982F04UL: return std::string("a wrong state of the codec, ") + code;
        case 0x8007000EUL: return std::string("out of memory, ") + code;
        case 0x80070057UL: return std::string("invalid argument, ") + code;
        case 0x80004005UL: return std::string("unspecified failure, ") + code;
        case 0x80004001UL: return std::string("not implemented, ") + code;
        default: break;
    }
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             (DWORD)hr, 0, text, sizeof text, nullptr);
    // System messages end in a full stop and a line break, which would break up the sentence the
    // text is put into.
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.'))
        text[--n] = 0;
    return n ? std::string(text) + ", " + code : std::string("HRESULT ") + code;
}

// Kinds other than PNG and JPEG are taken as TIFF, so a caller must not ask for a kind WIC is not
// meant to write here.
const GUID& container_of(file_kind kind) {
    switch (kind) {
        case file_kind::png: return GUID_ContainerFormatPng;
        case file_kind::jpeg: return GUID_ContainerFormatJpeg;
        default: return GUID_ContainerFormatTiff;
    }
}

namespace {

// A COM stream over a stdio file. Reads and seeks go to the file; writes
// go through the splicer when there is one (which only goes forward).
class stdio_stream : public IStream {
public:
    // Both pointers are borrowed: the stream closes neither, and they must outlive the last
    // reference to it.
    stdio_stream(std::FILE* file, container_splicer* splicer) : file_(file), splicer_(splicer) {}
    virtual ~stdio_stream() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
            *out = static_cast<IStream*>(this);
            // COM's rule is that a pointer handed out carries its own reference, which the
            // receiver releases.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result of the decrement is kept in a local, since the object may be gone when the
        // value is returned.
        LONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return (ULONG)left;
    }
    HRESULT STDMETHODCALLTYPE Read(void* data, ULONG size, ULONG* read) override {
        size_t n = std::fread(data, 1, size, file_);
        if (read) *read = (ULONG)n;
        // A short read at the end of the file is no error and gives S_FALSE with the count; a read
        // fault is told apart by ferror.
        if (n < size && std::ferror(file_)) return STG_E_READFAULT;
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG size, ULONG* written) override {
        if (written) *written = 0;
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        if (splicer_) {
            spliced_.clear();
            if (!splicer_->take(bytes, size, &spliced_)) return STG_E_WRITEFAULT;
            if (!spliced_.empty() && std::fwrite(spliced_.data(), 1, spliced_.size(), file_) != spliced_.size())
                return STG_E_WRITEFAULT;
            // Counts the bytes the encoder handed over, not those that reached the file, which
            // differ once chunks are dropped or added. The encoder must see its own positions, so
            // *written reports the full size as well.
            position_ += size;
        } else if (size && std::fwrite(bytes, 1, size, file_) != size) {
            return STG_E_WRITEFAULT;
        }
        if (written) *written = size;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
        if (splicer_) {
            // Forward-only: a seek that stays where the encoder is, for
            // encoders that ask for their position.
            int64_t target = move.QuadPart;
            // With a splicer the end is where the encoder stands, so both origins count from
            // position_. A seek elsewhere is refused, because bytes already spliced cannot be
            // taken back.
            if (origin == STREAM_SEEK_CUR || origin == STREAM_SEEK_END) target += (int64_t)position_;
            if (target != (int64_t)position_) return STG_E_INVALIDFUNCTION;
            if (now) now->QuadPart = position_;
            return S_OK;
        }
        int whence = origin == STREAM_SEEK_SET ? SEEK_SET : origin == STREAM_SEEK_CUR ? SEEK_CUR
                                                                                      : SEEK_END;
        // The 64-bit calls are needed because long has 32 bits on Windows, which would limit files
        // to 2 GiB.
        if (_fseeki64(file_, move.QuadPart, whence) != 0) return STG_E_SEEKERROR;
        if (now) {
            __int64 at = _ftelli64(file_);
            if (at < 0) return STG_E_SEEKERROR;
            now->QuadPart = (ULONGLONG)at;
        }
        return S_OK;
    }
    // Accepted without effect: the file grows as it is written, and an encoder that announces its
    // size should not fail over it.
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override {
        return std::fflush(file_) == 0 ? S_OK : STG_E_WRITEFAULT;
    }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        if (!stat) return E_POINTER;
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        // With a splicer the size is what the encoder has written so far, in line with Seek;
        // otherwise it is that of the file.
        uint64_t size = position_;
        if (!splicer_ && !file_size_of(file_, &size)) return STG_E_ACCESSDENIED;
        stat->cbSize.QuadPart = size;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

private:
    std::FILE* file_;
    container_splicer* splicer_;
    // A member so that its memory is reused from one Write to the next.
    std::vector<unsigned char> spliced_;
    uint64_t position_ = 0;
    // Starts at 1 for whoever creates the stream: file_stream hands that reference to its caller,
    // whose Release deletes the object once no others remain.
    LONG references_ = 1;
};

}  // namespace

IStream* file_stream(std::FILE* file, container_splicer* splicer) {
    return new stdio_stream(file, splicer);
}

}  // namespace wic
}  // namespace zel_tool

#endif
