// SPDX-License-Identifier: Apache-2.0
// The zel_ipp driver: the printer's capabilities, and the raster callbacks
// that enhance each page row by row through the library's band API and write
// it as PWG raster to the real printer's device.
#ifndef ZEL_TOOLS_PRINTER_APP_PRINTER_DRIVER_H
#define ZEL_TOOLS_PRINTER_APP_PRINTER_DRIVER_H

#include <string>

#include <pappl/pappl.h>

namespace zel_printer {

constexpr const char* kDriverName = "zel_ipp";
// The driver's format: PAPPL hands a job to the filter registered for its
// format and the driver's before it looks for one into PWG raster, so the
// app's filters for JPEG, PNG and PDF, registered into this format, come
// before PAPPL's built-in ones. application/octet-stream is a format every
// printer lists anyway (PAPPL adds it first and leaves it out of the device
// ID), so no name of the app's own reaches a client; a document whose format
// PAPPL cannot tell from its first bytes reaches refuse_file.
constexpr const char* kDriverFormat = "application/octet-stream";

// What each printer keeps beside PAPPL's driver data.
struct printer_extension {
    bool upstream_pdf = false;  // the real printer takes PDF
    bool upstream_urf = false;  // the real printer takes Apple raster and not PWG raster: pages go as URF
    ipp_t* attributes = nullptr;  // the attributes the driver adds to PAPPL's
};

// Whether the printers name zel-enhance and print-scaling in
// printer-mandatory-job-attributes, for CUPS queues to send them (the
// server option cups-job-options=yes); set before any printer is made.
extern bool cups_job_options;

// PAPPL's printer creation callback: the printer's one supply entry.
void create_printer(pappl_printer_t* printer, void* data);

// PAPPL's driver callback for zel_ipp.
bool driver_callback(pappl_system_t* system, const char* driver_name, const char* device_uri,
                     const char* device_id, pappl_pr_driver_data_t* data, ipp_t** attrs, void* context);

// Whether a job is enhanced: its zel-enhance attribute, or else the
// printer's zel-enhance-default; "on" unless "off".
bool enhance_wanted(pappl_job_t* job, const pappl_pr_options_t* options);

// The raster callbacks, also called by the document filters for the pages
// they place. Each returns false after setting the job's message.
bool raster_start_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
// The same with the enhancement chosen by the caller (the PDF renderer's
// pages, whose photographs are enhanced before the page is drawn, go
// through with it off).
bool raster_start_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, bool enhance);
bool raster_start_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page);
bool raster_write_line(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned y,
                       const unsigned char* line);
bool raster_end_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page);
bool raster_end_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);

// Marks the raster job failed with a message: its end sends nothing.
void raster_fail(pappl_job_t* job, const std::string& message);

}  // namespace zel_printer

#endif
