// SPDX-License-Identifier: Apache-2.0
/*
 * Loads zel.dll the way a host program does and checks it against the
 * golden set:
 *   - the ten functions are found by ordinal (1 to 10) and by name, and both
 *     lookups give the same address; ordinal 11 does not exist;
 *   - every golden case, called through __stdcall pointers found by ordinal,
 *     gives the expected status and digests, the failing requests (null
 *     header, 8-bit bitmap, inverted rectangle and the others) included;
 *   - ZEL_release_mem_proc(NULL) returns 0;
 *   - a bitmap pushed through a band stream in bands of rows gives the bytes
 *     of ZEL_img_proc_ex on the whole bitmap, top-down with positive strides
 *     and bottom-up with negative ones, at full size and reduced;
 *   - ZEL_query names the vector kernels that ran (ZEL_kernels_name), and
 *     they are the expected ones when the second argument names them.
 * Prints one line per mismatch and exits with 1 on any, 0 otherwise.
 *
 *   dll_test.exe [path of zel.dll] [scalar|sse2|avx2|avx512]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "golden.h"

#define EXPORT_COUNT 10
static const char* const export_names[EXPORT_COUNT] = {
    "ZEL_img_proc",    "ZEL_img_proc_ex",  "ZEL_img_proc_ex_2", "ZEL_release_mem_proc",
    "ZEL_query",       "ZEL_kernels_name", "ZEL_stream_open",   "ZEL_stream_push",
    "ZEL_stream_take", "ZEL_stream_close"};

/* The functions added after the first four, called through pointers of the
 * public convention. */
typedef int(ZEL_CALL* query_fn)(const BITMAPINFOHEADER*, ZEL_PLAN*);
typedef const char*(ZEL_CALL* kernels_name_fn)(int32_t);
typedef int(ZEL_CALL* stream_open_fn)(const BITMAPINFOHEADER*, ZEL_STREAM**);
typedef int(ZEL_CALL* stream_push_fn)(ZEL_STREAM*, const void*, ptrdiff_t, uint32_t, uint32_t*);
typedef int(ZEL_CALL* stream_take_fn)(ZEL_STREAM*, void*, ptrdiff_t, uint32_t, uint32_t*);
typedef int(ZEL_CALL* stream_close_fn)(ZEL_STREAM*);

struct stream_api {
    stream_open_fn open;
    stream_push_fn push;
    stream_take_fn take;
    stream_close_fn close;
};

static int failures = 0;

static void fail(const char* what, const char* detail) {
    printf("FAIL %s: %s\n", what, detail);
    ++failures;
}

static void check_digest(const char* name, const char* what, uint64_t got, uint64_t want) {
    if (got != want) {
        char detail[96];
        snprintf(detail, sizeof detail, "%s digest %016llx, expected %016llx", what,
                 (unsigned long long)got, (unsigned long long)want);
        fail(name, detail);
    }
}

/* A 24-bit bitmap of `width` x `rows` rows (bottom-up unless `top_down`)
 * pushed through a stream in bands of `band` rows and taken in bands of
 * `take`, against ZEL_img_proc_ex on the whole bitmap. Bottom-up bitmaps
 * are pushed and taken with negative strides, from their last stored row. */
static void check_stream(const struct golden_api* api, const struct stream_api* st, int32_t width,
                         int32_t rows, int top_down, uint32_t band, uint32_t take) {
    char name[64], detail[96];
    const size_t stride = ((size_t)width * 3 + 3) / 4 * 4, size = stride * (size_t)rows;
    unsigned char* in = (unsigned char*)malloc(size);
    unsigned char* want = (unsigned char*)malloc(size);
    unsigned char* got = (unsigned char*)malloc(size);
    BITMAPINFOHEADER h;
    ZEL_STREAM* s = NULL;
    const ptrdiff_t step = top_down ? (ptrdiff_t)stride : -(ptrdiff_t)stride;
    const size_t first = top_down ? 0 : size - stride; /* the top row of the picture */
    uint32_t pushed = 0, taken = 0, seed = (uint32_t)width * 7919u + (uint32_t)rows;
    size_t i;
    int status = ZEL_STREAM_OK, rounds = 0;

    snprintf(name, sizeof name, "stream %dx%d %s", (int)width, (int)rows, top_down ? "top-down" : "bottom-up");
    if (!in || !want || !got) {
        fail(name, "out of memory in the test");
        free(in), free(want), free(got);
        return;
    }
    for (i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        in[i] = (unsigned char)(seed >> 24);
    }
    memset(&h, 0, sizeof h);
    h.biSize = sizeof h;
    h.biWidth = width;
    h.biHeight = top_down ? -rows : rows;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    memset(want, 0x11, size);
    memset(got, 0x11, size);
    if (api->img_proc_ex(&h, in, NULL, want) != 1) fail(name, "ZEL_img_proc_ex failed");
    if (st->open(&h, &s) != ZEL_STREAM_OK || !s) {
        fail(name, "ZEL_stream_open failed");
        free(in), free(want), free(got);
        return;
    }
    while (status != ZEL_STREAM_FINISHED && rounds++ < 4 * rows + 8) {
        uint32_t n = (uint32_t)rows - pushed < band ? (uint32_t)rows - pushed : band, accepted = 0, made = 0;
        if (n && st->push(s, in + first + (ptrdiff_t)pushed * step, step, n, &accepted) < 0) break;
        pushed += accepted;
        status = st->take(s, got + first + (ptrdiff_t)taken * step, step, take, &made);
        if (status < 0) break;
        taken += made;
    }
    if (status != ZEL_STREAM_FINISHED || taken != (uint32_t)rows) {
        snprintf(detail, sizeof detail, "status %d after %u rows pushed and %u taken", status, pushed, taken);
        fail(name, detail);
    } else if (memcmp(got, want, size) != 0) {
        fail(name, "rows differ from ZEL_img_proc_ex");
    }
    if (st->close(s) != ZEL_STREAM_OK && status == ZEL_STREAM_FINISHED) fail(name, "ZEL_stream_close failed");
    free(in), free(want), free(got);
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "zel.dll";
    const char* expected_kernels = argc > 2 ? argv[2] : NULL;
    FARPROC by_ordinal[EXPORT_COUNT];
    struct stream_api stream;
    query_fn query;
    kernels_name_fn kernels_name;
    char kernels[16] = "?"; /* copied: the DLL's own string goes with FreeLibrary */
    struct golden_api api;
    HMODULE dll;
    size_t i;
    int checked = 0;

    dll = LoadLibraryA(path);
    if (!dll) {
        printf("FAIL LoadLibrary(%s): error %lu\n", path, (unsigned long)GetLastError());
        return 1;
    }

    for (i = 0; i < EXPORT_COUNT; ++i) {
        FARPROC by_name = GetProcAddress(dll, export_names[i]);
        by_ordinal[i] = GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
        if (!by_ordinal[i]) fail(export_names[i], "no export with its ordinal");
        if (!by_name) fail(export_names[i], "no export with its name");
        if (by_name != by_ordinal[i]) fail(export_names[i], "name and ordinal differ");
    }
    if (GetProcAddress(dll, MAKEINTRESOURCEA(EXPORT_COUNT + 1))) fail("ordinal 11", "exported");
    if (failures) {
        FreeLibrary(dll);
        return 1;
    }

    /* FARPROC to the typed pointers: through void* to keep the compiler quiet. */
    api.img_proc = (golden_img_proc_fn)(void*)by_ordinal[0];
    api.img_proc_ex = (golden_img_proc_ex_fn)(void*)by_ordinal[1];
    api.img_proc_ex_2 = (golden_img_proc_ex_2_fn)(void*)by_ordinal[2];
    api.release = (golden_release_fn)(void*)by_ordinal[3];
    query = (query_fn)(void*)by_ordinal[4];
    kernels_name = (kernels_name_fn)(void*)by_ordinal[5];
    stream.open = (stream_open_fn)(void*)by_ordinal[6];
    stream.push = (stream_push_fn)(void*)by_ordinal[7];
    stream.take = (stream_take_fn)(void*)by_ordinal[8];
    stream.close = (stream_close_fn)(void*)by_ordinal[9];

    {
        BITMAPINFOHEADER h;
        ZEL_PLAN plan;
        memset(&h, 0, sizeof h);
        h.biSize = sizeof h;
        h.biWidth = 64;
        h.biHeight = 64;
        h.biPlanes = 1;
        h.biBitCount = 24;
        h.biCompression = BI_RGB;
        if (query(&h, &plan) != 1)
            fail("ZEL_query", "a 64 x 64 24-bit bitmap rejected");
        else
            snprintf(kernels, sizeof kernels, "%s", kernels_name(plan.kernels));
        if (strcmp(kernels_name(-1), "unknown") != 0) fail("ZEL_kernels_name(-1)", "not \"unknown\"");
        if (expected_kernels && strcmp(kernels, expected_kernels) != 0) {
            char detail[64];
            snprintf(detail, sizeof detail, "%s ran, expected %s", kernels, expected_kernels);
            fail("kernels", detail);
        }
    }

    if (api.release(NULL) != 0) fail("ZEL_release_mem_proc(NULL)", "nonzero result");

    for (i = 0; i < golden_case_count; ++i) {
        const struct golden_case* c = &golden_cases[i];
        const struct golden_expected* e = golden_find_expected(c->name);
        struct golden_result r;
        if (!e) {
            fail(c->name, "no expected result in the table");
            continue;
        }
        if (golden_run(c, &api, &r) != 0) {
            fail(c->name, "out of memory in the test");
            continue;
        }
        if (r.status != e->result.status) {
            char detail[64];
            snprintf(detail, sizeof detail, "status %d, expected %d", r.status, e->result.status);
            fail(c->name, detail);
        }
        check_digest(c->name, "bits", r.bits_digest, e->result.bits_digest);
        check_digest(c->name, "header", r.header_digest, e->result.header_digest);
        ++checked;
    }

    check_stream(&api, &stream, 97, 23, 1, 7, 5);
    check_stream(&api, &stream, 97, 23, 0, 4, 16);
    check_stream(&api, &stream, 1200, 150, 0, 9, 11); /* reduced to 1000 x 125 */

    FreeLibrary(dll);
    printf("%s: %d golden cases and 3 streams, %d %s (%d-bit, %s kernels)\n", path, checked, failures,
           failures == 1 ? "failure" : "failures", (int)(sizeof(void*) * 8), kernels);
    return failures ? 1 : 0;
}
