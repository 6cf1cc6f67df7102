// SPDX-License-Identifier: Apache-2.0
// Batch mode: the inputs are planned on the calling thread (folders listed,
// output names chosen, clashes skipped), worker threads take files one at a
// time from a shared counter and each runs enhance_file, and the calling
// thread reports finished files in the order they finish. Nothing is shared
// between workers but the counter and one "finished" flag per file, so no
// lock is needed; a file's report is read only after its flag is set.
#include "batch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "library_output.h"
#include "workers.h"

namespace zel_tool {

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// One planned file and its outcome. The worker that claims the item writes report and status;
// status is what enhance_file returned, and 0 counts as success.
struct batch_item {
    std::string input;
    std::string output;
    enhance_report report;
    int status = 0;
};

// The state of one batch, reached by workers and the calling thread through the void pointer given
// to run_workers. Items must not be added or removed once workers run, since they hold references
// into the vector.
struct batch_run {
    const enhance_options* options = nullptr;
    std::vector<batch_item> items;
    // Index of the next unclaimed item. It ends above items.size(), because each worker draws one
    // index too many before it quits.
    std::atomic<size_t> next{0};
    std::unique_ptr<std::atomic<bool>[]> finished;

    // Reporting, on the calling thread only.
    bool terminal = false;
    size_t shown = 0;  // items before this one have all been reported
    // Kept apart from the atomic flags: vector<bool> may pack neighbours into one byte, which
    // suits a single thread but not workers setting entries side by side.
    std::vector<bool> reported;
    int done = 0;
    int failed = 0;
    clock_type::time_point start;
    clock_type::time_point last_draw;
    bool bar_drawn = false;
};

bool is_image_name(const fs::path& name) {
    std::string extension = name.extension().u8string();
    // tolower is undefined for negative values, so bytes above 127 in a UTF-8 name go through
    // unsigned char first.
    for (char& c : extension) c = (char)std::tolower((unsigned char)c);
    return extension == ".bmp" || extension == ".dib" || extension == ".png" || extension == ".jpg" ||
           extension == ".tif" || extension == ".tiff" ||
           extension == ".jpeg" || extension == ".heic" || extension == ".heif" ||
           extension == ".hif" || extension == ".avif" || extension == ".webp";
}

void skip(const std::string& input, const std::string& reason, int* skipped) {
    std::fprintf(stderr, "zel-enhance: skipped %s: %s\n", input.c_str(), reason.c_str());
    ++*skipped;
}

// The files that the inputs stand for, each with its output path.
void plan_items(const std::vector<std::string>& inputs, const fs::path& output_dir,
                std::vector<batch_item>* items, int* skipped) {
    std::vector<std::string> files;
    for (const std::string& input : inputs) {
        std::error_code error;
        // A path that cannot be examined counts as no folder here and stays in the list as a file,
        // so planning goes on with the other inputs.
        if (!fs::is_directory(fs::u8path(input), error)) {
            files.push_back(input);
            continue;
        }
        std::vector<fs::path> entries;
        // The error_code forms keep a folder that cannot be read from throwing; a failed step ends
        // the loop and is examined after it.
        for (fs::directory_iterator it(fs::u8path(input), error), end; !error && it != end; it.increment(error)) {
            const fs::path name = it->path().filename();
            std::error_code kind_error;
            // Dot files and subfolders are passed over without being counted as skipped. The
            // separate error variable keeps one entry that cannot be examined from ending the
            // listing.
            if (name.u8string().rfind('.', 0) == 0 || it->is_directory(kind_error)) continue;
            entries.push_back(it->path());
        }
        if (error) {
            std::fprintf(stderr, "zel-enhance: %s: %s\n", input.c_str(), error.message().c_str());
            files.push_back(input);  // reported as failed when it is run
            continue;
        }
        // Directory order is unspecified; sorting makes the order in which files are planned
        // repeatable.
        std::sort(entries.begin(), entries.end());
        for (const fs::path& entry : entries) {
            if (is_image_name(entry.filename()))
                files.push_back(entry.u8string());
            else
                skip(entry.u8string(), "not a .bmp, .png, .jpg, .tif, .heic, .avif or .webp file name", skipped);
        }
    }
    // File names already claimed in the output folder, where inputs from different folders meet.
    // The first input keeps the name: after a/x.png, b/x.png is skipped.
    std::set<std::string> taken;
    for (const std::string& file : files) {
        const fs::path name = fs::u8path(file).filename();
        // A path that ends in a slash, such as "photos/", has an empty file name and so gives no
        // output name.
        if (name.empty()) {
            skip(file, "names no file", skipped);
            continue;
        }
        const std::string output = (output_dir / name).u8string();
        std::error_code error;
        // The name is claimed before the second test, so it stays taken even if that test skips
        // the file. With output folder out, the input out/x.png is skipped as its own output, and
        // a later b/x.png is skipped too instead of overwriting it. equivalent compares the files
        // themselves, so links are caught as well; an output that does not exist yet gives false
        // and passes.
        if (!taken.insert(name.u8string()).second)
            skip(file, "another input has the same file name, " + name.u8string(), skipped);
        else if (fs::equivalent(fs::u8path(file), fs::u8path(output), error))
            skip(file, "its output would replace it", skipped);
        else
            items->push_back(batch_item{file, output, {}, 0});
    }
}

void work(void* context) {
    batch_run* run = static_cast<batch_run*>(context);
    for (;;) {
        // The atomic increment gives every caller a different index, so an item has exactly one
        // worker. Relaxed order is enough because the counter publishes no other data.
        const size_t i = run->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= run->items.size()) return;
        batch_item& item = run->items[i];
        item.status = enhance_file(*run->options, item.input, item.output, &item.report);
        // Must come after status and report are written: the release store pairs with the acquire
        // load in report(), which makes both visible to the calling thread.
        run->finished[i].store(true, std::memory_order_release);
    }
}

std::string clock_text(double seconds) {
    const long s = (long)(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Returns to the start of the line and erases it, so that the next message does not run into the
// bar. Does nothing when no bar is drawn.
void clear_bar(batch_run* run) {
    if (run->bar_drawn) std::fputs("\r\033[K", stderr);
    run->bar_drawn = false;
}

void draw_bar(batch_run* run, clock_type::time_point now) {
    constexpr int kWidth = 24;
    const size_t total = run->items.size();
    const size_t finished = (size_t)(run->done + run->failed);
    const double elapsed = std::chrono::duration<double>(now - run->start).count();
    char bar[kWidth + 1];
    // Integer division rounds down, so the bar is full only when all files are finished: 7 of 10
    // fills 7 * 24 / 10 = 16 cells. An empty batch avoids the division by zero.
    const int filled = total ? (int)(finished * kWidth / total) : kWidth;
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kWidth] = 0;
    std::string rate = "", left = "";
    if (finished > 0 && elapsed > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "  %.1f files/s", finished / elapsed);
        rate = text;
        // Wall time per finished file already reflects the parallel workers, so it is not divided
        // by their number: 10 of 40 files in 30 s gives 3 s * 30, shown as 1:30 left.
        left = "  " + clock_text(elapsed / finished * (total - finished)) + " left";
    }
    std::fprintf(stderr, "\r[%s] %zu/%zu files%s%s%s\033[K", bar, finished, total,
                 run->failed ? (" (" + std::to_string(run->failed) + " failed)").c_str() : "", rate.c_str(),
                 left.c_str());
    std::fflush(stderr);
    run->bar_drawn = true;
    run->last_draw = now;
}

// Reports the files that have finished since the last call, then the bar.
void report(void* context) {
    // A worker may be catching what a decoder prints (library_output.h).
    std::lock_guard<std::mutex> lock(standard_error_lock());
    batch_run* run = static_cast<batch_run*>(context);
    // Unclaimed items cannot have finished, so the scan stops at the counter, clamped because it
    // overshoots the item count.
    const size_t started = std::min(run->next.load(std::memory_order_relaxed), run->items.size());
    bool changed = false;
    // Files may finish out of order. If 0 and 2 are finished while 1 still runs, shown moves on to
    // 1 only, and reported[2] keeps item 2 from being counted again at the next call.
    for (size_t i = run->shown; i < started; ++i) {
        if (run->reported[i] || !run->finished[i].load(std::memory_order_acquire)) continue;
        run->reported[i] = true;
        changed = true;
        const batch_item& item = run->items[i];
        item.status == 0 ? ++run->done : ++run->failed;
        const int count = run->done + run->failed;
        if (run->terminal) clear_bar(run);
        // On a terminal a success prints only its notes, since the bar counts it; elsewhere each
        // file gets a numbered line.
        if (item.status == 0) {
            if (!run->terminal)
                std::fprintf(stderr, "[%d/%zu] %s -> %s\n", count, run->items.size(), item.input.c_str(),
                             item.output.c_str());
        } else {
            const std::string counter =
                run->terminal ? "" : "[" + std::to_string(count) + "/" + std::to_string(run->items.size()) + "] ";
            std::fprintf(stderr, "%szel-enhance: %s\n", counter.c_str(), item.report.error.c_str());
        }
        for (const std::string& note : item.report.notes) std::fprintf(stderr, "%s\n", note.c_str());
    }
    while (run->shown < started && run->reported[run->shown]) ++run->shown;
    if (!run->terminal) return;
    const clock_type::time_point now = clock_type::now();
    // The half-second redraw keeps the rate and the time left moving while no file finishes.
    if (changed || !run->bar_drawn || now - run->last_draw > std::chrono::milliseconds(500)) draw_bar(run, now);
}

}  // namespace

// Returns 1 if the folder or a thread could not be made or a file failed, otherwise 0; skipped
// files do not change the result.
int run_batch(const enhance_options& options, const std::vector<std::string>& inputs,
              const std::string& output_dir, int threads, batch_summary* summary) {
    *summary = batch_summary{};
    std::error_code error;
    fs::create_directories(fs::u8path(output_dir), error);
    if (error || !fs::is_directory(fs::u8path(output_dir), error)) {
        std::fprintf(stderr, "zel-enhance: %s: cannot make the output folder: %s\n", output_dir.c_str(),
                     error ? error.message().c_str() : "a file of that name is in the way");
        return 1;
    }
    // Lives on this stack frame, so no worker may still be running when the function returns.
    batch_run run;
    run.options = &options;
    plan_items(inputs, fs::u8path(output_dir), &run.items, &summary->skipped);
    const size_t count = run.items.size();
    run.finished.reset(new std::atomic<bool>[count ? count : 1]);
    // Before C++20 a new array of atomics starts with indeterminate values, so each flag is
    // cleared before the workers start.
    for (size_t i = 0; i < count; ++i) run.finished[i].store(false, std::memory_order_relaxed);
    run.reported.assign(count, false);
    run.terminal = stderr_is_terminal();
    run.start = run.last_draw = clock_type::now();

    if (count > 0) {
        // No more workers than files: 8 threads for 3 files start 3.
        const int workers = (size_t)threads < count ? threads : (int)count;
        if (run_workers(workers, work, report, &run) != 0) {
            std::fprintf(stderr, "zel-enhance: cannot start a thread\n");
            return 1;
        }
        clear_bar(&run);
    }
    summary->done = run.done;
    summary->failed = run.failed;
    const double seconds = std::chrono::duration<double>(clock_type::now() - run.start).count();
    std::fprintf(stderr, "zel-enhance: %d done, %d failed, %d skipped in %.1f s\n", summary->done,
                 summary->failed, summary->skipped, seconds);
    return summary->failed ? 1 : 0;
}

}  // namespace zel_tool
