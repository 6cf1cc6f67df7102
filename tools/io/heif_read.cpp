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
// libheif decodes a whole picture: before anything is decoded, every
// picture the decode allocates (the primary's grid or overlay canvas, each
// tile, the alpha picture and its own grid; heif_items.h reads them from the
// file) is checked against the pixel limit and counted in the budget, with
// the file, the decoder's planes and their R,G,B copy. A grid whose canvas
// is not the size its 'ispe' states is refused by name. A primary item that
// is a thumbnail gives the picture it is the thumbnail of. The picture is
// decoded when its first row is asked for, so that the budget check of the
// whole run comes first; what the decoders print meanwhile is caught
// (library_output.h) and put inside the reader's line.
#include "heif_common.h"
#include "heif_items.h"
#include "library_output.h"
#include "image_files.h"

#include <climits>
#include <cstring>
#include <map>
#include <set>

#include <libheif/heif.h>

namespace zel_tool {

namespace {

// What libheif and its decoders hold beside the picture: their contexts and
// the coded data of a tile.
constexpr uint64_t kDecoderBytes = 16u << 20;
// libheif's default limit on a side of a picture.
constexpr uint64_t kLibheifSide = 32768;

// libheif's message, and what its decoders printed beside it.
std::string with_decoder(const heif_error& e, const std::string& printed) {
    std::string text = one_line(e.message);
    if (!printed.empty()) text += (text.empty() ? "" : ": ") + printed;
    return text;
}

std::string heif_reason(const heif_error& e, const std::string& printed = std::string()) {
    return "not a valid HEIF file (" + with_decoder(e, printed) + ")";
}

// One heif_init for the process, on first use; libheif counts them.
void start_libheif() {
    static const bool started = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)started;
}

// What libheif holds at the peak of decoding an item (heif_decode_image in
// libheif 1.15: the tiles of a grid and the layers of an overlay one after
// the other, each into the canvas the grid or overlay states, then the
// alpha picture the same way), with every picture in it checked against the
// pixel limit; `reason` says why the file is refused. A coded picture holds
// its coded data and the decoder's planes: about 2 bytes a pixel for 8-bit
// 4:2:0, 7 when dav1d decodes AV1 with full-resolution chroma (its picture
// pool), as measured on 12-megapixel photographs (see docs/zel-enhance.md);
// a canvas holds up to four full planes.
struct decode_count {
    const heif_items& items;
    const std::vector<unsigned char>& file;
    uint64_t max_pixels, sample, planes;
    std::map<uint32_t, uint64_t> counted;
    std::set<uint32_t> open;
    std::string reason;

    decode_count(const heif_items& i, const std::vector<unsigned char>& f, uint64_t pixels, uint64_t s, uint64_t p)
        : items(i), file(f), max_pixels(pixels), sample(s), planes(p) {}

    static uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX / 2 - b ? UINT64_MAX / 2 : a + b; }

    uint64_t bytes_of(uint32_t id, int depth, const std::string& name = "its picture") {
        if (!reason.empty()) return 0;
        auto known = counted.find(id);
        if (known != counted.end()) return known->second;
        if (open.count(id) || depth > 8) {
            reason = "not a valid HEIF file (its pictures are built from one another in a loop)";
            return 0;
        }
        const heif_item* item = items.find(id);
        if (!item) {
            reason = "not a valid HEIF file (picture " + std::to_string(id) + " is not in its item list)";
            return 0;
        }
        if (!item->has_ispe) {
            reason = "not a valid HEIF file (" + name + " states no size)";
            return 0;
        }
        if (beyond_limit(item->width, item->height, max_pixels)) {
            reason = limit_reason(item->width, item->height, max_pixels);
            if (depth > 0) reason.insert(reason.find('(') + 1, name + ": ");
            return 0;
        }
        const uint64_t area = item->width * item->height;
        open.insert(id);
        uint64_t own = 0, parts = 0;
        const bool grid = item->type == item_fourcc("grid"), overlay = item->type == item_fourcc("iovl");
        if (grid || overlay || item->type == item_fourcc("iden")) {
            if (grid || overlay) {
                std::vector<unsigned char> d;
                uint64_t w = 0, h = 0;
                if (!items.data_of(*item, file.data(), file.size(), 1u << 20, &d) ||
                    !heif_derived_size(item->type, d, &w, &h)) {
                    reason = std::string("not a valid HEIF file (the ") + (grid ? "grid" : "overlay") +
                             " of " + name + " cannot be read)";
                    return 0;
                }
                // libheif 1.15 writes the grid of a picture it rotates with
                // the canvas turned against its 'ispe': taken as agreeing.
                const bool agree = (w == item->width && h == item->height) ||
                                   (w == item->height && h == item->width);
                if (!agree) {
                    reason = std::string("not a valid HEIF file (the ") + (grid ? "grid" : "overlay") + " of " +
                             name + " states a canvas of " + std::to_string(w) + " x " + std::to_string(h) +
                             ", its 'ispe' " + std::to_string(item->width) + " x " +
                             std::to_string(item->height) + ")";
                    return 0;
                }
            }
            own = area * sample * 4;
            for (uint32_t part : items.references_from(id, item_fourcc("dimg"))) {
                const uint64_t b = bytes_of(part, depth + 1, "the picture " + std::to_string(part) + " it is built from");
                if (b > parts) parts = b;
            }
        } else {
            own = area * sample * planes;
            for (const auto& e : item->extents) own = add(own, e.second ? e.second : file.size());
        }
        uint64_t total = add(own, parts);
        // An alpha picture is decoded with the picture it belongs to (libheif
        // attaches it when the two sizes agree after cropping and rotation;
        // it is counted whatever they say).
        for (uint32_t aux : items.references_to(id, item_fourcc("auxl"))) {
            const heif_item* a = items.find(aux);
            if (!a || (a->aux_type != "urn:mpeg:avc:2015:auxid:1" && a->aux_type != "urn:mpeg:hevc:2015:auxid:1" &&
                       a->aux_type != "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"))
                continue;
            total = add(total, bytes_of(aux, depth + 1, "its alpha picture"));
        }
        open.erase(id);
        if (!reason.empty()) return 0;
        counted[id] = total;
        return total;
    }
};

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
        captured_standard_error printed;
        heif_error e = heif_context_read_from_memory_without_copy(context_, data_.data(),
                                                                   data_.size(), nullptr);
        const std::string said = printed.finish();
        if (e.code != heif_error_Ok) {
            if (e.subcode == heif_suberror_Security_limit_exceeded)
                return std::string("image too large (") + one_line(e.message) + "; see --max-pixels)";
            return heif_reason(e, said);
        }
        // The structure libheif has just read, read again here for what
        // libheif does not tell: the canvas of a grid or an overlay, the
        // tiles and the alpha picture that a decode allocates.
        heif_items items;
        std::string structure = read_heif_items(data_.data(), data_.size(), &items);
        if (!structure.empty()) return "not a valid HEIF file (" + structure + ")";
        heif_item_id primary = 0;
        e = heif_context_get_primary_image_ID(context_, &primary);
        if (e.code != heif_error_Ok) return heif_reason(e);
        // A primary item that is the thumbnail of another picture: that
        // picture is read, as it is what the file shows.
        const std::vector<uint32_t> master = items.references_from(primary, item_fourcc("thmb"));
        if (master.size() == 1 && master[0] != primary) {
            e = heif_context_get_image_handle(context_, master[0], &handle_);
            if (e.code != heif_error_Ok) return heif_reason(e);
            primary = master[0];
            thumbnail_primary_ = true;
        } else {
            e = heif_context_get_primary_image_handle(context_, &handle_);
            if (e.code != heif_error_Ok) return heif_reason(e);
        }

        const uint64_t ispe_w = (uint64_t)(int64_t)heif_image_handle_get_ispe_width(handle_);
        const uint64_t ispe_h = (uint64_t)(int64_t)heif_image_handle_get_ispe_height(handle_);
        const int width = heif_image_handle_get_width(handle_);
        const int height = heif_image_handle_get_height(handle_);
        if (width <= 0 || height <= 0 || (int64_t)ispe_w <= 0 || (int64_t)ispe_h <= 0)
            return "not a valid HEIF file (its primary picture has no size)";
        const heif_item* item = items.find(primary);
        if (!item || !item->has_ispe || item->width != ispe_w || item->height != ispe_h)
            return "not a valid HEIF file (its primary picture is not the one its item list describes)";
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

        // What the decode holds at its peak (decode_count), and the R,G,B
        // copy and the transformed copy of that, in the decoded depth.
        const uint64_t area = ispe_w * ispe_h;
        const uint64_t sample = depth_ > 8 ? 2 : 1;
        decode_count count(items, data_, limits.max_pixels, sample, full_chroma_av1() ? 7u : 2u);
        const uint64_t decoded = count.bytes_of(primary, 0);
        if (!count.reason.empty()) return count.reason;
        held_ = (uint64_t)data_.size() + kDecoderBytes + area * sample * 2 * (uint64_t)channels_ + decoded;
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
        if (thumbnail_primary_)
            info.notes.push_back(
                "its primary item is a thumbnail: the picture it is the thumbnail of "
                "is read");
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
        // libde265 and dav1d print their complaints on standard error
        // themselves: caught, and said inside the reader's line when the
        // decode fails (a picture that decodes needs no words).
        captured_standard_error printed;
        heif_error e = heif_decode_image(handle_, &image_, heif_colorspace_RGB, chroma, options);
        const std::string said = printed.finish();
        heif_decoding_options_free(options);
        if (e.code != heif_error_Ok) {
            image_ = nullptr;
            return "damaged HEIF picture (" + with_decoder(e, said) + ")";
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
            // An item whose pieces overlap may state more than the file
            // holds: not copied.
            if (size > data_.size()) {
                info->notes.push_back("a " + type + " metadata item is not kept (larger than the file)");
                continue;
            }
            std::vector<unsigned char> block(size);
            if (size == 0 ||
                heif_image_handle_get_metadata(handle_, ids[i], block.data()).code != heif_error_Ok) {
                info->notes.push_back("a " + type + " metadata item is not kept (unreadable)");
                continue;
            }
            if (type == "Exif" && m.exif.empty()) {
                m.exif = exif_of_heif_item(block);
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
    bool thumbnail_primary_ = false;  // the primary item was a thumbnail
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
