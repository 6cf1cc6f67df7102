// SPDX-License-Identifier: Apache-2.0
#include "pixels/pixels.h"
#include "resample/resample.h"

namespace zel {

// Samples from `from` on, in the scalar way: the reference for every level and
// the tail of the vector kernels.
void blend_apply_tail(const double* h0, const double* h1, double dy, int64_t from, int64_t blend,
                      int64_t count, const unsigned char* source, unsigned char* out) {
    const double keep = 1.0 - dy;
    int64_t k = from;
    // The weighted detail is cut toward zero before the byte is added, and the vector kernels must
    // do the same to match. With h0 = -3, h1 = 2 and dy = 0.25 the detail is -1.75, cut to -1, so
    // a source byte of 10 gives 9; cutting the sum 8.25 would give 8.
    for (; k < blend; ++k) out[k] = clamp_byte((int)source[k] + (int)(h0[k] * keep + h1[k] * dy));
    // From `blend` on, only h0 counts and h1 is not read. A `from` at or beyond `blend` goes
    // straight to this loop.
    for (; k < count; ++k) out[k] = clamp_byte((int)source[k] + (int)h0[k]);
}

// `from_pixel` and `pixels` count pixels, but `blend` counts detail samples, three to a pixel.
void blend_apply_rows4_tail(const double* h0, const double* h1, double dy, int64_t from_pixel, int64_t blend,
                            int64_t pixels, int zero_byte, const unsigned char* source, unsigned char* out) {
    const double keep = 1.0 - dy;
    int colour_bytes[3];
    // Collects the colour positions in ascending order: zero_byte 1 gives 0, 2, 3. zero_byte must
    // lie in 0..3, or a fourth entry would overrun the array.
    for (int b = 0, j = 0; b < 4; ++b)
        if (b != zero_byte) colour_bytes[j++] = b;
    for (int64_t p = from_pixel; p < pixels; ++p) {
        for (int j = 0; j < 3; ++j) {
            // Detail rows hold three samples a pixel and byte rows four: for pixel 2, j = 1 and
            // zero_byte 0, k is 7 and at is 10.
            const int64_t k = 3 * p + j, at = 4 * p + colour_bytes[j];
            const int d = k < blend ? (int)(h0[k] * keep + h1[k] * dy) : (int)h0[k];
            out[at] = clamp_byte((int)source[at] + d);
        }
        out[4 * p + zero_byte] = 0;
    }
}

void blend_apply_rows4_scalar(const double* h0, const double* h1, const double* dy, int64_t rows,
                              int64_t blend, int64_t pixels, int zero_byte, const unsigned char* const* sources,
                              unsigned char* const* outs) {
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_rows4_tail(h0, h1, dy[i], 0, blend, pixels, zero_byte, sources[i], outs[i]);
}

// Falls through to the next lower level when one is not built in or not available, so the result
// is never null, unlike that of resample_kernels_for.
blend_apply_rows4_kernel blend_apply_rows4_for(isa_level level) {
#if defined(ZEL_HAVE_NEON)
    if (level == isa_neon && isa_available(isa_neon)) return blend_apply_rows4_neon;
#endif
#if defined(ZEL_HAVE_AVX512)
    if (level >= isa_avx512 && isa_available(isa_avx512)) return blend_apply_rows4_avx512;
#endif
#if defined(ZEL_HAVE_AVX2)
    if (level >= isa_avx2 && isa_available(isa_avx2)) return blend_apply_rows4_avx2;
#endif
#if defined(ZEL_HAVE_SSE2)
    if (level >= isa_sse2 && isa_available(isa_sse2)) return blend_apply_rows4_sse2;
#endif
    (void)level;
    return blend_apply_rows4_scalar;
}

void reduce_row_tail(const unsigned char* row0, const unsigned char* row1, const pixel_bytes* pixels, double dy,
                     int64_t from, int64_t blend, const column_plan* plan, unsigned char* out) {
    const double keep = 1.0 - dy;
    field_move moves[3] = {};
    // The fields are read in reverse order: channel 0 takes field 2 and channel 2 takes field 0.
    if (pixels->fields)
        for (int c = 0; c < 3; ++c) moves[c] = field_reading(pixels->fields, 2 - c);
    // Channel c of pixel p of a row.
    auto channel = [&](const unsigned char* row, int64_t p, int c) -> unsigned {
        if (!pixels->fields) return row[p * pixels->bytes + pixels->at[c]];
        const unsigned char* w = row + 4 * p;
        // Built byte by byte, lowest first, so neither the row's alignment nor the host's byte
        // order matters.
        const uint32_t word = (uint32_t)w[0] | (uint32_t)w[1] << 8 | (uint32_t)w[2] << 16 | (uint32_t)w[3] << 24;
        return (((word & moves[c].mask) >> moves[c].right) << moves[c].left) & 0xFFu;
    };
    int64_t k = from;
    for (; k < blend; ++k) {
        // An index is 3 * pixel + channel: 7 means channel 1 of pixel 2, mixed with channel 1 of
        // pixel 3.
        const int64_t p = plan->index[k] / 3;
        const int c = plan->index[k] % 3;
        const double top =
            (double)channel(row0, p, c) * plan->keep[k] + (double)channel(row0, p + 1, c) * plan->fraction[k];
        const double bottom =
            (double)channel(row1, p, c) * plan->keep[k] + (double)channel(row1, p + 1, c) * plan->fraction[k];
        // Truncated once, after both mixes: top 10 and bottom 13 at dy 0.5 give 11. Weights within
        // 0..1 keep the value in 0..255, so no clamp is needed.
        out[k] = (unsigned char)(int)(top * keep + bottom * dy);
    }
    // These samples are copied from row0 alone; neither row1 nor pixel p + 1 is read.
    for (; k < plan->count; ++k) out[k] = (unsigned char)channel(row0, plan->index[k] / 3, plan->index[k] % 3);
}

namespace {

void reduce_row_scalar(const unsigned char* row0, const unsigned char* row1, const pixel_bytes* pixels, double dy,
                       int64_t blend, const column_plan* plan, unsigned char* out) {
    reduce_row_tail(row0, row1, pixels, dy, 0, blend, plan, out);
}

void blend_apply_rows_scalar(const double* h0, const double* h1, const double* dy, int64_t rows,
                             int64_t blend, int64_t count, const unsigned char* const* sources,
                             unsigned char* const* outs) {
    for (int64_t i = 0; i < rows; ++i) blend_apply_tail(h0, h1, dy[i], 0, blend, count, sources[i], outs[i]);
}

void widen_row_scalar(const double* row, const column_plan* plan, int64_t blend, double* out) {
    widen_row_tail(row, plan, 0, blend, out);
}

constexpr resample_kernels scalar_kernels = {isa_scalar, reduce_row_scalar, widen_row_scalar,
                                             blend_apply_rows_scalar};

}  // namespace

const resample_kernels* resample_kernels_scalar() { return &scalar_kernels; }

// Null means the level is unavailable or not built in; no lower level is tried, so callers must
// check.
const resample_kernels* resample_kernels_for(isa_level level) {
    if (!isa_available(level)) return nullptr;
    switch (level) {
        case isa_scalar: return resample_kernels_scalar();
#if defined(ZEL_HAVE_SSE2)
        case isa_sse2: return resample_kernels_sse2();
#endif
#if defined(ZEL_HAVE_AVX2)
        case isa_avx2: return resample_kernels_avx2();
#endif
#if defined(ZEL_HAVE_AVX512)
        case isa_avx512: return resample_kernels_avx512();
#endif
#if defined(ZEL_HAVE_NEON)
        case isa_neon: return resample_kernels_neon();
#endif
        default: return nullptr;
    }
}

void plan_columns(column_plan* plan, int64_t source_width, int64_t width, double ratio) {
    plan->blend = 0;
    plan->count = 3 * width;
    for (int64_t j = 0; j < width; ++j) {
        const sample_position column = source_position(j, ratio);
        // The last source column has no right neighbour: with source_width 4, column 2
        // interpolates and column 3 does not.
        const bool interpolates = column.index + 1 < source_width;
        for (int c = 0; c < 3; ++c) {
            const int64_t k = 3 * j + c;
            // All three channels of a column share its weights, which the AVX2 widening relies on.
            plan->index[k] = (int32_t)(3 * column.index + c);
            plan->keep[k] = 1.0 - column.fraction;
            plan->fraction[k] = column.fraction;
        }
        // Positions in the last detail column form the row's tail.
        if (interpolates) plan->blend = 3 * (j + 1);
    }
    // Runs after the loop because detail_window needs the filled plan. Offsets are relative to the
    // window of each block of eight: k = 13 uses the block at 8.
    if (plan->window_offset)
        for (int64_t k = 0; k < plan->count; ++k)
            plan->window_offset[k] = (uint8_t)(plan->index[k] - detail_window(plan, k - k % 8));
}

void widen_row_tail(const double* row, const column_plan* plan, int64_t from, int64_t blend,
                    double* out) {
    int64_t k = from;
    for (; k < blend; ++k) {
        // a[3] is the same channel one column on: a[0] = 4 and a[3] = 8 at fraction 0.25 give 5.
        const double* a = row + plan->index[k];
        out[k] = a[0] * plan->keep[k] + a[3] * plan->fraction[k];
    }
    for (; k < plan->count; ++k) out[k] = row[plan->index[k]];
}

}  // namespace zel
