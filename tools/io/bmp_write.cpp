// SPDX-License-Identifier: Apache-2.0
// BMP written from stored rows (a 24- or 32-bit bitmap's own pixels, with
// its header) or gray rows (an 8-bit gray palette). A bitmap with alpha or a
// colour profile is written with a BITMAPV5HEADER (a BI_RGB one with alpha
// as the BI_BITFIELDS bitmap of the same pixels), the others with the
// 40-byte header. A bottom-up bitmap is written from its end by seeking.
#include "image_files.h"

#include "bmp_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zel_tool {

namespace {

using namespace bmp_io;

class bmp_sink : public row_sink {
public:
    bmp_sink(std::FILE* file, uint64_t bits_offset, uint64_t stride, uint32_t height, bool top_down,
             size_t row_bytes)
        : file_(file), bits_offset_(bits_offset), stride_(stride), height_(height),
          top_down_(top_down), row_bytes_(row_bytes) {}

    std::string write_rows(const unsigned char* rows, size_t stride, uint32_t count) override {
        if ((uint64_t)next_ + count > height_) return "more rows than the bitmap holds";
        if (count == 0 || stride_ == 0) {
            next_ += count;
            return std::string();
        }
        band_.resize((size_t)(stride_ * count));
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t stored = top_down_ ? k : count - 1 - k;
            unsigned char* to = band_.data() + (size_t)(stored * stride_);
            std::memcpy(to, rows + (size_t)k * stride, row_bytes_);
            std::memset(to + row_bytes_, 0, (size_t)stride_ - row_bytes_);  // the row's padding
        }
        uint64_t first_stored = top_down_ ? next_ : (uint64_t)height_ - next_ - count;
        if (!seek_to(file_, bits_offset_ + first_stored * stride_) ||
            std::fwrite(band_.data(), 1, band_.size(), file_) != band_.size())
            return std::string("cannot write (") + std::strerror(errno) + ")";
        next_ += count;
        return std::string();
    }

    std::string finish() override {
        if (next_ != height_) return "fewer rows than the bitmap holds";
        return std::string();
    }

private:
    std::FILE* file_;
    uint64_t bits_offset_;
    uint64_t stride_;
    uint32_t height_;
    bool top_down_;
    size_t row_bytes_;
    uint32_t next_ = 0;
    std::vector<unsigned char> band_;
};

}  // namespace

std::string open_bmp_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                          std::unique_ptr<row_sink>* out) {
    std::vector<unsigned char> block;  // the 40-byte header, then masks or colour table
    bool top_down = false;
    uint32_t bit_count = 0;
    if (info.layout == row_layout::stored) {
        block = info.dib_header;
        BITMAPINFOHEADER h;
        std::memcpy(&h, block.data(), sizeof h);
        top_down = h.biHeight < 0;
        bit_count = h.biBitCount;
    } else if (info.layout == row_layout::gray) {
        // An 8-bit bitmap with a 256-step gray colour table.
        pixel_format gray{8, BI_RGB, {0, 0, 0}};
        block = header_block(gray, info.width, info.height, false, (int32_t)info.meta.x_ppm,
                             (int32_t)info.meta.y_ppm);
        put32(block.data() + 32, 256);
        for (unsigned v = 0; v < 256; ++v) {
            unsigned char entry[4] = {(unsigned char)v, (unsigned char)v, (unsigned char)v, 0};
            block.insert(block.end(), entry, entry + 4);
        }
        bit_count = 8;
    } else {
        return "a BMP is written from stored or gray rows only";
    }
    if (info.alpha_mask != 0 && bit_count != 32) return "a BMP holds alpha in 32-bit pixels only";
    size_t row_bytes = (size_t)info.width * (bit_count / 8);
    uint64_t stride = stride_of(bit_count, info.width);
    put32(block.data() + 20, (uint32_t)(stride * info.height));

    // A colour profile describes the pixels' own colour space: a BMP's pixels
    // (and a gray BMP's colour table) are RGB, so a gray profile cannot go
    // with them.
    const std::vector<unsigned char>& icc = info.meta.icc;
    bool rgb_profile = icc.size() >= 20 && std::memcmp(icc.data() + 16, "RGB ", 4) == 0;
    if (!icc.empty() && !rgb_profile)
        notes->push_back("the ICC profile is not kept (it describes gray pixels; a BMP's are RGB)");
    if (!icc.empty() && rgb_profile && icc.size() > kMaxProfileBytes)
        notes->push_back("the ICC profile is not kept (larger than a BMP takes)");
    bool profile = rgb_profile && icc.size() <= kMaxProfileBytes;
    if (!info.meta.exif.empty()) notes->push_back("the EXIF data is not kept (a BMP cannot hold it)");
    if (!info.meta.xmp.empty()) notes->push_back("the XMP data is not kept (a BMP cannot hold it)");
    if (!info.meta.text.empty()) {
        std::string keywords;
        for (const text_entry& e : info.meta.text)
            if (keywords.find(e.keyword) == std::string::npos)
                keywords += (keywords.empty() ? "" : ", ") + e.keyword;
        notes->push_back("the text (" + keywords + ") is not kept (a BMP cannot hold it)");
    }
    if (!info.meta.x_ppm && info.meta.aspect_x && info.meta.aspect_y)
        notes->push_back("the pixel aspect ratio is not kept (a BMP cannot hold it)");
    name_what_is_not_held(info.meta, "a BMP", false, false, notes);

    if (info.alpha_mask != 0 || profile) {
        // A BITMAPV5HEADER: the 40 bytes, the red, green, blue and alpha
        // masks, the colour space, then the table; the profile lies behind
        // them, before the pixels.
        std::vector<unsigned char> v5(kV5HeaderSize, 0);
        std::memcpy(v5.data(), block.data(), kInfoHeaderSize);
        put32(v5.data(), kV5HeaderSize);
        uint32_t compression = le32(v5.data() + 16);
        size_t table = 0;
        if (compression == BI_BITFIELDS) {
            std::memcpy(v5.data() + kInfoHeaderSize, block.data() + kInfoHeaderSize, 12);
        } else {
            table = block.size() - kInfoHeaderSize;
            if (compression == BI_RGB && bit_count == 32 && info.alpha_mask != 0) {
                // The same pixels, stated with masks: readers look for alpha
                // in a BI_BITFIELDS bitmap.
                put32(v5.data() + 16, BI_BITFIELDS);
                put32(v5.data() + 40, 0x00FF0000u);
                put32(v5.data() + 44, 0x0000FF00u);
                put32(v5.data() + 48, 0x000000FFu);
            }
        }
        put32(v5.data() + 52, info.alpha_mask);
        put32(v5.data() + 56, profile ? kProfileEmbedded : kColourSpaceSrgb);
        put32(v5.data() + 108, kIntentImages);
        v5.insert(v5.end(), block.end() - (ptrdiff_t)table, block.end());
        if (profile) {
            put32(v5.data() + 112, (uint32_t)v5.size());
            put32(v5.data() + 116, (uint32_t)icc.size());
            v5.insert(v5.end(), icc.begin(), icc.end());
            // The pixels start on a word of the file.
            v5.resize((kFileHeaderSize + v5.size() + 3) / 4 * 4 - kFileHeaderSize, 0);
        }
        block.swap(v5);
    } else {
        put32(block.data(), kInfoHeaderSize);
    }
    uint64_t offset = kFileHeaderSize + block.size();
    uint64_t total = offset + stride * info.height;
    if (total > 0xFFFFFFFFull) return "image too large for a BMP file";

    unsigned char file_header[kFileHeaderSize] = {'B', 'M'};
    put32(file_header + 2, (uint32_t)total);
    put32(file_header + 10, (uint32_t)offset);
    if (std::fwrite(file_header, 1, sizeof file_header, file) != sizeof file_header ||
        std::fwrite(block.data(), 1, block.size(), file) != block.size())
        return std::string("cannot write (") + std::strerror(errno) + ")";
    out->reset(new bmp_sink(file, offset, stride, info.height, top_down, row_bytes));
    return std::string();
}

}  // namespace zel_tool
