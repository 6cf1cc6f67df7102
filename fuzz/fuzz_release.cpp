// SPDX-License-Identifier: Apache-2.0
// ZEL_release_mem_proc: result blocks of ZEL_img_proc, written over in full by
// their owner, released in any order between releases of null, always return
// 0 and leave nothing behind (LeakSanitizer checks at exit).
#include <cstring>
#include <vector>

#include "fuzz_input.h"

// Runs a short program of allocations and releases taken from the input. The bytes behind the
// preamble are the operations, each picked by value % 4, and one decoded request serves every
// allocation. Live blocks wait in a list that releases shorten from either end, and what remains
// is released before the request is freed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zf::request r;
    if (!zf::decode_request(data, size, &r)) return 0;
    const BITMAPINFOHEADER h = r.header();
    const bool accept = zf::accepted(h, 0);
    size_t block_size = 0;
    if (accept) {
        const uint64_t width = (uint64_t)h.biWidth, rows = zf::abs_height(h.biHeight);
        const uint64_t stride = zf::stride_of(h.biBitCount, width);
        // Computed only when accepted, since a negative biWidth would wrap to a huge value. For
        // 32-bit pixels at width 100 the stride of 400 exceeds 3 * 100 + 60 = 360, so 400 bytes
        // count per row.
        block_size = (size_t)(40 + rows * (3 * width + 60 > stride ? 3 * width + 60 : stride));
    }

    std::vector<void*> blocks;
    int made = 0;
    const size_t ops = r.ops_size < 32 ? r.ops_size : 32;
    for (size_t i = 0; i < ops; ++i) {
        switch (r.ops[i] % 4) {
            case 0:
                // Counts calls, not live blocks: refusals use up the four and releases give none
                // back.
                if (made < 4) {
                    ++made;
                    void* block = ZEL_img_proc(r.header_ptr(), r.bits);
                    ZF_CHECK((block != nullptr) == accept, "ZEL_img_proc disagrees with the acceptance rules");
                    if (block) {
                        std::memset(block, r.ops[i], block_size);
                        blocks.push_back(block);
                    }
                }
                break;
            case 1:
                if (!blocks.empty()) {
                    ZF_CHECK(ZEL_release_mem_proc(blocks.back()) == 0, "release did not return 0");
                    blocks.pop_back();
                }
                break;
            case 2: ZF_CHECK(ZEL_release_mem_proc(nullptr) == 0, "release of null did not return 0"); break;
            // Remainder 3 releases the oldest block, so bytes 0, 4, 3, 1 free the first block
            // before the second.
            default:
                if (!blocks.empty()) {
                    ZF_CHECK(ZEL_release_mem_proc(blocks.front()) == 0, "release did not return 0");
                    blocks.erase(blocks.begin());
                }
                break;
        }
    }
    for (void* block : blocks) ZF_CHECK(ZEL_release_mem_proc(block) == 0, "release did not return 0");
    zf::free_request(&r);
    return 0;
}
