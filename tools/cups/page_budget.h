// SPDX-License-Identifier: Apache-2.0
// What a page header promises, checked before anything of the page is read,
// and what the page will cost in memory: zel-raster decides from the header
// alone whether it enhances a page, copies it or refuses it.
#ifndef ZEL_TOOLS_CUPS_PAGE_BUDGET_H
#define ZEL_TOOLS_CUPS_PAGE_BUDGET_H

#include <cstdint>

#include <cups/raster.h>

#include "../io/memory_size.h"
#include "raster_page.h"

namespace zel_raster {

constexpr uint64_t mebibyte = 1024 * 1024;

// The memory budget when neither the environment nor the job sets one.
constexpr uint64_t default_budget = 64 * mebibyte;

// What the program holds whatever the page: its code, libcups and the C
// library (about 7 MiB resident, measured with a 16x16 page). A page gets the
// budget less this reserve, so a budget below it is refused.
constexpr uint64_t program_reserve = 8 * mebibyte;

// Memory sizes are read as zel-enhance reads them (../io/memory_size.h).
using zel_tool::parse_memory_size;

// The budget of a job: `environment` (ZEL_RASTER_MAX_MEMORY, set by the
// administrator; null when unset) replaces the default, and `option` (the
// job's zel-max-memory; null when absent) may lower it but never raise it,
// since any user who may print sets job options. Writes a WARNING: line to
// the standard error for a value it cannot use and keeps the previous one.
uint64_t job_budget(const char* environment, const char* option);

// Writes a description of the first contradiction in the header to `text`
// and returns true, or returns false for a header whose fields agree: a
// non-zero width and height, a bits-per-colour of 1, 2, 4, 8 or 16, a known
// colour order whose bits per pixel fit it, and a line length equal to the
// one that the width, the bits per pixel, the order and the number of
// colours give (computed in 64 bits), and no more stored rows than 32 bits
// count.
bool header_fault(const cups_page_header2_t* header, char* text, int size);

enum page_action {
    action_enhance,  // streamed through the library
    action_copy,     // copied row by row, unchanged
    action_refuse,   // not even a copy fits the budget: ERROR:
};

struct page_plan {
    page_action action;
    page_kind kind;           // as classified; page_other for a page copied by choice
    uint64_t copy_bytes;      // heap bytes a copy of the page holds, at most
    uint64_t enhance_bytes;   // heap bytes its enhancement holds (0 unless enhanceable)
    uint64_t page_budget;     // the budget less the program's reserve
    bool over_budget;         // an enhanceable page that is copied for want of memory
    bool rejected;            // an enhanceable page the library does not take
};

// Plans a page whose header has passed header_fault: `kind` is what
// classify_page says (page_other when enhancement is off); `longest_line` is
// the longest line (cupsBytesPerLine) of the pages before it in the job,
// whose buffers libcups keeps. Allocates nothing.
page_plan plan_page(const cups_page_header2_t* header, page_kind kind, uint64_t budget, uint64_t longest_line);

}  // namespace zel_raster

#endif
