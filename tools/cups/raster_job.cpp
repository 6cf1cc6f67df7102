// SPDX-License-Identifier: Apache-2.0
// The page loop of zel-raster: each page header is checked and the page sized
// against the memory budget before any of its rows is read; then the header
// is written and the rows are enhanced or copied.
#include "raster_job.h"

#include <cstdio>
#include <cstring>

#include "page_budget.h"
#include "raster_page.h"

namespace zel_raster {

// Takes a raster job from input to output one page at a time and turns the outcome into a status.
// header_fault runs first because plan_page relies on a header that agrees with itself; the plan
// then selects enhance_page or copy_page. The page count, the longest line and the caller's
// input_at_end flag carry over between steps, and the flag separates a normal end from a damaged
// header. Messages go to the standard error, with raster_error supplying the text from libcups.
const char* raster_error(char* text, size_t size) {
    const char* error = cupsRasterErrorString();
    std::snprintf(text, size, "%s", error ? error : "");
    const size_t length = std::strlen(text);
    // Callers add their own newline, so one trailing newline is dropped; the length test keeps an
    // empty text from being indexed at -1.
    if (length && text[length - 1] == '\n') text[length - 1] = '\0';
    return text;
}

namespace {

double in_mebibytes(uint64_t bytes) { return (double)bytes / (double)mebibyte; }

}  // namespace

// Returns 0 only if at least one page was written and the input ended cleanly. Pages finished
// before a failure have already gone to the output.
int filter_pages(cups_raster_t* in, cups_raster_t* out, const job_settings& settings, bool* input_at_end,
                 const volatile std::sig_atomic_t* canceled) {
    int status = 0;
    unsigned page = 0;
    cups_page_header2_t header;
    bool header_read = false;
    uint64_t longest_line = 0;  // of the pages written so far
    while (!*canceled) {
        *input_at_end = false;
        // A failed read is not reported here, as it may be the normal end; the flag cleared just
        // above decides after the loop.
        header_read = cupsRasterReadHeader2(in, &header) != 0;
        if (!header_read) break;
        ++page;
        char text[160], fault[160];
        describe_page(&header, text, (int)sizeof text);
        // The rows of a page whose header contradicts itself cannot be told
        // from the next page's header: the job ends here.
        if (header_fault(&header, fault, (int)sizeof fault)) {
            std::fprintf(stderr, "ERROR: Page %u has a bad header: %s\n", page, fault);
            status = 1;
            break;
        }
        const page_kind kind = settings.enhance ? classify_page(&header) : page_other;
        // Earlier pages still count: a 1000-byte line after a 100000-byte one is planned with two
        // 200000-byte buffers, so a copy needs 403000 bytes.
        const page_plan plan = plan_page(&header, kind, settings.budget, longest_line);
        if (plan.action == action_refuse) {
            std::fprintf(stderr, "ERROR: Page %u (%s) needs %.1f MiB even to be copied, more than the %.1f MiB that "
                         "the memory budget of %.1f MiB leaves for a page\n", page, text,
                         in_mebibytes(plan.copy_bytes), in_mebibytes(plan.page_budget), in_mebibytes(settings.budget));
            status = 1;
            break;
        }
        // plan_page resets plan.kind to page_other for these pages too, so the last branch tests
        // the original kind.
        if (plan.over_budget)
            std::fprintf(stderr, "INFO: Page %u (%s) needs %.1f MiB to be enhanced, more than the %.1f MiB that the "
                         "memory budget of %.1f MiB leaves for a page: copied unchanged\n", page, text,
                         in_mebibytes(plan.enhance_bytes), in_mebibytes(plan.page_budget),
                         in_mebibytes(settings.budget));
        else if (plan.rejected)
            std::fprintf(stderr, "WARNING: Page %u (%s) is too large for the library: printed unchanged\n", page, text);
        else if (kind == page_other && settings.enhance)
            std::fprintf(stderr, "INFO: Page %u (%s) is not 8-bit RGB or gray: copied unchanged\n", page, text);
        std::fprintf(stderr, "DEBUG: Page %u: %s, %s in at most %.1f MiB\n", page, text,
                     plan.action == action_enhance ? "enhanced" : "copied",
                     in_mebibytes(plan.action == action_enhance ? plan.enhance_bytes : plan.copy_bytes));
        // Written only once the plan has accepted the page, so a refused page leaves no header
        // without rows.
        if (!cupsRasterWriteHeader2(out, &header)) {
            char problem[256];
            std::fprintf(stderr, "ERROR: Unable to write the header of page %u: %s\n", page,
                         raster_error(problem, sizeof problem));
            status = 1;
            break;
        }
        if (header.cupsBytesPerLine > longest_line) longest_line = header.cupsBytesPerLine;
        const page_result result = plan.action == action_enhance
                                       ? enhance_page(in, out, &header, plan.kind, page, canceled)
                                       : copy_page(in, out, &header, page, canceled);
        if (result != page_done) {
            if (result == page_canceled)
                std::fprintf(stderr, "INFO: Job canceled: page %u ended early with blank rows\n", page);
            status = 1;
            break;
        }
    }
    // Cancellation inside a page has already set status to 1. Testing it before the header result
    // keeps an interrupted read from being reported as damage.
    if (status == 0 && *canceled) {
        std::fprintf(stderr, "INFO: Job canceled after %u page(s)\n", page);
        status = 1;
    } else if (status == 0) {
        // A raster ends where the input ends; a header that fails with bytes
        // still to come is damaged.
        char problem[256];
        // The failed header was never counted, hence page + 1: after three good pages it names
        // page 4.
        if (!header_read && !*input_at_end) {
            raster_error(problem, sizeof problem);
            std::fprintf(stderr, "ERROR: Page %u has a bad header%s%s\n", page + 1, *problem ? ": " : "", problem);
            status = 1;
        } else if (page == 0) {
            std::fputs("ERROR: The raster holds no page\n", stderr);
            status = 1;
        } else {
            std::fprintf(stderr, "DEBUG: %u page(s) written\n", page);
        }
    }
    return status;
}

}  // namespace zel_raster
