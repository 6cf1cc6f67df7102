#include <cstdlib>
#include <cstring>

#include "enhance/enhance.h"

namespace zel {

namespace {

constexpr int window = 7;
constexpr int reach = 3;  // samples on either side of the centre

bool same_weights(const filter_kernel* a, const filter_kernel* b) {
    for (int r = 0; r < 4; ++r)
        if (std::memcmp(a->rows[r], b->rows[r], 4 * sizeof(float)) != 0) return false;
    return true;
}

}  // namespace

void sharpen_row(const float* const rows[7], int64_t width, const filter_kernel* kernel,
                 double normaliser, float* out) {
    const float* centre = rows[3];
    for (int64_t j = 0; j < width; ++j) {
        const float x = centre[j];
        out[j] = x >= 255.0f ? x : (float)((double)x + window_response(rows, j, kernel) / normaliser);
    }
}

int row_enhancer_init(row_enhancer* e, int64_t width, int64_t height, int variant, int filter_flag) {
    std::memset(e, 0, sizeof *e);
    e->width = width;
    e->height = height;
    e->sharpen = filter_flag == 1 && variant == 0;
    const uint64_t padded = (uint64_t)width + 2 * reach;
    // Seven padded luminance rows, seven rows each of Cb and Cr, one filtered row.
    const uint64_t floats = window * padded + (2 * window + 1) * (uint64_t)width;
    if (width < 0 || floats > (uint64_t)PTRDIFF_MAX / sizeof(float)) return 1;
    e->block = static_cast<float*>(std::malloc((size_t)(floats * sizeof(float))));
    if (!e->block) return 1;
    float* p = e->block;
    for (int k = 0; k < window; ++k, p += padded) e->luminance[k] = p;
    for (int k = 0; k < window; ++k, p += width) e->cb[k] = p;
    for (int k = 0; k < window; ++k, p += width) e->cr[k] = p;
    e->filtered = p;
    if (!e->sharpen) return 0;

    int status = kernel_alloc(&e->edge_kernel, kernel_type_edge);
    if (status == 0) kernel_load(&e->edge_kernel, kernel_type_edge, 0, 0);
    for (int c = 0; c < 4 && status == 0; ++c) {
        status = kernel_alloc(&e->class_kernel[c], c);
        if (status == 0) kernel_load(&e->class_kernel[c], c, 0, 0);
    }
    if (status) {
        row_enhancer_release(e);
        return 1;
    }
    thresholds_init(&e->thresholds);
    e->scale = edge_scale(&e->edge_kernel);
    class_kernels kernels = {e->class_kernel};
    e->normaliser = class_normaliser(&kernels);
    // With equal class kernels the edge class cannot change any sample, and
    // the edge pass is skipped.
    e->classes_differ = !(same_weights(&e->class_kernel[0], &e->class_kernel[1]) &&
                          same_weights(&e->class_kernel[0], &e->class_kernel[2]) &&
                          same_weights(&e->class_kernel[0], &e->class_kernel[3]));
    return 0;
}

void row_enhancer_release(row_enhancer* e) {
    kernel_release(&e->edge_kernel);
    for (int c = 0; c < 4; ++c) kernel_release(&e->class_kernel[c]);
    std::free(e->block);
    e->block = nullptr;
}

void row_enhancer_push(row_enhancer* e, const unsigned char* row) {
    const int slot = (int)(e->pushed % window);
    float* luminance = e->luminance[slot] + reach;
    float* cb = e->cb[slot];
    float* cr = e->cr[slot];
    for (int64_t j = 0; j < e->width; ++j) {
        const float pixel[3] = {(float)row[3 * j], (float)row[3 * j + 1], (float)row[3 * j + 2]};
        float ycc[3];
        rgb_to_ycc(pixel, ycc);
        luminance[j] = tone_map(ycc[0]);
        cb[j] = ycc[1];
        cr[j] = ycc[2];
    }
    if (e->width > 0) {
        for (int k = 1; k <= reach; ++k) {
            luminance[-k] = luminance[0];
            luminance[e->width - 1 + k] = luminance[e->width - 1];
        }
    }
    ++e->pushed;
}

void row_enhancer_finish(row_enhancer* e, int64_t row, unsigned char* out) {
    const int slot = (int)(row % window);
    const float* luminance = e->luminance[slot] + reach;
    if (e->sharpen) {
        // Rows above the top and below the bottom repeat the first and last row.
        const float* rows[window];
        for (int t = 0; t < window; ++t) {
            int64_t r = row - reach + t;
            r = r < 0 ? 0 : r >= e->height ? e->height - 1 : r;
            rows[t] = e->luminance[r % window] + reach;
        }
        if (!e->classes_differ) {
            sharpen_row(rows, e->width, &e->class_kernel[0], e->normaliser, e->filtered);
        } else {
            for (int64_t j = 0; j < e->width; ++j) {
                const float x = luminance[j];
                if (x >= 255.0f) {
                    e->filtered[j] = x;
                    continue;
                }
                const int32_t edge = edge_value(window_response(rows, j, &e->edge_kernel), e->scale);
                const filter_kernel* k = &e->class_kernel[edge_class(edge, &e->thresholds)];
                e->filtered[j] = (float)((double)x + window_response(rows, j, k) / e->normaliser);
            }
        }
        luminance = e->filtered;
    }
    merge_planes(out, luminance, e->cb[slot], e->cr[slot], e->width, 1);
}

}  // namespace zel
