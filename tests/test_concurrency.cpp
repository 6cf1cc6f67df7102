// SPDX-License-Identifier: Apache-2.0
// Calls from several threads at once: every entry point and separate band
// streams, every pixel format, both orientations and both pipeline paths, each
// call on its own bitmap and buffers. Every result must equal the result of the same call made alone.
// Run under ThreadSanitizer this also shows any data race in the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_images.h"
#include "zel.h"

namespace {

using zt::pixel_format;

enum class entry { proc, ex, ex_2, stream };

struct job {
    std::string name;
    entry call;
    const zt::bitmap* input;
    RECT rect;
};

uint64_t rows_of(const BITMAPINFOHEADER* h) {
    return h->biHeight < 0 ? (uint64_t)(-(int64_t)h->biHeight) : (uint64_t)h->biHeight;
}

// Runs one call into fresh buffers and returns everything it produced: the
// success flag, the output header and the output bits (for ZEL_img_proc the
// block's header and the pixel bytes of its rows).
std::vector<unsigned char> run(const job& j) {
    const BITMAPINFOHEADER* h = j.input->hdr();
    std::vector<unsigned char> result;
    if (j.call == entry::proc) {
        const unsigned char* block = static_cast<unsigned char*>(ZEL_img_proc(h, j.input->bits.data()));
        result.push_back(block != nullptr);
        if (block) {
            const uint64_t stride = zt::stride_of(h->biBitCount, h->biWidth);
            const uint64_t pixel_bytes = (uint64_t)h->biWidth * h->biBitCount / 8;
            result.insert(result.end(), block, block + 40);
            for (uint64_t y = 0; y < rows_of(h); ++y)
                result.insert(result.end(), block + 40 + y * stride, block + 40 + y * stride + pixel_bytes);
            ZEL_release_mem_proc(const_cast<unsigned char*>(block));
        }
        return result;
    }
    if (j.call == entry::stream) {
        // Picture rows pushed seven at a time, taken three at a time.
        const uint64_t pixel_bytes = (uint64_t)h->biWidth * h->biBitCount / 8;
        const ptrdiff_t stride = (ptrdiff_t)zt::stride_of(h->biBitCount, h->biWidth);
        const int64_t rows = (int64_t)rows_of(h);
        const unsigned char* top = j.input->bits.data() + (h->biHeight < 0 ? 0 : (rows - 1) * stride);
        const ptrdiff_t step = h->biHeight < 0 ? stride : -stride;
        std::vector<unsigned char> band(3 * pixel_bytes + 1);
        ZEL_STREAM* s = nullptr;
        result.push_back(ZEL_stream_open(h, &s) == ZEL_STREAM_OK);
        int64_t pushed = 0;
        int status = ZEL_STREAM_OK;
        while (s && status != ZEL_STREAM_FINISHED && status >= 0) {
            uint32_t accepted = 0, got = 0;
            if (pushed < rows)
                ZEL_stream_push(s, top + pushed * step, step, (uint32_t)std::min<int64_t>(7, rows - pushed), &accepted);
            pushed += accepted;
            status = ZEL_stream_take(s, band.data(), (ptrdiff_t)pixel_bytes, 3, &got);
            result.insert(result.end(), band.begin(), band.begin() + (ptrdiff_t)(got * pixel_bytes));
        }
        result.push_back(ZEL_stream_close(s) == ZEL_STREAM_OK);
        return result;
    }
    uint64_t out_size = zt::stride_of(h->biBitCount, h->biWidth) * rows_of(h);
    if (j.call == entry::ex_2)
        out_size = zt::stride_of(h->biBitCount, j.rect.right - j.rect.left) * (uint64_t)(j.rect.bottom - j.rect.top);
    std::vector<unsigned char> out_header(j.input->header.size(), 0xA1), out_bits((size_t)out_size, 0xB2);
    BITMAPINFOHEADER* oh = reinterpret_cast<BITMAPINFOHEADER*>(out_header.data());
    const int ok = j.call == entry::ex ? ZEL_img_proc_ex(h, j.input->bits.data(), oh, out_bits.data())
                                       : ZEL_img_proc_ex_2(h, j.input->bits.data(), &j.rect, oh, out_bits.data());
    result.push_back((unsigned char)ok);
    result.insert(result.end(), out_header.begin(), out_header.end());
    result.insert(result.end(), out_bits.begin(), out_bits.end());
    return result;
}

TEST(Concurrency, ManyCallsAtOnceGiveTheSerialResults) {
    // Per format: a small bottom-up and a small top-down bitmap on the
    // full-resolution path, and a 1001 x 6 bitmap on the reduced path.
    std::vector<zt::bitmap> bitmaps;
    const auto& formats = zt::all_formats();
    for (size_t i = 0; i < formats.size(); ++i) {
        bitmaps.push_back(zt::make_bitmap(formats[i], 37, 23, zt::pattern::noise, 11 + (uint32_t)i));
        bitmaps.push_back(zt::make_bitmap(formats[i], 29, -17, zt::pattern::gradient, 23 + (uint32_t)i));
        bitmaps.push_back(zt::make_bitmap(formats[i], 1001, i % 2 ? -6 : 6, zt::pattern::noise, 37 + (uint32_t)i));
    }
    std::vector<job> jobs;
    for (const zt::bitmap& b : bitmaps) {
        const BITMAPINFOHEADER* h = b.hdr();
        const std::string name = std::to_string(h->biBitCount) + "-bit code " + std::to_string(h->biCompression) +
                                 " " + std::to_string(h->biWidth) + "x" + std::to_string(h->biHeight);
        const bool allocating = h->biCompression == ZEL_COMPRESSION_RGB ||
                                (h->biCompression == BI_RGB && h->biBitCount == 24);
        if (allocating) jobs.push_back({"ZEL_img_proc " + name, entry::proc, &b, {}});
        jobs.push_back({"ZEL_img_proc_ex " + name, entry::ex, &b, {}});
        jobs.push_back({"band stream " + name, entry::stream, &b, {}});
        if (h->biWidth == 1001) {
            jobs.push_back({"ZEL_img_proc_ex_2 whole " + name, entry::ex_2, &b, {0, 0, 1001, 6}});
            jobs.push_back({"ZEL_img_proc_ex_2 part " + name, entry::ex_2, &b, {7, 1, 990, 5}});
        } else {
            jobs.push_back({"ZEL_img_proc_ex_2 " + name, entry::ex_2, &b, {3, 2, 26, 15}});
        }
    }

    // Each thread makes every call twice, starting at a different job, so that
    // different calls and the same calls overlap. The threaded calls come
    // first: in a fresh process (as under ThreadSanitizer) they are the
    // library's first calls, so any one-time set-up also runs concurrently.
    constexpr int threads = 4, rounds = 2;
    std::vector<std::vector<std::vector<unsigned char>>> results(threads);
    std::atomic<int> ready(0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            results[t].assign(jobs.size() * rounds, {});
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            for (int r = 0; r < rounds; ++r)
                for (size_t k = 0; k < jobs.size(); ++k) {
                    const size_t index = (k + (size_t)t * jobs.size() / threads) % jobs.size();
                    results[t][r * jobs.size() + index] = run(jobs[index]);
                }
        });
    }
    for (std::thread& th : pool) th.join();

    std::vector<std::vector<unsigned char>> serial;
    for (const job& j : jobs) {
        serial.push_back(run(j));
        ASSERT_EQ(serial.back()[0], 1) << j.name << " failed when called alone";
    }

    for (int t = 0; t < threads; ++t)
        for (int r = 0; r < rounds; ++r)
            for (size_t k = 0; k < jobs.size(); ++k)
                EXPECT_TRUE(results[t][r * jobs.size() + k] == serial[k])
                    << jobs[k].name << " in thread " << t << ", round " << r << " differs from the serial result";
}

}  // namespace
