// SPDX-License-Identifier: Apache-2.0
// What a decoder library prints on standard error by itself (libheif's
// HEVC and AV1 decoders write bare lines there) caught and handed to the
// reader, which puts it inside its one line. Standard error is one
// descriptor for the whole process, so a capture holds a process-wide lock:
// captures follow one another, and the programs take the same lock for every
// line they print, so that none of theirs is caught.
#ifndef ZEL_TOOLS_IO_LIBRARY_OUTPUT_H
#define ZEL_TOOLS_IO_LIBRARY_OUTPUT_H

#include <mutex>
#include <string>

namespace zel_tool {

// Held while a line is printed on standard error, and during a capture.
std::mutex& standard_error_lock();

// From construction to finish(), what is written to descriptor 2 goes to
// a temporary file instead.
class captured_standard_error {
public:
    captured_standard_error();
    ~captured_standard_error() { finish(); }
    captured_standard_error(const captured_standard_error&) = delete;
    captured_standard_error& operator=(const captured_standard_error&) = delete;
    // Ends the capture (once) and gives what was caught as one line: each
    // different line once, joined with "; ", at most about 300 characters.
    std::string finish();

private:
    std::unique_lock<std::mutex> lock_;
    int saved_ = -1;
    void* file_ = nullptr;
    bool done_ = false;
    std::string text_;
};

}  // namespace zel_tool

#endif
