// SPDX-License-Identifier: Apache-2.0
// JPEG and PNG jobs: the picture is read row by row through the file layer
// (its limits and strictness: a damaged file is an error, a picture too large
// is refused from its header), placed on the page as print-scaling asks, and
// each page row handed to the driver's raster callbacks, which enhance the
// page as they enhance a raster page. The rows of the picture are read to the
// end before the job is sent, so that a file cut short sends nothing.
// PDF jobs: zel-pdf's core enhances the photographs into a new PDF in the
// spool directory, which is sent as it is to a printer that takes PDF; a
// printer without PDF gets the pages drawn (pdf_render.cpp).
#include "document_filters.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enhance_file.h"
#include "image_files.h"
#include "pdf_enhance.h"
#include "pdf_render.h"
#include "printer_driver.h"
#include "upstream_device.h"

namespace zel_printer {

namespace {

// The working memory a picture's reader may hold (a progressive JPEG's
// coefficients, an interlaced PNG): more is refused before it is taken.
constexpr uint64_t kPictureMemory = 192ull << 20;
// The memory one PDF image may take while it is rewritten.
constexpr uint64_t kPdfImageMemory = 128ull << 20;

struct placement {
    int64_t left = 0, top = 0;       // of the placed picture on the page, may be negative (cropped)
    uint64_t width = 0, height = 0;  // the placed picture's size in page pixels
};

// Where a picture of w x h pixels goes on a page of pw x ph pixels.
placement place(uint64_t w, uint64_t h, uint64_t pw, uint64_t ph, pappl_scaling_t scaling) {
    placement p;
    bool fit = scaling == PAPPL_SCALING_FIT;
    const bool fill = scaling == PAPPL_SCALING_FILL;
    if (scaling == PAPPL_SCALING_AUTO || scaling == PAPPL_SCALING_AUTO_FIT) fit = w > pw || h > ph;
    if (fit || fill) {
        // Compare w/h with pw/ph in integers: the picture is relatively wider
        // when w * ph > h * pw.
        const bool wider = w * ph > h * pw;
        if (wider == fit) {
            p.width = pw;
            p.height = (h * pw + w / 2) / w;
        } else {
            p.height = ph;
            p.width = (w * ph + h / 2) / h;
        }
        if (!p.width) p.width = 1;
        if (!p.height) p.height = 1;
    } else {
        p.width = w;
        p.height = h;
    }
    p.left = ((int64_t)pw - (int64_t)p.width) / 2;
    p.top = ((int64_t)ph - (int64_t)p.height) / 2;
    return p;
}

// One page pixel from a picture pixel in the source's layout, over white.
void pixel_value(const unsigned char* src, zel_tool::row_layout layout, unsigned char rgb[3]) {
    unsigned r, g, b, a = 255;
    switch (layout) {
        case zel_tool::row_layout::gray: r = g = b = src[0]; break;
        case zel_tool::row_layout::gray_alpha: r = g = b = src[0], a = src[1]; break;
        case zel_tool::row_layout::rgba: r = src[0], g = src[1], b = src[2], a = src[3]; break;
        default: r = src[0], g = src[1], b = src[2]; break;
    }
    if (a != 255) {
        r = (r * a + 255 * (255 - a) + 127) / 255;
        g = (g * a + 255 * (255 - a) + 127) / 255;
        b = (b * a + 255 * (255 - a) + 127) / 255;
    }
    rgb[0] = (unsigned char)r, rgb[1] = (unsigned char)g, rgb[2] = (unsigned char)b;
}

bool picture_filter(pappl_job_t* job, pappl_device_t* device, void* data) {
    (void)data;
    const char* filename = papplJobGetFilename(job);
    std::FILE* file = std::fopen(filename, "rb");
    if (!file) {
        papplJobSetMessage(job, "Unable to open the document: %s", std::strerror(errno));
        return false;
    }
    zel_tool::read_limits limits;
    limits.max_pixels = zel_tool::kDefaultMaxPixels;
    limits.max_memory = kPictureMemory;
    std::unique_ptr<zel_tool::row_source> source;
    std::string error = zel_tool::open_source(file, limits, &source);
    if (error.empty()) {
        const zel_tool::file_kind kind = source->info().kind;
        if (kind != zel_tool::file_kind::jpeg && kind != zel_tool::file_kind::png)
            error = std::string("the document is ") + zel_tool::kind_name(kind) + ", not JPEG or PNG";
        else if (source->info().layout == zel_tool::row_layout::stored)
            error = "the picture's rows are in a layout the app does not place";
    }
    if (!error.empty()) {
        // The file layer's reasons name zel-enhance's option for the limit;
        // the app's limit is fixed.
        const std::string option_hint = "; see --max-pixels";
        const size_t hint = error.find(option_hint);
        if (hint != std::string::npos) error.erase(hint, option_hint.size());
        std::fclose(file);
        papplJobSetMessage(job, "The picture was not printed: %s.", error.c_str());
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The picture was not printed: %s.", error.c_str());
        return false;
    }
    const zel_tool::source_info info = source->info();
    const bool color_picture = info.layout == zel_tool::row_layout::rgb || info.layout == zel_tool::row_layout::rgba;
    papplJobSetImpressions(job, 1);
    pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, color_picture);
    bool ok = options && raster_start_job(job, options, device);
    if (!ok) {
        if (options) papplJobDeletePrintOptions(options);
        std::fclose(file);
        return false;
    }
    ok = raster_start_page(job, options, device, 1);
    const cups_page_header2_t& header = options->header;
    const uint64_t page_width = header.cupsWidth, page_height = header.cupsHeight;
    const unsigned channels = header.cupsBitsPerPixel == 8 ? 1 : 3;
    const placement p = place(info.width, info.height, page_width, page_height, options->print_scaling);
    // PAPPL's log formats 32-bit numbers only; page sizes fit them.
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Picture %ux%u placed at %dx%d%+d%+d on a %ux%u page.", info.width,
                info.height, (int)p.width, (int)p.height, (int)p.left, (int)p.top, (unsigned)page_width,
                (unsigned)page_height);

    std::vector<unsigned char> row(source->row_bytes() ? source->row_bytes() : 1);
    std::vector<unsigned char> line(header.cupsBytesPerLine);
    uint32_t rows_read = 0;
    // Reads picture rows up to and including row `wanted` (the last one read stays in `row`).
    auto read_through = [&](uint64_t wanted) -> bool {
        while (rows_read <= wanted && rows_read < info.height) {
            const std::string failure = source->read_rows(row.data(), row.size(), 1);
            if (!failure.empty()) {
                raster_fail(job, "The picture was not printed: " + failure);
                return false;
            }
            ++rows_read;
        }
        return true;
    };
    const unsigned in_channels = zel_tool::channels_of(info.layout);
    for (uint64_t y = 0; ok && y < page_height; ++y) {
        if (papplJobIsCanceled(job)) {
            ok = false;
            break;
        }
        std::memset(line.data(), 0xff, line.size());
        const int64_t py = (int64_t)y - p.top;
        if (py >= 0 && (uint64_t)py < p.height) {
            const uint64_t sy = (uint64_t)py * info.height / p.height;
            if (!read_through(sy)) {
                ok = false;
                break;
            }
            const uint64_t x0 = p.left > 0 ? (uint64_t)p.left : 0;
            const uint64_t x1 = std::min<uint64_t>(page_width, (uint64_t)((int64_t)p.width + p.left));
            for (uint64_t x = x0; x < x1; ++x) {
                const uint64_t sx = (uint64_t)((int64_t)x - p.left) * info.width / p.width;
                unsigned char rgb[3];
                pixel_value(row.data() + sx * in_channels, info.layout, rgb);
                if (channels == 1) {
                    // Luminance with the Rec. 709 weights in 8.8 fixed point.
                    line[x] = (unsigned char)((54u * rgb[0] + 183u * rgb[1] + 19u * rgb[2] + 128u) >> 8);
                } else {
                    std::memcpy(&line[3 * x], rgb, 3);
                }
            }
        }
        ok = raster_write_line(job, options, device, (unsigned)y, line.data());
    }
    // The rest of the picture: a file cut short below the page's part of it
    // still fails the job.
    if (ok && info.height > 0) ok = read_through(info.height - 1);
    if (ok) {
        const std::string failure = source->finish();
        if (!failure.empty()) {
            raster_fail(job, "The picture was not printed: " + failure);
            ok = false;
        }
    }
    if (!raster_end_page(job, options, device, 1)) ok = false;
    if (!raster_end_job(job, options, device)) ok = false;
    if (ok) papplJobSetImpressionsCompleted(job, 1);
    papplJobDeletePrintOptions(options);
    std::fclose(file);
    return ok;
}

// Copies a file to the device. False when it cannot be read.
bool copy_to_device(const char* path, pappl_device_t* device) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    std::vector<unsigned char> buffer(65536);
    bool ok = true;
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        if (papplDeviceWrite(device, buffer.data(), (size_t)got) != got) {
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

bool pdf_filter(pappl_job_t* job, pappl_device_t* device, void* data) {
    (void)data;
    pappl_printer_t* printer = papplJobGetPrinter(job);
    pappl_pr_driver_data_t driver;
    papplPrinterGetDriverData(printer, &driver);
    const printer_extension* extension = static_cast<const printer_extension*>(driver.extension);
    // A printer without PDF gets the pages drawn (pdf_render.cpp).
    if (!extension || !extension->upstream_pdf) return print_pdf_as_raster(job, device);
    pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, true);
    const bool enhance = options && enhance_wanted(job, options);
    if (options) papplJobDeletePrintOptions(options);

    std::string sent = papplJobGetFilename(job);
    std::string made;
    if (enhance) {
        char path[1024];
        char name[64];
        std::snprintf(name, sizeof name, "zel-pdf-%d", papplJobGetID(job));
        const int fd = papplPrinterOpenFile(printer, path, sizeof path, nullptr, name, "pdf", "w");
        if (fd < 0) {
            papplJobSetMessage(job, "Unable to make the enhanced PDF's file: %s", std::strerror(errno));
            return false;
        }
        close(fd);
        made = path;
        zel_pdf::pdf_options pdf;
        pdf.max_memory = kPdfImageMemory;
        zel_pdf::pdf_report report;
        if (zel_pdf::enhance_pdf_file(pdf, sent, made, &report) != 0) {
            unlink(made.c_str());
            papplJobSetMessage(job, "The PDF was not printed: %s", report.error.c_str());
            papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The PDF was not printed: %s", report.error.c_str());
            return false;
        }
        for (const std::string& line : report.lines) papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%s", line.c_str());
        papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%u of %u images enhanced.", report.enhanced, report.images);
        sent = made;
    }
    papplJobSetImpressions(job, 1);
    bool ok = upstream_begin(device, job, "application/pdf");
    if (ok) {
        if (copy_to_device(sent.c_str(), device) && !papplJobIsCanceled(job)) {
            ok = upstream_deliver(device, job);
        } else {
            if (!papplJobIsCanceled(job)) papplJobSetMessage(job, "Unable to read the PDF back from the spool.");
            upstream_drop(device, job);
            ok = false;
        }
    }
    if (!made.empty()) unlink(made.c_str());
    if (ok) papplJobSetImpressionsCompleted(job, 1);
    return ok;
}

}  // namespace

void add_document_filters(pappl_system_t* system) {
    papplSystemAddMIMEFilter(system, "image/jpeg", kDriverFormat, picture_filter, nullptr);
    papplSystemAddMIMEFilter(system, "image/png", kDriverFormat, picture_filter, nullptr);
    papplSystemAddMIMEFilter(system, "application/pdf", kDriverFormat, pdf_filter, nullptr);
}

}  // namespace zel_printer
