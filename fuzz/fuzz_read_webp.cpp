// SPDX-License-Identifier: Apache-2.0
// zel-enhance's WebP reader (through libwebp) on whole files, still and
// animated (fuzz_reader.h).
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zf_reader::run(zel_tool::open_webp_source, data, size);
}
