// SPDX-License-Identifier: Apache-2.0
// Step 2 of the pipeline: what each output holds of the input (its layout,
// its metadata, what it cannot keep, named), the picture's working memory
// counted against the budget before any of it is taken, then the output
// files opened.
#include "enhance_pipeline.h"

#include <cstring>

namespace zel_tool {
namespace pipeline {

namespace {

// Rows in a band of rows of `row_bytes` bytes: about kBandBytes, one row at
// least, kBandRowsMax at most, and no more than the picture has.
uint32_t band_rows_for(uint64_t row_bytes, uint32_t height) {
    uint64_t rows = kBandBytes / (row_bytes ? row_bytes : 1);
    if (rows < 1) rows = 1;
    if (rows > kBandRowsMax) rows = kBandRowsMax;
    if (rows > height) rows = height;
    return (uint32_t)rows;
}

// Bands waiting for the encoder: kQueuedBands, fewer when bands are large.
size_t queued_bands_for(uint64_t band_bytes) {
    uint64_t bands = kQueuedBytes / (band_bytes ? band_bytes : 1);
    if (bands < 1) bands = 1;
    return bands > kQueuedBands ? kQueuedBands : (size_t)bands;
}

}  // namespace

sink_info driver::plan_output(output* out, uint32_t width, uint32_t height, row_layout layout,
                              const std::vector<unsigned char>& stored_header,
                              const picture_meta& meta, uint32_t alpha_mask,
                              const tiff_fields* tiff) {
    out->kind = kind_from_extension(out->path);
    out->layout = layout;
    sink_info s;
    s.width = width;
    s.height = height;
    s.layout = layout;
    s.dib_header = stored_header;
    s.alpha_mask = alpha_mask;
    s.meta = meta;
    s.png_level = o_.png_level;
    s.jpeg_quality = o_.jpeg_quality;
    s.quality = o_.quality;
    if (tiff) s.tiff = *tiff;
    s.tiff_compression = o_.tiff_compression;
    if (layout == row_layout::stored) out->stored.reset(new pixel_codec(stored_header));
    size_t row = layout == row_layout::stored
                     ? (size_t)width * out->stored->bytes_per_pixel()
                     : (size_t)width * channels_of(layout);
    out->stride = row ? row : 1;
    return s;
}

std::string driver::open_output(output* out, const sink_info& s) {
    out->band.assign(out->stride * out_rows_, 0);
    std::vector<std::string> notes;
    std::string reason;
    if (out->sink) {  // the next page of a file that holds several
        reason = out->sink->next_page(s, &notes);
        for (const std::string& n : notes) note(out->path, n);
        return reason;
    }
    reason = out->file.open(out->path);
    if (!reason.empty()) {
        report_->failure = failure_kind::output_file;
        report_->system_error = out->file.error_number();
        return reason;
    }
    reason = open_sink(out->file.file(), out->kind, s, &notes, &out->sink);
    for (const std::string& n : notes) note(out->path, n);
    return reason;
}

void driver::verbose_lines() {
    const source_info& info = source_->info();
    BITMAPINFOHEADER h = header_in(lib_header_);
    std::vector<std::string>& v = report_->notes;
    v.push_back(printed("input:  %s (%s), %lu x %lu", input_.c_str(), kind_name(info.kind),
                        (unsigned long)info.width, (unsigned long)info.height));
    v.push_back(printed("bitmap: %s, stride %llu bytes", describe_block(lib_header_).c_str(),
                        (unsigned long long)stride_of(h.biBitCount, info.width)));
    v.push_back(std::string("call:   ") + entry_point_name(o_.entry));
    if (o_.has_rect)
        v.push_back(printed("region: %d,%d,%d,%d (%lu x %lu)", (int)rect_.left, (int)rect_.top,
                            (int)rect_.right, (int)rect_.bottom, (unsigned long)out_width_,
                            (unsigned long)out_height_));
    // What the library will do, as it tells any caller: the size at which it
    // enhances the bitmap and the vector kernels it runs.
    ZEL_PLAN plan;
    if (!ZEL_query(reinterpret_cast<const BITMAPINFOHEADER*>(out_header_.data()), &plan)) {
        v.push_back("path:   none, the library rejects this bitmap");
        return;
    }
    if (plan.reduced)
        v.push_back(printed("path:   reduced, enhanced at %lu x %lu and carried back to %lu x %lu",
                            (unsigned long)plan.work_width, (unsigned long)plan.work_height,
                            (unsigned long)plan.width, (unsigned long)plan.height));
    else
        v.push_back(printed("path:   full resolution, %lu x %lu", (unsigned long)plan.width,
                            (unsigned long)plan.height));
    v.push_back(std::string("kernels: ") + ZEL_kernels_name(plan.kernels));
    if (o_.entry == entry_point::stream)
        v.push_back(printed("stream: %lu rows held at most, %llu bytes",
                            (unsigned long)plan.stream_rows,
                            (unsigned long long)plan.stream_bytes));
}

uint32_t driver::bmp_alpha_mask(const char** why) {
    const source_info& info = source_->info();
    BITMAPINFOHEADER h = header_in(out_header_);
    if (h.biBitCount == 32 && !convert_ && info.alpha_mask != 0) {
        // A 32-bit BMP's own format: its alpha bits go back where they were.
        carry_bits_ = true;
        return info.alpha_mask;
    }
    // Otherwise 8-bit alpha in the top byte, where the format leaves it free.
    uint32_t colour = 0x00FFFFFFu;
    if (h.biCompression == BI_BITFIELDS && out_header_.size() >= 52) {
        colour = 0;
        for (int c = 0; c < 3; ++c) colour |= word_at(out_header_.data() + 40 + 4 * c);
    }
    if (h.biBitCount == 32 && (colour & 0xFF000000u) == 0) return 0xFF000000u;
    *why = "the pixel format chosen with --as has no room for it";
    return 0;
}

// What a picture holds while it is enhanced, all of it counted from the
// headers before the first of it is allocated:
//   the reader        its codec's rows, or the whole picture where it keeps
//                     it (source_info::held_bytes), its band of rows and the
//                     driver's copy of that band
//   the library       streamed: the stream (ZEL_PLAN.stream_bytes, all of it
//                     allocated at open), a band of rows pushed and a band
//                     taken; --api alloc, ex, ex2: the whole bitmap, its
//                     result and the library's row engine (at most a
//                     stream's bytes)
//   each output       the bands waiting for the encoder, the one being
//                     written, the one being filled and a copy a sink may
//                     make of a band (the BMP sink's padded rows), and its
//                     codec's buffers (sink_held_bytes)
//   side data         the alpha (and for --compare the input's colours) of
//                     each row between its reading and its result: the rows
//                     a stream holds and a band, or the whole picture when
//                     the library takes it whole
// Bands are about kBandBytes, so a picture one row of which is large takes
// few rows at a time: the total grows with the width but stays a small
// multiple of one row. A picture with no rows takes none of it.
uint64_t driver::working_bytes(const sink_info& result, const sink_info* compare) {
    const source_info& info = source_->info();
    const uint64_t source_row = source_->row_bytes();
    uint64_t widest_out = result_.stride > lib_stride_ ? result_.stride : lib_stride_;
    if (compare && compare_.stride > widest_out) widest_out = compare_.stride;
    const uint64_t widest_in = source_row > lib_stride_ ? source_row : lib_stride_;
    const bool streamed = o_.entry == entry_point::stream;
    in_rows_ = streamed ? band_rows_for(widest_in, info.height) : (info.height ? 1 : 0);
    out_rows_ = band_rows_for(widest_out, out_height_);
    uint64_t widest_band = (uint64_t)result_.stride * out_rows_;
    if (compare && compare_.stride * out_rows_ > widest_band) widest_band = compare_.stride * out_rows_;
    writer_.set_limit(queued_bands_for(widest_band));

    uint64_t total = info.held_bytes + 2 * source_row * in_rows_;
    ZEL_PLAN plan;
    std::memset(&plan, 0, sizeof plan);
    const std::vector<unsigned char>& engine_header = streamed ? out_header_ : lib_header_;
    if (out_width_ && out_height_)
        ZEL_query(reinterpret_cast<const BITMAPINFOHEADER*>(engine_header.data()), &plan);
    total += plan.stream_bytes;
    uint64_t side_rows = 0;
    if (streamed) {
        total += (uint64_t)lib_stride_ * (in_rows_ + out_rows_);
        side_rows = (uint64_t)plan.stream_rows + in_rows_;
    } else {
        BITMAPINFOHEADER h = header_in(lib_header_);
        const uint64_t whole = stride_of(h.biBitCount, info.width) * info.height;
        const uint64_t result_bits = o_.entry == entry_point::ex2
                                         ? (uint64_t)lib_stride_ * out_height_
                                         : whole + (o_.entry == entry_point::alloc ? 40 : 0);
        total += whole + stride_of(h.biBitCount, info.width) + result_bits;
        side_rows = out_height_;
    }
    if (info.height)  // an R,G,B row
        total += 3 * (uint64_t)(info.width > out_width_ ? info.width : out_width_);
    const uint64_t bands_held = writer_.limit() + 3;
    const bool rows_out = out_height_ > 0;
    // A sink that encodes a whole picture holds the picture while the rows
    // arrive and takes its encoder's memory only in finish(), after the last
    // row, when a reader that lets its picture go then no longer holds it.
    uint64_t at_finish = 0;
    if (rows_out) {
        const uint64_t picture = sink_picture_bytes(result_.kind, result);
        total += picture;
        at_finish += sink_held_bytes(result_.kind, result) - picture;
        if (compare) {
            const uint64_t compare_picture = sink_picture_bytes(compare_.kind, *compare);
            total += compare_picture;
            at_finish += sink_held_bytes(compare_.kind, *compare) - compare_picture;
        }
    }
    const uint64_t released = info.held_released_at_end ? info.held_bytes : 0;
    if (at_finish > released) total += at_finish - released;
    total += (uint64_t)result_.stride * out_rows_ * bands_held;
    uint64_t side = 0;
    if (carry_bits_) side += 4 * (uint64_t)out_width_;
    else if (alpha_) side += out_width_;
    if (compare) {
        side += 3 * (uint64_t)out_width_;
        total += (uint64_t)compare_.stride * out_rows_ * bands_held +
                 (rows_out ? compare_.stride : 0);  // and a joined row
    }
    if (side) total += side_rows * (side + kSideRowOverhead);
    return total;
}

// The result's layout (what the output format holds of the input's), its
// sink's description and the --compare picture's; then the working memory
// of the picture against the budget, before any of it is taken.
std::string driver::plan_outputs(sink_info* result_sink, sink_info* compare_sink) {
    const picture_meta& meta = source_->info().meta;
    file_kind kind = kind_from_extension(result_.path);
    row_layout layout = row_layout::stored;
    const char* no_alpha = nullptr;
    if (kind == file_kind::bmp) {
        if (gray_ && !alpha_ && !o_.has_format) layout = row_layout::gray;
        if (alpha_) out_alpha_mask_ = bmp_alpha_mask(&no_alpha);
    } else if (kind == file_kind::jpeg) {
        layout = gray_ ? row_layout::gray : row_layout::rgb;
        if (alpha_) no_alpha = "a JPEG cannot hold one";
    } else {
        layout = gray_ ? (alpha_ ? row_layout::gray_alpha : row_layout::gray)
                       : (alpha_ ? row_layout::rgba : row_layout::rgb);
    }
    if (no_alpha) note(result_.path, std::string("the alpha channel is not kept (") + no_alpha + ")");
    std::string tiff_only = tiff_only_fields(source_->info().tiff);
    if (kind != file_kind::tiff && !tiff_only.empty())
        note(result_.path, std::string("TIFF fields not kept (a ") + kind_name(kind) +
                               " has no place for them): " + tiff_only);
    if (meta.cicp.present && !describes_srgb(meta.cicp) && meta.icc.empty() &&
        !(meta.cicp.primaries == 2 && meta.cicp.transfer == 2) &&
        kind != file_kind::png && kind != file_kind::heif && kind != file_kind::avif)
        note(result_.path, printed("the colour description (nclx: primaries %u, transfer %u) is "
                                   "not kept (a %s has no place for it)",
                                   (unsigned)meta.cicp.primaries, (unsigned)meta.cicp.transfer,
                                   kind_name(kind)));
    *result_sink = plan_output(&result_, out_width_, out_height_, layout, out_header_, meta,
                               out_alpha_mask_, &source_->info().tiff);
    if (comparing_) {
        uint32_t width = 2 * out_width_ + kCompareGap;
        file_kind ck = kind_from_extension(compare_.path);
        *compare_sink = plan_output(&compare_, width, out_height_,
                                    ck == file_kind::bmp ? row_layout::stored : row_layout::rgb,
                                    header_block(bgr24_format(), width, out_height_, false),
                                    picture_meta());
    }
    needed_ = working_bytes(*result_sink, comparing_ ? compare_sink : nullptr);
    report_->memory_bytes = needed_;
    if (o_.verbose)
        report_->notes.push_back(printed("memory: %llu bytes (%.1f MiB) of working memory, the budget %s",
                                         (unsigned long long)needed_, (double)needed_ / 1048576.0,
                                         o_.max_memory ? printed("%.1f MiB", (double)o_.max_memory /
                                                                                 1048576.0).c_str()
                                                       : "unlimited"));
    if (o_.max_memory && needed_ > o_.max_memory) return memory_reason(needed_, o_.max_memory);
    return std::string();
}

std::string driver::open_outputs(const sink_info& result_sink, const sink_info& compare_sink,
                                 std::string* failed_file) {
    *failed_file = result_.path;
    std::string reason = open_output(&result_, result_sink);
    if (!reason.empty()) return reason;
    if (comparing_) {
        *failed_file = compare_.path;
        reason = open_output(&compare_, compare_sink);
        if (!reason.empty()) return reason;
    }
    return std::string();
}

}  // namespace pipeline
}  // namespace zel_tool
