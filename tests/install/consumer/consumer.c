// SPDX-License-Identifier: Apache-2.0
/* A C program built against an installed zel: it calls each entry point once
 * on a small bitmap and checks the results that any correct build gives. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zel.h>

#if !defined(ZEL_VERSION_MAJOR) || ZEL_VERSION_MAJOR < 1
#error "zel.h without a version"
#endif

#define WIDTH 9
#define HEIGHT 6
#define STRIDE ((3 * WIDTH + 3) / 4 * 4)

static int failures = 0;

static void check(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "consumer: %s\n", what);
        ++failures;
    }
}

int main(void) {
    BITMAPINFOHEADER header;
    unsigned char bits[STRIDE * HEIGHT];
    unsigned char out_bits[STRIDE * HEIGHT];
    BITMAPINFOHEADER out_header;
    unsigned char* block;
    RECT rect = {2, 1, 7, 5};
    int x, y;

    memset(&header, 0, sizeof header);
    header.biSize = sizeof header;
    header.biWidth = WIDTH;
    header.biHeight = HEIGHT;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    for (y = 0; y < HEIGHT; ++y)
        for (x = 0; x < STRIDE; ++x) bits[y * STRIDE + x] = (unsigned char)(x * 29 + y * 41);

    /* The library allocates the result; the caller releases it. */
    block = (unsigned char*)ZEL_img_proc(&header, bits);
    check(block != NULL, "ZEL_img_proc returned NULL");
    if (block) check(memcmp(block, &header, 40) == 0, "ZEL_img_proc header differs");

    /* The caller's buffers: the same bits as the allocated block. */
    check(ZEL_img_proc_ex(&header, bits, &out_header, out_bits) == 1, "ZEL_img_proc_ex failed");
    check(memcmp(&out_header, &header, sizeof header) == 0, "ZEL_img_proc_ex header differs");
    if (block)
        for (y = 0; y < HEIGHT; ++y)
            check(memcmp(block + 40 + y * STRIDE, out_bits + y * STRIDE, 3 * WIDTH) == 0,
                  "ZEL_img_proc and ZEL_img_proc_ex disagree");
    check(ZEL_release_mem_proc(block) == 0, "ZEL_release_mem_proc did not return 0");

    /* A rectangle: the output header describes the cut-out. */
    check(ZEL_img_proc_ex_2(&header, bits, &rect, &out_header, out_bits) == 1,
          "ZEL_img_proc_ex_2 failed");
    check(out_header.biWidth == 5 && out_header.biHeight == 4, "cut-out size wrong");

    /* Failure is a NULL or 0 result. */
    header.biBitCount = 8;
    check(ZEL_img_proc(&header, bits) == NULL, "an 8-bit bitmap was accepted");
    check(ZEL_img_proc_ex(&header, bits, NULL, out_bits) == 0, "an 8-bit bitmap was accepted");

    if (failures) return 1;
    printf("zel %d.%d.%d: all entry points answered\n", ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR,
           ZEL_VERSION_PATCH);
    return 0;
}
