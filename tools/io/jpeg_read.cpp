// SPDX-License-Identifier: Apache-2.0
// JPEG through libjpeg, a scanline at a time. Gray JPEGs are read as gray,
// the others as RGB; CMYK, 12-bit samples, lossless and hierarchical coding
// are refused as unsupported, in words that say which. A warning that means
// lost pixels (corrupt data, premature end of data) is an error unless the
// reader is lenient; one about a label (a JFIF version, a bad ICC marker)
// costs the label alone. Each kind of warning is one line, however often
// it occurs; libjpeg's own messages reach the user only through these lines.
//
// Every APP and COM segment is kept, in file order, for a JPEG writer; the
// profile, EXIF, XMP, resolution and comments are also read into the fields
// every format shares.
//
// libjpeg reports errors by calling error_exit, which must not return; it
// jumps back to the setjmp point of the member function that called
// libjpeg, which holds only plain data so that no destructor is skipped by
// the jump.
#include "image_files.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "jpeg_common.h"

namespace zel_tool {

namespace {

using namespace jpeg_io;

// Memory libjpeg may take for one picture: the whole-image coefficient
// buffers of a progressive or multi-scan JPEG are the big part (about 3 bytes
// a pixel with halved chroma, 6 without), so a progressive 600-dpi A2 page
// fits.
constexpr long kMaxJpegMemory = 512L << 20;
// A progressive JPEG may hold any number of scans, each a pass over the
// whole picture: more than this are refused.
constexpr int kMaxScans = 500;
constexpr unsigned kMarkerMax = 0xFFFF;
constexpr size_t kSegmentBytesMax = 16u << 20;  // APP and COM segments kept, together

// One line for each kind of warning, from the first'th on.
void warning_lines(const jpeg_failure& failure, int first, std::vector<std::string>* notes) {
    for (int i = first; i < failure.kind_count; ++i) {
        const warning_kind& k = failure.kinds[i];
        std::string times = k.count > 1 ? "; " + std::to_string(k.count) + " times" : "";
        if (k.code == JWRN_BOGUS_ICC)
            notes->push_back("the ICC profile is not kept (" + std::string(k.message) + times +
                             ")");
        else if (about_label(k.code))
            notes->push_back("JPEG: " + std::string(k.message) + " (ignored" + times + ")");
        else
            notes->push_back("damaged image data, decoded as far as it goes (" +
                             std::string(k.message) + times + ")");
    }
}

// The words for a valid JPEG that this reader does not take, from the
// error libjpeg stopped at; empty for the others.
std::string unsupported(const jpeg_failure& failure) {
    if (failure.code == JERR_BAD_PRECISION)
        return std::to_string(failure.parameter) + "-bit JPEG samples are not supported";
    if (failure.code == JERR_SOF_UNSUPPORTED) {
        int sof = failure.parameter;
        const char* what = "this JPEG coding process";
        if (sof == 0xC3 || sof == 0xCB) what = "lossless JPEG";
        else if ((sof >= 0xC5 && sof <= 0xC7) || (sof >= 0xCD && sof <= 0xCF))
            what = "hierarchical JPEG";
        char text[120];
        std::snprintf(text, sizeof text, "%s (SOF%d) is not supported", what, sof - 0xC0);
        return text;
    }
    if (failure.code == JERR_ARITH_NOTIMPL) return "arithmetic-coded JPEG is not supported";
    return std::string();
}

std::string read_failure(const jpeg_failure& failure) {
    std::string words = unsupported(failure);
    if (!words.empty()) return words;
    return std::string("not a valid JPEG (") + failure.message + ")";
}

void on_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        jpeg_failure* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
        std::snprintf(failure->message, sizeof failure->message, "more than %d scans", kMaxScans);
        std::longjmp(failure->jump, 1);
    }
}

class jpeg_source : public row_source {
public:
    jpeg_source() {
        std::memset(&failure_, 0, sizeof failure_);
        std::memset(&cinfo_, 0, sizeof cinfo_);
        std::memset(&progress_, 0, sizeof progress_);
    }
    ~jpeg_source() override {
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }

    std::string open(std::FILE* file, const read_limits& limits) {
        install(&failure_, limits.lenient);
        cinfo_.err = &failure_.manager;
        if (setjmp(failure_.jump)) return read_failure(failure_);
        jpeg_create_decompress(&cinfo_);
        created_ = true;
        cinfo_.mem->max_memory_to_use = kMaxJpegMemory;
        progress_.progress_monitor = on_progress;
        cinfo_.progress = &progress_;
        jpeg_stdio_src(&cinfo_, file);
        for (int n = 0; n < 16; ++n) jpeg_save_markers(&cinfo_, JPEG_APP0 + n, kMarkerMax);
        jpeg_save_markers(&cinfo_, JPEG_COM, kMarkerMax);
        jpeg_read_header(&cinfo_, TRUE);
        if (beyond_limit(cinfo_.image_width, cinfo_.image_height, limits.max_pixels)) {
            too_large_ = true;
            return std::string();
        }
        if (cinfo_.jpeg_color_space == JCS_CMYK) return "CMYK JPEGs are not supported";
        if (cinfo_.jpeg_color_space == JCS_YCCK) return "CMYK (YCCK) JPEGs are not supported";
        if (cinfo_.jpeg_color_space == JCS_UNKNOWN)
            return "JPEGs of " + std::to_string(cinfo_.num_components) +
                   " components in an unknown colour space are not supported";
        gray_ = cinfo_.jpeg_color_space == JCS_GRAYSCALE;
        cinfo_.out_color_space = gray_ ? JCS_GRAYSCALE : JCS_RGB;
        size_t kept = 0;
        for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m; m = m->next) {
            if (kept + m->data_length > kSegmentBytesMax) {
                segments_left_ = true;
                continue;
            }
            kept += m->data_length;
            picture_meta::jpeg_segment segment;
            segment.marker = (unsigned char)m->marker;
            segment.data.assign(m->data, m->data + m->data_length);
            const std::vector<unsigned char>& d = segment.data;
            if (m->marker == JPEG_COM) {
                text_entry e;
                e.keyword = "Comment";
                e.text = comment_text(d);
                meta_.text.push_back(std::move(e));
            } else if (m->marker == JPEG_APP0 + 1) {
                if (d.size() > sizeof kExifHeader &&
                    starts_with(d, kExifHeader, sizeof kExifHeader) && meta_.exif.empty())
                    meta_.exif.assign(d.begin() + sizeof kExifHeader, d.end());
                else if (d.size() > kXmpHeaderSize && starts_with(d, kXmpHeader, kXmpHeaderSize) &&
                         meta_.xmp.empty())
                    meta_.xmp.assign(d.begin() + (long)kXmpHeaderSize, d.end());
            }
            meta_.jpeg_segments.push_back(std::move(segment));
        }
        JOCTET* profile = nullptr;
        unsigned int profile_size = 0;
        if (jpeg_read_icc_profile(&cinfo_, &profile, &profile_size) && profile) {
            meta_.icc.assign(profile, profile + profile_size);
            std::free(profile);
        }
        if (cinfo_.saw_JFIF_marker && cinfo_.X_density && cinfo_.Y_density) {
            meta_.x_ppm = ppm_of(cinfo_.density_unit, cinfo_.X_density);
            meta_.y_ppm = ppm_of(cinfo_.density_unit, cinfo_.Y_density);
            // Without a unit the densities are an aspect ratio (1:1 says nothing).
            if (cinfo_.density_unit == 0 && cinfo_.X_density != cinfo_.Y_density) {
                meta_.aspect_x = cinfo_.X_density;
                meta_.aspect_y = cinfo_.Y_density;
            }
        }
        // libjpeg's rows: about 16 rows of three components of samples, their
        // upsampled and colour-converted rows and a row of MCUs, 200 bytes a
        // column at most; a progressive or multi-scan JPEG also holds the
        // coefficients of the whole picture, allocated at the start.
        const uint64_t padded = (uint64_t)cinfo_.image_width + 16;
        held_bytes_ = 200 * padded + 256 * 1024;
        if (jpeg_has_multiple_scans(&cinfo_)) {
            uint64_t coefficients = 0;
            for (int c = 0; c < cinfo_.num_components; ++c) {
                const jpeg_component_info& k = cinfo_.comp_info[c];
                const uint64_t h = (uint64_t)k.h_samp_factor, v = (uint64_t)k.v_samp_factor;
                coefficients += ((uint64_t)k.width_in_blocks + h - 1) / h * h *
                                (((uint64_t)k.height_in_blocks + v - 1) / v * v) * sizeof(JBLOCK);
            }
            held_bytes_ += coefficients;
            // libjpeg takes the coefficients only when they fit its limit
            // beside what it already holds, and fails otherwise: refused
            // here first, in the budget's words.
            if (limits.max_memory && held_bytes_ > limits.max_memory)
                return memory_reason(held_bytes_, limits.max_memory);
        }
        if (limits.max_memory && (uint64_t)kMaxJpegMemory > limits.max_memory)
            cinfo_.mem->max_memory_to_use = (long)limits.max_memory;
        jpeg_start_decompress(&cinfo_);
        return std::string();
    }

    std::string read_rows(unsigned char* rows, size_t stride, uint32_t count) override {
        if ((uint64_t)next_ + count > info_.height) return "read past the last row";
        if (setjmp(failure_.jump)) return read_failure(failure_);
        for (uint32_t k = 0; k < count;) {
            JSAMPROW row = rows + (size_t)k * stride;
            k += jpeg_read_scanlines(&cinfo_, &row, 1);
        }
        next_ += count;
        return std::string();
    }

    std::string finish() override {
        if (setjmp(failure_.jump)) return read_failure(failure_);
        jpeg_finish_decompress(&cinfo_);
        warning_lines(failure_, told_, &info_.notes);
        return std::string();
    }

    // The warnings of reading the header, told when the source opens.
    void tell_early_warnings(std::vector<std::string>* notes) {
        if (segments_left_)
            notes->push_back("APP and COM segments beyond 16 MiB together are not kept");
        warning_lines(failure_, 0, notes);
        told_ = failure_.kind_count;
    }

    jpeg_decompress_struct cinfo_;
    bool too_large_ = false;
    bool gray_ = false;
    picture_meta meta_;
    uint64_t held_bytes_ = 0;

private:
    jpeg_failure failure_;
    jpeg_progress_mgr progress_;
    bool created_ = false;
    uint32_t next_ = 0;
    int told_ = 0;
    bool segments_left_ = false;
};

}  // namespace

std::string open_jpeg_source(std::FILE* file, const read_limits& limits,
                             std::unique_ptr<row_source>* out) {
    std::unique_ptr<jpeg_source> source(new jpeg_source());
    std::string reason = source->open(file, limits);
    if (!reason.empty()) return reason;
    if (source->too_large_)
        return limit_reason(source->cinfo_.image_width, source->cinfo_.image_height,
                            limits.max_pixels);
    source_info info;
    info.kind = file_kind::jpeg;
    info.width = source->cinfo_.output_width;
    info.height = source->cinfo_.output_height;
    info.layout = source->gray_ ? row_layout::gray : row_layout::rgb;
    info.meta = std::move(source->meta_);
    info.held_bytes = source->held_bytes_;
    source->tell_early_warnings(&info.notes);
    source->set_info(std::move(info));
    *out = std::move(source);
    return std::string();
}

}  // namespace zel_tool
