// SPDX-License-Identifier: Apache-2.0
// ZEL_img_proc_ex_2: a rectangle inside the bitmap gives exactly what
// ZEL_img_proc_ex gives for the same pixels cut out by hand, with the cut-out's
// header; any other rectangle, or a rejected header, writes nothing.
#include <cstring>

#include "fuzz_input.h"

// The expected result is built independently: make_cut_out copies the rectangle into a bitmap of
// its own, ZEL_img_proc_ex processes that, and the two outputs must match byte for byte. Both the
// header and the rectangle must pass for the call to be expected to succeed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zf::request r;
    if (!zf::decode_request(data, size, &r)) return 0;
    const BITMAPINFOHEADER h = r.header();
    const bool inside = zf::accepted(h, 1) && zf::rect_inside(h, r.rect);

    size_t out_size = 1;
    // The output stride follows the rectangle's width, not the bitmap's. A 24-bit rectangle from
    // left 2 to right 7 with 3 rows needs 16 * 3 = 48 bytes. An empty rectangle gives 0, and a
    // rejected request keeps the 1 byte set above.
    if (inside)
        out_size = (size_t)(zf::stride_of(h.biBitCount, (uint64_t)((int64_t)r.rect.right - r.rect.left)) *
                            (uint64_t)((int64_t)r.rect.bottom - r.rect.top));
    zf::guarded_block out_header = zf::make_guarded(r.header_block.size(), 0xC7);
    zf::guarded_block out_bits = zf::make_guarded(out_size, 0x7C);
    // The rectangle gets a heap block of exactly its own size, so an access past its end leaves
    // the allocation.
    RECT* rect = static_cast<RECT*>(std::malloc(sizeof(RECT)));
    ZF_CHECK(rect != nullptr, "out of memory in the harness");
    *rect = r.rect;
    const int result = ZEL_img_proc_ex_2(r.header_ptr(), r.bits, rect,
                                         r.null_out_header ? nullptr : reinterpret_cast<BITMAPINFOHEADER*>(out_header.data),
                                         out_bits.data);
    ZF_CHECK(result == (inside ? 1 : 0), inside ? "an accepted rectangle failed" : "a rejected request succeeded");
    ZF_CHECK(zf::guards_intact(out_header), "write outside the output header");
    ZF_CHECK(zf::guards_intact(out_bits), "write outside the output bits");
    ZF_CHECK(std::memcmp(rect, &r.rect, sizeof(RECT)) == 0, "the rectangle changed");
    ZF_CHECK(std::memcmp(r.header_mem, r.header_block.data(), r.header_block.size()) == 0,
             "the input header changed");
    ZF_CHECK(zf::bits_unchanged(r), "the input bits changed");

    if (!inside) {
        ZF_CHECK(zf::untouched(out_header), "a rejected request wrote the output header");
        ZF_CHECK(zf::untouched(out_bits), "a rejected request wrote output bits");
    } else {
        zf::cut_out cut = zf::make_cut_out(r);
        if (r.null_out_header)
            ZF_CHECK(zf::untouched(out_header), "the output header was written");
        else
            ZF_CHECK(std::memcmp(out_header.data, cut.header_block.data(), cut.header_block.size()) == 0,
                     "the output header is not the cut-out's header block");
        // Must use the same fill as out_bits: the comparison below covers whole strides, and
        // filler bytes that neither call writes match only if both buffers started alike.
        zf::guarded_block expected = zf::make_guarded(out_size, 0x7C);
        ZF_CHECK(ZEL_img_proc_ex(reinterpret_cast<const BITMAPINFOHEADER*>(cut.header_block.data()), cut.bits,
                                 nullptr, expected.data) == 1,
                 "ZEL_img_proc_ex failed on the cut-out");
        ZF_CHECK(out_size == 0 || std::memcmp(out_bits.data, expected.data, out_size) == 0,
                 "the rectangle's output differs from that of the cut-out processed whole");
        zf::free_guarded(expected);
        // The cut-out's bits belong to this function; its header block is a vector and frees
        // itself.
        std::free(cut.bits);
    }
    std::free(rect);
    zf::free_guarded(out_header);
    zf::free_guarded(out_bits);
    zf::free_request(&r);
    return 0;
}
