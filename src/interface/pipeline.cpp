// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <cstring>

#include "enhance/enhance.h"
#include "interface/engine.h"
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

void release(engine_buffers* b) {
    row_enhancer_release(&b->enhancer);
    std::free(b->block);
    b->block = nullptr;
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
uint64_t lay_out(engine_buffers* b, unsigned char* base, uint64_t width, const scale_decision& scale,
                 bool reduced) {
    const uint64_t full_row = 3 * width;
    const uint64_t small_row = 3 * (uint64_t)scale.width;
    uint64_t at = 0;
    if (!reduced) {
        b->work_row = carve<unsigned char>(base, at, full_row);
        b->result_row = carve<unsigned char>(base, at, full_row);
        return at;
    }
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

bool is_reduced(const scale_decision& scale, uint64_t width, uint64_t height) {
    return scale.width != width || scale.height != height;
}

// Source row `row` as a working-image row: the caller's row itself when the
// formats agree, otherwise unpacked into `scratch`.
const unsigned char* source_row(const engine* e, const row_source& source, int64_t row,
                                unsigned char* scratch) {
    unsigned char* stored = const_cast<unsigned char*>(source_at(source, row));
    if (e->direct) return stored;
    e->in.convert(stored, scratch, (uint32_t)e->width, &e->in.layout, 1);
    return scratch;
}

void deliver(const engine* e, unsigned char* destination, unsigned char* result) {
    if (!e->direct) e->out.convert(destination, result, (uint32_t)e->width, &e->out.layout, 1);
}

void prefetch_row(const unsigned char* row, uint64_t bytes) {
    for (uint64_t at = 0; at < bytes; at += 64) __builtin_prefetch(row + at);
}

// The horizontal interpolation of detail row `k` (still held in the ring).
// Interpolation keeps every sample in its channel, so for another byte
// layout the detail row's channels are put in the order of the caller's
// colour bytes first, and the widened row comes out in that order.
void widen_detail_row(const engine* e, int64_t k, double* out, bool copy_only) {
    const engine_buffers* b = &e->b;
    const int64_t reduced_width = e->scale.width;
    const int8_t* detail = b->detail[k % 2];
    const int* order = e->detail_order;
    double* values = b->detail_values;
    const int64_t samples = 3 * reduced_width;
    // In B,G,R order one plain loop, which the compiler vectorises.
    if (order[0] == 0 && order[1] == 1 && order[2] == 2)
        for (int64_t i = 0; i < samples; ++i) values[i] = detail[i];
    else
        for (int64_t i = 0; i < samples; i += 3) {
            values[i] = detail[i + order[0]];
            values[i + 1] = detail[i + order[1]];
            values[i + 2] = detail[i + order[2]];
        }
    for (int64_t i = 0; i < detail_row_slack; ++i) b->detail_values[3 * reduced_width + i] = 0.0;
    b->resample_rows->widen_row(b->detail_values, &b->enlarge, copy_only ? 0 : b->enlarge.blend,
                                out);
}

// Full resolution: row r is finished once row r + 3 (or the last row) has
// been split into the enhancer's window.
int64_t run_full(engine* e, const row_source& source, int64_t available, const row_target& target,
                 int64_t max_rows) {
    row_enhancer* en = &e->b.enhancer;
    int64_t made = 0;
    while (made < max_rows && e->next_row < e->height) {
        const int64_t r = e->next_row;
        const int64_t last_needed = engine_last_needed(e, r);
        if (last_needed >= available) break;
        // One row more when it is at hand, so that the enhancer can filter
        // rows r and r + 1 together.
        const int64_t ahead = last_needed + 1 < available && last_needed + 1 < e->height ? last_needed + 1
                                                                                         : last_needed;
        while (en->pushed <= ahead) {
            // The rows are far apart in memory (and bottom-up bitmaps run
            // backwards): have the next one on its way meanwhile.
            if (en->pushed + 1 < available && en->pushed + 1 < e->height)
                prefetch_row(source_at(source, en->pushed + 1), e->row_bytes);
            row_enhancer_push(en, source_row(e, source, en->pushed, e->b.work_row));
        }
        unsigned char* destination = target_at(target, r);
        unsigned char* result = e->direct ? destination : e->b.result_row;
        row_enhancer_finish(en, r, result);
        deliver(e, destination, result);
        ++e->next_row;
        ++made;
    }
    return made;
}

// Makes the detail rows up to `needed`: reduced rows are made from the two
// source rows around their position and enhanced seven rows at a time.
void make_details(engine* e, const row_source& source, int64_t available, int64_t needed) {
    engine_buffers* b = &e->b;
    row_enhancer* en = &b->enhancer;
    const int64_t w = e->scale.width, h = e->scale.height;
    // The reduction reads the caller's rows in every format.
    pixel_bytes pixels = e->reduction_pixels;
    if (e->blend_fields) pixels.fields = &e->in.layout;
    while (e->details <= needed) {
        const int64_t d = e->details;
        // Reduced rows up to d + 3, and d + 4 when its source rows are at
        // hand, so that the enhancer can filter two rows together.
        int64_t last_pushed = d + 3 < h ? d + 3 : h - 1;
        if (d + 4 < h) {
            const sample_position ahead = source_position(d + 4, e->reduce_y);
            const int64_t bottom = ahead.index + 1 < e->height ? ahead.index + 1 : ahead.index;
            if (bottom < available) last_pushed = d + 4;
        }
        while (en->pushed <= last_pushed) {
            const int64_t i = en->pushed;
            const sample_position from = source_position(i, e->reduce_y);
            const bool last_row = from.index + 1 >= e->height;
            const unsigned char* row0 = source_at(source, from.index);
            const unsigned char* row1 = last_row ? row0 : source_at(source, from.index + 1);
            b->resample_rows->reduce_row(row0, row1, &pixels, from.fraction, last_row ? 0 : b->reduce.blend,
                                         &b->reduce, b->reduced[i % 7]);
            // The reduction reads scattered samples of two source rows: have
            // the next reduced row's rows on their way meanwhile.
            if (i + 1 < h) {
                const int64_t next = source_position(i + 1, e->reduce_y).index;
                const uint64_t bytes = e->row_bytes;
                if (next < available) prefetch_row(source_at(source, next), bytes);
                if (next + 1 < available) prefetch_row(source_at(source, next + 1), bytes);
            }
            row_enhancer_push(en, b->reduced[i % 7]);
        }
        row_enhancer_finish(en, d, b->enhanced_row);
        make_detail(b->reduced[d % 7], b->enhanced_row, b->detail[d % 2], w, 1);
        ++e->details;
    }
}

// Reduced path: each full-size row adds the detail enlarged from the two
// detail rows around its position.
int64_t run_reduced(engine* e, const row_source& source, int64_t available, const row_target& target,
                    int64_t max_rows) {
    engine_buffers* b = &e->b;
    const int64_t h = e->scale.height;
    int64_t made = 0;
    while (made < max_rows && e->next_row < e->height) {
        const int64_t r = e->next_row;
        if (engine_last_needed(e, r) >= available) break;
        const sample_position at = source_position(r, e->enlarge_y);
        const bool last = at.index + 1 >= h;
        make_details(e, source, available, last ? at.index : at.index + 1);
        // The two detail rows around the position, interpolated across once
        // for all the full-size rows between them; in the last detail row
        // every position copies its detail sample.
        const double* h0;
        const double* h1;
        int64_t blend;
        if (last) {
            if (at.index != e->last_copied) {
                widen_detail_row(e, at.index, b->last_row, true);
                e->last_copied = at.index;
            }
            h0 = h1 = b->last_row;
            blend = 0;
        } else {
            for (int64_t k = at.index; k <= at.index + 1; ++k) {
                const int slot = (int)(k % 2);
                if (b->horizontal_index[slot] != k) {
                    widen_detail_row(e, k, b->horizontal[slot], false);
                    b->horizontal_index[slot] = k;
                }
            }
            h0 = b->horizontal[at.index % 2];
            h1 = b->horizontal[(at.index + 1) % 2];
            blend = b->enlarge.blend;
        }
        // Every full-size row between the two detail rows reads the same
        // widened rows: a run of them is finished together.
        // Every format has the detail added to the caller's pixels: the
        // kernels read the source rows and write the target rows directly.
        double fractions[detail_run];
        const unsigned char* sources[detail_run];
        unsigned char* results[detail_run];
        int64_t n = 0;
        for (; n < detail_run && made + n < max_rows && r + n < e->height && r + n < available; ++n) {
            const sample_position p = n == 0 ? at : source_position(r + n, e->enlarge_y);
            if (p.index != at.index) break;
            fractions[n] = p.fraction;
            sources[n] = source_at(source, r + n);
            results[n] = target_at(target, r + n);
        }
        if (e->blend_fields)
            e->blend_fields(h0, h1, fractions, n, blend, e->width, &e->in.layout, sources, results);
        else if (e->layout.bytes == 4)
            e->blend_rows4(h0, h1, fractions, n, blend, e->width, e->zero_byte, sources, results);
        else
            b->resample_rows->blend_apply_rows(h0, h1, fractions, n, blend, 3 * e->width, sources, results);
        e->next_row += n;
        made += n;
    }
    return made;
}

}  // namespace

byte_layout in_place_layout(const BITMAPINFOHEADER* header) {
    byte_layout layout = {0, {-1, -1, -1, -1}};
    const uint32_t code = header->biCompression;
    if (header->biBitCount == 24 && code == ZEL_COMPRESSION_RGB) {
        layout = {3, {2, 1, 0, -1}};
    } else if (header->biBitCount == 32 && (code == BI_RGB || code == ZEL_COMPRESSION_RGB)) {
        layout = {4, {0, 1, 2, -1}};
    } else if (header->biBitCount == 32 && code == BI_BITFIELDS) {
        // Each of the masks (red, green, blue) must be one whole byte of its own.
        const mask_layout masks = build_mask_layout(header);
        byte_layout fields = {4, {-1, -1, -1, -1}};
        for (int c = 0; c < 3; ++c) {
            const uint32_t mask = masks.mask[2 - c];  // channel c: 0 blue, 1 green, 2 red
            int byte = -1;
            for (int k = 0; k < 4; ++k)
                if (mask == 0xFFu << (8 * k)) byte = k;
            if (byte < 0 || fields.channel[byte] >= 0) return layout;
            fields.channel[byte] = c;
        }
        layout = fields;
    }
    return layout;
}

int64_t engine_last_needed(const engine* e, int64_t row) {
    if (!e->reduced) return row + 3 < e->height ? row + 3 : e->height - 1;
    const int64_t h = e->scale.height;
    const sample_position at = source_position(row, e->enlarge_y);
    const int64_t needed = at.index + 1 >= h ? at.index : at.index + 1;
    const int64_t top = needed + 3 < h ? needed + 3 : h - 1;
    const sample_position from = source_position(top, e->reduce_y);
    const int64_t last = from.index + 1 >= e->height ? from.index : from.index + 1;
    return last > row ? last : row;
}

int64_t engine_first_unread(const engine* e) {
    const int64_t pushed = e->b.enhancer.pushed;
    if (!e->reduced) return pushed;
    if (pushed >= e->scale.height) return e->next_row;
    const int64_t reduction = source_position(pushed, e->reduce_y).index;
    return reduction < e->next_row ? reduction : e->next_row;
}

int64_t engine_run(engine* e, const row_source& source, int64_t available, const row_target& target,
                   int64_t max_rows) {
    return e->reduced ? run_reduced(e, source, available, target, max_rows)
                      : run_full(e, source, available, target, max_rows);
}

void engine_measure(const BITMAPINFOHEADER* header, engine_size* size) {
    const uint64_t width = image_width(header), height = image_rows(header);
    const scale_decision scale = decide_scale((uint32_t)width, (uint32_t)height);
    const bool reduced = is_reduced(scale, width, height);
    engine_buffers b;
    std::memset(&b, 0, sizeof b);
    const uint64_t work_width = reduced ? scale.width : width;
    size->bytes = lay_out(&b, nullptr, width, scale, reduced) + row_enhancer_bytes((int64_t)work_width);
    if (!reduced) {
        size->lag = height > 3 ? 3 : (height ? height - 1 : 0);
    } else {
        // Row r needs the detail rows up to r / ratio + 1, which need the
        // reduced rows three further on, which read the source rows around
        // their own positions: about four reduced rows' worth of source
        // rows, one more for the second of the two rows a reduced row
        // reads, and two for the roundings of the positions.
        const uint64_t ratio_rows = (uint64_t)(4.0 * (double)height / (double)scale.height);
        size->lag = ratio_rows + 3;
        if (size->lag > height - 1) size->lag = height - 1;
    }
}

int engine_open(engine* e, const BITMAPINFOHEADER* header, isa_level level) {
    std::memset(e, 0, sizeof *e);
    if (choose_unpacker(header, &e->in) || choose_packer(header, &e->out)) return 1;
    e->width = (int64_t)image_width(header);
    e->height = (int64_t)image_rows(header);
    e->direct = e->in.convert == unpack_row_bgr24;
    e->row_bytes = (uint64_t)(header->biBitCount / 8) * (uint64_t)e->width;
    e->in.convert = faster_converter(e->in.convert, level);
    e->out.convert = faster_converter(e->out.convert, level);
    e->scale = decide_scale((uint32_t)e->width, (uint32_t)e->height);
    e->reduced = is_reduced(e->scale, (uint64_t)e->width, (uint64_t)e->height);
    e->last_copied = -1;
    e->detail_order[0] = 0, e->detail_order[1] = 1, e->detail_order[2] = 2;
    if (e->reduced) {
        // The widened detail rows follow the caller's colour bytes in order.
        e->layout = in_place_layout(header);
        e->reduction_pixels = working_pixels;
        if (e->layout.bytes) e->reduction_pixels.bytes = e->layout.bytes;
        for (int byte = 0, j = 0; byte < e->layout.bytes; ++byte) {
            if (e->layout.channel[byte] < 0) {
                e->zero_byte = byte;
            } else {
                e->detail_order[j++] = e->layout.channel[byte];
                e->reduction_pixels.at[e->layout.channel[byte]] = byte;
            }
        }
        e->blend_rows4 = blend_apply_rows4_for(level);
        // Bit fields of any other shape are unpacked, given their detail and
        // packed again pixel by pixel, in place as well.
        if (!e->layout.bytes && header->biBitCount == 32 && header->biCompression == BI_BITFIELDS) {
            e->blend_fields = blend_apply_fields_for(level);
            e->reduction_pixels.bytes = 4;
        }
        // Every accepted format is one of these; any other could not be
        // given its detail.
        if (!e->direct && !e->layout.bytes && !e->blend_fields) return 1;
    }

    engine_buffers* b = &e->b;
    const enhance_kernels* kernels = enhance_kernels_for(level);
    b->resample_rows = resample_kernels_for(level);
    if (!kernels || !b->resample_rows) return 1;
    const uint64_t width = (uint64_t)e->width;
    b->block = alloc_block(lay_out(b, nullptr, width, e->scale, e->reduced));
    if (!b->block) return 1;
    lay_out(b, static_cast<unsigned char*>(b->block), width, e->scale, e->reduced);
    b->horizontal_index[0] = b->horizontal_index[1] = -1;
    const int status = e->reduced ? row_enhancer_init(&b->enhancer, kernels, e->scale.width, e->scale.height,
                                                      0, e->scale.filter_flag)
                                  : row_enhancer_init(&b->enhancer, kernels, e->width, e->height, 0, 1);
    if (status) {
        release(b);
        return 1;
    }
    if (e->reduced) {
        const int64_t w = e->scale.width, h = e->scale.height;
        e->reduce_y = (double)h / (double)e->height;
        e->enlarge_y = (double)e->height / (double)h;
        plan_columns(&b->reduce, e->width, w, (double)w / (double)e->width);
        plan_columns(&b->enlarge, w, e->width, (double)e->width / (double)w);
    }
    return 0;
}

void engine_close(engine* e) { release(&e->b); }

namespace {

// Whether two byte ranges share a byte.
bool ranges_overlap(const unsigned char* a, uint64_t a_size, const unsigned char* b, uint64_t b_size) {
    const uintptr_t a0 = (uintptr_t)a, b0 = (uintptr_t)b;
    return a_size && b_size && a0 < b0 + b_size && b0 < a0 + a_size;
}

// Where picture row 0 lies and the step to the next picture row, for stored
// rows `stride` bytes apart from `first`: picture row i is stored row i of a
// top-down bitmap and stored row rows - 1 - i of a bottom-up one.
template <typename T>
void picture_rows(T* first, uint64_t stride, uint64_t rows, bool top_down, T** origin, int64_t* step) {
    *origin = top_down || !rows ? first : first + (rows - 1) * stride;
    *step = top_down ? (int64_t)stride : -(int64_t)stride;
}

// The bytes that `rows` stored rows `stride` apart, each `row_bytes` long, span.
uint64_t span(uint64_t rows, uint64_t stride, uint64_t row_bytes) {
    return rows ? (rows - 1) * stride + row_bytes : 0;
}

}  // namespace

int process_bitmap(const BITMAPINFOHEADER* header, const unsigned char* first_row,
                   uint64_t input_stride, BITMAPINFOHEADER* out_header, void* out_bits,
                   isa_level level) {
    row_format out;
    if (choose_packer(header, &out)) return 1;
    const uint64_t width = image_width(header), height = image_rows(header);
    const uint64_t header_size = header_block_size(header);
    // Both bitmaps must be addressable as a whole: a size that does not fit
    // the address space is refused before anything is read.
    uint64_t in_size = 0, out_size = 0;
    if (!checked_mul(input_stride, height, &in_size) || !checked_mul(out.stride, height, &out_size) ||
        in_size > (uint64_t)PTRDIFF_MAX || out_size > (uint64_t)PTRDIFF_MAX)
        return 1;

    // The output may lie over the input. Written over its own rows exactly
    // (the same first row and stride), every row is written after the rows
    // it needs have been read. Any other overlap reads a copy of the input
    // rows instead, and the header block is read from a copy when the
    // output bits lie over it.
    unsigned char* bits_out = static_cast<unsigned char*>(out_bits);
    const uint64_t row_bytes = (uint64_t)(header->biBitCount / 8) * width;
    const uint64_t in_span = span(height, input_stride, row_bytes);
    const uint64_t out_span = span(height, out.stride, row_bytes);
    const bool in_place = bits_out == first_row && out.stride == input_stride;
    unsigned char* copy = nullptr;
    uint64_t copy_stride = input_stride;
    if (!in_place && ranges_overlap(first_row, in_span, bits_out, out_span)) {
        uint64_t copy_size = 0;
        if (!checked_mul(row_bytes, height, &copy_size)) return 1;
        copy = static_cast<unsigned char*>(alloc_block(copy_size));
        if (!copy) return 1;
        copy_stride = row_bytes;
    }
    void* header_copy = nullptr;
    const BITMAPINFOHEADER* header_source = header;
    if (out_header && ranges_overlap(reinterpret_cast<const unsigned char*>(header), header_size, bits_out,
                                     out_span)) {
        header_copy = alloc_block(header_size);
        if (!header_copy) {
            std::free(copy);
            return 1;
        }
        std::memcpy(header_copy, header, (size_t)header_size);
        header_source = static_cast<const BITMAPINFOHEADER*>(header_copy);
    }
    engine e;
    if (engine_open(&e, header, level)) {
        std::free(copy);
        std::free(header_copy);
        return 1;
    }
    if (copy)
        for (uint64_t k = 0; k < height; ++k)
            std::memcpy(copy + k * row_bytes, first_row + k * input_stride, (size_t)row_bytes);

    const bool top_down = header->biHeight < 0;
    row_source source = {};
    picture_rows(copy ? copy : first_row, copy_stride, height, top_down, &source.origin, &source.step);
    row_target target = {};
    picture_rows(bits_out, out.stride, height, top_down, &target.origin, &target.step);
    engine_run(&e, source, (int64_t)height, target, (int64_t)height);
    engine_close(&e);
    std::free(copy);
    if (out_header) std::memmove(out_header, header_source, (size_t)header_size);
    std::free(header_copy);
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
