// SPDX-License-Identifier: Apache-2.0
// The row engine behind every entry point: it finishes the rows of one bitmap
// in picture order (top row first) from source rows that are read as they are
// needed, holding only a few rows of the bitmap at a time. The whole-bitmap
// calls read the caller's rows in place; a band stream reads them from a ring
// of pushed rows.
#ifndef ZEL_INTERFACE_ENGINE_H
#define ZEL_INTERFACE_ENGINE_H

#include <cstdint>

#include "common/isa.h"
#include "enhance/enhance.h"
#include "interface/interface.h"
#include "pixels/pixels.h"
#include "resample/resample.h"
#include "zel.h"

namespace zel {

// Where source row i (in picture order) lies: at origin + i * step for a
// bitmap read in place, or in slot i % ring_rows of a ring of rows.
struct row_source {
    const unsigned char* origin;
    int64_t step;
    const unsigned char* ring;  // null for a bitmap read in place
    uint64_t ring_rows;
    uint64_t ring_stride;
};

inline const unsigned char* source_at(const row_source& s, int64_t i) {
    if (s.ring) return s.ring + (uint64_t)i % s.ring_rows * s.ring_stride;
    return s.origin + i * s.step;
}

// Where finished row r goes: origin + (r - first) * step.
struct row_target {
    unsigned char* origin;
    int64_t step;
    int64_t first;
};

inline unsigned char* target_at(const row_target& t, int64_t r) { return t.origin + (r - t.first) * t.step; }

// Full-size rows finished together on the reduced path.
constexpr int detail_run = detail_run_limit;

// Row buffers of one bitmap, allocated at once before anything is written.
// No block grows with the bitmap's height.
struct engine_buffers {
    void* block;                             // one allocation for everything below
    // Full size only (the reduced path adds the detail to the caller's
    // pixels in every format): a source row unpacked to B,G,R and a
    // finished row before packing, 3 * width bytes each.
    unsigned char* work_row;
    unsigned char* result_row;
    unsigned char* reduced[7];               // reduced source rows, by row % 7
    unsigned char* enhanced_row;             // an enhanced reduced row
    int8_t* detail[2];                       // reduced detail rows, by row % 2
    double* detail_values;                   // a reduced detail row as doubles
    double* horizontal[2];                   // detail rows interpolated to full width, by row % 2
    int64_t horizontal_index[2];
    double* last_row;                        // the last detail row copied to full width
    column_plan reduce;                      // how each reduced sample reads the source rows
    column_plan enlarge;                     // how each full-size sample reads a detail row
    row_enhancer enhancer;
    const resample_kernels* resample_rows;
};

// How the caller's pixel bytes hold the working image's B, G, R channels,
// when each channel is a whole byte: the channel (0 B, 1 G, 2 R) of each byte
// of a pixel, -1 for a byte that is written as 0.
struct byte_layout {
    int bytes;  // bytes a pixel; 0 when the format has no such layout
    int channel[4];
};

// The byte layout of a format whose rows the reduced path can read and write
// in place: R,G,B and B,G,R,x rows, and 32-bit bit fields whose three masks
// are three different whole bytes. B,G,R rows need none (they are working
// rows already).
byte_layout in_place_layout(const BITMAPINFOHEADER* header);

struct engine {
    int64_t width, height;
    int direct;  // B,G,R rows: the caller's rows serve as working rows
    uint64_t row_bytes;  // bytes of a caller's row, padding excepted
    // Reduced path with another byte layout: the detail is added to the
    // caller's bytes in place, the reduction alone reads converted rows.
    byte_layout layout;
    int detail_order[3];  // the detail channel of each colour byte, in byte order
    int zero_byte;        // 4-byte layout: the byte written as 0
    // How the caller's rows hold their pixels for the reduction (bit fields
    // of another shape: 4 bytes, the fields given at each call).
    pixel_bytes reduction_pixels;
    blend_apply_rows4_kernel blend_rows4;
    // Reduced path with bit fields of another shape: the detail is added to
    // the caller's pixel words in place, field by field (null otherwise).
    blend_apply_fields_kernel blend_fields;
    row_format in, out;
    scale_decision scale;
    int reduced;
    double reduce_y, enlarge_y;
    int64_t next_row;     // the next row to finish
    int64_t details;      // reduced path: detail rows made so far
    int64_t last_copied;  // reduced path: the detail row held in last_row
    engine_buffers b;
};

// Sizes an engine for an accepted header without allocating: how many rows
// past row r must have been read before row r can be finished, and the heap
// bytes an engine holds.
struct engine_size {
    uint64_t lag;
    uint64_t bytes;
};
void engine_measure(const BITMAPINFOHEADER* header, engine_size* size);

// Prepares an engine for an accepted header: 0 on success, 1 when memory runs
// out or the level is missing (nothing held then).
int engine_open(engine* e, const BITMAPINFOHEADER* header, isa_level level);
void engine_close(engine* e);

// The last source row that must be readable to finish row `row`.
int64_t engine_last_needed(const engine* e, int64_t row);

// The first source row the engine will still read.
int64_t engine_first_unread(const engine* e);

// Finishes up to `max_rows` rows from e->next_row on while their source rows
// lie below `available`; returns how many it finished. A source row is read
// when a row that needs it is finished (or one row sooner, when it lies
// below `available`, so that two rows can be filtered together), and a
// finished row is written after every source row at or above its position
// has been read, so a bitmap may be enhanced in place.
int64_t engine_run(engine* e, const row_source& source, int64_t available, const row_target& target,
                   int64_t max_rows);

}  // namespace zel

#endif
