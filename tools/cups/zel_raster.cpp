// zel-raster: a CUPS filter that enhances the pages of a raster job.
//
//   zel-raster job-id user title copies options [file]
//
// Reads a CUPS raster from `file` or the standard input and writes a raster
// with the same page headers to the standard output. 8-bit chunky RGB, sRGB
// and Adobe RGB pages are enhanced, 8-bit W and SW (gray) pages through their
// luminance; every other page is copied byte for byte. The job option
// zel-enhance=off copies every page. Messages go to the standard error in the
// scheduler's form (ERROR:, WARNING:, INFO:, DEBUG:). The exit status is 0
// when every page was written, 1 otherwise, including a job canceled by
// SIGTERM: the filter then ends the current page after the current row with
// blank rows, so that the raster it wrote stays well formed.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <cups/cups.h>
#include <cups/raster.h>

#include "raster_page.h"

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

// The raster library's last error, without the line end it may carry; empty
// when there is none.
const char* raster_error(char* text, size_t size) {
    const char* error = cupsRasterErrorString();
    std::snprintf(text, size, "%s", error ? error : "");
    const size_t length = std::strlen(text);
    if (length && text[length - 1] == '\n') text[length - 1] = '\0';
    return text;
}

// The zel-enhance option: enhancement is on unless the job turns it off.
bool enhancement_wanted(const char* options_text) {
    cups_option_t* options = nullptr;
    const int count = cupsParseOptions(options_text, 0, &options);
    const char* value = cupsGetOption("zel-enhance", count, options);
    bool wanted = true;
    if (value) {
        if (!strcasecmp(value, "off") || !strcasecmp(value, "false") || !strcasecmp(value, "no"))
            wanted = false;
        else if (strcasecmp(value, "on") && strcasecmp(value, "true") && strcasecmp(value, "yes"))
            std::fprintf(stderr, "WARNING: Unknown zel-enhance value \"%s\": pages are enhanced\n", value);
    }
    cupsFreeOptions(count, options);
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

    const bool enhance = enhancement_wanted(argv[5]);
    if (!enhance) std::fputs("INFO: zel-enhance=off: pages are copied unchanged\n", stderr);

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

    int status = 0;
    unsigned page = 0;
    cups_page_header2_t header;
    bool header_read = false;
    while (!canceled) {
        source.at_end = false;
        header_read = cupsRasterReadHeader2(in, &header) != 0;
        if (!header_read) break;
        ++page;
        char text[160];
        describe_page(&header, text, (int)sizeof text);
        const page_kind kind = enhance ? classify_page(&header) : page_other;
        if (kind == page_other && enhance)
            std::fprintf(stderr, "INFO: Page %u (%s) is not 8-bit RGB or gray: copied unchanged\n", page, text);
        else
            std::fprintf(stderr, "DEBUG: Page %u: %s, %s\n", page, text, kind == page_other ? "copied" : "enhanced");
        if (!cupsRasterWriteHeader2(out, &header)) {
            char problem[256];
            std::fprintf(stderr, "ERROR: Unable to write the header of page %u: %s\n", page,
                         raster_error(problem, sizeof problem));
            status = 1;
            break;
        }
        const page_result result = kind == page_other ? copy_page(in, out, &header, page, &canceled)
                                                      : enhance_page(in, out, &header, kind, page, &canceled);
        if (result != page_done) {
            if (result == page_canceled)
                std::fprintf(stderr, "INFO: Job canceled: page %u ended early with blank rows\n", page);
            status = 1;
            break;
        }
    }
    if (status == 0 && canceled) {
        std::fprintf(stderr, "INFO: Job canceled after %u page(s)\n", page);
        status = 1;
    } else if (status == 0) {
        // A raster ends where the input ends; a header that fails with bytes
        // still to come is damaged.
        char problem[256];
        if (!header_read && !source.at_end) {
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

    cupsRasterClose(out);
    cupsRasterClose(in);
    if (input) close(input);
    return status;
}
