// SPDX-License-Identifier: Apache-2.0
// PNG, JPEG and TIFF through the Windows Imaging Component (WIC), the
// codecs every Windows carries: what the WIC source (wic_read.cpp) and the
// WIC sink (wic_write.cpp) share. COM on the calling thread, the imaging
// factory, a COM stream over a stdio file, and the byte-level pieces of the
// PNG and JPEG containers that keep a file's metadata exactly as the
// libpng and libjpeg readers and writers keep it. Windows builds only.
#ifndef ZEL_TOOLS_IO_WIC_COMMON_H
#define ZEL_TOOLS_IO_WIC_COMMON_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image_files.h"

#if defined(_WIN32)
#include <objbase.h>
#include <wincodec.h>
#endif

namespace zel_tool {

// The format-specific entry points of the WIC build, for image_files.cpp.
std::string open_wic_source(std::FILE* file, file_kind kind, const read_limits& limits,
                            std::unique_ptr<row_source>* out);
std::string open_wic_sink(std::FILE* file, file_kind kind, const sink_info& info,
                          std::vector<std::string>* notes, std::unique_ptr<row_sink>* out);

namespace wic {

// ---- Byte-level pieces (no Windows API; also built on Linux for tests).

// A PNG's chunks as the WIC source reads them from the file itself: WIC
// decodes the pixels, these give the metadata as stored.
struct png_layout {
    uint32_t width = 0, height = 0;
    unsigned bit_depth = 0, colour_type = 0;
    bool interlaced = false;
    bool has_trns = false;
};

// Reads the chunks of a PNG from `file` (positioned anywhere; it is left at
// an unspecified position) without reading the image data: the header, the
// eXIf, pHYs, tEXt and uncompressed iTXt chunks into `meta`, the other
// ancillary chunks (but iCCP, which the codec hands over as a colour
// context, and the chunks that describe the old pixels) as they stand.
// Faults in ancillary chunks cost a note; a file that is no PNG at all is
// left to the codec.
void read_png_chunks(std::FILE* file, png_layout* layout, picture_meta* meta,
                     std::vector<std::string>* notes);

// A JPEG's APP and COM segments before its first scan, as the libjpeg reader
// keeps them (at most 16 MiB together), and what they say in `meta`.
struct jpeg_layout {
    uint32_t width = 0, height = 0;  // from the frame header; 0: none seen
    bool progressive = false;
    unsigned components = 0;
};
void read_jpeg_segments(std::FILE* file, jpeg_layout* layout, picture_meta* meta,
                        std::vector<std::string>* notes);

// The bytes that go into a PNG before its first IDAT (in the order a libpng
// writer puts them) and before its IEND, complete chunks with their CRCs.
struct png_additions {
    std::vector<unsigned char> before_idat;
    std::vector<unsigned char> after_idat;
};
// `gray`: the output is 8-bit gray (not gray and alpha, which goes out as RGBA).
png_additions png_chunks_for(const picture_meta& m, bool gray, std::vector<std::string>* notes);

// The JPEG segments that follow the SOI marker (JFIF first), complete with
// markers and lengths, as the libjpeg writer writes them.
std::vector<unsigned char> jpeg_segments_for(const picture_meta& m, bool gray,
                                             std::vector<std::string>* notes);

// Rewrites an encoder's PNG or JPEG byte stream as it is written: the
// encoder's own ancillary chunks (APP and COM segments) are dropped and the
// ones given are put in their place. Everything else passes unchanged.
class container_splicer {
public:
    enum class format { png,
                        jpeg };
    container_splicer(format kind, std::vector<unsigned char> head, std::vector<unsigned char> tail)
        : kind_(kind), head_(std::move(head)), tail_(std::move(tail)) {}
    // Takes the next bytes of the encoder's stream; appends what goes to the
    // file to `out`. False when the stream is not the container expected.
    bool take(const unsigned char* data, size_t size, std::vector<unsigned char>* out);
    bool finished_cleanly() const;

private:
    format kind_;
    std::vector<unsigned char> head_, tail_;
    std::vector<unsigned char> pending_;  // an incomplete chunk or marker header
    int state_ = 0;
    uint64_t passing_ = 0;  // bytes still to copy (or drop) of the current chunk or segment
    bool dropping_ = false;
    bool head_written_ = false;
    bool tail_written_ = false;
    bool failed_ = false;
};

uint32_t crc32_of(const unsigned char* data, size_t size, uint32_t crc = 0);

// Rounds a 16-bit sample to 8 bits as the libpng and libtiff readers do.
inline unsigned char to_8_bits(unsigned v) { return (unsigned char)((v * 255 + 32895) >> 16); }

#if defined(_WIN32)

// ---- COM and WIC.

// COM on the calling thread for the life of the object (multithreaded, as
// the tool's worker threads need it); a thread already in COM is left as it is.
class com_scope {
public:
    com_scope();
    ~com_scope();
    com_scope(const com_scope&) = delete;
    com_scope& operator=(const com_scope&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    bool owned_ = false;
};

template <class T>
struct com_ptr {
    T* p = nullptr;
    com_ptr() = default;
    ~com_ptr() { reset(); }
    com_ptr(const com_ptr&) = delete;
    com_ptr& operator=(const com_ptr&) = delete;
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    T** put() {
        reset();
        return &p;
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// The imaging factory, or the reason it cannot be had.
std::string create_factory(IWICImagingFactory** out);

// A COM stream over a stdio file the caller keeps open; a splicer, when
// given, rewrites what is written (the stream then writes forward only).
IStream* file_stream(std::FILE* file, container_splicer* splicer);

// "the reason (HRESULT 0x...)", with the system's words where it has them.
std::string hresult_text(HRESULT hr);

const GUID& container_of(file_kind kind);

#endif

}  // namespace wic
}  // namespace zel_tool

#endif
