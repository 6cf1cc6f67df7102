// SPDX-License-Identifier: Apache-2.0
// The container pieces of the Windows tool's PNG and JPEG files
// (tools/io/wic_common.cpp), which run on any system: a whole file is read
// for its metadata as the Windows source reads it (PNG or JPEG as its first
// bytes say), that metadata is made into the chunks or segments the Windows
// sink writes, and the file itself is spliced as if an encoder were writing
// it, once a byte at a time and once whole. Whatever the bytes, the two
// splices must agree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wic_common.h"

using namespace zel_tool;

namespace {

std::vector<unsigned char> splice(wic::container_splicer::format kind, const std::vector<unsigned char>& head,
                                  const std::vector<unsigned char>& tail, const uint8_t* data, size_t size,
                                  size_t step, bool* ok) {
    wic::container_splicer splicer(kind, head, tail);
    std::vector<unsigned char> out;
    *ok = true;
    for (size_t at = 0; at < size && *ok; at += step)
        *ok = splicer.take(data + at, step < size - at ? step : size - at, &out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool png = data[0] == 0x89;
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file) return 0;
    picture_meta meta;
    std::vector<std::string> notes;
    std::vector<unsigned char> head, tail;
    if (png) {
        wic::png_layout layout;
        wic::read_png_chunks(file, &layout, &meta, &notes);
        wic::png_additions add = wic::png_chunks_for(meta, layout.colour_type == 0, &notes);
        head = add.before_idat;
        tail = add.after_idat;
    } else {
        wic::jpeg_layout layout;
        wic::read_jpeg_segments(file, &layout, &meta, &notes);
        head = wic::jpeg_segments_for(meta, layout.components == 1, &notes);
    }
    std::fclose(file);
    const auto kind = png ? wic::container_splicer::format::png : wic::container_splicer::format::jpeg;
    bool ok_bytes = false, ok_whole = false;
    std::vector<unsigned char> a = splice(kind, head, tail, data, size, 1, &ok_bytes);
    std::vector<unsigned char> b = splice(kind, head, tail, data, size, size, &ok_whole);
    if (ok_bytes != ok_whole || (ok_bytes && a != b)) {
        std::fprintf(stderr, "the splice depends on the sizes it is written in\n");
        std::abort();
    }
    return 0;
}
