// SPDX-License-Identifier: Apache-2.0
// Step 1 of the pipeline: the input opened through its reader, and the
// bitmap handed to the library chosen from its header (and --as, --rect).
#include "enhance_pipeline.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "utf8_paths.h"

namespace zel_tool {
namespace pipeline {

std::string driver::open_input() {
    in_.reset(open_file(input_, "rb"));
    struct stat status;
    if (in_ && fstat(fileno(in_.get()), &status) == 0 && S_ISDIR(status.st_mode)) {
        in_.reset();
        errno = EISDIR;
    }
    if (!in_) {
        report_->failure = failure_kind::input_file;
        report_->system_error = errno;
        return std::string("unreadable (") + std::strerror(report_->system_error) + ")";
    }
    read_limits limits;
    limits.max_pixels = o_.max_pixels;
    limits.lenient = o_.lenient;
    limits.max_memory = o_.max_memory;
    std::string reason = open_source(in_.get(), limits, &source_);
    if (!reason.empty()) return reason;
    if (source_->info().width > 0x7FFFFFFFu || source_->info().height > 0x7FFFFFFFu)
        return "image too large";
    for (const std::string& n : source_->info().notes) note(input_, n);
    return std::string();
}

// The bitmap handed to the library: a BMP's own 24- or 32-bit pixels, the
// others as 24-bit BI_RGB bottom-up, or the format that --as names.
std::string driver::choose_format() {
    const source_info& info = source_->info();
    bool stored = info.layout == row_layout::stored;
    if (stored) {
        lib_header_ = info.dib_header;
        source_codec_.reset(new pixel_codec(info.dib_header));
    } else {
        // R,G,B rows go to the library as they are (ZEL_COMPRESSION_RGB),
        // except towards a BMP, which gets the standard B,G,R (32-bit
        // B,G,R,x when there is alpha to put beside the colours).
        pixel_format format = bgr24_format();
        if (kind_from_extension(result_.path) != file_kind::bmp)
            format.compression = ZEL_COMPRESSION_RGB;
        else if (has_alpha(info.layout))
            format.bit_count = 32;
        lib_header_ = header_block(format, info.width, info.height, false,
                                   (int32_t)info.meta.x_ppm, (int32_t)info.meta.y_ppm);
    }
    convert_ = !stored;
    if (o_.has_format) {
        BITMAPINFOHEADER h = header_in(lib_header_);
        bool top_down = o_.format.order == row_order::keep ? h.biHeight < 0
                                                            : o_.format.order == row_order::top_down;
        lib_header_ = header_block(o_.format.format, info.width, info.height, top_down,
                                   h.biXPelsPerMeter, h.biYPelsPerMeter);
        convert_ = true;
    }
    lib_codec_.reset(new pixel_codec(lib_header_));
    alpha_ = has_alpha(info.layout) || info.alpha_mask != 0;
    gray_ = is_gray(info.layout);

    BITMAPINFOHEADER h = header_in(lib_header_);
    rect_ = RECT{0, 0, (int32_t)info.width, (int32_t)info.height};
    if (o_.has_rect) {
        const RECT& r = o_.rect;
        if (!(r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom &&
              (uint64_t)r.right <= info.width && (uint64_t)r.bottom <= info.height))
            return printed("rectangle %d,%d,%d,%d does not lie inside the %lu x %lu image",
                           (int)r.left, (int)r.top, (int)r.right, (int)r.bottom,
                           (unsigned long)info.width, (unsigned long)info.height);
        rect_ = r;
    }
    out_width_ = (uint32_t)(rect_.right - rect_.left);
    out_height_ = (uint32_t)(rect_.bottom - rect_.top);
    // y counts stored rows: from the bottom of a bottom-up picture.
    first_row_ = h.biHeight < 0 ? (uint32_t)rect_.top : info.height - (uint32_t)rect_.bottom;
    out_header_ = lib_header_;
    BITMAPINFOHEADER oh = h;
    oh.biWidth = (int32_t)out_width_;
    oh.biHeight = h.biHeight < 0 ? -(int32_t)out_height_ : (int32_t)out_height_;
    oh.biSizeImage = (uint32_t)(stride_of(h.biBitCount, out_width_) * out_height_);
    std::memcpy(out_header_.data(), &oh, sizeof oh);
    lib_stride_ = (size_t)stride_of(h.biBitCount, out_width_);
    return std::string();
}

void driver::report_picture() {
    const source_info& info = source_->info();
    report_->input_format = kind_name(info.kind);
    report_->output_format = kind_name(kind_from_extension(result_.path));
    report_->width = info.width;
    report_->height = info.height;
    report_->out_width = out_width_;
    report_->out_height = out_height_;
    report_->work_width = out_width_;
    report_->work_height = out_height_;
    ZEL_PLAN plan;
    if (out_width_ && out_height_ &&
        ZEL_query(reinterpret_cast<const BITMAPINFOHEADER*>(out_header_.data()), &plan)) {
        report_->reduced = plan.reduced != 0;
        report_->work_width = plan.work_width;
        report_->work_height = plan.work_height;
    }
}

}  // namespace pipeline
}  // namespace zel_tool
