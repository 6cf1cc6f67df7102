// SPDX-License-Identifier: Apache-2.0
// HEIF files (HEIC, coded with HEVC, and AVIF, coded with AV1) through
// libheif. The primary picture is read, its grid tiles assembled and its
// rotation, mirroring and crop applied as libheif applies them; then an
// orientation its EXIF block states is set to 1, since the pixels already
// stand as they are shown. Pictures are read as R,G,B with alpha where they
// have it; 10- and 12-bit samples are reduced to 8 bits, with a line that
// says so. Further top-level pictures, thumbnails, depth and other
// auxiliary pictures are named in one line each.
//
// libheif decodes a whole picture: its size, from the 'ispe' property, is
// checked against the limits before anything is decoded, and the decoded
// planes, their R,G,B copy and the file itself are counted as held. The
// picture is decoded when its first row is asked for, so that the budget
// check of the whole run comes first.
#include "heif_common.h"
#include "image_files.h"

#include <climits>
#include <cstring>

#include <libheif/heif.h>

namespace zel_tool {

namespace {

// What libheif and its decoders hold beside the picture: their contexts and
// the coded data of a tile.
constexpr uint64_t kDecoderBytes = 16u << 20;
// libheif's default limit on a side of a picture.
constexpr uint64_t kLibheifSide = 32768;

std::string heif_reason(const heif_error& e) {
    return std::string("not a valid HEIF file (") + one_line(e.message) + ")";
}

// One heif_init for the process, on first use; libheif counts them.
void start_libheif() {
    static const bool started = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)started;
}

class heif_source : public row_source {
public:
    ~heif_source() override { release(); }

    std::string open(std::FILE* file, const read_limits& limits, file_kind kind) {
        std::string reason = read_whole_file(file, limits.max_memory, &data_);
        if (!reason.empty()) return reason;
        start_libheif();
        // Debian's libheif decodes HEVC through libde265 and AV1 through
        // dav1d or libaom; a build without one says so by name.
        const bool av1 = kind == file_kind::avif;
        if (!heif_have_decoder_for_format(av1 ? heif_compression_AV1 : heif_compression_HEVC))
            return std::string("this libheif has no ") + (av1 ? "AV1" : "HEVC") + " decoder";
        context_ = heif_context_alloc();
        if (!context_) return "out of memory";
        // libheif's own limit on a side, checked as it reads the file
        // (32768 unless lowered): lowered to --max-pixels, never raised.
        if (limits.max_pixels && limits.max_pixels < kLibheifSide)
            heif_context_set_maximum_image_size_limit(context_, (int)limits.max_pixels + 1);
        heif_context_set_max_decoding_threads(context_, 0);
        heif_error e = heif_context_read_from_memory_without_copy(context_, data_.data(),
                                                                   data_.size(), nullptr);
        if (e.code != heif_error_Ok) {
            if (e.subcode == heif_suberror_Security_limit_exceeded)
                return std::string("image too large (") + one_line(e.message) + "; see --max-pixels)";
            return heif_reason(e);
        }
        e = heif_context_get_primary_image_handle(context_, &handle_);
        if (e.code != heif_error_Ok) return heif_reason(e);

        const uint64_t ispe_w = (uint64_t)(int64_t)heif_image_handle_get_ispe_width(handle_);
        const uint64_t ispe_h = (uint64_t)(int64_t)heif_image_handle_get_ispe_height(handle_);
        const int width = heif_image_handle_get_width(handle_);
        const int height = heif_image_handle_get_height(handle_);
        if (width <= 0 || height <= 0 || (int64_t)ispe_w <= 0 || (int64_t)ispe_h <= 0)
            return "not a valid HEIF file (its primary picture has no size)";
        if (beyond_limit(ispe_w, ispe_h, limits.max_pixels)) {
            too_large_ = true;
            width_ = ispe_w;
            height_ = ispe_h;
            return std::string();
        }
        depth_ = heif_image_handle_get_luma_bits_per_pixel(handle_);
        if (depth_ <= 0) depth_ = 8;
        if (depth_ > 16) return std::to_string(depth_) + "-bit HEIF samples are not supported";
        alpha_ = heif_image_handle_has_alpha_channel(handle_) != 0;
        channels_ = alpha_ ? 4 : 3;

        // The decoded planes and the decoder's own pictures, the R,G,B copy
        // and the transformed copy of that, in the decoded depth: about 7
        // bytes a pixel for an 8-bit R,G,B picture, 13 when dav1d decodes
        // AV1 with full-resolution chroma (its picture pool), as measured
        // on 12-megapixel photographs (see docs/zel-enhance.md).
        const uint64_t area = ispe_w * ispe_h;
        const uint64_t sample = depth_ > 8 ? 2 : 1;
        const uint64_t planes = full_chroma_av1() ? 7 : 2;
        held_ = (uint64_t)data_.size() + area * sample * (planes + 2 * (uint64_t)channels_) +
                kDecoderBytes;
        if (limits.max_memory && held_ > limits.max_memory)
            return memory_reason(held_, limits.max_memory);

        source_info info;
        info.kind = kind;
        info.width = (uint32_t)width;
        info.height = (uint32_t)height;
        info.layout = alpha_ ? row_layout::rgba : row_layout::rgb;
        info.held_bytes = held_;
        info.held_released_at_end = true;
        read_meta(&info);
        if (depth_ > 8)
            info.notes.push_back(std::to_string(depth_) +
                                 "-bit samples are reduced to 8 bits");
        const int top = heif_context_get_number_of_top_level_images(context_);
        if (top > 1)
            info.notes.push_back("only the primary of its " + std::to_string(top) +
                                 " pictures is read");
        const int thumbnails = heif_image_handle_get_number_of_thumbnails(handle_);
        if (thumbnails > 0)
            info.notes.push_back("the thumbnail is not kept (it shows the picture unenhanced)");
        if (heif_image_handle_has_depth_image(handle_))
            info.notes.push_back("the depth picture is not kept");
        const int auxiliary =
            heif_image_handle_get_number_of_auxiliary_images(handle_, LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA |
                                                                          LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH);
        if (auxiliary > 0)
            info.notes.push_back("its " + std::to_string(auxiliary) +
                                 " auxiliary picture(s) (such as gain maps) are not kept");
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
        const size_t row = (size_t)info_.width * (size_t)channels_;
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* from = plane_ + (size_t)(next_ + k) * plane_stride_;
            unsigned char* to = rows + (size_t)k * stride;
            if (depth_ <= 8) {
                std::memcpy(to, from, row);
                continue;
            }
            // Little-endian samples of depth_ bits to 8, rounded.
            const uint32_t top = (1u << depth_) - 1;
            for (size_t i = 0; i < row; ++i) {
                uint32_t v = (uint32_t)from[2 * i] | (uint32_t)from[2 * i + 1] << 8;
                if (v > top) v = top;
                to[i] = (unsigned char)((v * 255 + top / 2) / top);
            }
        }
        next_ += count;
        // The picture and the file are let go once the last row is out,
        // before an encoder that takes a whole picture starts its work.
        if (next_ == info_.height) release();
        return std::string();
    }

    bool too_large_ = false;
    uint64_t width_ = 0, height_ = 0;

private:
    void release() {
        if (image_) heif_image_release(image_);
        if (handle_) heif_image_handle_release(handle_);
        if (context_) heif_context_free(context_);
        image_ = nullptr;
        handle_ = nullptr;
        context_ = nullptr;
        plane_ = nullptr;
        std::vector<unsigned char>().swap(data_);
    }

    // Whether the file holds AV1 with chroma at full resolution: the flags
    // of its first 'av1C' box (byte 2: ..., subsampling x, subsampling y,
    // sample position).
    bool full_chroma_av1() const {
        static const unsigned char tag[4] = {'a', 'v', '1', 'C'};
        for (size_t i = 0; i + 7 <= data_.size(); ++i)
            if (std::memcmp(&data_[i], tag, 4) == 0) return (data_[i + 6] & 0x0C) == 0;
        return false;
    }

    std::string decode() {
        heif_decoding_options* options = heif_decoding_options_alloc();
        if (!options) return "out of memory";
        const heif_chroma chroma =
            depth_ <= 8 ? (alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
                        : (alpha_ ? heif_chroma_interleaved_RRGGBBAA_LE
                                  : heif_chroma_interleaved_RRGGBB_LE);
        heif_error e = heif_decode_image(handle_, &image_, heif_colorspace_RGB, chroma, options);
        heif_decoding_options_free(options);
        if (e.code != heif_error_Ok) {
            image_ = nullptr;
            return std::string("damaged HEIF picture (") + one_line(e.message) + ")";
        }
        int stride = 0;
        plane_ = heif_image_get_plane_readonly(image_, heif_channel_interleaved, &stride);
        const int w = heif_image_get_width(image_, heif_channel_interleaved);
        const int h = heif_image_get_height(image_, heif_channel_interleaved);
        if (!plane_ || stride <= 0 || w != (int)info_.width || h != (int)info_.height)
            return "damaged HEIF picture (its decoded size is not its stated size)";
        plane_stride_ = (size_t)stride;
        return std::string();
    }

    // The profile, the colour description, EXIF and XMP of the primary
    // picture; other metadata named.
    void read_meta(source_info* info) {
        picture_meta& m = info->meta;
        const size_t icc = heif_image_handle_get_raw_color_profile_size(handle_);
        if (icc > 0) {
            m.icc.resize(icc);
            if (heif_image_handle_get_raw_color_profile(handle_, m.icc.data()).code != heif_error_Ok) {
                m.icc.clear();
                info->notes.push_back("the ICC profile is not kept (unreadable)");
            }
        }
        // libheif may hand out a profile with an error (code points it does
        // not know): the profile is freed either way, and kept only without one.
        heif_color_profile_nclx* nclx = nullptr;
        heif_error e = heif_image_handle_get_nclx_color_profile(handle_, &nclx);
        if (e.code == heif_error_Ok && nclx) {
            m.cicp.present = true;
            m.cicp.primaries = (uint8_t)nclx->color_primaries;
            m.cicp.transfer = (uint8_t)nclx->transfer_characteristics;
            m.cicp.matrix = (uint8_t)nclx->matrix_coefficients;
            m.cicp.full_range = nclx->full_range_flag != 0;
        }
        if (nclx) heif_nclx_color_profile_free(nclx);
        const int blocks = heif_image_handle_get_number_of_metadata_blocks(handle_, nullptr);
        if (blocks <= 0) return;
        std::vector<heif_item_id> ids((size_t)blocks);
        int got = heif_image_handle_get_list_of_metadata_block_IDs(handle_, nullptr, ids.data(), blocks);
        for (int i = 0; i < got; ++i) {
            const std::string type = heif_image_handle_get_metadata_type(handle_, ids[i]);
            const std::string content = heif_image_handle_get_metadata_content_type(handle_, ids[i]);
            const size_t size = heif_image_handle_get_metadata_size(handle_, ids[i]);
            std::vector<unsigned char> block(size);
            if (size == 0 ||
                heif_image_handle_get_metadata(handle_, ids[i], block.data()).code != heif_error_Ok) {
                info->notes.push_back("a " + type + " metadata item is not kept (unreadable)");
                continue;
            }
            if (type == "Exif" && m.exif.empty()) {
                // A 4-byte big-endian offset to the TIFF header, counted from
                // behind the offset itself, then the block.
                uint64_t offset = size >= 4 ? (uint64_t)block[0] << 24 | (uint64_t)block[1] << 16 |
                                                  (uint64_t)block[2] << 8 | block[3]
                                            : UINT64_MAX;
                if (offset <= size - 4)
                    m.exif = exif_from(block.data() + 4 + offset, size - 4 - (size_t)offset);
                if (m.exif.empty()) {
                    info->notes.push_back("the EXIF data is not kept (no TIFF header where its "
                                          "offset points)");
                    continue;
                }
                // The pixels stand as shown: an orientation would turn them again.
                if (exif_orientation(m.exif) > 1) set_exif_orientation(&m.exif, 1);
            } else if (type == "mime" && content == "application/rdf+xml" && m.xmp.empty()) {
                m.xmp.assign(block.begin(), block.end());
                while (!m.xmp.empty() && m.xmp.back() == '\0') m.xmp.pop_back();
            } else {
                std::string what = type == "mime" ? content : type;
                info->notes.push_back("the " + what + " metadata item is not kept (no output "
                                      "format has a place for it)");
            }
        }
    }

    std::vector<unsigned char> data_;
    heif_context* context_ = nullptr;
    heif_image_handle* handle_ = nullptr;
    heif_image* image_ = nullptr;
    const uint8_t* plane_ = nullptr;
    size_t plane_stride_ = 0;
    int depth_ = 8;
    bool alpha_ = false;
    int channels_ = 3;
    uint64_t held_ = 0;
    uint32_t next_ = 0;
    bool decoded_ = false;
    std::string failure_;  // why the picture did not decode
};

}  // namespace

std::string open_heif_source(std::FILE* file, const read_limits& limits,
                             std::unique_ptr<row_source>* out) {
    unsigned char head[12];
    size_t got = std::fread(head, 1, sizeof head, file);
    file_kind kind = kind_from_signature(head, got);
    if (kind != file_kind::avif) kind = file_kind::heif;
    if (!seek_to(file, 0)) return "unreadable (cannot seek back to its start)";
    std::unique_ptr<heif_source> source(new heif_source());
    std::string reason = source->open(file, limits, kind);
    if (!reason.empty()) return reason;
    if (source->too_large_) return limit_reason(source->width_, source->height_, limits.max_pixels);
    *out = std::move(source);
    return std::string();
}

}  // namespace zel_tool
