// PNG through libpng, a row at a time. Every colour type is read as 8-bit
// gray, gray and alpha, RGB or RGBA (palettes expanded, tRNS made an alpha
// channel, 16-bit samples rounded to 8 bits). The limits are set before the
// header is read; benign errors are errors unless the reader is lenient.
// An interlaced PNG is decoded whole, since its first row is complete only
// after the last pass. libpng reports errors by calling a function that must
// not return: it jumps back to the setjmp point of the member function that
// called libpng, which holds only plain data so that no destructor is skipped.
#include "image_files.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace zel_tool {

namespace {

constexpr png_uint_32 kFormatMaxSide = 0x7FFFFFFF;
constexpr png_uint_32 kChunkCacheMax = 128;            // ancillary chunks kept
constexpr png_alloc_size_t kChunkMallocMax = 8u << 20;  // bytes of one chunk
constexpr char kXmpKey[] = "XML:com.adobe.xmp";

struct png_failure {
    std::jmp_buf jump;
    char message[256];
    std::vector<std::string>* warnings;
};

void on_error(png_structp png, png_const_charp message) {
    png_failure* failure = static_cast<png_failure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    std::longjmp(failure->jump, 1);
}

void on_warning(png_structp png, png_const_charp message) {
    png_failure* failure = static_cast<png_failure*>(png_get_error_ptr(png));
    if (failure->warnings && failure->warnings->size() < 8)
        failure->warnings->push_back(std::string("PNG: ") + message);
}

row_layout layout_of(int colour_type) {
    switch (colour_type) {
        case PNG_COLOR_TYPE_GRAY: return row_layout::gray;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return row_layout::gray_alpha;
        case PNG_COLOR_TYPE_RGB_ALPHA: return row_layout::rgba;
        default: return row_layout::rgb;
    }
}

void read_meta(png_structp png, png_infop info, picture_meta* meta) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profile_size = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) && profile)
        meta->icc.assign(profile, profile + profile_size);
    png_uint_32 exif_size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &exif_size, &exif) && exif)
        meta->exif.assign(exif, exif + exif_size);
    png_textp texts = nullptr;
    int count = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < count; ++i)
        if (std::strcmp(texts[i].key, kXmpKey) == 0 && texts[i].text)
            meta->xmp.assign(texts[i].text, texts[i].compression >= PNG_ITXT_COMPRESSION_NONE
                                                ? texts[i].itxt_length
                                                : texts[i].text_length);
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER && x && y) {
        meta->x_ppm = x;
        meta->y_ppm = y;
    }
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// A chunk's place in the file: its length field's offset and its data size.
struct chunk_place {
    uint64_t at;
    uint32_t length;
};

// The chunks after the image data that may carry EXIF or XMP are read
// ahead up to this many bytes together; the rest are left behind.
constexpr uint64_t kTrailingBytesMax = 16u << 20;

// libpng takes memory for a whole chunk other than IDAT before it reads the
// chunk, as long as the chunk's header declares. The chunk headers are
// walked first (a seek from one to the next): every such chunk must fit in
// what is left of the file and within the chunk size limit. IDAT data is
// streamed, and a file cut off inside it is left to libpng to report. The
// eXIf and iTXt chunks that follow the image data are noted in `trailing`,
// as far as kTrailingBytesMax allows (*left_behind: those beyond it).
std::string check_chunks(std::FILE* file, std::vector<chunk_place>* trailing, bool* left_behind) {
    uint64_t size = 0;
    if (!file_size_of(file, &size)) return "unreadable (cannot find its size)";
    uint64_t at = 8;
    unsigned char head[8];
    bool seen_idat = false;
    uint64_t trailing_bytes = 0;
    while (at + 8 <= size) {
        if (!seek_to(file, at) || std::fread(head, 1, 8, file) != 8) break;
        uint64_t length = be32(head);
        char type[5] = {(char)head[4], (char)head[5], (char)head[6], (char)head[7], 0};
        for (char& c : type)
            if (c && (c < 0x21 || c > 0x7E)) c = '?';
        bool idat = std::memcmp(type, "IDAT", 4) == 0;
        if (idat) seen_idat = true;
        if (seen_idat && (std::memcmp(type, "eXIf", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0) &&
            length <= kChunkMallocMax) {
            if (trailing_bytes + 12 + length <= kTrailingBytesMax &&
                trailing->size() < kChunkCacheMax) {
                trailing->push_back(chunk_place{at, (uint32_t)length});
                trailing_bytes += 12 + length;
            } else {
                *left_behind = true;
            }
        }
        if (length > 0x7FFFFFFFu)
            return std::string("not a valid PNG (") + type + ": chunk length out of range)";
        if (!idat && length > kChunkMallocMax)
            return std::string("not a valid PNG (") + type + ": a chunk of " +
                   std::to_string(length) + " bytes, more than the limit of " +
                   std::to_string(kChunkMallocMax) + ")";
        if (!idat && length + 12 > size - at)
            return std::string("not a valid PNG (") + type + ": a chunk of " +
                   std::to_string(length) + " bytes where the file holds " +
                   std::to_string(size - at - 8) + ")";
        if (std::memcmp(type, "IEND", 4) == 0) break;
        at += 12 + length;
    }
    if (!seek_to(file, 0)) return "unreadable (cannot seek back to its start)";
    return std::string();
}

// Bytes handed to libpng from memory.
struct memory_input {
    const unsigned char* data;
    size_t size;
    size_t at;
};

void read_memory(png_structp png, png_bytep to, png_size_t size) {
    memory_input* in = static_cast<memory_input*>(png_get_io_ptr(png));
    if (size > in->size - in->at) png_error(png, "read past the end of the trailing chunks");
    std::memcpy(to, in->data + in->at, size);
    in->at += size;
}

// The EXIF and XMP that a PNG places after its image data, read before the
// pixels so that every output can carry them in its header. libpng decodes
// them from a small PNG made of the file's signature, its IHDR chunk, the
// trailing chunks as they are, and an empty IDAT, with the limits and
// strictness of the main reader. Empty on success, the reason otherwise.
std::string read_trailing(std::FILE* file, const std::vector<chunk_place>& chunks,
                          const read_limits& limits, picture_meta* meta) {
    uint64_t total = 0;  // at most kTrailingBytesMax
    for (const chunk_place& c : chunks) total += 12 + (uint64_t)c.length;
    std::vector<unsigned char> bytes(8 + 25 + (size_t)total + 12);
    if (!seek_to(file, 0) || std::fread(bytes.data(), 1, 8 + 25, file) != 8 + 25)
        return "unreadable (cannot read its header again)";
    size_t at = 8 + 25;
    for (const chunk_place& c : chunks) {
        size_t size = 12 + (size_t)c.length;
        if (!seek_to(file, c.at) || std::fread(&bytes[at], 1, size, file) != size)
            return "not a valid PNG (a chunk after the image data is cut off)";
        at += 12 + c.length;
    }
    static const unsigned char empty_idat[12] = {0,   0,   0,   0,    'I',  'D',
                                                 'A', 'T', 0x35, 0xAF, 0x06, 0x1E};
    std::memcpy(&bytes[at], empty_idat, sizeof empty_idat);

    png_failure failure;
    std::vector<std::string> warnings;
    failure.warnings = &warnings;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, on_error, on_warning);
    if (!png) return "out of memory";
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return "out of memory";
    }
    memory_input in{bytes.data(), bytes.size(), 0};
    if (setjmp(failure.jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        if (limits.lenient) return std::string();
        return std::string("not a valid PNG (") + failure.message + ")";
    }
    png_set_read_fn(png, &in, read_memory);
    png_set_user_limits(png, kFormatMaxSide, kFormatMaxSide);  // the size was checked
    png_set_chunk_cache_max(png, kChunkCacheMax);
    png_set_chunk_malloc_max(png, kChunkMallocMax);
    png_set_benign_errors(png, limits.lenient ? 1 : 0);
    png_read_info(png, info);
    read_meta(png, info, meta);
    png_destroy_read_struct(&png, &info, nullptr);
    return std::string();
}

class png_source : public row_source {
public:
    png_source() { failure_.warnings = &warnings_; }
    ~png_source() override { png_destroy_read_struct(&png_, &info_ptr_, &end_ptr_); }

    // Reads the header and what comes before the pixels.
    std::string open(std::FILE* file, const read_limits& limits) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure_, on_error, on_warning);
        if (!png_) return "out of memory";
        info_ptr_ = png_create_info_struct(png_);
        end_ptr_ = png_create_info_struct(png_);
        if (!info_ptr_ || !end_ptr_) return "out of memory";
        if (setjmp(failure_.jump)) return std::string("not a valid PNG (") + failure_.message + ")";
        png_init_io(png_, file);
        png_uint_32 side = kFormatMaxSide;
        if (limits.max_pixels && limits.max_pixels < side) side = (png_uint_32)limits.max_pixels;
        png_set_user_limits(png_, side, side);
        png_set_chunk_cache_max(png_, kChunkCacheMax);
        png_set_chunk_malloc_max(png_, kChunkMallocMax);
        png_set_benign_errors(png_, limits.lenient ? 1 : 0);
        lenient_ = limits.lenient;
        png_read_info(png_, info_ptr_);

        png_uint_32 width = png_get_image_width(png_, info_ptr_);
        png_uint_32 height = png_get_image_height(png_, info_ptr_);
        if (beyond_limit(width, height, limits.max_pixels)) {
            too_large_ = true;
            width_ = width;
            height_ = height;
            return std::string();
        }
        int depth = png_get_bit_depth(png_, info_ptr_);
        int colour_type = png_get_color_type(png_, info_ptr_);
        if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
        if (colour_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
        if (png_get_valid(png_, info_ptr_, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png_);
        if (depth == 16) {
            png_set_scale_16(png_);
            sixteen_ = true;
        }
        passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_ptr_);
        colour_type_ = png_get_color_type(png_, info_ptr_);
        width_ = width;
        height_ = height;
        read_meta(png_, info_ptr_, &meta_);
        return std::string();
    }

    std::string read_rows(unsigned char* rows, size_t stride, uint32_t count) override {
        if ((uint64_t)next_ + count > info_.height) return "read past the last row";
        if (passes_ > 1) {
            if (whole_.empty()) {
                std::string reason = read_whole();
                if (!reason.empty()) return reason;
            }
            for (uint32_t k = 0; k < count; ++k, ++next_)
                std::memcpy(rows + (size_t)k * stride, whole_.data() + (size_t)next_ * row_bytes(),
                            row_bytes());
            return std::string();
        }
        if (setjmp(failure_.jump)) return std::string("not a valid PNG (") + failure_.message + ")";
        for (uint32_t k = 0; k < count; ++k) {
            png_read_row(png_, rows + (size_t)k * stride, nullptr);
            ++next_;
        }
        return std::string();
    }

    std::string finish() override {
        if (setjmp(failure_.jump)) {
            if (lenient_) return std::string();
            return std::string("not a valid PNG (") + failure_.message + ")";
        }
        // The trailing chunks' EXIF and XMP were read ahead (read_trailing).
        png_read_end(png_, end_ptr_);
        for (const std::string& w : warnings_) info_.notes.push_back(w);
        warnings_.clear();
        return std::string();
    }

    bool too_large_ = false;
    bool sixteen_ = false;
    int passes_ = 1;
    int colour_type_ = 0;
    png_uint_32 width_ = 0, height_ = 0;
    picture_meta meta_;
    std::vector<std::string> warnings_;

private:
    std::string read_whole() {
        whole_.resize(row_bytes() * info_.height);
        pointers_.resize(info_.height);
        for (uint32_t r = 0; r < info_.height; ++r) pointers_[r] = whole_.data() + r * row_bytes();
        if (setjmp(failure_.jump)) return std::string("not a valid PNG (") + failure_.message + ")";
        png_read_image(png_, pointers_.data());
        return std::string();
    }

    png_structp png_ = nullptr;
    png_infop info_ptr_ = nullptr;
    png_infop end_ptr_ = nullptr;
    png_failure failure_;
    bool lenient_ = false;
    uint32_t next_ = 0;
    std::vector<unsigned char> whole_;
    std::vector<png_bytep> pointers_;
};

class png_sink : public row_sink {
public:
    explicit png_sink(std::vector<std::string>* notes) { failure_.warnings = notes; }
    ~png_sink() override { png_destroy_write_struct(&png_, &info_ptr_); }

    std::string open(std::FILE* file, const sink_info& info) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure_, on_error, on_warning);
        if (!png_) return "out of memory";
        info_ptr_ = png_create_info_struct(png_);
        if (!info_ptr_) return "out of memory";
        if (setjmp(failure_.jump)) return std::string("cannot encode PNG (") + failure_.message + ")";
        png_init_io(png_, file);
        // A profile or other metadata that libpng finds wrong is left out
        // with a warning (a note), not made an error.
        png_set_benign_errors(png_, 1);
        if (info.png_level >= 0) png_set_compression_level(png_, info.png_level);
        int colour_type = PNG_COLOR_TYPE_RGB;
        if (info.layout == row_layout::gray) colour_type = PNG_COLOR_TYPE_GRAY;
        if (info.layout == row_layout::gray_alpha) colour_type = PNG_COLOR_TYPE_GRAY_ALPHA;
        if (info.layout == row_layout::rgba) colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
        png_set_IHDR(png_, info_ptr_, info.width, info.height, 8, colour_type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        const picture_meta& m = info.meta;
        if (!m.icc.empty())
            png_set_iCCP(png_, info_ptr_, "ICC profile", PNG_COMPRESSION_TYPE_BASE, m.icc.data(),
                         (png_uint_32)m.icc.size());
        if (!m.exif.empty())
            png_set_eXIf_1(png_, info_ptr_, (png_uint_32)m.exif.size(),
                           const_cast<png_bytep>(m.exif.data()));
        if (!m.xmp.empty()) {
            png_text text;
            std::memset(&text, 0, sizeof text);
            text.compression = PNG_ITXT_COMPRESSION_NONE;
            text.key = const_cast<png_charp>(kXmpKey);
            text.text = const_cast<png_charp>(m.xmp.c_str());
            text.itxt_length = m.xmp.size();
            text.lang = const_cast<png_charp>("");
            text.lang_key = const_cast<png_charp>("");
            png_set_text(png_, info_ptr_, &text, 1);
        }
        if (m.x_ppm && m.y_ppm)
            png_set_pHYs(png_, info_ptr_, m.x_ppm, m.y_ppm, PNG_RESOLUTION_METER);
        png_write_info(png_, info_ptr_);
        return std::string();
    }

    std::string write_rows(const unsigned char* rows, size_t stride, uint32_t count) override {
        if (setjmp(failure_.jump)) return std::string("cannot encode PNG (") + failure_.message + ")";
        for (uint32_t k = 0; k < count; ++k)
            png_write_row(png_, const_cast<png_bytep>(rows + (size_t)k * stride));
        return std::string();
    }

    std::string finish() override {
        if (setjmp(failure_.jump)) return std::string("cannot encode PNG (") + failure_.message + ")";
        png_write_end(png_, nullptr);
        return std::string();
    }

private:
    png_structp png_ = nullptr;
    png_infop info_ptr_ = nullptr;
    png_failure failure_;
};

}  // namespace

std::string open_png_source(std::FILE* file, const read_limits& limits,
                            std::unique_ptr<row_source>* out) {
    std::vector<chunk_place> trailing;
    bool left_behind = false;
    std::string reason = check_chunks(file, &trailing, &left_behind);
    if (!reason.empty()) return reason;
    std::unique_ptr<png_source> source(new png_source());
    reason = source->open(file, limits);
    if (!reason.empty()) return reason;
    if (source->too_large_) return limit_reason(source->width_, source->height_, limits.max_pixels);
    source_info info;
    if (left_behind)
        info.notes.push_back("chunks after the image data beyond 16 MiB are not read for EXIF or XMP");
    if (!trailing.empty()) {
        // The main reader stands at its first IDAT chunk; it reads on from
        // there once the file position is back.
        long at = std::ftell(file);
        picture_meta late;
        reason = read_trailing(file, trailing, limits, &late);
        if (at < 0 || !seek_to(file, (uint64_t)at)) return "unreadable (cannot seek in it)";
        if (!reason.empty()) return reason;
        picture_meta& meta = source->meta_;
        if (meta.exif.empty()) meta.exif = std::move(late.exif);
        else if (!late.exif.empty())
            info.notes.push_back("a second EXIF block, after the image data, is not kept");
        if (meta.xmp.empty()) meta.xmp = std::move(late.xmp);
        else if (!late.xmp.empty())
            info.notes.push_back("a second XMP packet, after the image data, is not kept");
    }
    info.kind = file_kind::png;
    info.width = source->width_;
    info.height = source->height_;
    info.layout = layout_of(source->colour_type_);
    // libpng's row and previous row (at most 8 bytes a pixel before 16-bit
    // samples are scaled), a row for the interlace passes, and zlib's
    // inflate window and state; an interlaced picture is also held whole.
    const uint64_t width = info.width, height = info.height;
    info.held_bytes = 3 * (8 * width + 1) + 64 * 1024;
    if (source->passes_ > 1) {
        uint64_t whole = (width * channels_of(info.layout) + sizeof(png_bytep)) * height;
        if (limits.max_memory && whole > limits.max_memory)
            return memory_reason(whole, limits.max_memory);
        info.held_bytes += whole;
    }
    info.meta = std::move(source->meta_);
    if (source->sixteen_) info.notes.push_back("16-bit samples are reduced to 8 bits");
    for (const std::string& w : source->warnings_) info.notes.push_back(w);
    source->warnings_.clear();
    source->set_info(std::move(info));
    *out = std::move(source);
    return std::string();
}

std::string open_png_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                          std::unique_ptr<row_sink>* out) {
    if (info.width == 0 || info.height == 0)
        return "a PNG cannot hold an image with no pixels (write a .bmp instead)";
    if (info.layout == row_layout::stored) return "a PNG is written from 8-bit rows only";
    std::unique_ptr<png_sink> sink(new png_sink(notes));
    std::string reason = sink->open(file, info);
    if (!reason.empty()) return reason;
    *out = std::move(sink);
    return std::string();
}

}  // namespace zel_tool
