// The work of zel-enhance for one input file and one output file.
#ifndef ZEL_TOOLS_ENHANCE_ENHANCE_FILE_H
#define ZEL_TOOLS_ENHANCE_ENHANCE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "dib.h"
#include "zel.h"

namespace zel_tool {

// The library call that enhances the picture. `stream` (the default) pushes
// rows through the band API as they are read and writes each finished row at
// once; the others hold the whole bitmap and its result in memory.
enum class entry_point { stream, alloc, ex, ex2 };

const char* entry_point_name(entry_point entry);

// Pictures with more pixels than this are refused unless the limit is
// changed: a 600-dpi A2 page (9933 x 14043) has 139.5 million.
constexpr uint64_t kDefaultMaxPixels = 200000000;

// Everything from the command line that governs one file.
struct enhance_options {
    entry_point entry = entry_point::stream;
    bool has_rect = false;
    RECT rect{0, 0, 0, 0};  // in the stored grid, as ZEL_img_proc_ex_2 takes it
    bool has_format = false;
    format_choice format{};
    std::string compare;  // also write input and output side by side here
    uint64_t max_pixels = kDefaultMaxPixels;  // 0: no limit
    bool lenient = false;                     // decode damaged PNG, JPEG and TIFF data
    int png_level = -1;                       // zlib level 0..9, -1: libpng's default
    int jpeg_quality = 92;
    int tiff_compression = -1;  // a TIFF compression tag value; -1: the input's (Deflate otherwise)
    bool verbose = false;
};

struct enhance_report {
    std::vector<std::string> notes;  // lines for standard error, each complete
    std::string error;               // the one-line reason of a failure, naming the file
};

// Enhances `input` into `output` (and options.compare). Returns 0 on success,
// 1 on failure. Prints nothing, keeps no global state and may run on several
// threads at once. Each output is written under a temporary name beside its
// destination and renamed into place when complete; a failure leaves neither
// the output nor a temporary file behind.
int enhance_file(const enhance_options& options, const std::string& input,
                 const std::string& output, enhance_report* report);

}  // namespace zel_tool

#endif
