// SPDX-License-Identifier: Apache-2.0
// The pages of one raster job, read from one raster stream and written to
// another: the loop of zel-raster, apart from its command line and files.
#ifndef ZEL_TOOLS_CUPS_RASTER_JOB_H
#define ZEL_TOOLS_CUPS_RASTER_JOB_H

#include <csignal>
#include <cstddef>
#include <cstdint>

#include <cups/raster.h>

namespace zel_raster {

struct job_settings {
    bool enhance;     // false: every page is copied (zel-enhance=off)
    uint64_t budget;  // the memory budget in bytes (see page_budget.h)
};

// Writes every page of `in` to `out`, messages to the standard error.
// `input_at_end` is set by the input's read function when a read finds no
// byte left; it tells the end of the raster from a damaged page header, and
// the loop clears it before each header. Stops after the current row once
// *canceled is set. Returns 0 when every page was written, 1 otherwise.
int filter_pages(cups_raster_t* in, cups_raster_t* out, const job_settings& settings, bool* input_at_end,
                 const volatile std::sig_atomic_t* canceled);

// The raster library's last error, without the line end it may carry, in
// `text`; empty when there is none. Returns `text`.
const char* raster_error(char* text, size_t size);

}  // namespace zel_raster

#endif
