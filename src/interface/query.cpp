// SPDX-License-Identifier: Apache-2.0
// What a call will do with a bitmap: its working size, the kernels this
// processor runs and what a band stream of it holds.
#include <cstring>

#include "interface/engine.h"
#include "interface/interface.h"
#include "pixels/pixels.h"

using namespace zel;

extern "C" {

ZEL_API int ZEL_CALL ZEL_query(const BITMAPINFOHEADER* header, ZEL_PLAN* plan) {
    if (!header || !plan || validate_format(header, 1)) return 0;
    stream_size size;
    if (stream_plan(header, &size)) return 0;
    const uint32_t width = (uint32_t)image_width(header), height = (uint32_t)image_rows(header);
    const scale_decision scale = decide_scale(width, height);
    ZEL_PLAN result;
    std::memset(&result, 0, sizeof result);
    result.width = width;
    result.height = height;
    result.reduced = scale.width != width || scale.height != height;
    result.work_width = result.reduced ? scale.width : width;
    result.work_height = result.reduced ? scale.height : height;
    result.kernels = (int32_t)active_isa();
    result.stream_lag = (uint32_t)size.lag;
    result.stream_rows = (uint32_t)size.rows;
    result.stream_bytes = size.bytes;
    *plan = result;
    return 1;
}

ZEL_API const char* ZEL_CALL ZEL_kernels_name(int32_t kernels) {
    if (kernels < 0 || kernels >= (int32_t)isa_count) return "unknown";
    return isa_name((isa_level)kernels);
}

}  // extern "C"
