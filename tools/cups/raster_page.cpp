// SPDX-License-Identifier: Apache-2.0
// The rows of one raster page: streamed through the library's band API for the
// 8-bit RGB and gray pages, copied unchanged for every other page.
//
// A gray page (W or SW: 0 black, 255 white) is enhanced as the neutral colour
// page whose pixels are R = G = B = g, and the green channel of the result
// becomes the gray value. The library changes the luminance of a pixel and
// carries its colour difference through; a neutral pixel keeps a colour
// difference of 0.0001 g, which moves the channels off the enhanced luminance
// by under 0.045 of a level: -0.027 for green, +0.036 for red, +0.045 for
// blue. So the channels agree but for a few pixels in a hundred, where red or
// blue lies one level above green, and green is the channel closest to the
// enhanced luminance.
#include "raster_page.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zel.h"

namespace zel_raster {

namespace {

// The byte of an empty row: white in the additive colour spaces, zero (no ink)
// in the others, as the raster format clears a row.
unsigned char blank_byte(const cups_page_header2_t* header) {
    switch (color_space(header)) {
        case CUPS_CSPACE_W:
        case CUPS_CSPACE_RGB:
        case CUPS_CSPACE_RGBA:
        case CUPS_CSPACE_RGBW:
        case CUPS_CSPACE_SW:
        case CUPS_CSPACE_SRGB:
        case CUPS_CSPACE_ADOBERGB:
            return 0xff;
        default:
            return 0x00;
    }
}

// Rows of the page as stored: the planar order sends each colour as its own
// set of rows.
uint64_t stored_rows(const cups_page_header2_t* header) {
    uint64_t rows = header->cupsHeight;
    if (color_order(header) == CUPS_ORDER_PLANAR) rows *= header->cupsNumColors ? header->cupsNumColors : 1;
    return rows;
}

// Writes `count` blank rows: a canceled page still ends where its header says.
bool write_blank_rows(cups_raster_t* out, const cups_page_header2_t* header, unsigned char* row,
                      uint64_t count) {
    std::memset(row, blank_byte(header), header->cupsBytesPerLine);
    for (uint64_t k = 0; k < count; ++k)
        if (cupsRasterWritePixels(out, row, header->cupsBytesPerLine) != header->cupsBytesPerLine) return false;
    return true;
}

bool write_row(cups_raster_t* out, const unsigned char* row, unsigned bytes) {
    return cupsRasterWritePixels(out, const_cast<unsigned char*>(row), bytes) == bytes;
}

}  // namespace

const char* stream_status_name(int status) {
    switch (status) {
        case ZEL_STREAM_E_NULL: return "null argument";
        case ZEL_STREAM_E_FORMAT: return "format rejected";
        case ZEL_STREAM_E_MEMORY: return "out of memory";
        case ZEL_STREAM_E_TOO_MANY: return "too many rows";
        case ZEL_STREAM_E_ROW_SIZE: return "row size";
        case ZEL_STREAM_E_NO_ROOM: return "no room";
        case ZEL_STREAM_E_UNFINISHED: return "unfinished";
        default: return "unknown status";
    }
}

unsigned color_order(const cups_page_header2_t* header) {
    static_assert(sizeof header->cupsColorOrder == sizeof(unsigned), "a 32-bit field");
    unsigned value;
    std::memcpy(&value, &header->cupsColorOrder, sizeof value);
    return value;
}

unsigned color_space(const cups_page_header2_t* header) {
    static_assert(sizeof header->cupsColorSpace == sizeof(unsigned), "a 32-bit field");
    unsigned value;
    std::memcpy(&value, &header->cupsColorSpace, sizeof value);
    return value;
}

page_kind classify_page(const cups_page_header2_t* header) {
    if (header->cupsBitsPerColor != 8 || color_order(header) != CUPS_ORDER_CHUNKED) return page_other;
    const uint64_t width = header->cupsWidth;
    switch (color_space(header)) {
        case CUPS_CSPACE_RGB:
        case CUPS_CSPACE_SRGB:
        case CUPS_CSPACE_ADOBERGB:
            if (header->cupsBitsPerPixel == 24 && header->cupsBytesPerLine == 3 * width) return page_rgb;
            return page_other;
        case CUPS_CSPACE_W:
        case CUPS_CSPACE_SW:
            if (header->cupsBitsPerPixel == 8 && header->cupsBytesPerLine == width) return page_gray;
            return page_other;
        default:
            return page_other;
    }
}

bool page_bitmap(const cups_page_header2_t* header, BITMAPINFOHEADER* bitmap) {
    if (header->cupsWidth > (uint32_t)INT32_MAX || header->cupsHeight > (uint32_t)INT32_MAX) return false;
    std::memset(bitmap, 0, sizeof *bitmap);
    bitmap->biSize = sizeof *bitmap;
    bitmap->biWidth = (int32_t)header->cupsWidth;
    bitmap->biHeight = -(int32_t)header->cupsHeight;  // rows top first, as the raster sends them
    bitmap->biPlanes = 1;
    bitmap->biBitCount = 24;
    bitmap->biCompression = ZEL_COMPRESSION_RGB;
    return true;
}

void describe_page(const cups_page_header2_t* header, char* text, int size) {
    static const char* const orders[] = {"chunky", "banded", "planar"};
    const unsigned order = color_order(header);
    std::snprintf(text, (size_t)size, "%ux%u, colour space %d, %u bits per colour, %u bits per pixel, %s order",
                  header->cupsWidth, header->cupsHeight, (int)color_space(header), header->cupsBitsPerColor,
                  header->cupsBitsPerPixel, order < 3 ? orders[order] : "unknown");
}

page_result copy_page(cups_raster_t* in, cups_raster_t* out, const cups_page_header2_t* header, unsigned page,
                      const volatile std::sig_atomic_t* canceled) {
    const unsigned line = header->cupsBytesPerLine;
    unsigned char* row = static_cast<unsigned char*>(std::malloc(line ? line : 1));
    if (!row) {
        std::fprintf(stderr, "ERROR: Out of memory for a row of %u bytes on page %u\n", line, page);
        return page_failed;
    }
    const uint64_t rows = stored_rows(header);
    page_result result = page_done;
    uint64_t done = 0;
    for (; done < rows; ++done) {
        if (*canceled) {
            result = page_canceled;
            break;
        }
        if (cupsRasterReadPixels(in, row, line) != line) {
            if (*canceled) {
                result = page_canceled;
                break;
            }
            std::fprintf(stderr, "ERROR: Page %u ends after %llu of its %llu rows\n", page,
                         (unsigned long long)done, (unsigned long long)rows);
            result = page_failed;
            break;
        }
        if (!write_row(out, row, line)) {
            std::fprintf(stderr, "ERROR: Unable to write row %llu of page %u\n", (unsigned long long)done, page);
            result = page_failed;
            break;
        }
    }
    if (result == page_canceled && !write_blank_rows(out, header, row, rows - done)) result = page_failed;
    std::free(row);
    return result;
}

page_result enhance_page(cups_raster_t* in, cups_raster_t* out, const cups_page_header2_t* header, page_kind kind,
                         unsigned page, const volatile std::sig_atomic_t* canceled) {
    const uint32_t width = header->cupsWidth, height = header->cupsHeight;
    BITMAPINFOHEADER bitmap;
    ZEL_STREAM* stream = nullptr;
    const int opened = page_bitmap(header, &bitmap) ? ZEL_stream_open(&bitmap, &stream) : ZEL_STREAM_E_FORMAT;
    if (opened != ZEL_STREAM_OK) {
        std::fprintf(stderr, "WARNING: Page %u cannot be enhanced (%s); it is printed unchanged\n", page,
                     stream_status_name(opened));
        return copy_page(in, out, header, page, canceled);
    }

    ZEL_PLAN plan;
    if (ZEL_query(&bitmap, &plan))
        std::fprintf(stderr, "DEBUG: Page %u is enhanced at %ux%u with the %s kernels; the stream holds %u rows, "
                     "%llu bytes\n", page, plan.work_width, plan.work_height, ZEL_kernels_name(plan.kernels),
                     plan.stream_rows, (unsigned long long)plan.stream_bytes);

    // Rows as read, as pushed, as taken and as written. An RGB page pushes and
    // writes the rows it reads and takes; a gray page converts on each side.
    const unsigned line = header->cupsBytesPerLine;
    const size_t rgb_line = (size_t)width * 3;
    const bool gray = kind == page_gray;
    unsigned char* block = static_cast<unsigned char*>(std::malloc(gray ? 2 * rgb_line + 2 * (size_t)line : 2 * rgb_line));
    if (!block) {
        ZEL_stream_close(stream);
        std::fprintf(stderr, "ERROR: Out of memory for the rows of page %u\n", page);
        return page_failed;
    }
    unsigned char* rgb_in = block;
    unsigned char* rgb_out = block + rgb_line;
    unsigned char* read_row = gray ? block + 2 * rgb_line : rgb_in;
    unsigned char* write_row_bytes = gray ? read_row + line : rgb_out;

    page_result result = page_done;
    uint32_t read = 0, written = 0;
    bool pending = false;  // a row read but not yet accepted by the stream
    while (written < height && result == page_done) {
        if (!pending && read < height) {
            if (*canceled) {
                result = page_canceled;
                break;
            }
            if (cupsRasterReadPixels(in, read_row, line) != line) {
                if (*canceled) {
                    result = page_canceled;
                    break;
                }
                std::fprintf(stderr, "ERROR: Page %u ends after %u of its %u rows\n", page, read, height);
                result = page_failed;
                break;
            }
            if (gray)
                for (uint32_t x = 0; x < width; ++x)
                    rgb_in[3 * x] = rgb_in[3 * x + 1] = rgb_in[3 * x + 2] = read_row[x];
            ++read;
            pending = true;
        }
        bool moved = false;
        if (pending) {
            uint32_t accepted = 0;
            const int status = ZEL_stream_push(stream, rgb_in, (ptrdiff_t)rgb_line, 1, &accepted);
            if (status < 0) {
                std::fprintf(stderr, "ERROR: Enhancing row %u of page %u failed (%s)\n", read - 1, page,
                             stream_status_name(status));
                result = page_failed;
                break;
            }
            if (accepted == 1) {
                pending = false;
                moved = true;
            }
        }
        for (;;) {
            uint32_t taken = 0;
            const int status = ZEL_stream_take(stream, rgb_out, (ptrdiff_t)rgb_line, 1, &taken);
            if (status < 0) {
                std::fprintf(stderr, "ERROR: Enhancing row %u of page %u failed (%s)\n", written, page,
                             stream_status_name(status));
                result = page_failed;
                break;
            }
            if (taken == 1) {
                if (gray)
                    for (uint32_t x = 0; x < width; ++x) write_row_bytes[x] = rgb_out[3 * x + 1];
                if (!write_row(out, write_row_bytes, line)) {
                    std::fprintf(stderr, "ERROR: Unable to write row %u of page %u\n", written, page);
                    result = page_failed;
                    break;
                }
                ++written;
                moved = true;
            }
            if (status != ZEL_STREAM_OK) break;
        }
        if (result == page_done && !moved) {
            std::fprintf(stderr, "ERROR: Enhancing page %u stalled at row %u of %u\n", page, written, height);
            result = page_failed;
        }
    }

    const int closed = ZEL_stream_close(stream);
    if (result == page_done && closed != ZEL_STREAM_OK) {
        std::fprintf(stderr, "ERROR: Enhancing page %u ended unfinished (%s)\n", page, stream_status_name(closed));
        result = page_failed;
    }
    if (result == page_canceled && !write_blank_rows(out, header, write_row_bytes, height - written))
        result = page_failed;
    std::free(block);
    return result;
}

}  // namespace zel_raster
