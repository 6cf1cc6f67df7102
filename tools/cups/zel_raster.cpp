// SPDX-License-Identifier: Apache-2.0
// zel-raster: a CUPS filter that enhances the pages of a raster job.
//
//   zel-raster job-id user title copies options [file]
//
// Reads a CUPS raster from `file` or the standard input and writes a raster
// with the same page headers to the standard output. 8-bit chunky RGB, sRGB
// and Adobe RGB pages are enhanced, 8-bit W and SW (gray) pages through their
// luminance; every other page is copied byte for byte. The job option
// zel-enhance=off copies every page. Each page is sized from its header
// against a memory budget (64 MiB unless ZEL_RASTER_MAX_MEMORY sets another,
// which the job option zel-max-memory may lower): a page whose enhancement
// would not fit is copied with an INFO: line, a page that would not fit even
// to be copied ends the job with an ERROR: line. Messages go to the standard
// error in the scheduler's form (ERROR:, WARNING:, INFO:, DEBUG:). The exit
// status is 0 when every page was written, 1 otherwise, including a job
// canceled by SIGTERM: the filter then ends the current page after the
// current row with blank rows, so that the raster it wrote stays well formed.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cups/cups.h>
#include <cups/raster.h>

#include "page_budget.h"
#include "raster_job.h"

using namespace zel_raster;

namespace {

// Set by the SIGTERM handler, read after every row.
volatile std::sig_atomic_t canceled = 0;

void on_sigterm(int) { canceled = 1; }

// The raster input. The reader reports the end of the raster and a damaged
// page header alike; `at_end` tells them apart: it is set when the input has
// no byte left for a read.
struct raster_input {
    int fd;
    bool at_end;
};

ssize_t read_input(void* context, unsigned char* buffer, size_t length) {
    raster_input* input = static_cast<raster_input*>(context);
    for (;;) {
        const ssize_t count = read(input->fd, buffer, length);
        if (count == 0) input->at_end = true;
        if (count >= 0) return count;
        // SIGTERM while waiting for input ends the wait.
        if (errno != EINTR || canceled) return -1;
    }
}

// The zel-enhance option: enhancement is on unless the job turns it off.
bool enhancement_wanted(int count, cups_option_t* options) {
    const char* value = cupsGetOption("zel-enhance", count, options);
    bool wanted = true;
    if (value) {
        if (!strcasecmp(value, "off") || !strcasecmp(value, "false") || !strcasecmp(value, "no"))
            wanted = false;
        else if (strcasecmp(value, "on") && strcasecmp(value, "true") && strcasecmp(value, "yes"))
            std::fprintf(stderr, "WARNING: Unknown zel-enhance value \"%s\": pages are enhanced\n", value);
    }
    return wanted;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0] ? argv[0] : "zel-raster");
        return 1;
    }

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away makes the next write fail with an error message.
    std::signal(SIGPIPE, SIG_IGN);

    cups_option_t* options = nullptr;
    const int option_count = cupsParseOptions(argv[5], 0, &options);
    const bool enhance = enhancement_wanted(option_count, options);
    if (!enhance) std::fputs("INFO: zel-enhance=off: pages are copied unchanged\n", stderr);
    const uint64_t budget =
        job_budget(std::getenv("ZEL_RASTER_MAX_MEMORY"), cupsGetOption("zel-max-memory", option_count, options));
    cupsFreeOptions(option_count, options);

    int input = 0;
    if (argc == 7) {
        input = open(argv[6], O_RDONLY);
        if (input < 0) {
            std::fprintf(stderr, "ERROR: Unable to open the raster file \"%s\": %s\n", argv[6], std::strerror(errno));
            return 1;
        }
    }
    raster_input source = {input, false};
    cups_raster_t* in = cupsRasterOpenIO(read_input, &source, CUPS_RASTER_READ);
    if (!in) {
        char problem[256];
        std::fprintf(stderr, "ERROR: The input is not a CUPS raster: %s\n", raster_error(problem, sizeof problem));
        if (input) close(input);
        return 1;
    }
    cups_raster_t* out = cupsRasterOpen(1, CUPS_RASTER_WRITE_COMPRESSED);
    if (!out) {
        char problem[256];
        std::fprintf(stderr, "ERROR: Unable to write the raster: %s\n", raster_error(problem, sizeof problem));
        cupsRasterClose(in);
        if (input) close(input);
        return 1;
    }

    const job_settings settings = {enhance, budget};
    const int status = filter_pages(in, out, settings, &source.at_end, &canceled);

    cupsRasterClose(out);
    cupsRasterClose(in);
    if (input) close(input);
    return status;
}
