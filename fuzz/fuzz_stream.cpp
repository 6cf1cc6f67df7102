// SPDX-License-Identifier: Apache-2.0
// The band API: any request opens a stream exactly when ZEL_img_proc_ex would
// accept it; its rows, pushed and taken in bands whose sizes come from the
// input (with misuse calls mixed in), equal ZEL_img_proc_ex's, no take writes
// outside its band, and misuse changes nothing.
//
// The rectangle words of the input choose the bands: left % 67 + 1 rows per
// push, top % 67 + 1 rows per take, right bit 0 negative strides, bottom bits
// 0-2 misuse calls (a row too many, a short stride, a take without room)
// before every push.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zf::request r;
    if (!zf::decode_request(data, size, &r)) return 0;
    const BITMAPINFOHEADER h = r.header();
    const bool accept = zf::accepted(h, 1) && !r.bits_tiny;

    ZEL_STREAM* s = nullptr;
    const int opened = ZEL_stream_open(r.header_ptr(), &s);
    ZF_CHECK((opened == ZEL_STREAM_OK) == zf::accepted(h, 1), "the stream and the whole-bitmap call disagree on the header");
    ZF_CHECK((opened == ZEL_STREAM_OK) == (s != nullptr), "open's status and stream disagree");
    if (!accept) {
        ZEL_stream_close(s);
        zf::free_request(&r);
        return 0;
    }

    const uint64_t width = (uint64_t)h.biWidth, rows = zf::abs_height(h.biHeight);
    const uint64_t stride = zf::stride_of(h.biBitCount, width);
    const uint64_t row_bytes = width * h.biBitCount / 8;
    std::vector<unsigned char> expected(r.bits_size + 1);
    ZF_CHECK(ZEL_img_proc_ex(r.header_ptr(), r.bits, nullptr, expected.data()) == 1, "ZEL_img_proc_ex failed");

    const uint32_t push_band = (uint32_t)(r.rect.left % 67 + 1 + (r.rect.left < 0 ? 67 : 0));
    const uint32_t take_band = (uint32_t)(r.rect.top % 67 + 1 + (r.rect.top < 0 ? 67 : 0));
    const bool negative = (r.rect.right & 1) != 0;
    const int misuse = r.rect.bottom & 7;
    // A band buffer of take_band rows, one stride apart, behind exact guards.
    zf::guarded_block band = zf::make_guarded((size_t)(stride * take_band), 0x6B);
    const ptrdiff_t take_step = negative ? -(ptrdiff_t)stride : (ptrdiff_t)stride;
    unsigned char* take_first = negative ? band.data + stride * (take_band - 1) : band.data;

    auto picture_row = [&](const unsigned char* bits, uint64_t y) {
        return bits + (h.biHeight < 0 ? y : rows - 1 - y) * stride;
    };
    uint64_t pushed = 0, taken = 0;
    int status = ZEL_STREAM_OK;
    for (int guard = 0; status != ZEL_STREAM_FINISHED; ++guard) {
        ZF_CHECK(guard < 1000000, "the stream makes no progress");
        uint32_t n = 0, accepted = 0, got = 0;
        if (misuse & 1) {
            ZF_CHECK(ZEL_stream_push(s, r.bits, (ptrdiff_t)stride, (uint32_t)(rows - pushed + 1), &n) ==
                         ZEL_STREAM_E_TOO_MANY && n == 0, "a row too many was not refused");
        }
        if ((misuse & 2) && row_bytes > 0 && pushed < rows) {
            ZF_CHECK(ZEL_stream_push(s, r.bits, (ptrdiff_t)row_bytes - 1, 1, &n) == ZEL_STREAM_E_ROW_SIZE,
                     "a short stride was not refused");
        }
        if (misuse & 4) {
            ZF_CHECK(ZEL_stream_take(s, band.data, (ptrdiff_t)stride, 0, &n) ==
                         (taken == rows ? ZEL_STREAM_FINISHED : ZEL_STREAM_E_NO_ROOM), "a take without room was not refused");
        }
        if (pushed < rows) {
            // Picture rows pushed straight from the bitmap: a bottom-up
            // bitmap's picture rows run backwards through memory.
            const uint32_t count = (uint32_t)std::min<uint64_t>(push_band, rows - pushed);
            const ptrdiff_t step = h.biHeight < 0 ? (ptrdiff_t)stride : -(ptrdiff_t)stride;
            const int push = ZEL_stream_push(s, picture_row(r.bits, pushed), step, count, &accepted);
            ZF_CHECK(push == ZEL_STREAM_OK || push == ZEL_STREAM_TAKE_ROWS, "a push failed");
            ZF_CHECK((push == ZEL_STREAM_TAKE_ROWS) == (accepted < count), "push's status and count disagree");
            pushed += accepted;
        }
        std::memset(band.data, 0x6B, band.size);
        status = ZEL_stream_take(s, take_first, take_step, take_band, &got);
        ZF_CHECK(status >= 0, "a take failed");
        ZF_CHECK(zf::guards_intact(band), "a take wrote outside its band");
        for (uint32_t k = 0; k < got; ++k)
            ZF_CHECK(std::memcmp(take_first + k * take_step, picture_row(expected.data(), taken + k), (size_t)row_bytes) == 0,
                     "a streamed row differs from ZEL_img_proc_ex's");
        taken += got;
        ZF_CHECK(accepted || got || status == ZEL_STREAM_FINISHED, "neither a push nor a take made progress");
    }
    ZF_CHECK(taken == rows && pushed == rows, "the stream finished early");
    ZF_CHECK(ZEL_stream_close(s) == ZEL_STREAM_OK, "a finished stream did not close cleanly");
    ZF_CHECK(zf::bits_unchanged(r), "the input bits changed");
    zf::free_guarded(band);
    zf::free_request(&r);
    return 0;
}
