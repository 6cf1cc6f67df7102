// SPDX-License-Identifier: Apache-2.0
// The band API: rows pushed in bands of any size and taken back as they are
// finished give the bytes of ZEL_img_proc_ex on the whole bitmap; a stream
// holds a bounded number of rows whatever the height, finishes each row within
// its documented lag, and answers misuse with a status that changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_images.h"
#include "zel.h"

namespace {

using zt::pixel_format;
using byte_vector = std::vector<unsigned char>;

// The rows of a bitmap in picture order, each `row_bytes` long, packed.
struct picture {
    uint64_t row_bytes = 0;
    int64_t rows = 0;
    byte_vector bytes;
    const unsigned char* row(int64_t r) const { return bytes.data() + r * row_bytes; }
};

picture picture_of(const BITMAPINFOHEADER* h, const unsigned char* bits) {
    picture p;
    p.row_bytes = (uint64_t)(h->biBitCount / 8) * (uint64_t)h->biWidth;
    p.rows = h->biHeight < 0 ? -(int64_t)h->biHeight : h->biHeight;
    const uint64_t stride = zt::stride_of(h->biBitCount, h->biWidth);
    p.bytes.resize(p.row_bytes * p.rows);
    for (int64_t r = 0; r < p.rows; ++r) {
        const int64_t stored = h->biHeight < 0 ? r : p.rows - 1 - r;
        std::memcpy(p.bytes.data() + r * p.row_bytes, bits + stored * stride, p.row_bytes);
    }
    return p;
}

picture whole_call(const zt::bitmap& b) {
    byte_vector out(b.bits.size());
    EXPECT_EQ(ZEL_img_proc_ex(b.hdr(), b.bits.data(), nullptr, out.data()), 1);
    return picture_of(b.hdr(), out.data());
}

// Streams `in` with bands of `band` rows pushed and up to `take` rows taken
// at a time; rows are pushed from a padded band buffer so strides are wider
// than rows, and stored bottom-up in the band when `negative_stride`.
picture streamed(const BITMAPINFOHEADER* h, const picture& in, uint32_t band, uint32_t take,
                 bool negative_stride) {
    picture out;
    out.row_bytes = in.row_bytes;
    out.rows = in.rows;
    out.bytes.assign(in.bytes.size(), 0);
    ZEL_STREAM* s = nullptr;
    EXPECT_EQ(ZEL_stream_open(h, &s), ZEL_STREAM_OK);
    if (!s) return out;
    const ptrdiff_t stride = (ptrdiff_t)in.row_bytes + 5;
    band = (uint32_t)std::min<int64_t>(band, in.rows);
    take = (uint32_t)std::min<int64_t>(take, in.rows + 1);
    byte_vector band_buffer((size_t)stride * band + 1);
    byte_vector take_buffer((size_t)stride * take + 1);
    int64_t pushed = 0, taken = 0;
    int status = ZEL_STREAM_OK;
    for (int guard = 0; guard < 1000000 && status != ZEL_STREAM_FINISHED; ++guard) {
        // Push a band: fill the band buffer with the next rows.
        const uint32_t n = (uint32_t)std::min<int64_t>(band, in.rows - pushed);
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t slot = negative_stride ? n - 1 - k : k;
            std::memcpy(&band_buffer[(size_t)stride * slot], in.row(pushed + k), in.row_bytes);
        }
        uint32_t done = 0;
        while (done < n) {
            const unsigned char* first =
                negative_stride ? &band_buffer[(size_t)stride * (n - 1 - done)] : &band_buffer[(size_t)stride * done];
            uint32_t accepted = 0;
            const int push = ZEL_stream_push(s, first, negative_stride ? -stride : stride, n - done, &accepted);
            EXPECT_TRUE(push == ZEL_STREAM_OK || push == ZEL_STREAM_TAKE_ROWS) << push;
            EXPECT_EQ(push == ZEL_STREAM_TAKE_ROWS, accepted < n - done);
            done += accepted;
            pushed += accepted;
            // Take whatever is ready (all of it when the stream is full).
            do {
                uint32_t got = 0;
                status = ZEL_stream_take(s, take_buffer.data(), stride, take, &got);
                EXPECT_TRUE(status >= 0) << status;
                for (uint32_t k = 0; k < got; ++k)
                    std::memcpy(&out.bytes[(taken + k) * out.row_bytes], &take_buffer[(size_t)stride * k],
                                out.row_bytes);
                taken += got;
                if (got == 0) break;
            } while (status == ZEL_STREAM_OK);
            if (push == ZEL_STREAM_TAKE_ROWS && accepted == 0 && status == ZEL_STREAM_PUSH_ROWS) {
                ADD_FAILURE() << "stream full but no row finished after " << pushed << " rows";
                ZEL_stream_close(s);
                return out;
            }
            if (status < 0) break;
        }
        if (n == 0 && status != ZEL_STREAM_FINISHED) {
            ADD_FAILURE() << "every row pushed, stream not finished: " << status;
            break;
        }
    }
    EXPECT_EQ(taken, in.rows);
    EXPECT_EQ(ZEL_stream_close(s), ZEL_STREAM_OK);
    return out;
}

std::string first_difference(const picture& want, const picture& got) {
    for (int64_t r = 0; r < want.rows; ++r)
        if (std::memcmp(want.row(r), got.row(r), want.row_bytes) != 0) {
            uint64_t k = 0;
            while (want.row(r)[k] == got.row(r)[k]) ++k;
            std::ostringstream s;
            s << "picture row " << r << " byte " << k << ": " << (int)got.row(r)[k] << " instead of "
              << (int)want.row(r)[k];
            return s.str();
        }
    return "";
}

struct size_case {
    int32_t width, height;
};

// Full size, tiny, wide and tall reductions, and a tall strip whose
// reduction ratio is large.
const size_case sizes[] = {{1, 1}, {5, 3}, {13, 9}, {3, 8}, {1005, 6}, {7, 1010}, {4, 1500}, {20, 2999}, {20000, 47}};

struct band_case {
    uint32_t push, take;
    bool negative_stride;
};

const band_case bands[] = {{1, 1, false}, {7, 3, false},   {64, 64, false},
                           {64, 1, true}, {100000, 100000, false}, {5, 100000, true}};

TEST(BandStream, GivesTheBytesOfTheWholeBitmapCall) {
    for (pixel_format f : zt::all_formats())
        for (const size_case& sc : sizes)
            for (bool top_down : {false, true}) {
                const zt::bitmap b = zt::make_bitmap(f, sc.width, top_down ? -sc.height : sc.height,
                                                     zt::pattern::noise, (uint32_t)(sc.width + 7 * sc.height));
                const picture in = picture_of(b.hdr(), b.bits.data());
                const picture want = whole_call(b);
                for (const band_case& bc : bands) {
                    const picture got = streamed(b.hdr(), in, bc.push, bc.take, bc.negative_stride);
                    const std::string d = first_difference(want, got);
                    EXPECT_EQ(d, "") << zt::format_name(f) << " " << sc.width << "x" << sc.height
                                     << (top_down ? " top-down" : " bottom-up") << ", bands of " << bc.push
                                     << " in, " << bc.take << " out" << (bc.negative_stride ? ", bottom-up bands" : "");
                }
            }
}

// Row r can be taken once row r + stream_lag (or the last row) has been
// pushed; a stream never holds more than stream_rows rows, and what it holds
// does not depend on the height.
TEST(BandStream, FinishesEveryRowWithinItsLag) {
    for (const size_case& sc : sizes) {
        const zt::bitmap b = zt::make_bitmap(pixel_format::bgr24, sc.width, sc.height);
        ZEL_PLAN plan;
        ASSERT_EQ(ZEL_query(b.hdr(), &plan), 1);
        const picture in = picture_of(b.hdr(), b.bits.data());
        ZEL_STREAM* s = nullptr;
        ASSERT_EQ(ZEL_stream_open(b.hdr(), &s), ZEL_STREAM_OK);
        byte_vector out(in.row_bytes * 8 + 1);
        int64_t taken = 0;
        for (int64_t pushed = 0; pushed < in.rows; ++pushed) {
            uint32_t accepted = 0;
            ASSERT_EQ(ZEL_stream_push(s, in.row(pushed), (ptrdiff_t)in.row_bytes, 1, &accepted), ZEL_STREAM_OK)
                << sc.width << "x" << sc.height << " row " << pushed << ": a stream within its lag refused a row";
            ASSERT_EQ(accepted, 1u);
            uint32_t got = 0;
            do {
                ZEL_stream_take(s, out.data(), (ptrdiff_t)in.row_bytes, 8, &got);
                taken += got;
            } while (got);
            const int64_t due = pushed + 1 == in.rows ? in.rows : pushed - (int64_t)plan.stream_lag + 1;
            EXPECT_GE(taken, due) << sc.width << "x" << sc.height << " after " << pushed + 1 << " rows";
            EXPECT_LE(pushed + 1 - taken, (int64_t)plan.stream_rows) << sc.width << "x" << sc.height;
        }
        EXPECT_EQ(ZEL_stream_close(s), ZEL_STREAM_OK);
    }
    // What a stream holds depends on the width and the reduction alone: at
    // full size it is the same for every height, reduced it holds about four
    // reduced rows' worth of input rows, and a page's stream is a small
    // fraction of the page.
    BITMAPINFOHEADER h = *zt::make_bitmap(pixel_format::bgr24, 1, 1).hdr();
    h.biWidth = 900;
    ZEL_PLAN low, high;
    h.biHeight = 100;
    ASSERT_EQ(ZEL_query(&h, &low), 1);
    h.biHeight = 1000;
    ASSERT_EQ(ZEL_query(&h, &high), 1);
    EXPECT_EQ(low.stream_bytes, high.stream_bytes);
    for (int32_t height : {1001, 1500, 7016, 70160, 1000000}) {
        h.biWidth = 4960;
        h.biHeight = height;
        ZEL_PLAN plan;
        ASSERT_EQ(ZEL_query(&h, &plan), 1);
        const double ratio = (double)height / plan.work_height;
        EXPECT_LE(plan.stream_rows, 4 * ratio + 12) << height;
        EXPECT_LT(plan.stream_bytes, (uint64_t)plan.stream_rows * 3 * 4960 + 2 * 1024 * 1024) << height;
    }
    h.biHeight = 7016;
    ZEL_PLAN page;
    ASSERT_EQ(ZEL_query(&h, &page), 1);
    EXPECT_LT(page.stream_bytes, 3ull * 4960 * 7016 / 20);
}

// Pushing as much as the stream takes and taking as soon as it is full never
// stalls, for every height of a narrow bitmap around the reduction threshold
// and for ratios from barely reduced to strongly reduced.
TEST(BandStream, AFullStreamAlwaysHasARowToTake) {
    std::vector<size_case> cases;
    for (int32_t h = 995; h <= 1400; ++h) cases.push_back({3, h});
    for (int32_t h : {2001, 2999, 3000, 7016, 9999}) cases.push_back({4, h});
    cases.push_back({20000, 47});
    for (const size_case& sc : cases) {
        const zt::bitmap b = zt::make_bitmap(pixel_format::bgr24, sc.width, sc.height, zt::pattern::flat);
        const picture in = picture_of(b.hdr(), b.bits.data());
        ZEL_STREAM* s = nullptr;
        ASSERT_EQ(ZEL_stream_open(b.hdr(), &s), ZEL_STREAM_OK);
        byte_vector out(in.row_bytes * 16 + 1);
        int64_t pushed = 0;
        int status = ZEL_STREAM_OK;
        while (status != ZEL_STREAM_FINISHED) {
            uint32_t accepted = 0, got = 0;
            const uint32_t left = (uint32_t)(in.rows - pushed);
            if (left) {
                ZEL_stream_push(s, in.row(pushed), (ptrdiff_t)in.row_bytes, left, &accepted);
                pushed += accepted;
            }
            status = ZEL_stream_take(s, out.data(), (ptrdiff_t)in.row_bytes, 16, &got);
            if (accepted == 0 && got == 0 && status != ZEL_STREAM_FINISHED) {
                ADD_FAILURE() << sc.width << "x" << sc.height << " stalled after " << pushed << " rows";
                break;
            }
        }
        EXPECT_EQ(ZEL_stream_close(s), ZEL_STREAM_OK);
    }
}

// Misuse answers with its own status and changes nothing: after each refused
// call the stream goes on to the right result.
TEST(BandStream, MisuseIsRefusedAndChangesNothing) {
    const zt::bitmap b = zt::make_bitmap(pixel_format::bgrx32, 9, 1003);
    const picture in = picture_of(b.hdr(), b.bits.data());
    const picture want = whole_call(b);
    const ptrdiff_t stride = (ptrdiff_t)in.row_bytes;
    ZEL_STREAM* s = nullptr;
    ASSERT_EQ(ZEL_stream_open(b.hdr(), &s), ZEL_STREAM_OK);
    picture got = in;
    uint32_t n = 99;

    struct misuse {
        const char* name;
        int status;
        int expected;
    };
    byte_vector room(in.row_bytes * 4);
    const misuse before[] = {
        {"push to a null stream", ZEL_stream_push(nullptr, in.row(0), stride, 1, &n), ZEL_STREAM_E_NULL},
        {"push null rows", ZEL_stream_push(s, nullptr, stride, 1, &n), ZEL_STREAM_E_NULL},
        {"push without a count", ZEL_stream_push(s, in.row(0), stride, 1, nullptr), ZEL_STREAM_E_NULL},
        {"push rows shorter than a row", ZEL_stream_push(s, in.row(0), stride - 1, 2, &n), ZEL_STREAM_E_ROW_SIZE},
        {"push a negative short stride", ZEL_stream_push(s, in.row(1), -stride + 4, 2, &n), ZEL_STREAM_E_ROW_SIZE},
        {"push a row too many", ZEL_stream_push(s, in.row(0), stride, 1004, &n), ZEL_STREAM_E_TOO_MANY},
        {"take from a null stream", ZEL_stream_take(nullptr, room.data(), stride, 1, &n), ZEL_STREAM_E_NULL},
        {"take without room", ZEL_stream_take(s, room.data(), stride, 0, &n), ZEL_STREAM_E_NO_ROOM},
        {"take into null rows", ZEL_stream_take(s, nullptr, stride, 1, &n), ZEL_STREAM_E_NULL},
        {"take into short rows", ZEL_stream_take(s, room.data(), stride - 4, 1, &n), ZEL_STREAM_E_ROW_SIZE},
        {"take without a count", ZEL_stream_take(s, room.data(), stride, 1, nullptr), ZEL_STREAM_E_NULL},
        {"open without a stream pointer", ZEL_stream_open(b.hdr(), nullptr), ZEL_STREAM_E_NULL},
    };
    for (const misuse& m : before) EXPECT_EQ(m.status, m.expected) << m.name;
    EXPECT_EQ(n, 0u);

    // Nothing was pushed or taken: the stream still gives the right result.
    int64_t pushed = 0, taken = 0;
    while (taken < in.rows) {
        uint32_t accepted = 0, count = 0;
        if (pushed < in.rows) {
            const uint32_t band = (uint32_t)std::min<int64_t>(50, in.rows - pushed);
            ZEL_stream_push(s, in.row(pushed), stride, band, &accepted);
            pushed += accepted;
        }
        const int status = ZEL_stream_take(s, got.bytes.data() + taken * in.row_bytes, stride,
                                           (uint32_t)(in.rows - taken), &count);
        ASSERT_GE(status, 0);
        taken += count;
        if (pushed == in.rows && !count) break;
    }
    EXPECT_EQ(first_difference(want, got), "");

    // Past the end: a row too many, and take says the stream is finished.
    uint32_t accepted = 7;
    EXPECT_EQ(ZEL_stream_push(s, in.row(0), stride, 1, &accepted), ZEL_STREAM_E_TOO_MANY);
    EXPECT_EQ(accepted, 0u);
    EXPECT_EQ(ZEL_stream_take(s, room.data(), stride, 1, &n), ZEL_STREAM_FINISHED);
    EXPECT_EQ(ZEL_stream_close(s), ZEL_STREAM_OK);
    EXPECT_EQ(ZEL_stream_close(nullptr), ZEL_STREAM_OK);
}

TEST(BandStream, RefusesWhatTheWholeBitmapCallRefuses) {
    zt::bitmap b = zt::make_bitmap(pixel_format::bgr24, 4, 4);
    struct bad {
        const char* name;
        void (*spoil)(BITMAPINFOHEADER*);
    };
    const bad cases[] = {
        {"16 bits", [](BITMAPINFOHEADER* h) { h->biBitCount = 16; }},
        {"two planes", [](BITMAPINFOHEADER* h) { h->biPlanes = 2; }},
        {"run-length compression", [](BITMAPINFOHEADER* h) { h->biCompression = 1; }},
        {"negative width", [](BITMAPINFOHEADER* h) { h->biWidth = -4; }},
        {"short header", [](BITMAPINFOHEADER* h) { h->biSize = 12; }},
    };
    ZEL_STREAM* s = reinterpret_cast<ZEL_STREAM*>(&b);
    for (const bad& c : cases) {
        BITMAPINFOHEADER h = *b.hdr();
        c.spoil(&h);
        EXPECT_EQ(ZEL_stream_open(&h, &s), ZEL_STREAM_E_FORMAT) << c.name;
        EXPECT_EQ(s, nullptr) << c.name;
        ZEL_PLAN plan;
        EXPECT_EQ(ZEL_query(&h, &plan), 0) << c.name;
    }
    EXPECT_EQ(ZEL_stream_open(nullptr, &s), ZEL_STREAM_E_NULL);
}

// An unfinished stream says so when it is closed, and is released all the same.
TEST(BandStream, ClosingEarlyIsReported) {
    const zt::bitmap b = zt::make_bitmap(pixel_format::rgb24, 6, 20);
    ZEL_STREAM* s = nullptr;
    ASSERT_EQ(ZEL_stream_open(b.hdr(), &s), ZEL_STREAM_OK);
    uint32_t accepted = 0;
    ASSERT_EQ(ZEL_stream_push(s, b.bits.data(), 20, 5, &accepted), ZEL_STREAM_OK);
    EXPECT_EQ(ZEL_stream_close(s), ZEL_STREAM_E_UNFINISHED);
}

// An empty bitmap is finished as soon as it is opened.
TEST(BandStream, EmptyBitmapsAreFinishedAtOnce) {
    for (int32_t w : {0, 5}) {
        {
            zt::bitmap b = zt::make_bitmap(pixel_format::bgr24, w, 0);
            ZEL_STREAM* s = nullptr;
            ASSERT_EQ(ZEL_stream_open(b.hdr(), &s), ZEL_STREAM_OK);
            unsigned char row[16];
            uint32_t taken = 9, accepted = 9;
            EXPECT_EQ(ZEL_stream_push(s, row, 16, 0, &accepted), ZEL_STREAM_OK);
            EXPECT_EQ(accepted, 0u);
            EXPECT_EQ(ZEL_stream_take(s, row, 16, 1, &taken), ZEL_STREAM_FINISHED);
            EXPECT_EQ(taken, 0u);
            EXPECT_EQ(ZEL_stream_close(s), ZEL_STREAM_OK);
        }
    }
}

}  // namespace
