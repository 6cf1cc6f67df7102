// SPDX-License-Identifier: Apache-2.0
// The driver of zel-enhance for one file, inside the file layer: the
// pipeline open source -> plan output -> stream rows -> write, one picture
// (page) at a time. enhance_file.cpp runs it; each step lives in a file of
// its own. Internal to the file layer: enhance_file.h is the interface.
//
// The streaming driver: rows are read from the input's source in bands,
// converted to the pixel format handed to the library, pushed through the
// band API, and every finished row is converted to the output's layout and
// written at once. What the output needs from an input row besides its
// colours (its alpha, and for --compare the row itself) waits in a queue
// until the row comes out of the stream, which holds at most
// ZEL_PLAN.stream_rows rows: memory follows the width, not the height.
//
// Gray pictures are enhanced through their luminance: each gray value g is
// handed over as the pixel R = G = B = g and the green channel of the result
// is the new gray value (green is the channel closest to the enhanced
// luminance of a neutral pixel). Alpha is carried beside the colours,
// unchanged.
#ifndef ZEL_TOOLS_ENHANCE_ENHANCE_PIPELINE_H
#define ZEL_TOOLS_ENHANCE_ENHANCE_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "band_writer.h"
#include "enhance_file.h"
#include "image_files.h"

namespace zel_tool {
namespace pipeline {

constexpr uint32_t kCompareGap = 16;
constexpr size_t kBandBytes = 1u << 20;  // rows read and pushed at a time, about
constexpr uint32_t kBandRowsMax = 64;
constexpr size_t kQueuedBytes = 4u << 20;  // and no more bytes than this (one band at least)
constexpr uint64_t kSideRowOverhead = 160;  // a queued row's vectors and the deque's share

#if defined(__GNUC__)
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
std::string printed(const char* format, ...);
#endif

struct file_closer {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct stream_closer {
    void operator()(ZEL_STREAM* s) const { ZEL_stream_close(s); }
};

// ---- Rows between the source's layout and the library's (pixel_rows.cpp).

BITMAPINFOHEADER header_in(const std::vector<unsigned char>& block);
std::string describe_block(const std::vector<unsigned char>& block);
bool has_alpha(row_layout layout);
bool is_gray(row_layout layout);
uint32_t word_at(const unsigned char* p);  // a little-endian 32-bit pixel word

// Converts `width` pixels of a source row (from column `left`) to R,G,B.
void row_to_rgb(const source_info& info, const pixel_codec* stored, const unsigned char* row,
                uint32_t left, uint32_t width, unsigned char* rgb);

// The alpha of `width` pixels of a source row that has one, from column `left`.
void row_alpha(const source_info& info, const unsigned char* row, uint32_t left, uint32_t width,
               unsigned char* alpha);

// The side data of one input row, waiting for its result.
struct pending_row {
    std::vector<unsigned char> alpha;
    std::vector<unsigned char> bits;  // a BMP's pixel bytes under its alpha mask, carried as they are
    std::vector<unsigned char> rgb;  // for --compare
};

// One input file into its output (and the --compare picture).
class driver {
public:
    driver(const enhance_options& o, const std::string& input, const std::string& output_path,
           enhance_report* report)
        : o_(o), input_(input), report_(report) {
        result_.path = output_path;
        compare_.path = o.compare;
    }

    std::string run(std::string* failed_file);

private:
    // One picture (a page) from the source into the outputs: the steps
    // below, in their order.
    std::string enhance_page(uint32_t page, std::string* failed_file);

    // 1. Open the source (enhance_source.cpp): the input file and its
    // reader, then the bitmap the library takes and the rectangle.
    std::string open_input();
    std::string choose_format();
    void report_picture();  // the first page's sizes into the report

    // 2. Plan the outputs (enhance_plan.cpp): each output's layout and what
    // it keeps of the input, the working memory against the budget, then
    // the files opened.
    std::string plan_outputs(sink_info* result, sink_info* compare);
    std::string open_outputs(const sink_info& result, const sink_info& compare,
                             std::string* failed_file);
    // Describes an output to its sink (and sets out's kind, layout and
    // stride); open_output then takes its band and opens the file.
    sink_info plan_output(output* out, uint32_t width, uint32_t height, row_layout layout,
                          const std::vector<unsigned char>& stored_header,
                          const picture_meta& meta, uint32_t alpha_mask = 0,
                          const tiff_fields* tiff = nullptr);
    std::string open_output(output* out, const sink_info& s);
    // Where a BMP result holds the alpha, 0 where it cannot (and why).
    uint32_t bmp_alpha_mask(const char** why);
    void verbose_lines();
    // The heap bytes this picture will take, counted before any of them is
    // allocated (see working_memory).
    uint64_t working_bytes(const sink_info& result, const sink_info* compare);

    // 3. Stream the rows (enhance_rows.cpp): through the band API, or the
    // whole bitmap through an --api call.
    std::string stream_rows(std::string* failed_file);
    std::string whole_bitmap(std::string* failed_file);
    // Reads the next band of source rows and converts those inside the
    // rectangle: library rows into `lib`, their side data onto the queue.
    // `whole`: every row is converted (the rectangle's columns otherwise);
    // side data is queued for the rows inside the rectangle.
    std::string read_band(uint32_t count, unsigned char* lib, size_t lib_stride, uint32_t left,
                          uint32_t width, bool whole, uint32_t* converted);
    std::string emit(const unsigned char* rows, ptrdiff_t stride, uint32_t count,
                     std::string* failed_file);

    // 4. Write: the source's trailing metadata read, every band written,
    // the outputs finished and renamed into place (enhance_file.cpp).
    std::string finish_page(std::string* failed_file);
    std::string commit_outputs(std::string* failed_file);
    // Hands a full (or the last) band of an output to the writer.
    std::string flush(output* out, std::string* failed_file) {
        uint32_t rows = out->rows;
        out->rows = 0;
        if (rows && !writer_.submit(out, &out->band, rows)) return writer_.failure(failed_file);
        return std::string();
    }
    void note(const std::string& file, const std::string& text) {
        std::string line = "zel-enhance: " + file + ": " + text;
        for (const std::string& n : report_->notes)
            if (n == line) return;  // said once for all pages
        report_->notes.push_back(line);
    }

    const enhance_options& o_;
    std::string input_;
    enhance_report* report_;
    file_ptr in_;
    std::unique_ptr<row_source> source_;
    std::unique_ptr<pixel_codec> source_codec_;  // stored source rows
    std::vector<unsigned char> lib_header_;      // the whole bitmap handed to the library
    std::vector<unsigned char> out_header_;      // the bitmap that comes back
    std::unique_ptr<pixel_codec> lib_codec_;
    bool convert_ = false;  // source rows pass through R,G,B on their way in
    bool alpha_ = false;
    bool gray_ = false;
    // A BMP result with alpha: the alpha's bits in its pixel words, and
    // whether they are a stored source's own bits, put back as they were
    // (otherwise 8-bit alpha values in the top byte).
    uint32_t out_alpha_mask_ = 0;
    bool carry_bits_ = false;
    RECT rect_{0, 0, 0, 0};
    uint32_t first_row_ = 0, out_width_ = 0, out_height_ = 0;  // the rectangle in picture rows
    uint32_t next_row_ = 0;                                     // next source row to read
    size_t lib_stride_ = 0;
    uint32_t in_rows_ = 0;   // rows read and pushed at a time
    uint32_t out_rows_ = 0;  // rows taken and handed to the writer at a time
    uint64_t needed_ = 0;    // working_bytes(), for -v
    std::vector<unsigned char> source_band_, rgb_row_;
    std::deque<pending_row> pending_;
    output result_, compare_;
    bool comparing_ = false;  // the --compare picture is written (the first page only)
    double library_ms_ = 0;
    band_writer writer_;  // last: stopped before the outputs go
};

}  // namespace pipeline
}  // namespace zel_tool

#endif
