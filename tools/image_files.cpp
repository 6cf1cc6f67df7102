/*
 * Moves pictures between files and bitmaps in memory, choosing the codec by content when reading
 * and by the requested kind when writing. read_image() loads the whole file, matches its first
 * bytes and decodes: a BMP goes straight into a dib, while PNG and JPEG pass through an rgb_image.
 * encode_image() takes the same two routes back into a byte vector, and write_files() brings
 * finished vectors to disk under temporary names first. Two build macros decide which codecs are
 * compiled in.
 */
#include "image_files.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zel_tool {

namespace {

// Looks for the dot behind the last separator only, so "scans.v2/page" has no extension while
// "a/B.PNG" gives "png".
std::string lower_extension(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    // The cast matters for bytes above 127, since std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : ext) c = (char)std::tolower((unsigned char)c);
    return ext;
}

std::string system_reason(int error) { return std::strerror(error); }

int process_id() {
#if defined(_WIN32)
    return _getpid();
#else
    return (int)getpid();
#endif
}

// Replaces `to` by `from`, also when `to` exists.
bool replace_file(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    // The flag lets the move overwrite an existing file, which rename() on Windows refuses to do.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

std::string write_whole_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return "cannot write (" + system_reason(errno) + ")";
    // An empty vector may have a null data pointer, so fwrite is skipped and an empty file
    // results.
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    int error = errno;
    // Buffered bytes may reach the disk only on closing, so a full disk can first show here. An
    // earlier write error keeps its own errno, saved above.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) return "cannot write (" + system_reason(error) + ")";
    return std::string();
}

std::string build_lacks(file_kind kind) {
    return std::string(kind_name(kind)) + " support was not built into this zel-enhance";
}

}  // namespace

const char* kind_name(file_kind kind) {
    switch (kind) {
        case file_kind::bmp: return "BMP";
        case file_kind::png: return "PNG";
        case file_kind::jpeg: return "JPEG";
        case file_kind::unknown: break;
    }
    return "unknown";
}

file_kind kind_from_extension(const std::string& path) {
    std::string ext = lower_extension(path);
    if (ext == "bmp" || ext == "dib") return file_kind::bmp;
    if (ext == "png") return file_kind::png;
    if (ext == "jpg" || ext == "jpeg") return file_kind::jpeg;
    return file_kind::unknown;
}

// Kinds whose macro is not defined fall to the default. The same macros guard the decode and
// encode calls below, and the two must stay in step.
bool kind_supported(file_kind kind) {
    switch (kind) {
        case file_kind::bmp: return true;
#if defined(ZEL_TOOL_PNG)
        case file_kind::png: return true;
#endif
#if defined(ZEL_TOOL_JPEG)
        case file_kind::jpeg: return true;
#endif
        default: return false;
    }
}

std::string read_image(const std::string& path, dib* out, file_kind* kind) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return "unreadable (" + system_reason(errno) + ")";
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) data.insert(data.end(), chunk, chunk + n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    bool failed = std::ferror(file) != 0;
    int error = errno;
    std::fclose(file);
    if (failed) return "unreadable (" + system_reason(error) + ")";

    if (data.empty()) return "not an image (the file is empty)";
    static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data.size() >= 2 && data[0] == 'B' && data[1] == 'M') {
        *kind = file_kind::bmp;
    } else if (data.size() >= 8 && std::memcmp(data.data(), png_signature, 8) == 0) {
        *kind = file_kind::png;
    } else if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        *kind = file_kind::jpeg;
    } else {
        return "not an image (zel-enhance reads BMP, PNG and JPEG files)";
    }
    // Tested after recognition, so a PNG is reported by name when the build lacks the codec and
    // not as an unknown file.
    if (!kind_supported(*kind)) return build_lacks(*kind);

    if (*kind == file_kind::bmp) return decode_bmp(data.data(), data.size(), out);
    rgb_image image;
    std::string reason;
#if defined(ZEL_TOOL_PNG)
    if (*kind == file_kind::png) reason = decode_png(data.data(), data.size(), &image);
#endif
#if defined(ZEL_TOOL_JPEG)
    if (*kind == file_kind::jpeg) reason = decode_jpeg(data.data(), data.size(), &image);
#endif
    if (!reason.empty()) return reason;
    // Bitmap headers store width and height as signed 32-bit numbers, whose maximum is 0x7FFFFFFF.
    if (image.width > 0x7FFFFFFFu || image.height > 0x7FFFFFFFu) return "image too large";
    *out = rgb_to_dib(image, bgr24_format(), false);
    return std::string();
}

std::string encode_image(const dib& d, file_kind kind, int jpeg_quality,
                         std::vector<unsigned char>* out) {
    if (!kind_supported(kind)) return build_lacks(kind);
    // BMP skips the RGB conversion and so keeps the dib's own pixel format.
    if (kind == file_kind::bmp) return encode_bmp(d, out);
    rgb_image image;
    if (!dib_to_rgb(d, &image)) return "cannot convert this bitmap to RGB";
#if defined(ZEL_TOOL_PNG)
    if (kind == file_kind::png) return encode_png(image, out);
#endif
#if defined(ZEL_TOOL_JPEG)
    if (kind == file_kind::jpeg) return encode_jpeg(image, jpeg_quality, out);
#endif
    (void)jpeg_quality;
    return build_lacks(kind);
}

std::string write_files(const std::vector<pending_file>& files, std::string* failed_path) {
    std::vector<std::string> temporaries;
    std::string reason;
    for (const pending_file& f : files) {
        // Staying in the destination's folder keeps the later rename within one file system.
        // Process 1234 writes "out.png" as "out.png.zel-tmp-1234", so parallel runs do not
        // collide.
        std::string temporary = f.path + ".zel-tmp-" + std::to_string(process_id());
        reason = write_whole_file(temporary, f.bytes);
        if (!reason.empty()) {
            // The partial file is not in the list yet, so it is removed here.
            std::remove(temporary.c_str());
            *failed_path = f.path;
            break;
        }
        temporaries.push_back(temporary);
    }
    // Runs only if all temporaries were written, which also guarantees that both vectors match
    // index by index.
    for (size_t i = 0; reason.empty() && i < files.size(); ++i) {
        if (!replace_file(temporaries[i], files[i].path)) {
            reason = "cannot write (" + system_reason(errno) + ")";
            *failed_path = files[i].path;
            // Entries before i already carry their final names; the rest are still temporary.
            for (size_t j = i; j < temporaries.size(); ++j) std::remove(temporaries[j].c_str());
            return reason;
        }
    }
    if (!reason.empty())
        for (const std::string& t : temporaries) std::remove(t.c_str());
    return reason;
}

}  // namespace zel_tool
