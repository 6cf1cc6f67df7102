/*
 * Enhances a whole image at once: splits it into float planes, tones the luminance, optionally
 * sharpens it, then merges. The four planes live only for the call. A nonzero result means nothing
 * was merged.
 */
#include <cstdint>
#include <cstdlib>

#include "enhance/enhance.h"

namespace zel {

int enhance_image(const unsigned char* source, unsigned char* destination, int64_t width,
                  int64_t height, int variant, int filter_flag) {
    if (width < 0 || height < 0) return 1;
    const uint64_t bytes = (uint64_t)width * (uint64_t)height * sizeof(float);
    // A wrapped product divides back to less than width; testing height first avoids dividing by
    // zero.
    if ((height != 0 && bytes / (uint64_t)height / sizeof(float) != (uint64_t)width) ||
        bytes > (uint64_t)PTRDIFF_MAX)
        return 1;
    float* planes[4] = {nullptr, nullptr, nullptr, nullptr};  // Y, Cb, Cr, toned Y
    for (int p = 0; p < 4; ++p) {
        // malloc(0) may return null, which would make an empty image look like exhausted memory.
        planes[p] = static_cast<float*>(std::malloc(bytes ? (size_t)bytes : 1));
        if (!planes[p]) {
            while (p-- > 0) std::free(planes[p]);
            return 1;
        }
    }
    split_planes(source, planes[0], planes[1], planes[2], width, height);
    apply_tone_curve(planes[0], planes[3], width, height);
    int status = 0;
    // Any flag but 1 merges the toned luminance unsharpened.
    if (filter_flag == 1) status = sharpen_plane(variant, planes[3], width, height) ? 1 : 0;
    if (status == 0) merge_planes(destination, planes[3], planes[1], planes[2], width, height);
    for (int p = 0; p < 4; ++p) std::free(planes[p]);
    return status;
}

}  // namespace zel
