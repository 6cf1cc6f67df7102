// SPDX-License-Identifier: Apache-2.0
// What the PNG reader and writer share: the lines about one file, the
// failure record that libpng's error handler jumps from, and the keyword of
// the XMP packet.
#ifndef ZEL_TOOLS_IO_PNG_COMMON_H
#define ZEL_TOOLS_IO_PNG_COMMON_H

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace zel_tool {
namespace png_io {

constexpr char kXmpKey[] = "XML:com.adobe.xmp";

inline bool is_type(const char* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Lines about one file, each kind once, with the number of times it
// occurred; chunks left out for the same reason share one line. Handed on
// as they come (take_new).
class note_list {
public:
    void add(const std::string& line) { add_entry(line, std::string()); }
    // "the gAMA, cHRM chunks are not kept (invalid)"
    void add_chunk(const std::string& type, const std::string& reason) {
        add_entry("\x01" + reason, type);
    }
    void take_new(std::vector<std::string>* out) {
        for (; taken_ < entries_.size(); ++taken_) {
            const entry& e = entries_[taken_];
            std::string line = e.key;
            if (!line.empty() && line[0] == '\x01') {
                std::string types;
                for (size_t i = 0; i < e.types.size(); ++i)
                    types += (i ? ", " : "") + e.types[i];
                line = "the " + types + (e.types.size() > 1 ? " chunks are" : " chunk is") +
                       " not kept (" + line.substr(1) + ")";
            }
            if (e.count > 1)
                line += " (" + std::to_string(e.count) + (e.types.empty() ? " times)" : " chunks)");
            out->push_back(line);
        }
    }

private:
    struct entry {
        std::string key;
        std::vector<std::string> types;
        size_t count;
    };
    void add_entry(const std::string& key, const std::string& type) {
        for (size_t i = taken_; i < entries_.size(); ++i)
            if (entries_[i].key == key) {
                ++entries_[i].count;
                if (!type.empty() &&
                    std::find(entries_[i].types.begin(), entries_[i].types.end(), type) ==
                        entries_[i].types.end())
                    entries_[i].types.push_back(type);
                return;
            }
        for (size_t i = 0; i < taken_; ++i)
            if (entries_[i].key == key) return;  // told already
        entry e{key, {}, 1};
        if (!type.empty()) e.types.push_back(type);
        entries_.push_back(std::move(e));
    }

    std::vector<entry> entries_;
    size_t taken_ = 0;
};
struct png_failure {
    std::jmp_buf jump;
    char message[256];
    note_list* notes = nullptr;
    bool pixels_strict = false;  // a warning about the image data is an error
    bool quiet_crc = false;      // the chunk walk has named the chunks with bad CRCs
    char iccp_warning[200] = {0};  // the last warning about the iCCP chunk
};

// libpng's error handler: keeps the message and jumps back to the setjmp
// point of the call into libpng.
void on_error(png_structp png, png_const_charp message);

}  // namespace png_io
}  // namespace zel_tool

#endif
