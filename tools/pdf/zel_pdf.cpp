// SPDX-License-Identifier: Apache-2.0
// zel-pdf: enhances the photographs inside a PDF and writes every other part
// of the document as it was.
//
//   zel-pdf [options] IN.pdf OUT.pdf
//   zel-pdf job-id user title copies options [file]     (a CUPS filter)
//
// As a CUPS filter it reads the job from `file` or the standard input and
// writes the PDF to the standard output; the job option zel-enhance=off, and
// any failure, pass the job through unchanged.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "pdf_enhance.h"
#include "zel.h"

using namespace zel_pdf;

namespace {

// Chooses between two front ends over the same enhancement call. A numeric first argument with the
// right argument count selects the print filter, which needs its input as a named file so that the
// original can be read again if enhancement fails. Otherwise the arguments are parsed into options
// and two file names. Both modes send report lines to standard error, which keeps the filter's
// standard output free for the PDF.
const char kUsage[] =
    "Usage: zel-pdf [options] IN.pdf OUT.pdf\n"
    "       zel-pdf job-id user title copies options [file]   (as a CUPS filter)\n"
    "\n"
    "Enhances the photographs inside a PDF: image XObjects of 8 bits per component in\n"
    "DeviceRGB, DeviceGray, CalRGB, CalGray or ICCBased (3 or 1 components), on pages,\n"
    "in forms and in annotation appearances. JPEG images are written back as JPEG with\n"
    "their own sampling, at the quality their quantisation tables show; losslessly\n"
    "stored images are written back losslessly (Flate). Everything else in the file\n"
    "is written as it was: masks, other images, text, vector art, fonts, annotations,\n"
    "outlines, forms, metadata, encryption and permissions.\n"
    "\n"
    "Options:\n"
    "  -v, --verbose          one line per image: page, object, size, colour space,\n"
    "                         filters, and what was done or why not\n"
    "  --quality N            write JPEG images at quality N (1-100) instead of their own\n"
    "  --min-size N           leave images whose longer side is below N pixels\n"
    "                         (default 64)\n"
    "  --max-pixels N|unlimited\n"
    "                         leave images of more pixels (default 200000000)\n"
    "  --max-memory SIZE|unlimited\n"
    "                         leave images whose rewriting would take more memory\n"
    "                         (default 512M; K, M and G are powers of 1024)\n"
    "  --lenient              enhance what a damaged JPEG decodes to, instead of\n"
    "                         leaving it as it was\n"
    "  --help                 this text\n"
    "  --version              the version\n"
    "\n"
    "Exit status: 0 when the output was written, 1 otherwise (no output file then).\n";

// Hands back an exit status so that main can report and leave in one statement.
int usage_error(const std::string& text) {
    std::fprintf(stderr, "zel-pdf: %s\n(zel-pdf --help shows the usage)\n", text.c_str());
    return 2;
}

// Accepts plain decimal digits, without sign, space or suffix. Nineteen digits at most reach
// 9999999999999999999, which fits in 64 bits, so the multiplication cannot overflow before the
// comparison with max. `value` is left untouched on failure.
bool parse_count(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    if (v > max) return false;
    *value = v;
    return true;
}

// The value of `name` in a CUPS option string (name=value pairs separated by
// spaces, values possibly quoted); false when it is absent.
bool job_option(const char* options, const char* name, std::string* value) {
    // Walks the string one option at a time and returns at the first match, so an earlier
    // duplicate wins. `value` keeps its old contents when the name is absent.
    const char* p = options;
    size_t len = std::strlen(name);
    while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* start = p;
        while (*p && *p != '=' && *p != ' ' && *p != '\t') ++p;
        std::string key(start, (size_t)(p - start));
        std::string v;
        // A bare word has no '=' and yields an empty value, yet still counts as present.
        if (*p == '=') {
            ++p;
            while (*p && *p != ' ' && *p != '\t') {
                // Quotes may open anywhere in a value and are dropped: a='b c'd gives "b cd".
                // Spaces inside them do not end the value, and a missing closing quote runs to the
                // end of the string.
                if (*p == '"' || *p == '\'') {
                    char q = *p++;
                    while (*p && *p != q) {
                        // A backslash makes the next character literal, so an escaped quote does
                        // not close the value. One at the very end of the string is kept as
                        // itself.
                        if (*p == '\\' && p[1]) ++p;
                        v += *p++;
                    }
                    if (*p) ++p;
                } else {
                    if (*p == '\\' && p[1]) ++p;
                    v += *p++;
                }
            }
        }
        // Names match without regard to case, and the length check keeps a longer name with the
        // same beginning from matching.
        if (key.size() == len && strncasecmp(key.c_str(), name, len) == 0) {
            *value = v;
            return true;
        }
    }
    return false;
}

// fread returns 0 both at the end and on an error, so ferror tells them apart. The flush brings
// out write errors that buffering would hide until later. Both streams stay open for the caller to
// close.
bool copy_stream(FILE* from, FILE* to) {
    char block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, from)) > 0)
        if (std::fwrite(block, 1, n, to) != n) return false;
    return !std::ferror(from) && std::fflush(to) == 0;
}

// The filter: the job is spooled to a temporary file, enhanced into another,
// and whichever is good goes to the standard output.
int cups_filter(int argc, char** argv) {
    std::string value;
    bool enhance = true;
    // Three spellings turn enhancement off. An unknown value, including the empty one of a bare
    // option, gives a warning and leaves it on.
    if (job_option(argv[5], "zel-enhance", &value)) {
        if (!strcasecmp(value.c_str(), "off") || !strcasecmp(value.c_str(), "false") || !strcasecmp(value.c_str(), "no"))
            enhance = false;
        else if (strcasecmp(value.c_str(), "on") && strcasecmp(value.c_str(), "true") && strcasecmp(value.c_str(), "yes"))
            std::fprintf(stderr, "WARNING: Unknown zel-enhance value \"%s\": photographs are enhanced\n", value.c_str());
    }
    pdf_options options;
    if (job_option(argv[5], "zel-max-memory", &value)) {
        uint64_t bytes = 0;
        // A job may lower the memory limit but not raise it. Against the 512M default in the usage
        // text, 300M is taken, while 2G draws the warning and changes nothing.
        if (parse_memory_size(value, &bytes) && bytes && bytes < options.max_memory)
            options.max_memory = bytes;
        else
            std::fprintf(stderr, "WARNING: zel-max-memory=\"%s\" is not a memory size below the queue's %llu bytes; "
                         "ignored\n", value.c_str(), (unsigned long long)options.max_memory);
    }

    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string dir = tmpdir && *tmpdir ? tmpdir : "/tmp";
    std::string input = argc == 7 ? argv[6] : std::string();
    // Stays empty when the job came as a named file, so the cleanup at the end removes a spool
    // file made here and not the caller's input.
    std::string spool;
    // Standard input can be read just once, but the job may be needed twice: for enhancement and,
    // if that fails, for passing it through.
    if (input.empty()) {
        std::string pattern = dir + "/zel-pdf-in-XXXXXX";
        // mkstemp overwrites the X characters in place, so it needs a writable buffer with a
        // terminating null.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (!f) {
            std::fprintf(stderr, "ERROR: Unable to spool the job: %s\n", std::strerror(errno));
            return 1;
        }
        spool = name.data();
        bool ok = copy_stream(stdin, f);
        // fclose stands first so that it runs even when the copy failed; it can also report a late
        // write error.
        ok = std::fclose(f) == 0 && ok;
        if (!ok) {
            std::fprintf(stderr, "ERROR: Unable to spool the job: %s\n", std::strerror(errno));
            unlink(spool.c_str());
            return 1;
        }
        input = spool;
    }

    // These two decide what follows: `passed` means the enhanced PDF went out, and a nonzero
    // status means that sending it failed. With neither set, the original is sent.
    bool passed = false;
    int status = 0;
    std::string output = dir + "/zel-pdf-out-" + std::to_string((long)getpid()) + ".pdf";
    if (enhance) {
        pdf_report report;
        if (enhance_pdf_file(options, input, output, &report) == 0) {
            // CUPS reads the prefix of each line on standard error as its log level.
            for (const std::string& line : report.lines) std::fprintf(stderr, "DEBUG: %s\n", line.c_str());
            std::fprintf(stderr, "INFO: zel-pdf enhanced %u of %u images\n", report.enhanced, report.images);
            FILE* f = std::fopen(output.c_str(), "rb");
            // A copy that breaks off may have sent part of the PDF already. Setting status keeps
            // the original from being appended to that fragment.
            if (f && copy_stream(f, stdout))
                passed = true;
            else
                status = 1;
            if (f) std::fclose(f);
            unlink(output.c_str());
            if (status) std::fprintf(stderr, "ERROR: Unable to write the job: %s\n", std::strerror(errno));
        } else {
            for (const std::string& line : report.lines) std::fprintf(stderr, "DEBUG: %s\n", line.c_str());
            std::fprintf(stderr, "WARNING: zel-pdf: %s; the job is printed unchanged\n", report.error.c_str());
        }
    } else {
        std::fputs("INFO: zel-enhance=off: the job is printed unchanged\n", stderr);
    }
    // Reached with work to do when enhancement is off or has failed; nothing has been written to
    // standard output by then.
    if (!passed && status == 0) {
        FILE* f = std::fopen(input.c_str(), "rb");
        if (!f || !copy_stream(f, stdout)) {
            std::fprintf(stderr, "ERROR: Unable to pass the job through: %s\n", std::strerror(errno));
            status = 1;
        }
        if (f) std::fclose(f);
    }
    if (!spool.empty()) unlink(spool.c_str());
    return status;
}

}  // namespace

// Tells the modes apart by argument count and an all-digit first argument. "zel-pdf -v --quality
// 80 a.pdf b.pdf" also has an argc of 6, but "-v" is not a number, so it is parsed as options. The
// test of argv[1][0] is needed because an empty string would pass the digit check, with both
// lengths 0.
int main(int argc, char** argv) {
    // The CUPS filter's command line: job-id user title copies options
    // [file], taken by position (a title may start with a dash).
    if ((argc == 6 || argc == 7) && argv[1][0] && std::strspn(argv[1], "0123456789") == std::strlen(argv[1]))
        return cups_filter(argc, argv);
    std::vector<std::string> positional;
    pdf_options options;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances the loop's own index, so the value is not looked at again as an option. It
        // takes the next argument even if that starts with a dash, and returns false when there is
        // none.
        auto value = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        // After "--", names starting with a dash are accepted as files. A lone "-" is kept as a
        // name too.
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
            continue;
        }
        std::string v;
        uint64_t n = 0;
        if (arg == "--") {
            options_done = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("zel-pdf %d.%d.%d\n", ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR, ZEL_VERSION_PATCH);
            return 0;
        } else if (arg == "-v" || arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--lenient") {
            options.lenient = true;
        } else if (arg == "--quality") {
            // The order of the tests matters: value() fills `v`, which parse_count then reads into
            // `n`. A quality of 0 parses but is refused by the last test.
            if (!value(&v) || !parse_count(v, 100, &n) || n < 1) return usage_error("--quality needs a number from 1 to 100");
            options.quality = (int)n;
        } else if (arg == "--min-size") {
            // The upper bound keeps the narrowing to uint32_t exact. Zero is allowed here.
            if (!value(&v) || !parse_count(v, 0x7FFFFFFF, &n)) return usage_error("--min-size needs a number of pixels");
            options.min_size = (uint32_t)n;
        } else if (arg == "--max-pixels") {
            if (!value(&v)) return usage_error("--max-pixels needs a positive number or 'unlimited'");
            // Unlimited is stored as 0, so a typed 0 is refused and has to be spelled out as the
            // word.
            if (v == "unlimited")
                options.max_pixels = 0;
            else if (!parse_count(v, UINT64_MAX / 10, &n) || n == 0)
                return usage_error("--max-pixels needs a positive number or 'unlimited'");
            else
                options.max_pixels = n;
        } else if (arg == "--max-memory") {
            if (!value(&v) || !parse_memory_size(v, &options.max_memory))
                return usage_error("--max-memory needs a size such as 300M or 2G, or 'unlimited'");
        } else {
            return usage_error("unknown option " + arg);
        }
    }
    // Checked after the loop because options may also follow the file names.
    if (positional.size() != 2) return usage_error("needs an input and an output file");

    pdf_report report;
    int status = enhance_pdf_file(options, positional[0], positional[1], &report);
    // Report lines are printed on failure as well, ahead of the error itself.
    for (const std::string& line : report.lines) std::fprintf(stderr, "%s\n", line.c_str());
    if (status) std::fprintf(stderr, "zel-pdf: %s\n", report.error.c_str());
    return status ? 1 : 0;
}
