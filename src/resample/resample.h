// SPDX-License-Identifier: Apache-2.0
// Bilinear resampling of working images and detail images, and the transfer of
// an enhancement from a reduced image back to full size as a detail image.
#ifndef ZEL_RESAMPLE_RESAMPLE_H
#define ZEL_RESAMPLE_RESAMPLE_H

#include <cstdint>

#include "common/isa.h"

namespace zel {

struct mask_layout;

// Source position of a destination row or column: the index divided by the
// ratio of destination to source size, anchored at the top-left corner.
struct sample_position {
    int64_t index;    // the source row or column at or before the position
    double fraction;  // distance from it toward the next, 0 <= fraction < 1
};
inline sample_position source_position(int64_t destination_index, double ratio) {
    const double f = (double)destination_index / ratio;
    const int64_t i = (int64_t)f;
    return {i, f - (double)i};
}

unsigned char clamp_byte(int value);

// detail = enhanced - unenhanced per byte, saturated to -128..127.
int make_detail(const unsigned char* unenhanced, const unsigned char* enhanced, int8_t* detail,
                int64_t width, int64_t height);

// ---- row kernels of the streaming pipeline

// How every sample of a resampled row reads its source row: sample k (pixel
// k / 3, channel k % 3) interpolates the source samples at index[k] and
// index[k] + 3 with weights keep[k] = 1 - dx and fraction[k] = dx; samples
// from `blend` on lie in the last source column and copy the sample at
// index[k]. The same plan serves every row of one resampling.
struct column_plan {
    int32_t* index;
    double* keep;
    double* fraction;
    // For an enlargement (null otherwise): index[k] - detail_window(k - k % 8).
    // A block of eight samples reads detail samples at most 11 past the first
    // channel of its first pixel's detail column (a full-size column advances
    // at most one detail column), so a vector kernel reads a block's samples
    // from a window of 16.
    uint8_t* window_offset;
    int64_t blend;
    int64_t count;
};

// Start of the window of the block of samples that starts at `k`.
inline int64_t detail_window(const column_plan* plan, int64_t k) {
    return plan->index[k] - k % 3;
}

// The most rows blend_apply_rows takes at once.
constexpr int detail_run_limit = 8;

// Detail samples a row needs readable past its end for windowed reads.
constexpr int64_t detail_row_slack = 16;

// Fills the plan of a row `width` pixels wide that reads a row
// `source_width` pixels wide, with x ratio `ratio` (width / source_width),
// anchored at the top-left corner (source_position); positions in the last
// source column form the tail from `blend` on.
void plan_columns(column_plan* plan, int64_t source_width, int64_t width, double ratio);

// Where a row holds the channels of its pixels: `bytes` a pixel, and the
// byte of blue, green and red within a pixel; or, with `fields`, 32-bit
// bit-field words (bytes 4) whose channels are unpacked from their fields as
// the row converters unpack them (`at` then unused).
struct pixel_bytes {
    int bytes;
    int at[3];
    const mask_layout* fields;
};
// Working rows: B, G, R.
constexpr pixel_bytes working_pixels = {3, {0, 1, 2}, nullptr};

// The per-row kernels of the reduced path, one set per instruction-set level,
// all giving the same bytes.
struct resample_kernels {
    isa_level level;
    // One reduced row (B, G, R) from the two source rows around its
    // position (bilinear, truncated to a byte): sample k reads channel
    // plan->index[k] % 3 of source pixel index[k] / 3 and of the pixel after
    // it in both rows, whose pixels are held as `pixels` says; samples
    // from `blend` on (and all of them in the last source row) copy row0's
    // sample.
    void (*reduce_row)(const unsigned char* row0, const unsigned char* row1, const pixel_bytes* pixels,
                       double dy, int64_t blend, const column_plan* plan, unsigned char* out);
    // A detail row (as doubles) interpolated across to full width:
    // out[k] = row[i] * keep[k] + row[i + 3] * fraction[k] for k < blend,
    // out[k] = row[i] after, with i = plan->index[k].
    void (*widen_row)(const double* row, const column_plan* plan, int64_t blend, double* out);
    // Full-size rows of the enlarged detail added to source rows: in row i
    // the first `blend` samples take trunc(h0 * (1 - dy[i]) + h1 * dy[i]),
    // the others trunc(h0); each sum with the source byte is clamped to
    // 0..255. A source row may be its output row. The detail rows
    // interpolate detail samples of -128..127 with weights that add up to
    // 1, so every truncated sum lies within -128..127: the vector kernels
    // add it as a signed byte.
    void (*blend_apply_rows)(const double* h0, const double* h1, const double* dy, int64_t rows,
                             int64_t blend, int64_t count, const unsigned char* const* sources,
                             unsigned char* const* outs);
};

// The detail added to full-size rows of 4-byte pixels in place: three colour
// bytes and one byte (`zero_byte`, 0..3) that is written as 0. The widened
// detail rows hold three samples a pixel, one per colour byte in the order
// of the bytes; sample k of a row gets exactly what blend_apply_rows gives
// it, and `blend` counts samples as there. A source row may be its output row.
typedef void (*blend_apply_rows4_kernel)(const double* h0, const double* h1, const double* dy, int64_t rows,
                                         int64_t blend, int64_t pixels, int zero_byte,
                                         const unsigned char* const* sources, unsigned char* const* outs);
void blend_apply_rows4_tail(const double* h0, const double* h1, double dy, int64_t from_pixel, int64_t blend,
                            int64_t pixels, int zero_byte, const unsigned char* source, unsigned char* out);
void blend_apply_rows4_scalar(const double* h0, const double* h1, const double* dy, int64_t rows,
                              int64_t blend, int64_t pixels, int zero_byte, const unsigned char* const* sources,
                              unsigned char* const* outs);
void blend_apply_rows4_sse2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                            int64_t pixels, int zero_byte, const unsigned char* const* sources,
                            unsigned char* const* outs);
void blend_apply_rows4_avx2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                            int64_t pixels, int zero_byte, const unsigned char* const* sources,
                            unsigned char* const* outs);
void blend_apply_rows4_avx512(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                              int64_t pixels, int zero_byte, const unsigned char* const* sources,
                              unsigned char* const* outs);
void blend_apply_rows4_neon(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                            int64_t pixels, int zero_byte, const unsigned char* const* sources,
                            unsigned char* const* outs);
// The kernel of a level: the level's own from SSE2 up and for NEON, scalar below.
blend_apply_rows4_kernel blend_apply_rows4_for(isa_level level);

// The detail added in place to rows of 32-bit bit-field pixels of any mask
// shape: each pixel word is unpacked to its blue, green and red bytes as
// unpack_row_bitfields32 does, sample 3p + j of the widened detail rows
// (j: 0 blue, 1 green, 2 red) is added to byte j of pixel p exactly as
// blend_apply_rows adds it, and the bytes are packed as pack_row_bitfields32
// packs them, so bits outside the masks become 0. `blend` counts samples.
// A source row may be its output row.
typedef void (*blend_apply_fields_kernel)(const double* h0, const double* h1, const double* dy, int64_t rows,
                                          int64_t blend, int64_t pixels, const mask_layout* layout,
                                          const unsigned char* const* sources, unsigned char* const* outs);

// Packing bit fields as a sum. Where the bits that each channel writes, taken
// from its byte of an unpacked lane (B, G, R, 0), land apart from the other
// channels' bits and each moves as a whole, the packed word is the sum over
// the channels of their bytes' values (0..255), with only the kept bits,
// times 2 to the power[j], all shifted right by `down`: no sum carries into
// another channel's bits and no kept bit falls below the shift. The vector
// kernels turn it into multiplies where their factors can hold the powers.
struct field_sum {
    bool exact;         // the sum gives the packed word
    uint32_t keep;      // the bits of bytes 0..2 that reach the word
    int32_t power[3];   // of each byte's value, 0 or more; -1 for a channel that writes nothing
    uint32_t down;
};
field_sum field_sum_of(const mask_layout* layout);

void blend_apply_fields_tail(const double* h0, const double* h1, double dy, int64_t from_pixel, int64_t blend,
                             int64_t pixels, const mask_layout* layout, const unsigned char* source,
                             unsigned char* out);
void blend_apply_fields_scalar(const double* h0, const double* h1, const double* dy, int64_t rows,
                               int64_t blend, int64_t pixels, const mask_layout* layout,
                               const unsigned char* const* sources, unsigned char* const* outs);
void blend_apply_fields_sse2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                             int64_t pixels, const mask_layout* layout, const unsigned char* const* sources,
                             unsigned char* const* outs);
void blend_apply_fields_avx2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                             int64_t pixels, const mask_layout* layout, const unsigned char* const* sources,
                             unsigned char* const* outs);
void blend_apply_fields_avx512(const double* h0, const double* h1, const double* dy, int64_t rows,
                               int64_t blend, int64_t pixels, const mask_layout* layout,
                               const unsigned char* const* sources, unsigned char* const* outs);
// The kernel of a level: the level's own from SSE2 up, scalar below and for
// NEON (bit-field rows have no NEON form).
blend_apply_fields_kernel blend_apply_fields_for(isa_level level);

const resample_kernels* resample_kernels_for(isa_level level);
const resample_kernels* resample_kernels_scalar();
const resample_kernels* resample_kernels_sse2();
const resample_kernels* resample_kernels_avx2();
const resample_kernels* resample_kernels_avx512();
const resample_kernels* resample_kernels_neon();

// The scalar forms from sample `from` on: the reference for every level and
// the tails of the vector kernels.
void reduce_row_tail(const unsigned char* row0, const unsigned char* row1, const pixel_bytes* pixels, double dy,
                     int64_t from, int64_t blend, const column_plan* plan, unsigned char* out);
void widen_row_tail(const double* row, const column_plan* plan, int64_t from, int64_t blend,
                    double* out);
void blend_apply_tail(const double* h0, const double* h1, double dy, int64_t from, int64_t blend,
                      int64_t count, const unsigned char* source, unsigned char* out);

}  // namespace zel

#endif