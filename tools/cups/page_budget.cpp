// SPDX-License-Identifier: Apache-2.0
// Page headers checked against themselves and pages sized against the memory
// budget, from the header alone.
//
// What a page holds while zel-raster writes it, all of it sized by the line
// length L of the page (cupsBytesPerLine) or by the library's plan:
//   libcups, reading    a row of L bytes and a read buffer of max(2L, 64 KiB)
//   libcups, writing    a row of L bytes and a write buffer of max(2L, 64 KiB)
// The two buffers grow with the longest line of the job so far and never
// shrink, so they are counted at that line, not at the page's own.
//   a copy              one row of L bytes
//   an enhancement      the band stream (ZEL_PLAN.stream_bytes, all of it
//                       allocated at open), two RGB rows, and two rows of L
//                       bytes more on a gray page
// The buffers of libcups are counted whole although a compressed row seldom
// fills its write buffer: the budget is a bound, not an estimate.
#include "page_budget.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "zel.h"

namespace zel_raster {

namespace {

uint64_t larger(uint64_t a, uint64_t b) { return a > b ? a : b; }

// libcups's rows and buffers while a page is read and written: see the file
// comment.
uint64_t raster_bytes(uint64_t line, uint64_t longest_line) {
    const uint64_t buffer = larger(2 * larger(line, longest_line), 64 * 1024);
    return 2 * (line + buffer);
}

const char* order_name(unsigned order) {
    switch (order) {
        case CUPS_ORDER_CHUNKED: return "chunky";
        case CUPS_ORDER_BANDED: return "banded";
        default: return "planar";
    }
}

double in_mebibytes(uint64_t bytes) { return (double)bytes / (double)mebibyte; }

}  // namespace

uint64_t job_budget(const char* environment, const char* option) {
    uint64_t budget = default_budget, value = 0;
    if (environment) {
        if (!parse_memory_size(environment, &value) || value < program_reserve)
            std::fprintf(stderr, "WARNING: ZEL_RASTER_MAX_MEMORY=\"%s\" is not a memory size of at least %" PRIu64
                         " MiB: the budget stays %" PRIu64 " MiB\n", environment, program_reserve / mebibyte,
                         budget / mebibyte);
        else
            budget = value;
    }
    if (option) {
        if (!parse_memory_size(option, &value) || value < program_reserve)
            std::fprintf(stderr, "WARNING: zel-max-memory=\"%s\" is not a memory size of at least %" PRIu64
                         " MiB: the budget stays %.1f MiB\n", option, program_reserve / mebibyte,
                         in_mebibytes(budget));
        else if (value > budget)
            std::fprintf(stderr, "WARNING: zel-max-memory=\"%s\" is above the queue's budget of %.1f MiB, which a "
                         "job cannot raise (ZEL_RASTER_MAX_MEMORY sets it)\n", option, in_mebibytes(budget));
        else
            budget = value;
    }
    return budget;
}

bool header_fault(const cups_page_header2_t* h, char* text, int size) {
    const size_t room = (size_t)size;
    const unsigned bpc = h->cupsBitsPerColor, bpp = h->cupsBitsPerPixel, order = color_order(h);
    if (h->cupsWidth == 0 || h->cupsHeight == 0) {
        std::snprintf(text, room, "a width of %u and a height of %u pixels", h->cupsWidth, h->cupsHeight);
        return true;
    }
    if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) {
        std::snprintf(text, room, "%u bits per colour", bpc);
        return true;
    }
    if (order > CUPS_ORDER_PLANAR) {
        std::snprintf(text, room, "colour order %u", order);
        return true;
    }
    if (bpp == 0 || bpp > 240 || bpp % bpc != 0 || (order != CUPS_ORDER_CHUNKED && bpp != bpc)) {
        std::snprintf(text, room, "%u bits per pixel for %u bits per colour in %s order", bpp, bpc, order_name(order));
        return true;
    }
    const unsigned colors = h->cupsNumColors;
    if (order != CUPS_ORDER_CHUNKED && (colors == 0 || colors > 15)) {
        std::snprintf(text, room, "%u colours in %s order", colors, order_name(order));
        return true;
    }
    // libcups counts a page's stored rows in 32 bits.
    if (order == CUPS_ORDER_PLANAR && (uint64_t)h->cupsHeight * colors > UINT32_MAX) {
        std::snprintf(text, room, "%u rows in each of %u planes", h->cupsHeight, colors);
        return true;
    }
    uint64_t line = ((uint64_t)h->cupsWidth * bpp + 7) / 8;
    if (order == CUPS_ORDER_BANDED) line *= colors;
    if (line != h->cupsBytesPerLine) {
        std::snprintf(text, room, "%u bytes per line where %u pixels of %u bits%s make %" PRIu64,
                      h->cupsBytesPerLine, h->cupsWidth, bpp, order == CUPS_ORDER_BANDED ? " in each band" : "",
                      line);
        return true;
    }
    return false;
}

page_plan plan_page(const cups_page_header2_t* header, page_kind kind, uint64_t budget, uint64_t longest_line) {
    page_plan plan;
    std::memset(&plan, 0, sizeof plan);
    const uint64_t line = header->cupsBytesPerLine;
    const uint64_t raster = raster_bytes(line, longest_line);
    plan.kind = kind;
    plan.page_budget = budget > program_reserve ? budget - program_reserve : 0;
    plan.copy_bytes = raster + line;
    if (kind != page_other) {
        BITMAPINFOHEADER bitmap;
        ZEL_PLAN library;
        if (page_bitmap(header, &bitmap) && ZEL_query(&bitmap, &library)) {
            const uint64_t rgb_rows = 2 * 3 * (uint64_t)header->cupsWidth;
            plan.enhance_bytes = raster + library.stream_bytes + rgb_rows +
                                 (kind == page_gray ? 2 * line : 0);
        } else {
            plan.rejected = true;
            plan.kind = page_other;
        }
    }
    if (plan.kind != page_other && plan.enhance_bytes <= plan.page_budget) {
        plan.action = action_enhance;
    } else if (plan.copy_bytes <= plan.page_budget) {
        plan.over_budget = plan.kind != page_other;
        plan.kind = page_other;
        plan.action = action_copy;
    } else {
        plan.kind = page_other;
        plan.action = action_refuse;
    }
    return plan;
}

}  // namespace zel_raster
