// SPDX-License-Identifier: Apache-2.0
// zel-enhance: enhances an image file with the zel library.
//
//   zel-enhance INPUT OUTPUT [options]     (zel-enhance --help for all of them)
//   zel-enhance -o OUTDIR [options] INPUT...
//
// Parses the command line into enhance_options and hands the file to
// enhance_file() (enhance_file.h), which streams it through the library and
// writes the result in the format that the output file's extension names;
// with -o, run_batch() (batch.h) does so for many files on several threads.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "batch.h"
#include "dib.h"
#include "enhance_file.h"
#include "image_files.h"
#include "memory_size.h"
#include "utf8_paths.h"
#include "workers.h"
#include "zel.h"

using namespace zel_tool;

namespace {

// Decides what a run does and which exit status it ends with, leaving the pixel work to
// enhance_file() and run_batch(). Both entry points lead to run(), where parse_arguments() fills
// one options object and returns a number: zero or more ends the process with that status, -1 lets
// the work begin. Parsing is one left-to-right pass that checks single values, followed by checks
// on combinations, so an option may stand before or after the file names. A repeated option keeps
// its last value. Rejected command lines end with 2 before any picture is processed, failed work
// with 1.
constexpr int kExitFailure = 1;
// Kept apart from 1 so that a calling script can tell a mistyped command from a picture that could
// not be enhanced.
constexpr int kExitUsage = 2;

// This text is a printf format: its single %s receives the pixel format list in print_help(), and
// a literal percent sign added here would have to be written twice. The defaults it quotes are
// plain text. The parser leaves an option that was not given at the value enhance_options starts
// with, so a changed default must be changed here as well.
constexpr char kHelp[] =
    "Usage: zel-enhance INPUT OUTPUT [options]\n"
    "       zel-enhance -o OUTDIR [-j N] [options] INPUT...\n"
    "\n"
    "Enhances an image for printing with the zel library: an S-shaped tone curve and\n"
    "edge-adaptive sharpening of the luminance; colours are carried through. Images\n"
    "whose longer side exceeds 1000 pixels are enhanced at a reduced size and the\n"
    "change is carried back to full size.\n"
    "\n"
    "The picture is streamed: rows are read, pushed through the library's band API\n"
    "and written as they are finished, so memory follows the width of the picture,\n"
    "not its height (a 600-dpi A2 page takes under 25 MB).\n"
    "\n"
    "INPUT is a BMP, PNG, JPEG or TIFF file, recognised by its content. A BMP's\n"
    "bitmap is handed to the library as stored: 24-bit or 32-bit BI_RGB, 32-bit\n"
    "BI_BITFIELDS with its masks, 24-bit or 32-bit ZEL_COMPRESSION_RGB (0x10000),\n"
    "bottom-up or top-down rows (a bottom-up file is read from its end). A\n"
    "BITMAPV4HEADER or BITMAPV5HEADER is handed on as a 40-byte header plus its\n"
    "colour masks; a V5 header's embedded ICC profile is read, and a 32-bit\n"
    "bitmap's alpha (the bits of its alpha mask outside the colour masks) is\n"
    "carried and put back as it was.\n"
    "Palette images (1, 2, 4 and 8 bits, also RLE8 and RLE4), 16-bit pixels (5-5-5,\n"
    "or BI_BITFIELDS with any masks) and OS/2 headers become 24-bit BI_RGB bitmaps in\n"
    "the file's row order, converted in memory; embedded JPEG/PNG BMPs are not\n"
    "supported. A PNG or JPEG is handed over as 24-bit bottom-up rows (R,G,B as\n"
    "ZEL_COMPRESSION_RGB, or BI_RGB when OUTPUT is a BMP, 32-bit when it has alpha).\n"
    "Gray pictures are enhanced through their luminance: each gray value g goes in as\n"
    "R = G = B = g and the green channel of the result is the new gray. An alpha\n"
    "channel is carried beside the colours, unchanged. 16-bit PNG samples are rounded\n"
    "to 8 bits (one line says so).\n"
    "A TIFF is read page by page: 8- and 16-bit gray, gray and alpha, RGB and RGBA\n"
    "(associated alpha is divided out for the library), YCbCr under JPEG, in strips\n"
    "or tiles, contiguous or in separate planes, in any compression libtiff decodes\n"
    "(none, LZW, Deflate, PackBits, JPEG, ...). CMYK, Lab, palette, 1-bit, LogLuv,\n"
    "floating-point and signed samples, other depths and old-style JPEG are refused\n"
    "by name.\n"
    "\n"
    "OUTPUT's extension chooses its format: .bmp (or .dib) writes the library's\n"
    "result as it is, in the pixel format and row order that was handed to the\n"
    "library (a gray picture as an 8-bit gray BMP, a picture with alpha as 32-bit\n"
    "B,G,R,A with a BITMAPV5HEADER); .png writes 8-bit gray, gray and alpha, RGB or\n"
    "RGBA as the input has them; .jpg (or .jpeg) writes 8-bit gray or RGB; .tif (or\n"
    ".tiff) writes 8-bit gray, gray and alpha, RGB or RGBA, every page of a TIFF\n"
    "input as a page, with the input's compression, predictor, tiles or strips and\n"
    "planes (from other formats: Deflate, horizontal predictor); a multi-page TIFF\n"
    "into the other formats gives its first page, with a line. .heic (or .heif),\n"
    ".avif and .webp write 8-bit RGB or RGBA (gray as R = G = B), coded with HEVC,\n"
    "AV1 and WebP.\n"
    "HEIC, HEIF and AVIF are read through libheif (the primary picture, its grid\n"
    "assembled, its rotation and mirroring applied, 10- and 12-bit samples reduced\n"
    "to 8 with a line), WebP through libwebp (lossy, lossless, alpha; an\n"
    "animation's first frame, with a line). The output\n"
    "keeps the input's ICC profile, EXIF data (orientation included), XMP packet and\n"
    "resolution wherever its format can hold them: all four between PNG and JPEG, an\n"
    "RGB profile and the resolution in a BMP; a TIFF keeps them in its tags with its\n"
    "EXIF and GPS directories and text tags; HEIC, AVIF and WebP keep the profile,\n"
    "EXIF and XMP (a HEIF's applied rotation sets the EXIF orientation to 1). One\n"
    "line on standard error names each thing the output cannot hold (an alpha\n"
    "channel in a JPEG, say).\n"
    "\n"
    "Many files: with -o OUTDIR every INPUT (a file, or a folder standing for the\n"
    ".bmp, .png, .jpg, .tif, .heic, .avif and .webp files directly inside it) is\n"
    "enhanced into OUTDIR under its own file name, in its own format, N files at a\n"
    "time (-j, default: one per processor). A bad file fails alone and the others\n"
    "go on; an input whose name another input already takes, or whose output would\n"
    "replace it, is skipped. On a terminal a progress bar shows the files done, the\n"
    "rate and the time left; otherwise one line per file. A summary line ends the\n"
    "run; the status is 1 when any file failed. Each file takes the memory of a\n"
    "single run (--api alloc, ex and ex2 the whole picture), so -j N takes N times\n"
    "as much.\n"
    "\n"
    "Options:\n"
    "  -o, --output-dir DIR enhance every INPUT into the folder DIR (made when\n"
    "                       missing); not with --compare\n"
    "  -j, --jobs N         with -o, enhance N files at a time (default: the number\n"
    "                       of processors)\n"
    "  --max-pixels N|unlimited\n"
    "                       refuse a picture of more than N pixels (width x height),\n"
    "                       from its header, before memory is taken for it (default\n"
    "                       200000000: a 600-dpi A2 page has 139.5 million)\n"
    "  --max-memory SIZE|unlimited\n"
    "                       refuse a picture whose working memory would exceed SIZE\n"
    "                       bytes (K, M, G: powers of 1024; default 512M), counted\n"
    "                       before memory is taken for it: the library's stream as\n"
    "                       ZEL_query states it, the rows held in bands, the\n"
    "                       codecs' buffers, the alpha waiting beside the stream,\n"
    "                       and the whole picture where it is held (see Memory\n"
    "                       below). With -o, each file has this budget of its own:\n"
    "                       -j N may take N times as much\n"
      "  --lenient            decode damaged PNG, JPEG and TIFF data as far as it goes\n"
    "                       (the missing part of a cut-off JPEG comes out gray, a\n"
    "                       TIFF's undecodable rows black) and say so in one line;\n"
    "                       without it, a truncated or corrupt file is an error\n"
    "  --png-level N        zlib compression level of .png output, 0 to 9 (default:\n"
    "                       libpng's, 6). Encoding dominates the run time of large\n"
    "                       pages: on a synthetic 600-dpi A2 test page level 1 took\n"
    "                       a third of the time of level 6 (26 s against 80 s) for\n"
    "                       a file of about the same size, level 9 a third more\n"
    "                       than 6; 0 stores the rows uncompressed\n"
    "  --quality N          JPEG quality of .jpg output, 1 to 100 (default 92):\n"
    "                       higher is larger and slightly slower, lower loses detail;\n"
    "                       also the quality of a JPEG-compressed .tif, and of\n"
    "                       .heic, .avif and .webp output (defaults 70, 75 and 90,\n"
    "                       which keep 36 dB PSNR or more; a lossless WebP input\n"
    "                       gives a lossless WebP unless N is given)\n"
    "  --tiff-compression none|lzw|deflate|packbits|jpeg\n"
    "                       compression of .tif output (default: the input's for a\n"
    "                       TIFF, Deflate otherwise)\n"
    "  --api stream|alloc|ex|ex2\n"
    "                       the library call (default stream):\n"
    "                         stream ZEL_stream_open, _push, _take and _close: rows\n"
    "                                in bands, memory flat in the height\n"
    "                         alloc  ZEL_img_proc, result in a block the library\n"
    "                                allocates (takes 24-bit BI_RGB and\n"
    "                                ZEL_COMPRESSION_RGB only)\n"
    "                         ex     ZEL_img_proc_ex, result in buffers of the tool\n"
    "                         ex2    ZEL_img_proc_ex_2 on a rectangle (the whole\n"
    "                                image unless --rect is given)\n"
    "                       alloc, ex and ex2 hold the whole bitmap and its result in\n"
    "                       memory; all four give the same result\n"
    "  --rect L,T,R,B       enhance only this rectangle (with --api stream or ex2).\n"
    "                       Left and top are inclusive, right and bottom exclusive.\n"
    "                       y counts stored rows: in a bottom-up bitmap (the default\n"
    "                       for PNG and JPEG input) y = 0 is the bottom row of the\n"
    "                       picture; with --as ...-topdown it is the top row. The\n"
    "                       rectangle must lie inside the image. The output holds\n"
    "                       the rectangle only; streamed, only its rows are held\n"
    "  --as FORMAT          convert the input to this pixel format before handing it\n"
    "                       to the library (the output BMP keeps it); FORMAT is a\n"
    "                       name from the list below, optionally followed by\n"
    "                       -topdown or -bottomup to choose the row order (default:\n"
    "                       the input's)\n"
    "  --compare FILE       also write the input (the rectangle with --rect) and the\n"
    "                       output side by side into FILE (.bmp, .png or .jpg), row\n"
    "                       by row like the output\n"
    "  -v, --verbose        print on standard error the sizes, the pixel format, the\n"
    "                       library call, the path taken (full resolution, or the\n"
    "                       reduced size the enhancement runs at), the vector kernels\n"
    "                       the library runs (scalar, sse2, avx2 or avx512), the\n"
    "                       stream's memory and the time spent in the library\n"
    "  -h, --help           print this help\n"
    "  --version            print the version and the file formats of this build\n"
    "\n"
    "Memory: the stream and a few bands of rows (about 1 MiB each, one row at least),\n"
    "plus what libjpeg holds for a progressive JPEG (its coefficients). An interlaced\n"
    "PNG, a palette, RLE or 16-bit BMP and --api alloc, ex or ex2 hold the whole\n"
    "picture. All of it counts against --max-memory (-v prints the figure): a\n"
    "600-dpi A2 page takes about 20 MiB streamed.\n"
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
    "  zel-enhance page.png page-enhanced.png --png-level 1\n"
    "  zel-enhance huge.png out.png --max-pixels unlimited\n"
    "  zel-enhance photo.png check.bmp --as bitfields565-topdown\n"
    "  zel-enhance -o enhanced/ scans/ extra.jpg\n";

// What one command line asked for. Either input and output are filled or output_dir and inputs
// are, and run() tells the two modes apart by whether output_dir is empty.
struct options {
    std::string input;
    std::string output;
    std::string output_dir;             // batch mode when not empty
    std::vector<std::string> inputs;    // batch mode's inputs
    int jobs = 0;                       // 0: one per processor
    bool api_given = false;
    // Settings handed unchanged to enhance_file() or run_batch(), so all files of a batch share
    // them.
    enhance_options file;
};

// The file formats of this build, as --help and --version name them.
std::vector<std::string> build_formats() {
    // BMP needs no optional library and is therefore listed without asking kind_supported().
    std::vector<std::string> names{"BMP"};
    if (kind_supported(file_kind::png)) names.push_back("PNG");
    if (kind_supported(file_kind::jpeg)) names.push_back("JPEG");
    if (kind_supported(file_kind::tiff)) names.push_back("TIFF");
    if (kind_supported(file_kind::heif)) names.push_back("HEIF");
    if (kind_supported(file_kind::avif)) names.push_back("AVIF");
    if (kind_supported(file_kind::webp)) names.push_back("WebP");
    return names;
}

// Puts the separator before a name once the text has something in it: BMP and PNG with ", " give
// "BMP, PNG". An empty first name would leave the text empty, and the second name would then get
// no separator either.
std::string joined(const std::vector<std::string>& names, const char* between) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : between) + n;
    return text;
}

// The help, ending with the file formats of this build.
void print_help() {
    std::printf(kHelp, format_help());
    std::printf("\nFile formats of this build: %s%s\n", joined(build_formats(), ", ").c_str(),
#if defined(_WIN32)
                kind_supported(file_kind::png) ? " (PNG, JPEG and TIFF through the Windows Imaging Component)" : ""
#else
                ""
#endif
    );
}

// Returns the status as well as printing, so that a check can reject the command line in one
// return statement. The message is an argument of the format and not the format itself, so a
// percent sign typed by the user is printed as it stands.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "zel-enhance: %s\nTry 'zel-enhance --help'.\n", message.c_str());
    return kExitUsage;
}

// Accepts a decimal number only if it fills the text up to its end and lies within min and max,
// both included: with 0 to 9, "7" passes while "7x" and "10" fail. strtol also lets leading blanks
// and a plus sign through. The result is written on success only, so a caller's variable keeps its
// old value after a failure.
bool parse_int(const std::string& text, long min, long max, long* value) {
    // Without this test an empty text would pass as 0 wherever the range includes 0, as in
    // "--png-level=", because strtol then stops at the terminator at once and returns 0.
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // A number too large for long comes back from strtol as LONG_MAX or LONG_MIN, which this range
    // test refuses whenever the bounds are narrower than long.
    if (*end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

// A pixel count, or "unlimited".
bool parse_pixel_limit(const std::string& text, uint64_t* value) {
    if (text == "unlimited") {
        *value = 0;
        // 0 is the stored form of "unlimited", which is why a typed 0 is refused further down.
        return true;
    }
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit maximum of about 1.8e19,
    // so strtoull cannot overflow. Allowing digits alone also keeps out "-1", which strtoull would
    // turn into a huge positive count.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
    // Also catches "000", which would otherwise be stored as no limit at all.
    if (v == 0) return false;
    *value = v;
    return true;
}

// Cuts the text at its commas and needs exactly four integers. The rectangle is assigned after all
// four have been read, so a malformed text leaves it untouched, and the range given to parse_int()
// makes the casts to int32_t lossless.
bool parse_rect(const std::string& text, RECT* rect) {
    long values[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t comma = text.find(',', start);
        // The first three fields must be followed by a comma and the fourth must not: "0,0,400"
        // fails at the third field, "0,0,400,300,5" at the fourth.
        if ((i < 3) != (comma != std::string::npos)) return false;
        std::string part = text.substr(start, i < 3 ? comma - start : std::string::npos);
        // An empty field, as in "0,,400,300", is turned away here because parse_int() refuses
        // empty text.
        if (!parse_int(part, INT32_MIN, INT32_MAX, &values[i])) return false;
        // In the fourth pass comma is npos and the sum wraps to 0, which does no harm because the
        // loop ends before start is used again.
        start = comma + 1;
    }
    *rect = RECT{(int32_t)values[0], (int32_t)values[1], (int32_t)values[2], (int32_t)values[3]};
    // Success covers the syntax alone. Negative or swapped edges pass, and whether the rectangle
    // fits cannot be tested before the picture's size is known.
    return true;
}

// Parses the command line; returns -1 to go on, otherwise the exit status.
int parse_arguments(int argc, char** argv, options* o) {
    // A call without arguments counts as a request for help and therefore ends with status 0, not
    // with a usage error.
    if (argc < 2) {
        print_help();
        return 0;
    }
    // File names are only collected during the pass, because a later -o changes their meaning:
    // "a.png b.png" is an input and an output, but "a.png b.png -o out" names two inputs.
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        // Only long options are split, and at the first equals sign, so "--compare=a=b.png" yields
        // the value "a=b.png". "-j=4" stays whole and ends as an unknown option, and a file name
        // containing "=" is left alone.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Fetches an option's value from behind the equals sign or else from the next argument,
        // moving i forward so that the loop does not see that argument again. The next argument is
        // taken even when it begins with a dash. An attached value may be empty and still counts
        // as present, so options that cannot use an empty text test for it themselves.
        auto take_value = [&](std::string* out) {
            if (has_value) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        // Acts as soon as it is met: a mistake to its left has already ended the run with status
        // 2, while arguments to its right are not looked at.
        if (arg == "-h" || arg == "--help") {
            print_help();
            return 0;
        }
        if (arg == "--version") {
            std::printf("zel-enhance %d.%d.%d\nfile formats: %s\n", ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR,
                        ZEL_VERSION_PATCH, joined(build_formats(), " ").c_str());
            return 0;
        }
        // Refers into the caller's object, so values are stored as the pass goes on. After a usage
        // error some are already set, which is harmless because run() then returns without using
        // them.
        enhance_options& f = o->file;
        if (arg == "-o" || arg == "--output-dir") {
            // An empty folder name has to be refused, since an empty output_dir is how the rest of
            // the code recognises single-file mode.
            if (!take_value(&o->output_dir) || o->output_dir.empty())
                return usage_error("-o needs a folder");
        } else if (arg == "-j" || arg == "--jobs") {
            long jobs = 0;
            // The lower bound of 1 reserves 0 for "not given", which both the check on -j without
            // -o and the choice of the processor count depend on.
            if (!take_value(&value) || !parse_int(value, 1, 1024, &jobs))
                return usage_error("-j needs a number of files from 1 to 1024");
            o->jobs = (int)jobs;
        } else if (arg == "-v" || arg == "--verbose") {
            f.verbose = true;
        } else if (arg == "--api") {
            if (!take_value(&value)) return usage_error("--api needs a value");
            if (value == "stream") f.entry = entry_point::stream;
            else if (value == "alloc") f.entry = entry_point::alloc;
            else if (value == "ex") f.entry = entry_point::ex;
            else if (value == "ex2") f.entry = entry_point::ex2;
            else return usage_error("unknown --api '" + value + "' (use stream, alloc, ex or ex2)");
            o->api_given = true;
        } else if (arg == "--rect") {
            if (!take_value(&value) || !parse_rect(value, &f.rect))
                return usage_error("--rect needs four integers LEFT,TOP,RIGHT,BOTTOM");
            f.has_rect = true;
        } else if (arg == "--as") {
            if (!take_value(&value)) return usage_error("--as needs a pixel format");
            // The name is resolved during parsing, so a misspelt format is reported before any
            // file is read.
            if (!parse_format(value, &f.format))
                return usage_error("unknown pixel format '" + value + "' (see --help)");
            f.has_format = true;
        } else if (arg == "--compare") {
            // An empty name is refused because an empty compare means further down that no
            // comparison was asked for.
            if (!take_value(&f.compare) || f.compare.empty())
                return usage_error("--compare needs a file name");
        } else if (arg == "--quality") {
            long q = 0;
            if (!take_value(&value) || !parse_int(value, 1, 100, &q))
                return usage_error("--quality needs a number from 1 to 100");
            // The user gives one number but the settings hold two, and both are overwritten so
            // that neither keeps its default.
            f.jpeg_quality = (int)q;
            f.quality = (int)q;
        } else if (arg == "--png-level") {
            long level = 0;
            // 0 is a real level here, storing the rows uncompressed, so it cannot double as a sign
            // that the option is missing.
            if (!take_value(&value) || !parse_int(value, 0, 9, &level))
                return usage_error("--png-level needs a number from 0 to 9");
            f.png_level = (int)level;
        } else if (arg == "--tiff-compression") {
            if (!take_value(&value)) return usage_error("--tiff-compression needs a value");
            // These are the codes that the TIFF format itself uses in its Compression tag, so a
            // further name needs the code registered for it and not the next free number.
            if (value == "none") f.tiff_compression = 1;
            else if (value == "lzw") f.tiff_compression = 5;
            else if (value == "jpeg") f.tiff_compression = 7;
            else if (value == "deflate") f.tiff_compression = 8;
            else if (value == "packbits") f.tiff_compression = 32773;
            else return usage_error("unknown --tiff-compression '" + value +
                                    "' (use none, lzw, deflate, packbits or jpeg)");
        } else if (arg == "--max-pixels") {
            // Writes 0 for "unlimited" and a count of 1 or more otherwise.
            if (!take_value(&value) || !parse_pixel_limit(value, &f.max_pixels))
                return usage_error("--max-pixels needs a positive number or 'unlimited'");
        } else if (arg == "--max-memory") {
            if (!take_value(&value)) return usage_error("--max-memory needs a size or 'unlimited'");
            // Uses the same convention as the pixel limit, with 0 for no limit. The word is tested
            // first, so parse_memory_size() sees nothing but sizes.
            if (value == "unlimited") f.max_memory = 0;
            else if (!parse_memory_size(value.c_str(), &f.max_memory))
                return usage_error("--max-memory needs a size such as 300M or 2G, or 'unlimited'");
        } else if (arg == "--lenient") {
            f.lenient = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Catches what no branch above matched, "--" included, which does not end the options
            // here. A file whose name starts with a dash can be given as "./-name.png". A lone "-"
            // is too short for this test and counts as a file name.
            return usage_error("unknown option '" + arg + "'");
        } else {
            positional.push_back(arg);
        }
    }
    // From here on the whole command line is known, and the checks that depend on several options
    // can run in any case, whatever order those were given in.
    if (!o->output_dir.empty()) {
        if (positional.empty()) return usage_error("-o needs at least one INPUT file or folder");
        // There is one comparison file per run, which cannot serve a list of inputs.
        if (!o->file.compare.empty()) return usage_error("--compare takes one INPUT and OUTPUT, not -o");
        o->inputs = positional;
        // A rectangle can be passed on by the stream and ex2 calls, while alloc and ex work on the
        // whole image. The test waits until now because --api may follow --rect.
        if (o->file.has_rect && o->file.entry != entry_point::stream && o->file.entry != entry_point::ex2)
            return usage_error("--rect works only with --api stream or ex2");
        // Batch mode leaves before the extension checks below, which concern a named OUTPUT: here
        // files keep their own names and formats.
        return -1;
    }
    // jobs differs from 0 only if -j was given, so this finds a -j without an output folder.
    if (o->jobs != 0) return usage_error("-j goes with -o OUTDIR");
    if (positional.size() != 2) return usage_error("expected INPUT and OUTPUT file names");
    o->input = positional[0];
    o->output = positional[1];
    if (o->file.has_rect && o->file.entry != entry_point::stream &&
        o->file.entry != entry_point::ex2)
        return usage_error("--rect works only with --api stream or ex2");
    // Written under the same name, one of the two files would replace the other. When --compare
    // was not given its name is empty and does not match a real output name.
    if (o->file.compare == o->output)
        return usage_error("--compare needs a file other than OUTPUT");
    // Both names are checked before the input is opened, so a wrong extension is reported at once
    // and not after a long enhancement.
    const std::string* files[2] = {&o->output, &o->file.compare};
    for (const std::string* f : files) {
        if (f->empty()) continue;
        file_kind kind = kind_from_extension(*f);
        if (kind == file_kind::unknown)
            return usage_error(*f + ": unknown output format (use .bmp, .png, .jpg, .tif, .heic, .avif or .webp)");
        // Separate from the unknown extension above, so that the user learns whether the name is
        // wrong or the build lacks the format.
        if (!kind_supported(kind))
            return usage_error(*f + ": " + kind_name(kind) +
                               " support was not built into this zel-enhance");
    }
    // -1 lies outside the exit statuses, which lets run() tell "go on" from the 0 that help and
    // version return.
    return -1;
}

}  // namespace

// Common body of main() and wmain(). It expects argv in the form the file layer takes, which on
// Windows is UTF-8.
static int run(int argc, char** argv) {
    options o;
    int status = parse_arguments(argc, argv, &o);
    // Reached with 0 after the help or version text and with 2 after a usage error.
    if (status >= 0) return status;
    if (!o.output_dir.empty()) {
        batch_summary summary;
        // An ungiven -j is replaced by the processor count here, so run_batch() is handed a
        // definite number of jobs. Any nonzero result becomes status 1.
        return run_batch(o.file, o.inputs, o.output_dir, o.jobs ? o.jobs : processor_count(), &summary) == 0
                   ? 0
                   : kExitFailure;
    }
    enhance_report report;
    status = enhance_file(o.file, o.input, o.output, &report);
    // Notes are printed for successful runs too, and before the error line, so that the reason for
    // a failure comes last.
    for (const std::string& line : report.notes) std::fprintf(stderr, "%s\n", line.c_str());
    if (status != 0) std::fprintf(stderr, "zel-enhance: %s\n", report.error.c_str());
    // Folding every nonzero result into 1 keeps a failed enhancement from being mistaken for the
    // usage status 2.
    return status == 0 ? 0 : kExitFailure;
}

#if defined(_WIN32)
// Windows hands the command line over in UTF-16: each argument becomes UTF-8,
// which the file layer turns back into UTF-16 for the wide file functions.
int wmain(int argc, wchar_t** wargv) {
    // Owns the converted arguments. It must outlive run(), since argv holds bare pointers into
    // these strings.
    std::vector<std::string> text;
    for (int i = 0; i < argc; ++i) text.push_back(utf8_of_wide(wargv[i]));
    std::vector<char*> argv;
    // Pointers are taken in a second loop, once text has stopped growing: a reallocation would
    // move the strings, and short ones keep their characters inside the object. For an empty
    // argument &t[0] points at the terminator, which is a valid empty C string.
    for (std::string& t : text) argv.push_back(&t[0]);
    // Supplies the null pointer that C and C++ promise at argv[argc]; argc itself does not count
    // it.
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
