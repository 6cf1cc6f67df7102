// SPDX-License-Identifier: Apache-2.0
// BMP files: a 14-byte BITMAPFILEHEADER, an info header, the BI_BITFIELDS
// masks or a colour table, and the pixel bits at the offset that the file
// header names. 24- and 32-bit bitmaps are handed on as stored and read row
// by row, a bottom-up one from its end by seeking; the other formats are
// converted to 24-bit B,G,R in memory (bmp_decode.cpp). A BITMAPV5HEADER's
// embedded ICC profile is read; the resolution is the header's pixels per
// metre.
#include "image_files.h"

#include "bmp_common.h"
#include "bmp_decode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zel_tool {

namespace {

using namespace bmp_io;

// Enough for the largest info header, the masks and a 256-colour table.
constexpr size_t kHeadBytes = kFileHeaderSize + kV5HeaderSize + 12 + 1024;

std::string printed(const char* format, unsigned long long a, unsigned long long b = 0,
                    unsigned long long c = 0) {
    char text[240];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

std::string read_error(std::FILE* file) {
    if (std::ferror(file)) return std::string("unreadable (") + std::strerror(errno) + ")";
    return "truncated BMP (the file ends inside the pixel data)";
}

bool read_at(std::FILE* file, uint64_t offset, unsigned char* to, size_t size) {
    return seek_to(file, offset) && std::fread(to, 1, size, file) == size;
}

// A bitmap that is read from the file as it is needed.
class stored_source : public row_source {
public:
    stored_source(std::FILE* file, uint64_t bits_offset, uint64_t stride, bool top_down)
        : file_(file), bits_offset_(bits_offset), stride_(stride), top_down_(top_down) {}

    std::string read_rows(unsigned char* rows, size_t stride, uint32_t count) override {
        if ((uint64_t)next_ + count > info_.height) return "read past the last row";
        size_t bytes = row_bytes();
        if (count == 0 || bytes == 0) {
            next_ += count;
            return std::string();
        }
        band_.resize((size_t)(stride_ * count));
        // The band's rows lie together in the file: from the band's first
        // picture row down (top-down) or up (bottom-up).
        uint64_t first_stored = top_down_ ? next_ : (uint64_t)info_.height - next_ - count;
        if (!read_at(file_, bits_offset_ + first_stored * stride_, band_.data(), band_.size()))
            return read_error(file_);
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t stored = top_down_ ? k : count - 1 - k;
            std::memcpy(rows + (size_t)k * stride, band_.data() + (size_t)(stored * stride_), bytes);
        }
        next_ += count;
        return std::string();
    }

private:
    std::FILE* file_;
    uint64_t bits_offset_;
    uint64_t stride_;
    bool top_down_;
    uint32_t next_ = 0;
    std::vector<unsigned char> band_;
};

// A bitmap converted in memory (palette, RLE and 16-bit pixels). The file is
// read and converted when the first rows are asked for, so that the whole
// picture is allocated only once the caller has weighed its held_bytes.
class converted_source : public row_source {
public:
    converted_source(std::FILE* file, uint64_t file_size, const bmp_info& info,
                     std::vector<unsigned char> header)
        : file_(file), file_size_(file_size), bmp_(info), header_(std::move(header)) {}

    std::string read_rows(unsigned char* rows, size_t stride, uint32_t count) override {
        if ((uint64_t)next_ + count > info_.height) return "read past the last row";
        if (!converted_) {
            std::string reason = convert();
            if (!reason.empty()) return reason;
        }
        BITMAPINFOHEADER h = header_of(bitmap_);
        uint64_t bitmap_stride = stride_of(h.biBitCount, width_of(h));
        for (uint32_t k = 0; k < count; ++k, ++next_) {
            uint64_t stored = h.biHeight < 0 ? next_ : (uint64_t)info_.height - 1 - next_;
            // A bitmap with no columns has no bytes (and its empty buffer no address).
            if (row_bytes() > 0)
                std::memcpy(rows + (size_t)k * stride,
                            bitmap_.bits.data() + stored * bitmap_stride, row_bytes());
        }
        return std::string();
    }

private:
    std::string convert() {
        if (file_size_ > (uint64_t)PTRDIFF_MAX) return "image too large";
        std::vector<unsigned char> data((size_t)file_size_);
        if (!read_at(file_, 0, data.data(), data.size())) return read_error(file_);
        std::string reason = convert_to_bgr24(data.data(), data.size(), bmp_, &bitmap_);
        if (!reason.empty()) return reason;
        if (bitmap_.header != header_) return "not a valid BMP (its converted header differs)";
        converted_ = true;
        return std::string();
    }

    std::FILE* file_;
    uint64_t file_size_;
    bmp_info bmp_;
    std::vector<unsigned char> header_;  // what the conversion gives, known beforehand
    bool converted_ = false;
    dib bitmap_;
    uint32_t next_ = 0;
};

// The 40-byte header (and masks) that a stored bitmap is handed on with.
std::vector<unsigned char> stored_header(const bmp_info& info, const unsigned char* head) {
    BITMAPINFOHEADER h;
    h.biSize = kInfoHeaderSize;
    h.biWidth = info.width;
    h.biHeight = info.height;
    h.biPlanes = info.planes;
    h.biBitCount = info.bit_count;
    h.biCompression = info.compression;
    h.biSizeImage = info.info_size >= kInfoHeaderSize ? le32(head + kFileHeaderSize + 20) : 0;
    h.biXPelsPerMeter = info.x_pels_per_meter;
    h.biYPelsPerMeter = info.y_pels_per_meter;
    h.biClrUsed = info.colours_used;
    h.biClrImportant = info.info_size >= kInfoHeaderSize ? le32(head + kFileHeaderSize + 36) : 0;
    bool masks = h.biCompression == BI_BITFIELDS;
    std::vector<unsigned char> block(masks ? kInfoHeaderSize + 12 : kInfoHeaderSize, 0);
    std::memcpy(block.data(), &h, sizeof h);
    if (masks) std::memcpy(block.data() + kInfoHeaderSize, info.masks, 12);
    return block;
}

// The embedded profile of a BITMAPV5HEADER, checked against the file. A
// profile that lies outside the file costs the profile alone (`*note`).
std::string read_profile(std::FILE* file, const unsigned char* head, const bmp_info& info,
                         uint64_t file_size, std::vector<unsigned char>* icc,
                         std::string* note) {
    if (info.info_size != kV5HeaderSize) return std::string();
    const unsigned char* v5 = head + kFileHeaderSize;
    if (le32(v5 + 56) != kProfileEmbedded) return std::string();
    uint64_t offset = kFileHeaderSize + (uint64_t)le32(v5 + 112);
    uint64_t size = le32(v5 + 116);
    if (size == 0) return std::string();
    if (size > kMaxProfileBytes || offset > file_size || size > file_size - offset) {
        *note = printed("the embedded ICC profile is not kept (%llu bytes at %llu, the file holds "
                        "%llu)",
                        size, offset, file_size);
        return std::string();
    }
    icc->resize((size_t)size);
    if (!read_at(file, offset, icc->data(), icc->size())) return read_error(file);
    return std::string();
}

}  // namespace

std::string decode_bmp(const unsigned char* data, size_t size, dib* out) {
    bmp_info info;
    std::string reason = read_bmp_info(data, size, &info);
    if (!reason.empty()) return reason;
    if (!stored_as_is(info)) return convert_to_bgr24(data, size, info, out);

    out->header = stored_header(info, data);
    BITMAPINFOHEADER h = header_of(*out);
    uint64_t needed = stride_of(h.biBitCount, width_of(h)) * rows_of(h);
    uint64_t available = size - info.bits_offset;
    if (needed > available)
        return printed("truncated BMP (pixel data needs %llu bytes, the file holds %llu)", needed,
                       available);
    out->bits.assign(data + info.bits_offset, data + info.bits_offset + needed);
    return std::string();
}

std::string open_bmp_source(std::FILE* file, const read_limits& limits,
                            std::unique_ptr<row_source>* out) {
    uint64_t file_size = 0;
    if (!file_size_of(file, &file_size)) return "unreadable (cannot find its size)";
    std::vector<unsigned char> head((size_t)(file_size < kHeadBytes ? file_size : kHeadBytes));
    if (!read_at(file, 0, head.data(), head.size())) return read_error(file);
    bmp_info info;
    std::string reason = read_bmp_info(head.data(), head.size(), file_size, &info);
    if (!reason.empty()) return reason;
    uint64_t width = (uint64_t)info.width;
    uint64_t height = info.height < 0 ? (uint64_t)(-(int64_t)info.height) : (uint64_t)info.height;
    if (beyond_limit(width, height, limits.max_pixels))
        return limit_reason(width, height, limits.max_pixels);

    picture_meta meta;
    std::string profile_note;
    reason = read_profile(file, head.data(), info, file_size, &meta.icc, &profile_note);
    if (!reason.empty()) return reason;
    if (info.x_pels_per_meter > 0 && info.y_pels_per_meter > 0) {
        meta.x_ppm = (uint32_t)info.x_pels_per_meter;
        meta.y_ppm = (uint32_t)info.y_pels_per_meter;
    }

    std::unique_ptr<row_source> source;
    std::vector<unsigned char> header;
    uint64_t held = 0;  // the converted bitmap, when there is one
    if (stored_as_is(info)) {
        header = stored_header(info, head.data());
        uint64_t stride = stride_of(info.bit_count, width);
        uint64_t needed = stride * height;  // below 2^33 * 2^31: no overflow
        uint64_t available = file_size - info.bits_offset;
        if (needed > available)
            return printed("truncated BMP (pixel data needs %llu bytes, the file holds %llu)",
                           needed, available);
        source.reset(new stored_source(file, info.bits_offset, stride, info.height < 0));
    } else {
        if (file_size > (uint64_t)PTRDIFF_MAX) return "image too large";
        reason = check_pixel_data_size(info, file_size);
        if (!reason.empty()) return reason;
        // The file and the 24-bit bitmap it becomes are held at once.
        uint64_t converted = stride_of(24, width) * height;  // below 2^63: no overflow
        held = file_size + converted;
        if (limits.max_memory && held > limits.max_memory)
            return memory_reason(held, limits.max_memory);
        header = converted_header(info, width, height);
        source.reset(new converted_source(file, file_size, info, header));
    }
    source_info i;
    if (!profile_note.empty()) i.notes.push_back(profile_note);
    // The alpha of a 32-bit bitmap: the bits of its alpha mask that no colour
    // mask claims (the library writes those as 0; the tool puts them back).
    if (info.alpha_mask != 0) {
        uint32_t colour = info.compression == BI_BITFIELDS
                              ? info.masks[0] | info.masks[1] | info.masks[2]
                              : 0x00FFFFFFu;
        if (info.bit_count == 32 && (info.alpha_mask & ~colour) != 0)
            i.alpha_mask = info.alpha_mask & ~colour;
        else if (info.bit_count == 32)
            i.notes.push_back(
                "the alpha channel is not kept (its mask lies inside the colour masks)");
        else if (info.bit_count == 16)
            i.notes.push_back(
                "the alpha channel is not kept (zel-enhance keeps the alpha of 32-bit BMP files "
                "only)");
    }
    i.kind = file_kind::bmp;
    i.width = (uint32_t)width;
    i.height = (uint32_t)height;
    i.layout = row_layout::stored;
    i.dib_header = header;
    i.meta = meta;
    i.held_bytes = held;
    source->set_info(std::move(i));
    *out = std::move(source);
    return std::string();
}

}  // namespace zel_tool
