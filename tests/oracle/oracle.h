// SPDX-License-Identifier: Apache-2.0
// A second, deliberately plain implementation of everything the library does,
// used as the reference of the differential tests.
//
// It is written for reading, not for speed: whole-image blocks in the order of
// the pipeline (source image, result image, reduced images, detail images),
// the padded plane of the sharpening filter with its 4-sample border, every
// 7x7 tap with its range test, the edge map and the edge classes computed for
// every padded sample, the kernels loaded from a bank table, and the tone
// curve built from its formula on every call. It shares no code with the
// library, so that a misreading in one of them shows up as a difference.
//
// Work images are packed top-down 24-bit images (bytes B, G, R, rows without
// gaps); detail images have the same layout with signed bytes.
#ifndef ZEL_TESTS_ORACLE_H
#define ZEL_TESTS_ORACLE_H

#include <cstddef>
#include <cstdint>

#include "zel.h"

namespace oracle {

// --- Entry points: the same results and failure values as the public
// functions of zel.h. img_proc returns a block from malloc (release it with
// free) whose rows have the layout of the library's result block.
void* img_proc(const BITMAPINFOHEADER* header, const void* bits);
int img_proc_ex(const BITMAPINFOHEADER* header, const void* bits, BITMAPINFOHEADER* out_header,
                void* out_bits);
int img_proc_ex_2(const BITMAPINFOHEADER* header, const void* bits, const RECT* rect,
                  BITMAPINFOHEADER* out_header, void* out_bits);

// --- Scale decision of the pipeline.
struct scale_plan {
    double factor;    // f
    int width;        // w' = W * f, truncated
    int height;       // h' = H * f, truncated
    int filter_flag;  // the reduced path's filter flag
    bool reduced;     // w' != W or h' != H
};
scale_plan decide_scale(int64_t width, int64_t height);

// --- Pixel formats. unpack_rows/pack_rows follow the header (format, width,
// orientation); both return 1 for a bit count other than 24 or 32.
int unpack_rows(const BITMAPINFOHEADER* header, const void* bits, unsigned char* work);
int pack_rows(void* bits, const BITMAPINFOHEADER* header, const unsigned char* work);

// --- Colour conversion (triples in work-image order blue, green, red).
void rgb_to_ycc(const float bgr[3], float ycc[3]);
void ycc_to_rgb(const float ycc[3], float bgr[3]);

// --- Tone curve: the 256-entry table, and the mapping of a plane through it.
void build_tone_curve(float table[256]);
void apply_tone_curve(const float* src, float* dst, int width, int height);

// --- Kernel bank.
struct kernel {
    float negative_sum;
    float positive_sum;
    int half_width;
    int half_height;
    float rows[4][4];
};
// Prepares an empty kernel: half sizes 4, sums 0, weights 0.
void kernel_prepare(kernel* k);
// Loads a slot of the bank by (type, group, flag); an unknown selection leaves
// the kernel as it is. Returns 0.
int kernel_load(kernel* k, int type, int group, int flag);

// Edge class 0..3 of an edge value 0..255.
int edge_class(int edge_value);

// Sharpens a plane in place (variant 0 of the filter). When edge_values is not
// null it receives the edge value of every plane sample (width * height ints).
void sharpen_plane(float* plane, int width, int height, int* edge_values);

// Enhancement stage: tone curve, sharpening when filter_flag is 1, back to
// pixels. src and dst are distinct work images. Returns 0.
int enhance_image(const unsigned char* src, unsigned char* dst, int width, int height,
                  int filter_flag);

// --- Resampling and detail transfer.
void resample_image(const unsigned char* src, int src_width, int src_height, unsigned char* dst,
                    int dst_width, int dst_height);
void resample_detail(const signed char* src, int src_width, int src_height, signed char* dst,
                     int dst_width, int dst_height);
// detail = enhanced - plain, saturated to -128..127.
void make_detail(const unsigned char* plain, const unsigned char* enhanced, signed char* detail,
                 int width, int height);
// dst = clamp(src + detail) to 0..255.
void apply_detail(const unsigned char* src, const signed char* detail, unsigned char* dst,
                  int width, int height);

}  // namespace oracle

#endif
