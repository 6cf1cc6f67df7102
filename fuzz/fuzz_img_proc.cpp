// SPDX-License-Identifier: Apache-2.0
// ZEL_img_proc: the result block has the documented size and header, every
// byte of it can be read, and its pixels equal those of ZEL_img_proc_ex.
#include <cstring>

#include "fuzz_input.h"
#include "fuzz_sanitizer.h"

// Each input is decoded into a request whose verdict, computed by accepted in mode 0, must match
// whether a block came back. A false decode_request has allocated nothing, so the early return
// leaks nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zf::request r;
    if (!zf::decode_request(data, size, &r)) return 0;
    const BITMAPINFOHEADER h = r.header();
    const bool accept = zf::accepted(h, 0);

    unsigned char* block = static_cast<unsigned char*>(ZEL_img_proc(r.header_ptr(), r.bits));
    ZF_CHECK((block != nullptr) == accept, accept ? "an accepted request failed" : "a rejected request succeeded");
    ZF_CHECK(std::memcmp(r.header_mem, r.header_block.data(), r.header_block.size()) == 0,
             "the input header changed");

    if (block) {
        const uint64_t width = (uint64_t)h.biWidth, rows = zf::abs_height(h.biHeight);
        const uint64_t stride = zf::stride_of(h.biBitCount, width);
        // A row is budgeted at 3 * width + 60 bytes or the stride, whichever is larger. At 24
        // bits, width 10 and 4 rows, the stride is 32 and the row 90, so the block is 400 bytes;
        // at 32 bits and width 100 the stride of 400 beats 360.
        const uint64_t row = 3 * width + 60 > stride ? 3 * width + 60 : stride;
        const size_t block_size = (size_t)(40 + rows * row);
        const size_t known = zf::heap_block_size(block);
        ZF_CHECK(known == 0 || known == block_size, "the result block does not have the documented size");
        ZF_CHECK(std::memcmp(block, r.header_block.data(), 40) == 0, "the result header differs from the input's");
        zf::check_written_pixels(h, r.header_block.data(), block + 40);

        zf::guarded_block out = zf::make_guarded((size_t)(rows * stride), 0xE1);
        ZF_CHECK(ZEL_img_proc_ex(r.header_ptr(), r.bits, nullptr, out.data) == 1,
                 "ZEL_img_proc_ex failed where ZEL_img_proc succeeded");
        // Filler is left out of the comparison because in out it still holds the fill byte 0xE1.
        const size_t pixel_bytes = (size_t)(width * h.biBitCount / 8);
        for (uint64_t y = 0; y < rows; ++y)
            ZF_CHECK(std::memcmp(block + 40 + y * stride, out.data + y * stride, pixel_bytes) == 0,
                     "ZEL_img_proc and ZEL_img_proc_ex give different pixels");
        ZF_CHECK(zf::guards_intact(out), "write outside the output bits");
        zf::free_guarded(out);
        // The caller owns the whole block and may write every byte of it.
        std::memset(block + 40, 0xAB, block_size - 40);
    }
    ZF_CHECK(zf::bits_unchanged(r), "the input bits changed");
    // This runs for a rejected request too, so releasing a null block must also return 0.
    ZF_CHECK(ZEL_release_mem_proc(block) == 0, "ZEL_release_mem_proc did not return 0");
    zf::free_request(&r);
    return 0;
}
