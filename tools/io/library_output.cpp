// SPDX-License-Identifier: Apache-2.0
// Standard error caught around a library call (library_output.h): the
// descriptor pointed at a temporary file and back.
#include "library_output.h"

#include <cstdio>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define zel_dup _dup
#define zel_dup2 _dup2
#define zel_close _close
#define zel_fileno _fileno
#else
#include <unistd.h>
#define zel_dup dup
#define zel_dup2 dup2
#define zel_close close
#define zel_fileno fileno
#endif

namespace zel_tool {

std::mutex& standard_error_lock() {
    static std::mutex lock;
    return lock;
}

captured_standard_error::captured_standard_error() : lock_(standard_error_lock()) {
#if defined(ZEL_KEEP_STANDARD_ERROR)
    // The fuzz targets: a sanitizer's report during a decode must reach the log.
    return;
#endif
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    if (!file) return;  // nothing caught: the lines go where they went before
    saved_ = zel_dup(2);
    if (saved_ < 0 || zel_dup2(zel_fileno(file), 2) < 0) {
        if (saved_ >= 0) zel_close(saved_);
        saved_ = -1;
        std::fclose(file);
        return;
    }
    file_ = file;
}

std::string captured_standard_error::finish() {
    if (done_) return text_;
    done_ = true;
    if (!file_) return text_;
    std::FILE* file = static_cast<std::FILE*>(file_);
    std::fflush(stderr);
    zel_dup2(saved_, 2);
    zel_close(saved_);
    // What was written, up to 64 KiB; each different line once.
    std::vector<std::string> lines;
    std::rewind(file);
    std::string line;
    size_t total = 0;
    for (int c; (c = std::fgetc(file)) != EOF && total < (64u << 10); ++total) {
        if (c != '\n' && c != '\r') {
            line += (char)c;
            if (line.size() < 4096) continue;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        bool seen = line.empty();
        for (const std::string& l : lines) seen = seen || l == line;
        if (!seen) lines.push_back(line);
        line.clear();
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    bool seen = line.empty();
    for (const std::string& l : lines) seen = seen || l == line;
    if (!seen) lines.push_back(line);
    std::fclose(file);
    file_ = nullptr;
    for (const std::string& l : lines) {
        if (text_.size() > 300) {
            text_ += "; ...";
            break;
        }
        text_ += (text_.empty() ? "" : "; ") + l;
    }
    lock_.unlock();
    return text_;
}

}  // namespace zel_tool
