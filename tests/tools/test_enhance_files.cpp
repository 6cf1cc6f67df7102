// SPDX-License-Identifier: Apache-2.0
// zel-enhance as a front door: pixel limits, strict decoding, the streamed
// result against the whole-image call, and what the output keeps of what the
// input carries besides its pixels. The PNG and JPEG files are made and read
// back with libpng and libjpeg directly.
#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/test_images.h"
#include "tools/coded_files.h"
#include "tools/tool_harness.h"
#if defined(ZEL_TEST_TIFF)
#include "tools/tiff_files.h"
#endif

using namespace tool_test;

namespace {

using bytes = std::vector<unsigned char>;

// Most significant byte first, as PNG fields and ICC headers have it: 40 is stored as 0, 0, 0, 40.
void put_be32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (24 - 8 * i));
}

// Adds one whole chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// covers type and data, which is why it starts at head + 4.
void append_chunk(bytes* png, const char* type, const bytes& data) {
    unsigned char head[8];
    put_be32(head, (uint32_t)data.size());
    std::memcpy(head + 4, type, 4);
    png->insert(png->end(), head, head + 8);
    png->insert(png->end(), data.begin(), data.end());
    uLong crc = crc32(0, head + 4, 4);
    if (!data.empty()) crc = crc32(crc, data.data(), (uInt)data.size());  // zlib: no data, no CRC
    unsigned char tail[4];
    put_be32(tail, (uint32_t)crc);
    png->insert(png->end(), tail, tail + 4);
}

// A PNG that declares width x height 8-bit RGB pixels and holds `rows` rows
// of zeros, compressed.
bytes png_declaring(uint32_t width, uint32_t height, uint32_t rows) {
    bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytes ihdr(13, 0);
    put_be32(&ihdr[0], width);
    put_be32(&ihdr[4], height);
    // 8 bits a sample and colour type 2, which is R,G,B. The three bytes after them stay 0:
    // standard compression, standard filtering and no interlacing.
    ihdr[8] = 8;
    ihdr[9] = 2;
    append_chunk(&png, "IHDR", ihdr);
    // A row is one filter byte (0, no filter) and width * 3 samples. For 20 x 10 with 6 rows this
    // is 6 * 61 = 366 bytes where the header calls for 610, so the pixel data ends early although
    // zlib stream and CRCs are right.
    bytes raw((size_t)rows * (1 + (size_t)width * 3), 0);
    // compressBound gives the largest size the output can need; compress then sets `size` to what
    // it used, and the buffer is cut to that.
    uLongf size = compressBound((uLong)raw.size());
    bytes idat(size);
    compress(idat.data(), &size, raw.data(), (uLong)raw.size());
    idat.resize(size);
    append_chunk(&png, "IDAT", idat);
    append_chunk(&png, "IEND", {});
    return png;
}

// A small JPEG whose frame header is changed to declare width x height.
bytes jpeg_declaring(uint16_t width, uint16_t height) {
    bytes jpeg = jpeg_bytes(noise_picture(16, 16, 3, 1));
    // The bound keeps i + 8, the last byte written below, inside the file.
    for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
        // FF C0 starts the baseline frame header. Two length bytes and the precision follow, so
        // the height lies at i + 5 and the width at i + 7, high byte first: 65000 is FD E8. The
        // scan data still belongs to the 16 x 16 picture.
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = (unsigned char)(height >> 8);
            jpeg[i + 6] = (unsigned char)height;
            jpeg[i + 7] = (unsigned char)(width >> 8);
            jpeg[i + 8] = (unsigned char)width;
            break;
        }
    }
    return jpeg;
}

// Changes the header only; the pixels stay those of a 4 x 4 bitmap. Called with 4 and 4 it
// therefore gives an intact file, and with other sizes one whose header and data disagree. A
// negative height declares rows stored from the top.
bytes bmp_declaring(int32_t width, int32_t height) {
    zt::bitmap b = zt::make_bitmap(zt::pixel_format::bgr24, 4, 4);
    b.hdr()->biWidth = width;
    b.hdr()->biHeight = height;
    return bmp_bytes(b);
}

// Position of the first occurrence of `text` without its final zero, or npos. The search runs over
// raw bytes and does not follow the chunk structure. For a chunk type it gives the type field, 4
// bytes behind the start of the chunk.
size_t find(const bytes& data, const char* text) {
    size_t n = std::strlen(text);
    for (size_t i = 0; i + n <= data.size(); ++i)
        if (std::memcmp(&data[i], text, n) == 0) return i;
    return std::string::npos;
}

// ---------------------------------------------------------------- chunks and segments

bytes chunk_bytes(const char* type, const bytes& data, bool bad_crc = false) {
    bytes c;
    append_chunk(&c, type, data);
    // XOR with a value other than 0 is sure to change the last CRC byte, so the checksum is wrong
    // whatever the data is.
    if (bad_crc) c.back() ^= 0x5A;
    return c;
}

// Copies by length, so a zero byte inside the string is kept and no final zero is added. The tests
// below build keyword, zero, text this way.
bytes text_of(const std::string& s) { return bytes(s.begin(), s.end()); }

// A complete zlib stream at the highest level, as IDAT and iCCP hold it; the buffer is first made
// as large as compress2 could need and then cut to the size used.
bytes deflated(const bytes& data) {
    uLongf size = compressBound((uLong)data.size());
    bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), (uLong)data.size(), 9), Z_OK);
    out.resize(size);
    return out;
}

// The PNG with `chunks` (whole chunks) put before its first chunk of type
// `before`.
bytes with_chunks(const bytes& png, const char* before, const bytes& chunks) {
    bytes out = png;
    // find() points at the type field, and the length field in front of it belongs to the same
    // chunk, hence the 4 taken off. The PNG must contain `before`. A second call with the same
    // `before` puts its chunks behind those of the first.
    size_t at = find(out, before) - 4;
    out.insert(out.begin() + (ptrdiff_t)at, chunks.begin(), chunks.end());
    return out;
}

// Leaves out length and CRC, so two chunks count as equal when type and data agree.
struct png_chunk_found {
    std::string type;
    bytes data;
};

// Walks the chunks by their length fields without checking the CRCs. A chunk that reaches beyond
// the end of the file ends the list, and what was found up to there is returned.
std::vector<png_chunk_found> chunks_in(const bytes& png) {
    std::vector<png_chunk_found> out;
    // Starts behind the 8-byte signature. A chunk takes 12 bytes besides its data: IHDR at 8 holds
    // 13 bytes, so the next chunk is at 8 + 12 + 13 = 33.
    for (size_t at = 8; at + 12 <= png.size();) {
        size_t length = (size_t)png[at] << 24 | (size_t)png[at + 1] << 16 |
                        (size_t)png[at + 2] << 8 | png[at + 3];
        if (at + 12 + length > png.size()) break;
        out.push_back({std::string(png.begin() + (long)at + 4, png.begin() + (long)at + 8),
                       bytes(png.begin() + (long)at + 8, png.begin() + (long)(at + 8 + length))});
        at += 12 + length;
    }
    return out;
}

// Types in file order with repeats kept, so that a caller can count how often one occurs.
std::vector<std::string> chunk_types(const bytes& png) {
    std::vector<std::string> out;
    for (const png_chunk_found& c : chunks_in(png)) out.push_back(c.type);
    return out;
}

// An 8-bit palette PNG: `colours` R,G,B triples, one index a pixel, tRNS
// alpha values where given, and whole chunks before PLTE and before IDAT.
bytes palette_png(uint32_t width, uint32_t height, const bytes& colours, const bytes& indices,
                  const bytes& alphas = {}, const bytes& before_plte = {},
                  const bytes& before_idat = {}) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytes png(signature, signature + 8);
    bytes ihdr(13, 0);
    put_be32(&ihdr[0], width);
    put_be32(&ihdr[4], height);
    // Colour type 3 with 8 bits: each pixel is one byte that indexes the PLTE entries.
    ihdr[8] = 8;
    ihdr[9] = 3;
    append_chunk(&png, "IHDR", ihdr);
    // The two insertion points exist because PNG orders its chunks: gAMA and sBIT must precede
    // PLTE, while bKGD and hIST must follow it and precede IDAT.
    png.insert(png.end(), before_plte.begin(), before_plte.end());
    append_chunk(&png, "PLTE", colours);
    if (!alphas.empty()) append_chunk(&png, "tRNS", alphas);
    png.insert(png.end(), before_idat.begin(), before_idat.end());
    bytes raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        // Takes `width` indices for each row, so `indices` must hold at least width * height of
        // them. A 4 x 3 picture gives 3 * 5 = 15 bytes before compression.
        raw.insert(raw.end(), indices.begin() + (long)(y * width),
                   indices.begin() + (long)((y + 1) * width));
    }
    append_chunk(&png, "IDAT", deflated(raw));
    append_chunk(&png, "IEND", {});
    return png;
}

// A 4 x 3 picture of four colours, its indices 0..3.
bytes four_colour_png(const bytes& before_plte = {}, const bytes& before_idat = {},
                      unsigned bad_index = 0) {
    // Four R,G,B triples: index 2, for example, is (10, 20, 220), which the background colour test
    // relies on.
    bytes colours = {200, 30, 40, 20, 180, 60, 10, 20, 220, 250, 240, 100};
    bytes indices = {0, 1, 2, 3, 3, 2, 1, 0, 0, 2, 1, 3};
    // 0 stands for no bad index. Otherwise the pixel in row 1, column 1 is changed, and 7 is past
    // the last entry, 3.
    if (bad_index) indices[5] = (unsigned char)bad_index;
    return palette_png(4, 3, colours, indices, {}, before_plte, before_idat);
}

// An ICC profile header of the colour space given (4 characters), for
// pixels that do not fit it.
bytes profile_of_space(const char* space) {
    // Starts from the R,G,B profile and replaces bytes 16 to 19, where an ICC header names the
    // colour space of its data. Shorter names are padded with a space, as in "Lab ".
    bytes p = small_icc_profile(false);
    std::memcpy(&p[16], space, 4);
    return p;
}

// Layout of iCCP: the profile's name, a zero, the compression method (0 is deflate) and the
// compressed profile. The name turns up again in the message expected for a profile that does not
// fit.
bytes iccp_chunk(const bytes& profile) {
    bytes data = text_of("ICC profile");
    data.push_back(0);
    data.push_back(0);  // deflate
    bytes z = deflated(profile);
    data.insert(data.end(), z.begin(), z.end());
    return chunk_bytes("iCCP", data);
}

// Keyword, a zero as separator, then the text up to the end of the chunk with no zero behind it.
// `bad_crc` damages the checksum alone and leaves the text readable.
bytes text_chunk(const std::string& keyword, const std::string& text, bool bad_crc = false) {
    bytes data = text_of(keyword);
    data.push_back(0);
    data.insert(data.end(), text.begin(), text.end());
    return chunk_bytes("tEXt", data, bad_crc);
}

// A JPEG's segments between SOI and SOS: marker and data.
struct jpeg_segment_found {
    unsigned marker;
    bytes data;
    // Lets std::find look for a segment by marker and content together.
    bool operator==(const jpeg_segment_found& o) const {
        return marker == o.marker && data == o.data;
    }
};

// Lists the segments from behind the SOI up to the first scan. It stops at SOS (0xDA), because the
// coded data behind the scan header has no length fields to step by, and at a segment that does
// not fit in the file.
std::vector<jpeg_segment_found> segments_in(const bytes& jpeg) {
    std::vector<jpeg_segment_found> out;
    for (size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF;) {
        unsigned marker = jpeg[at + 1];
        if (marker == 0xDA) break;
        // The length counts its own two bytes, so less than 2 is invalid and the data has length -
        // 2 bytes. For FF FE 00 05 with three data bytes, the data starts at `at` + 4 and the next
        // segment at `at` + 7.
        size_t length = (size_t)jpeg[at + 2] << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size()) break;
        out.push_back({marker, bytes(jpeg.begin() + (long)at + 4,
                                     jpeg.begin() + (long)(at + 2 + length))});
        at += 2 + length;
    }
    return out;
}

// The inverse of what segments_in() reads: marker, length including its own two bytes, data. The
// length has 16 bits, so the data must not exceed 65533 bytes.
bytes segment_bytes(unsigned marker, const bytes& data) {
    bytes s = {0xFF, (unsigned char)marker, (unsigned char)((data.size() + 2) >> 8),
               (unsigned char)(data.size() + 2)};
    s.insert(s.end(), data.begin(), data.end());
    return s;
}

// The JPEG with whole segments put right after its SOI and APP0.
bytes with_segments(const bytes& jpeg, const bytes& segments) {
    bytes out = jpeg;
    size_t at = 2;
    // A JFIF header has to come directly after the SOI, so the new segments go behind it. With the
    // usual APP0 length of 16 the insertion point is 2 + 2 + 16 = 20.
    if (out[2] == 0xFF && out[3] == 0xE0) at += 2 + ((size_t)out[4] << 8 | out[5]);
    out.insert(out.begin() + (ptrdiff_t)at, segments.begin(), segments.end());
    return out;
}

// The start of a JPEG whose frame header names a coding process or
// precision that the reader does not take (`sof` 0xC0..0xCF).
bytes jpeg_frame(unsigned sof, unsigned precision) {
    // SOI, a frame header for 8 x 8 pixels with one component, a scan header, one byte of data and
    // EOI. There are no quantization or Huffman tables, so nothing here could be decoded; the
    // refusal has to come from the process or precision named in the frame header.
    return {0xFF, 0xD8, 0xFF, (unsigned char)sof, 0x00, 0x0B, (unsigned char)precision, 0x00,
            0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01,
            0x00, 0x00, 0x3F, 0x00, 0x00, 0xFF, 0xD9};
}

// The segments a JPEG to JPEG copy keeps as they are.
bytes kept_segments() {
    bytes iptc = text_of("Photoshop 3.0");
    iptc.push_back(0);
    bytes block = text_of("8BIM");
    // An image resource block: its identifier, an empty name, the size 9, nine bytes of data and
    // one zero that pads the data to an even length.
    block.insert(block.end(), {0x04, 0x04, 0, 0, 0, 0, 0, 9, 0x1C, 0x02, 0x78, 0, 4, 'z', 'e', 'l', '!', 0});
    iptc.insert(iptc.end(), block.begin(), block.end());
    bytes extended = text_of("http://ns.adobe.com/xmp/extension/");
    // EXIF, XMP and extended XMP share the marker APP1, and the signature up to this zero byte is
    // what tells them apart.
    extended.push_back(0);
    std::string tail = "0123456789ABCDEF0123456789ABCDEF";  // the GUID
    extended.insert(extended.end(), tail.begin(), tail.end());
    extended.insert(extended.end(), {0, 0, 0, 8, 0, 0, 0, 0});
    std::string more = "<x:more/>";
    extended.insert(extended.end(), more.begin(), more.end());
    bytes ducky = text_of("Ducky");
    ducky.insert(ducky.end(), {0, 1, 0, 4, 0, 0, 0, 60, 0});
    bytes out;
    // The order APP13, APP1, APP12, comment is not sorted by marker, so the test that expects the
    // input's order would notice output written in marker order.
    for (const bytes& s : {segment_bytes(0xED, iptc), segment_bytes(0xE1, extended),
                           segment_bytes(0xEC, ducky), segment_bytes(0xFE, text_of("shot on film"))})
        out.insert(out.end(), s.begin(), s.end());
    return out;
}

// The chunks a PNG to PNG copy keeps as they are, before the image data.
bytes kept_chunks() {
    // The value is gamma times 100000: 0xB18F is 45455, and 100000 / 2.2 rounds to that.
    bytes gama = {0, 0, 0xB1, 0x8F};  // 1/2.2
    bytes chrm(32, 0);  // sRGB's white point and primaries
    // Chromaticities times 100000, x before y, for white, red, green and blue: 31270 stands for
    // 0.3127.
    const uint32_t xy[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    for (int i = 0; i < 8; ++i) put_be32(&chrm[4 * i], xy[i]);
    bytes out;
    // The case of a chunk name's letters carries its properties. zeLk and zeLK both start in lower
    // case, so a reader may skip them; the lower-case last letter of zeLk also says that it may be
    // copied by a program that does not know it.
    for (const bytes& c :
         {chunk_bytes("gAMA", gama), chunk_bytes("cHRM", chrm), chunk_bytes("cICP", {1, 13, 0, 1}),
          chunk_bytes("tIME", {0x07, 0xEA, 12, 18, 2, 30, 0}), text_chunk("Copyright", "(c) zel"),
          chunk_bytes("zeLk", text_of("safe to copy")), chunk_bytes("zeLK", text_of("unsafe"))})
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

// 40 x 30 is 1200 pixels. The limit tests use 1200 as the value that just admits this picture and
// 1199 as the one that refuses it, so a change of size must change them too.
bytes test_png() { return png_bytes(noise_picture(40, 30, 3, 2)); }
// 64 x 48 is 3072 pixels, one more than the limit of 3071 in the refusal table.
bytes test_jpeg() { return jpeg_bytes(noise_picture(64, 48, 3, 3)); }

// Least significant byte first, as BMP header fields and pixel words are stored; put_be32() is the
// counterpart for PNG.
void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

// A bottom-up BMP with a BITMAPV5HEADER: 24-bit B,G,R, or for 4 channels
// 32-bit BI_BITFIELDS B,G,R,A with an alpha mask; its profile after the
// pixels.
bytes bmp_v5_bytes(const coded_picture& p) {
    uint32_t size = p.channels == 4 ? 4 : 3;
    // BMP rows are padded to a multiple of 4 bytes: 29 pixels of 3 bytes take 87 and are stored in
    // 88. The padding stays 0 from the vector's initial value.
    size_t stride = ((size_t)p.width * size + 3) / 4 * 4;
    bytes bits(stride * p.height, 0);
    for (uint32_t y = 0; y < p.height; ++y) {
        // Rows are stored from the bottom, so picture row 0 becomes the last row of the file.
        unsigned char* row = &bits[(p.height - 1 - y) * stride];
        for (uint32_t x = 0; x < p.width; ++x) {
            const unsigned char* s = &p.samples[((size_t)y * p.width + x) * (size_t)p.channels];
            unsigned char* d = row + (size_t)x * size;
            d[0] = s[2], d[1] = s[1], d[2] = s[0];
            if (size == 4) d[3] = s[3];
        }
    }
    bytes block(124, 0);
    put_le32(&block[0], 124);
    put_le32(&block[4], p.width);
    put_le32(&block[8], p.height);
    // One plane, then 24 or 32 bits a pixel. The compression field at 16 is left at 0, BI_RGB,
    // unless there is alpha.
    block[12] = 1;
    block[14] = (unsigned char)(8 * size);
    put_le32(&block[24], p.meta.x_ppm);
    put_le32(&block[28], p.meta.y_ppm);
    // Red, green, blue and alpha mask. The pixel words are little-endian, so the byte order
    // B,G,R,A written above puts blue in the lowest byte and alpha in the highest, as these masks
    // say.
    if (size == 4) {
        put_le32(&block[16], BI_BITFIELDS);
        put_le32(&block[40], 0x00FF0000u);
        put_le32(&block[44], 0x0000FF00u);
        put_le32(&block[48], 0x000000FFu);
        put_le32(&block[52], 0xFF000000u);
    }
    bytes file = bmp_bytes(block, bits);
    // Field offsets count from the info header, which starts behind the 14-byte file header. The
    // profile's own offset counts from there too, hence the 14 taken off. It has to be set before
    // the profile is added, while file.size() is still the place where the profile will start.
    if (!p.meta.icc.empty()) {
        put_le32(&file[14 + 56], 0x4D424544);  // 'MBED'
        put_le32(&file[14 + 112], (uint32_t)file.size() - 14);
        put_le32(&file[14 + 116], (uint32_t)p.meta.icc.size());
        file.insert(file.end(), p.meta.icc.begin(), p.meta.icc.end());
    }
    return file;
}

// ---------------------------------------------------------------- refused input

struct refusal_case {
    // Becomes part of the test's name, so it must be unique in its table and consist of letters,
    // digits and underscores.
    const char* name;
    // A function and not the bytes themselves: the file is made when its test runs, not when the
    // table is built.
    std::function<bytes()> input;
    const char* input_name;
    std::vector<std::string> options;
    const char* message;
};

// GoogleTest calls this to show the parameter. Without it the struct would be printed as raw
// bytes.
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

// The PNG with a wrong zlib checksum at the end of its image data (the
// IDAT chunk's CRC made right).
bytes png_with_bad_adler() {
    bytes p = test_png();
    size_t at = find(p, "IDAT");
    // Reads the chunk's length from the four bytes in front of its type. The image data must lie
    // in a single IDAT chunk here, or the last byte of the first one would not be the end of the
    // zlib stream.
    uint32_t length = (uint32_t)p[at - 4] << 24 | p[at - 3] << 16 | p[at - 2] << 8 | p[at - 1];
    // The zlib stream ends in its Adler-32 checksum, so this flips one bit of the checksum and
    // touches no pixel data. The CRC is then made again over type and data, which leaves the zlib
    // checksum as the single fault.
    p[at + 4 + length - 1] ^= 0x01;
    uLong crc = crc32(0, &p[at], 4 + length);
    put_be32(&p[at + 4 + length], (uint32_t)crc);
    return p;
}

// The header of a four-component JPEG (CMYK, as no Adobe segment says
// otherwise), up to its first scan.
bytes cmyk_jpeg_header() {
    // The frame header is 20 bytes long: 8 for the fixed fields and 3 for each of four components.
    // It declares 8 x 8 pixels of 8 bits.
    bytes j = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x14, 0x08, 0x00, 0x08, 0x00, 0x08, 0x04};
    for (unsigned char c = 1; c <= 4; ++c) j.insert(j.end(), {c, 0x11, 0x00});
    // The scan header names all four components and is 6 + 2 * 4 = 14 bytes long. No tables are
    // defined, so the file is of use only for what its headers say.
    j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x0E, 0x04, 1, 0, 2, 0, 3, 0, 4, 0, 0x00, 0x3F, 0x00});
    j.insert(j.end(), {0x00, 0x00, 0xFF, 0xD9});
    return j;
}

// One row for each refused input: how the file is made, its name, extra options and the text
// expected in the message. Where the detail in brackets is left open, the message ends at "(".
std::vector<refusal_case> refusal_cases() {
    return {
        // Declared sizes beyond the pixel limit, refused from the header.
        {"png_100000_square", [] { return png_declaring(100000, 100000, 40); }, "in.png", {},
         "image too large (100000 x 100000 pixels, more than the limit of 200000000"},
        {"jpeg_65000_square", [] { return jpeg_declaring(65000, 65000); }, "in.jpg", {},
         "image too large (65000 x 65000 pixels"},
        {"bmp_100000_square", [] { return bmp_declaring(100000, -100000); }, "in.bmp", {},
         "image too large (100000 x 100000 pixels"},
        {"bmp_no_columns_too_many_rows", [] { return bmp_declaring(0, -300); }, "in.bmp",
         {"--max-pixels", "200"}, "image too large (0 x 300 pixels"},
        {"png_chunk_declaring_2_gb",
         [] {
             bytes p = test_png();
             // An iTXt chunk header before IDAT that declares 2 GB of text.
             bytes chunk = {0x78, 0x00, 0x00, 0x00, 'i', 'T', 'X', 't', 'X', 'M', 'L'};
             // Goes in front of the length field of IDAT, so the rest of the file lies where the
             // data of the new chunk should be. Its length, 0x78000000, is 2013265920, the number
             // that the message names.
             p.insert(p.begin() + (ptrdiff_t)find(p, "IDAT") - 4, chunk.begin(), chunk.end());
             return p;
         },
         "in.png", {}, "not a valid PNG (iTXt: a chunk of 2013265920 bytes where the file holds"},
        {"png_over_a_chosen_limit", test_png, "in.png", {"--max-pixels", "1199"},
         "image too large (40 x 30 pixels, more than the limit of 1199"},
        {"jpeg_over_a_chosen_limit", test_jpeg, "in.jpg", {"--max-pixels", "3071"},
         "more than the limit of 3071"},
        {"bmp_over_a_chosen_limit", [] { return bmp_declaring(4, 4); }, "in.bmp",
         {"--max-pixels", "15"}, "image too large (4 x 4 pixels"},
        // Damaged data: pixels would be lost.
        {"jpeg_cut_in_half",
         [] {
             bytes j = test_jpeg();
             // Cuts the file inside the coded data. The lenient table uses the same cut and
             // expects a picture and a note instead.
             j.resize(j.size() / 2);
             return j;
         },
         "in.jpg", {}, "not a valid JPEG (Premature end of JPEG file)"},
        {"jpeg_bytes_before_a_marker",
         [] {
             bytes j = test_jpeg();
             for (size_t i = 2; i + 1 < j.size(); ++i)
                 if (j[i] == 0xFF && j[i + 1] == 0xC0) {
                     // Three bytes, none of them FF, in front of the frame header: a reader that
                     // looks for the next marker has to skip them, which is the count that the
                     // message gives.
                     j.insert(j.begin() + (ptrdiff_t)i, {0x12, 0x34, 0x56});
                     break;
                 }
             return j;
         },
         "in.jpg", {}, "not a valid JPEG (Corrupt JPEG data: 3 extraneous bytes"},
        {"png_cut_in_half",
         [] {
             bytes p = test_png();
             p.resize(p.size() / 2);
             return p;
         },
         "in.png", {}, "not a valid PNG ("},
        {"png_idat_checksum_wrong",
         [] {
             bytes p = test_png();
             size_t at = find(p, "IDAT");
             uint32_t length = (uint32_t)p[at - 4] << 24 | p[at - 3] << 16 | p[at - 2] << 8 | p[at - 1];
             // Damages the first byte of the CRC behind the image data and leaves the zlib stream
             // intact, the opposite of png_with_bad_adler().
             p[at + 4 + length] ^= 0x55;
             return p;
         },
         "in.png", {}, "not a valid PNG (IDAT: CRC error)"},
        {"png_without_its_end",
         [] {
             bytes p = test_png();
             // The IEND chunk has no data and so takes 12 bytes: length, type and CRC. The pixels
             // before it are complete.
             p.resize(p.size() - 12);
             return p;
         },
         "in.png", {}, "not a valid PNG ("},
        {"png_rows_missing", [] { return png_declaring(20, 10, 6); }, "in.png", {},
         "not a valid PNG ("},
        {"png_zlib_checksum_wrong", png_with_bad_adler, "in.png", {},
         "not a valid PNG (IDAT: incorrect data check)"},
        {"png_palette_index_past_the_palette", [] { return four_colour_png({}, {}, 7); },
         "in.png", {}, "not a valid PNG (a pixel indexes colour 7 of a palette of 4)"},
        // Lines about labels go with the output that is not written.
        {"png_damaged_label_and_pixels",
         [] {
             // Two calls put a tEXt chunk with a wrong CRC and an sBIT chunk before the damaged
             // image data. Each would give a line of its own for a picture that could be written.
             bytes p = with_chunks(png_with_bad_adler(), "IDAT", text_chunk("Title", "x", true));
             return with_chunks(p, "IDAT", chunk_bytes("sBIT", {5, 5, 5}));
         },
         "in.png", {}, "not a valid PNG (IDAT: incorrect data check)"},
        {"png_unknown_critical_chunk",
         [] { return with_chunks(test_png(), "IDAT", chunk_bytes("ZELA", {1})); }, "in.png", {},
         "unsupported PNG (a critical chunk ZELA that this reader does not know)"},
        // Valid files of kinds the reader does not take: named as such.
        {"jpeg_12_bit", [] { return jpeg_frame(0xC1, 12); }, "in.jpg", {},
         "12-bit JPEG samples are not supported"},
        {"jpeg_lossless", [] { return jpeg_frame(0xC3, 8); }, "in.jpg", {},
         "lossless JPEG (SOF3) is not supported"},
        {"jpeg_hierarchical", [] { return jpeg_frame(0xC5, 8); }, "in.jpg", {},
         "hierarchical JPEG (SOF5) is not supported"},
        {"jpeg_cmyk", cmyk_jpeg_header, "in.jpg", {}, "CMYK JPEGs are not supported"},
    };
}

class Refused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refused, WithOneLineNamingTheFileAndNoOutput) {
    const refusal_case& c = GetParam();
    // The input is made here, once for each case, and passed on with three output names, one for
    // each of PNG, BMP and JPEG.
    expect_refused(c.input(), c.input_name, c.options, c.message, {"out.png", "out.bmp", "out.jpg"});
}

// The last argument names each test after its case, so a failure shows which row of the table it
// came from and a single row can be run by name.
INSTANTIATE_TEST_SUITE_P(Table, Refused, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<refusal_case>& info) {
                             return std::string(info.param.name);
                         });

// The limit admits a picture of exactly its size, and can be lifted; the
// lenient reader decodes damaged data as far as it goes, and says so.
struct admitted_case {
    const char* name;
    std::function<bytes()> input;
    const char* input_name;
    std::vector<std::string> options;
    const char* note;  // expected on standard error, or ""
};

void PrintTo(const admitted_case& c, std::ostream* os) { *os << c.name; }

class Admitted : public ::testing::TestWithParam<admitted_case> {};

TEST_P(Admitted, IsEnhanced) {
    const admitted_case& c = GetParam();
    scratch_dir dir;
    write_file(dir.path(c.input_name), c.input());
    std::vector<std::string> args = {dir.path(c.input_name), dir.path("out.png")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    run_result r = run_tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A row with a note needs it somewhere in the messages; a row without one demands that the
    // tool says nothing.
    if (*c.note) {
        EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
    coded_picture out;
    // This checks that the output is a readable PNG, not what its pixels are; the value of the
    // pixels is the subject of later tests.
    ASSERT_TRUE(read_png(dir.path("out.png"), &out));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Admitted,
    ::testing::Values(
        admitted_case{"png_at_the_limit", test_png, "in.png", {"--max-pixels", "1200"}, ""},
        admitted_case{"bmp_at_the_limit", [] { return bmp_declaring(4, 4); }, "in.bmp",
                      {"--max-pixels", "16"}, ""},
        admitted_case{"limit_lifted", test_jpeg, "in.jpg", {"--max-pixels", "unlimited"}, ""},
        admitted_case{"jpeg_cut_in_half_leniently",
                      [] {
                          bytes j = test_jpeg();
                          // The same damage as in the refusal table, so the two rows together show
                          // that --lenient alone makes the difference.
                          j.resize(j.size() / 2);
                          return j;
                      },
                      "in.jpg", {"--lenient"}, "damaged image data, decoded as far as it goes"},
        admitted_case{"png_without_its_end_leniently",
                      [] {
                          bytes p = test_png();
                          // All pixels come before the 12 bytes of IEND removed here, so the
                          // expected note speaks of damage after the pixels and not of damaged
                          // image data.
                          p.resize(p.size() - 12);
                          return p;
                      },
                      "in.png", {"--lenient"}, "damaged data after the pixels is ignored (cut off)"},
        // The checksum follows the last row's data: the rows are complete.
        admitted_case{"png_zlib_checksum_wrong_leniently", png_with_bad_adler, "in.png",
                      {"--lenient"}, ""},
        admitted_case{"png_palette_index_past_the_palette_leniently",
                      [] { return four_colour_png({}, {}, 7); }, "in.png", {"--lenient"},
                      "1 pixel indexes past the end of the 4-colour palette (shown black)"}),
    [](const ::testing::TestParamInfo<admitted_case>& info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------- streaming

// The streamed run (the default) writes the same bytes as the whole-image
// call: on the reduced path (longer side over 1000) and at full resolution,
// in both row orders and several pixel formats.
struct stream_case {
    const char* name;
    std::function<bytes()> input;
    const char* input_name;
    const char* output_name;
    std::vector<std::string> options;
    // Value of --api for the run to compare with. The rows that pass --rect use "ex2"; the others
    // use "ex" or "alloc".
    const char* whole_api;
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

// Noise from a fixed seed, so repeated calls give the same file. A negative height makes the rows
// top-down.
bytes bmp_of(zt::pixel_format f, int32_t width, int32_t height) {
    return bmp_bytes(zt::make_bitmap(f, width, height, zt::pattern::noise, 11));
}

class StreamedRun : public ::testing::TestWithParam<stream_case> {};

// Runs the tool twice on one input with the same options and compares the two files. The outputs
// differ in the first letter of their names, sout.bmp and wout.bmp, so the second run does not
// replace the first.
TEST_P(StreamedRun, EqualsTheWholeImageCallByteForByte) {
    const stream_case& c = GetParam();
    scratch_dir dir;
    write_file(dir.path(c.input_name), c.input());
    std::vector<std::string> streamed = {dir.path(c.input_name), dir.path(std::string("s") + c.output_name)};
    // Only this run gets --api; the other keeps the default, which is the streamed way. Anything
    // else added to one list must go into both, or the comparison would mean nothing.
    std::vector<std::string> whole = {dir.path(c.input_name), dir.path(std::string("w") + c.output_name),
                                      "--api", c.whole_api};
    streamed.insert(streamed.end(), c.options.begin(), c.options.end());
    whole.insert(whole.end(), c.options.begin(), c.options.end());
    run_result s = run_tool(streamed);
    ASSERT_EQ(s.exit_code, 0) << s.err;
    run_result w = run_tool(whole);
    ASSERT_EQ(w.exit_code, 0) << w.err;
    bytes a = read_file(dir.path(std::string("s") + c.output_name));
    bytes b = read_file(dir.path(std::string("w") + c.output_name));
    // Two empty results would be equal too, so one of them is first checked to hold something.
    ASSERT_FALSE(a.empty());
    // Compared as a bool, so that a failure does not print the contents of two large files.
    EXPECT_TRUE(a == b);
}

// Rows with a side of more than 1000 pixels, such as 1203 x 905 or 47 x 2100, take the reduced
// path, and ones like 13 x 10 or 700 x 9 the full one. The rectangles have odd edges and lie
// inside the page, so they begin and end off any even boundary.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamedRun,
    ::testing::Values(
        stream_case{"bgr24_bottom_up_reduced",
                    [] { return bmp_of(zt::pixel_format::bgr24, 1203, 905); }, "in.bmp",
                    "out.bmp", {}, "ex"},
        stream_case{"bgr24_top_down_tall_reduced",
                    [] { return bmp_of(zt::pixel_format::bgr24, 47, -2100); }, "in.bmp",
                    "out.bmp", {}, "ex"},
        stream_case{"zel32_top_down_small", [] { return bmp_of(zt::pixel_format::zel32, 13, -10); },
                    "in.bmp", "out.bmp", {}, "ex"},
        stream_case{"rgb24_bottom_up_full", [] { return bmp_of(zt::pixel_format::rgb24, 700, 9); },
                    "in.bmp", "out.bmp", {}, "alloc"},
        stream_case{"as_bitfields565_reduced",
                    [] { return bmp_of(zt::pixel_format::bgr24, 1100, 700); }, "in.bmp", "out.bmp",
                    {"--as", "bitfields565-topdown"}, "ex"},
        stream_case{"rect_of_a_reduced_page",
                    [] { return bmp_of(zt::pixel_format::bgrx32, 1500, 1200); }, "in.bmp",
                    "out.bmp", {"--rect", "100,37,1401,1150"}, "ex2"},
        stream_case{"bmp_alpha_rect_of_a_reduced_page",
                    [] { return bmp_v5_bytes(noise_picture(1500, 1200, 4, 8)); }, "in.bmp",
                    "out.bmp", {"--rect", "99,37,1400,1150"}, "ex2"},
        stream_case{"png_rgba_to_bmp_reduced",
                    [] { return png_bytes(noise_picture(1030, 1024, 4, 9)); }, "in.png",
                    "out.bmp", {}, "ex"},
        stream_case{"png_gray_alpha_to_bmp_small",
                    [] { return png_bytes(noise_picture(35, 22, 2, 10)); }, "in.png", "out.bmp",
                    {}, "ex"},
        stream_case{"png_rgba_reduced",
                    [] { return png_bytes(noise_picture(1030, 1024, 4, 5)); }, "in.png", "out.png",
                    {}, "ex"},
        stream_case{"png_gray_small", [] { return png_bytes(noise_picture(33, 21, 1, 6)); },
                    "in.png", "out.png", {}, "ex"},
        stream_case{"jpeg_reduced", [] { return jpeg_bytes(noise_picture(1210, 1005, 3, 7)); },
                    "in.jpg", "out.jpg", {}, "ex"}
#if defined(ZEL_TEST_TIFF)
        ,
        stream_case{"tiff_lzw_strips_reduced",
                    [] {
                        tiff_page p;
                        p.picture = noise_picture(1100, 730, 3, 12);
                        p.layout.compression = 5;  // LZW
                        // Predictor 2 stores each sample as the difference from its left
                        // neighbour, so the reader has to add up each row after undoing LZW.
                        p.layout.predictor = 2;
                        return tiff_bytes({p});
                    },
                    "in.tif", "out.tif", {}, "ex"},
        stream_case{"tiff_rgba_separate_tiles_reduced_rect",
                    [] {
                        tiff_page p;
                        p.picture = noise_picture(1030, 1024, 4, 13);
                        p.layout.compression = 8;  // Deflate
                        p.layout.separate = true;
                        // 1030 pixels need 17 tiles of 64 across, the last with just 6 columns in
                        // use, while 1024 rows fill 16 tiles exactly. With `separate`, each
                        // channel has its own set of tiles.
                        p.layout.tile = 64;
                        return tiff_bytes({p});
                    },
                    "in.tif", "out.tif", {"--rect", "3,70,1001,1010"}, "ex2"},
        stream_case{"tiff_pages_to_tiff",
                    [] {
                        // The first page is 1020 pixels wide and takes the reduced path, the
                        // second is 90 x 40 and does not, so one run has to handle both.
                        // Compression, channels and layout differ between them as well.
                        tiff_page a, b;
                        a.picture = noise_picture(1020, 300, 3, 14);
                        a.layout.compression = 8;
                        b.picture = noise_picture(90, 40, 1, 15);
                        b.layout.compression = 5;
                        b.layout.tile = 32;
                        return tiff_bytes({a, b});
                    },
                    "in.tif", "out.tif", {}, "ex"},
        stream_case{"tiff_jpeg_to_png_reduced",
                    [] {
                        tiff_page p;
                        p.picture = noise_picture(1024, 640, 3, 16);
                        p.layout.compression = 7;  // JPEG
                        p.layout.ycbcr = true;
                        // 640 rows in strips of 64 make ten JPEG-coded strips.
                        p.layout.rows_per_strip = 64;
                        return tiff_bytes({p});
                    },
                    "in.tif", "out.png", {}, "ex"}
#endif
        ),
    [](const ::testing::TestParamInfo<stream_case>& info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------- nothing lost

struct carry_case {
    const char* name;
    // "png", "png16", "png_late", "png_labels" (with kept_chunks()), "jpg",
    // "jpg_segments" (with kept_segments()), "jpg_big_icc" (a 100000-byte profile) or "bmp"
    const char* input_kind;
    // 1 gray, 2 gray and alpha, 3 colour, 4 colour and alpha, as elsewhere in these tests.
    int channels;            // of the input picture
    bool meta;               // the input carries a profile, EXIF, XMP and 300 dpi
    const char* output_kind;  // "png", "jpg" or "bmp"
    int output_channels;      // of the output (a BMP: 1 gray palette, 3 B,G,R, 4 with alpha)
    bool keeps_blocks;        // profile, EXIF and XMP kept (a BMP: the profile, all it can hold)
    bool keeps_resolution;
    // Complete: the test compares the number of lines on standard error with the length of this
    // list, so a note missing here fails as much as one too many.
    std::vector<const char*> notes;  // expected on standard error
};

void PrintTo(const carry_case& c, std::ostream* os) { *os << c.name; }

// 300 / 0.0254 = 11811.02, rounded. PNG and BMP both store the resolution per metre as a whole
// number.
constexpr uint32_t k300Dpi = 11811;  // pixels per metre

coded_picture carry_input(const carry_case& c) {
    // 29 pixels make rows of 87 bytes in a 24-bit BMP, which need padding, so a mistake in the row
    // length would show.
    coded_picture p = noise_picture(29, 17, c.channels, 21);
    if (c.meta) {
        // The argument is true for gray pictures, with or without alpha, so that the profile fits
        // the pixels and is not dropped for that reason.
        p.meta.icc = small_icc_profile(c.channels <= 2);
        // Orientation 6 asks a viewer to turn the picture. The test expects width and height
        // unchanged and the EXIF block kept, so the turn is left to the viewer.
        p.meta.exif = orientation_exif(6);
        p.meta.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
        p.meta.x_ppm = p.meta.y_ppm = k300Dpi;
    }
    if (std::string(c.input_kind) == "jpg_big_icc") {
        // A profile of 100000 bytes: split over two APP2 markers.
        p.meta.icc.resize(100000);
        // The start of the real profile is left in place and the bytes from 400 on are filled with
        // a changing pattern.
        for (size_t i = 400; i < p.meta.icc.size(); ++i) p.meta.icc[i] = (unsigned char)(i * 131 + 7);
        // An ICC profile begins with its own size, which has to agree with the new length.
        put_be32(p.meta.icc.data(), 100000);
    }
    return p;
}

// The PNG with its eXIf and iTXt chunks moved behind the image data, as
// some writers place them.
bytes trailing_meta_png(const bytes& png) {
    // Three collectors: what stays in front (signature included), what moves, and the end chunk.
    // Joined in that order they put EXIF and text between the image data and IEND. The chunks are
    // copied whole, so their CRCs stay right.
    bytes front(png.begin(), png.begin() + 8), moved, end;
    for (size_t at = 8; at + 12 <= png.size();) {
        size_t length = (size_t)png[at] << 24 | (size_t)png[at + 1] << 16 |
                        (size_t)png[at + 2] << 8 | png[at + 3];
        std::string type(png.begin() + (long)at + 4, png.begin() + (long)at + 8);
        bytes& to = type == "eXIf" || type == "iTXt" ? moved : type == "IEND" ? end : front;
        to.insert(to.end(), png.begin() + (long)at, png.begin() + (long)(at + 12 + length));
        at += 12 + length;
    }
    // Without a chunk to move, the file would be an ordinary PNG and the test would check nothing
    // new.
    EXPECT_FALSE(moved.empty());
    front.insert(front.end(), moved.begin(), moved.end());
    front.insert(front.end(), end.begin(), end.end());
    return front;
}

// Picks the writer for the kind of input. "jpg_big_icc" needs no writer of its own, because
// carry_input() has already put the large profile into the picture. Any kind not named here
// becomes a BMP.
bytes carry_file(const carry_case& c, const coded_picture& p) {
    std::string kind = c.input_kind;
    if (kind == "png") return png_bytes(p);
    if (kind == "png_late") return trailing_meta_png(png_bytes(p));
    if (kind == "png16") return png_bytes(p, 16);
    if (kind == "png_labels") return with_chunks(png_bytes(p), "IDAT", kept_chunks());
    if (kind == "jpg") return jpeg_bytes(p);
    if (kind == "jpg_segments") return with_segments(jpeg_bytes(p), kept_segments());
    if (kind == "jpg_big_icc") return jpeg_bytes(p);
    return bmp_v5_bytes(p);
}

// The output's picture and metadata (a BMP's profile and resolution).
coded_picture read_output(const carry_case& c, const std::string& path) {
    // Brings the three output formats into one shape, rows from the top and colours as R,G,B, so
    // that the test can compare them with the input in the same way.
    coded_picture out;
    std::string kind = c.output_kind;
    if (kind == "png") {
        EXPECT_TRUE(read_png(path, &out));
    } else if (kind == "jpg") {
        EXPECT_TRUE(read_jpeg(path, &out));
    }
    if (kind == "bmp") {
        bmp_extras x;
        zt::bitmap b = read_bmp(path, &x);
        // A BMP that could not be read gives an empty picture, and the size checks in the test
        // then fail.
        if (b.header.empty() || b.bits.empty()) return out;
        const BITMAPINFOHEADER* h = b.hdr();
        out.width = (uint32_t)h->biWidth;
        out.height = (uint32_t)(h->biHeight < 0 ? -h->biHeight : h->biHeight);
        out.meta.x_ppm = (uint32_t)h->biXPelsPerMeter;
        out.meta.y_ppm = (uint32_t)h->biYPelsPerMeter;
        out.meta.icc = x.icc;
        size_t stride = (size_t)zt::stride_of(h->biBitCount, h->biWidth);
        if (h->biBitCount == 8) {
            // Gray palette: the samples are the indices.
            out.channels = 1;
            for (uint32_t y = 0; y < out.height; ++y) {
                // A bottom-up file of 17 rows has picture row 0 in stored row 16; a negative
                // height means that the stored order is already from the top.
                size_t stored = h->biHeight < 0 ? y : out.height - 1 - y;
                const unsigned char* row = b.bits.data() + stored * stride;
                out.samples.insert(out.samples.end(), row, row + out.width);
            }
            // 256 entries of 4 bytes. The loop checks the first byte of each entry against its
            // index, which is what allows the indices above to be taken as gray values.
            EXPECT_EQ(x.table.size(), 1024u);
            for (unsigned v = 0; v < 256 && 4 * v < x.table.size(); ++v)
                EXPECT_EQ(x.table[4 * v], v) << "palette entry " << v;
            return out;
        }
        // B,G,R (BI_RGB), or B,G,R,A words under masks.
        picture colours = picture_of(b);
        // Only these two masks are expected, because the alpha is read below as the fourth byte of
        // each pixel, which holds for a mask of the top 8 bits alone.
        EXPECT_TRUE(x.alpha_mask == 0 || x.alpha_mask == 0xFF000000u) << std::hex << x.alpha_mask;
        out.channels = x.alpha_mask ? 4 : 3;
        for (uint32_t y = 0; y < out.height; ++y) {
            size_t stored = h->biHeight < 0 ? y : out.height - 1 - y;
            for (uint32_t x0 = 0; x0 < out.width; ++x0) {
                const unsigned char* rgb = &colours.rgb[((size_t)y * out.width + x0) * 3];
                out.samples.insert(out.samples.end(), rgb, rgb + 3);
                // `colours` is indexed from the top, while b.bits is in file order, so the alpha
                // needs the stored row where the colours use y.
                if (out.channels == 4) out.samples.push_back(b.bits[stored * stride + 4 * x0 + 3]);
            }
        }
    }
    return out;
}

// The samples of channel `c` of every pixel.
bytes channel(const coded_picture& p, int c) {
    bytes out;
    // Starts at the channel and steps over whole pixels: channel 3 of R,G,B,A takes samples 3, 7,
    // 11 and so on.
    for (size_t i = (size_t)c; i < p.samples.size(); i += (size_t)p.channels)
        out.push_back(p.samples[i]);
    return out;
}

class Carried : public ::testing::TestWithParam<carry_case> {};

// Runs the tool once on the input and then compares messages, size, metadata, alpha,
// format-specific labels and at last the colours. Most checks are of the EXPECT kind, so one run
// can show several differences at once.
TEST_P(Carried, WhereTheOutputCanHoldItAndSaysWhereNot) {
    const carry_case& c = GetParam();
    scratch_dir dir;
    coded_picture in = carry_input(c);
    std::string in_kind = c.input_kind;
    // The kinds "png16", "png_late" and "png_labels" share their first three letters with "png",
    // and the JPEG kinds likewise, so a prefix is enough to choose the file name's extension.
    bool png_in = in_kind.compare(0, 3, "png") == 0;
    bool jpeg_in = in_kind.compare(0, 3, "jpg") == 0;
    std::string input = dir.path("in." + (png_in ? std::string("png") : jpeg_in ? "jpg" : in_kind));
    std::string output = dir.path(std::string("out.") + c.output_kind);
    write_file(input, carry_file(c, in));
    run_result r = run_tool({input, output});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The exact number of lines is part of the test: a loss that is reported twice, or an
    // unexpected message, fails even if all the notes are found.
    EXPECT_EQ(line_count(r.err), c.notes.size()) << r.err;
    for (const char* note : c.notes) EXPECT_NE(r.err.find(note), std::string::npos) << r.err;

    coded_picture out = read_output(c, output);
    EXPECT_EQ(out.width, in.width);
    EXPECT_EQ(out.height, in.height);
    EXPECT_EQ(out.channels, c.output_channels);
    EXPECT_EQ(out.bit_depth, 8);
    coded_meta carried = in.meta;  // what the input file holds
    // bmp_v5_bytes() stores the profile and the resolution but no EXIF or XMP, so these cannot be
    // expected in the output.
    if (std::string(c.input_kind) == "bmp") {
        carried.exif.clear();
        carried.xmp.clear();
    }
    const coded_meta none;
    bool bmp_out = std::string(c.output_kind) == "bmp";
    EXPECT_EQ(out.meta.icc, c.keeps_blocks ? carried.icc : none.icc);
    EXPECT_EQ(out.meta.exif, c.keeps_blocks && !bmp_out ? carried.exif : none.exif);
    EXPECT_EQ(out.meta.xmp, c.keeps_blocks && !bmp_out ? carried.xmp : none.xmp);
    EXPECT_EQ(out.meta.x_ppm, c.keeps_resolution ? in.meta.x_ppm : 0u);
    EXPECT_EQ(out.meta.y_ppm, c.keeps_resolution ? in.meta.y_ppm : 0u);

    // Alpha passes through unchanged.
    if (c.output_channels == 2 || c.output_channels == 4) {
        // Alpha is the last channel on both sides, but its index can differ: from a gray and alpha
        // PNG to a BMP it moves from channel 1 to channel 3.
        EXPECT_EQ(channel(out, c.output_channels - 1), channel(in, c.channels - 1));
    }

    // A gray picture is enhanced as the neutral colour picture R = G = B = g
    // whose green channel is the result; a picture with alpha as the picture
    // without it.
    // What only PNG or only JPEG holds: kept as it is within the format,
    // mapped (text) or named (the rest, in the notes above) across.
    bytes out_file = read_file(output);
    std::string out_kind = c.output_kind;
    // Eight bytes in the place of a PNG signature, because chunks_in() starts reading behind one.
    bytes labels = {0, 0, 0, 0, 0, 0, 0, 0};
    bytes kept = kept_chunks();
    labels.insert(labels.end(), kept.begin(), kept.end());
    if (in_kind == "png_labels" && out_kind == "png") {
        std::vector<png_chunk_found> out_chunks = chunks_in(out_file);
        for (const png_chunk_found& k : chunks_in(labels)) {
            bool found = false;
            for (const png_chunk_found& o : out_chunks) found = found || (o.type == k.type && o.data == k.data);
            // One comparison for both directions: all the added chunks must be found unchanged
            // except zeLK, which must be missing.
            EXPECT_EQ(found, k.type != "zeLK") << k.type;
        }
    }
    if (in_kind == "png_labels" && out_kind == "jpg") {
        // A JPEG comment has no keyword field, so the keyword is expected in front of the text,
        // with a colon and a space between them.
        jpeg_segment_found comment{0xFE, text_of("Copyright: (c) zel")};
        std::vector<jpeg_segment_found> out_segments = segments_in(out_file);
        EXPECT_NE(std::find(out_segments.begin(), out_segments.end(), comment), out_segments.end());
    }
    if (in_kind == "jpg_segments" && out_kind == "jpg") {
        // In the order the input had them.
        bytes soi = {0xFF, 0xD8};
        bytes segments = kept_segments();
        soi.insert(soi.end(), segments.begin(), segments.end());
        std::vector<jpeg_segment_found> out_segments = segments_in(out_file);
        auto at = out_segments.begin();
        for (const jpeg_segment_found& k : segments_in(soi)) {
            // Each search goes on from the last hit, which is what checks the order. Other
            // segments may lie between them. After a miss `at` is the end, so the searches that
            // follow fail as well.
            at = std::find(at, out_segments.end(), k);
            EXPECT_NE(at, out_segments.end()) << std::hex << k.marker;
        }
    }
    if (in_kind == "jpg_segments" && out_kind == "png") {
        std::vector<png_chunk_found> out_chunks = chunks_in(out_file);
        // In the other direction the text of the JPEG comment gets the keyword "Comment", with the
        // zero byte that a tEXt chunk has between the two.
        bytes comment = text_of(std::string("Comment") + '\0' + "shot on film");
        bool found = false;
        for (const png_chunk_found& o : out_chunks) found = found || (o.type == "tEXt" && o.data == comment);
        EXPECT_TRUE(found);
    }

    // JPEG coding changes the samples, so exact colours can be compared only when neither side is
    // a JPEG.
    if (!jpeg_in && std::string(c.output_kind) != "jpg") {
        coded_picture colour = in;
        colour.channels = 3;
        colour.samples.clear();
        for (size_t i = 0; i < in.samples.size(); i += (size_t)in.channels) {
            bool gray = in.channels <= 2;
            // For gray input the first sample is used three times, and for colour the alpha is
            // left out. The reference is thus an R,G,B picture of the same size without alpha or
            // metadata.
            for (int k = 0; k < 3; ++k) colour.samples.push_back(in.samples[i + (gray ? 0 : k)]);
        }
        colour.meta = coded_meta();
        write_file(dir.path("colour.png"), png_bytes(colour));
        ASSERT_EQ(run_tool({dir.path("colour.png"), dir.path("colour-out.png")}).exit_code, 0);
        coded_picture expected;
        ASSERT_TRUE(read_png(dir.path("colour-out.png"), &expected));
        // One gray channel is compared for a gray output, and all three colour channels where gray
        // was written as B,G,R,A.
        if (in.channels <= 2) {
            // Gray stays gray, also in the B,G,R,A pixels of a BMP.
            for (int k = 0; k < (out.channels >= 3 ? 3 : 1); ++k)
                EXPECT_EQ(channel(out, k), channel(expected, 1)) << k;
        } else {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(channel(out, k), channel(expected, k)) << k;
        }
    }
}

// A row that changes format names what the target cannot hold. The gray JPEG written to a BMP is
// the one where blocks and resolution part: its profile is lost because it describes gray pixels,
// while the 300 dpi stay.
INSTANTIATE_TEST_SUITE_P(
    Table, Carried,
    ::testing::Values(
        carry_case{"png_rgb_to_png", "png", 3, true, "png", 3, true, true, {}},
        carry_case{"png_rgb_to_jpeg", "png", 3, true, "jpg", 3, true, true, {}},
        carry_case{"jpeg_rgb_to_png", "jpg", 3, true, "png", 3, true, true, {}},
        carry_case{"jpeg_rgb_to_jpeg", "jpg", 3, true, "jpg", 3, true, true, {}},
        carry_case{"png_rgb_to_bmp", "png", 3, true, "bmp", 3, true, true,
                   {"EXIF data is not kept", "XMP data is not kept"}},
        carry_case{"bmp_v5_to_png", "bmp", 3, true, "png", 3, true, true, {}},
        carry_case{"bmp_v5_to_bmp", "bmp", 3, true, "bmp", 3, true, true, {}},
        carry_case{"bmp_alpha_to_png", "bmp", 4, true, "png", 4, true, true, {}},
        carry_case{"bmp_alpha_to_bmp", "bmp", 4, true, "bmp", 4, true, true, {}},
        carry_case{"bmp_alpha_to_jpeg", "bmp", 4, false, "jpg", 3, false, false,
                   {"the alpha channel is not kept (a JPEG cannot hold one)"}},
        carry_case{"png_trailing_meta_to_jpeg", "png_late", 3, true, "jpg", 3, true, true, {}},
        carry_case{"png_trailing_meta_to_png", "png_late", 3, true, "png", 3, true, true, {}},
        carry_case{"png_plain_to_png", "png", 3, false, "png", 3, false, false, {}},
        carry_case{"png_rgba_to_png", "png", 4, true, "png", 4, true, true, {}},
        carry_case{"png_rgba_to_jpeg", "png", 4, false, "jpg", 3, false, false,
                   {"the alpha channel is not kept (a JPEG cannot hold one)"}},
        carry_case{"png_rgba_to_bmp", "png", 4, true, "bmp", 4, true, true,
                   {"EXIF data is not kept", "XMP data is not kept"}},
        carry_case{"png_gray_alpha_to_bmp", "png", 2, false, "bmp", 4, false, false, {}},
        carry_case{"png_gray_to_png", "png", 1, true, "png", 1, true, true, {}},
        carry_case{"png_gray_alpha_to_png", "png", 2, false, "png", 2, false, false, {}},
        carry_case{"png_gray_to_jpeg", "png", 1, true, "jpg", 1, true, true, {}},
        carry_case{"jpeg_gray_to_jpeg", "jpg", 1, true, "jpg", 1, true, true, {}},
        carry_case{"png_gray_to_bmp", "png", 1, false, "bmp", 1, false, false, {}},
        carry_case{"jpeg_gray_with_profile_to_bmp", "jpg", 1, true, "bmp", 1, false, true,
                   {"the ICC profile is not kept (it describes gray pixels; a BMP's are RGB)",
                    "EXIF data is not kept", "XMP data is not kept"}},
        carry_case{"png_16_bit_to_png", "png16", 3, true, "png", 3, true, true,
                   {"16-bit samples are reduced to 8 bits"}},
        carry_case{"png_16_bit_gray_alpha_to_png", "png16", 2, false, "png", 2, false, false,
                   {"16-bit samples are reduced to 8 bits"}},
        carry_case{"png_labels_to_png", "png_labels", 3, true, "png", 3, true, true,
                   {"the zeLK chunk is not kept (unknown, and marked unsafe to copy"}},
        carry_case{"png_labels_to_jpeg", "png_labels", 3, true, "jpg", 3, true, true,
                   {"the zeLK chunk is not kept (unknown, and marked unsafe to copy",
                    "the PNG gAMA chunk is not kept (a JPEG has no place for it)",
                    "the PNG cHRM chunk is not kept (a JPEG has no place for it)",
                    "the PNG cICP chunk is not kept (a JPEG has no place for it)",
                    "the PNG tIME chunk is not kept (a JPEG has no place for it)",
                    "the PNG zeLk chunk is not kept (a JPEG has no place for it)"}},
        carry_case{"png_labels_to_bmp", "png_labels", 3, true, "bmp", 3, true, true,
                   {"the zeLK chunk is not kept (unknown, and marked unsafe to copy",
                    "EXIF data is not kept", "XMP data is not kept",
                    "the text (Copyright) is not kept (a BMP cannot hold it)",
                    "the PNG gAMA chunk is not kept (a BMP has no place for it)",
                    "the PNG cHRM chunk is not kept (a BMP has no place for it)",
                    "the PNG cICP chunk is not kept (a BMP has no place for it)",
                    "the PNG tIME chunk is not kept (a BMP has no place for it)",
                    "the PNG zeLk chunk is not kept (a BMP has no place for it)"}},
        carry_case{"jpeg_segments_to_jpeg", "jpg_segments", 3, true, "jpg", 3, true, true, {}},
        carry_case{"jpeg_profile_over_two_markers_to_jpeg", "jpg_big_icc", 3, true, "jpg", 3, true,
                   true, {}},
        carry_case{"jpeg_profile_over_two_markers_to_png", "jpg_big_icc", 3, true, "png", 3, true,
                   true, {}},
        carry_case{"jpeg_segments_to_png", "jpg_segments", 3, true, "png", 3, true, true,
                   {"the IPTC data (JPEG APP13) is not kept (a PNG has no place for it)",
                    "the extended XMP (JPEG APP1 beyond the first 64 KB) is not kept",
                    "the JPEG APP12 segment \"Ducky\" is not kept (a PNG has no place for it)"}},
        carry_case{"jpeg_segments_to_bmp", "jpg_segments", 3, true, "bmp", 3, true, true,
                   {"EXIF data is not kept", "XMP data is not kept",
                    "the text (Comment) is not kept (a BMP cannot hold it)",
                    "the IPTC data (JPEG APP13) is not kept (a BMP has no place for it)",
                    "the extended XMP (JPEG APP1 beyond the first 64 KB) is not kept",
                    "the JPEG APP12 segment \"Ducky\" is not kept (a BMP has no place for it)"}}),
    [](const ::testing::TestParamInfo<carry_case>& info) { return std::string(info.param.name); });


// ---------------------------------------------------------------- labels

// A fault in what describes the picture costs that label alone, with one
// line for each kind of fault, however often it occurs; what stays true of
// a palette picture is kept in the expanded output, converted where it must.
struct label_case {
    const char* name;
    std::function<bytes()> input;  // a PNG
    // Their number must equal the number of lines written, so a row without lines demands silence.
    std::vector<const char*> lines;                 // on standard error, one each
    std::vector<png_chunk_found> kept;              // in the output, as they are
    std::vector<const char*> dropped;               // chunk types not in the output
    // Searched for in the raw bytes of the file, which works for chunk types and uncompressed text
    // but not for what lies inside a compressed chunk.
    std::vector<std::string> output_has, output_lacks;  // bytes of the output file
};

void PrintTo(const label_case& c, std::ostream* os) { *os << c.name; }

class Labels : public ::testing::TestWithParam<label_case> {};

// Requires success for each damaged label: exit code 0, a readable picture, the expected lines,
// and then the chunks that must and must not be in the output.
TEST_P(Labels, CostTheLabelNotThePicture) {
    const label_case& c = GetParam();
    scratch_dir dir;
    write_file(dir.path("in.png"), c.input());
    run_result r = run_tool({dir.path("in.png"), dir.path("out.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(line_count(r.err), c.lines.size()) << r.err;
    for (const char* line : c.lines) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    coded_picture out;
    ASSERT_TRUE(read_png(dir.path("out.png"), &out));
    bytes file = read_file(dir.path("out.png"));
    std::vector<png_chunk_found> chunks = chunks_in(file);
    for (const png_chunk_found& k : c.kept) {
        bool found = false;
        // One chunk with the same type and data is enough; where it lies and how often it occurs
        // are not looked at.
        for (const png_chunk_found& o : chunks) found = found || (o.type == k.type && o.data == k.data);
        EXPECT_TRUE(found) << k.type;
    }
    std::vector<std::string> types = chunk_types(file);
    for (const char* t : c.dropped)
        EXPECT_EQ(std::count(types.begin(), types.end(), std::string(t)), 0) << t;
    for (const std::string& text : c.output_has)
        EXPECT_NE(find(file, text.c_str()), std::string::npos) << text;
    for (const std::string& text : c.output_lacks)
        EXPECT_EQ(find(file, text.c_str()), std::string::npos) << text;
}

// A picture with one channel, so that a profile made for R,G,B pixels does not fit it.
bytes gray_png() { return png_bytes(noise_picture(20, 10, 1, 4)); }

INSTANTIATE_TEST_SUITE_P(
    Table, Labels,
    ::testing::Values(
        label_case{"gray_picture_with_an_rgb_profile",
                   [] { return with_chunks(gray_png(), "IDAT", iccp_chunk(profile_of_space("RGB "))); },
                   {"the ICC profile (iCCP) is not kept (profile 'ICC profile': 'RGB ': RGB color "
                    "space not permitted on grayscale PNG)"},
                   {}, {"iCCP"}, {}, {}},
        label_case{"rgb_picture_with_a_lab_profile",
                   [] { return with_chunks(test_png(), "IDAT", iccp_chunk(profile_of_space("Lab "))); },
                   {"the ICC profile (iCCP) is not kept ("}, {}, {"iCCP"}, {}, {}},
        label_case{"text_chunk_with_a_bad_crc",
                   [] {
                       // The damaged text comes first and an intact one of the same type right
                       // after it, which shows that only the damaged chunk is lost and reading
                       // goes on behind it.
                       bytes texts = text_chunk("Title", "lost", true);
                       bytes more = text_chunk("Author", "kept");
                       texts.insert(texts.end(), more.begin(), more.end());
                       return with_chunks(test_png(), "IDAT", texts);
                   },
                   {"the tEXt chunk is not kept (bad CRC)"}, {}, {}, {"Author"}, {"Title"}},
        label_case{"many_damaged_chunks_one_line",
                   [] {
                       bytes bad;
                       // Five damaged texts and one damaged gAMA chunk make the six chunks of the
                       // expected line, which names each type once.
                       for (int i = 0; i < 5; ++i) {
                           bytes t = text_chunk("Comment", "x" + std::to_string(i), true);
                           bad.insert(bad.end(), t.begin(), t.end());
                       }
                       bytes g = chunk_bytes("gAMA", {0, 0, 0xB1, 0x8F}, true);
                       bad.insert(bad.end(), g.begin(), g.end());
                       return with_chunks(test_png(), "IDAT", bad);
                   },
                   {"the tEXt, gAMA chunks are not kept (bad CRC) (6 chunks)"}, {}, {"gAMA", "tEXt"},
                   {}, {}},
        // Chromaticities out of range would make a reader drop the profile too.
        label_case{"chromaticities_out_of_range_beside_a_profile",
                   [] {
                       bytes chrm(32, 0);
                       // The values run from 0.1 to 0.8, which puts green at (0.5, 0.6) and blue
                       // at (0.7, 0.8). x + y cannot be more than 1, so the set is impossible as a
                       // whole.
                       for (int i = 0; i < 8; ++i) put_be32(&chrm[4 * i], 10000u * (unsigned)(i + 1));
                       bytes chunks = iccp_chunk(small_icc_profile(false));
                       bytes c = chunk_bytes("cHRM", chrm);
                       chunks.insert(chunks.end(), c.begin(), c.end());
                       return with_chunks(test_png(), "IDAT", chunks);
                   },
                   {"the cHRM chunk is not kept (invalid)"}, {}, {"cHRM"}, {"iCCP"}, {}},
        label_case{"compressed_text_that_does_not_inflate",
                   [] {
                       bytes data = text_of("Comment");
                       // The first zero ends the keyword and the second names deflate. What
                       // follows cannot be a zlib stream, as the low half of its first byte would
                       // have to be 8 and is 2.
                       data.insert(data.end(), {0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A});
                       return with_chunks(test_png(), "IDAT", chunk_bytes("zTXt", data));
                   },
                   {"the zTXt chunk is not kept ("}, {}, {"zTXt"}, {}, {}},
        label_case{"damaged_chunk_after_the_image_data",
                   [] { return with_chunks(test_png(), "IEND", text_chunk("Comment", "late", true)); },
                   {"the tEXt chunk is not kept (bad CRC)"}, {}, {"tEXt"}, {}, {}},
        label_case{"text_after_the_image_data_stays_there",
                   [] { return with_chunks(test_png(), "IEND", text_chunk("Comment", "late")); },
                   {}, {{"tEXt", text_of(std::string("Comment") + '\0' + "late")}}, {}, {}, {}},
        label_case{"palette_picture_expanded",
                   [] {
                       // sBIT and gAMA go before PLTE. Only gAMA stays true of the expanded
                       // picture, so it is expected in the output, while sBIT costs a line.
                       bytes sbit = chunk_bytes("sBIT", {5, 5, 5});
                       bytes gama = chunk_bytes("gAMA", {0, 0, 0xB1, 0x8F});
                       sbit.insert(sbit.end(), gama.begin(), gama.end());
                       // The background is given as palette index 2. The output has no palette, so
                       // the colour itself is expected, (10, 20, 220) as three 16-bit samples: 0,
                       // 10, 0, 20, 0, 220.
                       bytes after = chunk_bytes("bKGD", {2});
                       // A histogram has one 16-bit count for each palette entry, so four colours
                       // need eight bytes.
                       bytes hist = chunk_bytes("hIST", {0, 1, 0, 2, 0, 3, 0, 4});
                       bytes splt = chunk_bytes("sPLT", {'z', 0, 8, 1, 2, 3, 255, 0, 1});
                       after.insert(after.end(), hist.begin(), hist.end());
                       after.insert(after.end(), splt.begin(), splt.end());
                       return four_colour_png(sbit, after);
                   },
                   {"the sBIT chunk (significant bits) is not kept",
                    "the hIST, sPLT chunks are not kept (they describe the palette, and the output has none)"},
                   {{"bKGD", {0, 10, 0, 20, 0, 220}}, {"gAMA", {0, 0, 0xB1, 0x8F}}},
                   {"PLTE", "sBIT", "hIST", "sPLT"}, {}, {}},
        label_case{"pixel_aspect_ratio",
                   [] { return with_chunks(test_png(), "IDAT", chunk_bytes("pHYs", {0, 0, 0, 2, 0, 0, 0, 1, 0})); },
                   {}, {{"pHYs", {0, 0, 0, 2, 0, 0, 0, 1, 0}}}, {}, {}, {}},
        label_case{"sixteen_bits_with_significant_bits",
                   [] {
                       bytes p = png_bytes(noise_picture(20, 10, 3, 5), 16);
                       // 12 significant bits make sense for 16-bit samples only. After the
                       // reduction to 8 bits the statement would be false, so two lines are
                       // expected, one for the samples and one for the chunk.
                       return with_chunks(p, "IDAT", chunk_bytes("sBIT", {12, 12, 12}));
                   },
                   {"16-bit samples are reduced to 8 bits", "the sBIT chunk (significant bits) is not kept"},
                   {}, {"sBIT"}, {}, {}},
        label_case{"animated_png",
                   [] {
                       // Declares an animation of one frame, played without end. No frame data
                       // follows, so the image data is the default image that the expected line
                       // speaks of.
                       bytes actl = chunk_bytes("acTL", {0, 0, 0, 1, 0, 0, 0, 0});
                       return with_chunks(test_png(), "IDAT", actl);
                   },
                   {"an animated PNG: its default image is enhanced"}, {}, {"acTL"}, {}, {}}),
    [](const ::testing::TestParamInfo<label_case>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// 32-bit BMP files whose 56-byte, V4 or V5 header has an alpha mask. The
// library writes the bits outside the colour masks as 0; the tool puts the
// alpha bits back as they were into a BMP, and into a PNG as 8-bit alpha.
struct alpha_mask_case {
    const char* name;
    // The alpha mask takes bytes 52 to 55 of the header, so 56 is the smallest size that holds it.
    uint32_t info_size;  // 56, 108 or 124
    uint32_t compression;
    uint32_t masks[3];   // BI_BITFIELDS: red, green, blue
    // May overlap the colour masks. The bits that a colour also claims are not alpha: with
    // 0xFFFF0000 and colours in the lower 24 bits, 0xFF000000 remains in `kept`.
    uint32_t alpha_mask;
    uint32_t kept;       // the alpha bits kept, 0: none (and one line says so)
};

void PrintTo(const alpha_mask_case& c, std::ostream* os) { *os << c.name; }

class BmpAlphaMask : public ::testing::TestWithParam<alpha_mask_case> {};

// Reads what put_le32() writes. The casts come before the shifts, so a high byte of 0x80 or more
// does not run into the sign of an int.
uint32_t word_at(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Compares two runs: one on the file with alpha, one on the same colours without it. The output
// must have the colours of the second and the alpha bits of the first, in a BMP as they were and
// in a PNG scaled to 8 bits.
TEST_P(BmpAlphaMask, IsKeptAsItWasBesideTheEnhancedColours) {
    const alpha_mask_case& c = GetParam();
    scratch_dir dir;
    bool fields = c.compression == BI_BITFIELDS;
    zt::pixel_format format = fields ? zt::pixel_format::bitfields32 : zt::pixel_format::bgrx32;
    // 23 pixels of 32 bits need no padding, so the bits can be treated as a plain run of words
    // below.
    zt::bitmap b = zt::make_bitmap(format, 23, 9, zt::pattern::noise, 4, c.masks[0], c.masks[1],
                                   c.masks[2]);
    // Every alpha value, and noise in the bits no mask claims.
    uint32_t colour = fields ? c.masks[0] | c.masks[1] | c.masks[2] : 0x00FFFFFFu;
    uint32_t noise = 0x9E3779B9u;
    for (size_t i = 0; i + 4 <= b.bits.size(); i += 4) {
        noise = noise * 1664525u + 1013904223u;
        // Keeps the colour bits of the bitmap and fills all the others, so bits that belong to no
        // mask are set as well and must not turn up in the output.
        uint32_t word = (word_at(&b.bits[i]) & colour) | (noise & ~colour);
        put_le32(&b.bits[i], word);
    }
    bytes block = b.header;
    // Makes the header longer with zeros, or cuts it, to the size under test. The size field at
    // the start has to say the same, because it is what tells the header versions apart.
    block.resize(c.info_size, 0);
    put_le32(&block[0], c.info_size);
    put_le32(&block[52], c.alpha_mask);
    write_file(dir.path("in.bmp"), bmp_bytes(block, b.bits));
    // The reference: the same words without alpha behind a 40-byte header.
    zt::bitmap plain = b;
    for (size_t i = 0; i + 4 <= plain.bits.size(); i += 4)
        put_le32(&plain.bits[i], word_at(&plain.bits[i]) & colour);
    write_file(dir.path("plain.bmp"), bmp_bytes(plain));
    // The run on the plain file supplies the expected colours for both outputs below, so it must
    // succeed before anything is compared.
    ASSERT_EQ(run_tool({dir.path("plain.bmp"), dir.path("plain-out.bmp")}).exit_code, 0);
    zt::bitmap expected = read_bmp(dir.path("plain-out.bmp"));

    // The whole of standard error, with path and line end, since it is compared for equality. The
    // same text is expected for the BMP and for the PNG.
    std::string note = c.kept ? ""
                              : "zel-enhance: " + dir.path("in.bmp") +
                                    ": the alpha channel is not kept (its mask lies inside the "
                                    "colour masks)\n";
    run_result r = run_tool({dir.path("in.bmp"), dir.path("out.bmp")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, note);
    bmp_extras x;
    zt::bitmap out = read_bmp(dir.path("out.bmp"), &x);
    EXPECT_EQ(x.alpha_mask, c.kept);
    // With alpha the output has a V5 header, whatever the input had; without it a plain 40-byte
    // header is expected.
    EXPECT_EQ(x.info_size, c.kept ? 124u : 40u);
    ASSERT_EQ(out.bits.size(), b.bits.size());
    for (size_t i = 0; i + 4 <= out.bits.size(); i += 4) {
        uint32_t word = word_at(&out.bits[i]);
        // Outside the kept alpha bits the word must equal the plain run's, which has 0 in
        // unclaimed bits; inside them it must equal the input's. Between them the two checks cover
        // all 32 bits.
        ASSERT_EQ(word & ~c.kept, word_at(&expected.bits[i])) << "byte " << i;
        ASSERT_EQ(word & c.kept, word_at(&b.bits[i]) & c.kept) << "byte " << i;
    }
    // A BI_RGB bitmap with alpha comes back as the same pixels under masks.
    if (c.kept && !fields) {
        // Bytes 16 to 19 are the compression field. BI_RGB cannot name an alpha mask, so the
        // output is expected to say BI_BITFIELDS.
        EXPECT_EQ(bytes(out.header.begin() + 16, out.header.begin() + 20),
                  bytes({BI_BITFIELDS, 0, 0, 0}));
    }

    r = run_tool({dir.path("in.bmp"), dir.path("out.png")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, note);
    coded_picture png;
    ASSERT_TRUE(read_png(dir.path("out.png"), &png));
    ASSERT_EQ(png.channels, c.kept ? 4 : 3);
    picture colours = picture_of(expected);
    // Finds the lowest alpha bit. The test of c.kept in the loop keeps it from running on when
    // there is no alpha. 0xC0000000 gives a shift of 30 and a largest value of 3.
    unsigned shift = 0;
    while (c.kept && !((c.kept >> shift) & 1u)) ++shift;
    uint64_t top = c.kept >> shift;
    for (uint32_t y = 0; y < 9; ++y) {
        for (uint32_t x0 = 0; x0 < 23; ++x0) {
            size_t i = ((size_t)y * 23 + x0);
            const unsigned char* s = &png.samples[i * (size_t)png.channels];
            EXPECT_EQ(bytes(s, s + 3), bytes(&colours.rgb[3 * i], &colours.rgb[3 * i] + 3));
            // Without alpha the PNG has three channels and s[3] would belong to the next pixel;
            // `top` would also be 0 in the division.
            if (!c.kept) continue;
            // Bottom-up: picture row y is stored row 8 - y.
            uint64_t v = (word_at(&b.bits[((size_t)(8 - y) * 23 + x0) * 4]) & c.kept) >> shift;
            // Scales to 0..255 with rounding: two-bit alpha 0, 1, 2, 3 becomes 0, 85, 170, 255,
            // and 8-bit alpha stays as it is.
            EXPECT_EQ(s[3], (v * 255 + top / 2) / top) << x0 << "," << y;
        }
    }
}

// Covers the three header sizes, both compressions and three relations of alpha to colour: apart,
// partly inside red, and wholly inside green. Only the last leaves no alpha bit, so it is the row
// with a line on standard error and `kept` at 0.
INSTANTIATE_TEST_SUITE_P(
    Table, BmpAlphaMask,
    ::testing::Values(
        alpha_mask_case{"v5_bitfields", 124, BI_BITFIELDS, {0xFF0000u, 0xFF00u, 0xFFu},
                        0xFF000000u, 0xFF000000u},
        alpha_mask_case{"v4_bi_rgb", 108, BI_RGB, {0, 0, 0}, 0xFF000000u, 0xFF000000u},
        alpha_mask_case{"56_byte_header", 56, BI_BITFIELDS, {0xFF0000u, 0xFF00u, 0xFFu},
                        0xFF000000u, 0xFF000000u},
        alpha_mask_case{"ten_bit_colours_two_bit_alpha", 124, BI_BITFIELDS,
                        {0x3FF00000u, 0xFFC00u, 0x3FFu}, 0xC0000000u, 0xC0000000u},
        alpha_mask_case{"alpha_partly_inside_red", 124, BI_BITFIELDS, {0xFF0000u, 0xFF00u, 0xFFu},
                        0xFFFF0000u, 0xFF000000u},
        alpha_mask_case{"alpha_inside_green", 124, BI_BITFIELDS, {0xFF0000u, 0xFF00u, 0xFFu},
                        0x0000FF00u, 0}),
    [](const ::testing::TestParamInfo<alpha_mask_case>& info) {
        return std::string(info.param.name);
    });

}  // namespace
