#include <cstdlib>
#include <cstring>

#include "enhance/enhance.h"
#include "interface/interface.h"
#include "pixels/pixels.h"
#include "resample/resample.h"

namespace zel {

namespace {

constexpr uint32_t long_side_limit = 1000;
constexpr double minimum_short_side = 3.0;
constexpr double largest_factor = 1.0;
constexpr double reduced_filter_threshold = 0.0;

}  // namespace

scale_decision decide_scale(uint32_t width, uint32_t height) {
    const uint32_t long_side = width > height ? width : height;
    const uint32_t short_side = width > height ? height : width;
    const double long_factor = long_side <= long_side_limit ? 1.0 : (double)long_side_limit / long_side;
    scale_decision decision;
    decision.filter_flag = long_factor >= reduced_filter_threshold ? 1 : 0;
    if ((double)short_side * long_factor >= minimum_short_side) {
        decision.factor = long_factor;
    } else if (short_side == 0) {
        decision.factor = largest_factor;
    } else {
        decision.factor = minimum_short_side / short_side;
        if (decision.factor > largest_factor) decision.factor = largest_factor;
    }
    // Truncated, so a product just below a whole number loses one pixel.
    decision.width = (uint32_t)((double)width * decision.factor);
    decision.height = (uint32_t)((double)height * decision.factor);
    return decision;
}

namespace {

// Full-size rows finished together on the reduced path.
constexpr int detail_run = detail_run_limit;

// Everything one call holds, allocated before the first byte of output is
// written, so that a call that fails writes nothing. No block grows with the
// bitmap's height: full-size rows, reduced rows and one plan per column.
struct stream_buffers {
    void* block;                   // one allocation for everything below
    unsigned char* work_rows[detail_run];    // unpacked source rows (3 * width each)
    unsigned char* result_rows[detail_run];  // finished rows (3 * width each)
    unsigned char* cached[2];      // source rows for the reduction, by row % 2
    int64_t cached_index[2];
    unsigned char* reduced[7];     // reduced source rows, by row % 7
    unsigned char* enhanced_row;   // an enhanced reduced row
    int8_t* detail[2];             // reduced detail rows, by row % 2
    double* detail_values;         // a reduced detail row as doubles
    double* horizontal[2];         // detail rows interpolated to full width, by row % 2
    int64_t horizontal_index[2];
    double* last_row;              // the last detail row copied to full width
    column_plan reduce;            // how each reduced sample reads the source rows
    column_plan enlarge;           // how each full-size sample reads a detail row
    row_enhancer enhancer;
    const resample_kernels* resample_rows;
};

void release(stream_buffers* b) {
    row_enhancer_release(&b->enhancer);
    std::free(b->block);
}

// Carves `count` elements of T out of the block at `offset`, aligned for
// doubles, and advances the offset. With a null base it only measures.
template <typename T>
T* carve(unsigned char* base, uint64_t& offset, uint64_t count) {
    offset = (offset + alignof(double) - 1) / alignof(double) * alignof(double);
    T* at = base ? reinterpret_cast<T*>(base + offset) : nullptr;
    offset += count * sizeof(T);
    return at;
}

// Lays the row buffers out from `base` (or measures them); returns the size.
// Sizes are in 64 bits: the width is below 2^31, so no product can wrap.
uint64_t lay_out(stream_buffers* b, unsigned char* base, uint64_t width, const scale_decision& scale,
                 bool reduced) {
    const uint64_t full_row = 3 * width;
    const uint64_t small_row = 3 * (uint64_t)scale.width;
    uint64_t at = 0;
    for (int k = 0; k < (reduced ? detail_run : 1); ++k) {
        b->work_rows[k] = carve<unsigned char>(base, at, full_row);
        b->result_rows[k] = carve<unsigned char>(base, at, full_row);
    }
    if (!reduced) return at;
    for (int k = 0; k < 2; ++k) b->cached[k] = carve<unsigned char>(base, at, full_row);
    for (int k = 0; k < 7; ++k) b->reduced[k] = carve<unsigned char>(base, at, small_row);
    b->enhanced_row = carve<unsigned char>(base, at, small_row);
    for (int k = 0; k < 2; ++k) b->detail[k] = carve<int8_t>(base, at, small_row);
    b->detail_values = carve<double>(base, at, small_row + detail_row_slack);
    for (int k = 0; k < 2; ++k) b->horizontal[k] = carve<double>(base, at, full_row);
    b->last_row = carve<double>(base, at, full_row);
    b->reduce.index = carve<int32_t>(base, at, small_row);
    b->reduce.keep = carve<double>(base, at, small_row);
    b->reduce.fraction = carve<double>(base, at, small_row);
    b->enlarge.index = carve<int32_t>(base, at, full_row);
    b->enlarge.keep = carve<double>(base, at, full_row);
    b->enlarge.fraction = carve<double>(base, at, full_row);
    b->enlarge.window_offset = carve<uint8_t>(base, at, full_row);
    return at;
}

int allocate(stream_buffers* b, uint64_t width, uint64_t height, const scale_decision& scale,
             bool reduced, isa_level level) {
    std::memset(b, 0, sizeof *b);
    const enhance_kernels* kernels = enhance_kernels_for(level);
    b->resample_rows = resample_kernels_for(level);
    if (!kernels || !b->resample_rows) return 1;
    b->block = alloc_block(lay_out(b, nullptr, width, scale, reduced));
    if (!b->block) return 1;
    lay_out(b, static_cast<unsigned char*>(b->block), width, scale, reduced);
    b->cached_index[0] = b->cached_index[1] = -1;
    b->horizontal_index[0] = b->horizontal_index[1] = -1;
    const int status = reduced ? row_enhancer_init(&b->enhancer, kernels, scale.width, scale.height, 0,
                                                   scale.filter_flag)
                               : row_enhancer_init(&b->enhancer, kernels, (int64_t)width, (int64_t)height, 0, 1);
    if (status) {
        release(b);
        return 1;
    }
    return 0;
}

// The bitmap being processed: its format, size and row order, and its stored
// rows, `input_stride` bytes apart from `input` (for a rectangle, the caller's
// rows from the rectangle's first pixel on).
struct stream {
    uint64_t width, height;
    int top_down;
    int direct;  // B,G,R rows: the caller's rows serve as working rows
    row_format in, out;
    const unsigned char* input;
    uint64_t input_stride;
    unsigned char* out_bits;
    uint64_t out_stride;
};

unsigned char* input_row(const stream& s, uint64_t row) {
    const uint64_t stored = s.top_down ? row : s.height - 1 - row;
    return const_cast<unsigned char*>(s.input) + stored * s.input_stride;
}

unsigned char* output_row(const stream& s, uint64_t row) {
    const uint64_t stored = s.top_down ? row : s.height - 1 - row;
    return s.out_bits + stored * s.out_stride;
}

// Source row `row` as a working-image row: the caller's row itself when the
// formats agree, otherwise unpacked into `scratch`.
const unsigned char* source_row(const stream& s, uint64_t row, unsigned char* scratch) {
    if (s.direct) return input_row(s, row);
    s.in.convert(input_row(s, row), scratch, (uint32_t)s.width, &s.in.layout, 1);
    return scratch;
}

// Where finished row `row` is built, and its delivery to the caller.
unsigned char* result_row(const stream& s, uint64_t row, unsigned char* scratch) {
    return s.direct ? output_row(s, row) : scratch;
}

void deliver(const stream& s, uint64_t row, unsigned char* result) {
    if (!s.direct) s.out.convert(output_row(s, row), result, (uint32_t)s.width, &s.out.layout, 1);
}

// Full resolution: row r is finished as soon as row r + 3 has been read, and
// written before row r + 4 is read, so in-place output never overwrites a row
// that is still to be read.
void stream_full(const stream& s, stream_buffers* b) {
    row_enhancer* e = &b->enhancer;
    for (uint64_t r = 0; r < s.height; ++r) {
        const uint64_t last_needed = r + 3 < s.height ? r + 3 : s.height - 1;
        while ((uint64_t)e->pushed <= last_needed)
            row_enhancer_push(e, source_row(s, (uint64_t)e->pushed, b->work_rows[0]));
        unsigned char* result = result_row(s, r, b->result_rows[0]);
        row_enhancer_finish(e, (int64_t)r, result);
        deliver(s, r, result);
    }
}

void prefetch_row(const unsigned char* row, uint64_t bytes) {
    for (uint64_t at = 0; at < bytes; at += 64) __builtin_prefetch(row + at);
}

const unsigned char* cached_source_row(const stream& s, stream_buffers* b, int64_t row) {
    if (s.direct) return input_row(s, (uint64_t)row);
    const int slot = (int)(row % 2);
    if (b->cached_index[slot] != row) {
        source_row(s, (uint64_t)row, b->cached[slot]);
        b->cached_index[slot] = row;
    }
    return b->cached[slot];
}

// The horizontal interpolation of detail row `k` (still held in the ring).
void widen_detail_row(const stream_buffers* b, int64_t k, int64_t reduced_width, double* out,
                      bool copy_only) {
    const int8_t* detail = b->detail[k % 2];
    for (int64_t i = 0; i < 3 * reduced_width; ++i) b->detail_values[i] = detail[i];
    for (int64_t i = 0; i < detail_row_slack; ++i) b->detail_values[3 * reduced_width + i] = 0.0;
    b->resample_rows->widen_row(b->detail_values, &b->enlarge, copy_only ? 0 : b->enlarge.blend,
                                out);
}

// Reduced path: reduced rows are made from the two source rows around their
// position, enhanced seven rows at a time, turned into detail rows, and each
// full-size row adds the detail enlarged from the two detail rows around its
// position. Every source row read for a reduced row lies at least three rows
// below the full-size row being written, so in-place output is safe here too.
void stream_reduced(const stream& s, const scale_decision& scale, stream_buffers* b) {
    const int64_t w = scale.width, h = scale.height;
    const int64_t width = (int64_t)s.width, height = (int64_t)s.height;
    const double reduce_x = (double)w / (double)width, reduce_y = (double)h / (double)height;
    const double enlarge_x = (double)width / (double)w, enlarge_y = (double)height / (double)h;
    plan_columns(&b->reduce, width, w, reduce_x);
    plan_columns(&b->enlarge, w, width, enlarge_x);

    row_enhancer* e = &b->enhancer;
    int64_t details = 0;  // reduced detail rows made so far
    int64_t last_copied = -1;
    for (int64_t r = 0; r < height;) {
        const sample_position at = source_position(r, enlarge_y);
        const bool last = at.index + 1 >= h;
        const int64_t needed = last ? at.index : at.index + 1;
        while (details <= needed) {
            const int64_t d = details;
            const int64_t last_pushed = d + 3 < h ? d + 3 : h - 1;
            while (e->pushed <= last_pushed) {
                const int64_t i = e->pushed;
                const sample_position from = source_position(i, reduce_y);
                const bool last_row = from.index + 1 >= height;
                const unsigned char* row0 = cached_source_row(s, b, from.index);
                const unsigned char* row1 = last_row ? row0 : cached_source_row(s, b, from.index + 1);
                b->resample_rows->reduce_row(row0, row1, from.fraction, last_row ? 0 : b->reduce.blend,
                                             &b->reduce, b->reduced[i % 7]);
                // The reduction reads scattered samples of two source rows:
                // have the next reduced row's rows on their way meanwhile.
                if (s.direct && i + 1 < h) {
                    const int64_t next = source_position(i + 1, reduce_y).index;
                    prefetch_row(input_row(s, (uint64_t)next), 3 * s.width);
                    if (next + 1 < height) prefetch_row(input_row(s, (uint64_t)next + 1), 3 * s.width);
                }
                row_enhancer_push(e, b->reduced[i % 7]);
            }
            row_enhancer_finish(e, d, b->enhanced_row);
            make_detail(b->reduced[d % 7], b->enhanced_row, b->detail[d % 2], w, 1);
            ++details;
        }
        // The two detail rows around the position, interpolated across once
        // for all the full-size rows between them; in the last detail row
        // every position copies its detail sample.
        const double* h0;
        const double* h1;
        int64_t blend;
        if (last) {
            if (at.index != last_copied) {
                widen_detail_row(b, at.index, w, b->last_row, true);
                last_copied = at.index;
            }
            h0 = h1 = b->last_row;
            blend = 0;
        } else {
            for (int64_t k = at.index; k <= at.index + 1; ++k) {
                const int slot = (int)(k % 2);
                if (b->horizontal_index[slot] != k) {
                    widen_detail_row(b, k, w, b->horizontal[slot], false);
                    b->horizontal_index[slot] = k;
                }
            }
            h0 = b->horizontal[at.index % 2];
            h1 = b->horizontal[(at.index + 1) % 2];
            blend = b->enlarge.blend;
        }
        // Every full-size row between the two detail rows reads the same
        // widened rows: a run of them is finished together.
        double fractions[detail_run];
        const unsigned char* sources[detail_run];
        unsigned char* results[detail_run];
        int64_t n = 0;
        for (; n < detail_run && r + n < height; ++n) {
            const sample_position p = n == 0 ? at : source_position(r + n, enlarge_y);
            if (p.index != at.index) break;
            fractions[n] = p.fraction;
            sources[n] = source_row(s, (uint64_t)(r + n), b->work_rows[n]);
            results[n] = result_row(s, (uint64_t)(r + n), b->result_rows[n]);
        }
        b->resample_rows->blend_apply_rows(h0, h1, fractions, n, blend, 3 * width, sources, results);
        for (int64_t i = 0; i < n; ++i) deliver(s, (uint64_t)(r + i), results[i]);
        r += n;
    }
}

}  // namespace

int process_bitmap(const BITMAPINFOHEADER* header, const unsigned char* first_row,
                   uint64_t input_stride, BITMAPINFOHEADER* out_header, void* out_bits,
                   isa_level level) {
    stream s;
    s.width = image_width(header);
    s.height = image_rows(header);
    s.top_down = header->biHeight < 0;
    if (choose_unpacker(header, &s.in) || choose_packer(header, &s.out)) return 1;
    s.direct = s.in.convert == unpack_row_bgr24;
    s.input = first_row;
    s.input_stride = input_stride;
    s.out_bits = static_cast<unsigned char*>(out_bits);
    s.out_stride = s.out.stride;
    const uint64_t header_size = header_block_size(header);
    // Both bitmaps must be addressable as a whole: a size that does not fit
    // the address space is refused before anything is read.
    uint64_t in_size = 0, out_size = 0;
    if (!checked_mul(input_stride, s.height, &in_size) || !checked_mul(s.out_stride, s.height, &out_size) ||
        in_size > (uint64_t)PTRDIFF_MAX || out_size > (uint64_t)PTRDIFF_MAX)
        return 1;

    const scale_decision scale = decide_scale((uint32_t)s.width, (uint32_t)s.height);
    const bool reduced = scale.width != s.width || scale.height != s.height;
    stream_buffers buffers;
    if (allocate(&buffers, s.width, s.height, scale, reduced, level)) return 1;
    if (reduced)
        stream_reduced(s, scale, &buffers);
    else
        stream_full(s, &buffers);
    release(&buffers);
    if (out_header) std::memmove(out_header, header, (size_t)header_size);
    return 0;
}

int run_pipeline(const BITMAPINFOHEADER* header, const void* bits, BITMAPINFOHEADER* out_header,
                 void* out_bits) {
    row_format format;
    if (choose_unpacker(header, &format)) return 1;
    return process_bitmap(header, static_cast<const unsigned char*>(bits), format.stride, out_header,
                          out_bits, active_isa());
}

}  // namespace zel
