// SPDX-License-Identifier: Apache-2.0
// JPEG written through libjpeg, a scanline at a time, from gray or RGB
// rows at the quality asked for. A JPEG source's APP and COM segments are
// copied (a JFIF header is libjpeg's own, an Adobe segment kept where its
// colour transform still applies); the profile, EXIF, XMP and text that no
// copied segment holds are written from the fields every format shares, the
// resolution as the JFIF density.
#include "image_files.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "jpeg_common.h"

namespace zel_tool {

namespace {

using namespace jpeg_io;

// keyword in front.
std::string comment_of(const text_entry& e) {
    if (e.keyword == "Comment") return e.text;
    return e.keyword + ": " + e.text;
}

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
    // metre, otherwise in whichever unit holds it nearer (JFIF densities are
    // whole numbers: 96 dpi stored as 37.79 pixels per centimetre is 96 dots
    // per inch, not 38 per centimetre, which would be 96.5 dpi); an aspect
    // ratio without a unit. -1: libjpeg's default (1:1 without a unit).
    int unit = -1;
    unsigned x = 0, y = 0;
    if (m.x_ppm && m.y_ppm) {
        unsigned xi = (unsigned)(m.x_ppm * kMetresPerInch + 0.5);
        unsigned yi = (unsigned)(m.y_ppm * kMetresPerInch + 0.5);
        unsigned xc = (m.x_ppm + 50) / 100;
        unsigned yc = (m.y_ppm + 50) / 100;
        double inch_error = std::fabs(xi / kMetresPerInch - m.x_ppm) +
                            std::fabs(yi / kMetresPerInch - m.y_ppm);
        double cm_error = std::fabs(xc * 100.0 - m.x_ppm) + std::fabs(yc * 100.0 - m.y_ppm);
        bool exact = ppm_of(1, xi) == m.x_ppm && ppm_of(1, yi) == m.y_ppm;
        if (exact || inch_error < cm_error) {
            unit = 1;
            x = xi;
            y = yi;
        } else {
            unit = 2;
            x = xc;
            y = yc;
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
