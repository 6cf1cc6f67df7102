// SPDX-License-Identifier: Apache-2.0
/*
 * zel: print-time image enhancement for device-independent bitmaps.
 *
 * The library takes one uncompressed bitmap (a BITMAPINFOHEADER, three colour
 * masks behind it for BI_BITFIELDS, and a separate block of pixel bits) and
 * returns a bitmap of the same size, pixel format and row order whose
 * luminance has been given more midtone contrast by an S-shaped tone curve and
 * sharpened by an edge-adaptive 7x7 filter. The colour-difference components
 * pass through unchanged. Bitmaps whose longer side exceeds 1000 pixels are
 * enhanced at a reduced size and the change is carried back to full size.
 *
 * The library is stateless: it reads no files or environment, keeps no state
 * between calls, creates no threads and may be called from any number of
 * threads at once on different bitmaps. Its only resource is heap memory, all
 * of which is released before a call returns, except the result block of
 * ZEL_img_proc.
 *
 * Accepted pixel formats (anything else is rejected):
 *
 *   biCompression        biBitCount  ZEL_img_proc  ZEL_img_proc_ex, _ex_2
 *   BI_RGB               24          yes           yes    bytes B,G,R
 *   BI_RGB               32          no            yes    bytes B,G,R,x
 *   BI_BITFIELDS         32          no            yes    masked 32-bit word
 *   ZEL_COMPRESSION_RGB  24          yes           yes    bytes R,G,B
 *   ZEL_COMPRESSION_RGB  32          yes           yes    bytes B,G,R,x
 *
 * biPlanes must be 1, biSize at least 40 and biWidth not negative. Rows are
 * padded to a multiple of 4 bytes; a positive biHeight means bottom-up rows,
 * a negative one top-down rows. The output keeps the input's row order.
 */
#ifndef ZEL_H
#define ZEL_H

#include <stddef.h>
#include <stdint.h>

#define ZEL_VERSION_MAJOR 1
#define ZEL_VERSION_MINOR 0
#define ZEL_VERSION_PATCH 0

/* ZEL_CALL: the calling convention of the four functions. Arguments are pushed
 * from right to left and removed by the called function on 32-bit x86; the
 * macro is empty where that convention does not exist. */
#if defined(_WIN32)
#define ZEL_CALL __stdcall
#elif defined(__i386__)
#define ZEL_CALL __attribute__((stdcall))
#else
#define ZEL_CALL
#endif

/* ZEL_API: symbol visibility. Define ZEL_STATIC when linking the static
 * library on Windows. */
#if defined(_WIN32)
#if defined(ZEL_BUILDING)
#define ZEL_API __declspec(dllexport)
#elif defined(ZEL_STATIC)
#define ZEL_API
#else
#define ZEL_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif

#if defined(_WIN32)
#include <windows.h>
#else
/* Layout-identical to the Windows records: 40 and 16 bytes, little-endian
 * fields, no padding. */
typedef struct tagBITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} RECT;

#ifndef BI_RGB
#define BI_RGB 0
#endif
#ifndef BI_BITFIELDS
#define BI_BITFIELDS 3
#endif
#endif

/* Private compression code: 24-bit pixels stored as R,G,B; 32-bit pixels
 * stored exactly as with BI_RGB (B,G,R,x). */
#define ZEL_COMPRESSION_RGB 0x10000

#ifdef __cplusplus
extern "C" {
#endif

/*
 * ZEL_img_proc: enhances a bitmap into a block that the library allocates.
 *
 *   header  the bitmap's header (24-bit BI_RGB, 24- or 32-bit
 *           ZEL_COMPRESSION_RGB). Read only.
 *   bits    |biHeight| rows of the bitmap's stride. Read only.
 *
 * Returns one heap block: bytes 0-39 are a copy of the 40 header bytes, the
 * enhanced bits follow from byte 40 in the input's format and row order. The
 * block holds 40 + |biHeight| * R bytes, R being the larger of
 * 3 * |biWidth| + 60 and the stride. The caller owns the block and releases it
 * with ZEL_release_mem_proc. Returns NULL when the request is rejected or
 * memory runs out; nothing stays allocated then.
 */
ZEL_API void* ZEL_CALL ZEL_img_proc(const BITMAPINFOHEADER* header, const void* bits);

/*
 * ZEL_img_proc_ex: enhances a bitmap into buffers that the caller supplies.
 *
 *   header      the bitmap's header, masks behind it for BI_BITFIELDS.
 *   bits        |biHeight| rows of the bitmap's stride. Read only.
 *   out_header  NULL, or room for biSize bytes (biSize + 12 for
 *               BI_BITFIELDS): receives a copy of the input's header block.
 *   out_bits    room for |biHeight| rows of the stride; must not be NULL.
 *
 * Returns 1 on success, 0 on failure. A failed call leaves out_header and
 * out_bits untouched.
 *
 * The output buffers may overlap the input in any way, and the result is
 * then the same as into separate buffers. Exactly in place (out_bits ==
 * bits) costs nothing extra: the rows are streamed through as usual. Any
 * other overlap of out_bits with the bits first copies the input's pixel
 * bytes (|biWidth| * biBitCount / 8 bytes a row, |biHeight| rows) to the
 * heap; out_bits over the header block copies the header block (a call that
 * cannot get that memory fails and writes nothing). out_header may lie over
 * the input: it is written last. Row padding of out_bits is never written.
 */
ZEL_API int ZEL_CALL ZEL_img_proc_ex(const BITMAPINFOHEADER* header, const void* bits,
                                     BITMAPINFOHEADER* out_header, void* out_bits);

/*
 * ZEL_img_proc_ex_2: enhances a rectangle of a bitmap into caller buffers.
 *
 *   rect        left and top inclusive, right and bottom exclusive, in the
 *               stored grid: x from the start of a row, y from the first
 *               stored row (the bottom row of a bottom-up bitmap). It must lie
 *               wholly inside the bitmap; right == left or bottom == top is
 *               an empty rectangle and succeeds.
 *   out_header  NULL, or room for the input's header block: receives it with
 *               biWidth = right - left, biHeight = bottom - top (negated for a
 *               top-down bitmap) and biSizeImage = stride * height.
 *   out_bits    room for (bottom - top) rows of the stride of a bitmap
 *               (right - left) pixels wide; must not be NULL.
 *
 * Returns 1 on success, 0 on failure; a failed call writes nothing.
 *
 * The output may overlap the input in any way, as with ZEL_img_proc_ex; the
 * rectangle's result written over its own source (out_bits == bits, say)
 * first copies the rectangle's pixel bytes to the heap, unless out_bits is
 * the rectangle's first pixel and the two strides are equal, which streams
 * in place at no extra cost.
 */
ZEL_API int ZEL_CALL ZEL_img_proc_ex_2(const BITMAPINFOHEADER* header, const void* bits,
                                       const RECT* rect, BITMAPINFOHEADER* out_header,
                                       void* out_bits);

/*
 * ZEL_release_mem_proc: releases a block returned by ZEL_img_proc. NULL is
 * ignored. Always returns 0.
 */
ZEL_API int ZEL_CALL ZEL_release_mem_proc(void* block);

/*
 * What a call will do with a bitmap.
 *
 * ZEL_query: fills `plan` for a bitmap described by `header` (the same
 * acceptance rules as ZEL_img_proc_ex; the bits are not needed). Returns 1 on
 * success, 0 when the header is rejected or an argument is NULL (plan is not
 * written then).
 */
#define ZEL_KERNELS_SCALAR 0
#define ZEL_KERNELS_SSE2 1
#define ZEL_KERNELS_AVX2 2
#define ZEL_KERNELS_AVX512 3
#define ZEL_KERNELS_NEON 4

typedef struct ZEL_PLAN {
    uint32_t width;         /* the bitmap's width and height, in pixels */
    uint32_t height;
    uint32_t work_width;    /* the size at which it is enhanced: the same as */
    uint32_t work_height;   /* width and height unless reduced */
    int32_t reduced;        /* 1: enhanced at the reduced size, 0: at full size */
    int32_t kernels;        /* ZEL_KERNELS_*: the vector kernels the calls run, the best level
                               that this build carries and this processor runs */
    uint32_t stream_lag;    /* a stream finishes row r once row r + stream_lag
                               (or the last row) has been pushed */
    uint32_t stream_rows;   /* input rows a stream holds at most */
    uint64_t stream_bytes;  /* heap bytes a stream holds, all allocated at open */
} ZEL_PLAN;

ZEL_API int ZEL_CALL ZEL_query(const BITMAPINFOHEADER* header, ZEL_PLAN* plan);

/*
 * ZEL_kernels_name: "scalar", "sse2", "avx2", "avx512" or "neon" for a ZEL_KERNELS_*
 * value, "unknown" for anything else. The string is constant.
 */
ZEL_API const char* ZEL_CALL ZEL_kernels_name(int32_t kernels);

/*
 * The band API: a bitmap pushed in bands of rows and taken back as its rows
 * are finished, without ever holding the whole bitmap. The result is the same,
 * byte for byte, as ZEL_img_proc_ex on the whole bitmap, whatever the sizes of
 * the bands pushed and taken.
 *
 * Rows are pushed and taken in picture order, the top row first, whatever the
 * sign of biHeight. A row is |biWidth| pixels of the header's format; `stride`
 * is the distance in bytes from one row of a band to the next row below it in
 * the picture, at least the row's length (3 or 4 bytes a pixel) in magnitude,
 * and may be negative for a band stored bottom-up.
 *
 * The stream holds at most ZEL_PLAN.stream_rows input rows; all its memory
 * is allocated at open and depends on the width and on the reduction ratio
 * (the lag is about four reduced rows' worth of input rows), not on the
 * number of rows as such. Row r comes out once row r + ZEL_PLAN.stream_lag
 * (or the last row) has been pushed. A full stream always has a finished row
 * waiting: once every finished row has been taken, a push accepts at least
 * one row. One stream belongs to one thread at a time; separate streams may
 * run in parallel.
 *
 *   ZEL_stream_open   accepts the header as ZEL_img_proc_ex does (masks behind
 *                     it for BI_BITFIELDS) and returns a new stream in
 *                     *stream. The header is copied; its storage may go.
 *   ZEL_stream_push   copies up to `count` rows from `rows` into the stream
 *                     and sets *accepted to how many it took. Fewer are taken
 *                     (status ZEL_STREAM_TAKE_ROWS) when the stream is full:
 *                     take finished rows, then push the rest.
 *   ZEL_stream_take   writes up to `capacity` finished rows to `rows` and
 *                     sets *taken. Status ZEL_STREAM_FINISHED once the last
 *                     row has been taken, ZEL_STREAM_PUSH_ROWS when more
 *                     rows must be pushed before the next row is finished.
 *   ZEL_stream_close  releases the stream (NULL is ignored). Returns
 *                     ZEL_STREAM_OK when every row was taken,
 *                     ZEL_STREAM_E_UNFINISHED otherwise; the stream is
 *                     released either way.
 *
 * A call that returns an error (negative) status changes nothing: no row is
 * accepted or taken (*accepted and *taken are set to 0 when they are not
 * NULL) and the stream stays usable.
 */
typedef struct ZEL_STREAM ZEL_STREAM;

#define ZEL_STREAM_OK 0
#define ZEL_STREAM_TAKE_ROWS 1      /* push: full, take rows before pushing more */
#define ZEL_STREAM_PUSH_ROWS 2      /* take: no finished row left, push more */
#define ZEL_STREAM_FINISHED 3       /* take: the last row has been taken */
#define ZEL_STREAM_E_NULL (-1)      /* a NULL stream or pointer argument */
#define ZEL_STREAM_E_FORMAT (-2)    /* open: the header is rejected */
#define ZEL_STREAM_E_MEMORY (-3)    /* open: memory ran out; nothing allocated */
#define ZEL_STREAM_E_TOO_MANY (-4)  /* push: more rows than the bitmap has */
#define ZEL_STREAM_E_ROW_SIZE (-5)  /* stride shorter than a row */
#define ZEL_STREAM_E_NO_ROOM (-6)   /* take: capacity 0 */
#define ZEL_STREAM_E_UNFINISHED (-7) /* close: rows were never taken */

ZEL_API int ZEL_CALL ZEL_stream_open(const BITMAPINFOHEADER* header, ZEL_STREAM** stream);
ZEL_API int ZEL_CALL ZEL_stream_push(ZEL_STREAM* stream, const void* rows, ptrdiff_t stride,
                                     uint32_t count, uint32_t* accepted);
ZEL_API int ZEL_CALL ZEL_stream_take(ZEL_STREAM* stream, void* rows, ptrdiff_t stride,
                                     uint32_t capacity, uint32_t* taken);
ZEL_API int ZEL_CALL ZEL_stream_close(ZEL_STREAM* stream);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_H */
