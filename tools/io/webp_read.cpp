// SPDX-License-Identifier: Apache-2.0
// WebP files through libwebp: lossy, lossless and with alpha, read as
// R,G,B or R,G,B,A. The size comes from the frame header (or the extended
// header's canvas) and is checked against the limits before anything is
// decoded; the picture is decoded whole, into memory counted as held, when
// its first row is asked for. An animation gives its first frame,
// composed on its canvas, with a line naming the frames left. The ICC
// profile, EXIF and XMP chunks are kept; a lossless picture is marked so
// that a WebP writer keeps it lossless.
#include "heif_common.h"
#include "image_files.h"

#include <cstring>

#include <webp/decode.h>
#include <webp/demux.h>

namespace zel_tool {

namespace {

// The decoder's own state beside the picture: a lossless picture's rows of
// 32-bit pixels and its colour cache, a lossy one's macroblock rows.
constexpr uint64_t kDecoderBytes = 4u << 20;

const char* status_words(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
        case VP8_STATUS_SUSPENDED: return "suspended";
        case VP8_STATUS_USER_ABORT: return "aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "the file ends inside its data";
        default: return "unknown error";
    }
}

class webp_source : public row_source {
public:
    ~webp_source() override {
        if (demux_) WebPDemuxDelete(demux_);
    }

    std::string open(std::FILE* file, const read_limits& limits) {
        std::string reason = read_whole_file(file, limits.max_memory, &data_);
        if (!reason.empty()) return reason;
        WebPBitstreamFeatures features;
        VP8StatusCode status = WebPGetFeatures(data_.data(), data_.size(), &features);
        if (status != VP8_STATUS_OK)
            return std::string("not a valid WebP file (") + status_words(status) + ")";
        if (features.width <= 0 || features.height <= 0)
            return "not a valid WebP file (no size)";
        width_ = (uint32_t)features.width;
        height_ = (uint32_t)features.height;
        if (beyond_limit(width_, height_, limits.max_pixels)) {
            too_large_ = true;
            return std::string();
        }
        alpha_ = features.has_alpha != 0;
        animated_ = features.has_animation != 0;
        channels_ = alpha_ ? 4 : 3;
        const uint64_t area = (uint64_t)width_ * height_;
        // The picture as handed out; a lossless or animated one also as
        // 32-bit pixels (the decoder's, or the canvas and the frame before).
        uint64_t held = (uint64_t)data_.size() + area * channels_ + kDecoderBytes;
        if (features.format != 1 || animated_) held += area * 4;
        if (animated_) held += 2 * area * 4;
        if (limits.max_memory && held > limits.max_memory) return memory_reason(held, limits.max_memory);

        WebPData whole = {data_.data(), data_.size()};
        demux_ = WebPDemux(&whole);
        if (!demux_) return "not a valid WebP file (its chunks do not parse)";
        source_info info;
        info.kind = file_kind::webp;
        info.width = width_;
        info.height = height_;
        info.layout = alpha_ ? row_layout::rgba : row_layout::rgb;
        info.held_bytes = held;
        info.meta.lossless = features.format == 2 && !animated_;
        read_meta(&info);
        const uint32_t frames = WebPDemuxGetI(demux_, WEBP_FF_FRAME_COUNT);
        if (animated_ && frames > 1)
            info.notes.push_back("only the first of its " + std::to_string(frames) +
                                 " animation frames is read");
        set_info(std::move(info));
        return std::string();
    }

    std::string read_rows(unsigned char* rows, size_t stride, uint32_t count) override {
        if ((uint64_t)next_ + count > info_.height) return "read past the last row";
        if (!decoded_) {
            decoded_ = true;
            failure_ = decode();
        }
        if (!failure_.empty()) return failure_;
        const size_t row = (size_t)width_ * channels_;
        for (uint32_t k = 0; k < count; ++k)
            std::memcpy(rows + (size_t)k * stride, pixels_.data() + (size_t)(next_ + k) * row, row);
        next_ += count;
        // The picture and the file are let go once the last row is out,
        // before an encoder that takes a whole picture starts its work.
        if (next_ == info_.height) {
            WebPDemuxDelete(demux_);
            demux_ = nullptr;
            std::vector<unsigned char>().swap(pixels_);
            std::vector<unsigned char>().swap(data_);
        }
        return std::string();
    }

    bool too_large_ = false;
    uint32_t width_ = 0, height_ = 0;

private:
    std::string decode() {
        const size_t row = (size_t)width_ * channels_;
        pixels_.resize(row * height_);
        if (animated_) return first_frame();
        uint8_t* done = alpha_ ? WebPDecodeRGBAInto(data_.data(), data_.size(), pixels_.data(),
                                                    pixels_.size(), (int)row)
                               : WebPDecodeRGBInto(data_.data(), data_.size(), pixels_.data(),
                                                   pixels_.size(), (int)row);
        if (!done) return "damaged WebP picture (its data do not decode)";
        return std::string();
    }

    // The first frame of an animation on its canvas, as shown.
    std::string first_frame() {
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) return "this libwebp cannot decode animations";
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        WebPData whole = {data_.data(), data_.size()};
        WebPAnimDecoder* decoder = WebPAnimDecoderNew(&whole, &options);
        if (!decoder) return "damaged WebP animation (its frames do not parse)";
        uint8_t* canvas = nullptr;
        int timestamp = 0;
        bool ok = WebPAnimDecoderGetNext(decoder, &canvas, &timestamp) && canvas;
        if (ok) {
            const size_t n = (size_t)width_ * height_;
            for (size_t i = 0; i < n; ++i)
                std::memcpy(pixels_.data() + i * channels_, canvas + 4 * i, (size_t)channels_);
        }
        WebPAnimDecoderDelete(decoder);
        if (!ok) return "damaged WebP animation (its first frame does not decode)";
        return std::string();
    }

    void read_meta(source_info* info) {
        picture_meta& m = info->meta;
        WebPChunkIterator chunk;
        if (WebPDemuxGetChunk(demux_, "ICCP", 1, &chunk)) {
            m.icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
            WebPDemuxReleaseChunkIterator(&chunk);
        }
        if (WebPDemuxGetChunk(demux_, "EXIF", 1, &chunk)) {
            m.exif = exif_from(chunk.chunk.bytes, chunk.chunk.size);
            if (m.exif.empty())
                info->notes.push_back("the EXIF data is not kept (its chunk holds no TIFF header)");
            WebPDemuxReleaseChunkIterator(&chunk);
        }
        if (WebPDemuxGetChunk(demux_, "XMP ", 1, &chunk)) {
            m.xmp.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
            while (!m.xmp.empty() && m.xmp.back() == '\0') m.xmp.pop_back();
            WebPDemuxReleaseChunkIterator(&chunk);
        }
    }

    std::vector<unsigned char> data_;
    std::vector<unsigned char> pixels_;
    WebPDemuxer* demux_ = nullptr;
    bool alpha_ = false;
    bool animated_ = false;
    bool decoded_ = false;
    std::string failure_;  // why the picture did not decode
    int channels_ = 3;
    uint32_t next_ = 0;
};

}  // namespace

std::string open_webp_source(std::FILE* file, const read_limits& limits,
                             std::unique_ptr<row_source>* out) {
    std::unique_ptr<webp_source> source(new webp_source());
    std::string reason = source->open(file, limits);
    if (!reason.empty()) return reason;
    if (source->too_large_) return limit_reason(source->width_, source->height_, limits.max_pixels);
    *out = std::move(source);
    return std::string();
}

}  // namespace zel_tool
