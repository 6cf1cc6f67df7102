// SPDX-License-Identifier: Apache-2.0
// Allocation failure at every point: for each entry point, on the
// full-resolution and the reduced path, every allocation that a call makes is
// made to fail in turn (once, and from that allocation on). Each such call must
// return its failure value, leave the output header and bits byte for byte as
// they were, and hold no block afterwards; the same call without failures then
// succeeds with the reference result. Rejected requests must not allocate.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc/failing_heap.h"
#include "support/test_images.h"

namespace {

using zt::pixel_format;

// Four ways of handing a bitmap to the library go through one function, call(), while the heap
// from failing_heap.h counts and fails allocations around it. main() holds two tables: sweep()
// takes a valid request, learns its allocation count from a run without failures and repeats it
// with each allocation failing, while rejected() takes a request with something broken in it. Both
// compare sentinel bytes in an outputs object to see whether anything was written, and report()
// keeps the totals behind the exit status. Messages are built after fh::stop(), so they never
// disturb the counts.
enum class entry { proc, ex, ex_2, stream };

const char* entry_name(entry e) {
    switch (e) {
        case entry::proc: return "ZEL_img_proc";
        case entry::ex: return "ZEL_img_proc_ex";
        case entry::ex_2: return "ZEL_img_proc_ex_2";
        case entry::stream: return "ZEL_stream_open";
    }
    return "?";
}

// Placed before and after each buffer, so a write just outside it shows up as well. The header
// pointer starts this far into the vector, so the value must stay a multiple of the header's
// alignment.
constexpr size_t guard = 64;
constexpr unsigned char header_fill = 0xC3;
constexpr unsigned char bits_fill = 0x3C;

// The caller's output buffers, with sentinel bytes around them.
struct outputs {
    std::vector<unsigned char> header;
    std::vector<unsigned char> bits;
    size_t header_size = 0, bits_size = 0;

    outputs(size_t h, size_t b)
        : header(h + 2 * guard, header_fill), bits(b + 2 * guard, bits_fill), header_size(h), bits_size(b) {}
    BITMAPINFOHEADER* header_ptr() { return reinterpret_cast<BITMAPINFOHEADER*>(header.data() + guard); }
    unsigned char* bits_ptr() { return bits.data() + guard; }
    void reset() {
        std::fill(header.begin(), header.end(), header_fill);
        std::fill(bits.begin(), bits.end(), bits_fill);
    }
    // Looks at the guards and the buffers alike, so after a call that wrote anything reset() has
    // to run before this can be true again.
    bool untouched() const {
        for (unsigned char c : header)
            if (c != header_fill) return false;
        for (unsigned char c : bits)
            if (c != bits_fill) return false;
        return true;
    }
};

// One request: the input bitmap, the rectangle and which pointers are null.
struct request {
    entry call = entry::ex;
    zt::bitmap input;
    RECT rect = {0, 0, 0, 0};
    // call() turns a flag into a null argument only where the entry point takes one: null_rect
    // matters to ex_2 alone, and the stream case reads input.bits directly, so only null_header
    // reaches it.
    bool null_header = false, null_bits = false, null_out_bits = false, null_rect = false;
};

// Sizes the output like the input bitmap, or like the rectangle for ex_2: {5, 3, 40, 60} gives 35
// by 57 pixels. Requests meant to be rejected come through here too, so the values may be
// nonsense; 64-bit arithmetic keeps the negated height and the edge differences from overflowing.
size_t out_bits_size(const request& r) {
    const BITMAPINFOHEADER* h = r.input.hdr();
    int64_t width = h->biWidth, rows = h->biHeight < 0 ? -(int64_t)h->biHeight : h->biHeight;
    if (r.call == entry::ex_2) {
        width = (int64_t)r.rect.right - r.rect.left;
        rows = (int64_t)r.rect.bottom - r.rect.top;
    }
    // The inverted rectangle {9, 2, 3, 6} has width -6, which would turn into a huge size_t. Such
    // a request gets a small buffer instead, which the call is expected to leave alone.
    if (width < 0 || rows < 0 || width > 100000 || rows > 100000) return 16;
    return (size_t)(zt::stride_of(h->biBitCount, width) * (uint64_t)rows);
}

// Only the proc case fills block; the other entry points leave their pixels in outputs, so a full
// comparison has to look at both.
struct result {
    bool ok = false;
    std::vector<unsigned char> block;  // ZEL_img_proc: the header and pixel bytes of the block
};

// Calls the entry point; a result block of ZEL_img_proc is copied and released
// at once, so that a successful call also ends with no block held.
result call(request& r, outputs& out) {
    result res;
    const BITMAPINFOHEADER* header = r.null_header ? nullptr : r.input.hdr();
    const void* bits = r.null_bits ? nullptr : r.input.bits.data();
    void* out_bits = r.null_out_bits ? nullptr : out.bits_ptr();
    switch (r.call) {
        case entry::proc: {
            unsigned char* block = static_cast<unsigned char*>(ZEL_img_proc(header, bits));
            res.ok = block != nullptr;
            if (block) {
                const BITMAPINFOHEADER* h = r.input.hdr();
                const uint64_t rows = h->biHeight < 0 ? -(int64_t)h->biHeight : h->biHeight;
                const uint64_t stride = zt::stride_of(h->biBitCount, h->biWidth);
                // Only the pixel bytes of a row enter the copy, 1001 * 24 / 8 = 3003 for a
                // 1001-pixel RGB row, so padding up to the stride never affects the comparison
                // between calls.
                const uint64_t pixel_bytes = (uint64_t)h->biWidth * h->biBitCount / 8;
                // This copy is still alive when the caller stops counting, so the check for zero
                // held blocks relies on operator new not passing through the wrapped functions, as
                // with a shared C++ runtime.
                res.block.assign(block, block + 40);
                for (uint64_t y = 0; y < rows; ++y)
                    res.block.insert(res.block.end(), block + 40 + y * stride, block + 40 + y * stride + pixel_bytes);
                ZEL_release_mem_proc(block);
            }
            break;
        }
        case entry::ex: res.ok = ZEL_img_proc_ex(header, bits, out.header_ptr(), out_bits) == 1; break;
        case entry::ex_2:
            res.ok = ZEL_img_proc_ex_2(header, bits, r.null_rect ? nullptr : &r.rect, out.header_ptr(), out_bits) == 1;
            break;
        case entry::stream: {
            // The whole bitmap pushed in bands of five rows (in picture
            // order) and its rows taken into the output bits as they come.
            ZEL_STREAM* s = nullptr;
            // Nothing is closed after a failed open, so blocks that open obtained and kept would
            // show in the live count.
            if (ZEL_stream_open(header, &s) != ZEL_STREAM_OK) break;
            const BITMAPINFOHEADER* h = r.input.hdr();
            const int64_t rows = h->biHeight < 0 ? -(int64_t)h->biHeight : h->biHeight;
            const ptrdiff_t stride = (ptrdiff_t)zt::stride_of(h->biBitCount, h->biWidth);
            // With a positive height the first picture row is the last stored one: for 64 rows of
            // 192 bytes, top lies 63 * 192 = 12096 bytes in and step is -192. The output is walked
            // the same way and ends up in the layout of the input.
            const unsigned char* top = h->biHeight < 0 ? r.input.bits.data() : r.input.bits.data() + (rows - 1) * stride;
            const ptrdiff_t step = h->biHeight < 0 ? stride : -stride;
            unsigned char* out_top = h->biHeight < 0 ? out.bits_ptr() : out.bits_ptr() + (rows - 1) * stride;
            int64_t pushed = 0, taken = 0;
            int status = ZEL_STREAM_OK;
            // Push and take alternate, and the counters advance by the rows really moved, since
            // either call may handle fewer than it was offered. A negative status ends the loop as
            // an error.
            while (status != ZEL_STREAM_FINISHED && status >= 0) {
                uint32_t accepted = 0, got = 0;
                if (pushed < rows)
                    ZEL_stream_push(s, top + pushed * step, step, (uint32_t)std::min<int64_t>(5, rows - pushed), &accepted);
                pushed += accepted;
                status = ZEL_stream_take(s, out_top + taken * step, step, (uint32_t)(rows - taken), &got);
                taken += got;
                // A round that moves no row either way would repeat forever.
                if (!accepted && !got && status != ZEL_STREAM_FINISHED) break;
            }
            // Every way out of the loop arrives here, because a stream left open would count as
            // held blocks. The status of close alone sets ok.
            res.ok = ZEL_stream_close(s) == ZEL_STREAM_OK;
            break;
        }
    }
    return res;
}

int passed = 0, failed = 0;

void report(bool ok, const std::string& name, const std::string& detail) {
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    ok ? ++passed : ++failed;
}

// Every allocation of the call fails in turn; then the call succeeds again.
void sweep(const std::string& name, request r) {
    outputs out(r.input.header.size(), out_bits_size(r));
    fh::start(0, false);
    const result reference = call(r, out);
    const fh::counts first = fh::stop();
    // Zero attempts count as a failure too, since the loops below would then test nothing and
    // still pass.
    if (!reference.ok || first.live != 0 || first.attempts == 0) {
        report(false, name,
               "the call without failures gave ok=" + std::to_string(reference.ok) + ", " +
                   std::to_string(first.attempts) + " allocations, " + std::to_string(first.live) + " blocks held");
        return;
    }
    const std::vector<unsigned char> ref_header = out.header, ref_bits = out.bits;

    std::string problems;
    // The first pass fails only allocation k, which exposes code that ignores a null result and
    // carries on; the second also fails everything after it, which covers recovery paths that
    // allocate again.
    for (int keep = 0; keep < 2; ++keep) {
        for (long k = 1; k <= first.attempts; ++k) {
            out.reset();
            fh::start(k, keep != 0);
            const result res = call(r, out);
            const fh::counts c = fh::stop();
            std::string what;
            if (res.ok) what += " succeeded";
            // Happens when the call ends before reaching allocation k, so the sweep needs the same
            // request to allocate equally often each time.
            if (c.failures == 0) what += " made fewer allocations than before";
            if (c.live != 0) what += " left " + std::to_string(c.live) + " blocks";
            // The stream case takes rows straight into the output, so for it this check demands
            // that a failure strikes before the first row is delivered.
            if (!out.untouched()) what += " wrote its output buffers";
            if (!what.empty())
                problems += std::string(problems.empty() ? "" : "; ") + "allocation " + std::to_string(k) +
                            (keep ? " on" : "") + " failing:" + what;
        }
    }
    // The reference started from freshly filled buffers, guards included, so the last call must
    // start from the same bytes to compare equal. It runs with counting off, so no failure is
    // injected.
    out.reset();
    const result again = call(r, out);
    if (!again.ok || again.block != reference.block || out.header != ref_header || out.bits != ref_bits)
        problems += std::string(problems.empty() ? "" : "; ") + "the call after the sweep differs from the first";
    report(problems.empty(), name,
           problems.empty() ? std::to_string(first.attempts) + " allocations, each failed once and from there on"
                            : problems);
}

// A rejected request makes no allocation and writes nothing.
void rejected(const std::string& name, request r) {
    outputs out(r.input.header.size(), out_bits_size(r));
    fh::start(0, false);
    const result res = call(r, out);
    const fh::counts c = fh::stop();
    std::string what;
    if (res.ok) what += " succeeded";
    if (c.attempts != 0) what += " made " + std::to_string(c.attempts) + " allocations";
    if (c.live != 0) what += " left " + std::to_string(c.live) + " blocks";
    if (!out.untouched()) what += " wrote its output buffers";
    report(what.empty(), name, what.empty() ? "" : "the call" + what);
}

request make(entry e, pixel_format f, int32_t width, int32_t height, RECT rect = {0, 0, 0, 0}) {
    request r;
    r.call = e;
    // The seed depends on the size alone, so a request is reproducible: 64x64 gives 64 * 7 + 64 =
    // 512 and 64x-64 gives 384. A negative sum simply wraps in the unsigned cast.
    r.input = zt::make_bitmap(f, width, height, zt::pattern::noise, (uint32_t)(width * 7 + height));
    r.rect = rect;
    return r;
}

}  // namespace

int main() {
    // The rectangle is read only for ex_2, so the other rows leave it empty. Right and bottom are
    // exclusive: {0, 0, 1001, 8} covers a whole 1001x8 bitmap.
    const struct {
        entry call;
        pixel_format format;
        int32_t width, height;
        RECT rect;
        const char* what;
    } sweeps[] = {
        {entry::proc, pixel_format::bgr24, 64, 64, {}, "full resolution"},
        {entry::proc, pixel_format::rgb24, 1001, 8, {}, "reduced"},
        {entry::proc, pixel_format::zel32, 64, -64, {}, "full resolution, top-down"},
        {entry::ex, pixel_format::bgr24, 64, 64, {}, "full resolution"},
        {entry::ex, pixel_format::bitfields32, 1001, 8, {}, "reduced"},
        {entry::ex, pixel_format::bgrx32, 8, -1001, {}, "reduced, top-down"},
        {entry::ex_2, pixel_format::bgr24, 64, 64, {5, 3, 40, 60}, "rectangle, full resolution"},
        {entry::ex_2, pixel_format::zel32, 1001, 8, {0, 0, 1001, 8}, "whole bitmap, reduced"},
        {entry::ex_2, pixel_format::bitfields32, 1001, -8, {1, 1, 600, 7}, "rectangle of a reduced-size bitmap"},
        {entry::stream, pixel_format::rgb24, 64, 64, {}, "band stream, full resolution"},
        {entry::stream, pixel_format::bgr24, 9, -1003, {}, "band stream, reduced, top-down"},
    };
    for (const auto& s : sweeps) {
        const std::string name = std::string(entry_name(s.call)) + " " + zt::format_name(s.format) + " " +
                                 std::to_string(s.width) + "x" + std::to_string(s.height) + " (" + s.what + ")";
        sweep(name, make(s.call, s.format, s.width, s.height, s.rect));
    }

    // Each change spoils one aspect of a request that is otherwise valid, so the rejection can be
    // put down to that aspect.
    const struct {
        const char* name;
        entry call;
        std::function<void(request&)> change;
    } rejections[] = {
        {"null header", entry::proc, [](request& r) { r.null_header = true; }},
        {"null bits", entry::ex, [](request& r) { r.null_bits = true; }},
        {"null output bits", entry::ex_2, [](request& r) { r.null_out_bits = true; }},
        {"null rectangle", entry::ex_2, [](request& r) { r.null_rect = true; }},
        {"biPlanes 2", entry::ex, [](request& r) { r.input.hdr()->biPlanes = 2; }},
        {"16 bits per pixel", entry::ex, [](request& r) { r.input.hdr()->biBitCount = 16; }},
        {"BI_RLE8", entry::ex_2, [](request& r) { r.input.hdr()->biCompression = 1; }},
        {"32-bit BI_RGB", entry::proc,
         [](request& r) { r.input = zt::make_bitmap(pixel_format::bgrx32, 16, 8); }},
        {"negative width", entry::ex, [](request& r) { r.input.hdr()->biWidth = -16; }},
        {"biSize 39", entry::proc, [](request& r) { r.input.hdr()->biSize = 39; }},
        {"rectangle past the right edge", entry::ex_2, [](request& r) { r.rect = {8, 0, 17, 8}; }},
        {"rectangle above the top row", entry::ex_2, [](request& r) { r.rect = {0, -1, 4, 4}; }},
        {"inverted rectangle", entry::ex_2, [](request& r) { r.rect = {9, 2, 3, 6}; }},
        {"16 bits per pixel", entry::stream, [](request& r) { r.input.hdr()->biBitCount = 16; }},
        {"null header", entry::stream, [](request& r) { r.null_header = true; }},
    };
    for (const auto& j : rejections) {
        // The base is a 16x8 bitmap with an 8x6 rectangle inside it. A right edge of 17 is thus
        // one pixel too far. The change has to come before rejected(), which sizes the buffers
        // from the altered request.
        request r = make(j.call, pixel_format::bgr24, 16, 8, {2, 1, 10, 7});
        j.change(r);
        rejected(std::string(entry_name(j.call)) + " rejects without allocating: " + j.name, std::move(r));
    }

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
