#include "image_files.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

// Replaces `to` by `from`, also when `to` exists.
bool replace_file(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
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
        case file_kind::tiff: return "TIFF";
        case file_kind::heif: return "HEIF";
        case file_kind::avif: return "AVIF";
        case file_kind::webp: return "WebP";
        case file_kind::unknown: break;
    }
    return "unknown";
}

file_kind kind_from_extension(const std::string& path) {
    std::string ext = lower_extension(path);
    if (ext == "bmp" || ext == "dib") return file_kind::bmp;
    if (ext == "png") return file_kind::png;
    if (ext == "jpg" || ext == "jpeg") return file_kind::jpeg;
    if (ext == "tif" || ext == "tiff") return file_kind::tiff;
    if (ext == "heic" || ext == "heif" || ext == "hif") return file_kind::heif;
    if (ext == "avif") return file_kind::avif;
    if (ext == "webp") return file_kind::webp;
    return file_kind::unknown;
}

bool kind_supported(file_kind kind) {
    switch (kind) {
        case file_kind::bmp: return true;
#if defined(ZEL_TOOL_PNG)
        case file_kind::png: return true;
#endif
#if defined(ZEL_TOOL_JPEG)
        case file_kind::jpeg: return true;
#endif
#if defined(ZEL_TOOL_TIFF)
        case file_kind::tiff: return true;
#endif
#if defined(ZEL_TOOL_HEIF)
        case file_kind::heif: return true;
        case file_kind::avif: return true;
#endif
#if defined(ZEL_TOOL_WEBP)
        case file_kind::webp: return true;
#endif
        default: return false;
    }
}

file_kind kind_from_signature(const unsigned char* head, size_t size) {
    static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= 2 && head[0] == 'B' && head[1] == 'M') return file_kind::bmp;
    if (size >= 8 && std::memcmp(head, png_signature, 8) == 0) return file_kind::png;
    if (size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return file_kind::jpeg;
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    if (size >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) &&
                       head[3] == 0) ||
                      (head[0] == 'M' && head[1] == 'M' && head[2] == 0 &&
                       (head[3] == 42 || head[3] == 43))))
        return file_kind::tiff;
    if (size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0)
        return file_kind::webp;
    // An ISO base media file whose major brand is one of HEIF's still-picture
    // or sequence brands, AV1's among them.
    if (size >= 12 && std::memcmp(head + 4, "ftyp", 4) == 0) {
        static const char* const heif_brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                                  "hevm", "hevs", "mif1", "msf1", "mif2"};
        static const char* const avif_brands[] = {"avif", "avis"};
        for (const char* b : avif_brands)
            if (std::memcmp(head + 8, b, 4) == 0) return file_kind::avif;
        for (const char* b : heif_brands)
            if (std::memcmp(head + 8, b, 4) == 0) return file_kind::heif;
    }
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

// Bounds, not estimates: each is above what the codec was seen to take.
//   BMP   a row and the stdio buffer (the band it pads is the writer's)
//   PNG   libpng's row, previous row and filter trial rows (at most five
//         rows of the written width) and zlib's deflate state (256 KiB at
//         the default window and memory level) with its output buffer
//   TIFF  the writer's strip or row of tiles, raw and compressed
//   JPEG  libjpeg's colour-converted and downsampled rows (16 rows of three
//         components) and one row of 16 x 16 blocks of coefficients: about
//         100 bytes a column, counted as 160, plus its tables
uint64_t sink_held_bytes(file_kind kind, const sink_info& info) {
    const uint64_t width = info.width;
    switch (kind) {
        case file_kind::bmp: return 4 * width + 64 * 1024;
        case file_kind::png: return 5 * (4 * width + 1) + 512 * 1024;
        case file_kind::jpeg: return 160 * (width + 16) + 256 * 1024;
        case file_kind::tiff: {
            // One strip (at most 8 MiB, or about 1 MiB) or one row of tiles
            // as 8-bit samples, the same again compressed, and the codec's state.
            uint64_t tile = info.tiff.tile_length ? (uint64_t)info.tiff.tile_length : 1;
            uint64_t band = 4 * (width + info.tiff.tile_width) * tile;
            if (band < (8u << 20)) band = 8u << 20;
            return 2 * band + 512 * 1024;
        }
        // The encoders take whole pictures: the picture, held for the
        // encoder, and what the encoder builds from it (its planes of
        // samples, reference and analysis buffers), as measured on
        // 12-megapixel photographs at the writers' settings (see
        // docs/zel-enhance.md): x265 at 4:4:4 about 25 bytes a pixel,
        // libaom at 4:4:4 about 31, libwebp about 12 lossy and 16 lossless.
        case file_kind::heif: return 26 * width * info.height + (16u << 20);
        case file_kind::avif: return 32 * width * info.height + (16u << 20);
        case file_kind::webp: return 17 * width * info.height + (8u << 20);
        default: return 0;
    }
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
    if (kind == file_kind::unknown) return "not an image (zel-enhance reads BMP, PNG, JPEG, TIFF, HEIC, AVIF and WebP files)";
    if (!kind_supported(kind)) return build_lacks(kind);
    if (!seek_to(file, 0)) return "unreadable (cannot seek back to its start)";
    switch (kind) {
        case file_kind::bmp: return open_bmp_source(file, limits, out);
#if defined(ZEL_TOOL_PNG)
        case file_kind::png: return open_png_source(file, limits, out);
#endif
#if defined(ZEL_TOOL_JPEG)
        case file_kind::jpeg: return open_jpeg_source(file, limits, out);
#endif
#if defined(ZEL_TOOL_TIFF)
        case file_kind::tiff: return open_tiff_source(file, limits, out);
#endif
#if defined(ZEL_TOOL_HEIF)
        case file_kind::heif:
        case file_kind::avif: return open_heif_source(file, limits, out);
#endif
#if defined(ZEL_TOOL_WEBP)
        case file_kind::webp: return open_webp_source(file, limits, out);
#endif
        default: return build_lacks(kind);
    }
}

std::string open_sink(std::FILE* file, file_kind kind, const sink_info& info,
                      std::vector<std::string>* notes, std::unique_ptr<row_sink>* out) {
    switch (kind) {
        case file_kind::bmp: return open_bmp_sink(file, info, notes, out);
#if defined(ZEL_TOOL_PNG)
        case file_kind::png: return open_png_sink(file, info, notes, out);
#endif
#if defined(ZEL_TOOL_JPEG)
        case file_kind::jpeg: return open_jpeg_sink(file, info, notes, out);
#endif
#if defined(ZEL_TOOL_TIFF)
        case file_kind::tiff: return open_tiff_sink(file, info, notes, out);
#endif
#if defined(ZEL_TOOL_HEIF)
        case file_kind::heif:
        case file_kind::avif: return open_heif_sink(file, kind, info, notes, out);
#endif
#if defined(ZEL_TOOL_WEBP)
        case file_kind::webp: return open_webp_sink(file, info, notes, out);
#endif
        default: return build_lacks(kind);
    }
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
    file_ = std::fopen(temporary_.c_str(), "wb+");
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
        std::remove(temporary_.c_str());
        temporary_.clear();
        return "cannot write (" + system_reason(error) + ")";
    }
    temporary_.clear();
    return std::string();
}

void output_file::discard() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    if (!temporary_.empty()) std::remove(temporary_.c_str());
    temporary_.clear();
}

}  // namespace zel_tool
