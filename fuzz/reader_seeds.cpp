// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora of the file-reader targets: small BMP, PNG, JPEG
// and TIFF files of every layout the readers take, with and without the
// metadata they keep, into <folder>/fuzz_read_bmp/, fuzz_read_png/,
// fuzz_read_jpeg/ and (built with libtiff) fuzz_read_tiff/.
// Crops of the sample photographs (made with zel-enhance --rect) join them.
//
//   zel_reader_seeds fuzz/corpus
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#if defined(ZEL_SEEDS_TIFF)
#include <tiffio.h>
#endif

namespace {

using bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

// Replaces a file of the same name. The stream is a temporary, so the file is flushed and closed
// when the statement ends, before the next seed is built.
void save(const fs::path& folder, const std::string& name, const bytes& data) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
}

// A fixed formula rather than random numbers, so a rerun gives the same picture data. The sum is
// unsigned and may wrap; the mask keeps its low byte. For example, sample(2, 1, 0) is 58 + 13 + 0
// + (3 & 5) * 17 = 88.
unsigned char sample(uint32_t x, uint32_t y, int c) {
    return (unsigned char)((x * 29 + y * 13 + c * 71 + ((x ^ y) & 5) * 17) & 0xFF);
}

// Stores the low byte first whatever the byte order of the machine, as BMP fields need.
void put16(bytes* b, uint16_t v) {
    b->push_back((unsigned char)v);
    b->push_back((unsigned char)(v >> 8));
}
void put32(bytes* b, uint32_t v) {
    put16(b, (uint16_t)v);
    put16(b, (uint16_t)(v >> 16));
}

// A BMP: `info` is the info header's size (40, 108 or 124); palette images
// get a table of `colours` entries; rows padded to 4 bytes.
bytes bmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression, uint32_t info,
          uint32_t colours, const bytes& pixels, const bytes& profile = {}) {
    bytes b = {'B', 'M'};
    // A 40-byte header has no room for colour masks, so with compression 3 they follow it as 12
    // extra bytes and push the pixels back. The larger headers hold the masks within their own
    // size.
    uint32_t masks = compression == 3 && info == 40 ? 12 : 0;
    // Where the pixels start, counted from the start of the file: 14 + 40 + 12 = 66 for
    // bitfields16.bmp, and 14 + 40 + 16 * 4 = 118 for palette4.bmp.
    uint32_t offset = 14 + info + masks + colours * 4;
    put32(&b, offset + (uint32_t)pixels.size() + (uint32_t)profile.size());
    put32(&b, 0);
    put32(&b, offset);
    put32(&b, info);
    put32(&b, (uint32_t)width);
    // A negative height marks a top-down bitmap. The cast keeps its bit pattern, so -5 is stored
    // as 0xFFFFFFFB.
    put32(&b, (uint32_t)height);
    put16(&b, 1);
    put16(&b, bits);
    put32(&b, compression);
    put32(&b, (uint32_t)pixels.size());
    put32(&b, 11811);
    put32(&b, 11811);
    put32(&b, colours);
    put32(&b, 0);
    // After a 40-byte header these are the 12 bytes counted in `masks`; in a larger header they
    // are its next three fields. The zeros of the other branch hold the same place, so the alpha
    // mask lands at byte 66 either way.
    if (compression == 3) {
        put32(&b, 0xF800);
        put32(&b, 0x07E0);
        put32(&b, 0x001F);
    } else if (info > 40) {
        for (int i = 0; i < 3; ++i) put32(&b, 0);
    }
    if (info > 40) {
        put32(&b, 0xFF000000u);                                // alpha mask
        put32(&b, profile.empty() ? 0x73524742u : 0x4D424544u);  // 'sRGB' or 'MBED'
        // Fills the rest of the 108-byte header with zeros; 74 bytes are written by now, the
        // 14-byte file header included. The 124-byte header then adds the four fields below.
        b.resize(14 + 108, 0);
        if (info == 124) {
            put32(&b, 4);  // intent
            // The profile's place is counted from the info header, not from the start of the file,
            // hence the - 14. In v5_profile.bmp the pixels start at 138 and take 48 bytes, so this
            // is 172. Only the 124-byte header records a profile's place and size, so a profile
            // should be passed with that size alone.
            put32(&b, profile.empty() ? 0 : offset - 14 + (uint32_t)pixels.size());
            put32(&b, (uint32_t)profile.size());
            put32(&b, 0);
        }
    }
    // Entry 1 is stored as the bytes 3, 2, 1, 0. The products carry from one byte into the next,
    // so entry 255 is 0x010100FD and has a nonzero fourth byte.
    for (uint32_t i = 0; i < colours; ++i) put32(&b, i * 0x010203u);
    b.insert(b.end(), pixels.begin(), pixels.end());
    b.insert(b.end(), profile.begin(), profile.end());
    return b;
}

// Rows are rounded up to whole 32-bit words. At 19 pixels of 1 bit the stride is (19 + 31) / 32 *
// 4 = 4 bytes, of which (19 + 7) / 8 = 3 get the pattern and the last stays zero. `rows` is a
// count, so callers pass 5 here even where the bitmap's height is -5.
bytes packed_rows(uint32_t width, uint32_t rows, uint32_t bits) {
    uint32_t stride = (width * bits + 31) / 32 * 4;
    bytes p(stride * rows);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t i = 0; i < (width * bits + 7) / 8; ++i) p[y * stride + i] = sample(i, y, 0);
    return p;
}

// Builds a small ICC profile in memory: a 128-byte header, a tag count, one 12-byte tag entry and
// the tag's data. The BMP, PNG, JPEG and TIFF seeds share it.
bytes icc_profile() {
    bytes p(400, 0);
    // ICC numbers are stored high byte first, the reverse of put32.
    auto be = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = (unsigned char)(v >> (24 - 8 * i));
    };
    // The profile states its own length, so this has to change together with the size of `p`.
    be(0, 400);
    be(8, 0x02100000);
    std::memcpy(&p[12], "mntr", 4);
    std::memcpy(&p[16], "RGB ", 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    // The white point in fixed point with 16 fraction bits: 0xF6D6 / 65536 is about 0.9642,
    // 0x10000 is 1 and 0xD32D / 65536 is about 0.8249.
    be(68, 0xF6D6);
    be(72, 0x10000);
    be(76, 0xD32D);
    be(128, 1);
    std::memcpy(&p[132], "zelp", 4);
    // The tag's data starts right behind the table, at 128 + 4 + 12 = 144, and its 256 bytes end
    // exactly at 400.
    be(136, 144);
    be(140, 256);
    for (size_t i = 144; i < p.size(); ++i) p[i] = sample((uint32_t)i, 3, 1);
    return p;
}

// png() stores these bytes as they stand, while jpeg() puts a six-byte prefix before them.
const bytes kExif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0};
// Used as a C string by both png() and jpeg(), so the closing zero does not get into the files.
const char kXmp[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";

// The write callback of libpng. The I/O pointer is the `out` vector that png() registers, so the
// file grows in memory piece by piece.
void append(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

bytes png(uint32_t width, uint32_t height, int colour_type, int depth, bool interlaced, bool meta) {
    bytes out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    // libpng reports an error by jumping back to this point, so it has to be set before the calls
    // that can fail. The result is then an empty vector.
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        return {};
    }
    png_set_write_fn(p, &out, append, nullptr);
    png_set_IHDR(p, info, width, height, depth, colour_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Sixteen entries are as many as a 4-bit index can reach. The alpha values run from 0 to 15 *
    // 17 = 255, from fully transparent to opaque.
    png_color palette[16];
    png_byte alpha[16];
    for (int i = 0; i < 16; ++i) {
        palette[i] = png_color{(png_byte)(i * 16), (png_byte)(255 - i * 9), (png_byte)(i * 5)};
        alpha[i] = (png_byte)(i * 17);
    }
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(p, info, palette, 16);
        png_set_tRNS(p, info, alpha, 16, nullptr);
    }
    bytes profile = icc_profile();
    png_text text;
    // Clears the fields that are not set below, the lengths among them, so libpng measures the
    // text itself.
    std::memset(&text, 0, sizeof text);
    if (meta) {
        // The profile declares RGB data, which does not fit a gray picture, so gray seeds go
        // without it. Palette images have the colour bit too and would get it.
        if (colour_type & PNG_COLOR_MASK_COLOR)
            png_set_iCCP(p, info, "seed", 0, profile.data(), (png_uint_32)profile.size());
        png_set_eXIf_1(p, info, (png_uint_32)kExif.size(), const_cast<png_bytep>(kExif.data()));
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = const_cast<png_charp>("XML:com.adobe.xmp");
        text.text = const_cast<png_charp>(kXmp);
        text.lang = const_cast<png_charp>("");
        text.lang_key = const_cast<png_charp>("");
        png_set_text(p, info, &text, 1);
        // 11811 pixels per metre are 300 per inch (11811 * 0.0254 = 299.9994), the density the
        // JPEG seeds state in inches.
        png_set_pHYs(p, info, 11811, 11811, PNG_RESOLUTION_METER);
    }
    png_write_info(p, info);
    // Seven passes for an Adam7 image, otherwise one. In each pass libpng wants all full-width
    // rows and picks the pixels it needs, so a row must have the same content every time; sample()
    // depends on position and depth alone and ensures that.
    int passes = png_set_interlace_handling(p);
    size_t row_bytes = png_get_rowbytes(p, info);
    bytes row(row_bytes);
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height; ++y) {
            for (size_t i = 0; i < row_bytes; ++i) row[i] = sample((uint32_t)i, y, depth);
            // An 8-bit index could point past the 16 palette entries, so it is cut to 0 to 15. At
            // 4 bits, both halves of a byte are in range whatever its value.
            if (colour_type == PNG_COLOR_TYPE_PALETTE)
                for (size_t i = 0; i < row_bytes; ++i) row[i] &= depth == 8 ? 0x0F : 0xFF;
            png_write_row(p, row.data());
        }
    // Without an info struct nothing but the end chunk is written here, so the metadata stays
    // ahead of the image data. trailing_meta() starts from that order.
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
}

// The same PNG with its eXIf and iTXt chunks moved behind the image data.
bytes trailing_meta(const bytes& png) {
    // The first 8 bytes are the PNG signature, which is not a chunk and has to stay in front.
    bytes front(png.begin(), png.begin() + 8), moved, end;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so it takes 12
    // bytes more than its length says. The lengths are taken as they are, which needs a
    // well-formed PNG such as png() makes.
    for (size_t at = 8; at + 12 <= png.size();) {
        size_t length = (size_t)png[at] << 24 | (size_t)png[at + 1] << 16 |
                        (size_t)png[at + 2] << 8 | png[at + 3];
        std::string type(png.begin() + (long)at + 4, png.begin() + (long)at + 8);
        bytes& to = type == "eXIf" || type == "iTXt" ? moved : type == "IEND" ? end : front;
        // Chunks are copied whole. The checksum covers type and data but not the position, so it
        // still holds after the move.
        to.insert(to.end(), png.begin() + (long)at, png.begin() + (long)(at + 12 + length));
        at += 12 + length;
    }
    // IEND has to close the file, so it was kept apart and goes in after the moved chunks.
    front.insert(front.end(), moved.begin(), moved.end());
    front.insert(front.end(), end.begin(), end.end());
    return front;
}

bytes jpeg(uint32_t width, uint32_t height, bool gray, bool progressive, int restart, bool meta) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The standard handler ends the program on an error, so there is no jump to set up as in
    // png(). It must be in place before the compressor is created.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0, libjpeg allocates the memory itself and leaves it to the
    // caller to free.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = gray ? 1 : 3;
    c.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space, so that is set first. The call also resets
    // the restart interval and the density, so those are set after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 80, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    // Counted in MCUs, with 0 for no restarts. With an interval of 1 and the default 16 by 16
    // MCUs, a 33 by 17 picture has 3 * 2 = 6 of them and a marker between each two.
    c.restart_interval = (unsigned)restart;
    if (meta) {
        c.density_unit = 1;
        c.X_density = c.Y_density = 300;
    }
    jpeg_start_compress(&c, TRUE);
    // Extra markers have to go in after the start of compression and before the first scanline.
    if (meta) {
        bytes exif = {'E', 'x', 'i', 'f', 0, 0};
        exif.insert(exif.end(), kExif.begin(), kExif.end());
        jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), (unsigned)exif.size());
        // The zero byte ends the identifier and is part of the segment. It is added as a character
        // because a C string would stop at it.
        std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + kXmp;
        jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(xmp.data()),
                          (unsigned)xmp.size());
        bytes profile = icc_profile();
        jpeg_write_icc_profile(&c, profile.data(), (unsigned)profile.size());
    }
    // Wide enough for RGB. For a gray image libjpeg reads just the first `width` bytes.
    bytes row((size_t)width * 3);
    while (c.next_scanline < height) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = sample((uint32_t)i, c.next_scanline, 0);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // `buffer` and `size` are final once compression has finished. Destroying the compressor does
    // not release the buffer, so it is copied and then freed here.
    bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}



#if defined(ZEL_SEEDS_TIFF)
// A TIFF of one or more pages of the same layout: `bits` 8 or 16, `samples`
// 1 to 4 (2 and 4 with alpha of `alpha` kind), in strips of `rows` rows or
// square tiles of `tile`; `meta` adds a profile, XMP, text, resolution and
// an EXIF directory.
struct tiff_seed {
    // The defaults describe one 8 by 6 page of uncompressed 8-bit RGB in a single strip; a seed
    // changes just what it is about.
    uint32_t width = 8, height = 6;
    uint16_t samples = 3, bits = 8, compression = COMPRESSION_NONE, predictor = 1;
    uint16_t planar = PLANARCONFIG_CONTIG, alpha = EXTRASAMPLE_UNASSALPHA;
    uint16_t photometric = 0;  // 0: gray or RGB from the samples
    // 0 rows means one strip of the full height, and 0 for `tile` means strips. When `tile` is
    // set, `rows` is ignored.
    uint32_t rows = 0, tile = 0;
    int pages = 1;
    bool meta = false, big = false;
};

// Drops libtiff's warnings; its error handler stays as it is.
void tiff_quiet(const char*, const char*, va_list) {}

void save_tiff(const fs::path& folder, const std::string& name, const tiff_seed& s) {
    fs::create_directories(folder);
    TIFFSetWarningHandler(tiff_quiet);
    std::string path = (folder / name).string();
    TIFF* tif = TIFFOpen(path.c_str(), s.big ? "w8" : "w");
    if (!tif) std::exit(1);
    // Writing a directory starts an empty one, so the tags are set again for each page.
    for (int page = 0; page < s.pages; ++page) {
        uint16_t photometric = s.photometric ? s.photometric
                               : s.samples <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
        // The predictor and the JPEG colour mode are tags of the codec, known to libtiff only once
        // the compression is set.
        if (s.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
        // Lets libtiff take RGB samples and convert them to YCbCr itself.
        if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        if (s.samples == 2 || s.samples == 4) {
            uint16_t kind = s.alpha;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
        }
        if (s.pages > 1) TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, s.pages);
        if (s.meta) {
            bytes profile = icc_profile();
            TIFFSetField(tif, TIFFTAG_ICCPROFILE, (uint32_t)profile.size(), profile.data());
            const char xmp[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
            TIFFSetField(tif, TIFFTAG_XMLPACKET, (uint32_t)sizeof xmp - 1, xmp);
            TIFFSetField(tif, TIFFTAG_ARTIST, "seed");
            TIFFSetField(tif, TIFFTAG_DATETIME, "2020:01:02 03:04:05");
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0f);
            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
        }
        size_t sample_bytes = s.bits / 8;
        // Separate planes hold one sample per pixel each: four RGBA samples make 4 planes of 1, or
        // 1 plane of 4 when interleaved.
        uint16_t planes = s.planar == PLANARCONFIG_SEPARATE ? s.samples : 1;
        uint16_t per_pixel = s.planar == PLANARCONFIG_SEPARATE ? 1 : s.samples;
        if (s.tile) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
            // Tiles are full size even where they reach past the picture. A 20 by 6 gray 16-bit
            // image with 16-pixel tiles takes two tiles of 16 * 16 * 2 = 512 bytes.
            bytes tile((size_t)s.tile * s.tile * per_pixel * sample_bytes);
            for (uint16_t p = 0; p < planes; ++p)
                for (uint32_t y = 0; y < s.height; y += s.tile)
                    for (uint32_t x = 0; x < s.width; x += s.tile) {
                        for (size_t i = 0; i < tile.size(); ++i)
                            tile[i] = sample(x + (uint32_t)i, y + p, page);
                        TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, p), tile.data(),
                                             (tmsize_t)tile.size());
                    }
        } else {
            uint32_t rows = s.rows ? s.rows : s.height;
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
            for (uint16_t p = 0; p < planes; ++p)
                for (uint32_t y = 0; y < s.height; y += rows) {
                    // The last strip holds just the rows that are left: with 6 rows in strips of
                    // 4, the strips have 4 and 2.
                    uint32_t n = s.height - y < rows ? s.height - y : rows;
                    bytes strip((size_t)n * s.width * per_pixel * sample_bytes);
                    for (size_t i = 0; i < strip.size(); ++i)
                        strip[i] = sample((uint32_t)i % (s.width * per_pixel), y + (uint32_t)i / s.width, p + page);
                    TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y, p), strip.data(),
                                          (tmsize_t)strip.size());
                }
        }
        TIFFWriteDirectory(tif);
    }
    // The EXIF directory is written after the page, which gives its offset. Directory 0 is then
    // loaded again to take that offset, and closing the file writes the changed directory. Files
    // with several pages go without it.
    if (s.meta && s.pages == 1) {
        uint64_t exif_at = 0;
        TIFFCreateEXIFDirectory(tif);
        TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, "2020:01:02 03:04:05");
        TIFFWriteCustomDirectory(tif, &exif_at);
        TIFFSetDirectory(tif, 0);
        TIFFSetField(tif, TIFFTAG_EXIFIFD, exif_at);
    }
    TIFFClose(tif);
}

void tiff_seeds(const fs::path& t) {
    tiff_seed s;
    s.rows = 2;
    save_tiff(t, "rgb8_strips.tif", s);
    s.compression = COMPRESSION_LZW;
    s.predictor = PREDICTOR_HORIZONTAL;
    s.meta = true;
    save_tiff(t, "rgb8_lzw_predictor_meta.tif", s);
    // Starts again from the defaults; without this, the strips, predictor and metadata of the seed
    // before would carry over.
    s = tiff_seed();
    s.samples = 1;
    s.bits = 16;
    s.compression = COMPRESSION_ADOBE_DEFLATE;
    s.tile = 16;
    s.width = 20;
    save_tiff(t, "gray16_deflate_tiles.tif", s);
    s = tiff_seed();
    s.samples = 4;
    s.alpha = EXTRASAMPLE_ASSOCALPHA;
    s.planar = PLANARCONFIG_SEPARATE;
    s.compression = COMPRESSION_PACKBITS;
    s.rows = 4;
    save_tiff(t, "rgba8_associated_separate_packbits.tif", s);
    s = tiff_seed();
    s.samples = 2;
    s.compression = COMPRESSION_LZW;
    s.photometric = PHOTOMETRIC_MINISWHITE;
    save_tiff(t, "gray_alpha_min_is_white.tif", s);
    s = tiff_seed();
    // One strip of 16 by 16 is a whole MCU at libtiff's default chroma subsampling, which the
    // default 8 by 6 page is not.
    s.width = 16;
    s.height = 16;
    s.compression = COMPRESSION_JPEG;
    s.photometric = PHOTOMETRIC_YCBCR;
    save_tiff(t, "rgb_jpeg_ycbcr.tif", s);
    s = tiff_seed();
    s.pages = 3;
    s.compression = COMPRESSION_LZW;
    save_tiff(t, "rgb8_three_pages.tif", s);
    s = tiff_seed();
    s.big = true;
    s.samples = 4;
    s.tile = 16;
    s.planar = PLANARCONFIG_SEPARATE;
    save_tiff(t, "bigtiff_rgba_separate_tiles.tif", s);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zel_reader_seeds FOLDER\n");
        return 2;
    }
    fs::path root = argv[1];
    fs::path b = root / "fuzz_read_bmp", p = root / "fuzz_read_png", j = root / "fuzz_read_jpeg";
    save(b, "bgr24_bottom_up.bmp", bmp(9, 5, 24, 0, 40, 0, packed_rows(9, 5, 24)));
    // The same pixel bytes as the file before; the sign of the height alone turns the picture
    // over.
    save(b, "bgr24_top_down.bmp", bmp(9, -5, 24, 0, 40, 0, packed_rows(9, 5, 24)));
    save(b, "bgrx32.bmp", bmp(6, 4, 32, 0, 40, 0, packed_rows(6, 4, 32)));
    save(b, "bitfields32.bmp", bmp(6, -4, 32, 3, 40, 0, packed_rows(6, 4, 32)));
    save(b, "bitfields16.bmp", bmp(7, 4, 16, 3, 40, 0, packed_rows(7, 4, 16)));
    save(b, "rgb555.bmp", bmp(7, 4, 16, 0, 40, 0, packed_rows(7, 4, 16)));
    save(b, "palette8.bmp", bmp(7, 4, 8, 0, 40, 256, packed_rows(7, 4, 8)));
    save(b, "palette4.bmp", bmp(9, 4, 4, 0, 40, 16, packed_rows(9, 4, 4)));
    save(b, "palette1.bmp", bmp(19, 3, 1, 0, 40, 2, packed_rows(19, 3, 1)));
    // packed_rows() makes uncompressed rows only, so run-length data is spelled out. bmp() records
    // its real length, 18 bytes here, as the image size.
    save(b, "rle8.bmp", bmp(8, 3, 8, 1, 40, 256,
                            {3, 1, 0, 3, 4, 5, 6, 0, 0, 0, 8, 2, 0, 0, 4, 9, 0, 1}));
    save(b, "rle4.bmp", bmp(8, 2, 4, 2, 40, 16, {4, 0x12, 0, 4, 0x34, 0x56, 0, 0, 8, 0x77, 0, 1}));
    save(b, "v4_alpha.bmp", bmp(5, 3, 32, 0, 108, 0, packed_rows(5, 3, 32)));
    save(b, "v5_profile.bmp", bmp(5, 3, 24, 0, 124, 0, packed_rows(5, 3, 24), icc_profile()));
    save(p, "gray1.png", png(13, 5, PNG_COLOR_TYPE_GRAY, 1, false, false));
    save(p, "gray8_meta.png", png(9, 6, PNG_COLOR_TYPE_GRAY, 8, false, true));
    save(p, "gray_alpha16.png", png(5, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false));
    save(p, "rgb8_meta.png", png(11, 7, PNG_COLOR_TYPE_RGB, 8, false, true));
    // Built with the same arguments as rgb8_meta.png, so the two differ only in where the metadata
    // stands.
    save(p, "rgb8_trailing_meta.png",
         trailing_meta(png(11, 7, PNG_COLOR_TYPE_RGB, 8, false, true)));
    save(p, "rgb16_interlaced.png", png(11, 9, PNG_COLOR_TYPE_RGB, 16, true, false));
    save(p, "rgba8_interlaced.png", png(10, 10, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, true));
    save(p, "palette4_trns.png", png(9, 5, PNG_COLOR_TYPE_PALETTE, 4, false, false));
    save(p, "palette8_trns.png", png(9, 5, PNG_COLOR_TYPE_PALETTE, 8, false, false));
    save(j, "rgb_baseline.jpg", jpeg(24, 16, false, false, 0, false));
    save(j, "rgb_meta.jpg", jpeg(17, 9, false, false, 0, true));
    save(j, "gray.jpg", jpeg(16, 8, true, false, 0, false));
    save(j, "rgb_progressive.jpg", jpeg(20, 12, false, true, 0, true));
    save(j, "rgb_restarts.jpg", jpeg(33, 17, false, false, 1, false));
#if defined(ZEL_SEEDS_TIFF)
    tiff_seeds(root / "fuzz_read_tiff");
#endif
    return 0;
}
