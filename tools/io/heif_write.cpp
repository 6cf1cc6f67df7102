// SPDX-License-Identifier: Apache-2.0
// HEIC (HEVC, through libheif's x265 encoder) and AVIF (AV1, through its
// libaom encoder) files. libheif encodes a whole picture: the rows are
// gathered into one R,G,B or R,G,B,A picture (gray rows as R = G = B) and
// encoded when the last has come. The ICC profile, EXIF and XMP are
// written; an orientation the EXIF block states becomes the file's own
// rotation and mirroring (which HEIF viewers apply) and the EXIF block then
// states 1, so that no viewer turns the picture twice. A colour description
// by code points read from a HEIF (or a PNG's cICP chunk) is written again. Resolution and text
// entries, which HEIF has no place for, are named.
#include "heif_common.h"
#include "image_files.h"

#include <algorithm>
#include <cstring>

#include <libheif/heif.h>

namespace zel_tool {

namespace {

// The quality each encoder is given unless one is asked for, with chroma
// at full resolution (4:4:4): at 4:2:0 an enhanced picture's sharpened
// colour edges stay below 36 dB (PSNR) from the enhanced pixels at any
// quality; at 4:4:4 these are the lowest that keep 36 dB and more on the
// sample photographs (see docs/zel-enhance.md).
constexpr int kHevcQuality = 70;
constexpr int kAv1Quality = 75;

void start_libheif() {
    static const bool started = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)started;
}

heif_error write_to_file(heif_context*, const void* data, size_t size, void* file) {
    heif_error e{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    if (size && std::fwrite(data, 1, size, static_cast<std::FILE*>(file)) != size)
        e = heif_error{heif_error_Encoding_error, heif_suberror_Cannot_write_output_data,
                       "cannot write"};
    return e;
}

class heif_sink : public row_sink {
public:
    ~heif_sink() override {
        if (image_) heif_image_release(image_);
        if (encoder_) heif_encoder_release(encoder_);
        if (context_) heif_context_free(context_);
    }

    std::string open(std::FILE* file, file_kind kind, const sink_info& info) {
        file_ = file;
        info_ = info;
        const bool av1 = kind == file_kind::avif;
        const heif_compression_format format = av1 ? heif_compression_AV1 : heif_compression_HEVC;
        start_libheif();
        if (!heif_have_encoder_for_format(format))
            return std::string("this libheif has no ") + (av1 ? "AV1" : "HEVC") + " encoder";
        context_ = heif_context_alloc();
        if (!context_) return "out of memory";
        heif_error e = heif_context_get_encoder_for_format(context_, format, &encoder_);
        if (e.code != heif_error_Ok) return std::string("cannot encode ") + kind_name(kind) + " (" + one_line(e.message) + ")";
        int quality = info.quality >= 1 ? info.quality : av1 ? kAv1Quality : kHevcQuality;
        heif_encoder_set_lossy_quality(encoder_, quality);
        heif_encoder_set_parameter_string(encoder_, "chroma", "444");
        alpha_ = info.layout == row_layout::rgba || info.layout == row_layout::gray_alpha;
        e = heif_image_create((int)info.width, (int)info.height, heif_colorspace_RGB,
                              alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                              &image_);
        if (e.code == heif_error_Ok)
            e = heif_image_add_plane(image_, heif_channel_interleaved, (int)info.width,
                                     (int)info.height, 8);
        if (e.code != heif_error_Ok) return std::string("out of memory (") + one_line(e.message) + ")";
        int stride = 0;
        plane_ = heif_image_get_plane(image_, heif_channel_interleaved, &stride);
        plane_stride_ = (size_t)stride;
        const picture_meta& m = info.meta;
        if (!m.icc.empty())
            heif_image_set_raw_color_profile(image_, "prof", m.icc.data(), m.icc.size());
        return std::string();
    }

    std::string write_rows(const unsigned char* rows, size_t stride, uint32_t count) override {
        if ((uint64_t)next_ + count > info_.height) return "written past the last row";
        for (uint32_t k = 0; k < count; ++k)
            row_to_rgb(rows + (size_t)k * stride, info_.layout, info_.width,
                       plane_ + (size_t)(next_ + k) * plane_stride_);
        next_ += count;
        return std::string();
    }

    std::string finish() override {
        if (next_ != info_.height) return "fewer rows written than the picture holds";
        const picture_meta& m = info_.meta;
        heif_encoding_options* options = heif_encoding_options_alloc();
        if (!options) return "out of memory";
        // Code points from a HEIF, or from a PNG's cICP chunk.
        picture_meta::code_points cicp = m.cicp;
        for (const picture_meta::png_chunk& c : m.png_chunks)
            if (!cicp.present && std::memcmp(c.type, "cICP", 4) == 0 && c.data.size() == 4) {
                cicp.present = true;
                cicp.primaries = c.data[0];
                cicp.transfer = c.data[1];
            }
        heif_color_profile_nclx* nclx = nullptr;
        if (cicp.present) {
            nclx = heif_nclx_color_profile_alloc();
            if (nclx) {
                heif_nclx_color_profile_set_color_primaries(nclx, cicp.primaries);
                heif_nclx_color_profile_set_transfer_characteristics(nclx, cicp.transfer);
                // The matrix is the encoder's own choice for its Y,Cb,Cr.
                heif_nclx_color_profile_set_matrix_coefficients(nclx, 6);
                nclx->full_range_flag = 1;
                options->output_nclx_profile = nclx;
                heif_image_set_nclx_color_profile(image_, nclx);
                options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
            }
        }
        std::vector<unsigned char> exif = m.exif;
        const int orientation = exif_orientation(exif);
        if (orientation > 1 && options->version >= 5) {
            options->image_orientation = (heif_orientation)orientation;
            set_exif_orientation(&exif, 1);
        }
        heif_image_handle* handle = nullptr;
        heif_error e = heif_context_encode_image(context_, image_, encoder_, options, &handle);
        heif_encoding_options_free(options);
        if (nclx) heif_nclx_color_profile_free(nclx);
        if (e.code != heif_error_Ok) return std::string("cannot encode (") + one_line(e.message) + ")";
        if (!exif.empty() && exif.size() < (size_t)INT32_MAX)
            e = heif_context_add_exif_metadata(context_, handle, exif.data(), (int)exif.size());
        if (e.code == heif_error_Ok && !m.xmp.empty() && m.xmp.size() < (size_t)INT32_MAX)
            e = heif_context_add_XMP_metadata(context_, handle, m.xmp.data(), (int)m.xmp.size());
        heif_image_handle_release(handle);
        if (e.code != heif_error_Ok) return std::string("cannot write its metadata (") + one_line(e.message) + ")";
        heif_writer writer;
        writer.writer_api_version = 1;
        writer.write = write_to_file;
        e = heif_context_write(context_, &writer, file_);
        if (e.code != heif_error_Ok) return std::string("cannot write (") + one_line(e.message) + ")";
        return std::string();
    }

private:
    std::FILE* file_ = nullptr;
    sink_info info_;
    heif_context* context_ = nullptr;
    heif_encoder* encoder_ = nullptr;
    heif_image* image_ = nullptr;
    uint8_t* plane_ = nullptr;
    size_t plane_stride_ = 0;
    bool alpha_ = false;
    uint32_t next_ = 0;
};

}  // namespace

std::string open_heif_sink(std::FILE* file, file_kind kind, const sink_info& info,
                           std::vector<std::string>* notes, std::unique_ptr<row_sink>* out) {
    const char* format = kind == file_kind::avif ? "an AVIF" : "a HEIF";
    if (info.width == 0 || info.height == 0)
        return std::string(format) + " cannot hold an image with no pixels (write a .bmp instead)";
    if (info.layout == row_layout::stored) return std::string(format) + " is written from 8-bit rows only";
    // libheif's own bound on a side; AV1 codes at most 65536 a side.
    if (info.width > 32768 || info.height > 32768)
        return std::string("image too large for ") + format + " file (at most 32768 pixels a side)";
    // A PNG's cICP chunk becomes the HEIF's code points; the other chunks
    // and segments are named.
    picture_meta others = info.meta;
    others.png_chunks.erase(std::remove_if(others.png_chunks.begin(), others.png_chunks.end(),
                                           [](const picture_meta::png_chunk& c) {
                                               return std::memcmp(c.type, "cICP", 4) == 0;
                                           }),
                            others.png_chunks.end());
    name_what_is_not_held(others, format, false, false, notes);
    const picture_meta& m = info.meta;
    if ((m.x_ppm && m.y_ppm) || (m.aspect_x && m.aspect_y))
        notes->push_back(std::string("the resolution is not kept (") + format +
                         " has no place for it)");
    if (!m.text.empty())
        notes->push_back(std::string("text entries are not kept (") + format +
                         " has no place for them)");
    std::unique_ptr<heif_sink> sink(new heif_sink());
    std::string reason = sink->open(file, kind, info);
    if (!reason.empty()) return reason;
    *out = std::move(sink);
    return std::string();
}

}  // namespace zel_tool
