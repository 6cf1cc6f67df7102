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
 * out_bits untouched. The output buffers may be the input buffers themselves:
 * the bitmap is then enhanced in place.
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
 */
ZEL_API int ZEL_CALL ZEL_img_proc_ex_2(const BITMAPINFOHEADER* header, const void* bits,
                                       const RECT* rect, BITMAPINFOHEADER* out_header,
                                       void* out_bits);

/*
 * ZEL_release_mem_proc: releases a block returned by ZEL_img_proc. NULL is
 * ignored. Always returns 0.
 */
ZEL_API int ZEL_CALL ZEL_release_mem_proc(void* block);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_H */
