// SPDX-License-Identifier: Apache-2.0
// What the BMP reader and writer share: the sizes of the headers, the
// fields of a BITMAPV5HEADER's colour space, and little-endian words.
#ifndef ZEL_TOOLS_IO_BMP_COMMON_H
#define ZEL_TOOLS_IO_BMP_COMMON_H

#include <cstddef>
#include <cstdint>

namespace zel_tool {
namespace bmp_io {

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kV5HeaderSize = 124;
constexpr uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'
constexpr uint32_t kColourSpaceSrgb = 0x73524742;  // 'sRGB'
constexpr uint32_t kIntentImages = 4;              // LCS_GM_IMAGES
constexpr uint64_t kMaxProfileBytes = 64u << 20;

inline uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

}  // namespace bmp_io
}  // namespace zel_tool

#endif
