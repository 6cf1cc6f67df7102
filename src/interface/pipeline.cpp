#include <cstdlib>
#include <cstring>

#include "enhance/enhance.h"
#include "interface/interface.h"
#include "pixels/pixels.h"
#include "resample/resample.h"

namespace zel {

namespace {

constexpr uint32_t long_side_limit = 1000;
constexpr double minimum_short_side = 3.0;
constexpr double largest_factor = 1.0;
constexpr double reduced_filter_threshold = 0.0;

}  // namespace

scale_decision decide_scale(uint32_t width, uint32_t height) {
    const uint32_t long_side = width > height ? width : height;
    const uint32_t short_side = width > height ? height : width;
    const double long_factor = long_side <= long_side_limit ? 1.0 : (double)long_side_limit / long_side;
    scale_decision decision;
    decision.filter_flag = long_factor >= reduced_filter_threshold ? 1 : 0;
    if ((double)short_side * long_factor >= minimum_short_side) {
        decision.factor = long_factor;
    } else if (short_side == 0) {
        decision.factor = largest_factor;
    } else {
        decision.factor = minimum_short_side / short_side;
        if (decision.factor > largest_factor) decision.factor = largest_factor;
    }
    // Truncated, so a product just below a whole number loses one pixel.
    decision.width = (uint32_t)((double)width * decision.factor);
    decision.height = (uint32_t)((double)height * decision.factor);
    return decision;
}

int run_pipeline(const BITMAPINFOHEADER* header, const void* bits, BITMAPINFOHEADER* out_header,
                 void* out_bits) {
    const uint64_t width = image_width(header);
    const uint64_t height = image_rows(header);
    uint64_t pixels = 0, bytes = 0;
    if (!checked_mul(width, height, &pixels) || !checked_mul(pixels, 3, &bytes)) return 1;

    unsigned char* result = static_cast<unsigned char*>(alloc_block(bytes));
    unsigned char* source = static_cast<unsigned char*>(alloc_block(bytes));
    if (!result || !source) {
        std::free(result);
        std::free(source);
        return 1;
    }
    unpack_rows(header, bits, source);

    const scale_decision scale = decide_scale((uint32_t)width, (uint32_t)height);
    int status = 0;
    if (scale.width == width && scale.height == height) {
        status = enhance_image(source, result, (int64_t)width, (int64_t)height, 0, 1);
    } else {
        const uint64_t reduced_bytes = 3ull * scale.width * scale.height;
        unsigned char* reduced = static_cast<unsigned char*>(alloc_block(reduced_bytes));
        unsigned char* enhanced = reduced ? static_cast<unsigned char*>(alloc_block(reduced_bytes)) : nullptr;
        int8_t* reduced_detail = nullptr;
        int8_t* detail = nullptr;
        if (enhanced) {
            resample_image(source, width, height, reduced, scale.width, scale.height);
            status = enhance_image(reduced, enhanced, scale.width, scale.height, 0, scale.filter_flag);
            if (status == 0) reduced_detail = static_cast<int8_t*>(alloc_block(reduced_bytes));
        }
        if (reduced_detail) make_detail(reduced, enhanced, reduced_detail, scale.width, scale.height);
        std::free(reduced);
        std::free(enhanced);
        if (reduced_detail) {
            detail = static_cast<int8_t*>(alloc_block(bytes));
            if (detail)
                resample_detail(reduced_detail, scale.width, scale.height, detail, width, height);
            std::free(reduced_detail);
        }
        if (detail) {
            apply_detail(source, detail, result, width, height);
            std::free(detail);
        } else {
            status = 1;
        }
    }
    if (status == 0) {
        if (out_header) std::memmove(out_header, header, (size_t)header_block_size(header));
        pack_rows(out_bits, header, result);
    }
    std::free(source);
    std::free(result);
    return status;
}

}  // namespace zel
