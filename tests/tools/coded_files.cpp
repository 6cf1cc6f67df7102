// SPDX-License-Identifier: Apache-2.0
#include "tools/coded_files.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include "tools/tool_harness.h"

namespace tool_test {

namespace {

// Makes repeatable noise pictures and small metadata blocks, encodes them to PNG or JPEG in
// memory, and decodes files back into the same structure, so that pixels and metadata can be
// compared after a round trip. Errors from either library arrive in a callback that records a
// GoogleTest failure and jumps back to the setjmp of the running function, which releases the
// library's state and returns an empty vector or false. Metadata goes in before the first row on
// writing and is collected before the rows on reading.
constexpr char kXmpKey[] = "XML:com.adobe.xmp";
// sizeof gives 29 here, 28 characters and the 0 that ends the signature in the file. Writer and
// reader both use sizeof; strlen would lose that last byte.
constexpr char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // with its 0
constexpr unsigned char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

// Shifts put the high byte first on any host: 0x02100000 is stored as 02 10 00 00.
void put_be32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (24 - 8 * i));
}

// The io pointer is the vector that png_bytes passes to png_set_write_fn, so the file grows there
// piece by piece.
void png_append(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// libpng requires that its error callback does not return, hence the jump to the setjmp in
// png_bytes or read_png.
void png_fail(png_structp png, png_const_charp message) {
    ADD_FAILURE() << "libpng: " << message;
    png_longjmp(png, 1);
}

int png_colour_type(int channels) {
    switch (channels) {
        case 1: return PNG_COLOR_TYPE_GRAY;
        case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
        case 4: return PNG_COLOR_TYPE_RGB_ALPHA;
        default: return PNG_COLOR_TYPE_RGB;
    }
}

// The manager has to stay the first member: libjpeg hands back a pointer to it, and jpeg_fail
// casts that to the whole struct to reach the jump buffer.
struct jpeg_jump {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the whole test process.
void jpeg_fail(j_common_ptr cinfo) {
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    ADD_FAILURE() << "libjpeg: " << message;
    std::longjmp(reinterpret_cast<jpeg_jump*>(cinfo->err)->jump, 1);
}

}  // namespace

coded_picture noise_picture(uint32_t width, uint32_t height, int channels, unsigned seed) {
    coded_picture p;
    p.width = width;
    p.height = height;
    p.channels = channels;
    p.samples.resize((size_t)width * height * channels);
    // Unsigned arithmetic wraps by definition, so a seed gives the same picture on every platform;
    // seed 0 starts from state 1.
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                // The generator steps for alpha samples too, although their value does not use it.
                state = state * 1664525u + 1013904223u;
                bool alpha = (channels == 2 && c == 1) || (channels == 4 && c == 3);
                // Colour samples stay within 64 to 222 (64 + at most 127 + at most 31), so the
                // cast never wraps. Alpha does wrap: x = 10, y = 5 gives 425 & 0xFF = 169.
                p.samples[((size_t)y * width + x) * channels + c] =
                    alpha ? (unsigned char)((x * 37 + y * 11) & 0xFF)
                          : (unsigned char)(64 + (state >> 24) / 2 + (x * 3) % 32);
            }
    return p;
}

std::vector<unsigned char> small_icc_profile(bool gray) {
    // The header, two tags (the media white point and a private one of noise)
    // and their data. libpng refuses a profile whose compressed chunk is
    // very short, hence the noise.
    std::vector<unsigned char> p(400, 0);
    put_be32(&p[0], 400);                            // profile size
    put_be32(&p[8], 0x02100000);                     // version 2.1
    std::memcpy(&p[12], "mntr", 4);                  // device class
    std::memcpy(&p[16], gray ? "GRAY" : "RGB ", 4);  // colour space
    std::memcpy(&p[20], "XYZ ", 4);                  // connection space
    std::memcpy(&p[36], "acsp", 4);
    // Fixed-point numbers with 16 fraction bits: 0x00010000 is 1.0 and 0x0000F6D6 about 0.9642.
    put_be32(&p[68], 0x0000F6D6);  // D50 illuminant
    put_be32(&p[72], 0x00010000);
    put_be32(&p[76], 0x0000D32D);
    // The tag table follows the 128-byte header: a count, then 12 bytes a tag (name, offset,
    // size). Two tags end at 132 + 24 = 156, where the first data starts; 156 + 20 = 176 starts
    // the second, and 176 + 224 = 400 is the profile size. Changing one size means changing the
    // later offsets and the total.
    put_be32(&p[128], 2);
    std::memcpy(&p[132], "wtpt", 4);
    put_be32(&p[136], 156);
    put_be32(&p[140], 20);
    std::memcpy(&p[144], "zelp", 4);
    put_be32(&p[148], 176);
    put_be32(&p[152], 224);
    // A type name and four zero bytes come before the three values, which therefore start at 164.
    std::memcpy(&p[156], "XYZ ", 4);
    put_be32(&p[164], 0x0000F6D6);
    put_be32(&p[168], 0x00010000);
    put_be32(&p[172], 0x0000D32D);
    // Different starting states give the gray and RGB profiles different noise.
    uint32_t state = gray ? 7 : 3;
    for (size_t i = 176; i < p.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        p[i] = (unsigned char)(state >> 24);
    }
    return p;
}

// The value takes the low byte of a four-byte field, and the zeros after it say that no further
// IFD follows.
std::vector<unsigned char> orientation_exif(int orientation) {
    // "II", 42, IFD at 8; one entry: tag 0x0112, SHORT, count 1, value.
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
            (unsigned char)orientation, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

std::vector<unsigned char> png_bytes(const coded_picture& p, int bit_depth) {
    std::vector<unsigned char> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, nullptr);
    png_infop info = png_create_info_struct(png);
    // Two bytes a sample, enough for bit depth 16; at 8 the first half is used. It is built before
    // setjmp because a jump back would skip the destructor of a vector built later.
    std::vector<unsigned char> row((size_t)p.width * p.channels * 2);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, png_append, nullptr);
    png_set_IHDR(png, info, p.width, p.height, bit_depth, png_colour_type(p.channels),
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!p.meta.icc.empty())
        png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, p.meta.icc.data(),
                     (png_uint_32)p.meta.icc.size());
    if (!p.meta.exif.empty())
        png_set_eXIf_1(png, info, (png_uint_32)p.meta.exif.size(),
                       const_cast<png_bytep>(p.meta.exif.data()));
    png_text text;
    std::memset(&text, 0, sizeof text);
    if (!p.meta.xmp.empty()) {
        // This value also selects the chunk type: iTXt, stored uncompressed.
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        text.key = const_cast<png_charp>(kXmpKey);
        text.text = const_cast<png_charp>(p.meta.xmp.c_str());
        text.itxt_length = p.meta.xmp.size();
        text.lang = const_cast<png_charp>("");
        text.lang_key = const_cast<png_charp>("");
        png_set_text(png, info, &text, 1);
    }
    if (p.meta.x_ppm)
        png_set_pHYs(png, info, p.meta.x_ppm, p.meta.y_ppm, PNG_RESOLUTION_METER);
    // Writes the header and the chunks set so far, so the profile, EXIF, text and resolution have
    // to be set above.
    png_write_info(png, info);
    size_t n = (size_t)p.width * p.channels;
    for (uint32_t y = 0; y < p.height; ++y) {
        const unsigned char* src = &p.samples[y * n];
        for (size_t i = 0; i < n; ++i) {
            if (bit_depth == 16) {
                row[2 * i] = row[2 * i + 1] = src[i];  // v * 257, big-endian
            } else {
                row[i] = src[i];
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::vector<unsigned char> jpeg_bytes(const coded_picture& p, int quality) {
    jpeg_compress_struct cinfo;
    jpeg_jump failure;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    cinfo.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpeg_fail;
    if (setjmp(failure.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&cinfo);
    // Starting from a null buffer, libjpeg allocates the output itself and leaves it to the caller
    // to free.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = p.width;
    cinfo.image_height = p.height;
    cinfo.input_components = p.channels;
    cinfo.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Fills in parameters from the colour space set above and resets the density, so the order
    // matters: input description, defaults, then quality and resolution.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (p.meta.x_ppm) {
        cinfo.density_unit = 1;
        // Rounds to whole dots per inch: 2835 per metre becomes 72 and reads back as 2835, but
        // 3000 becomes 76 and reads back as 2992. A test expecting equality needs a value that
        // survives this.
        cinfo.X_density = (UINT16)(p.meta.x_ppm * 0.0254 + 0.5);
        cinfo.Y_density = (UINT16)(p.meta.y_ppm * 0.0254 + 0.5);
    }
    // Markers may be written only between this call and the first scanline.
    jpeg_start_compress(&cinfo, TRUE);
    if (!p.meta.exif.empty()) {
        // EXIF and XMP share the APP1 marker; the prefix is what tells them apart in read_jpeg.
        std::vector<unsigned char> m(kExifHeader, kExifHeader + 6);
        m.insert(m.end(), p.meta.exif.begin(), p.meta.exif.end());
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, m.data(), (unsigned)m.size());
    }
    if (!p.meta.xmp.empty()) {
        std::vector<unsigned char> m(kXmpHeader, kXmpHeader + sizeof kXmpHeader);
        m.insert(m.end(), p.meta.xmp.begin(), p.meta.xmp.end());
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, m.data(), (unsigned)m.size());
    }
    if (!p.meta.icc.empty())
        jpeg_write_icc_profile(&cinfo, p.meta.icc.data(), (unsigned)p.meta.icc.size());
    size_t n = (size_t)p.width * p.channels;
    // jpeg_write_scanlines advances next_scanline, which ends the loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(&p.samples[cinfo.next_scanline * n]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Flushes the last data and sets the final buffer and size, so the copy below has to come
    // after it.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<unsigned char> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

bool read_png(const std::string& path, coded_picture* out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    *out = coded_picture();
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    // Taken before the 16-bit reduction is requested, so it keeps the depth of the file.
    out->bit_depth = png_get_bit_depth(png, info);
    out->channels = png_get_channels(png, info);
    png_charp name;
    int compression;
    png_bytep profile;
    png_uint_32 profile_size;
    // The getters return pointers into libpng's own storage, so the data is copied before the
    // structs are destroyed.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size))
        out->meta.icc.assign(profile, profile + profile_size);
    png_uint_32 exif_size;
    png_bytep exif;
    if (png_get_eXIf_1(png, info, &exif_size, &exif)) out->meta.exif.assign(exif, exif + exif_size);
    png_textp texts;
    int count = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < count; ++i)
        if (std::strcmp(texts[i].key, kXmpKey) == 0) out->meta.xmp = texts[i].text;
    png_uint_32 x, y;
    int unit;
    // A pHYs chunk without a unit gives just the pixel aspect ratio; the resolution then stays 0.
    if (png_get_pHYs(png, info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER) {
        out->meta.x_ppm = x;
        out->meta.y_ppm = y;
    }
    // Keeps the high byte of each sample, which turns v * 257 back into v and makes a row n bytes
    // long. It has to be requested before the first row is read.
    if (out->bit_depth == 16) png_set_strip_16(png);
    size_t n = (size_t)out->width * out->channels;
    out->samples.resize(n * out->height);
    for (uint32_t r = 0; r < out->height; ++r) png_read_row(png, &out->samples[r * n], nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}

bool read_jpeg(const std::string& path, coded_picture* out) {
    // libjpeg reads straight from this vector, so it has to outlive the decompression.
    std::vector<unsigned char> data = read_file(path);
    jpeg_decompress_struct cinfo;
    jpeg_jump failure;
    cinfo.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = jpeg_fail;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), (unsigned long)data.size());
    // Has to precede jpeg_read_header, since libjpeg otherwise skips these markers. 0xFFFF keeps
    // them at full length; APP2 carries the ICC profile.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    *out = coded_picture();
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1) continue;
        // A marker with the prefix and nothing behind it is ignored.
        if (m->data_length > 6 && std::memcmp(m->data, kExifHeader, 6) == 0)
            out->meta.exif.assign(m->data + 6, m->data + m->data_length);
        if (m->data_length > sizeof kXmpHeader &&
            std::memcmp(m->data, kXmpHeader, sizeof kXmpHeader) == 0)
            out->meta.xmp.assign(reinterpret_cast<char*>(m->data) + sizeof kXmpHeader,
                                 m->data_length - sizeof kXmpHeader);
    }
    JOCTET* profile = nullptr;
    unsigned int profile_size = 0;
    // Joins the profile's APP2 pieces into one malloc'ed block that the caller frees.
    if (jpeg_read_icc_profile(&cinfo, &profile, &profile_size)) {
        out->meta.icc.assign(profile, profile + profile_size);
        std::free(profile);
    }
    // Unit 1 is dots per inch; with another unit or no JFIF marker the resolution stays 0.
    if (cinfo.saw_JFIF_marker && cinfo.density_unit == 1) {
        out->meta.x_ppm = (uint32_t)(cinfo.X_density / 0.0254 + 0.5);
        out->meta.y_ppm = (uint32_t)(cinfo.Y_density / 0.0254 + 0.5);
    }
    // The output dimensions and component count read below are final once this has run.
    jpeg_start_decompress(&cinfo);
    out->width = cinfo.output_width;
    out->height = cinfo.output_height;
    out->channels = cinfo.output_components;
    size_t n = (size_t)out->width * out->channels;
    out->samples.resize(n * out->height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &out->samples[cinfo.output_scanline * n];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace tool_test
