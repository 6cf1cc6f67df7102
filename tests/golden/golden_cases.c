// SPDX-License-Identifier: Apache-2.0
/*
 * The golden cases, the bitmaps they are built from and the runner that
 * turns one call into digests. See golden.h for what each digest covers.
 */
#include "golden.h"

#include <stdlib.h>
#include <string.h>

/* Bytes after every output or in-place bits buffer, and the size of every
 * output header buffer. */
#define GOLDEN_GUARD 64
#define GOLDEN_HEADER_ROOM 64

/* planes, bit count, compression, masks */
#define BGR24 1, 24, BI_RGB, {0, 0, 0}
#define RGB24 1, 24, ZEL_COMPRESSION_RGB, {0, 0, 0}
#define BGRX32 1, 32, BI_RGB, {0, 0, 0}
#define ZEL32 1, 32, ZEL_COMPRESSION_RGB, {0, 0, 0}
#define BF(r, g, b) 1, 32, BI_BITFIELDS, {r, g, b}
#define BF888 BF(0x00FF0000u, 0x0000FF00u, 0x000000FFu)
#define BF565 BF(0xF800u, 0x07E0u, 0x001Fu)
#define BF101010 BF(0x3FF00000u, 0x000FFC00u, 0x000003FFu)
#define BFRGBX BF(0x000000FFu, 0x0000FF00u, 0x00FF0000u)
#define BFZEROG BF(0x00FF0000u, 0u, 0x000000FFu)
#define BFSPLIT BF(0xFF000000u, 0x00F0F000u, 0x000003F0u)

#define PROC GOLDEN_IMG_PROC
#define EX GOLDEN_IMG_PROC_EX
#define EX2 GOLDEN_IMG_PROC_EX_2
#define NORECT {0, 0, 0, 0}

const struct golden_case golden_cases[] = {
    /* ZEL_img_proc: the three formats it accepts, both row orders. */
    {"proc_bgr24_13x9_bu", PROC, 0, BGR24, 13, 9, NORECT},
    {"proc_bgr24_13x9_td", PROC, 0, BGR24, 13, -9, NORECT},
    {"proc_rgb24_10x7_bu", PROC, 0, RGB24, 10, 7, NORECT},
    {"proc_rgb24_10x7_td", PROC, 0, RGB24, 10, -7, NORECT},
    {"proc_zel32_9x6_bu", PROC, 0, ZEL32, 9, 6, NORECT},
    {"proc_zel32_9x6_td", PROC, 0, ZEL32, 9, -6, NORECT},

    /* ZEL_img_proc_ex: every format and row order, with and without an
     * output header, odd widths for row filler, the smallest shapes. */
    {"ex_bgr24_17x11_bu", EX, 0, BGR24, 17, 11, NORECT},
    {"ex_bgr24_17x11_td_nohdr", EX, GOLDEN_NO_OUT_HEADER, BGR24, 17, -11, NORECT},
    {"ex_rgb24_14x5_bu_nohdr", EX, GOLDEN_NO_OUT_HEADER, RGB24, 14, 5, NORECT},
    {"ex_rgb24_14x5_td", EX, 0, RGB24, 14, -5, NORECT},
    {"ex_bgrx32_12x8_bu", EX, 0, BGRX32, 12, 8, NORECT},
    {"ex_bgrx32_12x8_td", EX, 0, BGRX32, 12, -8, NORECT},
    {"ex_zel32_7x9_bu", EX, 0, ZEL32, 7, 9, NORECT},
    {"ex_zel32_7x9_td", EX, 0, ZEL32, 7, -9, NORECT},
    {"ex_bf888_11x6_bu", EX, 0, BF888, 11, 6, NORECT},
    {"ex_bf888_11x6_td", EX, 0, BF888, 11, -6, NORECT},
    {"ex_bf565_9x9_td", EX, 0, BF565, 9, -9, NORECT},
    {"ex_bf101010_8x5_bu", EX, 0, BF101010, 8, 5, NORECT},
    {"ex_bfrgbx_6x6_bu", EX, 0, BFRGBX, 6, 6, NORECT},
    {"ex_bfzerog_6x4_td", EX, 0, BFZEROG, 6, -4, NORECT},
    {"ex_bfsplit_6x4_bu", EX, 0, BFSPLIT, 6, 4, NORECT},
    {"ex_inplace_bgr24_15x10_bu", EX, GOLDEN_IN_PLACE, BGR24, 15, 10, NORECT},
    {"ex_inplace_bf888_10x7_td", EX, GOLDEN_IN_PLACE, BF888, 10, -7, NORECT},
    {"ex_bgr24_1x1_bu", EX, 0, BGR24, 1, 1, NORECT},
    {"ex_bgr24_1x9_td", EX, 0, BGR24, 1, -9, NORECT},
    {"ex_rgb24_9x1_bu", EX, 0, RGB24, 9, 1, NORECT},
    {"ex_bgr24_0x5_bu", EX, 0, BGR24, 0, 5, NORECT},
    {"ex_bgrx32_6x0", EX, 0, BGRX32, 6, 0, NORECT},

    /* Both pipeline paths around the long-side limit. */
    {"proc_bgr24_1001x4_bu", PROC, 0, BGR24, 1001, 4, NORECT},      /* reduced to 1000 x 3 */
    {"ex_rgb24_1001x4_td", EX, 0, RGB24, 1001, -4, NORECT},         /* reduced to 1000 x 3 */
    {"ex_bf888_4x1001_bu", EX, 0, BF888, 4, 1001, NORECT},          /* reduced to 3 x 1000 */
    {"ex_bgr24_1001x3_bu", EX, 0, BGR24, 1001, 3, NORECT},          /* full resolution */
    {"ex_bgrx32_1062x20_td", EX, 0, BGRX32, 1062, -20, NORECT},     /* reduced to 999 x 18 */
    {"ex_zel32_6000x4_bu", EX, 0, ZEL32, 6000, 4, NORECT},          /* reduced to 4500 x 3 */
    {"ex_bf565_1062x20_td", EX, 0, BF565, 1062, -20, NORECT},       /* reduced to 999 x 18 */
    {"ex_inplace_bf565_1100x10_bu", EX, GOLDEN_IN_PLACE, BF565, 1100, 10, NORECT}, /* reduced to 1000 x 9 */
    {"ex_bf101010_1062x12_bu", EX, 0, BF101010, 1062, 12, NORECT},  /* reduced to 999 x 11 */
    {"ex_bgr24_1200x150_bu", EX, 0, BGR24, 1200, 150, NORECT},      /* reduced to 1000 x 125 */
    {"proc_rgb24_150x1200_td", PROC, 0, RGB24, 150, -1200, NORECT}, /* reduced to 125 x 1000 */

    /* ZEL_img_proc_ex_2: rectangles in the stored grid. */
    {"ex2_bgr24_13x9_bu_whole", EX2, 0, BGR24, 13, 9, {0, 0, 13, 9}},
    {"ex2_bgr24_13x9_bu_inner", EX2, 0, BGR24, 13, 9, {1, 2, 8, 7}},
    {"ex2_bgr24_13x9_td_inner", EX2, 0, BGR24, 13, -9, {1, 2, 8, 7}},
    {"ex2_rgb24_12x10_td_corner", EX2, GOLDEN_NO_OUT_HEADER, RGB24, 12, -10, {7, 6, 12, 10}},
    {"ex2_bgrx32_10x8_bu_row", EX2, 0, BGRX32, 10, 8, {2, 0, 9, 1}},
    {"ex2_zel32_9x9_td_column", EX2, 0, ZEL32, 9, -9, {4, 1, 5, 8}},
    {"ex2_bf565_11x7_td_inner", EX2, 0, BF565, 11, -7, {3, 1, 10, 6}},
    {"ex2_bf888_8x8_bu_inner", EX2, 0, BF888, 8, 8, {1, 1, 6, 7}},
    {"ex2_bgr24_8x6_bu_empty_width", EX2, 0, BGR24, 8, 6, {3, 2, 3, 6}},
    {"ex2_bgr24_8x6_td_empty_height", EX2, 0, BGR24, 8, -6, {1, 4, 7, 4}},
    {"ex2_bgr24_1010x40_bu_reduced", EX2, 0, BGR24, 1010, 40, {3, 5, 1008, 12}}, /* 1000 x 6 */

    /* Requests that fail: nothing is written. */
    {"proc_null_header", PROC, GOLDEN_NULL_HEADER, BGR24, 8, 8, NORECT},
    {"ex_null_header", EX, GOLDEN_NULL_HEADER, BGR24, 8, 8, NORECT},
    {"proc_bgrx32_rejected", PROC, 0, BGRX32, 8, 8, NORECT},
    {"proc_bf888_rejected", PROC, 0, BF888, 8, 8, NORECT},
    {"ex_8bit_rejected", EX, 0, 1, 8, BI_RGB, {0, 0, 0}, 8, 8, NORECT},
    {"ex_bf24_rejected", EX, 0, 1, 24, BI_BITFIELDS, {0x00FF0000u, 0x0000FF00u, 0x000000FFu}, 8, 8,
     NORECT},
    {"ex_planes2_rejected", EX, 0, 2, 24, BI_RGB, {0, 0, 0}, 8, 8, NORECT},
    {"ex_negative_width_rejected", EX, 0, BGR24, -8, 8, NORECT},
    {"ex_null_out_bits", EX, GOLDEN_NULL_OUT_BITS, BGR24, 8, 8, NORECT},
    {"ex2_null_rect", EX2, GOLDEN_NULL_RECT, BGR24, 8, 8, NORECT},
    {"ex2_inverted_width", EX2, 0, BGR24, 8, 8, {5, 1, 2, 4}},
    {"ex2_inverted_height", EX2, 0, BGR24, 8, -8, {1, 5, 4, 2}},
    {"ex2_right_outside", EX2, 0, BGR24, 8, 8, {2, 2, 9, 5}},
    {"ex2_bottom_outside", EX2, 0, BGRX32, 8, -8, {2, 2, 5, 9}},
    {"ex2_left_negative", EX2, 0, BGR24, 8, 8, {-1, 2, 5, 5}},
};

const size_t golden_case_count = sizeof golden_cases / sizeof golden_cases[0];

uint64_t golden_fnv1a(uint64_t hash, const void* data, size_t size) {
    const unsigned char* p = (const unsigned char*)data;
    size_t i;
    for (i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

const struct golden_expected* golden_find_expected(const char* name) {
    size_t i;
    for (i = 0; i < golden_expected_count; ++i)
        if (strcmp(golden_expected_table[i].name, name) == 0) return &golden_expected_table[i];
    return NULL;
}

static uint32_t next_random(uint32_t* state) {
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

static uint64_t magnitude(int32_t v) { return v < 0 ? (uint64_t)(-(int64_t)v) : (uint64_t)v; }

static uint64_t stride_of(unsigned bit_count, uint64_t width) {
    return (bit_count * width / 8 + 3) / 4 * 4;
}

/* A fixed byte pattern for buffers whose untouched bytes are digested. */
static void fill_pattern(unsigned char* p, size_t size, unsigned salt) {
    size_t i;
    for (i = 0; i < size; ++i) p[i] = (unsigned char)(0x5Au ^ (i * 131u + salt * 29u));
}

/* One channel of the picture: tilted ramps with a wrap-around edge, a
 * checkerboard of inverted 8x8 blocks, mild noise and scattered black and
 * white pixels, so that the tone curve, both edge classes and the clamps are
 * all reached. */
static unsigned channel_value(uint64_t x, uint64_t y, unsigned c, uint32_t* rng) {
    int v = (int)((x * 3 + y * 2 + c * 70) & 0xFF);
    uint32_t r = next_random(rng);
    if (((x >> 3) + (y >> 3)) & 1) v = 255 - v / 2;
    v += (int)(r % 17) - 8;
    if (r % 29 == 0) v = 0;
    if (r % 31 == 0) v = 255;
    return v < 0 ? 0u : v > 255 ? 255u : (unsigned)v;
}

/* Puts an 8-bit channel into the lowest run of set bits of `mask`: into the
 * run's top 8 bits when it is wider, shortened to the run when narrower. The
 * word's other bits keep their random values. */
static uint32_t insert_field(uint32_t word, uint32_t mask, unsigned value) {
    unsigned shift = 0, width = 0;
    uint32_t field;
    if (mask == 0) return word;
    while (!((mask >> shift) & 1u)) ++shift;
    while (shift + width < 32 && ((mask >> (shift + width)) & 1u)) ++width;
    if (width >= 8) {
        shift += width - 8;
        width = 8;
    } else {
        value >>= 8 - width;
    }
    field = (width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << shift;
    return (word & ~field) | ((uint32_t)value << shift);
}

/* Fills the stored rows of a bitmap; filler and guard bytes keep what the
 * buffer held. */
static void fill_bits(const struct golden_case* c, unsigned char* bits, uint32_t seed) {
    const uint64_t width = magnitude(c->width), rows = magnitude(c->height);
    const uint64_t stride = stride_of(c->bit_count, width);
    uint32_t rng = seed;
    uint64_t x, y;
    for (y = 0; y < rows; ++y) {
        unsigned char* row = bits + y * stride;
        for (x = 0; x < width; ++x) {
            unsigned blue = channel_value(x, y, 0, &rng);
            unsigned green = channel_value(x, y, 1, &rng);
            unsigned red = channel_value(x, y, 2, &rng);
            if (c->bit_count == 24 && c->compression == ZEL_COMPRESSION_RGB) {
                row[3 * x] = (unsigned char)red;
                row[3 * x + 1] = (unsigned char)green;
                row[3 * x + 2] = (unsigned char)blue;
            } else if (c->bit_count == 24) {
                row[3 * x] = (unsigned char)blue;
                row[3 * x + 1] = (unsigned char)green;
                row[3 * x + 2] = (unsigned char)red;
            } else if (c->bit_count == 32 && c->compression == BI_BITFIELDS) {
                uint32_t word = (next_random(&rng) << 8) ^ next_random(&rng);
                word = insert_field(word, c->masks[0], red);
                word = insert_field(word, c->masks[1], green);
                word = insert_field(word, c->masks[2], blue);
                row[4 * x] = (unsigned char)word;
                row[4 * x + 1] = (unsigned char)(word >> 8);
                row[4 * x + 2] = (unsigned char)(word >> 16);
                row[4 * x + 3] = (unsigned char)(word >> 24);
            } else if (c->bit_count == 32) {
                row[4 * x] = (unsigned char)blue;
                row[4 * x + 1] = (unsigned char)green;
                row[4 * x + 2] = (unsigned char)red;
                row[4 * x + 3] = (unsigned char)next_random(&rng); /* ignored on input */
            } else {
                uint64_t k, n = (c->bit_count + 7) / 8;
                for (k = 0; k < n && x * n + k < stride; ++k)
                    row[x * n + k] = (unsigned char)next_random(&rng);
            }
        }
    }
}

/* The header buffer: the 40 header bytes, the masks for BI_BITFIELDS, and the
 * pattern behind them, which no header copy may pick up. */
static void fill_header(const struct golden_case* c, unsigned char* room) {
    BITMAPINFOHEADER h;
    const uint64_t rows = magnitude(c->height);
    memset(&h, 0, sizeof h);
    h.biSize = 40;
    h.biWidth = c->width;
    h.biHeight = c->height;
    h.biPlanes = c->planes;
    h.biBitCount = c->bit_count;
    h.biCompression = c->compression;
    h.biSizeImage = (uint32_t)(stride_of(c->bit_count, magnitude(c->width)) * rows);
    h.biXPelsPerMeter = 3780;
    h.biYPelsPerMeter = -3780;
    h.biClrUsed = 7;
    h.biClrImportant = 0xA5A5A5A5u;
    fill_pattern(room, GOLDEN_HEADER_ROOM, 3);
    memcpy(room, &h, 40);
    if (c->compression == BI_BITFIELDS) memcpy(room + 40, c->masks, 12);
}

int golden_run(const struct golden_case* c, const struct golden_api* api,
               struct golden_result* result) {
    const uint64_t width = magnitude(c->width), rows = magnitude(c->height);
    const uint64_t stride = stride_of(c->bit_count, width);
    const size_t in_size = (size_t)(stride * rows) + GOLDEN_GUARD;
    const int in_place = (c->flags & GOLDEN_IN_PLACE) != 0;
    const BITMAPINFOHEADER* header;
    RECT rect;
    size_t out_size = 0;
    unsigned char in_header[GOLDEN_HEADER_ROOM], out_header_room[GOLDEN_HEADER_ROOM];
    unsigned char *in_bits, *out_bits = NULL;
    BITMAPINFOHEADER* out_header;
    void* out_bits_arg;

    memset(result, 0, sizeof *result);
    fill_header(c, in_header);
    in_bits = (unsigned char*)malloc(in_size);
    if (!in_bits) return 1;
    fill_pattern(in_bits, in_size, 1);
    fill_bits(c, in_bits, (uint32_t)golden_fnv1a(GOLDEN_FNV_BASIS, c->name, strlen(c->name)));
    header = (c->flags & GOLDEN_NULL_HEADER) ? NULL : (const BITMAPINFOHEADER*)in_header;

    if (c->entry == GOLDEN_IMG_PROC) {
        unsigned char* block = (unsigned char*)api->img_proc(header, in_bits);
        if (block) {
            uint64_t y, hash = GOLDEN_FNV_BASIS;
            const size_t pixel_bytes = (size_t)(c->bit_count / 8 * width);
            for (y = 0; y < rows; ++y) hash = golden_fnv1a(hash, block + 40 + y * stride, pixel_bytes);
            result->bits_digest = hash;
            result->header_digest = golden_fnv1a(GOLDEN_FNV_BASIS, block, 40);
            /* Status 2 marks a release that did not return 0. */
            result->status = api->release(block) == 0 ? 1 : 2;
        }
        free(in_bits);
        return 0;
    }

    if (c->entry == GOLDEN_IMG_PROC_EX_2) {
        const int64_t w = (int64_t)c->rect[2] - c->rect[0], h = (int64_t)c->rect[3] - c->rect[1];
        rect.left = c->rect[0];
        rect.top = c->rect[1];
        rect.right = c->rect[2];
        rect.bottom = c->rect[3];
        out_size = (size_t)(w > 0 && h > 0 ? stride_of(c->bit_count, (uint64_t)w) * (uint64_t)h : 0);
    } else {
        out_size = (size_t)(stride * rows);
    }
    out_size += GOLDEN_GUARD;

    if (in_place) {
        out_header = (BITMAPINFOHEADER*)in_header;
        out_bits = in_bits;
        out_size = in_size;
    } else {
        out_bits = (unsigned char*)malloc(out_size);
        if (!out_bits) {
            free(in_bits);
            return 1;
        }
        fill_pattern(out_bits, out_size, 2);
        fill_pattern(out_header_room, GOLDEN_HEADER_ROOM, 4);
        out_header = (c->flags & GOLDEN_NO_OUT_HEADER) ? NULL : (BITMAPINFOHEADER*)out_header_room;
    }
    out_bits_arg = (c->flags & GOLDEN_NULL_OUT_BITS) ? NULL : out_bits;

    if (c->entry == GOLDEN_IMG_PROC_EX_2)
        result->status = api->img_proc_ex_2(header, in_bits, (c->flags & GOLDEN_NULL_RECT) ? NULL : &rect,
                                            out_header, out_bits_arg);
    else
        result->status = api->img_proc_ex(header, in_bits, out_header, out_bits_arg);

    result->bits_digest = golden_fnv1a(GOLDEN_FNV_BASIS, out_bits, out_size);
    if (out_header)
        result->header_digest = golden_fnv1a(GOLDEN_FNV_BASIS, out_header, GOLDEN_HEADER_ROOM);
    if (!in_place) free(out_bits);
    free(in_bits);
    return 0;
}
