// SPDX-License-Identifier: Apache-2.0
// zel-enhance's HEIF reader (HEIC and AVIF, through libheif) on whole files
// (fuzz_reader.h).
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return zf_reader::run(zel_tool::open_heif_source, data, size);
}
