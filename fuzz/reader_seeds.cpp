// Writes the seed corpora of the file-reader targets: small BMP, PNG and JPEG
// files of every layout the readers take, with and without the metadata they
// keep, into <folder>/fuzz_read_bmp/, fuzz_read_png/ and fuzz_read_jpeg/.
// Crops of the sample photographs (made with zel-enhance --rect) join them.
//
//   zel_reader_seeds fuzz/corpus
#include <csetjmp>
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

namespace {

using bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

void save(const fs::path& folder, const std::string& name, const bytes& data) {
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
}

unsigned char sample(uint32_t x, uint32_t y, int c) {
    return (unsigned char)((x * 29 + y * 13 + c * 71 + ((x ^ y) & 5) * 17) & 0xFF);
}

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
    uint32_t masks = compression == 3 && info == 40 ? 12 : 0;
    uint32_t offset = 14 + info + masks + colours * 4;
    put32(&b, offset + (uint32_t)pixels.size() + (uint32_t)profile.size());
    put32(&b, 0);
    put32(&b, offset);
    put32(&b, info);
    put32(&b, (uint32_t)width);
    put32(&b, (uint32_t)height);
    put16(&b, 1);
    put16(&b, bits);
    put32(&b, compression);
    put32(&b, (uint32_t)pixels.size());
    put32(&b, 11811);
    put32(&b, 11811);
    put32(&b, colours);
    put32(&b, 0);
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
        b.resize(14 + 108, 0);
        if (info == 124) {
            put32(&b, 4);  // intent
            put32(&b, profile.empty() ? 0 : offset - 14 + (uint32_t)pixels.size());
            put32(&b, (uint32_t)profile.size());
            put32(&b, 0);
        }
    }
    for (uint32_t i = 0; i < colours; ++i) put32(&b, i * 0x010203u);
    b.insert(b.end(), pixels.begin(), pixels.end());
    b.insert(b.end(), profile.begin(), profile.end());
    return b;
}

bytes packed_rows(uint32_t width, uint32_t rows, uint32_t bits) {
    uint32_t stride = (width * bits + 31) / 32 * 4;
    bytes p(stride * rows);
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t i = 0; i < (width * bits + 7) / 8; ++i) p[y * stride + i] = sample(i, y, 0);
    return p;
}

bytes icc_profile() {
    bytes p(400, 0);
    auto be = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = (unsigned char)(v >> (24 - 8 * i));
    };
    be(0, 400);
    be(8, 0x02100000);
    std::memcpy(&p[12], "mntr", 4);
    std::memcpy(&p[16], "RGB ", 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    be(68, 0xF6D6);
    be(72, 0x10000);
    be(76, 0xD32D);
    be(128, 1);
    std::memcpy(&p[132], "zelp", 4);
    be(136, 144);
    be(140, 256);
    for (size_t i = 144; i < p.size(); ++i) p[i] = sample((uint32_t)i, 3, 1);
    return p;
}

const bytes kExif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0};
const char kXmp[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";

void append(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

bytes png(uint32_t width, uint32_t height, int colour_type, int depth, bool interlaced, bool meta) {
    bytes out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        return {};
    }
    png_set_write_fn(p, &out, append, nullptr);
    png_set_IHDR(p, info, width, height, depth, colour_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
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
    std::memset(&text, 0, sizeof text);
    if (meta) {
        if (colour_type & PNG_COLOR_MASK_COLOR)
            png_set_iCCP(p, info, "seed", 0, profile.data(), (png_uint_32)profile.size());
        png_set_eXIf_1(p, info, (png_uint_32)kExif.size(), const_cast<png_bytep>(kExif.data()));
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = const_cast<png_charp>("XML:com.adobe.xmp");
        text.text = const_cast<png_charp>(kXmp);
        text.lang = const_cast<png_charp>("");
        text.lang_key = const_cast<png_charp>("");
        png_set_text(p, info, &text, 1);
        png_set_pHYs(p, info, 11811, 11811, PNG_RESOLUTION_METER);
    }
    png_write_info(p, info);
    int passes = png_set_interlace_handling(p);
    size_t row_bytes = png_get_rowbytes(p, info);
    bytes row(row_bytes);
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height; ++y) {
            for (size_t i = 0; i < row_bytes; ++i) row[i] = sample((uint32_t)i, y, depth);
            if (colour_type == PNG_COLOR_TYPE_PALETTE)
                for (size_t i = 0; i < row_bytes; ++i) row[i] &= depth == 8 ? 0x0F : 0xFF;
            png_write_row(p, row.data());
        }
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
}

// The same PNG with its eXIf and iTXt chunks moved behind the image data.
bytes trailing_meta(const bytes& png) {
    bytes front(png.begin(), png.begin() + 8), moved, end;
    for (size_t at = 8; at + 12 <= png.size();) {
        size_t length = (size_t)png[at] << 24 | (size_t)png[at + 1] << 16 |
                        (size_t)png[at + 2] << 8 | png[at + 3];
        std::string type(png.begin() + (long)at + 4, png.begin() + (long)at + 8);
        bytes& to = type == "eXIf" || type == "iTXt" ? moved : type == "IEND" ? end : front;
        to.insert(to.end(), png.begin() + (long)at, png.begin() + (long)(at + 12 + length));
        at += 12 + length;
    }
    front.insert(front.end(), moved.begin(), moved.end());
    front.insert(front.end(), end.begin(), end.end());
    return front;
}

bytes jpeg(uint32_t width, uint32_t height, bool gray, bool progressive, int restart, bool meta) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = width;
    c.image_height = height;
    c.input_components = gray ? 1 : 3;
    c.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 80, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    c.restart_interval = (unsigned)restart;
    if (meta) {
        c.density_unit = 1;
        c.X_density = c.Y_density = 300;
    }
    jpeg_start_compress(&c, TRUE);
    if (meta) {
        bytes exif = {'E', 'x', 'i', 'f', 0, 0};
        exif.insert(exif.end(), kExif.begin(), kExif.end());
        jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), (unsigned)exif.size());
        std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + kXmp;
        jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(xmp.data()),
                          (unsigned)xmp.size());
        bytes profile = icc_profile();
        jpeg_write_icc_profile(&c, profile.data(), (unsigned)profile.size());
    }
    bytes row((size_t)width * 3);
    while (c.next_scanline < height) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = sample((uint32_t)i, c.next_scanline, 0);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zel_reader_seeds FOLDER\n");
        return 2;
    }
    fs::path root = argv[1];
    fs::path b = root / "fuzz_read_bmp", p = root / "fuzz_read_png", j = root / "fuzz_read_jpeg";
    save(b, "bgr24_bottom_up.bmp", bmp(9, 5, 24, 0, 40, 0, packed_rows(9, 5, 24)));
    save(b, "bgr24_top_down.bmp", bmp(9, -5, 24, 0, 40, 0, packed_rows(9, 5, 24)));
    save(b, "bgrx32.bmp", bmp(6, 4, 32, 0, 40, 0, packed_rows(6, 4, 32)));
    save(b, "bitfields32.bmp", bmp(6, -4, 32, 3, 40, 0, packed_rows(6, 4, 32)));
    save(b, "bitfields16.bmp", bmp(7, 4, 16, 3, 40, 0, packed_rows(7, 4, 16)));
    save(b, "rgb555.bmp", bmp(7, 4, 16, 0, 40, 0, packed_rows(7, 4, 16)));
    save(b, "palette8.bmp", bmp(7, 4, 8, 0, 40, 256, packed_rows(7, 4, 8)));
    save(b, "palette4.bmp", bmp(9, 4, 4, 0, 40, 16, packed_rows(9, 4, 4)));
    save(b, "palette1.bmp", bmp(19, 3, 1, 0, 40, 2, packed_rows(19, 3, 1)));
    save(b, "rle8.bmp", bmp(8, 3, 8, 1, 40, 256,
                            {3, 1, 0, 3, 4, 5, 6, 0, 0, 0, 8, 2, 0, 0, 4, 9, 0, 1}));
    save(b, "rle4.bmp", bmp(8, 2, 4, 2, 40, 16, {4, 0x12, 0, 4, 0x34, 0x56, 0, 0, 8, 0x77, 0, 1}));
    save(b, "v4_alpha.bmp", bmp(5, 3, 32, 0, 108, 0, packed_rows(5, 3, 32)));
    save(b, "v5_profile.bmp", bmp(5, 3, 24, 0, 124, 0, packed_rows(5, 3, 24), icc_profile()));
    save(p, "gray1.png", png(13, 5, PNG_COLOR_TYPE_GRAY, 1, false, false));
    save(p, "gray8_meta.png", png(9, 6, PNG_COLOR_TYPE_GRAY, 8, false, true));
    save(p, "gray_alpha16.png", png(5, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false));
    save(p, "rgb8_meta.png", png(11, 7, PNG_COLOR_TYPE_RGB, 8, false, true));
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
    return 0;
}
