// SPDX-License-Identifier: Apache-2.0
// Gray images are enhanced through their luminance, as zel-enhance and
// zel-raster do: each gray value g is handed to the library as the pixel
// R = G = B = g, and the green channel of the result is the new gray value
// (green is the channel closest to the enhanced luminance of a neutral
// pixel).
#include "pdf_pixels.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "zel.h"

namespace zel_pdf {

namespace {

// Turns decoded image rows into enhanced ones and encodes them again, 16 rows at a time so that
// memory does not grow with image height. Rows go through a pump that pushes them into the band
// API and passes on whatever it gives back, which may lag behind the input or come in other
// counts. One path wraps the pump between a JPEG decoder and encoder; another collects loose bytes
// into bands and emits Paeth-filtered rows, which the deflater here can compress. Errors travel as
// strings, empty meaning success. Callers open first, then feed, then finish, since finishing is
// what detects missing rows and flushes the encoders.
constexpr uint32_t kBandRows = 16;
// Data after the last row is ignored, up to this much: more is not an image.
constexpr uint64_t kMaxExtraBytes = 64ull << 20;

const char* stream_status(int status) {
    switch (status) {
        case ZEL_STREAM_E_FORMAT: return "the library rejects the bitmap";
        case ZEL_STREAM_E_MEMORY: return "out of memory for the band API's stream";
        default: return "the band API failed";
    }
}

// Pushes rows of 1 or 3 components through the band API and hands each
// finished band to `emit`, in the same number of components.
class row_pump {
public:
    using emit_fn = std::function<std::string(const unsigned char*, uint32_t)>;
    row_pump(uint32_t width, uint32_t height, int components, pixel_buffers* b, emit_fn emit)
        : width_(width), height_(height), components_(components), b_(b), emit_(std::move(emit)) {}
    ~row_pump() { ZEL_stream_close(stream_); }

    // Must succeed before push. The buffers outlive the image and are grown but not shrunk here,
    // so their size() can exceed what this image needs; use width and row counts for lengths
    // instead.
    std::string open() {
        BITMAPINFOHEADER h = rgb_header(width_, height_);
        int status = ZEL_stream_open(&h, &stream_);
        if (status != ZEL_STREAM_OK) return stream_status(status);
        size_t band = (size_t)width_ * 3 * kBandRows;
        if (b_->rgb_in.size() < band) b_->rgb_in.resize(band);
        if (b_->rgb_out.size() < band) b_->rgb_out.resize(band);
        if (components_ == 1 && b_->out.size() < (size_t)width_ * kBandRows) b_->out.resize((size_t)width_ * kBandRows);
        return std::string();
    }

    // `count` rows, at most kBandRows, of width * components bytes each.
    std::string push(const unsigned char* rows, uint32_t count) {
        // A gray band is widened into rgb_in, which open() sized for kBandRows rows, so a larger
        // count would overrun it. Three-component rows are pushed straight from the caller's
        // memory.
        const size_t rgb_row = (size_t)width_ * 3;
        const unsigned char* from = rows;
        if (components_ == 1) {
            unsigned char* to = b_->rgb_in.data();
            for (size_t i = 0, n = (size_t)width_ * count; i < n; ++i, to += 3) to[0] = to[1] = to[2] = rows[i];
            from = b_->rgb_in.data();
        }
        // The stream may accept fewer rows than offered, so finished rows are taken after each
        // push before the remainder is offered again. If 10 of 16 rows are accepted, the next push
        // starts 10 * rgb_row bytes in and offers 6.
        for (uint32_t pushed = 0; pushed < count;) {
            uint32_t accepted = 0;
            int status = ZEL_stream_push(stream_, from + pushed * rgb_row, (ptrdiff_t)rgb_row, count - pushed, &accepted);
            if (status < 0) return stream_status(status);
            pushed += accepted;
            std::string reason = take();
            if (!reason.empty()) return reason;
        }
        return std::string();
    }

    // Collects the rows still held by the stream, then compares the number emitted with the
    // height, so a short result becomes an error and not a truncated image.
    std::string finish() {
        std::string reason = take();
        if (!reason.empty()) return reason;
        if (taken_ != height_) return "the band API did not finish the image";
        return std::string();
    }

private:
    // Empties the stream into emit_ until it reports a status other than OK or gives no rows. Rows
    // are counted after emit_ succeeds, which makes taken_ the number really delivered.
    std::string take() {
        const size_t rgb_row = (size_t)width_ * 3;
        for (;;) {
            uint32_t taken = 0;
            int status = ZEL_stream_take(stream_, b_->rgb_out.data(), (ptrdiff_t)rgb_row, kBandRows, &taken);
            if (status < 0) return stream_status(status);
            if (taken) {
                const unsigned char* out = b_->rgb_out.data();
                if (components_ == 1) {
                    unsigned char* gray = b_->out.data();
                    // Gray pixel i is byte 3 * i + 1 of the RGB output: pixel 2 comes from byte 7.
                    for (size_t i = 0, n = (size_t)width_ * taken; i < n; ++i) gray[i] = out[3 * i + 1];
                    out = gray;
                }
                std::string reason = emit_(out, taken);
                if (!reason.empty()) return reason;
                taken_ += taken;
            }
            if (status != ZEL_STREAM_OK || taken == 0) return std::string();
        }
    }

    uint32_t width_, height_;
    int components_;
    pixel_buffers* b_;
    emit_fn emit_;
    ZEL_STREAM* stream_ = nullptr;
    uint32_t taken_ = 0;
};

}  // namespace

// Connects reader, pump and writer so that rows flow through without the whole image being held.
// Output may already have reached `write` when a later step fails, so a caller must discard it
// unless the returned reason is empty.
std::string rewrite_jpeg(const std::string& jpeg, int quality, bool lenient, pixel_buffers* buffers, write_fn write) {
    jpeg_reader reader;
    std::string reason =
        reader.open(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), lenient);
    if (!reason.empty()) return reason;
    const jpeg_facts& f = reader.facts();
    if (f.components != 1 && f.components != 3) return "a JPEG of " + std::to_string(f.components) + " components";
    jpeg_writer writer;
    reason = writer.open(f.width, f.height, f.components, f.color_space, f.sampling, quality, reader.markers(), write);
    if (!reason.empty()) return reason;
    // The callback refers to `writer`, which is declared earlier and therefore outlives the pump.
    row_pump pump(f.width, f.height, f.components, buffers,
                  [&](const unsigned char* rows, uint32_t count) { return writer.write_rows(rows, count); });
    reason = pump.open();
    if (!reason.empty()) return reason;
    const size_t row = (size_t)f.width * f.components;
    if (buffers->in.size() < row * kBandRows) buffers->in.resize(row * kBandRows);
    for (uint32_t y = 0; y < f.height;) {
        // The last band is cut to the rows left: a height of 20 gives bands of 16 and 4.
        uint32_t count = f.height - y < kBandRows ? f.height - y : kBandRows;
        reason = reader.read_rows(buffers->in.data(), count);
        if (!reason.empty()) return reason;
        reason = pump.push(buffers->in.data(), count);
        if (!reason.empty()) return reason;
        y += count;
    }
    // The order matters: the pump's finish may still send rows to the writer, so the writer is
    // closed last.
    reason = reader.finish();
    if (!reason.empty()) return reason;
    reason = pump.finish();
    if (!reason.empty()) return reason;
    return writer.finish();
}

// Member order matters, since members are initialised in declaration order: `row` has to be set
// before `previous` and `filtered` are sized from it. The pump's callback captures `this`, so the
// object must stay at one address.
struct lossless_rows::state {
    uint32_t width, height;
    int components;
    pixel_buffers* buffers;
    write_fn write;
    row_pump pump;
    size_t row;
    uint32_t rows_in = 0;   // complete rows received
    size_t filled = 0;      // bytes of the band being received
    std::vector<unsigned char> previous, filtered;

    state(uint32_t w, uint32_t h, int c, pixel_buffers* b, write_fn wr)
        : width(w), height(h), components(c), buffers(b), write(std::move(wr)),
          pump(w, h, c, b, [this](const unsigned char* rows, uint32_t count) { return emit(rows, count); }),
          row((size_t)w * c), previous(row, 0), filtered(row + 1) {}

    // Each enhanced row goes out with the PNG Paeth predictor.
    std::string emit(const unsigned char* rows, uint32_t count) {
        const int bpp = components;
        for (uint32_t k = 0; k < count; ++k) {
            const unsigned char* cur = rows + k * row;
            // Filter type byte 4 marks a Paeth row in PNG, hence the extra byte in `filtered`.
            filtered[0] = 4;
            for (size_t i = 0; i < row; ++i) {
                // Neighbours are left, above and above-left; those outside the image count as 0.
                // With a = 100, b = 110, c = 105, p is 105 and the distances are 5, 5 and 0, so c
                // predicts and a value of 108 is stored as 3. Ties must prefer a, then b, as PNG
                // decoders do. Negative differences wrap modulo 256.
                int a = i >= (size_t)bpp ? cur[i - bpp] : 0;
                int b = previous[i];
                int c = i >= (size_t)bpp ? previous[i - bpp] : 0;
                int p = a + b - c;
                int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                int predictor = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
                filtered[i + 1] = (unsigned char)(cur[i] - predictor);
            }
            // The predictor works on unfiltered pixels, so the plain row is kept for the next one,
            // even across bands.
            std::memcpy(previous.data(), cur, row);
            write(filtered.data(), filtered.size());
        }
        return std::string();
    }
};

lossless_rows::lossless_rows(uint32_t width, uint32_t height, int components, pixel_buffers* buffers, write_fn write)
    : s_(new state(width, height, components, buffers, std::move(write))) {}

lossless_rows::~lossless_rows() { delete s_; }

std::string lossless_rows::open() {
    std::string reason = s_->pump.open();
    if (!reason.empty()) return reason;
    if (s_->buffers->in.size() < s_->row * kBandRows) s_->buffers->in.resize(s_->row * kBandRows);
    return std::string();
}

// Pieces need not end at row boundaries: bytes gather in buffers->in until a band is full, and
// `filled` carries a partial band over to the next call.
std::string lossless_rows::add(const unsigned char* data, size_t size) {
    state* s = s_;
    const size_t band = s->row * kBandRows;
    while (size) {
        if (s->rows_in == s->height) {
            // The rest of a piece that runs past the last row lands here too, as the loop comes
            // round with what is left.
            extra_ += size;
            if (extra_ > kMaxExtraBytes) return "more than 64 MiB of data after the last row";
            return std::string();
        }
        uint32_t left_rows = s->height - s->rows_in;
        // For 100 RGB pixels by 20 rows, a row is 300 bytes: the first band wants 4800 bytes, the
        // last one 4 * 300 = 1200. Without the shorter last band, its rows would never be pushed.
        size_t want = (left_rows < kBandRows ? left_rows * s->row : band) - s->filled;
        size_t n = size < want ? size : want;
        std::memcpy(s->buffers->in.data() + s->filled, data, n);
        s->filled += n;
        data += n;
        size -= n;
        if (n == want) {
            uint32_t count = (uint32_t)(s->filled / s->row);
            std::string reason = s->pump.push(s->buffers->in.data(), count);
            if (!reason.empty()) return reason;
            s->rows_in += count;
            s->filled = 0;
        }
    }
    return std::string();
}

std::string lossless_rows::finish() {
    if (s_->rows_in < s_->height)
        return "the image data ends after " + std::to_string(s_->rows_in) + " of its " +
               std::to_string(s_->height) + " rows";
    return s_->pump.finish();
}

struct row_deflater::state {
    z_stream z;
    bool open = false;
    write_fn write;
    unsigned char out[64 * 1024];
};

row_deflater::row_deflater(write_fn write) : s_(new state) {
    // Zeroed allocator fields make zlib use its default allocation functions.
    std::memset(&s_->z, 0, sizeof s_->z);
    s_->write = std::move(write);
    s_->open = deflateInit2(&s_->z, 6, Z_DEFLATED, 15, 8, Z_FILTERED) == Z_OK;
}

row_deflater::~row_deflater() {
    if (s_->open) deflateEnd(&s_->z);
    delete s_;
}

namespace {

// Runs deflate with a fresh output block until the call's work is done. Without Z_FINISH, space
// left in the block means that the input is used up; with it, only Z_STREAM_END ends the loop.
std::string pump_deflate(z_stream* z, int flush, unsigned char* out, size_t room, const write_fn& write) {
    for (;;) {
        z->next_out = out;
        z->avail_out = (uInt)room;
        int status = deflate(z, flush);
        // Z_BUF_ERROR is not a failure here: it can follow when the previous call filled the block
        // exactly and nothing remained to do.
        if (status == Z_STREAM_ERROR) return "zlib's deflate failed";
        size_t produced = room - z->avail_out;
        if (produced) write(out, produced);
        if (flush == Z_FINISH ? status == Z_STREAM_END : z->avail_out != 0) return std::string();
    }
}

}  // namespace

std::string row_deflater::add(const unsigned char* data, size_t size) {
    if (!s_->open) return "out of memory for zlib's deflate";
    while (size) {
        // avail_in is a uInt, so larger input is split into pieces of at most 1 GiB.
        uInt n = size > (1u << 30) ? (1u << 30) : (uInt)size;
        s_->z.next_in = const_cast<unsigned char*>(data);
        s_->z.avail_in = n;
        std::string reason = pump_deflate(&s_->z, Z_NO_FLUSH, s_->out, sizeof s_->out, s_->write);
        if (!reason.empty()) return reason;
        data += n;
        size -= n;
    }
    return std::string();
}

// Needed even after all data was added, because zlib holds back output until Z_FINISH, which also
// writes the checksum trailer.
std::string row_deflater::finish() {
    if (!s_->open) return "out of memory for zlib's deflate";
    s_->z.next_in = nullptr;
    s_->z.avail_in = 0;
    return pump_deflate(&s_->z, Z_FINISH, s_->out, sizeof s_->out, s_->write);
}

}  // namespace zel_pdf
