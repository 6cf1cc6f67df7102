// JPEG through libjpeg, a scanline at a time. Gray JPEGs are read as gray,
// the others as RGB; CMYK, 12-bit samples, lossless and hierarchical coding
// are refused as unsupported, in words that say which. A warning that means
// lost pixels (corrupt data, premature end of data) is an error unless the
// reader is lenient; one about a label (a JFIF version, a bad ICC marker)
// costs the label alone. Each kind of warning is one line, however often
// it occurs; libjpeg's own messages reach the user only through these lines.
//
// Every APP and COM segment is kept, in file order, for a JPEG writer, which
// copies them (a JFIF header is its own, an Adobe segment kept where its
// colour transform still applies); the profile, EXIF, XMP, resolution and
// comments are also read into the fields every format shares.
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
constexpr char kXmpExtendedHeader[] = "http://ns.adobe.com/xmp/extension/";
constexpr unsigned char kIccHeader[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr size_t kIccOverhead = 14;    // the header, a sequence number and a count
constexpr size_t kMarkerRoom = 65533;  // bytes of data one marker holds
constexpr double kMetresPerInch = 0.0254;
constexpr int kKindsMax = 8;  // kinds of warning told apart
constexpr size_t kSegmentBytesMax = 16u << 20;  // APP and COM segments kept, together

// A kind of warning, its first message and how often it came.
struct warning_kind {
    int code;
    unsigned count;
    char message[JMSG_LENGTH_MAX];
};

struct jpeg_failure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int code;  // libjpeg's message code of the error
    int parameter;
    bool lenient;
    warning_kind kinds[kKindsMax];
    int kind_count;
};

void on_error(j_common_ptr cinfo) {
    jpeg_failure* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, failure->message);
    failure->code = cinfo->err->msg_code;
    failure->parameter = cinfo->err->msg_parm.i[0];
    std::longjmp(failure->jump, 1);
}

// Warnings about a label, not about the pixels.
bool about_label(int code) { return code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC; }

// Level -1 is a warning: about the data (corrupt or missing pixels) unless
// it is about a label. Higher levels are trace messages.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    jpeg_failure* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
    int code = cinfo->err->msg_code;
    if (!failure->lenient && !about_label(code)) {
        (*cinfo->err->format_message)(cinfo, failure->message);
        failure->code = code;
        std::longjmp(failure->jump, 1);
    }
    for (int i = 0; i < failure->kind_count; ++i)
        if (failure->kinds[i].code == code) {
            ++failure->kinds[i].count;
            return;
        }
    if (failure->kind_count == kKindsMax) return;
    warning_kind& k = failure->kinds[failure->kind_count++];
    k.code = code;
    k.count = 1;
    (*cinfo->err->format_message)(cinfo, k.message);
}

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

bool starts_with(const std::vector<unsigned char>& data, const void* prefix, size_t size) {
    return data.size() >= size && std::memcmp(data.data(), prefix, size) == 0;
}

bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        size_t more = c < 0x80                ? 0
                      : c >= 0xC2 && c <= 0xDF ? 1
                      : (c & 0xF0) == 0xE0     ? 2
                      : c >= 0xF0 && c <= 0xF4 ? 3
                                               : 4;
        if (more == 4 || (more && i + more >= s.size())) return false;
        for (size_t k = 1; k <= more; ++k)
            if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

// A comment segment as text: UTF-8 as it stands, other bytes as Latin-1;
// a trailing NUL, which some writers add, dropped.
std::string comment_text(const std::vector<unsigned char>& data) {
    size_t size = data.size();
    while (size && data[size - 1] == 0) --size;
    std::string raw(data.begin(), data.begin() + (long)size);
    if (valid_utf8(raw)) return raw;
    std::string out;
    for (unsigned char c : raw) {
        if (c < 0x80) {
            out.push_back((char)c);
        } else {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A text entry as a comment: a "Comment" as it stands, others with their
// keyword in front.
std::string comment_of(const text_entry& e) {
    if (e.keyword == "Comment") return e.text;
    return e.keyword + ": " + e.text;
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
    failure->code = 0;
    failure->parameter = 0;
    failure->kind_count = 0;
}

uint32_t ppm_of(unsigned unit, unsigned density) {
    if (unit == 1) return (uint32_t)(density / kMetresPerInch + 0.5);
    if (unit == 2) return (uint32_t)density * 100;
    return 0;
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

// What a JPEG writer copies of a JPEG's segments, and what it writes from
// the shared fields because no segment holds it as it stands.
struct segment_plan {
    std::vector<const picture_meta::jpeg_segment*> copied;
    bool exif = false, xmp = false, icc = false;  // written from the fields
    std::vector<std::string> comments;            // text entries no COM segment holds
};

// The segments copied: every one but the JFIF header (libjpeg writes its
// own, with the resolution), an Adobe segment whose colour transform does
// not describe the output's coding, and EXIF, XMP (with its extension) and
// profile segments that no longer hold what the fields hold.
segment_plan plan_segments(const picture_meta& m, bool gray, std::vector<std::string>* notes) {
    segment_plan plan;
    std::vector<unsigned char> icc;
    bool icc_in_segments = false, exif_kept = false, xmp_kept = false;
    for (const picture_meta::jpeg_segment& s : m.jpeg_segments) {
        if (s.marker == JPEG_APP0 + 2 && starts_with(s.data, kIccHeader, sizeof kIccHeader) &&
            s.data.size() >= kIccOverhead) {
            icc_in_segments = true;
            icc.insert(icc.end(), s.data.begin() + (long)kIccOverhead, s.data.end());
        }
        if (s.marker == JPEG_APP0 + 1 && starts_with(s.data, kExifHeader, sizeof kExifHeader) &&
            std::equal(s.data.begin() + sizeof kExifHeader, s.data.end(), m.exif.begin(),
                       m.exif.end()))
            exif_kept = true;
        if (s.marker == JPEG_APP0 + 1 && starts_with(s.data, kXmpHeader, kXmpHeaderSize) &&
            s.data.size() - kXmpHeaderSize == m.xmp.size() &&
            std::equal(m.xmp.begin(), m.xmp.end(), s.data.begin() + (long)kXmpHeaderSize))
            xmp_kept = true;
    }
    bool icc_kept = icc_in_segments && icc == m.icc;
    std::vector<bool> said(m.text.size(), false);
    for (const picture_meta::jpeg_segment& s : m.jpeg_segments) {
        const std::vector<unsigned char>& d = s.data;
        if (s.marker == JPEG_APP0 && starts_with(d, "JFIF", 5)) {
            if (d.size() >= 14 && d[12] && d[13])
                notes->push_back(
                    "the JFIF thumbnail is not kept (it shows the picture unenhanced)");
            continue;
        }
        if (s.marker == JPEG_APP0 + 14 && starts_with(d, "Adobe", 5)) {
            // Transform 0: no colour conversion (right for gray), 1: YCbCr.
            unsigned want = gray ? 0 : 1;
            if (d.size() < 12 || d[11] != want) {
                notes->push_back("the Adobe APP14 segment is not kept (its colour transform "
                                 "does not describe the output's coding)");
                continue;
            }
        }
        if (s.marker == JPEG_APP0 + 1 && starts_with(d, kExifHeader, sizeof kExifHeader) &&
            !exif_kept)
            continue;
        if (s.marker == JPEG_APP0 + 1 && !xmp_kept &&
            (starts_with(d, kXmpHeader, kXmpHeaderSize) ||
             starts_with(d, kXmpExtendedHeader, sizeof kXmpExtendedHeader)))
            continue;
        if (s.marker == JPEG_APP0 + 2 && starts_with(d, kIccHeader, sizeof kIccHeader) && !icc_kept)
            continue;
        if (s.marker == JPEG_COM) {
            std::string text = comment_text(d);
            for (size_t i = 0; i < m.text.size(); ++i)
                if (!said[i] && m.text[i].keyword == "Comment" && m.text[i].text == text) {
                    said[i] = true;
                    break;
                }
        }
        plan.copied.push_back(&s);
    }
    plan.exif = !m.exif.empty() && !exif_kept;
    plan.xmp = !m.xmp.empty() && !xmp_kept;
    plan.icc = !m.icc.empty() && !icc_kept;
    for (size_t i = 0; i < m.text.size(); ++i) {
        if (said[i]) continue;
        std::string c = comment_of(m.text[i]);
        if (c.size() > kMarkerRoom)
            notes->push_back("a text entry of more than 64 KB is not kept (a JPEG comment holds "
                             "less)");
        else
            plan.comments.push_back(std::move(c));
    }
    return plan;
}

class jpeg_sink : public row_sink {
public:
    jpeg_sink() { std::memset(&cinfo_, 0, sizeof cinfo_); }
    ~jpeg_sink() override {
        if (created_) jpeg_destroy_compress(&cinfo_);
    }

    // `notes` is filled before any libjpeg call that may jump.
    std::string open(std::FILE* file, const sink_info& info, const segment_plan& plan,
                     bool write_exif, bool write_xmp, int density_unit, unsigned x_density,
                     unsigned y_density) {
        std::memset(&failure_, 0, sizeof failure_);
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
        if (density_unit >= 0) {
            cinfo_.density_unit = (UINT8)density_unit;
            cinfo_.X_density = (UINT16)x_density;
            cinfo_.Y_density = (UINT16)y_density;
        }
        jpeg_start_compress(&cinfo_, TRUE);
        const picture_meta& m = info.meta;
        for (const picture_meta::jpeg_segment* s : plan.copied)
            jpeg_write_marker(&cinfo_, s->marker, s->data.data(), (unsigned)s->data.size());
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
        if (plan.icc) jpeg_write_icc_profile(&cinfo_, m.icc.data(), (unsigned)m.icc.size());
        for (const std::string& c : plan.comments)
            jpeg_write_marker(&cinfo_, JPEG_COM, reinterpret_cast<const JOCTET*>(c.data()),
                              (unsigned)c.size());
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
    source->tell_early_warnings(&info.notes);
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
    name_what_is_not_held(m, "a JPEG", false, true, notes);
    segment_plan plan = plan_segments(m, info.layout == row_layout::gray, notes);
    bool exif = plan.exif && sizeof kExifHeader + m.exif.size() <= kMarkerRoom;
    if (plan.exif && !exif)
        notes->push_back("the EXIF data is not kept (more than one JPEG marker holds)");
    bool xmp = plan.xmp && kXmpHeaderSize + m.xmp.size() <= kMarkerRoom;
    if (plan.xmp && !xmp)
        notes->push_back("the XMP data is not kept (more than one JPEG marker holds)");
    // The resolution in dots per inch when that is exact to the pixel per
    // metre, in dots per centimetre otherwise; an aspect ratio without a
    // unit. -1: libjpeg's default (1:1 without a unit).
    int unit = -1;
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
            unit = -1;
            notes->push_back("the resolution is not kept (out of a JPEG's range)");
        }
    } else if (m.aspect_x && m.aspect_y) {
        uint32_t a = m.aspect_x, b = m.aspect_y;
        for (uint32_t p = a, q = b; q;) {  // reduced by their greatest common divisor
            uint32_t r = p % q;
            p = q;
            q = r;
            if (!q) {
                a /= p;
                b /= p;
            }
        }
        if (a <= 0xFFFF && b <= 0xFFFF) {
            unit = 0;
            x = a;
            y = b;
        } else {
            notes->push_back("the pixel aspect ratio is not kept (out of a JPEG's range)");
        }
    }
    std::unique_ptr<jpeg_sink> sink(new jpeg_sink());
    std::string reason = sink->open(file, info, plan, exif, xmp, unit, x, y);
    if (!reason.empty()) return reason;
    *out = std::move(sink);
    return std::string();
}

}  // namespace zel_tool
