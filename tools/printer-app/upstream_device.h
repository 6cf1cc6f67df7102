// SPDX-License-Identifier: Apache-2.0
// The real printer behind the app: the device schemes ipp:// and ipps://.
// A job's bytes are kept in a file of the spool directory while the job is
// made, and sent to the printer with one Print-Job request when the job is
// whole; a job that fails or is cancelled is never sent.
#ifndef ZEL_TOOLS_PRINTER_APP_UPSTREAM_DEVICE_H
#define ZEL_TOOLS_PRINTER_APP_UPSTREAM_DEVICE_H

#include <string>
#include <vector>

#include <pappl/pappl.h>

namespace zel_printer {

// Adds the ipp and ipps schemes beside PAPPL's own device schemes.
void add_upstream_schemes();

// Starts a job on the device: waits until the device's previous job has been
// delivered or dropped (two jobs of one printer can reach the driver at
// once), then opens the job's spool file. `format` is the document format
// sent upstream. False, with the job's message set, when the spool file
// cannot be made; the device is then free again.
bool upstream_begin(pappl_device_t* device, pappl_job_t* job, const char* format);

// Sends the spooled job to the printer, retrying while the printer answers
// busy, and frees the device for the next job. False, with the job's
// message set, when the job could not be delivered.
bool upstream_deliver(pappl_device_t* device, pappl_job_t* job);

// Drops the spooled job unsent and frees the device for the next job.
void upstream_drop(pappl_device_t* device, pappl_job_t* job);

// What the printer says it supports, when it answers.
struct upstream_caps {
    std::vector<std::string> media;  // PWG self-describing names
    std::vector<int> resolutions;    // dots per inch, square
    bool color = true;
    bool gray = true;
    bool pdf = false;
    bool pwg = true;   // takes image/pwg-raster (assumed when it does not list its formats)
    bool urf = false;  // takes image/urf
    bool borderless = false;  // every margin may be 0
    std::string make_and_model;
};

// Asks the printer at `uri` (ipp or ipps) for its capabilities, waiting at
// most `timeout_ms`. False when it does not answer or the URI is not one.
bool query_upstream(const char* uri, int timeout_ms, upstream_caps* caps);

}  // namespace zel_printer

#endif
