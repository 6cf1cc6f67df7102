// SPDX-License-Identifier: Apache-2.0
// The test page: see test_page.h. The photograph is samples/retina.jpg,
// built into the program (test_photo.cpp, made by CMake); it is read by the
// file layer, enhanced whole through the band API, and written as a PNG.
#include "test_page.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cups/raster.h>

#include "image_files.h"
#include "raster_page.h"
#include "zel.h"

// The size is a separate symbol because sizeof cannot be applied to an array declared without its
// length.
extern const unsigned char zel_test_photo[];
extern const size_t zel_test_photo_size;

namespace zel_printer {

namespace {

// Shared by make_test_page, which names the files, and is_test_page, which knows them again by it:
// the two must agree, or the test page would be enhanced a second time.
constexpr const char kPrefix[] = "zel-test-page-";

// Enhances `rgb` (width x height, 3 bytes a pixel) into `out` through the
// band API, as the driver enhances an sRGB page. An empty string or why not.
std::string enhance_rows(const std::vector<unsigned char>& rgb, uint32_t width, uint32_t height,
                         std::vector<unsigned char>* out) {
    // The header describes the photograph as an 8-bit sRGB page, so that page_bitmap fills the
    // bitmap header just as it does for a printed page. Nothing is written from it.
    cups_page_header2_t header;
    std::memset(&header, 0, sizeof header);
    header.cupsWidth = width;
    header.cupsHeight = height;
    header.cupsBitsPerColor = 8;
    header.cupsBitsPerPixel = 24;
    header.cupsBytesPerLine = 3 * width;
    header.cupsColorOrder = CUPS_ORDER_CHUNKED;
    header.cupsColorSpace = CUPS_CSPACE_SRGB;
    header.HWResolution[0] = header.HWResolution[1] = 300;
    BITMAPINFOHEADER bitmap;
    ZEL_STREAM* stream = nullptr;
    if (!zel_raster::page_bitmap(&header, &bitmap)) return "the photograph is not a page the library takes";
    int status = ZEL_stream_open(&bitmap, &stream);
    if (status != ZEL_STREAM_OK) return std::string("the library refused the photograph (") + zel_raster::stream_status_name(status) + ")";
    out->assign(rgb.size(), 0);
    const size_t line = 3 * (size_t)width;
    uint32_t pushed = 0, taken = 0;
    // Unlike the driver, which moves single rows, this offers all the rows left and takes as many
    // as are ready. Input usually ends before output: once pushed reaches height, the rounds only
    // take, until taken does too.
    while (taken < height) {
        uint32_t count = 0;
        if (pushed < height) {
            status = ZEL_stream_push(stream, rgb.data() + pushed * line, (ptrdiff_t)line, height - pushed, &count);
            if (status < 0) break;
            pushed += count;
        }
        uint32_t got = 0;
        status = ZEL_stream_take(stream, out->data() + taken * line, (ptrdiff_t)line, height - taken, &got);
        if (status < 0) break;
        taken += got;
        // A round that moves nothing in either direction would repeat forever; the negative status
        // ends it and is reported as a failure below, after the stream is closed.
        if (!count && !got) {
            status = -1;
            break;
        }
    }
    ZEL_stream_close(stream);
    if (status < 0) return std::string("enhancing the photograph failed (") + zel_raster::stream_status_name(status) + ")";
    return std::string();
}

std::string make_page(const char* path) {
    std::FILE* in = fmemopen(const_cast<unsigned char*>(zel_test_photo), zel_test_photo_size, "rb");
    if (!in) return "cannot read the built-in photograph";
    zel_tool::read_limits limits;
    std::unique_ptr<zel_tool::row_source> source;
    std::string error = zel_tool::open_source(in, limits, &source);
    // Errors are carried as text, empty for success, and each step runs only while it is empty.
    // The first error is thus the one returned, and the file is closed on the way.
    if (error.empty() && source->info().layout != zel_tool::row_layout::rgb) error = "the built-in photograph is not RGB";
    std::vector<unsigned char> rgb, enhanced;
    uint32_t width = 0, height = 0;
    if (error.empty()) {
        width = source->info().width;
        height = source->info().height;
        rgb.resize((size_t)width * height * 3);
        error = source->read_rows(rgb.data(), 3 * (size_t)width, height);
        if (error.empty()) error = source->finish();
    }
    std::fclose(in);
    if (error.empty()) error = enhance_rows(rgb, width, height, &enhanced);
    if (!error.empty()) return error;
    // The left half enhanced, a white line of 1/100 of the width, the right half as taken.
    const uint32_t middle = width / 2, gap = width / 200 + 1;
    for (uint32_t y = 0; y < height; ++y) {
        unsigned char* row = rgb.data() + (size_t)y * width * 3;
        // The page is put together in rgb itself: the right half is already there as taken, so
        // only the left half is copied in. This has to come after enhance_rows, which reads the
        // whole of rgb.
        std::memcpy(row, enhanced.data() + (size_t)y * width * 3, 3 * (size_t)middle);
        std::memset(row + 3 * (size_t)(middle - gap), 255, 3 * (size_t)(2 * gap));
    }
    std::FILE* out = std::fopen(path, "wb");
    if (!out) return std::string("cannot write ") + path;
    zel_tool::sink_info info;
    info.width = width;
    info.height = height;
    info.layout = zel_tool::row_layout::rgb;
    // PNG counts pixels per metre: 150 / 0.0254 is 5905.5, rounded up.
    info.meta.x_ppm = info.meta.y_ppm = 5906;  // 150 ppi: the page's width at most
    std::vector<std::string> notes;
    std::unique_ptr<zel_tool::row_sink> sink;
    error = zel_tool::open_sink(out, zel_tool::file_kind::png, info, &notes, &sink);
    if (error.empty()) error = sink->write_rows(rgb.data(), 3 * (size_t)width, height);
    if (error.empty()) error = sink->finish();
    // Buffered data may be written only now, so a full disk can show up here first. An earlier
    // error is kept, and a file that is not whole is removed.
    if (std::fclose(out) != 0 && error.empty()) error = std::string("cannot write ") + path;
    if (!error.empty()) unlink(path);
    return error;
}

}  // namespace

const char* make_test_page(pappl_printer_t* printer, char* buffer, size_t size) {
    char name[64];
    static std::atomic<unsigned> counter{0};
    // The counter gives each page of this run its own name, zel-test-page-1 first, and is atomic
    // so that two requests at once do not share one.
    std::snprintf(name, sizeof name, "%s%u", kPrefix, ++counter);
    const int fd = papplPrinterOpenFile(printer, buffer, size, nullptr, name, "png", "w");
    if (fd < 0) {
        papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "Unable to make the test page's file.");
        return nullptr;
    }
    // The call was needed for the file and its path, which it left in buffer; make_page opens that
    // path itself.
    close(fd);
    const std::string error = make_page(buffer);
    if (!error.empty()) {
        papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR, "The test page was not made: %s.", error.c_str());
        return nullptr;
    }
    return buffer;
}

bool is_test_page(pappl_job_t* job) {
    const char* path = papplJobGetFilename(job);
    const char* base = path ? std::strrchr(path, '/') : nullptr;
    base = base ? base + 1 : path;
    // Only the last part of the path is searched, so a directory's name does not count. The prefix
    // may stand anywhere in it, as the stored name can have something in front. A job without a
    // file is not a test page.
    return base && std::strstr(base, kPrefix) != nullptr;
}

}  // namespace zel_printer
