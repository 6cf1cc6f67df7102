// SPDX-License-Identifier: Apache-2.0
// The shared body of the file-reader targets: the input is a whole image file,
// opened through fmemopen as zel-enhance opens a file, and read to its end
// with the pixel limit in force, strictly and then leniently. Whatever the
// bytes, a reader either refuses with a reason or hands out exactly the rows
// its header promises; the sanitizers watch every read and allocation. What
// a file carries besides its pixels is then written into a PNG (and a JPEG
// where the layout allows) as zel-enhance writes it, so that hostile
// metadata goes through the writers too.
#ifndef ZEL_FUZZ_FUZZ_READER_H
#define ZEL_FUZZ_FUZZ_READER_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "image_files.h"

namespace zf_reader {

// Small enough that a fuzzer spends its time on the formats, not on pixels.
constexpr uint64_t kMaxPixels = 1u << 20;
// What a reader may hold of a whole picture (a converted BMP, an interlaced
// PNG, a progressive JPEG's coefficients), as zel-enhance's budget bounds it.
constexpr uint64_t kMaxMemory = 64u << 20;

using open_function = std::string (*)(std::FILE*, const zel_tool::read_limits&,
                                      std::unique_ptr<zel_tool::row_source>*);

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "reader check failed: %s\n", what);
    std::abort();
}

// A picture of this layout and metadata written as `kind`, its rows blank,
// to nowhere.
inline void write_out(const zel_tool::source_info& info, zel_tool::file_kind kind) {
    std::FILE* file = std::fopen("/dev/null", "wb");
    if (!file) return;
    zel_tool::sink_info s;
    s.width = info.width;
    s.height = info.height;
    s.layout = info.layout;
    s.meta = info.meta;
    std::vector<std::string> notes;
    std::unique_ptr<zel_tool::row_sink> sink;
    std::string reason = zel_tool::open_sink(file, kind, s, &notes, &sink);
    check(reason.empty() == (sink != nullptr), "a writer refused without a reason");
    if (sink) {
        std::vector<unsigned char> row((size_t)info.width * zel_tool::channels_of(info.layout) + 1);
        for (uint32_t y = 0; reason.empty() && y < info.height; ++y)
            reason = sink->write_rows(row.data(), row.size(), 1);
        if (reason.empty()) reason = sink->finish();
        sink.reset();
    }
    std::fclose(file);
}

inline void read_through(open_function open, const uint8_t* data, size_t size, bool lenient) {
    if (size == 0) return;  // fmemopen refuses an empty buffer
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file) return;
    zel_tool::read_limits limits;
    limits.max_pixels = kMaxPixels;
    limits.max_memory = kMaxMemory;
    limits.lenient = lenient;
    std::unique_ptr<zel_tool::row_source> source;
    std::string reason = open(file, limits, &source);
    check(reason.empty() == (source != nullptr),
          "a reader refused without a reason, or gave a reason and a source");
    if (source) {
        const zel_tool::source_info& info = source->info();
        check((uint64_t)info.width * info.height <= kMaxPixels, "a picture beyond the limit was opened");
        // Every page of a file that holds several (a TIFF's).
        uint32_t pages = info.pages;
        for (uint32_t page = 0; reason.empty() && page < pages; ++page) {
            if (page > 0) reason = source->next_page();
            if (!reason.empty()) break;
            const zel_tool::source_info& now = source->info();
            check((uint64_t)now.width * now.height <= kMaxPixels, "a page beyond the limit was opened");
            size_t row = source->row_bytes();
            const uint32_t band = 7;
            // One byte more than the rows: the sanitizers see any write past them.
            std::vector<unsigned char> rows(row * band + 1);
            for (uint32_t y = 0; reason.empty() && y < now.height; y += band) {
                uint32_t n = now.height - y < band ? now.height - y : band;
                reason = source->read_rows(rows.data(), row, n);
            }
            if (reason.empty()) reason = source->finish();
        }
        zel_tool::row_layout layout = info.layout;
        if (reason.empty() && lenient && layout != zel_tool::row_layout::stored && info.width &&
            info.height) {
            write_out(info, zel_tool::file_kind::png);
            if (layout == zel_tool::row_layout::gray || layout == zel_tool::row_layout::rgb)
                write_out(info, zel_tool::file_kind::jpeg);
        }
        source.reset();
    }
    std::fclose(file);
}

inline int run(open_function open, const uint8_t* data, size_t size) {
    read_through(open, data, size, false);
    read_through(open, data, size, true);
    return 0;
}

}  // namespace zf_reader

#endif
