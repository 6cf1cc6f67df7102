// PNG through libpng's simplified interface: any PNG colour type and depth
// is read as 8-bit RGB, transparency composited onto white paper.
#include "image_files.h"

#include <png.h>

#include <cstring>

namespace zel_tool {

// Returns the error text, empty on success. A failure in the header leaves out untouched; a later
// one leaves it with the size set and its pixels unusable.
std::string decode_png(const unsigned char* data, size_t size, rgb_image* out) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size))
        return std::string("not a valid PNG (") + image.message + ")";
    // Set after the header is read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it: at 3 bytes a pixel, 2x2 pixels take 12 bytes.
    image.format = PNG_FORMAT_RGB;
    out->width = image.width;
    out->height = image.height;
    out->pixels.assign(PNG_IMAGE_SIZE(image), 0);
    png_color white = {255, 255, 255};
    if (!png_image_finish_read(&image, &white, out->pixels.data(), 0, nullptr)) {
        std::string reason = std::string("not a valid PNG (") + image.message + ")";
        png_image_free(&image);
        return reason;
    }
    return std::string();
}

// Expects width * height * 3 bytes in image.pixels, rows packed without padding (stride 0).
std::string encode_png(const rgb_image& image, std::vector<unsigned char>* out) {
    if (image.width == 0 || image.height == 0)
        return "a PNG cannot hold an image with no pixels (write a .bmp instead)";
    png_image info;
    std::memset(&info, 0, sizeof info);
    info.version = PNG_IMAGE_VERSION;
    info.width = image.width;
    info.height = image.height;
    info.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // A full encoding pass that stores nothing and only measures, so the image is compressed
    // twice.
    if (!png_image_write_get_memory_size(info, size, 0, image.pixels.data(), 0, nullptr))
        return std::string("cannot encode PNG (") + info.message + ")";
    out->assign(size, 0);
    // size goes in as the buffer's capacity and comes back as the bytes written, to which out is
    // then cut.
    if (!png_image_write_to_memory(&info, out->data(), &size, 0, image.pixels.data(), 0,
                                   nullptr))
        return std::string("cannot encode PNG (") + info.message + ")";
    out->resize(size);
    return std::string();
}

}  // namespace zel_tool
