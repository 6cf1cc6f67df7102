// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <cstring>

#include "enhance/enhance.h"
#include "enhance/enhance_rows.h"

namespace zel {

namespace {

// Enhances an image row by row: a pixel row is split into luminance and two chroma planes, the
// luminance is sharpened through a 7x7 window, and the planes are merged back into bytes.
// row_enhancer_init lays out the buffers and weights, row_enhancer_push splits rows into a ring,
// and row_enhancer_finish filters and merges one row out of it. When sharpening, row r can be
// finished once row r + 3, or the last row, is pushed and while row r - 3 is still in the ring.
// The row work goes through a kernel table, whose vector versions must match the scalar code here.
constexpr int window = 7;
constexpr int reach = 3;  // samples on either side of the centre
constexpr int ring = row_enhancer_ring;

// Quadrant of a kernel as doubles (exact: every float is a double).
int load_weights(int type, double weights[16], float* positive_sum, float* negative_sum) {
    filter_kernel k;
    if (kernel_alloc(&k, type)) return 1;
    // Group 0 and flag 0 map types 0 to 3 to bank slots 1 to 4; the edge type takes slot 0
    // whatever they are.
    kernel_load(&k, type, 0, 0);
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) weights[4 * a + b] = k.rows[a][b];
    *positive_sum = k.positive_sum;
    *negative_sum = k.negative_sum;
    kernel_release(&k);
    return 0;
}

// ---- the scalar kernels: the reference for every vector level

}  // namespace

void split_row_reference(const unsigned char* row, int64_t width, double* luminance, float* cb,
                         float* cr) {
    for (int64_t j = 0; j < width; ++j) {
        const float pixel[3] = {(float)row[3 * j], (float)row[3 * j + 1], (float)row[3 * j + 2]};
        float ycc[3];
        rgb_to_ycc(pixel, ycc);
        // Only the luminance is tone-mapped; Cb and Cr are stored as converted.
        luminance[j] = tone_map(ycc[0]);
        cb[j] = ycc[1];
        cr[j] = ycc[2];
    }
}

// Serves as the whole scalar kernel with from = 0 and as the remainder of the vector kernels; from
// == width writes nothing. The window reads three samples beyond each end, so the rows must be
// padded.
void sharpen_row_tail(const double* const rows[7], int64_t from, int64_t width,
                      const double weights[16], double normaliser, float* out) {
    for (int64_t j = from; j < width; ++j) {
        const double x = rows[3][j];
        out[j] = x >= 255.0 ? (float)x
                            : (float)(x + window_response_rows(rows, j, weights) / normaliser);
    }
}

namespace {

void sharpen_row_scalar(const double* const rows[7], int64_t width, const double weights[16],
                        double normaliser, float* out) {
    sharpen_row_tail(rows, 0, width, weights, normaliser, out);
}

void merge_row_scalar(const float* luminance, const float* cb, const float* cr, int64_t width,
                      unsigned char* out) {
    merge_planes(out, luminance, cb, cr, width, 1);
}

constexpr enhance_kernels scalar_kernels = {isa_scalar, split_row_reference, sharpen_row_scalar,
                                            merge_row_scalar, nullptr};

}  // namespace

double window_response_rows(const double* const rows[7], int64_t column, const double weights[16]) {
    // Top row of the window to the bottom, left to right within a row.
    double acc = 0.0;
    for (int r = 0; r < window; ++r) {
        // The weights hold one quadrant indexed by distance from the centre, so rows 0 to 6 use
        // quadrant rows 3, 2, 1, 0, 1, 2, 3. The products are added one by one because regrouping
        // floating-point sums could change the last bits.
        const double* w = weights + 4 * (r < reach ? reach - r : r - reach);
        const double* s = rows[r] + column - reach;
        acc += s[0] * w[3];
        acc += s[1] * w[2];
        acc += s[2] * w[1];
        acc += s[3] * w[0];
        acc += s[4] * w[1];
        acc += s[5] * w[2];
        acc += s[6] * w[3];
    }
    return acc;
}

const enhance_kernels* enhance_kernels_scalar() { return &scalar_kernels; }

const enhance_kernels* enhance_kernels_for(isa_level level) {
    // A level the machine lacks gives null here; one not compiled in gives null through the
    // default case.
    if (!isa_available(level)) return nullptr;
    switch (level) {
        case isa_scalar: return enhance_kernels_scalar();
#if defined(ZEL_HAVE_SSE2)
        case isa_sse2: return enhance_kernels_sse2();
#endif
#if defined(ZEL_HAVE_AVX2)
        case isa_avx2: return enhance_kernels_avx2();
#endif
#if defined(ZEL_HAVE_AVX512)
        case isa_avx512: return enhance_kernels_avx512();
#endif
#if defined(ZEL_HAVE_NEON)
        case isa_neon: return enhance_kernels_neon();
#endif
        default: return nullptr;
    }
}

int row_enhancer_init(row_enhancer* e, const enhance_kernels* kernels, int64_t width,
                      int64_t height, int variant, int filter_flag) {
    // Clearing first leaves block null on the early error returns, so row_enhancer_release may
    // follow a failed init.
    std::memset(e, 0, sizeof *e);
    e->kernels = kernels;
    e->width = width;
    e->height = height;
    e->sharpen = filter_flag == 1 && variant == 0;
    e->next_ready = -1;
    if (width < 0) return 1;
    // Eight padded luminance rows of doubles, eight rows each of Cb and Cr
    // and two filtered rows of floats.
    const uint64_t padded = (uint64_t)width + 2 * reach;
    const uint64_t doubles = ring * padded;
    const uint64_t floats = (2 * ring + 2) * (uint64_t)width;
    if (doubles > (uint64_t)PTRDIFF_MAX / 16 || floats > (uint64_t)PTRDIFF_MAX / 16) return 1;
    e->block = std::malloc((size_t)(doubles * sizeof(double) + floats * sizeof(float)));
    if (!e->block) return 1;
    // The doubles come first in the block, so the floats after them are aligned without padding.
    double* d = static_cast<double*>(e->block);
    for (int k = 0; k < ring; ++k, d += padded) e->luminance[k] = d;
    float* f = reinterpret_cast<float*>(d);
    for (int k = 0; k < ring; ++k, f += width) e->cb[k] = f;
    for (int k = 0; k < ring; ++k, f += width) e->cr[k] = f;
    e->filtered = f;
    e->filtered_next = f + width;
    // Without sharpening, finish uses no weights, scale or normaliser, so they stay zero.
    if (!e->sharpen) return 0;

    // Entries 0 to 3 are the class kernels' sums, entry 4 the edge kernel's.
    float positive[5], negative[5];
    int status = load_weights(kernel_type_edge, e->edge_weights, &positive[4], &negative[4]);
    for (int c = 0; c < 4 && status == 0; ++c)
        status = load_weights(c, e->class_weights[c], &positive[c], &negative[c]);
    if (status) {
        row_enhancer_release(e);
        return 1;
    }
    thresholds_init(&e->thresholds);
    filter_kernel edge = {negative[4], positive[4], 4, 4, nullptr};
    e->scale = edge_scale(&edge);
    filter_kernel classes[4];
    for (int c = 0; c < 4; ++c) classes[c] = {negative[c], positive[c], 4, 4, nullptr};
    class_kernels bank = {classes};
    e->normaliser = class_normaliser(&bank);
    // With equal class kernels the edge class cannot change any sample, and
    // the edge pass is skipped.
    for (int c = 1; c < 4; ++c)
        if (std::memcmp(e->class_weights[0], e->class_weights[c], sizeof e->class_weights[0]) != 0)
            e->classes_differ = 1;
    return 0;
}

// Must follow the layout in row_enhancer_init. With a ring of eight and width 100: 8 * 106 * 8 +
// 18 * 100 * 4 = 13984 bytes.
uint64_t row_enhancer_bytes(int64_t width) {
    const uint64_t padded = (uint64_t)width + 2 * reach;
    return ring * padded * sizeof(double) + (2 * ring + 2) * (uint64_t)width * sizeof(float);
}

void row_enhancer_release(row_enhancer* e) {
    std::free(e->block);
    e->block = nullptr;
}

void row_enhancer_push(row_enhancer* e, const unsigned char* row) {
    // The slot comes from the count of rows pushed, so rows must arrive from the top down. Each
    // push overwrites the row pushed a full ring earlier.
    const int slot = (int)(e->pushed % ring);
    double* luminance = e->luminance[slot] + reach;
    e->kernels->split_row(row, e->width, luminance, e->cb[slot], e->cr[slot]);
    if (e->width > 0) {
        // Repeats the first and last sample three times, so that windows at the row's ends need no
        // special case. An empty row has no sample to repeat.
        for (int k = 1; k <= reach; ++k) {
            luminance[-k] = luminance[0];
            luminance[e->width - 1 + k] = luminance[e->width - 1];
        }
    }
    ++e->pushed;
}

void row_enhancer_finish(row_enhancer* e, int64_t row, unsigned char* out) {
    const int slot = (int)(row % ring);
    const double* luminance = e->luminance[slot] + reach;
    float* filtered = e->filtered;
    if (row == e->next_ready) {
        // Filtered together with the row above it.
        filtered = e->filtered_next;
        // Clears the mark, so the row after this one is filtered afresh and may start a new pair.
        e->next_ready = -1;
    } else if (!e->sharpen) {
        for (int64_t j = 0; j < e->width; ++j) filtered[j] = (float)luminance[j];
    } else {
        // Rows above the top and below the bottom repeat the first and last
        // row; rows[7] is the window of the next row's bottom row.
        const double* rows[window + 1];
        // Row 0 gets rows 0, 0, 0, 0, 1, 2, 3, 4. The eighth pointer may name a slot whose row is
        // not pushed yet; only the two-row kernel reads it.
        for (int t = 0; t <= window; ++t) {
            int64_t r = row - reach + t;
            r = r < 0 ? 0 : r >= e->height ? e->height - 1 : r;
            rows[t] = e->luminance[r % ring] + reach;
        }
        // pushed is a count, so row next_bottom is present once pushed exceeds it: for row 10 of
        // 100 that is row 14, needing 15 pushes. Otherwise the row is filtered alone, with the
        // same result.
        const int64_t next_bottom = row + reach + 1 < e->height ? row + reach + 1 : e->height - 1;
        if (!e->classes_differ && e->kernels->sharpen_rows2 && row + 1 < e->height &&
            e->pushed > next_bottom) {
            e->kernels->sharpen_rows2(rows, e->width, e->class_weights[0], e->normaliser, filtered,
                                      e->filtered_next);
            // The second row waits in filtered_next until it is asked for; its chroma is still
            // read from the ring then.
            e->next_ready = row + 1;
        } else if (!e->classes_differ) {
            e->kernels->sharpen_row(rows, e->width, e->class_weights[0], e->normaliser, filtered);
        } else {
            for (int64_t j = 0; j < e->width; ++j) {
                const double x = luminance[j];
                if (x >= 255.0) {
                    filtered[j] = (float)x;
                    continue;
                }
                // Two windows per sample: the edge response selects the class, and that class's
                // weights give the correction added to x.
                const int32_t edge = edge_value(window_response_rows(rows, j, e->edge_weights), e->scale);
                const double* weights = e->class_weights[edge_class(edge, &e->thresholds)];
                filtered[j] = (float)(x + window_response_rows(rows, j, weights) / e->normaliser);
            }
        }
    }
    // The chroma comes from the row's own slot, unfiltered.
    e->kernels->merge_row(filtered, e->cb[slot], e->cr[slot], e->width, out);
}

}  // namespace zel
