// SPDX-License-Identifier: Apache-2.0
#include "golden_oracle.h"

#include <cstdlib>

#include "oracle/oracle.h"

namespace {

// The oracle uses the default convention; these give it the public one so
// that it fits the same table as the library.
void* ZEL_CALL oracle_img_proc(const BITMAPINFOHEADER* header, const void* bits) {
    return oracle::img_proc(header, bits);
}

int ZEL_CALL oracle_img_proc_ex(const BITMAPINFOHEADER* header, const void* bits,
                                BITMAPINFOHEADER* out_header, void* out_bits) {
    return oracle::img_proc_ex(header, bits, out_header, out_bits);
}

int ZEL_CALL oracle_img_proc_ex_2(const BITMAPINFOHEADER* header, const void* bits,
                                  const RECT* rect, BITMAPINFOHEADER* out_header, void* out_bits) {
    return oracle::img_proc_ex_2(header, bits, rect, out_header, out_bits);
}

int ZEL_CALL oracle_release(void* block) {
    std::free(block);
    return 0;
}

}  // namespace

golden_api golden_oracle_api() {
    return golden_api{oracle_img_proc, oracle_img_proc_ex, oracle_img_proc_ex_2, oracle_release};
}
