// SPDX-License-Identifier: Apache-2.0
// Step 3 of the pipeline: rows read from the source in bands, converted
// for the library, enhanced, and every finished row converted to each
// output's layout and handed to the band writer.
#include "enhance_pipeline.h"

#include <chrono>
#include <cstring>

namespace zel_tool {
namespace pipeline {

// Carries rows from the source through the enhancing library into the output band, by one of two
// paths. stream_rows() alternates between pushing rows from read_band() and taking finished ones
// for emit(); whole_bitmap() collects the full picture, makes one library call and then emits.
// Both advance next_row_, the count of source rows consumed. They also share pending_, a queue
// where read_band() leaves the alpha or input colours that emit() later joins to the finished row.
// The queue matches by position alone, so rows must be emitted in the order they were read. A
// partly filled last band is still in result_ or compare_ when these functions return.
std::string driver::read_band(uint32_t count, unsigned char* lib, size_t lib_stride,
                              uint32_t left, uint32_t width, bool whole, uint32_t* converted) {
    size_t row_bytes = source_->row_bytes();
    size_t stride = row_bytes ? row_bytes : 1;
    if (source_band_.size() < stride * count) source_band_.resize(stride * count);
    std::string reason = source_->read_rows(source_band_.data(), stride, count);
    if (!reason.empty()) return reason;
    *converted = 0;
    const source_info& info = source_->info();
    bool side_data = alpha_ || comparing_;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t r = next_row_ + k;
        bool inside = r >= first_row_ && r < first_row_ + out_height_;
        // Rows outside the rectangle are still read and counted, because the source is consumed in
        // order; they are converted only when whole_bitmap() asks for full rows.
        if (!inside && !whole) continue;
        const unsigned char* row = source_band_.data() + k * stride;
        unsigned char* to = lib + (size_t)*converted * lib_stride;
        if (convert_) {
            rgb_row_.resize((size_t)width * 3);
            row_to_rgb(info, source_codec_.get(), row, left, width, rgb_row_.data());
            lib_codec_->from_rgb(rgb_row_.data(), width, to);
        } else {
            unsigned bpp = source_codec_->bytes_per_pixel();
            std::memcpy(to, row + (size_t)left * bpp, (size_t)width * bpp);
        }
        ++*converted;
        if (!inside || !side_data) continue;
        pending_row side;
        // Side data is cut at the rectangle's own left edge: the parameter is 0 when
        // whole_bitmap() asks for full rows, while emit() still handles rectangle-wide ones.
        uint32_t left = (uint32_t)rect_.left;
        if (comparing_) {
            side.rgb.resize((size_t)out_width_ * 3);
            row_to_rgb(info, source_codec_.get(), row, left, out_width_, side.rgb.data());
        }
        if (alpha_ && !carry_bits_) {
            side.alpha.resize(out_width_);
            row_alpha(info, row, left, out_width_, side.alpha.data());
        }
        if (carry_bits_) {
            // The mask in the byte order of a little-endian pixel word: 0xFF000000 becomes 0, 0,
            // 0, 255, so only the fourth byte of each pixel is kept.
            const unsigned char mask[4] = {
                (unsigned char)info.alpha_mask, (unsigned char)(info.alpha_mask >> 8),
                (unsigned char)(info.alpha_mask >> 16), (unsigned char)(info.alpha_mask >> 24)};
            size_t bytes = (size_t)out_width_ * 4;
            side.bits.resize(bytes);
            const unsigned char* p = row + (size_t)left * 4;
            for (size_t i = 0; i < bytes; i += 4)
                for (int k = 0; k < 4; ++k) side.bits[i + k] = p[i + k] & mask[k];
        }
        // One entry per row inside the rectangle, pushed under the same condition with which
        // emit() pops; if the two differed, the queue would fall out of step.
        pending_.push_back(std::move(side));
    }
    next_row_ += count;
    return std::string();
}

// Each row goes into the next free slot of result_.band and, when comparing, of compare_.band as
// well. A band is flushed as soon as it holds out_rows_ rows, before the next row needs a slot. An
// error from flush() ends the call with the remaining rows unprocessed.
std::string driver::emit(const unsigned char* rows, ptrdiff_t stride, uint32_t count,
                         std::string* failed_file) {
    for (uint32_t k = 0; k < count; ++k) {
        const unsigned char* row = rows + k * stride;
        pending_row side;
        if (alpha_ || comparing_) {
            side = std::move(pending_.front());
            pending_.pop_front();
        }
        // rgb_row_ is shared with read_band(), which may have left it at the full source width. It
        // must be exactly one output row here, since copies below take rgb_row_.size() bytes.
        rgb_row_.resize((size_t)out_width_ * 3);
        bool need_rgb = result_.layout != row_layout::stored || comparing_;
        if (need_rgb) lib_codec_->to_rgb(row, out_width_, rgb_row_.data());
        unsigned char* to = result_.band.data() + result_.rows * result_.stride;
        switch (result_.layout) {
            case row_layout::stored:
                std::memcpy(to, row, (size_t)out_width_ * result_.stored->bytes_per_pixel());
                if (gray_ && !o_.has_format && result_.stored->bytes_per_pixel() == 4) {
                    // B,G,R,x pixels of a gray picture: the gray is green.
                    for (uint32_t x = 0; x < out_width_; ++x)
                        to[4 * x] = to[4 * x + 2] = to[4 * x + 1];
                }
                // The library wrote the alpha's bits as 0: they are put in.
                if (carry_bits_) {
                    const unsigned char* bits = side.bits.data();
                    // OR is enough because the bits do not overlap: read_band() masked these to
                    // the alpha, and the library left those positions 0.
                    for (size_t i = 0; i < side.bits.size(); ++i) to[i] |= bits[i];
                } else if (out_alpha_mask_ != 0) {  // 0xFF000000: the fourth byte
                    for (uint32_t x = 0; x < out_width_; ++x) to[4 * x + 3] = side.alpha[x];
                }
                break;
            case row_layout::gray:
                // Gray is read back from the middle channel: pixel 2 comes from byte 7 of the
                // R,G,B row.
                for (uint32_t x = 0; x < out_width_; ++x) to[x] = rgb_row_[3 * x + 1];
                break;
            case row_layout::gray_alpha:
                for (uint32_t x = 0; x < out_width_; ++x) {
                    to[2 * x] = rgb_row_[3 * x + 1];
                    to[2 * x + 1] = side.alpha[x];
                }
                break;
            case row_layout::rgb:
                std::memcpy(to, rgb_row_.data(), rgb_row_.size());
                break;
            case row_layout::rgba:
                for (uint32_t x = 0; x < out_width_; ++x) {
                    std::memcpy(to + 4 * x, &rgb_row_[3 * x], 3);
                    to[4 * x + 3] = side.alpha[x];
                }
                break;
        }
        if (++result_.rows == out_rows_) {
            std::string reason = flush(&result_, failed_file);
            if (!reason.empty()) return reason;
        }
        if (!comparing_) continue;
        // Input, a white gap and the output, side by side.
        std::vector<unsigned char> both((size_t)(2 * out_width_ + kCompareGap) * 3, 255);
        if (gray_) {
            // The gray result is the green channel.
            for (uint32_t x = 0; x < out_width_; ++x)
                rgb_row_[3 * x] = rgb_row_[3 * x + 2] = rgb_row_[3 * x + 1];
        }
        // With a width of 100 and a gap of g pixels, the input fills pixels 0 to 99 and the output
        // starts at pixel 100 + g; the gap keeps the 255 it was filled with.
        std::memcpy(both.data(), side.rgb.data(), side.rgb.size());
        std::memcpy(both.data() + (size_t)(out_width_ + kCompareGap) * 3, rgb_row_.data(),
                    rgb_row_.size());
        unsigned char* c = compare_.band.data() + compare_.rows * compare_.stride;
        if (compare_.layout == row_layout::stored)
            compare_.stored->from_rgb(both.data(), 2 * out_width_ + kCompareGap, c);
        else
            std::memcpy(c, both.data(), both.size());
        if (++compare_.rows == out_rows_) {
            std::string reason = flush(&compare_, failed_file);
            if (!reason.empty()) return reason;
        }
    }
    return std::string();
}

std::string driver::stream_rows(std::string* failed_file) {
    const source_info& info = source_->info();
    const uint32_t band_rows = in_rows_;
    std::vector<unsigned char> in_band(lib_stride_ * band_rows + 1);
    std::vector<unsigned char> out_band(lib_stride_ * out_rows_ + 1);
    // An empty rectangle never reaches the library: no stream is opened and finished starts out
    // true, but the loop below still reads the source to its end.
    bool empty = out_width_ == 0 || out_height_ == 0;

    ZEL_STREAM* raw = nullptr;
    if (!empty) {
        auto start = std::chrono::steady_clock::now();
        int status = ZEL_stream_open(reinterpret_cast<const BITMAPINFOHEADER*>(out_header_.data()),
                                     &raw);
        library_ms_ += std::chrono::duration<double, std::milli>(
                           std::chrono::steady_clock::now() - start).count();
        if (status == ZEL_STREAM_E_MEMORY) return "out of memory (for the band API's stream)";
        if (status != ZEL_STREAM_OK)
            return "rejected by the library (ZEL_stream_open failed on " +
                   describe_block(out_header_) + ")";
    }
    std::unique_ptr<ZEL_STREAM, stream_closer> stream(raw);
    bool finished = empty;
    // Takes every finished row and writes it out.
    auto take = [&]() -> std::string {
        for (;;) {
            uint32_t taken = 0;
            auto start = std::chrono::steady_clock::now();
            int status = ZEL_stream_take(stream.get(), out_band.data(), (ptrdiff_t)lib_stride_,
                                         out_rows_, &taken);
            library_ms_ += std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - start).count();
            if (status < 0) return printed("the band API failed (status %d)", status);
            // Emitted before the status is examined, so that rows delivered along with
            // ZEL_STREAM_FINISHED are not lost.
            std::string reason = emit(out_band.data(), (ptrdiff_t)lib_stride_, taken, failed_file);
            if (!reason.empty()) return reason;
            if (status == ZEL_STREAM_FINISHED) finished = true;
            // Another round follows only when the status is OK and at least one row came;
            // otherwise control goes back to the caller, which can push more.
            if (status != ZEL_STREAM_OK || taken == 0) return std::string();
        }
    };
    while (next_row_ < info.height) {
        // The last band may be shorter: 1000 rows in bands of 256 are read as 256, 256, 256 and
        // 232.
        uint32_t count = info.height - next_row_ < band_rows ? info.height - next_row_ : band_rows;
        uint32_t converted = 0;
        std::string reason = read_band(count, in_band.data(), lib_stride_, (uint32_t)rect_.left,
                                       out_width_, false, &converted);
        if (!reason.empty()) return reason;
        if (empty) {
            reason = emit(in_band.data(), (ptrdiff_t)lib_stride_, converted, failed_file);
            if (!reason.empty()) return reason;
            continue;
        }
        // A push may accept only some of the rows. Finished ones are taken after each push, and
        // the next push resumes at the first row not accepted: with 40 rows and 16 accepted, at
        // row 16.
        for (uint32_t pushed = 0; pushed < converted;) {
            uint32_t accepted = 0;
            auto start = std::chrono::steady_clock::now();
            int status = ZEL_stream_push(stream.get(), in_band.data() + pushed * lib_stride_,
                                         (ptrdiff_t)lib_stride_, converted - pushed, &accepted);
            library_ms_ += std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - start).count();
            if (status < 0) return printed("the band API failed (status %d)", status);
            pushed += accepted;
            reason = take();
            if (!reason.empty()) return reason;
        }
    }
    // If no take has reported the end yet, one more is made after the last push. A stream that is
    // still unfinished then is an error, not a short picture.
    if (!finished) {
        std::string reason = take();
        if (!reason.empty()) return reason;
    }
    if (!finished) return "the band API did not finish the picture";
    return std::string();
}

// A pointer the library accepts for a buffer that may have no bytes.
unsigned char* data_or_dummy(std::vector<unsigned char>& v) {
    // data() of an empty vector may be null, so a picture without bytes passes this address
    // instead.
    static unsigned char dummy[4];
    return v.empty() ? dummy : v.data();
}

// Serves the entry points that take the whole bitmap in memory. Source rows are converted at full
// width, also outside the rectangle, while the result is walked as out_height_ rows of lib_stride_
// bytes.
std::string driver::whole_bitmap(std::string* failed_file) {
    const source_info& info = source_->info();
    BITMAPINFOHEADER h = header_in(lib_header_);
    size_t stride = (size_t)stride_of(h.biBitCount, info.width);
    // The whole bitmap, in its row order.
    std::vector<unsigned char> bits(stride * info.height);
    std::vector<unsigned char> row(stride + 1);
    for (uint32_t r = 0; r < info.height; ++r) {
        uint32_t converted = 0;
        std::string reason = read_band(1, row.data(), stride, 0, info.width, true, &converted);
        if (!reason.empty()) return reason;
        // Source rows come top first, but a positive biHeight means the bottom row is stored
        // first: in a picture of 4 rows, row 0 goes to slot 3.
        size_t stored = h.biHeight < 0 ? r : info.height - 1 - r;
        std::memcpy(bits.data() + stored * stride, row.data(), stride);
    }

    const BITMAPINFOHEADER* header = reinterpret_cast<const BITMAPINFOHEADER*>(lib_header_.data());
    std::vector<unsigned char> out_bits;
    std::vector<unsigned char> block_header(out_header_.size());
    unsigned char* result = nullptr;
    void* block = nullptr;
    bool ok = false;
    auto start = std::chrono::steady_clock::now();
    if (o_.entry == entry_point::alloc) {
        block = ZEL_img_proc(header, data_or_dummy(bits));
        ok = block != nullptr;
        result = static_cast<unsigned char*>(block) + 40;
    } else if (o_.entry == entry_point::ex) {
        out_bits.assign(bits.size(), 0);
        ok = ZEL_img_proc_ex(header, data_or_dummy(bits),
                             reinterpret_cast<BITMAPINFOHEADER*>(block_header.data()),
                             data_or_dummy(out_bits)) == 1;
        result = out_bits.data();
    } else {
        // Only this entry point is given the rectangle, so its output is sized for the rectangle
        // and not for the source.
        out_bits.assign(lib_stride_ * out_height_, 0);
        ok = ZEL_img_proc_ex_2(header, data_or_dummy(bits), &rect_,
                               reinterpret_cast<BITMAPINFOHEADER*>(block_header.data()),
                               data_or_dummy(out_bits)) == 1;
        result = out_bits.data();
    }
    library_ms_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start).count();
    if (!ok)
        return std::string("rejected by the library (") + entry_point_name(o_.entry) +
               " failed on " + describe_block(lib_header_) + ")";
    std::string reason;
    for (uint32_t k = 0; reason.empty() && k < out_height_; ++k) {
        // Walks the result from the top row down, the order in which pending_ was filled,
        // whichever way it is stored.
        size_t stored = h.biHeight < 0 ? k : out_height_ - 1 - k;
        reason = emit(result + stored * lib_stride_, (ptrdiff_t)lib_stride_, 1, failed_file);
    }
    // Released only after the rows are emitted, because with the alloc entry point result points
    // into this block. An error from emit() passes through here too.
    ZEL_release_mem_proc(block);
    return reason;
}

}  // namespace pipeline
}  // namespace zel_tool
