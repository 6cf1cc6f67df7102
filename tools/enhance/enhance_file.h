// SPDX-License-Identifier: Apache-2.0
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

// The working memory a picture may take unless the budget is changed: its
// heap bytes as the tool counts them before anything of the picture is
// allocated (the library's stream as ZEL_query states it, the bands of rows,
// the codecs' buffers, the alpha waiting beside the stream, and the whole
// picture where a reader or an --api call holds it). A 600-dpi A2 page takes
// 15 to 20 MiB streamed and about 420 MiB as a progressive JPEG or an
// interlaced PNG (held whole).
constexpr uint64_t kDefaultMaxMemory = 512ull << 20;

// Everything from the command line that governs one file.
struct enhance_options {
    entry_point entry = entry_point::stream;
    bool has_rect = false;
    RECT rect{0, 0, 0, 0};  // in the stored grid, as ZEL_img_proc_ex_2 takes it
    bool has_format = false;
    format_choice format{};
    std::string compare;  // also write input and output side by side here
    uint64_t max_pixels = kDefaultMaxPixels;  // 0: no limit
    uint64_t max_memory = kDefaultMaxMemory;  // working memory of one file; 0: no limit
    bool lenient = false;                     // decode damaged PNG, JPEG and TIFF data
    int png_level = -1;                       // zlib level 0..9, -1: libpng's default
    int jpeg_quality = 92;
    int quality = -1;  // of .heic, .avif and .webp output, 1..100; -1: each format's default
    int tiff_compression = -1;  // a TIFF compression tag value; -1: the input's (Deflate otherwise)
    bool verbose = false;
};

// What went wrong, for callers that tell the kinds apart (the Python package
// raises a different exception for each).
enum class failure_kind {
    none,
    input_file,   // the input could not be opened: system_error holds errno
    output_file,  // an output could not be created or written: system_error holds errno
    picture,      // the picture is refused: invalid, unsupported, or beyond a limit
};

struct enhance_report {
    std::vector<std::string> notes;  // lines for standard error, each complete
    std::string error;               // the one-line reason of a failure, naming the file
    failure_kind failure = failure_kind::none;
    int system_error = 0;
    // What was done, once the input's header is read.
    std::string input_format, output_format;  // "BMP", "PNG", "JPEG"
    uint32_t width = 0, height = 0;           // the input picture
    uint32_t out_width = 0, out_height = 0;   // the output (the rectangle with one)
    bool reduced = false;                     // enhanced at a reduced size
    uint32_t work_width = 0, work_height = 0; // the size the enhancement ran at
    uint64_t memory_bytes = 0;                // the working memory counted against the budget
};

// Enhances `input` into `output` (and options.compare). Returns 0 on success,
// 1 on failure. A picture whose working memory exceeds options.max_memory is
// refused before its pixels are allocated. Prints nothing, keeps no global state and may run on several
// threads at once. Each output is written under a temporary name beside its
// destination and renamed into place when complete; a failure leaves neither
// the output nor a temporary file behind.
int enhance_file(const enhance_options& options, const std::string& input,
                 const std::string& output, enhance_report* report);

}  // namespace zel_tool

#endif
