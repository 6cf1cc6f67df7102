// SPDX-License-Identifier: Apache-2.0
#include <cstdint>
#include <cstdlib>

#include "interface/interface.h"

namespace zel {

uint64_t header_block_size(const BITMAPINFOHEADER* header) {
    return (uint64_t)header->biSize + (header->biCompression == BI_BITFIELDS ? 12u : 0u);
}

void* alloc_block(uint64_t size) {
    if (size > (uint64_t)PTRDIFF_MAX) return nullptr;
    return std::malloc((size_t)(size ? size : 1));
}

int validate_request(const BITMAPINFOHEADER* header, const void* bits, const void* out_bits,
                     int mode) {
    if (!header || !bits) return 1;
    if (mode == 1 && !out_bits) return 1;
    return validate_format(header, mode);
}

int validate_format(const BITMAPINFOHEADER* header, int mode) {
    if (mode != 1) mode = 0;
    if (header->biPlanes != 1) return 1;
    const uint16_t bit_count = header->biBitCount;
    switch (header->biCompression) {
        case ZEL_COMPRESSION_RGB:
            if (bit_count != 24 && bit_count != 32) return 1;
            break;
        case BI_RGB:
            if (!(bit_count == 24 || (mode == 1 && bit_count == 32))) return 1;
            break;
        case BI_BITFIELDS:
            if (!(mode == 1 && bit_count == 32)) return 1;
            break;
        default: return 1;
    }
    // The rows are converted with the width as a pixel count, and the masks
    // are read behind a 40-byte header: neither a negative width nor a
    // shorter header can be processed.
    if (header->biWidth < 0) return 1;
    if (header->biSize < 40) return 1;
    return 0;
}

}  // namespace zel
