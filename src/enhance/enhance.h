// SPDX-License-Identifier: Apache-2.0
// Luminance enhancement: colour planes, the tone curve, the filter kernels and
// the edge-adaptive sharpening filter.
#ifndef ZEL_ENHANCE_ENHANCE_H
#define ZEL_ENHANCE_ENHANCE_H

#include <cstdint>

#include "common/isa.h"

namespace zel {

// ---- colour planes

// (blue, green, red) -> (Y, Cb, Cr) and back; the way back rounds half up and
// clamps to 0..255. Both return 0.
int rgb_to_ycc(const float in[3], float out[3]);
int ycc_to_rgb(const float in[3], float out[3]);

// Three float planes of width x height samples -> working image.
int merge_planes(unsigned char* destination, const float* luminance, const float* cb,
                 const float* cr, int64_t width, int64_t height);

// ---- tone curve

extern const float tone_curve[256];
extern const double tone_curve_wide[256];  // the same entries as doubles

// The tone-curve entry for a luminance sample: its whole part, clamped to 0..255.
inline float tone_map(float sample) {
    int index = sample >= 255.0f ? 255 : !(sample > 0.0f) ? 0 : (int)sample;
    return tone_curve[index];
}

// ---- filter kernels

// A 7x7 kernel symmetric about both axes and both diagonals, held as the 4x4
// quadrant rows[|dy|][|dx|], with its stored weight sums.
struct filter_kernel {
    float negative_sum;
    float positive_sum;
    int32_t half_width;
    int32_t half_height;
    float** rows;
};

enum { kernel_type_edge = 10 };

// Prepares a record (sizes 4 and 4, sums 0, weights unset): 0, or nonzero
// when memory runs out (nothing held then).
int kernel_alloc(filter_kernel* kernel, int type);
// Fills a prepared record from the built-in bank; an unknown selection leaves
// it as it was. Returns 0.
int kernel_load(filter_kernel* kernel, int type, int group, int flag);
// Releases the rows of a prepared record.
void kernel_release(filter_kernel* kernel);

// ---- edge classes of the sharpening filter

struct class_thresholds {
    int32_t bounds[4];
};

struct class_kernels {
    filter_kernel* kernels;  // four, indexed by edge class
};

int thresholds_init(class_thresholds* thresholds);

// Edge value (0..255) of an edge-kernel response; class (0..3) of an edge
// value; the scale of the edge kernel's responses; the divisor of the class
// kernels' responses.
int32_t edge_value(double response, double scale);
int edge_class(int32_t edge, const class_thresholds* thresholds);
double edge_scale(const filter_kernel* edge_kernel);
double class_normaliser(const class_kernels* kernels);

// ---- row-by-row enhancement

// The per-row kernels of the enhancement, one set per instruction-set level,
// all giving the same bytes.
struct enhance_kernels {
    isa_level level;
    // Working-image row -> toned luminance (held as doubles), Cb and Cr.
    void (*split_row)(const unsigned char* row, int64_t width, double* luminance, float* cb,
                      float* cr);
    // One row of the sharpening filter: `rows` are the seven toned luminance
    // rows around the output row (rows[3] its own), each readable three
    // samples beyond either end; `weights` the class kernel's quadrant.
    // out[j] = x + response / normaliser rounded to float, or x from 255 up.
    void (*sharpen_row)(const double* const rows[7], int64_t width, const double weights[16],
                        double normaliser, float* out);
    // Toned luminance, Cb and Cr -> working-image row.
    void (*merge_row)(const float* luminance, const float* cb, const float* cr, int64_t width,
                      unsigned char* out);
    // Two neighbouring rows of the sharpening filter at once, each exactly as
    // sharpen_row gives it: out0 from rows[0..6], out1 from rows[1..7]. Null
    // for a level that finishes rows one at a time.
    void (*sharpen_rows2)(const double* const rows[8], int64_t width, const double weights[16],
                          double normaliser, float* out0, float* out1);
};

// The kernels of a level; null when the build or the processor lacks it.
const enhance_kernels* enhance_kernels_for(isa_level level);
const enhance_kernels* enhance_kernels_scalar();
const enhance_kernels* enhance_kernels_sse2();
const enhance_kernels* enhance_kernels_avx2();
const enhance_kernels* enhance_kernels_avx512();
const enhance_kernels* enhance_kernels_neon();

// The response of the 7x7 window at column `column` of rows[3], with the
// quadrant `weights`, summed in double precision from the top row of the
// window to the bottom and left to right within a row. Every row must hold
// three samples beyond the column on either side.
double window_response_rows(const double* const rows[7], int64_t column, const double weights[16]);

// Rows of the planes an enhancer holds: the 7x7 window of one row and one
// row more.
constexpr int row_enhancer_ring = 8;

// Enhances an image row by row while holding only eight rows of its planes:
// the luminance rows inside the 7x7 window of the row being finished and the
// row below it, padded by three repeated samples on either side, and their
// colour differences. Rows are pushed top to bottom; row r can be finished
// once row min(r + 3, height - 1) has been pushed, and must be before row
// r + 5 is. When row r + 4 has been pushed too, a level that has two-row
// kernels filters rows r and r + 1 together and keeps row r + 1 for its
// turn. The result equals the whole image's: tone curve, then the filter on
// the luminance plane padded by repeating its edge samples.
struct row_enhancer {
    const enhance_kernels* kernels;
    int64_t width;
    int64_t height;
    int64_t pushed;       // rows pushed so far
    int sharpen;          // tone curve only when 0
    int classes_differ;   // whether the edge class can change a result
    double scale;         // edge scale
    double normaliser;
    class_thresholds thresholds;
    double edge_weights[16];
    double class_weights[4][16];
    void* block;                  // every row buffer below, one allocation
    double* luminance[row_enhancer_ring];  // toned luminance, width + 6 samples, ring by row % 8
    float* cb[row_enhancer_ring];
    float* cr[row_enhancer_ring];
    float* filtered;              // width samples
    float* filtered_next;         // width samples: row `next_ready`, filtered ahead
    int64_t next_ready;           // -1 when no row is held
};

// 0 on success; nonzero when memory runs out (nothing held then).
int row_enhancer_init(row_enhancer* enhancer, const enhance_kernels* kernels, int64_t width,
                      int64_t height, int variant, int filter_flag);
void row_enhancer_release(row_enhancer* enhancer);
// The heap bytes an enhancer of rows `width` samples wide holds.
uint64_t row_enhancer_bytes(int64_t width);
// Splits and tones the next working-image row.
void row_enhancer_push(row_enhancer* enhancer, const unsigned char* row);
// Writes finished row `row` as a working-image row.
void row_enhancer_finish(row_enhancer* enhancer, int64_t row, unsigned char* out);

}  // namespace zel

#endif