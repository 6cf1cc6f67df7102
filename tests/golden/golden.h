// SPDX-License-Identifier: Apache-2.0
/*
 * The golden set: a fixed list of generated bitmaps, each processed by one
 * entry point, and the digests of what that call leaves in its output
 * buffers. The same cases and the same expected digests are checked on every
 * platform: natively against the library and the oracle (GoogleTest), on
 * 32-bit Linux, and by the Windows test program against zel.dll.
 *
 * Plain C so that a Windows C program can use it as it is.
 *
 * Digests are 64-bit FNV-1a:
 *   - ZEL_img_proc: the bits digest covers the pixel bytes of every row of the
 *     returned block (the filler bytes of its rows have no defined content),
 *     the header digest its first 40 bytes.
 *   - ZEL_img_proc_ex and ZEL_img_proc_ex_2: the bits digest covers the whole
 *     output bits buffer, which holds the output rows followed by 64 guard
 *     bytes and is prefilled with a fixed pattern, so row filler that must not
 *     be written and writes past the end change the digest. The header digest
 *     covers a 64-byte output header buffer prefilled the same way, so it also
 *     tells whether exactly the header block was written. Without an output
 *     header it is 0.
 *   - In-place cases pass the input header and bits as the output buffers and
 *     digest those (the bits buffer carries the same 64 guard bytes).
 *   - A failed ZEL_img_proc has both digests 0; a failed ZEL_img_proc_ex or
 *     _ex_2 has the digests of its untouched buffers.
 */
#ifndef ZEL_TESTS_GOLDEN_H
#define ZEL_TESTS_GOLDEN_H

#include <stddef.h>
#include <stdint.h>

#include "zel.h"

#ifdef __cplusplus
extern "C" {
#endif

enum golden_entry {
    GOLDEN_IMG_PROC = 1,
    GOLDEN_IMG_PROC_EX = 2,
    GOLDEN_IMG_PROC_EX_2 = 3
};

/* Case flags. */
#define GOLDEN_NO_OUT_HEADER 0x01  /* pass a null output header */
#define GOLDEN_IN_PLACE 0x02       /* output header and bits are the input's */
#define GOLDEN_NULL_HEADER 0x04    /* pass a null input header */
#define GOLDEN_NULL_RECT 0x08      /* pass a null rectangle */
#define GOLDEN_NULL_OUT_BITS 0x10  /* pass null output bits */

struct golden_case {
    const char* name;
    int entry;              /* enum golden_entry */
    int flags;
    uint16_t planes;
    uint16_t bit_count;
    uint32_t compression;
    uint32_t masks[3];      /* red, green, blue; BI_BITFIELDS only */
    int32_t width;          /* biWidth */
    int32_t height;         /* biHeight: negative for top-down rows */
    int32_t rect[4];        /* left, top, right, bottom; ZEL_img_proc_ex_2 only */
};

struct golden_result {
    int status;             /* 1 for success (non-null block), 0 for failure */
    uint64_t bits_digest;
    uint64_t header_digest;
};

struct golden_expected {
    const char* name;
    struct golden_result result;
};

/* The four functions, called through pointers of the public convention. */
typedef void*(ZEL_CALL* golden_img_proc_fn)(const BITMAPINFOHEADER*, const void*);
typedef int(ZEL_CALL* golden_img_proc_ex_fn)(const BITMAPINFOHEADER*, const void*,
                                             BITMAPINFOHEADER*, void*);
typedef int(ZEL_CALL* golden_img_proc_ex_2_fn)(const BITMAPINFOHEADER*, const void*, const RECT*,
                                               BITMAPINFOHEADER*, void*);
typedef int(ZEL_CALL* golden_release_fn)(void*);

struct golden_api {
    golden_img_proc_fn img_proc;
    golden_img_proc_ex_fn img_proc_ex;
    golden_img_proc_ex_2_fn img_proc_ex_2;
    golden_release_fn release;
};

extern const struct golden_case golden_cases[];
extern const size_t golden_case_count;

/* The expected results, produced by the oracle (golden_expected.c). */
extern const struct golden_expected golden_expected_table[];
extern const size_t golden_expected_count;

/* The expected result of the named case, or null. */
const struct golden_expected* golden_find_expected(const char* name);

/* 64-bit FNV-1a, continued from `hash` (start with GOLDEN_FNV_BASIS). */
#define GOLDEN_FNV_BASIS 0xcbf29ce484222325ull
uint64_t golden_fnv1a(uint64_t hash, const void* data, size_t size);

/* Runs one case through `api` and fills `result`. Returns 0, or 1 when the
 * test's own buffers could not be allocated. */
int golden_run(const struct golden_case* c, const struct golden_api* api,
               struct golden_result* result);

#ifdef __cplusplus
}
#endif

#endif
