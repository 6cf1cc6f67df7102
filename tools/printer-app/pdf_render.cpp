// SPDX-License-Identifier: Apache-2.0
// A PDF drawn into raster pages for a printer that takes no PDF. With the
// enhancement on, zel-pdf's core first rewrites the PDF with its photographs
// enhanced (the same code and result as for a printer that takes PDF); the
// pages of that PDF are then drawn by poppler's C++ interface and handed to
// the driver's raster callbacks with the enhancement off, so that text and
// drawings reach the paper as poppler drew them. A page is drawn in bands
// of at most kRenderBandBytes of rows; poppler's copy of a scaled picture can
// reach the drawn page's size, which kRenderPageBytes bounds.
#include "pdf_render.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cups/raster.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "pdf_enhance.h"
#include "printer_driver.h"

namespace zel_printer {

namespace {

// The memory one PDF image may take while zel-pdf's core rewrites it, as
// for a printer that takes PDF.
constexpr uint64_t kPdfImageMemory = 128ull << 20;

// poppler reports what it finds wrong through one process-wide function; a
// job's thread collects its own messages.
thread_local std::vector<std::string>* poppler_messages = nullptr;

void collect_poppler_message(const std::string& message, void* closure) {
    (void)closure;
    // Each band draws the page again: a message is kept once.
    if (!poppler_messages || poppler_messages->size() >= 20) return;
    for (const std::string& seen : *poppler_messages)
        if (seen == message) return;
    poppler_messages->push_back(message);
}

struct message_scope {
    std::vector<std::string> messages;
    message_scope() { poppler_messages = &messages; }
    ~message_scope() { poppler_messages = nullptr; }
};

void fail_job(pappl_job_t* job, const std::string& message) {
    papplJobSetMessage(job, "%s", message.c_str());
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
}

// Where a page goes on the media, in device pixels.
struct page_layout {
    poppler::rotation_enum rotate = poppler::rotate_0;  // added to the page's own
    double xres = 0, yres = 0;                          // the resolution it is drawn at
    int64_t width = 0, height = 0;                      // the drawn page
    int64_t left = 0, top = 0;                          // its place on the media (negative: cropped)
};

// The page's size in points as it is shown (its /Rotate applied), turned a
// quarter when its orientation differs from the media's, and scaled as
// print-scaling asks: none: its own size; fit: inside the printable area;
// fill: the whole media, cropped; auto and auto-fit: its own size when it
// fits the media, otherwise fitted.
page_layout lay_out(const poppler::page& page, const pappl_pr_options_t& options) {
    const cups_page_header2_t& header = options.header;
    page_layout layout;
    const poppler::rectf box = page.page_rect(poppler::crop_box);
    double w = std::fabs(box.width()), h = std::fabs(box.height());
    const poppler::page::orientation_enum orientation = page.orientation();
    if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) std::swap(w, h);
    if (w < 1) w = 1;
    if (h < 1) h = 1;
    const double pw = header.cupsWidth, ph = header.cupsHeight;
    const double dpi_x = header.HWResolution[0], dpi_y = header.HWResolution[1];
    if (options.print_scaling != PAPPL_SCALING_NONE && w != h && (w > h) != (pw > ph)) {
        layout.rotate = poppler::rotate_270;  // a quarter turn counter-clockwise, as CUPS turns landscape
        std::swap(w, h);
    }
    const double natural_w = w * dpi_x / 72, natural_h = h * dpi_y / 72;
    // The printable area: the media less the chosen media's margins.
    const double margin_l = options.media.left_margin * dpi_x / 2540, margin_r = options.media.right_margin * dpi_x / 2540;
    const double margin_t = options.media.top_margin * dpi_y / 2540, margin_b = options.media.bottom_margin * dpi_y / 2540;
    const double avail_w = std::max(1.0, pw - margin_l - margin_r), avail_h = std::max(1.0, ph - margin_t - margin_b);
    const double fit = std::min(avail_w / natural_w, avail_h / natural_h);
    double scale = 1;
    switch (options.print_scaling) {
        case PAPPL_SCALING_NONE: scale = 1; break;
        case PAPPL_SCALING_FIT: scale = fit; break;
        case PAPPL_SCALING_FILL: scale = std::max(pw / natural_w, ph / natural_h); break;
        default: scale = natural_w <= pw + 1 && natural_h <= ph + 1 ? 1 : fit; break;
    }
    layout.xres = dpi_x * scale;
    layout.yres = dpi_y * scale;
    layout.width = std::max<int64_t>(1, (int64_t)std::floor(natural_w * scale + 0.5));
    layout.height = std::max<int64_t>(1, (int64_t)std::floor(natural_h * scale + 0.5));
    layout.left = ((int64_t)pw - layout.width) / 2;
    layout.top = ((int64_t)ph - layout.height) / 2;
    return layout;
}

// Draws one page band by band into the job. False after setting the job's
// message.
bool print_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, const poppler::page& page,
                unsigned number, const std::vector<std::string>& messages) {
    const cups_page_header2_t& header = options->header;
    const bool gray = header.cupsBitsPerPixel == 8;
    const unsigned channels = gray ? 1 : 3;
    const uint64_t pw = header.cupsWidth, ph = header.cupsHeight;
    const uint64_t line_bytes = pw * channels;
    if (line_bytes == 0 || line_bytes > kRenderBandBytes) {
        raster_fail(job, "The PDF was not printed: page " + std::to_string(number) +
                             " is too wide to draw within the memory budget");
        return false;
    }
    const page_layout layout = lay_out(page, *options);
    if ((uint64_t)layout.width * (uint64_t)layout.height * channels > kRenderPageBytes ||
        layout.width > 1000000 || layout.height > 1000000) {
        raster_fail(job, "The PDF was not printed: page " + std::to_string(number) + " (" +
                             std::to_string(layout.width) + "x" + std::to_string(layout.height) +
                             " pixels) is too large to draw within the memory budget");
        return false;
    }
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "PDF page %u drawn at %.1fx%.1f dpi as %dx%d%+d%+d on a %ux%u page.", number,
                layout.xres, layout.yres, (int)layout.width, (int)layout.height, (int)layout.left, (int)layout.top,
                (unsigned)pw, (unsigned)ph);
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_paper_color(0xffffffff);
    renderer.set_image_format(gray ? poppler::image::format_gray8 : poppler::image::format_rgb24);

    const uint64_t band_rows = std::max<uint64_t>(1, kRenderBandBytes / line_bytes);
    std::vector<unsigned char> line(line_bytes);
    // The columns of the drawn page that land on the media.
    const int64_t c0 = std::max<int64_t>(0, -layout.left);
    const int64_t c1 = std::min<int64_t>(layout.width, (int64_t)pw - layout.left);
    for (uint64_t y0 = 0; y0 < ph; y0 += band_rows) {
        if (papplJobIsCanceled(job)) return false;
        const uint64_t y1 = std::min(ph, y0 + band_rows);
        const int64_t r0 = std::max<int64_t>(0, (int64_t)y0 - layout.top);
        const int64_t r1 = std::min<int64_t>(layout.height, (int64_t)y1 - layout.top);
        poppler::image band;
        if (r1 > r0 && c1 > c0) {
            band = renderer.render_page(&page, layout.xres, layout.yres, (int)c0, (int)r0, (int)(c1 - c0),
                                        (int)(r1 - r0), layout.rotate);
            if (!band.is_valid() || band.width() != (int)(c1 - c0) || band.height() != (int)(r1 - r0)) {
                std::string reason = "The PDF was not printed: page " + std::to_string(number) + " could not be drawn";
                if (!messages.empty()) reason += ": " + messages.back();
                raster_fail(job, reason);
                return false;
            }
        }
        for (uint64_t y = y0; y < y1; ++y) {
            std::memset(line.data(), 0xff, line.size());
            const int64_t row = (int64_t)y - layout.top;
            if (band.is_valid() && row >= r0 && row < r1) {
                const char* src = band.const_data() + (size_t)(row - r0) * (size_t)band.bytes_per_row();
                std::memcpy(line.data() + (size_t)(layout.left + c0) * channels, src, (size_t)(c1 - c0) * channels);
            }
            if (!raster_write_line(job, options, device, (unsigned)y, line.data())) return false;
        }
    }
    return true;
}

// Makes the enhanced copy of the PDF in the spool directory. Empty, with
// the job's message set, when zel-pdf's core cannot read the PDF.
std::string enhanced_copy(pappl_job_t* job, const std::string& input, bool* failed) {
    *failed = false;
    char path[1024];
    char name[64];
    std::snprintf(name, sizeof name, "zel-pdf-render-%d", papplJobGetID(job));
    const int fd = papplPrinterOpenFile(papplJobGetPrinter(job), path, sizeof path, nullptr, name, "pdf", "w");
    if (fd < 0) {
        fail_job(job, std::string("Unable to make the enhanced PDF's file: ") + std::strerror(errno));
        *failed = true;
        return "";
    }
    close(fd);
    zel_pdf::pdf_options pdf;
    pdf.max_memory = kPdfImageMemory;
    zel_pdf::pdf_report report;
    if (zel_pdf::enhance_pdf_file(pdf, input, path, &report) != 0) {
        unlink(path);
        fail_job(job, "The PDF was not printed: " + report.error);
        *failed = true;
        return "";
    }
    for (const std::string& text : report.lines) papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%s", text.c_str());
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "%u of %u images enhanced.", report.enhanced, report.images);
    return path;
}

}  // namespace

bool print_pdf_as_raster(pappl_job_t* job, pappl_device_t* device) {
    static const bool quiet = (poppler::set_debug_error_function(collect_poppler_message, nullptr), true);
    (void)quiet;
    message_scope scope;

    pappl_pr_options_t* probe = papplJobCreatePrintOptions(job, 1, true);
    if (!probe) {
        fail_job(job, "Out of memory for the job's options.");
        return false;
    }
    const bool enhance = enhance_wanted(job, probe);
    papplJobDeletePrintOptions(probe);

    std::string drawn = papplJobGetFilename(job);
    std::string made;
    if (enhance) {
        bool failed = false;
        made = enhanced_copy(job, drawn, &failed);
        if (failed) return false;
        drawn = made;
    }
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(drawn));
    if (!made.empty()) unlink(made.c_str());  // poppler keeps the file open
    if (!document || document->is_locked()) {
        std::string reason = document ? "it is protected by a password" : "poppler cannot read it";
        if (!document && !scope.messages.empty()) reason += " (" + scope.messages.back() + ")";
        fail_job(job, "The PDF was not printed: " + reason + ".");
        return false;
    }
    const int pages = document->pages();
    if (pages <= 0) {
        fail_job(job, "The PDF was not printed: it holds no page.");
        return false;
    }
    papplJobSetImpressions(job, pages);
    pappl_pr_options_t* options = papplJobCreatePrintOptions(job, (unsigned)pages, true);
    if (!options) {
        fail_job(job, "Out of memory for the job's options.");
        return false;
    }
    // The page count a printer that takes Apple raster reads first.
    options->header.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = (unsigned)pages;
    bool ok = raster_start_job(job, options, device, false);
    if (!ok) {
        papplJobDeletePrintOptions(options);
        return false;
    }
    for (int index = 0; ok && index < pages; ++index) {
        const unsigned number = (unsigned)index + 1;
        std::unique_ptr<poppler::page> page(document->create_page(index));
        if (!page) {
            raster_fail(job, "The PDF was not printed: page " + std::to_string(number) + " cannot be read");
            ok = false;
            break;
        }
        ok = raster_start_page(job, options, device, number);
        if (ok) ok = print_page(job, options, device, *page, number, scope.messages);
        if (!raster_end_page(job, options, device, number)) ok = false;
        if (ok) papplJobSetImpressionsCompleted(job, 1);
    }
    for (const std::string& text : scope.messages) papplLogJob(job, PAPPL_LOGLEVEL_WARN, "poppler: %s", text.c_str());
    if (!raster_end_job(job, options, device)) ok = false;
    papplJobDeletePrintOptions(options);
    return ok;
}

}  // namespace zel_printer
