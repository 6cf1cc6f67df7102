// The streaming driver: rows are read from the input's source in bands,
// converted to the pixel format handed to the library, pushed through the
// band API, and every finished row is converted to the output's layout and
// written at once. What the output needs from an input row besides its
// colours (its alpha, and for --compare the row itself) waits in a queue
// until the row comes out of the stream, which holds at most
// ZEL_PLAN.stream_rows rows: memory follows the width, not the height.
//
// Gray pictures are enhanced through their luminance: each gray value g is
// handed over as the pixel R = G = B = g and the green channel of the result
// is the new gray value (green is the channel closest to the enhanced
// luminance of a neutral pixel). Alpha is carried beside the colours,
// unchanged.
#include "enhance_file.h"

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <sys/stat.h>

#include "image_files.h"

namespace zel_tool {

namespace {

constexpr uint32_t kCompareGap = 16;
constexpr size_t kBandBytes = 1u << 20;  // rows read and pushed at a time, about
constexpr uint32_t kBandRowsMax = 64;
constexpr size_t kQueuedBands = 4;  // finished bands waiting for the encoder, at most
constexpr size_t kQueuedBytes = 4u << 20;  // and no more bytes than this (one band at least)
constexpr uint64_t kSideRowOverhead = 160;  // a queued row's vectors and the deque's share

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

#if defined(__GNUC__)
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif
std::string printed(const char* format, ...) {
    char text[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

struct file_closer {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct stream_closer {
    void operator()(ZEL_STREAM* s) const { ZEL_stream_close(s); }
};

BITMAPINFOHEADER header_in(const std::vector<unsigned char>& block) {
    BITMAPINFOHEADER h;
    std::memcpy(&h, block.data(), sizeof h);
    return h;
}

std::string describe_block(const std::vector<unsigned char>& block) {
    dib d;
    d.header = block;
    return describe(d);
}

bool has_alpha(row_layout layout) {
    return layout == row_layout::gray_alpha || layout == row_layout::rgba;
}

bool is_gray(row_layout layout) {
    return layout == row_layout::gray || layout == row_layout::gray_alpha;
}

uint32_t word_at(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The alpha of 32-bit pixel words as 8-bit values: the bits of the mask,
// taken down to its lowest bit and scaled to 0..255 (rounded), so that an
// 8-bit mask gives its byte unchanged and a 1-bit mask 0 or 255.
void alpha_of_words(const unsigned char* pixels, uint32_t width, uint32_t mask,
                    unsigned char* alpha) {
    unsigned shift = 0;
    while (!((mask >> shift) & 1u)) ++shift;
    uint64_t top = mask >> shift;
    if (top == 255) {
        for (uint32_t x = 0; x < width; ++x)
            alpha[x] = (unsigned char)(word_at(pixels + 4 * (size_t)x) >> shift);
        return;
    }
    for (uint32_t x = 0; x < width; ++x) {
        uint64_t v = (word_at(pixels + 4 * (size_t)x) & mask) >> shift;
        alpha[x] = (unsigned char)((v * 255 + top / 2) / top);
    }
}

// Converts `width` pixels of a source row (from column `left`) to R,G,B.
void row_to_rgb(const source_info& info, const pixel_codec* stored, const unsigned char* row,
                uint32_t left, uint32_t width, unsigned char* rgb) {
    if (info.layout == row_layout::stored) {
        stored->to_rgb(row + (size_t)left * stored->bytes_per_pixel(), width, rgb);
        return;
    }
    if (info.layout == row_layout::rgb) {
        std::memcpy(rgb, row + (size_t)left * 3, (size_t)width * 3);
        return;
    }
    unsigned n = channels_of(info.layout);
    const unsigned char* p = row + (size_t)left * n;
    bool gray = is_gray(info.layout);
    for (uint32_t x = 0; x < width; ++x, p += n, rgb += 3) {
        rgb[0] = p[0];
        rgb[1] = p[gray ? 0 : 1];
        rgb[2] = p[gray ? 0 : 2];
    }
}

// The alpha of `width` pixels of a source row that has one, from column `left`.
void row_alpha(const source_info& info, const unsigned char* row, uint32_t left, uint32_t width,
               unsigned char* alpha) {
    if (info.layout == row_layout::stored) {
        alpha_of_words(row + (size_t)left * 4, width, info.alpha_mask, alpha);
        return;
    }
    unsigned n = channels_of(info.layout);
    const unsigned char* p = row + (size_t)left * n + (n - 1);
    for (uint32_t x = 0; x < width; ++x, p += n) alpha[x] = *p;
}

// One output (the result, or the --compare picture) while it is written.
struct output {
    std::string path;
    file_kind kind = file_kind::unknown;
    output_file file;
    std::unique_ptr<row_sink> sink;
    row_layout layout = row_layout::rgb;
    std::unique_ptr<pixel_codec> stored;  // stored rows: their format
    std::vector<unsigned char> band;
    size_t stride = 0;
    uint32_t rows = 0;  // rows waiting in the band
};

// Encodes finished bands on a thread of its own, so that encoding overlaps
// decoding and the library's work. At most `limit()` bands wait (one more is
// being written, and the submitter fills another); the first failure stops
// the writing and is reported to the next submit.
class band_writer {
public:
    ~band_writer() { stop(true); }

    void set_limit(size_t bands) { limit_ = bands; }
    size_t limit() const { return limit_; }

    // Hands the band over and gives `band` a buffer of the same size back.
    // False once writing has failed (see failure()).
    bool submit(output* out, std::vector<unsigned char>* band, uint32_t rows) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        room_.wait(lock, [&] { return queue_.size() < limit_ || !error_.empty(); });
        if (!error_.empty()) return false;
        size_t size = band->size();
        queue_.push_back(job{out, std::move(*band), rows});
        if (!spare_.empty()) {
            *band = std::move(spare_.back());
            spare_.pop_back();
        }
        band->resize(size);
        work_.notify_one();
        return true;
    }

    // Waits until every band is written (or, abandoning, drops the rest).
    // Empty, or the first failure with the file in *path.
    std::string stop(bool abandon, std::string* path = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            if (abandon) queue_.clear();
        }
        work_.notify_one();
        if (thread_.joinable()) thread_.join();
        if (path && !error_.empty()) *path = error_path_;
        return error_;
    }

    // Waits until every band handed over is written; the writer takes
    // bands again afterwards.
    std::string drain(std::string* path) {
        std::string reason = stop(false, path);
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = false;
        return reason;
    }

    std::string failure(std::string* path) {
        std::lock_guard<std::mutex> lock(mutex_);
        *path = error_path_;
        return error_;
    }

private:
    struct job {
        output* out;
        std::vector<unsigned char> band;
        uint32_t rows;
    };

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !queue_.empty() || done_; });
            if (queue_.empty()) return;
            job j = std::move(queue_.front());
            queue_.pop_front();
            bool failed = !error_.empty();
            lock.unlock();
            std::string reason;
            if (!failed) reason = j.out->sink->write_rows(j.band.data(), j.out->stride, j.rows);
            lock.lock();
            if (!reason.empty() && error_.empty()) {
                error_ = reason;
                error_path_ = j.out->path;
            }
            spare_.push_back(std::move(j.band));
            room_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<job> queue_;
    size_t limit_ = kQueuedBands;
    std::vector<std::vector<unsigned char>> spare_;
    bool done_ = false;
    std::string error_, error_path_;
    std::thread thread_;
};

// The side data of one input row, waiting for its result.
struct pending_row {
    std::vector<unsigned char> alpha;
    std::vector<unsigned char> bits;  // a BMP's pixel bytes under its alpha mask, carried as they are
    std::vector<unsigned char> rgb;  // for --compare
};

class driver {
public:
    driver(const enhance_options& o, const std::string& input, const std::string& output_path,
           enhance_report* report)
        : o_(o), input_(input), report_(report) {
        result_.path = output_path;
        compare_.path = o.compare;
    }

    std::string run(std::string* failed_file);

private:
    // One picture (a page) from the source into the outputs.
    std::string enhance_page(uint32_t page, std::string* failed_file);
    std::string open_input();
    std::string choose_format();
    // Describes an output to its sink (and sets out's kind, layout and
    // stride); open_output then takes its band and opens the file.
    sink_info plan_output(output* out, uint32_t width, uint32_t height, row_layout layout,
                          const std::vector<unsigned char>& stored_header,
                          const picture_meta& meta, uint32_t alpha_mask = 0,
                          const tiff_fields* tiff = nullptr);
    std::string open_output(output* out, const sink_info& s);
    // Where a BMP result holds the alpha, 0 where it cannot (and why).
    uint32_t bmp_alpha_mask(const char** why);
    void verbose_lines();
    // The heap bytes this picture will take, counted before any of them is
    // allocated (see working_memory).
    uint64_t working_bytes(const sink_info& result, const sink_info* compare);
    std::string stream_rows(std::string* failed_file);
    std::string whole_bitmap(std::string* failed_file);
    // Reads the next band of source rows and converts those inside the
    // rectangle: library rows into `lib`, their side data onto the queue.
    // `whole`: every row is converted (the rectangle's columns otherwise);
    // side data is queued for the rows inside the rectangle.
    std::string read_band(uint32_t count, unsigned char* lib, size_t lib_stride, uint32_t left,
                          uint32_t width, bool whole, uint32_t* converted);
    std::string emit(const unsigned char* rows, ptrdiff_t stride, uint32_t count,
                     std::string* failed_file);
    // Hands a full (or the last) band of an output to the writer.
    std::string flush(output* out, std::string* failed_file) {
        uint32_t rows = out->rows;
        out->rows = 0;
        if (rows && !writer_.submit(out, &out->band, rows)) return writer_.failure(failed_file);
        return std::string();
    }
    void note(const std::string& file, const std::string& text) {
        std::string line = "zel-enhance: " + file + ": " + text;
        for (const std::string& n : report_->notes)
            if (n == line) return;  // said once for all pages
        report_->notes.push_back(line);
    }

    const enhance_options& o_;
    std::string input_;
    enhance_report* report_;
    file_ptr in_;
    std::unique_ptr<row_source> source_;
    std::unique_ptr<pixel_codec> source_codec_;  // stored source rows
    std::vector<unsigned char> lib_header_;      // the whole bitmap handed to the library
    std::vector<unsigned char> out_header_;      // the bitmap that comes back
    std::unique_ptr<pixel_codec> lib_codec_;
    bool convert_ = false;  // source rows pass through R,G,B on their way in
    bool alpha_ = false;
    bool gray_ = false;
    // A BMP result with alpha: the alpha's bits in its pixel words, and
    // whether they are a stored source's own bits, put back as they were
    // (otherwise 8-bit alpha values in the top byte).
    uint32_t out_alpha_mask_ = 0;
    bool carry_bits_ = false;
    RECT rect_{0, 0, 0, 0};
    uint32_t first_row_ = 0, out_width_ = 0, out_height_ = 0;  // the rectangle in picture rows
    uint32_t next_row_ = 0;                                     // next source row to read
    size_t lib_stride_ = 0;
    uint32_t in_rows_ = 0;   // rows read and pushed at a time
    uint32_t out_rows_ = 0;  // rows taken and handed to the writer at a time
    uint64_t needed_ = 0;    // working_bytes(), for -v
    std::vector<unsigned char> source_band_, rgb_row_;
    std::deque<pending_row> pending_;
    output result_, compare_;
    bool comparing_ = false;  // the --compare picture is written (the first page only)
    double library_ms_ = 0;
    band_writer writer_;  // last: stopped before the outputs go
};

std::string driver::open_input() {
    in_.reset(std::fopen(input_.c_str(), "rb"));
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
            const unsigned char mask[4] = {
                (unsigned char)info.alpha_mask, (unsigned char)(info.alpha_mask >> 8),
                (unsigned char)(info.alpha_mask >> 16), (unsigned char)(info.alpha_mask >> 24)};
            size_t bytes = (size_t)out_width_ * 4;
            side.bits.resize(bytes);
            const unsigned char* p = row + (size_t)left * 4;
            for (size_t i = 0; i < bytes; i += 4)
                for (int k = 0; k < 4; ++k) side.bits[i + k] = p[i + k] & mask[k];
        }
        pending_.push_back(std::move(side));
    }
    next_row_ += count;
    return std::string();
}

std::string driver::emit(const unsigned char* rows, ptrdiff_t stride, uint32_t count,
                         std::string* failed_file) {
    for (uint32_t k = 0; k < count; ++k) {
        const unsigned char* row = rows + k * stride;
        pending_row side;
        if (alpha_ || comparing_) {
            side = std::move(pending_.front());
            pending_.pop_front();
        }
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
                    for (size_t i = 0; i < side.bits.size(); ++i) to[i] |= bits[i];
                } else if (out_alpha_mask_ != 0) {  // 0xFF000000: the fourth byte
                    for (uint32_t x = 0; x < out_width_; ++x) to[4 * x + 3] = side.alpha[x];
                }
                break;
            case row_layout::gray:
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
    total += (uint64_t)result_.stride * out_rows_ * bands_held +
             (rows_out ? sink_held_bytes(result_.kind, result) : 0);
    uint64_t side = 0;
    if (carry_bits_) side += 4 * (uint64_t)out_width_;
    else if (alpha_) side += out_width_;
    if (compare) {
        side += 3 * (uint64_t)out_width_;
        total += (uint64_t)compare_.stride * out_rows_ * bands_held +
                 (rows_out ? sink_held_bytes(compare_.kind, *compare) + compare_.stride : 0);  // and a joined row
    }
    if (side) total += side_rows * (side + kSideRowOverhead);
    return total;
}

std::string driver::stream_rows(std::string* failed_file) {
    const source_info& info = source_->info();
    const uint32_t band_rows = in_rows_;
    std::vector<unsigned char> in_band(lib_stride_ * band_rows + 1);
    std::vector<unsigned char> out_band(lib_stride_ * out_rows_ + 1);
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
            std::string reason = emit(out_band.data(), (ptrdiff_t)lib_stride_, taken, failed_file);
            if (!reason.empty()) return reason;
            if (status == ZEL_STREAM_FINISHED) finished = true;
            if (status != ZEL_STREAM_OK || taken == 0) return std::string();
        }
    };
    while (next_row_ < info.height) {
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
    if (!finished) {
        std::string reason = take();
        if (!reason.empty()) return reason;
    }
    if (!finished) return "the band API did not finish the picture";
    return std::string();
}

// A pointer the library accepts for a buffer that may have no bytes.
unsigned char* data_or_dummy(std::vector<unsigned char>& v) {
    static unsigned char dummy[4];
    return v.empty() ? dummy : v.data();
}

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
        size_t stored = h.biHeight < 0 ? k : out_height_ - 1 - k;
        reason = emit(result + stored * lib_stride_, (ptrdiff_t)lib_stride_, 1, failed_file);
    }
    ZEL_release_mem_proc(block);
    return reason;
}

std::string driver::enhance_page(uint32_t page, std::string* failed_file) {
    next_row_ = 0;
    pending_.clear();
    carry_bits_ = false;
    out_alpha_mask_ = 0;
    comparing_ = page == 0 && !compare_.path.empty();
    std::string reason = choose_format();
    if (!reason.empty()) return reason;
    if (o_.verbose && page == 0) verbose_lines();
    if (page == 0) {  // the report describes the first picture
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

    // The result's layout: what the output format holds of the input's.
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
    sink_info result_sink = plan_output(&result_, out_width_, out_height_, layout, out_header_,
                                        meta, out_alpha_mask_, &source_->info().tiff);
    sink_info compare_sink;
    if (comparing_) {
        uint32_t width = 2 * out_width_ + kCompareGap;
        file_kind ck = kind_from_extension(compare_.path);
        compare_sink = plan_output(&compare_, width, out_height_,
                                   ck == file_kind::bmp ? row_layout::stored : row_layout::rgb,
                                   header_block(bgr24_format(), width, out_height_, false),
                                   picture_meta());
    }
    // The picture's working memory against the budget, before any of it is
    // taken.
    needed_ = working_bytes(result_sink, comparing_ ? &compare_sink : nullptr);
    report_->memory_bytes = needed_;
    if (o_.verbose)
        report_->notes.push_back(printed("memory: %llu bytes (%.1f MiB) of working memory, the budget %s",
                                         (unsigned long long)needed_, (double)needed_ / 1048576.0,
                                         o_.max_memory ? printed("%.1f MiB", (double)o_.max_memory /
                                                                                 1048576.0).c_str()
                                                       : "unlimited"));
    if (o_.max_memory && needed_ > o_.max_memory) return memory_reason(needed_, o_.max_memory);

    *failed_file = result_.path;
    reason = open_output(&result_, result_sink);
    if (!reason.empty()) return reason;
    if (comparing_) {
        *failed_file = compare_.path;
        reason = open_output(&compare_, compare_sink);
        if (!reason.empty()) return reason;
    }

    *failed_file = input_;
    reason = o_.entry == entry_point::stream ? stream_rows(failed_file) : whole_bitmap(failed_file);
    if (!reason.empty()) return reason;
    *failed_file = input_;
    size_t early = source_->info().notes.size();
    reason = source_->finish();
    if (!reason.empty()) return reason;
    for (size_t i = early; i < source_->info().notes.size(); ++i)
        note(input_, source_->info().notes[i]);
    for (output* out : {&result_, &compare_}) {
        if (out->path.empty()) continue;
        reason = flush(out, failed_file);
        if (!reason.empty()) return reason;
    }
    // Every band of the page is written before the next page starts.
    return writer_.drain(failed_file);
}

std::string driver::run(std::string* failed_file) {
    *failed_file = input_;
    std::string reason = open_input();
    if (!reason.empty()) return reason;
    // Every page of a multi-page input goes into an output that holds
    // pages; the others get the first.
    file_kind kind = kind_from_extension(result_.path);
    uint32_t pages = source_->info().pages;
    if (pages > 1 && kind != file_kind::tiff)
        note(input_, printed("only the first of its %lu pages is written (a %s holds one picture)",
                             (unsigned long)pages, kind_name(kind)));
    else if (pages > 1 && !compare_.path.empty())
        note(compare_.path, "shows the first page only");
    for (uint32_t page = 0;; ++page) {
        reason = enhance_page(page, failed_file);
        if (!reason.empty()) return reason;
        if (page + 1 >= pages || kind != file_kind::tiff) break;
        *failed_file = input_;
        reason = source_->next_page();
        if (!reason.empty()) return reason;
        for (const std::string& n : source_->info().notes) note(input_, n);
    }
    for (output* out : {&result_, &compare_}) {
        if (out->path.empty()) continue;
        *failed_file = out->path;
        reason = out->sink->finish();
        if (!reason.empty()) return reason;
    }
    if (o_.verbose)
        report_->notes.push_back(printed("time:   %.1f ms in the library", library_ms_));
    for (output* out : {&result_, &compare_}) {
        if (out->path.empty()) continue;
        *failed_file = out->path;
        out->sink.reset();
        reason = out->file.commit();
        if (!reason.empty()) {
            report_->failure = failure_kind::output_file;
            report_->system_error = out->file.error_number();
            return reason;
        }
        if (o_.verbose) report_->notes.push_back(printed("wrote:  %s (%s)", out->path.c_str(),
                                                         kind_name(out->kind)));
    }
    return std::string();
}

}  // namespace

const char* entry_point_name(entry_point entry) {
    switch (entry) {
        case entry_point::stream: return "ZEL_stream_open, _push, _take, _close (the band API)";
        case entry_point::alloc: return "ZEL_img_proc";
        case entry_point::ex: return "ZEL_img_proc_ex";
        case entry_point::ex2: return "ZEL_img_proc_ex_2";
    }
    return "?";
}

int enhance_file(const enhance_options& options, const std::string& input,
                 const std::string& output, enhance_report* report) {
    *report = enhance_report();
    std::string failed_file = input;
    std::string reason;
    try {
        driver d(options, input, output, report);
        reason = d.run(&failed_file);
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    }
    if (reason.empty()) return 0;
    report->error = failed_file + ": " + reason;
    if (report->failure == failure_kind::none) report->failure = failure_kind::picture;
    // A refusal is its one line: the notes about what a finished output
    // would have kept go with the output (-v's lines stay).
    std::vector<std::string>& notes = report->notes;
    notes.erase(std::remove_if(notes.begin(), notes.end(),
                               [](const std::string& n) { return n.rfind("zel-enhance: ", 0) == 0; }),
                notes.end());
    return 1;
}

}  // namespace zel_tool
