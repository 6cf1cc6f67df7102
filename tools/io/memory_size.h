// SPDX-License-Identifier: Apache-2.0
// Memory sizes as the programs' options and environment variables give them.
#ifndef ZEL_TOOLS_IO_MEMORY_SIZE_H
#define ZEL_TOOLS_IO_MEMORY_SIZE_H

#include <cstdint>

namespace zel_tool {

// Reads a memory size: decimal digits with an optional K, M or G (powers of
// 1024; "KiB", "MiB", "GiB" and a trailing "B" are accepted too). Returns
// false for anything else, for 0 and for sizes beyond 2^62.
inline bool parse_memory_size(const char* text, uint64_t* bytes) {
    const uint64_t largest = (uint64_t)1 << 62;
    if (!text || *text < '0' || *text > '9') return false;
    uint64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (uint64_t)(*p - '0');
        if (value > largest) return false;
    }
    uint64_t unit = 1;
    switch (*p) {
        case 'k': case 'K': unit = 1024; ++p; break;
        case 'm': case 'M': unit = (uint64_t)1 << 20; ++p; break;
        case 'g': case 'G': unit = (uint64_t)1 << 30; ++p; break;
        default: break;
    }
    if (unit > 1 && (*p == 'i' || *p == 'I')) ++p;
    if (*p == 'b' || *p == 'B') ++p;
    if (*p || value == 0 || value > largest / unit) return false;
    *bytes = value * unit;
    return true;
}

}  // namespace zel_tool

#endif
