// SPDX-License-Identifier: Apache-2.0
// zel-enhance's work for one file: the pipeline of enhance_pipeline.h run
// page by page, open source -> plan output -> stream rows -> write, and the
// one-line reason of a failure.
#include "enhance_file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "enhance_pipeline.h"

namespace zel_tool {
namespace pipeline {

std::string printed(const char* format, ...) {
    char text[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string driver::enhance_page(uint32_t page, std::string* failed_file) {
    next_row_ = 0;
    pending_.clear();
    carry_bits_ = false;
    out_alpha_mask_ = 0;
    comparing_ = page == 0 && !compare_.path.empty();

    // Open source: the bitmap the library takes, from the source's header.
    std::string reason = choose_format();
    if (!reason.empty()) return reason;
    if (o_.verbose && page == 0) verbose_lines();
    if (page == 0) report_picture();  // the report describes the first picture

    // Plan output: each output's layout and metadata, the memory counted.
    sink_info result_sink, compare_sink;
    reason = plan_outputs(&result_sink, &compare_sink);
    if (!reason.empty()) return reason;
    reason = open_outputs(result_sink, compare_sink, failed_file);
    if (!reason.empty()) return reason;

    // Stream rows.
    *failed_file = input_;
    reason = o_.entry == entry_point::stream ? stream_rows(failed_file) : whole_bitmap(failed_file);
    if (!reason.empty()) return reason;

    // Write.
    return finish_page(failed_file);
}

// What follows the source's pixels read, and every band of the page written
// before the next page starts.
std::string driver::finish_page(std::string* failed_file) {
    *failed_file = input_;
    size_t early = source_->info().notes.size();
    std::string reason = source_->finish();
    if (!reason.empty()) return reason;
    for (size_t i = early; i < source_->info().notes.size(); ++i)
        note(input_, source_->info().notes[i]);
    for (output* out : {&result_, &compare_}) {
        if (out->path.empty()) continue;
        reason = flush(out, failed_file);
        if (!reason.empty()) return reason;
    }
    return writer_.drain(failed_file);
}

// The outputs finished, then renamed into place.
std::string driver::commit_outputs(std::string* failed_file) {
    std::string reason;
    for (output* out : {&result_, &compare_}) {
        if (out->path.empty()) continue;
        *failed_file = out->path;
        reason = out->sink->finish();
        if (!reason.empty()) return reason;
    }
    if (o_.verbose)
        report_->notes.push_back(printed("time:   %.1f ms in the library", library_ms_));
    for (output* out : {&result_, &compare_}) {
        if (out->path.empty()) continue;
        *failed_file = out->path;
        out->sink.reset();
        reason = out->file.commit();
        if (!reason.empty()) {
            report_->failure = failure_kind::output_file;
            report_->system_error = out->file.error_number();
            return reason;
        }
        if (o_.verbose) report_->notes.push_back(printed("wrote:  %s (%s)", out->path.c_str(),
                                                         kind_name(out->kind)));
    }
    return std::string();
}

std::string driver::run(std::string* failed_file) {
    *failed_file = input_;
    std::string reason = open_input();
    if (!reason.empty()) return reason;
    // Every page of a multi-page input goes into an output that holds
    // pages; the others get the first.
    file_kind kind = kind_from_extension(result_.path);
    uint32_t pages = source_->info().pages;
    if (pages > 1 && kind != file_kind::tiff)
        note(input_, printed("only the first of its %lu pages is written (a %s holds one picture)",
                             (unsigned long)pages, kind_name(kind)));
    else if (pages > 1 && !compare_.path.empty())
        note(compare_.path, "shows the first page only");
    for (uint32_t page = 0;; ++page) {
        reason = enhance_page(page, failed_file);
        if (!reason.empty()) return reason;
        if (page + 1 >= pages || kind != file_kind::tiff) break;
        *failed_file = input_;
        reason = source_->next_page();
        if (!reason.empty()) return reason;
        for (const std::string& n : source_->info().notes) note(input_, n);
    }
    return commit_outputs(failed_file);
}

}  // namespace pipeline

const char* entry_point_name(entry_point entry) {
    switch (entry) {
        case entry_point::stream: return "ZEL_stream_open, _push, _take, _close (the band API)";
        case entry_point::alloc: return "ZEL_img_proc";
        case entry_point::ex: return "ZEL_img_proc_ex";
        case entry_point::ex2: return "ZEL_img_proc_ex_2";
    }
    return "?";
}

int enhance_file(const enhance_options& options, const std::string& input,
                 const std::string& output, enhance_report* report) {
    *report = enhance_report();
    std::string failed_file = input;
    std::string reason;
    try {
        pipeline::driver d(options, input, output, report);
        reason = d.run(&failed_file);
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    }
    if (reason.empty()) return 0;
    report->error = failed_file + ": " + reason;
    if (report->failure == failure_kind::none) report->failure = failure_kind::picture;
    // A refusal is its one line: the notes about what a finished output
    // would have kept go with the output (-v's lines stay).
    std::vector<std::string>& notes = report->notes;
    notes.erase(std::remove_if(notes.begin(), notes.end(),
                               [](const std::string& n) { return n.rfind("zel-enhance: ", 0) == 0; }),
                notes.end());
    return 1;
}

}  // namespace zel_tool
