// SPDX-License-Identifier: Apache-2.0
#include "image_files.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utf8_paths.h"
#if defined(ZEL_TOOL_WIC)
#include "wic_common.h"
#endif

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <sys/types.h>
#include <unistd.h>
#endif

namespace zel_tool {

namespace {

std::string lower_extension(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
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

std::string build_lacks(file_kind kind) {
    return std::string(kind_name(kind)) + " support was not built into this zel-enhance";
}

// ---- The formats: one row each, in the order their signatures are tried.
// A format this build was made without has no openers; adding a format is
// adding a row (and its reader and writer files).

using source_opener = std::string (*)(std::FILE*, const read_limits&, std::unique_ptr<row_source>*);
using sink_opener = std::string (*)(std::FILE*, const sink_info&, std::vector<std::string>*,
                                    std::unique_ptr<row_sink>*);

struct file_format {
    file_kind kind;
    const char* name;
    const char* extensions[3];  // lower case, the first the usual one; unused ones null
    bool (*signature)(const unsigned char* head, size_t size);
    source_opener open_source;  // null: not built
    sink_opener open_sink;
    // Heap bytes the sink and its codec hold while rows are written (see
    // sink_held_bytes).
    uint64_t (*sink_bytes)(const sink_info& info);
    // Of those, what it holds before finish() (see sink_picture_bytes); null:
    // all of them.
    uint64_t (*sink_picture)(const sink_info& info);
};

bool bmp_signature(const unsigned char* head, size_t size) {
    return size >= 2 && head[0] == 'B' && head[1] == 'M';
}

bool png_signature(const unsigned char* head, size_t size) {
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::memcmp(head, png, 8) == 0;
}

bool jpeg_signature(const unsigned char* head, size_t size) {
    return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

// Classic TIFF (42) and BigTIFF (43), in either byte order.
bool tiff_signature(const unsigned char* head, size_t size) {
    return size >= 4 &&
           ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
            (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)));
}

bool webp_signature(const unsigned char* head, size_t size) {
    return size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

// An ISO base media file whose major brand is one of HEIF's still-picture or
// sequence brands (AVIF's are told apart).
bool has_brand(const unsigned char* head, size_t size, const char* const* brands, size_t count) {
    if (size < 12 || std::memcmp(head + 4, "ftyp", 4) != 0) return false;
    for (size_t i = 0; i < count; ++i)
        if (std::memcmp(head + 8, brands[i], 4) == 0) return true;
    return false;
}

bool heif_signature(const unsigned char* head, size_t size) {
    static const char* const brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                         "hevm", "hevs", "mif1", "msf1", "mif2"};
    return has_brand(head, size, brands, sizeof brands / sizeof brands[0]);
}

bool avif_signature(const unsigned char* head, size_t size) {
    static const char* const brands[] = {"avif", "avis"};
    return has_brand(head, size, brands, sizeof brands / sizeof brands[0]);
}

// Bounds, not estimates: each is above what the codec was seen to take.
//   BMP   a row and the stdio buffer (the band it pads is the writer's)
//   PNG   libpng's row, previous row and filter trial rows (at most five
//         rows of the written width) and zlib's deflate state (256 KiB at
//         the default window and memory level) with its output buffer
//   TIFF  the writer's strip or row of tiles, raw and compressed
//   JPEG  libjpeg's colour-converted and downsampled rows (16 rows of three
//         components) and one row of 16 x 16 blocks of coefficients: about
//         100 bytes a column, counted as 160, plus its tables
uint64_t bmp_sink_bytes(const sink_info& info) { return 4 * (uint64_t)info.width + 64 * 1024; }

uint64_t png_sink_bytes(const sink_info& info) {
    return 5 * (4 * (uint64_t)info.width + 1) + 512 * 1024;
}

uint64_t jpeg_sink_bytes(const sink_info& info) {
    return 160 * ((uint64_t)info.width + 16) + 256 * 1024;
}

uint64_t tiff_sink_bytes(const sink_info& info) {
    // One strip (at most 8 MiB, or about 1 MiB) or one row of tiles as 8-bit
    // samples, the same again compressed, and the codec's state.
    uint64_t tile = info.tiff.tile_length ? (uint64_t)info.tiff.tile_length : 1;
    uint64_t band = 4 * ((uint64_t)info.width + info.tiff.tile_width) * tile;
    if (band < (8u << 20)) band = 8u << 20;
    return 2 * band + 512 * 1024;
}

// The encoders take whole pictures: the picture, held for the encoder, and
// what the encoder builds from it (its planes of samples, reference and
// analysis buffers), as measured on 12-megapixel photographs at the writers'
// settings (see docs/zel-enhance.md): x265 at 4:4:4 about 25 bytes a pixel,
// libaom at 4:4:4 about 31, libwebp about 12 lossy and 16 lossless.
uint64_t heif_sink_bytes(const sink_info& info) { return 26 * (uint64_t)info.width * info.height + (16u << 20); }
uint64_t avif_sink_bytes(const sink_info& info) { return 32 * (uint64_t)info.width * info.height + (16u << 20); }
uint64_t webp_sink_bytes(const sink_info& info) { return 17 * (uint64_t)info.width * info.height + (8u << 20); }
// The R,G,B or R,G,B,A picture these sinks fill before they encode it.
uint64_t whole_picture_bytes(const sink_info& info) {
    const bool alpha = info.layout == row_layout::rgba || info.layout == row_layout::gray_alpha;
    return (alpha ? 4 : 3) * (uint64_t)info.width * info.height;
}

#if defined(ZEL_TOOL_HEIF)
// One HEIF sink for both: HEVC for HEIC, AV1 for AVIF.
template <file_kind K>
std::string open_heif_sink_of(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                              std::unique_ptr<row_sink>* out) {
    return open_heif_sink(file, K, info, notes, out);
}
#define ZEL_HEIF_OPENERS open_heif_source, open_heif_sink_of<file_kind::heif>
#define ZEL_AVIF_OPENERS open_heif_source, open_heif_sink_of<file_kind::avif>
#else
#define ZEL_HEIF_OPENERS nullptr, nullptr
#define ZEL_AVIF_OPENERS nullptr, nullptr
#endif
#if defined(ZEL_TOOL_WEBP)
#define ZEL_WEBP_OPENERS open_webp_source, open_webp_sink
#else
#define ZEL_WEBP_OPENERS nullptr, nullptr
#endif

#if defined(ZEL_TOOL_WIC)
// On Windows, PNG, JPEG and TIFF go through the Windows Imaging Component.
template <file_kind K>
std::string open_wic_source_of(std::FILE* file, const read_limits& limits, std::unique_ptr<row_source>* out) {
    return open_wic_source(file, K, limits, out);
}
template <file_kind K>
std::string open_wic_sink_of(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                             std::unique_ptr<row_sink>* out) {
    return open_wic_sink(file, K, info, notes, out);
}
#define ZEL_PNG_OPENERS open_wic_source_of<file_kind::png>, open_wic_sink_of<file_kind::png>
#define ZEL_JPEG_OPENERS open_wic_source_of<file_kind::jpeg>, open_wic_sink_of<file_kind::jpeg>
#define ZEL_TIFF_OPENERS open_wic_source_of<file_kind::tiff>, open_wic_sink_of<file_kind::tiff>
#else
#if defined(ZEL_TOOL_PNG)
#define ZEL_PNG_OPENERS open_png_source, open_png_sink
#else
#define ZEL_PNG_OPENERS nullptr, nullptr
#endif
#if defined(ZEL_TOOL_JPEG)
#define ZEL_JPEG_OPENERS open_jpeg_source, open_jpeg_sink
#else
#define ZEL_JPEG_OPENERS nullptr, nullptr
#endif
#if defined(ZEL_TOOL_TIFF)
#define ZEL_TIFF_OPENERS open_tiff_source, open_tiff_sink
#else
#define ZEL_TIFF_OPENERS nullptr, nullptr
#endif
#endif

const file_format kFormats[] = {
    {file_kind::bmp, "BMP", {"bmp", "dib", nullptr}, bmp_signature, open_bmp_source, open_bmp_sink,
     bmp_sink_bytes, nullptr},
    {file_kind::png, "PNG", {"png", nullptr, nullptr}, png_signature, ZEL_PNG_OPENERS,
     png_sink_bytes, nullptr},
    {file_kind::jpeg, "JPEG", {"jpg", "jpeg", nullptr}, jpeg_signature, ZEL_JPEG_OPENERS,
     jpeg_sink_bytes, nullptr},
    {file_kind::tiff, "TIFF", {"tif", "tiff", nullptr}, tiff_signature, ZEL_TIFF_OPENERS,
     tiff_sink_bytes, nullptr},
    {file_kind::heif, "HEIF", {"heic", "heif", "hif"}, heif_signature, ZEL_HEIF_OPENERS,
     heif_sink_bytes, whole_picture_bytes},
    {file_kind::avif, "AVIF", {"avif", nullptr, nullptr}, avif_signature, ZEL_AVIF_OPENERS,
     avif_sink_bytes, whole_picture_bytes},
    {file_kind::webp, "WebP", {"webp", nullptr, nullptr}, webp_signature, ZEL_WEBP_OPENERS,
     webp_sink_bytes, whole_picture_bytes},
};

const file_format* format_of(file_kind kind) {
    for (const file_format& f : kFormats)
        if (f.kind == kind) return &f;
    return nullptr;
}

// "BMP, PNG, JPEG and TIFF"
std::string format_names() {
    std::string names;
    size_t count = sizeof kFormats / sizeof kFormats[0];
    for (size_t i = 0; i < count; ++i)
        names += std::string(i == 0 ? "" : i + 1 == count ? " and " : ", ") + kFormats[i].name;
    return names;
}

}  // namespace

const char* kind_name(file_kind kind) {
    const file_format* f = format_of(kind);
    return f ? f->name : "unknown";
}

file_kind kind_from_extension(const std::string& path) {
    std::string ext = lower_extension(path);
    for (const file_format& f : kFormats)
        for (const char* e : f.extensions)
            if (e && ext == e) return f.kind;
    return file_kind::unknown;
}

bool kind_supported(file_kind kind) {
    const file_format* f = format_of(kind);
    return f && f->open_source && f->open_sink;
}

file_kind kind_from_signature(const unsigned char* head, size_t size) {
    for (const file_format& f : kFormats)
        if (f.signature(head, size)) return f.kind;
    return file_kind::unknown;
}

unsigned channels_of(row_layout layout) {
    switch (layout) {
        case row_layout::gray: return 1;
        case row_layout::gray_alpha: return 2;
        case row_layout::rgb: return 3;
        case row_layout::rgba: return 4;
        case row_layout::stored: break;
    }
    return 0;
}

void row_to_rgb(const unsigned char* from, row_layout layout, uint32_t width, unsigned char* to) {
    const unsigned in = channels_of(layout);
    if (in >= 3) {
        std::memcpy(to, from, (size_t)width * in);
        return;
    }
    const bool alpha = layout == row_layout::gray_alpha;
    for (uint32_t x = 0; x < width; ++x) {
        to[0] = to[1] = to[2] = from[0];
        if (alpha) to[3] = from[1];
        from += in;
        to += alpha ? 4 : 3;
    }
}

bool beyond_limit(uint64_t width, uint64_t height, uint64_t max_pixels) {
    if (max_pixels == 0) return false;
    return width > max_pixels || height > max_pixels || width * height > max_pixels;
}

std::string limit_reason(uint64_t width, uint64_t height, uint64_t max_pixels) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "image too large (%llu x %llu pixels, more than the limit of %llu; see "
                  "--max-pixels)",
                  (unsigned long long)width, (unsigned long long)height,
                  (unsigned long long)max_pixels);
    return text;
}

std::string memory_reason(uint64_t needed, uint64_t budget) {
    const double mib = 1024.0 * 1024.0;
    char text[200];
    std::snprintf(text, sizeof text,
                  "image too large for the memory budget (it needs %.1f MiB, more than the %.1f "
                  "MiB allowed; see --max-memory)",
                  (double)needed / mib, (double)budget / mib);
    return text;
}

uint64_t sink_held_bytes(file_kind kind, const sink_info& info) {
    const file_format* f = format_of(kind);
    return f ? f->sink_bytes(info) : 0;
}

uint64_t sink_picture_bytes(file_kind kind, const sink_info& info) {
    const file_format* f = format_of(kind);
    if (!f) return 0;
    return f->sink_picture ? f->sink_picture(info) : f->sink_bytes(info);
}

size_t row_source::row_bytes() const {
    if (info_.layout != row_layout::stored) return (size_t)info_.width * channels_of(info_.layout);
    BITMAPINFOHEADER h;
    std::memcpy(&h, info_.dib_header.data(), sizeof h);
    return (size_t)info_.width * (h.biBitCount / 8);
}

std::string open_source(std::FILE* file, const read_limits& limits,
                        std::unique_ptr<row_source>* out) {
    unsigned char head[12];
    size_t got = std::fread(head, 1, sizeof head, file);
    if (std::ferror(file)) return "unreadable (" + system_reason(errno) + ")";
    if (got == 0) return "not an image (the file is empty)";
    file_kind kind = kind_from_signature(head, got);
    if (kind == file_kind::unknown)
        return "not an image (zel-enhance reads " + format_names() + " files)";
    if (!kind_supported(kind)) return build_lacks(kind);
    if (!seek_to(file, 0)) return "unreadable (cannot seek back to its start)";
    return format_of(kind)->open_source(file, limits, out);
}

std::string open_sink(std::FILE* file, file_kind kind, const sink_info& info,
                      std::vector<std::string>* notes, std::unique_ptr<row_sink>* out) {
    if (!kind_supported(kind)) return build_lacks(kind);
    return format_of(kind)->open_sink(file, info, notes, out);
}

bool seek_to(std::FILE* file, uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, (__int64)offset, SEEK_SET) == 0;
#else
    if (offset > (uint64_t)INT64_MAX) return false;
    return fseeko(file, (off_t)offset, SEEK_SET) == 0;
#endif
}

bool file_size_of(std::FILE* file, uint64_t* size) {
#if defined(_WIN32)
    __int64 at = _ftelli64(file);
    if (at < 0 || _fseeki64(file, 0, SEEK_END) != 0) return false;
    __int64 end = _ftelli64(file);
    if (end < 0 || _fseeki64(file, at, SEEK_SET) != 0) return false;
#else
    off_t at = ftello(file);
    if (at < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
    off_t end = ftello(file);
    if (end < 0 || fseeko(file, at, SEEK_SET) != 0) return false;
#endif
    *size = (uint64_t)end;
    return true;
}

output_file::~output_file() { discard(); }

std::string output_file::open(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    path_ = path;
    temporary_ = path + ".zel-tmp-" + std::to_string(process_id()) + "-" +
                 std::to_string(counter.fetch_add(1));
    file_ = open_file(temporary_, "wb+");
    if (!file_) {
        error_ = errno;
        temporary_.clear();
        return "cannot write (" + system_reason(error_) + ")";
    }
    return std::string();
}

std::string output_file::commit() {
    bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
    int error = errno;
    if (std::fclose(file_) != 0 && ok) {
        ok = false;
        error = errno;
    }
    file_ = nullptr;
    if (ok && !replace_file(temporary_, path_)) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        error_ = error;
        remove_file(temporary_);
        temporary_.clear();
        return "cannot write (" + system_reason(error) + ")";
    }
    temporary_.clear();
    return std::string();
}

void output_file::discard() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!temporary_.empty()) remove_file(temporary_);
    temporary_.clear();
}

}  // namespace zel_tool
