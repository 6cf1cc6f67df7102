// SPDX-License-Identifier: Apache-2.0
// ZEL_img_proc_ex: accepted requests succeed and write exactly the header
// block and the pixel bytes; rejected ones write nothing; processing in place
// gives the same pixels as processing into separate buffers.
#include <cstring>

#include "fuzz_input.h"

namespace {

// Looks at the bytes between the last pixel and the end of each stride, which must still hold the
// fill from make_guarded. At 24 bits and width 5 a row has 15 pixel bytes in a stride of 16, so
// byte 15 is checked.
void check_filler_untouched(const BITMAPINFOHEADER& h, const zf::guarded_block& out) {
    const uint64_t width = (uint64_t)h.biWidth, rows = zf::abs_height(h.biHeight);
    const uint64_t stride = zf::stride_of(h.biBitCount, width);
    const uint64_t pixel_bytes = width * h.biBitCount / 8;
    for (uint64_t y = 0; y < rows; ++y)
        for (uint64_t i = pixel_bytes; i < stride; ++i)
            ZF_CHECK(out.data[y * stride + i] == out.fill, "a filler byte of the output was written");
}

// Passes the same two pointers as input and output, on fresh copies of the request, and uses the
// output of the earlier separate-buffer call as the reference. The request must be an accepted
// one, since the call has to return 1.
void check_in_place(const zf::request& r, const zf::guarded_block& out) {
    const BITMAPINFOHEADER h = r.header();
    unsigned char* header = zf::alloc_exact(r.header_block.size());
    unsigned char* bits = zf::alloc_exact(r.bits_size);
    std::memcpy(header, r.header_block.data(), r.header_block.size());
    if (r.bits_size) std::memcpy(bits, r.bits, r.bits_size);
    ZF_CHECK(ZEL_img_proc_ex(reinterpret_cast<BITMAPINFOHEADER*>(header), bits,
                             reinterpret_cast<BITMAPINFOHEADER*>(header), bits) == 1,
             "processing in place failed");
    ZF_CHECK(std::memcmp(header, r.header_block.data(), r.header_block.size()) == 0,
             "processing in place changed the header");
    const uint64_t width = (uint64_t)h.biWidth, rows = zf::abs_height(h.biHeight);
    const uint64_t stride = zf::stride_of(h.biBitCount, width);
    const uint64_t pixel_bytes = width * h.biBitCount / 8;
    for (uint64_t y = 0; y < rows; ++y) {
        ZF_CHECK(std::memcmp(bits + y * stride, out.data + y * stride, (size_t)pixel_bytes) == 0,
                 "in place and separate output give different pixels");
        // Here the filler must equal the input's own, not a fill byte, because the buffer started
        // as a copy of the input.
        ZF_CHECK(std::memcmp(bits + y * stride + pixel_bytes, r.bits + y * stride + pixel_bytes,
                             (size_t)(stride - pixel_bytes)) == 0 || h.biBitCount != 24,
                 "processing in place wrote filler bytes");
    }
    std::free(header);
    std::free(bits);
}

}  // namespace

// The verdict of accepted in mode 1 decides which checks follow: a rejected request must leave
// both guarded outputs at their fill, an accepted one is compared with the header block and
// checked pixel by pixel.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zf::request r;
    if (!zf::decode_request(data, size, &r)) return 0;
    const BITMAPINFOHEADER h = r.header();
    const bool accept = zf::accepted(h, 1);

    zf::guarded_block out_header = zf::make_guarded(r.header_block.size(), 0xC7);
    // The output has the input's row layout, so bits_size fits both; a request without real pixels
    // has a single byte here.
    zf::guarded_block out_bits = zf::make_guarded(r.bits_size, 0x7C);
    const int result = ZEL_img_proc_ex(r.header_ptr(), r.bits,
                                       r.null_out_header ? nullptr : reinterpret_cast<BITMAPINFOHEADER*>(out_header.data),
                                       out_bits.data);
    ZF_CHECK(result == (accept ? 1 : 0), accept ? "an accepted request failed" : "a rejected request succeeded");
    ZF_CHECK(zf::guards_intact(out_header), "write outside the output header");
    ZF_CHECK(zf::guards_intact(out_bits), "write outside the output bits");
    ZF_CHECK(std::memcmp(r.header_mem, r.header_block.data(), r.header_block.size()) == 0,
             "the input header changed");
    ZF_CHECK(zf::bits_unchanged(r), "the input bits changed");

    if (!accept || r.null_out_header) {
        ZF_CHECK(zf::untouched(out_header), "the output header was written");
    } else {
        // The comparison spans the whole block, including bytes behind the first 40 and the
        // channel masks of BI_BITFIELDS.
        ZF_CHECK(std::memcmp(out_header.data, r.header_block.data(), r.header_block.size()) == 0,
                 "the output header is not the input's header block");
    }
    if (!accept) {
        ZF_CHECK(zf::untouched(out_bits), "a rejected request wrote output bits");
    } else {
        if (h.biBitCount == 24) check_filler_untouched(h, out_bits);
        zf::check_written_pixels(h, r.header_block.data(), out_bits.data);
        // Comes after the checks on out_bits, which then serves as the reference.
        if (r.in_place) check_in_place(r, out_bits);
    }
    zf::free_guarded(out_header);
    zf::free_guarded(out_bits);
    zf::free_request(&r);
    return 0;
}
