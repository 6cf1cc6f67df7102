// SPDX-License-Identifier: Apache-2.0
#include "tiff_common.h"

#include <cstdarg>
#include <mutex>

#include "image_files.h"

namespace zel_tool {
namespace tiff_io {

namespace {

// Turns a libtiff message into one line without a newline. vsnprintf cuts anything past 511
// characters but always ends the text, so a long message is shortened, never overrun.
std::string formatted(const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '.' || s.back() == ' ')) s.pop_back();
    // Line breaks inside the message become spaces. Those at its end are already gone, so they
    // leave no trailing blanks.
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

// `user` is the tiff_messages given to open_tiff, and may be null. Once kMessagesMax errors are
// held, later ones are dropped, so the front entry stays the first one reported.
int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    tiff_messages* m = static_cast<tiff_messages*>(user);
    if (m && m->errors.size() < kMessagesMax) m->errors.push_back(formatted(format, args));
    return 1;  // handled: the global handlers are not called
}

int on_warning(TIFF*, void* user, const char* module, const char* format, va_list args) {
    tiff_messages* m = static_cast<tiff_messages*>(user);
    if (m && m->warnings.size() < kMessagesMax) {
        m->warnings.push_back(formatted(format, args));
        // Pushed together with the warning, even when libtiff names no module, so that an index
        // into `warnings` fits `modules` too.
        m->modules.push_back(module ? module : "");
    }
    return 1;
}

tmsize_t io_read(thandle_t h, void* buffer, tmsize_t size) {
    if (size < 0) return -1;
    return (tmsize_t)std::fread(buffer, 1, (size_t)size, static_cast<std::FILE*>(h));
}

tmsize_t io_write(thandle_t h, void* buffer, tmsize_t size) {
    if (size < 0) return -1;
    return (tmsize_t)std::fwrite(buffer, 1, (size_t)size, static_cast<std::FILE*>(h));
}

// Returns the new position as libtiff expects of a seek, or all bits set on failure.
toff_t io_seek(thandle_t h, toff_t offset, int whence) {
    std::FILE* f = static_cast<std::FILE*>(h);
    if (whence == SEEK_SET) {
        if (!seek_to(f, offset)) return (toff_t)-1;
    } else {
#if defined(_WIN32)
        if (_fseeki64(f, (__int64)offset, whence) != 0) return (toff_t)-1;
#else
        // toff_t is unsigned, so a backward step arrives wrapped: -8 comes in as 2^64 - 8. The
        // signed cast turns it back into -8.
        if (fseeko(f, (off_t)(int64_t)offset, whence) != 0) return (toff_t)-1;
#endif
    }
#if defined(_WIN32)
    __int64 at = _ftelli64(f);
#else
    off_t at = ftello(f);
#endif
    return at < 0 ? (toff_t)-1 : (toff_t)at;
}

int io_close(thandle_t) { return 0; }  // the caller closes the file

toff_t io_size(thandle_t h) {
    uint64_t size = 0;
    return file_size_of(static_cast<std::FILE*>(h), &size) ? size : 0;
}

// Zero tells libtiff that the file cannot be mapped, so it goes through io_read instead.
int io_map(thandle_t, void**, toff_t*) { return 0; }
void io_unmap(thandle_t, void*, toff_t) {}

}  // namespace

// `messages` is kept by pointer in the handle's handlers, so it must outlive the returned TIFF.
// The FILE stays the caller's, because io_close does nothing.
TIFF* open_tiff(std::FILE* file, const char* mode, tiff_messages* messages) {
    // Messages that libtiff gives without a handle go nowhere.
    static std::once_flag quiet;
    // These handlers are global to the process, so they are cleared once, even with several
    // threads opening files.
    std::call_once(quiet, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    // libtiff reads the header where the file stands.
    if (mode[0] == 'r' && !seek_to(file, 0)) return nullptr;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kLibtiffAllocMax);
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, messages);
    TIFF* tif = TIFFClientOpenExt("TIFF", mode, (thandle_t)file, io_read, io_write, io_seek,
                                  io_close, io_size, io_map, io_unmap, options);
    // libtiff copies the settings into the handle while opening it, so the options can go whether
    // or not the open succeeded.
    TIFFOpenOptionsFree(options);
    return tif;
}

std::string first_error(const tiff_messages& m, const char* otherwise) {
    if (!m.errors.empty()) return m.errors.front();
    if (!m.warnings.empty()) return m.warnings.front();
    return otherwise;
}
bool predicts(uint16_t compression) {
    return compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
           compression == COMPRESSION_DEFLATE || compression == COMPRESSION_ZSTD ||
           compression == COMPRESSION_LZMA;
}

std::string codec_name(uint16_t compression) {
    const TIFFCodec* c = TIFFFindCODEC(compression);
    // A codec libtiff does not know still gets a usable name: 60000 gives "compression 60000".
    if (c && c->name) return c->name;
    return "compression " + std::to_string(compression);
}

bool tiff_date_time(const std::string& s) {
    if (s.size() != 19) return false;
    for (size_t i = 0; i < 19; ++i) {
        // Builds the pattern a position at a time: colons at 4, 7, 13 and 16, a space at 10, and
        // '0' standing for any digit. Only the shape is tested, not whether a month or an hour is
        // in range.
        char want = i == 4 || i == 7 || i == 13 || i == 16 ? ':' : i == 10 ? ' ' : '0';
        if (want == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return false;
    }
    return true;
}

}  // namespace tiff_io
}  // namespace zel_tool
