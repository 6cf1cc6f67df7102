// SPDX-License-Identifier: Apache-2.0
// Bad input through the public functions: every kind of request that must
// fail (null pointers, rejected formats, short headers, negative widths,
// sizes no heap can supply, rectangles not wholly inside the bitmap) fails
// with the function's failure value, leaves the caller's output buffers byte
// for byte as they were and holds no memory afterwards; the degenerate
// requests that must succeed (zero sizes, empty rectangles, longer headers)
// write exactly their header and nothing else.
//
// Requests that must fail before reading any pixel get a one-byte bits block,
// so that a read of the bits shows up as a crash under AddressSanitizer.
// Under a sanitizer the heap is also measured around every call.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_images.h"
#include "zel.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEL_TEST_SANITIZED 1
#endif
#endif

#if defined(ZEL_TEST_SANITIZED)
// Part of the sanitizer runtimes' allocator interface (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
// A request for more memory than the heap holds must come back as null, as it
// does from the C library, rather than end the test program.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Bytes held on the heap, where a sanitizer can tell; -1 elsewhere.
long long heap_in_use() {
#if defined(ZEL_TEST_SANITIZED)
    return (long long)__sanitizer_get_current_allocated_bytes();
#else
    return -1;
#endif
}

// fails_if_32_bit: the bitmap's bytes do not fit a 32-bit address space, so
// the call fails there; a 64-bit host can address them and would process the
// bitmap if the caller had them, which no test can supply: not called there.
enum class outcome { fails, succeeds, not_called, fails_if_32_bit };
constexpr outcome F = outcome::fails, S = outcome::succeeds, N = outcome::not_called,
                  F32 = outcome::fails_if_32_bit;

enum null_pointer : unsigned {
    no_nulls = 0,
    null_header = 1,
    null_bits = 2,
    null_out_header = 4,
    null_out_bits = 8,
    null_rect = 16,
};

// The header of a case: a 24-bit BI_RGB 8 x 6 bitmap unless changed.
struct header_spec {
    uint32_t size = 40;
    int32_t width = 8, height = 6;
    uint16_t planes = 1, bit_count = 24;
    uint32_t compression = BI_RGB;

    header_spec& with_size(uint32_t v) { size = v; return *this; }
    header_spec& with_width(int32_t v) { width = v; return *this; }
    header_spec& with_height(int32_t v) { height = v; return *this; }
    header_spec& with_planes(uint16_t v) { planes = v; return *this; }
    header_spec& with_format(uint16_t bits, uint32_t code) {
        bit_count = bits;
        compression = code;
        return *this;
    }
};
header_spec bitmap() { return header_spec(); }

struct bad_case {
    std::string name;
    header_spec header;
    outcome proc, ex, ex_2;  // ZEL_img_proc, ZEL_img_proc_ex, ZEL_img_proc_ex_2
    unsigned nulls = no_nulls;
    bool whole_rect = true;  // the rectangle is the whole bitmap
    RECT rect = {0, 0, 0, 0};
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

bad_case request(std::string name, header_spec h, outcome proc, outcome ex, outcome ex_2) {
    bad_case c;
    c.name = std::move(name);
    c.header = h;
    c.proc = proc;
    c.ex = ex;
    c.ex_2 = ex_2;
    return c;
}

bad_case pointers(std::string name, unsigned nulls, outcome proc, outcome ex, outcome ex_2) {
    bad_case c = request(std::move(name), bitmap(), proc, ex, ex_2);
    c.nulls = nulls;
    return c;
}

bad_case rectangle(std::string name, RECT r, outcome ex_2, header_spec h = bitmap()) {
    bad_case c = request(std::move(name), h, N, N, ex_2);
    c.whole_rect = false;
    c.rect = r;
    return c;
}

uint64_t rows_of(int32_t height) { return height < 0 ? (uint64_t)(-(int64_t)height) : (uint64_t)height; }

RECT rect_of(const bad_case& c) {
    if (!c.whole_rect) return c.rect;
    const uint64_t rows = rows_of(c.header.height);
    return RECT{0, 0, c.header.width < 0 ? 0 : c.header.width, rows > INT_MAX ? INT_MAX : (int32_t)rows};
}

// The header block as the caller hands it over: biSize bytes (at least the 40
// of the record) and the masks for BI_BITFIELDS, the bytes behind the record
// numbered so that a copy of them can be recognised.
std::vector<unsigned char> header_block(const header_spec& s) {
    const size_t size = (s.size < 40 ? 40 : s.size) + (s.compression == BI_BITFIELDS ? 12 : 0);
    std::vector<unsigned char> block(size);
    for (size_t i = 40; i < size; ++i) block[i] = (unsigned char)(0x90 + i);
    BITMAPINFOHEADER h;
    std::memset(&h, 0, sizeof h);
    h.biSize = s.size;
    h.biWidth = s.width;
    h.biHeight = s.height;
    h.biPlanes = s.planes;
    h.biBitCount = s.bit_count;
    h.biCompression = s.compression;
    h.biSizeImage = 1234;
    h.biXPelsPerMeter = 2835;
    h.biYPelsPerMeter = -7;
    h.biClrUsed = 3;
    h.biClrImportant = 9;
    std::memcpy(block.data(), &h, sizeof h);
    if (s.compression == BI_BITFIELDS) {
        const uint32_t masks[3] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu};
        std::memcpy(block.data() + 40, masks, sizeof masks);
    }
    return block;
}

constexpr unsigned char header_fill = 0xC3;
constexpr unsigned char bits_fill = 0x3C;
constexpr size_t guard = 32;
constexpr uint64_t small_limit = 1u << 24;  // buffers the test allocates for real

// A heap block of exactly the given size (never null), filled with `fill`,
// so that AddressSanitizer sees any access beyond it.
struct exact_block {
    unsigned char* data;
    size_t size;
    exact_block(size_t n, unsigned char fill) : data(static_cast<unsigned char*>(std::malloc(n ? n : 1))), size(n) {
        std::memset(data, fill, n ? n : 1);
    }
    ~exact_block() { std::free(data); }
    exact_block(const exact_block&) = delete;
    exact_block& operator=(const exact_block&) = delete;
};

// An output buffer between sentinel guards.
struct guarded {
    std::vector<unsigned char> bytes;
    size_t size;
    unsigned char fill;
    guarded(size_t n, unsigned char f) : bytes(n + 2 * guard, f), size(n), fill(f) {}
    unsigned char* data() { return bytes.data() + guard; }
    bool untouched() const {
        for (unsigned char b : bytes)
            if (b != fill) return false;
        return true;
    }
    bool guards_intact() const {
        for (size_t i = 0; i < guard; ++i)
            if (bytes[i] != fill || bytes[guard + size + i] != fill) return false;
        return true;
    }
    // True when the buffer holds `expected` at its start and nothing else changed.
    bool holds(const std::vector<unsigned char>& expected) const {
        if (expected.size() > size) return false;
        for (size_t i = 0; i < bytes.size(); ++i) {
            const bool inside = i >= guard && i < guard + expected.size();
            if (bytes[i] != (inside ? expected[i - guard] : fill)) return false;
        }
        return true;
    }
};

enum class entry { proc, ex, ex_2 };

class BadInput : public ::testing::TestWithParam<bad_case> {
protected:
    void run(entry which, outcome expected) {
        if (expected == F32) expected = sizeof(size_t) == 4 ? F : N;
        if (expected == N) return;
        const bad_case& c = GetParam();
        SCOPED_TRACE(which == entry::proc ? "ZEL_img_proc" : which == entry::ex ? "ZEL_img_proc_ex" : "ZEL_img_proc_ex_2");
        const bool succeeds = expected == S;
        const header_spec& s = c.header;
        const std::vector<unsigned char> header = header_block(s);
        const RECT rect = rect_of(c);

        // Only a request that succeeds is given bits of its full size.
        const uint64_t stride = zt::stride_of(s.bit_count, s.width < 0 ? 0 : s.width);
        const uint64_t bits_size = succeeds ? stride * rows_of(s.height) : 1;
        ASSERT_LE(bits_size, small_limit) << "a succeeding case must stay small";
        exact_block in_header(header.size(), 0);
        std::memcpy(in_header.data, header.data(), header.size());
        exact_block in_bits((size_t)bits_size, 0x77);

        uint64_t out_size = 16;
        if (succeeds && which == entry::ex) out_size = bits_size;
        if (succeeds && which == entry::ex_2)
            out_size = zt::stride_of(s.bit_count, (uint64_t)((int64_t)rect.right - rect.left)) *
                       (uint64_t)((int64_t)rect.bottom - rect.top);
        guarded out_header(header.size(), header_fill);
        guarded out_bits((size_t)out_size, bits_fill);

        const BITMAPINFOHEADER* h = (c.nulls & null_header) ? nullptr : reinterpret_cast<const BITMAPINFOHEADER*>(in_header.data);
        const void* bits = (c.nulls & null_bits) ? nullptr : in_bits.data;
        BITMAPINFOHEADER* oh = (c.nulls & null_out_header) ? nullptr : reinterpret_cast<BITMAPINFOHEADER*>(out_header.data());
        void* ob = (c.nulls & null_out_bits) ? nullptr : out_bits.data();
        const RECT* r = (c.nulls & null_rect) ? nullptr : &rect;

        const long long heap_before = heap_in_use();
        bool ok = false;
        switch (which) {
            case entry::proc: {
                unsigned char* block = static_cast<unsigned char*>(ZEL_img_proc(h, bits));
                ok = block != nullptr;
                if (block) {
                    const uint64_t row = 3 * (uint64_t)s.width + 60 > stride ? 3 * (uint64_t)s.width + 60 : stride;
                    if (heap_before >= 0)
                        EXPECT_EQ(heap_in_use() - heap_before, (long long)(40 + rows_of(s.height) * row))
                            << "the result block is not of the documented size";
                    EXPECT_EQ(std::memcmp(block, header.data(), 40), 0) << "the result block's header";
                    EXPECT_EQ(ZEL_release_mem_proc(block), 0);
                }
                break;
            }
            case entry::ex: ok = ZEL_img_proc_ex(h, bits, oh, ob) == 1; break;
            case entry::ex_2: ok = ZEL_img_proc_ex_2(h, bits, r, oh, ob) == 1; break;
        }
        if (heap_before >= 0) EXPECT_EQ(heap_in_use(), heap_before) << "memory is still held after the call";

        EXPECT_EQ(ok, succeeds);
        EXPECT_EQ(std::memcmp(in_header.data, header.data(), header.size()), 0) << "the input header changed";
        for (size_t i = 0; i < bits_size; ++i) ASSERT_EQ(in_bits.data[i], 0x77) << "the input bits changed";

        if (!succeeds || which == entry::proc) {
            EXPECT_TRUE(out_header.untouched()) << "the output header was written";
            EXPECT_TRUE(out_bits.untouched()) << "the output bits were written";
            return;
        }
        std::vector<unsigned char> expected_header = header;
        if (which == entry::ex_2) {
            BITMAPINFOHEADER cut;
            std::memcpy(&cut, header.data(), sizeof cut);
            const int32_t rows = rect.bottom - rect.top;
            cut.biWidth = rect.right - rect.left;
            cut.biHeight = s.height < 0 ? -rows : rows;
            cut.biSizeImage = (uint32_t)out_size;
            std::memcpy(expected_header.data(), &cut, sizeof cut);
        }
        if (c.nulls & null_out_header)
            EXPECT_TRUE(out_header.untouched()) << "a null output header, yet the buffer was written";
        else
            EXPECT_TRUE(out_header.holds(expected_header)) << "the output header is not exactly the header block";
        if (out_size == 0)
            EXPECT_TRUE(out_bits.untouched()) << "a bitmap without pixels, yet bits were written";
        else
            EXPECT_TRUE(out_bits.guards_intact()) << "bytes outside the output bits were written";
    }
};

TEST_P(BadInput, FailsCleanlyOrSucceedsAsDecided) {
    const bad_case& c = GetParam();
    run(entry::proc, c.proc);
    run(entry::ex, c.ex);
    run(entry::ex_2, c.ex_2);
}

std::vector<bad_case> cases() {
    std::vector<bad_case> v;
    // Null pointers, position by position.
    v.push_back(pointers("null_header", null_header, F, F, F));
    v.push_back(pointers("null_bits", null_bits, F, F, F));
    v.push_back(pointers("null_output_bits", null_out_bits, N, F, F));
    v.push_back(pointers("null_rectangle", null_rect, N, N, F));
    v.push_back(pointers("null_output_header_is_optional", null_out_header, N, S, S));
    v.push_back(pointers("null_everything", null_header | null_bits | null_out_header | null_out_bits | null_rect, F, F, F));

    for (uint16_t planes : {0, 2, 0xFFFF})
        v.push_back(request("planes_" + std::to_string(planes), bitmap().with_planes(planes), F, F, F));

    // Bit counts and compression codes outside the accepted formats.
    for (uint16_t bits : {0, 1, 4, 8, 15, 16, 23, 25, 31, 33, 48, 64, 0xFFFF})
        v.push_back(request("rgb_" + std::to_string(bits) + "_bits", bitmap().with_format(bits, BI_RGB), F, F, F));
    for (uint16_t bits : {8, 16, 48})
        v.push_back(request("private_" + std::to_string(bits) + "_bits",
                            bitmap().with_format(bits, ZEL_COMPRESSION_RGB), F, F, F));
    for (uint16_t bits : {16, 24, 64})
        v.push_back(request("bitfields_" + std::to_string(bits) + "_bits",
                            bitmap().with_format(bits, BI_BITFIELDS), F, F, F));
    for (uint32_t code : {1u, 2u, 4u, 5u, 6u, 0x10001u, 0x10003u, 0x20000u, 0x80000000u, 0xFFFFFFFFu}) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", code);
        v.push_back(request(std::string("compression_") + hex + "_24_bits", bitmap().with_format(24, code), F, F, F));
        v.push_back(request(std::string("compression_") + hex + "_32_bits", bitmap().with_format(32, code), F, F, F));
    }
    // 32-bit BI_RGB and BI_BITFIELDS exist only for caller-supplied output.
    v.push_back(request("rgb_32_bits_only_into_caller_buffers", bitmap().with_format(32, BI_RGB), F, S, S));
    v.push_back(request("bitfields_32_bits_only_into_caller_buffers", bitmap().with_format(32, BI_BITFIELDS), F, S, S));

    // Header sizes: shorter than the record is refused, longer is copied whole.
    for (uint32_t size : {0u, 12u, 39u})
        v.push_back(request("header_size_" + std::to_string(size), bitmap().with_size(size), F, F, F));
    v.push_back(request("header_size_39_bitfields", bitmap().with_size(39).with_format(32, BI_BITFIELDS), F, F, F));
    v.push_back(request("header_size_41", bitmap().with_size(41), S, S, S));
    v.push_back(request("header_size_64_private_32", bitmap().with_size(64).with_format(32, ZEL_COMPRESSION_RGB), S, S, S));
    v.push_back(request("header_size_124_bitfields", bitmap().with_size(124).with_format(32, BI_BITFIELDS), F, S, S));

    // Negative widths, whatever the height.
    for (int32_t width : {-1, -8, INT_MIN})
        v.push_back(request("width_" + std::to_string(width), bitmap().with_width(width), F, F, F));
    v.push_back(request("width_and_height_int_min", bitmap().with_width(INT_MIN).with_height(INT_MIN), F, F, F));

    // Sizes past any address space. Each needs more than 2^47 bytes, so the
    // result block of ZEL_img_proc can be allocated on no machine; the first
    // five wrap to a small number in 32-bit arithmetic and are refused by the
    // other two functions where size_t has 32 bits. The last three exceed the
    // signed 64-bit range in the product of the row length and the rows and
    // are refused everywhere.
    v.push_back(request("rows_int_min_width_65536", bitmap().with_width(65536).with_height(INT_MIN), F, F32, F32));
    v.push_back(request("size_wraps_32_bits_24", bitmap().with_width(0x55555556).with_height(65536), F, F32, F32));
    v.push_back(request("size_wraps_32_bits_private_32",
                        bitmap().with_width(1 << 30).with_height(-(1 << 20)).with_format(32, ZEL_COMPRESSION_RGB), F, F32, F32));
    v.push_back(request("size_wraps_32_bits_bitfields",
                        bitmap().with_width(0x40000001).with_height(1 << 17).with_format(32, BI_BITFIELDS), N, F32, F32));
    v.push_back(request("size_wraps_32_bits_odd_stride", bitmap().with_width(0x2AAAAAAB).with_height(1 << 17), F, F32, F32));
    v.push_back(request("size_past_int64_24", bitmap().with_width(INT_MAX).with_height(INT_MIN), F, F, F));
    v.push_back(request("size_past_int64_private_32",
                        bitmap().with_width(INT_MAX).with_height(INT_MAX).with_format(32, ZEL_COMPRESSION_RGB), F, F, F));
    v.push_back(request("size_past_int64_bgrx_top_down",
                        bitmap().with_width(INT_MAX).with_height(-INT_MAX).with_format(32, BI_RGB), N, F, F));

    // Zero sizes succeed: the header is written, no bits.
    v.push_back(request("zero_width", bitmap().with_width(0), S, S, S));
    v.push_back(request("zero_height", bitmap().with_height(0), S, S, S));
    v.push_back(request("zero_width_and_height", bitmap().with_width(0).with_height(0), S, S, S));
    v.push_back(request("zero_width_top_down_bitfields", bitmap().with_width(0).with_height(-6).with_format(32, BI_BITFIELDS), F, S, S));
    v.push_back(request("zero_height_private_32", bitmap().with_width(5).with_height(0).with_format(32, ZEL_COMPRESSION_RGB), S, S, S));
    v.push_back(request("zero_width_a_million_rows", bitmap().with_width(0).with_height(-(1 << 20)), S, S, S));

    // Rectangles on the 8 x 6 bitmap: only those wholly inside are processed.
    v.push_back(rectangle("rect_left_negative", {-1, 0, 4, 4}, F));
    v.push_back(rectangle("rect_top_negative", {0, -1, 4, 4}, F));
    v.push_back(rectangle("rect_right_past_width", {0, 0, 9, 6}, F));
    v.push_back(rectangle("rect_bottom_past_height", {0, 0, 8, 7}, F));
    v.push_back(rectangle("rect_bottom_past_height_top_down", {0, 0, 8, 7}, F, bitmap().with_height(-6)));
    v.push_back(rectangle("rect_wholly_right", {9, 0, 12, 6}, F));
    v.push_back(rectangle("rect_wholly_below_and_left", {-10, -10, -2, -2}, F));
    v.push_back(rectangle("rect_extremes", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, F));
    v.push_back(rectangle("rect_right_int_max", {0, 0, INT_MAX, 6}, F));
    v.push_back(rectangle("rect_bottom_int_max", {0, 0, 8, INT_MAX}, F));
    v.push_back(rectangle("rect_inverted_x", {5, 0, 2, 6}, F));
    v.push_back(rectangle("rect_inverted_y", {0, 4, 8, 1}, F));
    v.push_back(rectangle("rect_inverted_extremes", {INT_MAX, INT_MAX, INT_MIN, INT_MIN}, F));
    v.push_back(rectangle("rect_empty_past_right_edge", {9, 0, 9, 6}, F));
    v.push_back(rectangle("rect_empty_past_top_edge", {0, 7, 8, 7}, F));
    v.push_back(rectangle("rect_outside_zero_width_bitmap", {0, 0, 1, 6}, F, bitmap().with_width(0)));
    v.push_back(rectangle("rect_empty_width_at_right_edge", {8, 0, 8, 6}, S));
    v.push_back(rectangle("rect_empty_height_at_last_row", {0, 6, 8, 6}, S));
    v.push_back(rectangle("rect_empty_at_far_corner", {8, 6, 8, 6}, S));
    v.push_back(rectangle("rect_empty_height_top_down", {1, 2, 4, 2}, S, bitmap().with_height(-6)));
    v.push_back(rectangle("rect_empty_width_top_down", {1, 2, 1, 5}, S, bitmap().with_height(-6)));
    return v;
}

INSTANTIATE_TEST_SUITE_P(Requests, BadInput, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<bad_case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum((unsigned char)ch)) ch = '_';
                             return name;
                         });

TEST(BadInputRelease, NullIsIgnoredAndReturnsZero) {
    const long long before = heap_in_use();
    EXPECT_EQ(ZEL_release_mem_proc(nullptr), 0);
    EXPECT_EQ(heap_in_use(), before);
}

}  // namespace
