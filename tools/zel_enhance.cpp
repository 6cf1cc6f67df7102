// zel-enhance: enhances an image file with the zel library.
//
//   zel-enhance INPUT OUTPUT [options]     (zel-enhance --help for all of them)
//
// The input's bitmap is handed to the library as stored (or in the pixel
// format chosen with --as), through the entry point chosen with --api; the
// result is written in the format that the output file's extension names.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dib.h"
#include "image_files.h"
#include "zel.h"

using namespace zel_tool;

namespace {

// Both codes are passed straight back to main as the process status, so they must stay positive:
// parse_arguments uses -1 as its signal to go on, and main treats a status of 0 or more as final.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr uint32_t kCompareGap = 16;

// This text is a printf format, not a plain string. Its single %s receives format_help(), so a
// literal percent sign added anywhere in the text has to be written as %%, and a further
// conversion would need an argument at both places that print it.
constexpr char kHelp[] =
    "Usage: zel-enhance INPUT OUTPUT [options]\n"
    "\n"
    "Enhances an image for printing with the zel library: an S-shaped tone curve and\n"
    "edge-adaptive sharpening of the luminance; colours are carried through. Images\n"
    "whose longer side exceeds 1000 pixels are enhanced at a reduced size and the\n"
    "change is carried back to full size.\n"
    "\n"
    "INPUT is a BMP, PNG or JPEG file, recognised by its content. A BMP's bitmap is\n"
    "handed to the library as stored: 24-bit or 32-bit BI_RGB, 32-bit BI_BITFIELDS\n"
    "with its masks, 24-bit or 32-bit ZEL_COMPRESSION_RGB (0x10000), bottom-up or\n"
    "top-down rows. A BITMAPV4HEADER or BITMAPV5HEADER is handed on as a 40-byte\n"
    "header plus its colour masks; its colour-space fields and any alpha channel are\n"
    "not kept. Palette images (1, 2, 4 and 8 bits, also RLE8 and RLE4), 16-bit\n"
    "pixels (5-5-5, or BI_BITFIELDS with any masks) and OS/2 headers become 24-bit\n"
    "BI_RGB bitmaps in the file's row order; embedded JPEG/PNG BMPs are not\n"
    "supported. A PNG or JPEG becomes a 24-bit BI_RGB bottom-up bitmap\n"
    "(transparency composited onto white).\n"
    "\n"
    "OUTPUT's extension chooses its format: .bmp (or .dib) writes the library's\n"
    "result as it is, in the pixel format and row order that was handed to the\n"
    "library; .png and .jpg (or .jpeg) write 8-bit RGB.\n"
    "\n"
    "Options:\n"
    "  --api alloc|ex|ex2   the entry point to call (default ex):\n"
    "                         alloc  ZEL_img_proc, result in a block the library\n"
    "                                allocates (takes 24-bit BI_RGB and\n"
    "                                ZEL_COMPRESSION_RGB only)\n"
    "                         ex     ZEL_img_proc_ex, result in buffers of the tool\n"
    "                         ex2    ZEL_img_proc_ex_2 on a rectangle (the whole\n"
    "                                image unless --rect is given)\n"
    "  --rect L,T,R,B       enhance only this rectangle, through ZEL_img_proc_ex_2.\n"
    "                       Left and top are inclusive, right and bottom exclusive.\n"
    "                       y counts stored rows: in a bottom-up bitmap (the default\n"
    "                       for PNG and JPEG input) y = 0 is the bottom row of the\n"
    "                       picture; with --as ...-topdown it is the top row. The\n"
    "                       rectangle must lie inside the image. The output holds\n"
    "                       the rectangle only.\n"
    "  --as FORMAT          convert the input to this pixel format before handing it\n"
    "                       to the library (the output BMP keeps it); FORMAT is a\n"
    "                       name from the list below, optionally followed by\n"
    "                       -topdown or -bottomup to choose the row order (default:\n"
    "                       the input's)\n"
    "  --compare FILE       also write the input (the rectangle with --rect) and the\n"
    "                       output side by side into FILE (.bmp, .png or .jpg)\n"
    "  --quality N          JPEG quality for .jpg output, 1 to 100 (default 92)\n"
    "  -v, --verbose        print the sizes, the pixel format, the entry point, the\n"
    "                       path taken (full resolution, or the reduced size the\n"
    "                       enhancement runs at), the vector kernels the library\n"
    "                       runs (scalar, sse2, avx2 or avx512) and the time spent\n"
    "                       in the library\n"
    "  -h, --help           print this help\n"
    "  --version            print the version and the file formats of this build\n"
    "\n"
    "A failed run prints one line naming the file and the reason on standard error,\n"
    "leaves no output file behind (files are written beside their destination under\n"
    "a temporary name and renamed when complete) and exits with status 1; a wrong\n"
    "command line exits with status 2. Success exits with 0.\n"
    "\n"
    "Pixel formats for --as:\n"
    "%s"
    "Fields narrower than 8 bits keep the top bits of each channel; fields wider\n"
    "than 8 bits hold the channel in their top 8 bits.\n"
    "\n"
    "Examples:\n"
    "  zel-enhance photo.jpg photo-enhanced.png --compare photo-compare.jpg\n"
    "  zel-enhance scan.bmp part.bmp --rect 0,0,400,300 -v\n"
    "  zel-enhance photo.png check.bmp --as bitfields565-topdown\n";

enum class api { alloc, ex, ex2 };

// Filled by parse_arguments and read-only afterwards. An empty compare means that no comparison
// was asked for, and rect and format hold meaningful values only when their has_ flags are set.
struct options {
    std::string input;
    std::string output;
    std::string compare;
    api entry = api::ex;
    // Tells an explicit --api ex from the default of the same value. Only the explicit one
    // conflicts with --rect; the default is quietly replaced by ex2.
    bool api_given = false;
    bool has_rect = false;
    RECT rect{0, 0, 0, 0};
    bool has_format = false;
    format_choice format{};
    int quality = 92;
    bool verbose = false;
};

// Returns the exit status as well as printing, so that a caller can report and leave with one
// return statement.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "zel-enhance: %s\nTry 'zel-enhance --help'.\n", message.c_str());
    return kExitUsage;
}

int file_error(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "zel-enhance: %s: %s\n", file.c_str(), reason.c_str());
    return kExitFailure;
}

// Accepts a decimal number within min and max, both included, and writes *value only on success.
// Since strtol does the reading, leading blanks and a sign are allowed, while anything after the
// digits is refused.
bool parse_int(const std::string& text, long min, long max, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // strtol leaves end at the first character it did not use. For "92x" that is the x, so the
    // text is refused; for "abc" end stays at the start, which also refuses text without any
    // digits.
    if (*end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

// Checks only the syntax and that each number fits 32 bits. Negative or reversed edges pass here,
// because the image size is not known yet; rect_inside judges them later. The caller's rectangle
// is left alone unless all four numbers parse.
bool parse_rect(const std::string& text, RECT* rect) {
    long values[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t comma = text.find(',', start);
        // The first three numbers must be followed by a comma and the fourth must not. "0,0,400"
        // fails at the third number, and "0,0,400,300,5" fails at the fourth because one more
        // comma is found.
        if ((i < 3) != (comma != std::string::npos)) return false;
        std::string part = text.substr(start, i < 3 ? comma - start : std::string::npos);
        if (!parse_int(part, INT32_MIN, INT32_MAX, &values[i])) return false;
        // After the fourth number comma is npos and this sum wraps to 0, which does no harm
        // because the loop ends there.
        start = comma + 1;
    }
    *rect = RECT{(int32_t)values[0], (int32_t)values[1], (int32_t)values[2], (int32_t)values[3]};
    return true;
}

// Parses the command line; returns -1 to go on, otherwise the exit status.
int parse_arguments(int argc, char** argv, options* o) {
    // A call without any arguments counts as a request for help, not as a wrong command line,
    // hence status 0.
    if (argc < 2) {
        std::printf(kHelp, format_help());
        return 0;
    }
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        // Splits "--quality=80" into the option "--quality" and the value "80". Only words
        // starting with two dashes are split, so a file name such as a=b.png stays whole.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Yields the value after the equals sign if there was one, otherwise the next argument,
        // whatever it looks like. It captures i by reference and advances it, so the loop does not
        // see the consumed argument again as an option or a file name.
        auto take_value = [&](std::string* out) {
            if (has_value) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            std::printf(kHelp, format_help());
            return 0;
        }
        if (arg == "--version") {
            std::printf("zel-enhance %d.%d.%d\nfile formats: BMP%s%s\n", ZEL_VERSION_MAJOR,
                        ZEL_VERSION_MINOR, ZEL_VERSION_PATCH,
                        kind_supported(file_kind::png) ? " PNG" : "",
                        kind_supported(file_kind::jpeg) ? " JPEG" : "");
            return 0;
        }
        if (arg == "-v" || arg == "--verbose") {
            o->verbose = true;
        } else if (arg == "--api") {
            if (!take_value(&value)) return usage_error("--api needs a value");
            if (value == "alloc") o->entry = api::alloc;
            else if (value == "ex") o->entry = api::ex;
            else if (value == "ex2") o->entry = api::ex2;
            else return usage_error("unknown --api '" + value + "' (use alloc, ex or ex2)");
            o->api_given = true;
        } else if (arg == "--rect") {
            if (!take_value(&value) || !parse_rect(value, &o->rect))
                return usage_error("--rect needs four integers LEFT,TOP,RIGHT,BOTTOM");
            o->has_rect = true;
        } else if (arg == "--as") {
            if (!take_value(&value)) return usage_error("--as needs a pixel format");
            if (!parse_format(value, &o->format))
                return usage_error("unknown pixel format '" + value + "' (see --help)");
            o->has_format = true;
        } else if (arg == "--compare") {
            // The extra test for an empty name catches "--compare=", where a value is present but
            // has no characters. Without it the option would be ignored silently, since an empty
            // name stands for no comparison.
            if (!take_value(&o->compare) || o->compare.empty())
                return usage_error("--compare needs a file name");
        } else if (arg == "--quality") {
            long q = 0;
            if (!take_value(&value) || !parse_int(value, 1, 100, &q))
                return usage_error("--quality needs a number from 1 to 100");
            o->quality = (int)q;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option '" + arg + "'");
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return usage_error("expected INPUT and OUTPUT file names");
    o->input = positional[0];
    o->output = positional[1];
    // A rectangle forces ex2, the only entry point that run_library gives one to. "--rect
    // 0,0,400,300" alone therefore works, and only an explicit alloc or ex beside it is refused.
    if (o->has_rect) {
        if (o->api_given && o->entry != api::ex2)
            return usage_error("--rect works only with --api ex2");
        o->entry = api::ex2;
    }
    if (o->compare == o->output) return usage_error("--compare needs a file other than OUTPUT");
    // Output names are checked before the input is even read, so a mistyped extension costs no
    // enhancement run. The comparison name is skipped when the option was not given.
    const std::string* files[2] = {&o->output, &o->compare};
    for (const std::string* f : files) {
        if (f->empty()) continue;
        file_kind kind = kind_from_extension(*f);
        if (kind == file_kind::unknown)
            return usage_error(*f + ": unknown output format (use .bmp, .png, .jpg or .jpeg)");
        if (!kind_supported(kind))
            return usage_error(*f + ": " + kind_name(kind) +
                               " support was not built into this zel-enhance");
    }
    return -1;
}

const char* api_name(api entry) {
    switch (entry) {
        case api::alloc: return "ZEL_img_proc";
        case api::ex: return "ZEL_img_proc_ex";
        case api::ex2: return "ZEL_img_proc_ex_2";
    }
    // Reached only for a value outside the enumeration; it gives the function a result on every
    // path.
    return "?";
}

// The signed tests come first for a reason: left >= 0 and left <= right prove that right is not
// negative, which makes its cast to unsigned sound. Right and bottom are exclusive and may equal
// the image size, so 0,0,400,300 fits a 400 x 300 image. An empty rectangle such as 5,5,5,5 passes
// too.
bool rect_inside(const RECT& r, const BITMAPINFOHEADER& h) {
    return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom &&
           (uint64_t)r.right <= width_of(h) && (uint64_t)r.bottom <= rows_of(h);
}

// A pointer the library accepts for a buffer that may have no bytes.
unsigned char* data_or_dummy(std::vector<unsigned char>& v) {
    // An empty vector may return a null data(), so a fixed address stands in for it. The array is
    // shared by all callers, and its contents mean nothing.
    static unsigned char dummy[4];
    return v.empty() ? dummy : v.data();
}

// Calls the chosen entry point; false when the library reports failure.
bool run_library(api entry, dib& in, const RECT& rect, dib* out) {
    // Points into the header bytes instead of at a copy, so that colour masks stored behind the
    // 40-byte structure stay reachable through the same pointer.
    const BITMAPINFOHEADER* header = reinterpret_cast<const BITMAPINFOHEADER*>(in.header.data());
    BITMAPINFOHEADER h = header_of(in);
    if (entry == api::alloc) {
        // The returned block holds a 40-byte header followed directly by the pixels, which take as
        // many bytes as the input's. Both parts are copied into out before the block goes back to
        // the library, so out never refers to memory the library owns.
        unsigned char* block =
            static_cast<unsigned char*>(ZEL_img_proc(header, data_or_dummy(in.bits)));
        if (!block) return false;
        out->header.assign(block, block + 40);
        out->bits.assign(block + 40, block + 40 + in.bits.size());
        ZEL_release_mem_proc(block);
        return true;
    }
    // Sized like the input's header, not a fixed 40 bytes, to leave room for any colour masks that
    // follow it.
    out->header.assign(in.header.size(), 0);
    BITMAPINFOHEADER* out_header = reinterpret_cast<BITMAPINFOHEADER*>(out->header.data());
    if (entry == api::ex) {
        out->bits.assign(in.bits.size(), 0);
        return ZEL_img_proc_ex(header, data_or_dummy(in.bits), out_header,
                               data_or_dummy(out->bits)) == 1;
    }
    // Relies on run having checked the rectangle with rect_inside: reversed edges would give a
    // negative difference, which turns into a huge unsigned size.
    uint64_t width = (uint64_t)(rect.right - rect.left);
    uint64_t rows = (uint64_t)(rect.bottom - rect.top);
    // The buffer is measured for the rectangle alone. For 0,0,400,300 it has 300 rows, each with
    // the stride of 400 pixels at the input's bit depth, however large the whole image is.
    out->bits.assign((size_t)(stride_of(h.biBitCount, width) * rows), 0);
    return ZEL_img_proc_ex_2(header, data_or_dummy(in.bits), &rect, out_header,
                             data_or_dummy(out->bits)) == 1;
}

// Reads, optionally converts, enhances, encodes and writes, in that order. Each step that fails
// returns at once through file_error, and nothing is written until every result has been encoded
// in memory.
int run(const options& o) {
    dib in;
    file_kind input_kind = file_kind::unknown;
    std::string reason = read_image(o.input, &in, &input_kind);
    if (!reason.empty()) return file_error(o.input, reason);
    BITMAPINFOHEADER h = header_of(in);

    if (o.has_format) {
        rgb_image picture;
        if (!dib_to_rgb(in, &picture)) return file_error(o.input, "cannot convert to " + describe(in));
        // A negative biHeight marks a bitmap whose rows are stored from the top down. If the
        // format names no row order, the input's is kept.
        bool top_down = o.format.order == row_order::keep ? h.biHeight < 0
                                                          : o.format.order == row_order::top_down;
        in = rgb_to_dib(picture, o.format.format, top_down);
        // The header has to be read again, because the conversion replaced the bitmap; the bounds
        // check and the sizes below must describe what the library will receive.
        h = header_of(in);
    }

    RECT rect = o.rect;
    if (o.entry == api::ex2 && !o.has_rect)
        rect = RECT{0, 0, (int32_t)width_of(h), (int32_t)rows_of(h)};
    // Done after the conversion, since y counts stored rows and --as may have changed their order.
    // It must also come before the subtractions below and in run_library.
    if (o.entry == api::ex2 && !rect_inside(rect, h)) {
        // Long enough for the worst case: 47 fixed characters, four numbers of up to 11 and two of
        // up to 20 make 131, plus the terminator.
        char text[200];
        std::snprintf(text, sizeof text,
                      "rectangle %d,%d,%d,%d does not lie inside the %llu x %llu image",
                      (int)rect.left, (int)rect.top, (int)rect.right, (int)rect.bottom,
                      (unsigned long long)width_of(h), (unsigned long long)rows_of(h));
        return file_error(o.input, text);
    }
    uint64_t width = o.entry == api::ex2 ? (uint64_t)(rect.right - rect.left) : width_of(h);
    uint64_t height = o.entry == api::ex2 ? (uint64_t)(rect.bottom - rect.top) : rows_of(h);

    if (o.verbose) {
        std::printf("input:  %s (%s), %llu x %llu\n", o.input.c_str(), kind_name(input_kind),
                    (unsigned long long)width_of(h), (unsigned long long)rows_of(h));
        std::printf("bitmap: %s, stride %llu bytes\n", describe(in).c_str(),
                    (unsigned long long)stride_of(h.biBitCount, width_of(h)));
        std::printf("call:   %s\n", api_name(o.entry));
        if (o.entry == api::ex2)
            std::printf("region: %d,%d,%d,%d (%llu x %llu)\n", (int)rect.left, (int)rect.top,
                        (int)rect.right, (int)rect.bottom, (unsigned long long)width,
                        (unsigned long long)height);
        // What the library will do, as it tells any caller: the size at
        // which it enhances the bitmap (the rectangle's, for ex2) and the
        // vector kernels it runs.
        std::vector<unsigned char> asked(in.header);
        BITMAPINFOHEADER* asked_header = reinterpret_cast<BITMAPINFOHEADER*>(asked.data());
        asked_header->biWidth = (int32_t)width;
        // Keeps the sign of the height, and with it the row order: a 300-row region of a top-down
        // bitmap is asked about as -300.
        asked_header->biHeight = h.biHeight < 0 ? -(int32_t)height : (int32_t)height;
        ZEL_PLAN plan;
        // A refusal here is only printed. The real call still follows, and its own result decides
        // whether the run fails.
        if (!ZEL_query(asked_header, &plan)) {
            std::printf("path:   none, the library rejects this bitmap\n");
        } else {
            if (plan.reduced)
                std::printf("path:   reduced, enhanced at %lu x %lu and carried back to %lu x %lu\n",
                            (unsigned long)plan.work_width, (unsigned long)plan.work_height,
                            (unsigned long)plan.width, (unsigned long)plan.height);
            else
                std::printf("path:   full resolution, %lu x %lu\n", (unsigned long)plan.width,
                            (unsigned long)plan.height);
            std::printf("kernels: %s\n", ZEL_kernels_name(plan.kernels));
        }
    }

    dib out;
    // steady_clock is monotonic, so a change of the system time during the call cannot distort the
    // difference.
    auto start = std::chrono::steady_clock::now();
    bool ok = run_library(o.entry, in, rect, &out);
    auto stop = std::chrono::steady_clock::now();
    if (!ok)
        return file_error(o.input, std::string("rejected by the library (") + api_name(o.entry) +
                                       " failed on " + describe(in) + ")");
    if (o.verbose)
        std::printf("time:   %.1f ms in the library\n",
                    std::chrono::duration<double, std::milli>(stop - start).count());

    // Collects finished file contents for a single write_files call at the end. If encoding the
    // comparison fails, the enhanced image has not been written either.
    std::vector<pending_file> files(1);
    files[0].path = o.output;
    file_kind output_kind = kind_from_extension(o.output);
    reason = encode_image(out, output_kind, o.quality, &files[0].bytes);
    if (!reason.empty()) return file_error(o.output, reason);

    if (!o.compare.empty()) {
        rgb_image before, after;
        // With ex2 the result covers just the rectangle, so the input is cropped to match;
        // otherwise the two halves would show different areas.
        dib region = o.entry == api::ex2 ? crop(in, rect) : in;
        if (!dib_to_rgb(region, &before) || !dib_to_rgb(out, &after))
            return file_error(o.compare, "cannot convert the images to RGB");
        rgb_image both = side_by_side(before, after, kCompareGap);
        // The comparison is always built as a 24-bit bottom-up bitmap, independent of the format
        // the library worked on.
        dib both_dib = rgb_to_dib(both, bgr24_format(), false);
        pending_file compare;
        compare.path = o.compare;
        reason = encode_image(both_dib, kind_from_extension(o.compare), o.quality, &compare.bytes);
        if (!reason.empty()) return file_error(o.compare, reason);
        files.push_back(compare);
    }

    std::string failed;
    // On failure, failed names the file concerned, which may be either the output or the
    // comparison, so the message points at the right one.
    reason = write_files(files, &failed);
    if (!reason.empty()) return file_error(failed, reason);
    if (o.verbose)
        for (const pending_file& f : files)
            std::printf("wrote:  %s (%s, %llu bytes)\n", f.path.c_str(),
                        kind_name(kind_from_extension(f.path)), (unsigned long long)f.bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Declared outside the try block so that the handler can still name the input file.
    options o;
    int status = parse_arguments(argc, argv, &o);
    // Status 0 also ends here: it means that help or the version was printed and there is no image
    // to process.
    if (status >= 0) return status;
    try {
        return run(o);
    } catch (const std::bad_alloc&) {
        return file_error(o.input, "out of memory");
    }
}
