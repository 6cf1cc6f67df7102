// JPEG through libjpeg. libjpeg reports errors by calling error_exit, which
// must not return; it jumps back here instead. The functions that hold the
// jump target keep only plain data, so no destructor is skipped by the jump.
#include "image_files.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace zel_tool {

namespace {

struct jpeg_failure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
    jpeg_failure* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, failure->message);
    std::longjmp(failure->jump, 1);
}

void on_message(j_common_ptr) {}  // warnings are not printed

// Decodes into a malloc'd RGB buffer; returns it, or null with the reason in
// `message` (room for 2 * JMSG_LENGTH_MAX characters).
unsigned char* decode_rgb(const unsigned char* data, size_t size, uint32_t* width,
                          uint32_t* height, char* message) {
    jpeg_decompress_struct cinfo;
    jpeg_failure failure;
    unsigned char* volatile pixels = nullptr;
    cinfo.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = on_error;
    failure.manager.output_message = on_message;
    failure.message[0] = '\0';
    if (setjmp(failure.jump)) {
        std::free(pixels);
        jpeg_destroy_decompress(&cinfo);
        std::snprintf(message, 2 * JMSG_LENGTH_MAX, "not a valid JPEG (%s)", failure.message);
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, (unsigned long)size);
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(&cinfo);
        std::snprintf(message, 2 * JMSG_LENGTH_MAX, "unsupported JPEG variant: CMYK colours");
        return nullptr;
    }
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    size_t row_bytes = (size_t)cinfo.output_width * 3;
    pixels = static_cast<unsigned char*>(std::malloc(row_bytes * cinfo.output_height + 1));
    if (!pixels) {
        jpeg_destroy_decompress(&cinfo);
        std::snprintf(message, 2 * JMSG_LENGTH_MAX, "out of memory");
        return nullptr;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels + row_bytes * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    *width = cinfo.output_width;
    *height = cinfo.output_height;
    jpeg_destroy_decompress(&cinfo);
    return pixels;
}

// The destination of jpeg_mem_dest, kept on the heap so that its contents
// are still valid after a jump back to the setjmp point.
struct jpeg_stream {
    unsigned char* bytes;
    unsigned long size;
};

// Encodes an RGB buffer into `stream`; false with `message` set on failure.
bool encode_rgb(const unsigned char* pixels, uint32_t width, uint32_t height, int quality,
                jpeg_stream* stream, char* message) {
    jpeg_compress_struct cinfo;
    jpeg_failure failure;
    cinfo.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = on_error;
    failure.manager.output_message = on_message;
    failure.message[0] = '\0';
    if (setjmp(failure.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", failure.message);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &stream->bytes, &stream->size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<unsigned char*>(pixels) + (size_t)width * 3 * cinfo.next_scanline;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

std::string decode_jpeg(const unsigned char* data, size_t size, rgb_image* out) {
    char message[2 * JMSG_LENGTH_MAX];
    uint32_t width = 0, height = 0;
    unsigned char* pixels = decode_rgb(data, size, &width, &height, message);
    if (!pixels) return message;
    out->width = width;
    out->height = height;
    out->pixels.assign(pixels, pixels + (size_t)width * height * 3);
    std::free(pixels);
    return std::string();
}

std::string encode_jpeg(const rgb_image& image, int quality, std::vector<unsigned char>* out) {
    if (image.width == 0 || image.height == 0)
        return "a JPEG cannot hold an image with no pixels (write a .bmp instead)";
    char message[JMSG_LENGTH_MAX];
    jpeg_stream* stream = static_cast<jpeg_stream*>(std::calloc(1, sizeof(jpeg_stream)));
    if (!stream) return "out of memory";
    bool encoded = encode_rgb(image.pixels.data(), image.width, image.height, quality, stream,
                              message);
    if (encoded) out->assign(stream->bytes, stream->bytes + stream->size);
    std::free(stream->bytes);
    std::free(stream);
    if (!encoded) return std::string("cannot encode JPEG (") + message + ")";
    return std::string();
}

}  // namespace zel_tool
