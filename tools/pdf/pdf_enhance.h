// SPDX-License-Identifier: Apache-2.0
// zel-pdf's work: the photographs of one PDF enhanced, every other object
// written as it was. Shared by the program, its CUPS filter mode, the Python
// package and the fuzz targets.
#ifndef ZEL_TOOLS_PDF_PDF_ENHANCE_H
#define ZEL_TOOLS_PDF_PDF_ENHANCE_H

#include <cstdint>
#include <string>
#include <vector>

namespace zel_pdf {

// An image with more pixels than this is left as it is unless the limit is
// changed: a 600-dpi A2 page (9933 x 14043) has 139.5 million.
constexpr uint64_t kDefaultMaxPixels = 200000000;
// The memory one image may take while it is rewritten, unless changed.
constexpr uint64_t kDefaultMaxMemory = 512ull << 20;
constexpr uint32_t kDefaultMinSize = 64;

struct pdf_options {
    int quality = 0;                        // JPEG quality 1..100; 0: each image's own
    uint32_t min_size = kDefaultMinSize;    // images whose longer side is shorter stay as they are
    uint64_t max_pixels = kDefaultMaxPixels;  // 0: no limit
    uint64_t max_memory = kDefaultMaxMemory;  // 0: no limit
    bool lenient = false;                   // enhance what a damaged JPEG decodes to
    bool verbose = false;                   // a line for every image
};

struct pdf_report {
    std::vector<std::string> lines;  // for standard error, each one complete
    std::string error;               // the one-line reason of a failure
    unsigned images = 0;             // image objects found
    unsigned enhanced = 0;           // of them, enhanced
};

// Enhances the PDF file `input` into `output`, written under a temporary name
// beside it and renamed into place when complete; a failure leaves no output.
// Returns 0 on success, 1 on failure (report->error says why, naming the
// file). Prints nothing.
int enhance_pdf_file(const pdf_options& options, const std::string& input, const std::string& output,
                     pdf_report* report);

// The same on a PDF held in memory; `name` names it in messages.
int enhance_pdf_memory(const pdf_options& options, const std::string& name, const std::string& input,
                       std::string* output, pdf_report* report);

// Reads a memory size: digits with an optional K, M or G (powers of 1024,
// "KiB" and a trailing "B" accepted), or "unlimited" for 0. False otherwise.
bool parse_memory_size(const std::string& text, uint64_t* bytes);

}  // namespace zel_pdf

#endif
