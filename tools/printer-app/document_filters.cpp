// SPDX-License-Identifier: Apache-2.0
// JPEG and PNG jobs: picture_filter.cpp.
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
#include "pdf_enhance.h"
#include "pdf_render.h"
#include "picture_filter.h"
#include "printer_driver.h"
#include "upstream_device.h"

namespace zel_printer {

namespace {

// The memory one PDF image may take while it is rewritten.
constexpr uint64_t kPdfImageMemory = 128ull << 20;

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
