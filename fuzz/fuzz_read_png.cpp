// SPDX-License-Identifier: Apache-2.0
// zel-enhance's PNG reader on whole files (fuzz_reader.h).
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zf_reader::run(zel_tool::open_png_source, data, size);
}
