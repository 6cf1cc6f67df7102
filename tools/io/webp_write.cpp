// SPDX-License-Identifier: Apache-2.0
// WebP files through libwebp. The encoder takes a whole picture: the rows
// are gathered (gray rows as R = G = B) and encoded when the last has come,
// lossless when the pixels were read from a lossless WebP and no quality was
// asked for, lossy otherwise. The ICC profile, EXIF and XMP go into their
// chunks (through libwebp's muxer); resolution and text entries, which
// WebP has no place for, are named.
#include "image_files.h"

#include <cstring>

#include <webp/encode.h>
#include <webp/mux.h>

namespace zel_tool {

namespace {

// The quality given unless one is asked for, with libwebp's sharper
// conversion to Y,Cb,Cr: the lowest that keeps 36 dB (PSNR) or more from
// the enhanced pixels on the sample photographs (see docs/zel-enhance.md).
constexpr int kWebpQuality = 90;
constexpr uint32_t kMaxSide = WEBP_MAX_DIMENSION;

const char* encoder_words(WebPEncodingError error) {
    switch (error) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
        case VP8_ENC_ERROR_BAD_DIMENSION: return "bad dimension";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
        case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "a partition is larger than 512 KiB";
        case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would be larger than 4 GiB";
        default: return "encoder error";
    }
}

class webp_sink : public row_sink {
public:
    std::string open(std::FILE* file, const sink_info& info) {
        file_ = file;
        info_ = info;
        alpha_ = info.layout == row_layout::rgba || info.layout == row_layout::gray_alpha;
        pixels_.resize((size_t)info.width * info.height * (alpha_ ? 4 : 3));
        return std::string();
    }

    std::string write_rows(const unsigned char* rows, size_t stride, uint32_t count) override {
        if ((uint64_t)next_ + count > info_.height) return "written past the last row";
        const size_t out_row = (size_t)info_.width * (alpha_ ? 4 : 3);
        for (uint32_t k = 0; k < count; ++k)
            row_to_rgb(rows + (size_t)k * stride, info_.layout, info_.width,
                       pixels_.data() + (size_t)(next_ + k) * out_row);
        next_ += count;
        return std::string();
    }

    std::string finish() override {
        if (next_ != info_.height) return "fewer rows written than the picture holds";
        WebPConfig config;
        const bool lossless = info_.quality < 1 && info_.meta.lossless;
        if (!WebPConfigInit(&config)) return "this libwebp does not match its header";
        config.quality = (float)(info_.quality >= 1 ? info_.quality : kWebpQuality);
        config.use_sharp_yuv = 1;
        // libwebp's second thread (analysis and alpha beside the coding):
        // the same bytes, sooner on a second core.
        config.thread_level = 1;
        if (lossless) {
            config.lossless = 1;
            config.exact = 1;  // colours under full transparency kept as they are
        }
        WebPPicture picture;
        if (!WebPPictureInit(&picture)) return "this libwebp does not match its header";
        picture.width = (int)info_.width;
        picture.height = (int)info_.height;
        // As 32-bit pixels: the encoder then makes its Y,Cb,Cr itself, with
        // the sharper conversion the configuration asks for.
        picture.use_argb = 1;
        const int stride = (int)info_.width * (alpha_ ? 4 : 3);
        int imported = alpha_ ? WebPPictureImportRGBA(&picture, pixels_.data(), stride)
                              : WebPPictureImportRGB(&picture, pixels_.data(), stride);
        if (!imported) {
            WebPPictureFree(&picture);
            return "out of memory";
        }
        std::vector<unsigned char>().swap(pixels_);
        WebPMemoryWriter coded;
        WebPMemoryWriterInit(&coded);
        picture.writer = WebPMemoryWrite;
        picture.custom_ptr = &coded;
        int ok = WebPEncode(&config, &picture);
        WebPEncodingError error = picture.error_code;
        WebPPictureFree(&picture);
        if (!ok) {
            WebPMemoryWriterClear(&coded);
            return std::string("cannot encode WebP (") + encoder_words(error) + ")";
        }
        std::string reason = write_with_chunks(coded.mem, coded.size);
        WebPMemoryWriterClear(&coded);
        return reason;
    }

private:
    // The coded picture with the profile, EXIF and XMP chunks around it, or
    // as it stands when there are none.
    std::string write_with_chunks(const uint8_t* bytes, size_t size) {
        const picture_meta& m = info_.meta;
        if (m.icc.empty() && m.exif.empty() && m.xmp.empty()) return put(bytes, size);
        WebPMux* mux = WebPMuxNew();
        if (!mux) return "out of memory";
        WebPData image = {bytes, size};
        WebPMuxError e = WebPMuxSetImage(mux, &image, 0);
        WebPData icc = {m.icc.data(), m.icc.size()};
        WebPData exif = {m.exif.data(), m.exif.size()};
        WebPData xmp = {reinterpret_cast<const uint8_t*>(m.xmp.data()), m.xmp.size()};
        if (e == WEBP_MUX_OK && !m.icc.empty()) e = WebPMuxSetChunk(mux, "ICCP", &icc, 0);
        if (e == WEBP_MUX_OK && !m.exif.empty()) e = WebPMuxSetChunk(mux, "EXIF", &exif, 0);
        if (e == WEBP_MUX_OK && !m.xmp.empty()) e = WebPMuxSetChunk(mux, "XMP ", &xmp, 0);
        WebPData whole = {nullptr, 0};
        if (e == WEBP_MUX_OK) e = WebPMuxAssemble(mux, &whole);
        WebPMuxDelete(mux);
        if (e != WEBP_MUX_OK) {
            WebPDataClear(&whole);
            return "cannot write the WebP's metadata chunks (error " + std::to_string((int)e) + ")";
        }
        std::string reason = put(whole.bytes, whole.size);
        WebPDataClear(&whole);
        return reason;
    }

    std::string put(const uint8_t* bytes, size_t size) {
        if (std::fwrite(bytes, 1, size, file_) != size) return "cannot write";
        return std::string();
    }

    std::FILE* file_ = nullptr;
    sink_info info_;
    std::vector<unsigned char> pixels_;
    bool alpha_ = false;
    uint32_t next_ = 0;
};

}  // namespace

std::string open_webp_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                           std::unique_ptr<row_sink>* out) {
    if (info.width == 0 || info.height == 0)
        return "a WebP cannot hold an image with no pixels (write a .bmp instead)";
    if (info.layout == row_layout::stored) return "a WebP is written from 8-bit rows only";
    if (info.width > kMaxSide || info.height > kMaxSide)
        return "image too large for a WebP file (at most 16383 pixels a side)";
    const picture_meta& m = info.meta;
    name_what_is_not_held(m, "a WebP", false, false, notes);
    if ((m.x_ppm && m.y_ppm) || (m.aspect_x && m.aspect_y))
        notes->push_back("the resolution is not kept (a WebP has no place for it)");
    if (!m.text.empty())
        notes->push_back("text entries are not kept (a WebP has no place for them)");
    std::unique_ptr<webp_sink> sink(new webp_sink());
    std::string reason = sink->open(file, info);
    if (!reason.empty()) return reason;
    *out = std::move(sink);
    return std::string();
}

}  // namespace zel_tool
