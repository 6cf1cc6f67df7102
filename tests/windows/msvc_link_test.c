// SPDX-License-Identifier: Apache-2.0
/*
 * A program that links zel.dll the way a Visual C++ project does: through the
 * MSVC import library zel.lib, with an MSVC-compatible linker (lld-link), no
 * C runtime, kernel32 alone. It calls all ten functions through the import
 * library and checks that they agree with one another:
 *   - ZEL_query describes the bitmap and ZEL_kernels_name names its kernels;
 *   - ZEL_img_proc and ZEL_img_proc_ex give the same bits;
 *   - a whole-bitmap rectangle of ZEL_img_proc_ex_2 gives them too;
 *   - a band stream (ZEL_stream_open, _push, _take, _close) gives them too.
 * On 32-bit x86 the functions are __stdcall: an argument size in zel.lib that
 * differs from the one in zel.h fails to link or breaks the stack here.
 * Prints one line and exits with 0 when everything agrees, 1 otherwise.
 */
#include <windows.h>

#include <zel.h>

enum { W = 37, H = 9, STRIDE = (3 * W + 3) / 4 * 4, BYTES = STRIDE * H };

static unsigned char in_bits[BYTES], ex_bits[BYTES], rect_bits[BYTES], band_bits[BYTES];

static void say(const char* text) {
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)lstrlenA(text), &written, NULL);
}

/* The pixel bytes of every row; row padding is not part of a result. */
static int same(const unsigned char* a, const unsigned char* b) {
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < 3 * W; ++x)
            if (a[y * STRIDE + x] != b[y * STRIDE + x]) return 0;
    return 1;
}

static int run(void) {
    BITMAPINFOHEADER header = {0};
    header.biSize = sizeof header;
    header.biWidth = W;
    header.biHeight = -H; /* top-down: stored order is picture order */
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    unsigned seed = 12345;
    for (int i = 0; i < BYTES; ++i) {
        seed = seed * 1103515245u + 12345u;
        in_bits[i] = (unsigned char)(seed >> 16);
    }

    ZEL_PLAN plan;
    if (!ZEL_query(&header, &plan) || plan.width != W || plan.height != H || plan.reduced) {
        say("ZEL_query does not describe the bitmap\r\n");
        return 0;
    }
    const char* kernels = ZEL_kernels_name(plan.kernels);
    if (!kernels || !kernels[0]) return say("ZEL_kernels_name failed\r\n"), 0;

    if (!ZEL_img_proc_ex(&header, in_bits, NULL, ex_bits)) return say("ZEL_img_proc_ex failed\r\n"), 0;
    unsigned char* block = (unsigned char*)ZEL_img_proc(&header, in_bits);
    if (!block) return say("ZEL_img_proc failed\r\n"), 0;
    int agree = same(block + 40, ex_bits);
    if (ZEL_release_mem_proc(block) != 0 || !agree)
        return say("ZEL_img_proc and ZEL_img_proc_ex differ\r\n"), 0;

    RECT whole = {0, 0, W, H};
    if (!ZEL_img_proc_ex_2(&header, in_bits, &whole, NULL, rect_bits) || !same(rect_bits, ex_bits))
        return say("ZEL_img_proc_ex_2 differs\r\n"), 0;

    ZEL_STREAM* stream = NULL;
    if (ZEL_stream_open(&header, &stream) != ZEL_STREAM_OK) return say("ZEL_stream_open failed\r\n"), 0;
    uint32_t pushed = 0, taken_total = 0;
    int status = ZEL_STREAM_OK;
    while (status != ZEL_STREAM_FINISHED) {
        uint32_t accepted = 0, taken = 0;
        if (pushed < H &&
            ZEL_stream_push(stream, in_bits + pushed * STRIDE, STRIDE, 2 < H - pushed ? 2 : H - pushed,
                            &accepted) < 0)
            break;
        pushed += accepted;
        status = ZEL_stream_take(stream, band_bits + taken_total * STRIDE, STRIDE, H - taken_total, &taken);
        taken_total += taken;
        if (status < 0) break;
    }
    if (ZEL_stream_close(stream) != ZEL_STREAM_OK || taken_total != H || !same(band_bits, ex_bits))
        return say("the band stream differs\r\n"), 0;

    say("zel.lib: ten functions imported from zel.dll; the entry points agree; kernels ");
    say(kernels);
    say("\r\n");
    return 1;
}

void zel_link_test_entry(void) { ExitProcess(run() ? 0 : 1); }
