// SPDX-License-Identifier: Apache-2.0
#include "tools/tiff_files.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "tools/tool_harness.h"

namespace tool_test {

namespace {

// Turns a libtiff error into a non-fatal gtest failure, so a test fails even when the caller
// ignores the return value. Messages are cut to 511 characters plus the terminator, and a null
// module prints as an empty string.
void tiff_fail(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    ADD_FAILURE() << "libtiff: " << (module ? module : "") << ": " << text;
}

// Warnings are swallowed, so a file that libtiff merely grumbles about does not fail a test.
void tiff_quiet(const char*, const char*, va_list) {}

struct handlers {
    handlers() {
        TIFFSetErrorHandler(tiff_fail);
        TIFFSetWarningHandler(tiff_quiet);
    }
};

// The static local runs the constructor on the first call only. libtiff keeps its handlers
// process-wide, so a handler replaced later by other code is not put back by calling this again.
void install_handlers() { static handlers once; }

// Fills the current directory with tags, then encodes the pixels. It does not finish the
// directory: the caller must follow with TIFFWriteDirectory. The result is false only when a tile
// or strip fails to write.
bool set_page(TIFF* tif, const tiff_page& p, uint16_t page, uint16_t pages) {
    const coded_picture& pic = p.picture;
    const tiff_layout& l = p.layout;
    // Even channel counts carry alpha last: 1 is gray, 2 gray with alpha, 3 RGB, 4 RGB with alpha.
    bool alpha = pic.channels == 2 || pic.channels == 4;
    bool gray = pic.channels <= 2;
    uint16_t photometric = gray ? (l.min_is_white ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK)
                                : l.ycbcr ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB;
    // An explicit photometric wins over the derived one and makes every channel a colour channel.
    // Four channels with a separated photometric are thus four inks, and no ExtraSamples tag is
    // written.
    if (l.photometric) {
        photometric = l.photometric;
        alpha = false;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, pic.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, pic.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, pic.channels);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
    // The predictor tag belongs to the codec, so libtiff accepts it only after the compression has
    // been set. The value 1 means no prediction and is the default, so it is left out.
    if (l.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, l.predictor);
    if (l.compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
        // The samples in memory are RGB. This mode makes the JPEG codec convert them to YCbCr
        // while encoding, and it too must come after the compression tag.
        if (l.ycbcr) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (alpha) {
        // ExtraSamples takes a count and a pointer to 16-bit values, hence the addressable local.
        uint16_t kind = l.alpha_kind;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    // A single-page file gets no page tags; otherwise page is zero-based and pages is the total.
    if (pages > 1) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, pages);
    }
    // A zero tile selects strips; any other value is the side of a square tile.
    if (l.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile);
    } else {
        // The default strip size is worked out from the row size, so the width, sample count, bit
        // depth and compression must already be set.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                     l.rows_per_strip ? l.rows_per_strip : TIFFDefaultStripSize(tif, 0));
    }
    const tiff_tags& t = p.tags;
    // TIFFSetField is variadic and reads a 32-bit count here, so the cast from size_t is required,
    // not cosmetic.
    if (!t.icc.empty()) TIFFSetField(tif, TIFFTAG_ICCPROFILE, (uint32_t)t.icc.size(), t.icc.data());
    if (!t.xmp.empty()) TIFFSetField(tif, TIFFTAG_XMLPACKET, (uint32_t)t.xmp.size(), t.xmp.data());
    if (t.has_resolution) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, t.x_resolution);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, t.y_resolution);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, t.unit);
    }
    for (const auto& a : t.ascii) TIFFSetField(tif, a.first, a.second.c_str());
    if (t.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, t.orientation);

    // The pixels: samples of a row, then spread over planes and tiles.
    size_t sample = (size_t)l.bits / 8;
    unsigned n = (unsigned)pic.channels;
    // Copies one sample, always 8-bit and interleaved in the picture, to its place in an output
    // buffer.
    auto value = [&](uint32_t x, uint32_t y, unsigned c, unsigned char* to) {
        unsigned char v = pic.samples[((size_t)y * pic.width + x) * n + c];
        if (sample == 2) {
            // Multiplying by 257 repeats the byte in both halves, so 0x80 becomes 0x8080 and 255
            // becomes 65535, the full range. The word is in host order; libtiff swaps it if the
            // file's order differs.
            uint16_t w = (uint16_t)(v * 257);
            std::memcpy(to, &w, 2);
        } else {
            *to = v;
        }
    };
    // Separate planes mean n passes with one sample per pixel; contiguous data means one pass with
    // n samples per pixel.
    unsigned planes = l.separate ? n : 1;
    unsigned per_pixel = l.separate ? 1 : n;
    if (l.tile) {
        std::vector<unsigned char> tile((size_t)l.tile * l.tile * per_pixel * sample);
        for (unsigned s = 0; s < planes; ++s)
            for (uint32_t ty = 0; ty < pic.height; ty += l.tile)
                for (uint32_t tx = 0; tx < pic.width; tx += l.tile) {
                    // The buffer is reused, so an edge tile would otherwise keep pixels of the
                    // previous tile in its padding. With width 100 and tile 64, the second tile
                    // holds 36 real columns and 28 zero ones.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (uint32_t y = ty; y < ty + l.tile && y < pic.height; ++y)
                        for (uint32_t x = tx; x < tx + l.tile && x < pic.width; ++x)
                            for (unsigned c = 0; c < per_pixel; ++c)
                                value(x, y, l.separate ? s : c,
                                      &tile[(((size_t)(y - ty) * l.tile + (x - tx)) * per_pixel + c) *
                                            sample]);
                    // A tile is written at full size even at the edges, unlike the last strip
                    // below.
                    if (TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, (uint16_t)s),
                                             tile.data(), (tmsize_t)tile.size()) < 0)
                        return false;
                }
        return true;
    }
    uint32_t rows = 0;
    // Reads back the value set above, which may be libtiff's own choice.
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    for (unsigned s = 0; s < planes; ++s)
        for (uint32_t top = 0; top < pic.height; top += rows) {
            // The last strip holds only the remaining rows: height 100 with 32 rows per strip
            // gives strips at 0, 32, 64 and 96, the last with 4 rows.
            uint32_t count = pic.height - top < rows ? pic.height - top : rows;
            std::vector<unsigned char> strip((size_t)count * pic.width * per_pixel * sample);
            for (uint32_t y = top; y < top + count; ++y)
                for (uint32_t x = 0; x < pic.width; ++x)
                    for (unsigned c = 0; c < per_pixel; ++c)
                        value(x, y, l.separate ? s : c,
                              &strip[(((size_t)(y - top) * pic.width + x) * per_pixel + c) * sample]);
            if (TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, top, (uint16_t)s), strip.data(),
                                      (tmsize_t)strip.size()) < 0)
                return false;
        }
    return true;
}

// The pixels of the current page, 8-bit, as stored.
bool read_pixels(TIFF* tif, coded_picture* pic, const tiff_layout& l) {
    unsigned n = (unsigned)pic->channels;
    // The caller must have set width, height and channels. Samples not reached because a read
    // fails stay zero.
    pic->samples.assign((size_t)pic->width * pic->height * n, 0);
    unsigned planes = l.separate ? n : 1;
    unsigned per_pixel = l.separate ? 1 : n;
    // Drops coordinates outside the picture, which lets the tile loop walk whole tiles and lose
    // the padding here.
    auto put = [&](uint32_t x, uint32_t y, unsigned c, unsigned char v) {
        if (x < pic->width && y < pic->height) pic->samples[((size_t)y * pic->width + x) * n + c] = v;
    };
    if (l.tile) {
        // The layout carries a single tile value, which read_tiff takes from the width, so the
        // length is fetched from the file.
        uint32_t tw = 0, tl = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
        std::vector<unsigned char> tile((size_t)TIFFTileSize64(tif));
        for (unsigned s = 0; s < planes; ++s)
            for (uint32_t ty = 0; ty < pic->height; ty += tl)
                for (uint32_t tx = 0; tx < pic->width; tx += tw) {
                    if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, (uint16_t)s),
                                            tile.data(), (tmsize_t)tile.size()) < 0)
                        return false;
                    for (uint32_t y = 0; y < tl; ++y)
                        for (uint32_t x = 0; x < tw; ++x)
                            for (unsigned c = 0; c < per_pixel; ++c)
                                put(tx + x, ty + y, l.separate ? s : c,
                                    tile[((size_t)y * tw + x) * per_pixel + c]);
                }
        return true;
    }
    uint32_t rows = 0;
    // Without the tag libtiff supplies a huge default meaning one strip for the whole image; the
    // clamp below turns that into the picture height.
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    if (rows > pic->height) rows = pic->height;
    std::vector<unsigned char> strip((size_t)TIFFStripSize64(tif));
    for (unsigned s = 0; s < planes; ++s)
        for (uint32_t top = 0; top < pic->height; top += rows) {
            if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, top, (uint16_t)s), strip.data(),
                                     (tmsize_t)strip.size()) < 0)
                return false;
            // The last strip may be short while the buffer is sized for a full one, so the height
            // check keeps stale rows from being used.
            for (uint32_t y = top; y < top + rows && y < pic->height; ++y)
                for (uint32_t x = 0; x < pic->width; ++x)
                    for (unsigned c = 0; c < per_pixel; ++c)
                        put(x, y, l.separate ? s : c,
                            strip[((size_t)(y - top) * pic->width + x) * per_pixel + c]);
        }
    return true;
}

}  // namespace

// Writes the pages in order, one directory each. The list must not be empty, because the first
// page is used unconditionally. A failure closes the file but leaves it on disk.
bool write_tiff(const std::string& path, const std::vector<tiff_page>& pages) {
    install_handlers();
    // Byte order belongs to the whole file, so only the first page's setting counts.
    TIFF* tif = TIFFOpen(path.c_str(), pages.front().layout.big_endian ? "w+b" : "w+l");
    if (!tif) return false;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (!set_page(tif, pages[i], (uint16_t)i, (uint16_t)pages.size())) {
            TIFFClose(tif);
            return false;
        }
        // Writes out the page and starts an empty directory, so tags do not carry over into the
        // next set_page call.
        if (!TIFFWriteDirectory(tif)) {
            TIFFClose(tif);
            return false;
        }
    }
    const tiff_tags& t = pages.front().tags;
    // EXIF and GPS data are written for single-page files only; with more pages these fields are
    // ignored.
    if (pages.size() == 1 && (!t.exif_date.empty() || !t.gps_ref.empty())) {
        uint64_t exif_at = 0, gps_at = 0;
        if (!t.exif_date.empty()) {
            // Creating a custom directory replaces the current one in memory, so the page must
            // already be written. The write call then returns the new directory's file offset.
            TIFFCreateEXIFDirectory(tif);
            TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, t.exif_date.c_str());
            TIFFSetField(tif, EXIFTAG_EXPOSURETIME, 0.125);
            TIFFWriteCustomDirectory(tif, &exif_at);
        }
        if (!t.gps_ref.empty()) {
            TIFFCreateGPSDirectory(tif);
            TIFFSetField(tif, GPSTAG_LATITUDEREF, t.gps_ref.c_str());
            TIFFWriteCustomDirectory(tif, &gps_at);
        }
        // The offsets exist only now, so the page directory is loaded again to receive them.
        // Closing the file writes the changed directory; an offset of zero means that block was
        // not made.
        TIFFSetDirectory(tif, 0);
        if (exif_at) TIFFSetField(tif, TIFFTAG_EXIFIFD, exif_at);
        if (gps_at) TIFFSetField(tif, TIFFTAG_GPSIFD, gps_at);
    }
    TIFFClose(tif);
    return true;
}

// Goes through a scratch file and returns an empty vector when writing fails.
std::vector<unsigned char> tiff_bytes(const std::vector<tiff_page>& pages) {
    scratch_dir dir;
    if (!write_tiff(dir.path("made.tif"), pages)) return {};
    return read_file(dir.path("made.tif"));
}

// Replaces the contents of pages with one entry per directory. False means the open failed or some
// page's pixels did not decode; in the latter case the entries are still there.
bool read_tiff(const std::string& path, std::vector<tiff_read>* pages) {
    install_handlers();
    pages->clear();
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    bool ok = true;
    do {
        tiff_read r;
        coded_picture& pic = r.page.picture;
        tiff_layout& l = r.page.layout;
        tiff_tags& t = r.page.tags;
        uint16_t v = 0, bits = 8, samples = 1;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &pic.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &pic.height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        pic.channels = samples;
        pic.bit_depth = bits;
        l.bits = bits;
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l.compression);
        // A missing predictor leaves the layout's initial value alone. The variable is then reused
        // for the planar configuration.
        if (TIFFGetField(tif, TIFFTAG_PREDICTOR, &v)) l.predictor = v;
        TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &v);
        l.separate = v == PLANARCONFIG_SEPARATE;
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &r.photometric);
        l.min_is_white = r.photometric == PHOTOMETRIC_MINISWHITE;
        l.ycbcr = r.photometric == PHOTOMETRIC_YCBCR;
        // Must come before read_pixels, so that the decoder returns RGB and the buffer sizes match
        // it.
        if (l.ycbcr) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        uint16_t count = 0;
        uint16_t* kinds = nullptr;
        // The array belongs to libtiff; just the first extra sample's kind is kept.
        if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count) l.alpha_kind = kinds[0];
        if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.tile);
        else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &l.rows_per_strip);
        uint32_t size = 0;
        void* data = nullptr;
        // libtiff hands out pointers into its own directory data, which is released when another
        // directory is loaded, so the bytes are copied at once.
        if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &size, &data))
            t.icc.assign((unsigned char*)data, (unsigned char*)data + size);
        if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &size, &data))
            t.xmp.assign((char*)data, size);
        // Resolution counts as present only when both axes are.
        if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &t.x_resolution) &&
            TIFFGetField(tif, TIFFTAG_YRESOLUTION, &t.y_resolution)) {
            t.has_resolution = true;
            TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &t.unit);
        }
        // Results follow the order of this list, not the order in the file, which matters when
        // comparing with the tags that were written.
        for (uint32_t tag : {TIFFTAG_ARTIST, TIFFTAG_COPYRIGHT, TIFFTAG_IMAGEDESCRIPTION,
                             TIFFTAG_DATETIME, TIFFTAG_DOCUMENTNAME, TIFFTAG_PAGENAME, TIFFTAG_MAKE,
                             TIFFTAG_MODEL}) {
            char* text = nullptr;
            if (TIFFGetField(tif, tag, &text) && text) t.ascii.emplace_back(tag, text);
        }
        char* software = nullptr;
        if (TIFFGetField(tif, TIFFTAG_SOFTWARE, &software) && software) r.software = software;
        TIFFGetField(tif, TIFFTAG_ORIENTATION, &t.orientation);
        // After one failed page, later pages skip decoding and get tags only.
        ok = ok && read_pixels(tif, &pic, l);
        uint64_t exif_at = 0, gps_at = 0;
        // Both offsets and the page index are taken before any sub-directory is read, since
        // reading one replaces the current directory.
        bool has_exif = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif_at) != 0;
        bool has_gps = TIFFGetField(tif, TIFFTAG_GPSIFD, &gps_at) != 0;
        tdir_t dir = TIFFCurrentDirectory(tif);
        if (has_exif && TIFFReadEXIFDirectory(tif, exif_at)) {
            char* date = nullptr;
            if (TIFFGetField(tif, EXIFTAG_DATETIMEORIGINAL, &date) && date) t.exif_date = date;
        }
        if (has_gps && TIFFReadGPSDirectory(tif, gps_at)) {
            char* ref = nullptr;
            if (TIFFGetField(tif, GPSTAG_LATITUDEREF, &ref) && ref) t.gps_ref = ref;
        }
        // Returns to the page, so that TIFFReadDirectory moves on from it and not from the EXIF or
        // GPS block.
        if (has_exif || has_gps) TIFFSetDirectory(tif, dir);
        pages->push_back(r);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return ok;
}

// Assembles an 8 by 6 image byte by byte without libtiff. The compression argument only goes into
// its tag; the pixel bytes are a fixed pattern and are not encoded to match.
std::vector<unsigned char> raw_tiff(uint16_t photometric, uint16_t samples, uint16_t bits,
                                    uint16_t sample_format, uint16_t compression) {
    const uint32_t width = 8, height = 6;
    // Little-endian: header, then the pixels, then one directory.
    std::vector<unsigned char> out = {'I', 'I', 42, 0, 0, 0, 0, 0};
    // Rows round up to whole bytes: 3 samples of 4 bits make 96 bits, or 12 bytes.
    size_t row = ((size_t)width * samples * bits + 7) / 8;
    size_t pixels_at = out.size();
    for (size_t i = 0; i < row * height; ++i) out.push_back((unsigned char)(i * 29 + 7));
    // TIFF offsets should fall on even bytes. Six rows already give an even length, so this pads
    // only if the height changes.
    if (out.size() & 1) out.push_back(0);
    // One short per sample, with the high byte fixed at zero. The directory points here only when
    // there are more than two samples.
    size_t bits_at = out.size();
    for (unsigned s = 0; s < samples; ++s) {
        out.push_back((unsigned char)bits);
        out.push_back(0);
    }
    // Both helpers overwrite bytes that already exist, so the buffer must be grown before they are
    // used.
    auto put16 = [&](size_t at, uint32_t v) {
        out[at] = (unsigned char)v;
        out[at + 1] = (unsigned char)(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = (unsigned char)(v >> (8 * i));
    };
    struct entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    // Type 3 is a 16-bit short and type 4 a 32-bit long. The value field has four bytes, so two
    // bit depths fit inside it: 8 and 8 pack to 0x00080008. Three or more need an offset to the
    // array above.
    std::vector<entry> entries = {
        {256, 4, 1, width},
        {257, 4, 1, height},
        {258, 3, samples, samples <= 2 ? (uint32_t)(bits | (samples == 2 ? bits << 16 : 0))
                                       : (uint32_t)bits_at},
        {259, 3, 1, compression},
        {262, 3, 1, photometric},
        {273, 4, 1, (uint32_t)pixels_at},
        {277, 3, 1, samples},
        {278, 4, 1, height},
        {279, 4, 1, (uint32_t)(row * height)},
        {339, 3, 1, sample_format},
    };
    if (photometric == 3) {  // a colour map: 3 x 2^bits shorts
        size_t map_at = out.size();
        // With 8 bits this is 768 shorts, or 1536 bytes.
        for (size_t i = 0; i < 3u * (1u << bits); ++i) {
            out.push_back((unsigned char)i);
            out.push_back((unsigned char)(i * 7));
        }
        // Index 9 lies between tags 279 and 339, which keeps the list ascending.
        entries.insert(entries.begin() + 9, entry{320, 3, 3u * (1u << bits), (uint32_t)map_at});
    }
    if (photometric == 5) entries.push_back({332, 3, 1, 1});  // InkSet CMYK
    // TIFF wants directory entries in ascending tag order. This insertion sort moves 332, appended
    // after 339, back in front of it.
    for (size_t i = 1; i < entries.size(); ++i)
        for (size_t j = i; j > 0 && entries[j - 1].tag > entries[j].tag; --j)
            std::swap(entries[j - 1], entries[j]);
    if (out.size() & 1) out.push_back(0);
    size_t dir = out.size();
    // Fills in the directory offset left as zero in the header.
    put32(4, (uint32_t)dir);
    // A 2-byte count, 12 bytes per entry and a 4-byte link to the next directory; ten entries take
    // 126 bytes. The link stays zero, which ends the chain.
    out.resize(dir + 2 + 12 * entries.size() + 4, 0);
    put16(dir, (uint32_t)entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        size_t at = dir + 2 + 12 * i;
        put16(at, entries[i].tag);
        put16(at + 2, entries[i].type);
        put32(at + 4, entries[i].count);
        // A lone short sits in the first two bytes of the field; longs, offsets and the packed
        // pair use all four.
        if (entries[i].type == 3 && entries[i].count == 1) put16(at + 8, entries[i].value);
        else put32(at + 8, entries[i].value);
    }
    return out;
}

}  // namespace tool_test
