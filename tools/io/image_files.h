// SPDX-License-Identifier: Apache-2.0
// Image files as row sources and row sinks: BMP always, PNG, JPEG and TIFF
// when the tool was built with libpng, libjpeg and libtiff, HEIF (HEIC and
// AVIF) with libheif and WebP with libwebp. A source reads a file's header and
// what the file holds besides its pixels, then hands out rows top row first;
// a sink writes its header and metadata, then takes rows top row first. Only
// a few rows are held at a time, whatever the picture's height (the
// exceptions are named where they are made). Every function that can fail
// returns an empty string on success and the reason otherwise.
//
// Each format has a reader, <format>_read.cpp (open_<format>_source), and a
// writer, <format>_write.cpp (open_<format>_sink), over the picture_meta
// record; image_files.cpp holds the one table of formats that the functions
// below dispatch through (name, extensions, signature, reader, writer).
#ifndef ZEL_TOOLS_IO_IMAGE_FILES_H
#define ZEL_TOOLS_IO_IMAGE_FILES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dib.h"
#include "picture_meta.h"
#include "tiff_fields.h"

namespace zel_tool {

enum class file_kind { bmp, png, jpeg, tiff, heif, avif, webp, unknown };

const char* kind_name(file_kind kind);

// The output format that a file name asks for, from its extension.
file_kind kind_from_extension(const std::string& path);

// Whether this build can read and write the kind.
bool kind_supported(file_kind kind);

// The kind of a file from its first bytes (at least 12 of them, fewer at the
// end of a short file).
file_kind kind_from_signature(const unsigned char* head, size_t size);

// What a reader refuses before it takes memory for the pixels.
struct read_limits {
    uint64_t max_pixels = 0;  // width x height; 0: no limit but the formats' own
    bool lenient = false;     // decode damaged PNG, JPEG and TIFF data as far as it goes
    // Heap bytes a reader may take for the whole picture (a converted BMP,
    // an interlaced PNG, a progressive JPEG's coefficients): more is refused
    // before it is allocated. 0: no limit but the formats' own.
    uint64_t max_memory = 0;
};

// The one-line reason for refusing a picture that needs `needed` bytes of
// working memory under a budget of `budget` bytes.
std::string memory_reason(uint64_t needed, uint64_t budget);

// Pixels per row in each layout: the 8-bit layouts hold 1 to 4 bytes a
// pixel; `stored` rows are a 24- or 32-bit bitmap's own pixel bytes.
enum class row_layout { gray, gray_alpha, rgb, rgba, stored };

unsigned channels_of(row_layout layout);  // 0 for stored

// One row of an 8-bit layout as R,G,B, or R,G,B,A where the layout has alpha,
// for the encoders that take those alone: gray spread over the three colours.
void row_to_rgb(const unsigned char* from, row_layout layout, uint32_t width, unsigned char* to);

// Whether a picture of this size lies beyond the limit (its area, or one
// side alone: a picture with no columns may still have too many rows), and
// the reason given for refusing it.
bool beyond_limit(uint64_t width, uint64_t height, uint64_t max_pixels);
std::string limit_reason(uint64_t width, uint64_t height, uint64_t max_pixels);

struct source_info {
    file_kind kind = file_kind::unknown;
    uint32_t width = 0;
    uint32_t height = 0;
    row_layout layout = row_layout::rgb;
    // For stored rows: the bitmap's header block (a 40-byte header, the masks
    // behind it for BI_BITFIELDS), its row order in biHeight's sign.
    std::vector<unsigned char> dib_header;
    // For stored 32-bit rows: the bits of each pixel word that hold alpha,
    // none of them a colour bit (0: no alpha).
    uint32_t alpha_mask = 0;
    picture_meta meta;
    tiff_fields tiff;                // a TIFF page's own fields, for a TIFF output
    uint32_t pages = 1;              // pictures in the file (a TIFF's pages)
    std::vector<std::string> notes;  // what reading changed (16-bit samples, ...)
    // Heap bytes the reader and its codec hold while the rows are read,
    // besides the rows it hands out: row buffers, and the whole picture
    // where the reader keeps it (see read_limits::max_memory).
    uint64_t held_bytes = 0;
    // Whether the reader lets held_bytes go as soon as the last row is read,
    // before a sink that encodes a whole picture starts its encoder.
    bool held_released_at_end = false;
};

class row_source {
public:
    virtual ~row_source() = default;
    const source_info& info() const { return info_; }
    void set_info(source_info info) { info_ = std::move(info); }
    // Bytes of one row in the source's layout (stored: |biWidth| times 3 or 4).
    size_t row_bytes() const;
    // The next `count` rows, top row first, `stride` bytes apart.
    virtual std::string read_rows(unsigned char* rows, size_t stride, uint32_t count) = 0;
    // After the last row: reads what follows the pixels (and its metadata).
    virtual std::string finish() { return std::string(); }
    // After finish(): moves to the next of info().pages pictures, whose
    // description replaces info() (its notes only what is new).
    virtual std::string next_page() { return "the file holds no further picture"; }

protected:
    source_info info_;
};

// Opens a source on a file positioned at its start; the caller keeps the
// file open while the source lives, and closes it. Refuses, from the header
// alone, a picture beyond the limits.
std::string open_source(std::FILE* file, const read_limits& limits,
                        std::unique_ptr<row_source>* out);

struct sink_info {
    uint32_t width = 0;
    uint32_t height = 0;
    row_layout layout = row_layout::rgb;
    std::vector<unsigned char> dib_header;  // stored rows (BMP only): as for sources
    uint32_t alpha_mask = 0;                // stored 32-bit rows: as for sources
    picture_meta meta;
    tiff_fields tiff;    // as read from a TIFF page; the TIFF writer's defaults otherwise
    int png_level = -1;  // zlib level 0..9, -1: libpng's default
    int jpeg_quality = 92;
    int tiff_compression = -1;  // a TIFF compression tag value, -1: as tiff.compression says
    // Quality of a lossy HEIC, AVIF or WebP, 1..100; -1: the format's own
    // default, and a lossless WebP for pixels that were stored losslessly.
    int quality = -1;
};

class row_sink {
public:
    virtual ~row_sink() = default;
    virtual std::string write_rows(const unsigned char* rows, size_t stride, uint32_t count) = 0;
    virtual std::string finish() = 0;
    // After the last row of a picture: starts the next page of a format
    // that holds several (TIFF); the others refuse.
    virtual std::string next_page(const sink_info& info, std::vector<std::string>* notes) {
        (void)info;
        (void)notes;
        return "the format holds one picture";
    }
};

// Opens a sink on an empty file open for writing (a BMP sink seeks in it to
// write a bottom-up bitmap from its end). `notes` receives one line for each
// thing the format cannot hold. BMP takes stored and gray rows (written as an
// 8-bit gray palette), PNG all 8-bit layouts, JPEG gray and rgb. A BMP with
// an alpha mask or an RGB colour profile gets a BITMAPV5HEADER, the others
// the 40-byte header. TIFF takes all 8-bit layouts, page after page.
std::string open_sink(std::FILE* file, file_kind kind, const sink_info& info,
                      std::vector<std::string>* notes, std::unique_ptr<row_sink>* out);

// Heap bytes a sink and its codec hold while rows are written (row buffers,
// the compressor's state), from the sink's description alone.
uint64_t sink_held_bytes(file_kind kind, const sink_info& info);

// Of sink_held_bytes, what a sink holds while the rows arrive: all of it for
// the sinks that encode rows as they come, the picture alone for those that
// encode a whole picture in finish() (HEIC, AVIF, WebP), whose encoders take
// the rest only then.
uint64_t sink_picture_bytes(file_kind kind, const sink_info& info);

// Format-specific halves of the above.
std::string open_bmp_source(std::FILE* file, const read_limits& limits,
                            std::unique_ptr<row_source>* out);
std::string open_png_source(std::FILE* file, const read_limits& limits,
                            std::unique_ptr<row_source>* out);
std::string open_jpeg_source(std::FILE* file, const read_limits& limits,
                             std::unique_ptr<row_source>* out);
std::string open_tiff_source(std::FILE* file, const read_limits& limits,
                             std::unique_ptr<row_source>* out);
std::string open_bmp_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                          std::unique_ptr<row_sink>* out);
std::string open_png_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                          std::unique_ptr<row_sink>* out);
std::string open_jpeg_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                           std::unique_ptr<row_sink>* out);

std::string open_tiff_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                           std::unique_ptr<row_sink>* out);
// HEIF sources read HEIC and AVIF alike; a HEIF sink writes HEVC for
// file_kind::heif and AV1 for file_kind::avif.
std::string open_heif_source(std::FILE* file, const read_limits& limits,
                             std::unique_ptr<row_source>* out);
std::string open_heif_sink(std::FILE* file, file_kind kind, const sink_info& info,
                           std::vector<std::string>* notes, std::unique_ptr<row_sink>* out);
std::string open_webp_source(std::FILE* file, const read_limits& limits,
                             std::unique_ptr<row_source>* out);
std::string open_webp_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                           std::unique_ptr<row_sink>* out);

// A whole BMP in memory as a bitmap (the BMP source's rule: 24- and 32-bit
// pixels as stored, the others converted to 24-bit B,G,R).
std::string decode_bmp(const unsigned char* data, size_t size, dib* out);

// An output file that appears under its name only when complete: it is
// written under a temporary name beside its destination, renamed into place
// by commit() and removed if the object goes without a commit.
class output_file {
public:
    output_file() = default;
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    std::string open(const std::string& path);
    std::FILE* file() const { return file_; }
    int error_number() const { return error_; }  // errno of the last failure
    // Closes the file (checking that every byte was written) and renames it.
    std::string commit();
    void discard();

private:
    std::string path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    int error_ = 0;
};

// Seeks in a file with 64-bit offsets.
bool seek_to(std::FILE* file, uint64_t offset);
bool file_size_of(std::FILE* file, uint64_t* size);

}  // namespace zel_tool

#endif
