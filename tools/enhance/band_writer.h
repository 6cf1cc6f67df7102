// SPDX-License-Identifier: Apache-2.0
// The outputs while they are written, and the thread that encodes their
// finished bands.
#ifndef ZEL_TOOLS_ENHANCE_BAND_WRITER_H
#define ZEL_TOOLS_ENHANCE_BAND_WRITER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dib.h"
#include "image_files.h"

namespace zel_tool {
namespace pipeline {

constexpr size_t kQueuedBands = 4;  // finished bands waiting for the encoder, at most

// One output (the result, or the --compare picture) while it is written.
struct output {
    std::string path;
    file_kind kind = file_kind::unknown;
    output_file file;
    std::unique_ptr<row_sink> sink;
    row_layout layout = row_layout::rgb;
    std::unique_ptr<pixel_codec> stored;  // stored rows: their format
    std::vector<unsigned char> band;
    size_t stride = 0;
    uint32_t rows = 0;  // rows waiting in the band
};

// Encodes finished bands on a thread of its own, so that encoding overlaps
// decoding and the library's work. At most `limit()` bands wait (one more is
// being written, and the submitter fills another); the first failure stops
// the writing and is reported to the next submit.
class band_writer {
public:
    ~band_writer() { stop(true); }

    void set_limit(size_t bands) { limit_ = bands; }
    size_t limit() const { return limit_; }

    // Hands the band over and gives `band` a buffer of the same size back.
    // False once writing has failed (see failure()).
    bool submit(output* out, std::vector<unsigned char>* band, uint32_t rows) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        room_.wait(lock, [&] { return queue_.size() < limit_ || !error_.empty(); });
        if (!error_.empty()) return false;
        size_t size = band->size();
        queue_.push_back(job{out, std::move(*band), rows});
        if (!spare_.empty()) {
            *band = std::move(spare_.back());
            spare_.pop_back();
        }
        band->resize(size);
        work_.notify_one();
        return true;
    }

    // Waits until every band is written (or, abandoning, drops the rest).
    // Empty, or the first failure with the file in *path.
    std::string stop(bool abandon, std::string* path = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            if (abandon) queue_.clear();
        }
        work_.notify_one();
        if (thread_.joinable()) thread_.join();
        if (path && !error_.empty()) *path = error_path_;
        return error_;
    }

    // Waits until every band handed over is written; the writer takes
    // bands again afterwards.
    std::string drain(std::string* path) {
        std::string reason = stop(false, path);
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = false;
        return reason;
    }

    std::string failure(std::string* path) {
        std::lock_guard<std::mutex> lock(mutex_);
        *path = error_path_;
        return error_;
    }

private:
    struct job {
        output* out;
        std::vector<unsigned char> band;
        uint32_t rows;
    };

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !queue_.empty() || done_; });
            if (queue_.empty()) return;
            job j = std::move(queue_.front());
            queue_.pop_front();
            bool failed = !error_.empty();
            lock.unlock();
            std::string reason;
            if (!failed) reason = j.out->sink->write_rows(j.band.data(), j.out->stride, j.rows);
            lock.lock();
            if (!reason.empty() && error_.empty()) {
                error_ = reason;
                error_path_ = j.out->path;
            }
            spare_.push_back(std::move(j.band));
            room_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<job> queue_;
    size_t limit_ = kQueuedBands;
    std::vector<std::vector<unsigned char>> spare_;
    bool done_ = false;
    std::string error_, error_path_;
    std::thread thread_;
};

}  // namespace pipeline
}  // namespace zel_tool

#endif
