// JPEG through libjpeg, a scanline at a time. Gray JPEGs are read as gray,
// the others as RGB; CMYK is refused. A warning that means lost pixels
// (corrupt data, premature end of data) is an error unless the reader is
// lenient. libjpeg reports errors by calling error_exit, which must not
// return; it jumps back to the setjmp point of the member function that
// called libjpeg, which holds only plain data so that no destructor is
// skipped by the jump.
#include "image_files.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace zel_tool {

namespace {

// Memory libjpeg may take for one picture: the whole-image coefficient
// buffers of a progressive or multi-scan JPEG are the big part (about 3 bytes
// a pixel with halved chroma, 6 without), so a progressive 600-dpi A2 page
// fits.
constexpr long kMaxJpegMemory = 512L << 20;
// A progressive JPEG may hold any number of scans, each a pass over the
// whole picture: more than this are refused.
constexpr int kMaxScans = 500;
constexpr unsigned kMarkerMax = 0xFFFF;
constexpr unsigned char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // and its terminating 0
constexpr size_t kXmpHeaderSize = sizeof kXmpHeader;
constexpr size_t kMarkerRoom = 65533;  // bytes of data one marker holds
constexpr double kMetresPerInch = 0.0254;

struct jpeg_failure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool lenient;
    unsigned warnings;
};

void on_error(j_common_ptr cinfo) {
    jpeg_failure* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, failure->message);
    std::longjmp(failure->jump, 1);
}

// Level -1 is a warning about the data: corrupt or missing pixels. Higher
// levels are trace messages.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    jpeg_failure* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
    ++failure->warnings;
    if (failure->lenient) return;
    (*cinfo->err->format_message)(cinfo, failure->message);
    std::longjmp(failure->jump, 1);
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

void install(jpeg_failure* failure, bool lenient) {
    jpeg_std_error(&failure->manager);
    failure->manager.error_exit = on_error;
    failure->manager.emit_message = on_message;
    failure->message[0] = '\0';
    failure->lenient = lenient;
    failure->warnings = 0;
}

uint32_t ppm_of(unsigned unit, unsigned density) {
    if (unit == 1) return (uint32_t)(density / kMetresPerInch + 0.5);
    if (unit == 2) return (uint32_t)density * 100;
    return 0;
}

class jpeg_source : public row_source {
public:
    jpeg_source() {
        std::memset(&cinfo_, 0, sizeof cinfo_);
        std::memset(&progress_, 0, sizeof progress_);
    }
    ~jpeg_source() override {
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }

    std::string open(std::FILE* file, const read_limits& limits) {
        install(&failure_, limits.lenient);
        cinfo_.err = &failure_.manager;
        if (setjmp(failure_.jump)) return std::string("not a valid JPEG (") + failure_.message + ")";
        jpeg_create_decompress(&cinfo_);
        created_ = true;
        cinfo_.mem->max_memory_to_use = kMaxJpegMemory;
        progress_.progress_monitor = on_progress;
        cinfo_.progress = &progress_;
        jpeg_stdio_src(&cinfo_, file);
        jpeg_save_markers(&cinfo_, JPEG_APP0 + 1, kMarkerMax);
        jpeg_save_markers(&cinfo_, JPEG_APP0 + 2, kMarkerMax);
        jpeg_read_header(&cinfo_, TRUE);
        if (beyond_limit(cinfo_.image_width, cinfo_.image_height, limits.max_pixels)) {
            too_large_ = true;
            return std::string();
        }
        if (cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK)
            return "unsupported JPEG variant: CMYK colours";
        gray_ = cinfo_.jpeg_color_space == JCS_GRAYSCALE;
        cinfo_.out_color_space = gray_ ? JCS_GRAYSCALE : JCS_RGB;
        for (jpeg_saved_marker_ptr m = cinfo_.marker_list; m; m = m->next) {
            if (m->marker != JPEG_APP0 + 1) continue;
            if (m->data_length > sizeof kExifHeader &&
                std::memcmp(m->data, kExifHeader, sizeof kExifHeader) == 0 && meta_.exif.empty())
                meta_.exif.assign(m->data + sizeof kExifHeader, m->data + m->data_length);
            else if (m->data_length > kXmpHeaderSize &&
                     std::memcmp(m->data, kXmpHeader, kXmpHeaderSize) == 0 && meta_.xmp.empty())
                meta_.xmp.assign(reinterpret_cast<const char*>(m->data) + kXmpHeaderSize,
                                 m->data_length - kXmpHeaderSize);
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
        if (setjmp(failure_.jump)) return std::string("not a valid JPEG (") + failure_.message + ")";
        for (uint32_t k = 0; k < count;) {
            JSAMPROW row = rows + (size_t)k * stride;
            k += jpeg_read_scanlines(&cinfo_, &row, 1);
        }
        next_ += count;
        return std::string();
    }

    std::string finish() override {
        if (setjmp(failure_.jump)) return std::string("not a valid JPEG (") + failure_.message + ")";
        jpeg_finish_decompress(&cinfo_);
        if (failure_.warnings)
            info_.notes.push_back(std::to_string(failure_.warnings) +
                                  " warnings about damaged data (decoded as far as it goes)");
        return std::string();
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
};

class jpeg_sink : public row_sink {
public:
    jpeg_sink() { std::memset(&cinfo_, 0, sizeof cinfo_); }
    ~jpeg_sink() override {
        if (created_) jpeg_destroy_compress(&cinfo_);
    }

    // `notes` is filled before any libjpeg call that may jump.
    std::string open(std::FILE* file, const sink_info& info, bool write_exif, bool write_xmp,
                     int density_unit, unsigned x_density, unsigned y_density) {
        install(&failure_, false);
        cinfo_.err = &failure_.manager;
        if (setjmp(failure_.jump)) return std::string("cannot encode JPEG (") + failure_.message + ")";
        jpeg_create_compress(&cinfo_);
        created_ = true;
        jpeg_stdio_dest(&cinfo_, file);
        cinfo_.image_width = info.width;
        cinfo_.image_height = info.height;
        bool gray = info.layout == row_layout::gray;
        cinfo_.input_components = gray ? 1 : 3;
        cinfo_.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults(&cinfo_);
        jpeg_set_quality(&cinfo_, info.jpeg_quality, TRUE);
        if (density_unit) {
            cinfo_.density_unit = (UINT8)density_unit;
            cinfo_.X_density = (UINT16)x_density;
            cinfo_.Y_density = (UINT16)y_density;
        }
        jpeg_start_compress(&cinfo_, TRUE);
        const picture_meta& m = info.meta;
        if (write_exif) {
            jpeg_write_m_header(&cinfo_, JPEG_APP0 + 1,
                                (unsigned)(sizeof kExifHeader + m.exif.size()));
            for (unsigned char c : kExifHeader) jpeg_write_m_byte(&cinfo_, c);
            for (unsigned char c : m.exif) jpeg_write_m_byte(&cinfo_, c);
        }
        if (write_xmp) {
            jpeg_write_m_header(&cinfo_, JPEG_APP0 + 1, (unsigned)(kXmpHeaderSize + m.xmp.size()));
            for (size_t i = 0; i < kXmpHeaderSize; ++i) jpeg_write_m_byte(&cinfo_, kXmpHeader[i]);
            for (char c : m.xmp) jpeg_write_m_byte(&cinfo_, (unsigned char)c);
        }
        if (!m.icc.empty())
            jpeg_write_icc_profile(&cinfo_, m.icc.data(), (unsigned)m.icc.size());
        return std::string();
    }

    std::string write_rows(const unsigned char* rows, size_t stride, uint32_t count) override {
        if (setjmp(failure_.jump)) return std::string("cannot encode JPEG (") + failure_.message + ")";
        for (uint32_t k = 0; k < count; ++k) {
            JSAMPROW row = const_cast<unsigned char*>(rows + (size_t)k * stride);
            jpeg_write_scanlines(&cinfo_, &row, 1);
        }
        return std::string();
    }

    std::string finish() override {
        if (setjmp(failure_.jump)) return std::string("cannot encode JPEG (") + failure_.message + ")";
        jpeg_finish_compress(&cinfo_);
        return std::string();
    }

private:
    jpeg_compress_struct cinfo_;
    jpeg_failure failure_;
    bool created_ = false;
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
    source->set_info(std::move(info));
    *out = std::move(source);
    return std::string();
}

std::string open_jpeg_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                           std::unique_ptr<row_sink>* out) {
    if (info.width == 0 || info.height == 0)
        return "a JPEG cannot hold an image with no pixels (write a .bmp instead)";
    if (info.layout != row_layout::gray && info.layout != row_layout::rgb)
        return "a JPEG is written from gray or RGB rows only";
    if (info.width > JPEG_MAX_DIMENSION || info.height > JPEG_MAX_DIMENSION)
        return "image too large for a JPEG file (at most 65500 pixels a side)";
    const picture_meta& m = info.meta;
    bool exif = !m.exif.empty() && sizeof kExifHeader + m.exif.size() <= kMarkerRoom;
    if (!m.exif.empty() && !exif)
        notes->push_back("the EXIF data is not kept (more than one JPEG marker holds)");
    bool xmp = !m.xmp.empty() && kXmpHeaderSize + m.xmp.size() <= kMarkerRoom;
    if (!m.xmp.empty() && !xmp)
        notes->push_back("the XMP data is not kept (more than one JPEG marker holds)");
    // The resolution in dots per inch when that is exact to the pixel per
    // metre, in dots per centimetre otherwise.
    int unit = 0;
    unsigned x = 0, y = 0;
    if (m.x_ppm && m.y_ppm) {
        unsigned xi = (unsigned)(m.x_ppm * kMetresPerInch + 0.5);
        unsigned yi = (unsigned)(m.y_ppm * kMetresPerInch + 0.5);
        if (ppm_of(1, xi) == m.x_ppm && ppm_of(1, yi) == m.y_ppm) {
            unit = 1;
            x = xi;
            y = yi;
        } else {
            unit = 2;
            x = (m.x_ppm + 50) / 100;
            y = (m.y_ppm + 50) / 100;
        }
        if (x == 0 || y == 0 || x > 0xFFFF || y > 0xFFFF) {
            unit = 0;
            notes->push_back("the resolution is not kept (out of a JPEG's range)");
        }
    }
    std::unique_ptr<jpeg_sink> sink(new jpeg_sink());
    std::string reason = sink->open(file, info, exif, xmp, unit, x, y);
    if (!reason.empty()) return reason;
    *out = std::move(sink);
    return std::string();
}

}  // namespace zel_tool
