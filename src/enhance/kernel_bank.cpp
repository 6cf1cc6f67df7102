// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>

#include "enhance/enhance.h"

namespace zel {

namespace {

// Seventeen 4x4 quadrants (row = vertical distance, column = horizontal
// distance) and their stored sums. Slot 0 is the edge kernel, slots 1 to 16
// the class kernels. The sums are the stored values, not recomputed from the
// weights: they differ from the weights' sums in the last places, and the
// filter's scale and normaliser depend on exactly these values.
struct kernel_bank {
    float quadrants[17][16];
    float sums[17][2];  // positive, negative
};

#define ZEL_CLASS_QUADRANT                                          \
    {2.456095f, -0.2381682f, -4.325531e-02f, -1.052597e-04f,        \
     -0.2381682f, -0.271487f, -1.407416e-02f, -2.941665e-05f,       \
     -4.325531e-02f, -1.407416e-02f, -3.711505e-04f, -6.035085e-07f, \
     -1.052597e-04f, -2.941665e-05f, -6.035085e-07f, -8.18644e-10f}
#define ZEL_CLASS_SUMS {2.456095f, -2.326381f}

constexpr kernel_bank bank = {
    {
        {12.43398f, -1.160911f, -5.328772e-04f, -2.058012e-10f,
         -1.160911f, -0.126017f, -2.977522e-05f, -1.008401e-11f,
         -5.328772e-04f, -2.977522e-05f, -4.144381e-09f, -1.120383e-15f,
         -2.058012e-10f, -1.008401e-11f, -1.120383e-15f, -2.55787e-22f},
        ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT,
        ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT,
        ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT,
        ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT, ZEL_CLASS_QUADRANT,
    },
    {
        {12.433979f, -5.15008f},
        ZEL_CLASS_SUMS, ZEL_CLASS_SUMS, ZEL_CLASS_SUMS, ZEL_CLASS_SUMS,
        ZEL_CLASS_SUMS, ZEL_CLASS_SUMS, ZEL_CLASS_SUMS, ZEL_CLASS_SUMS,
        ZEL_CLASS_SUMS, ZEL_CLASS_SUMS, ZEL_CLASS_SUMS, ZEL_CLASS_SUMS,
        ZEL_CLASS_SUMS, ZEL_CLASS_SUMS, ZEL_CLASS_SUMS, ZEL_CLASS_SUMS,
    },
};

#undef ZEL_CLASS_QUADRANT
#undef ZEL_CLASS_SUMS

// The slot for a selection, or -1 for none: type 10 is the edge kernel; types
// 0 to 3 with group 0 or 1 pick a class kernel, the flag counting only as zero
// or nonzero.
int select_slot(int type, int group, int flag) {
    if (type == kernel_type_edge) return 0;
    if (type < 0 || type > 3 || (group != 0 && group != 1)) return -1;
    return 1 + 8 * (flag != 0 ? 1 : 0) + 4 * group + type;
}

}  // namespace

int kernel_alloc(filter_kernel* kernel, int /*type*/) {
    kernel->half_width = 4;
    kernel->half_height = 4;
    kernel->negative_sum = 0.0f;
    kernel->positive_sum = 0.0f;
    kernel->rows = static_cast<float**>(std::malloc(sizeof(float*) * 4));
    if (!kernel->rows) return 1;
    for (int a = 0; a < kernel->half_height; ++a) {
        kernel->rows[a] = static_cast<float*>(std::malloc(sizeof(float) * kernel->half_width));
        if (!kernel->rows[a]) {
            while (a-- > 0) std::free(kernel->rows[a]);
            std::free(kernel->rows);
            kernel->rows = nullptr;
            return 1;
        }
    }
    return 0;
}

int kernel_load(filter_kernel* kernel, int type, int group, int flag) {
    const int slot = select_slot(type, group, flag);
    if (slot < 0) return 0;
    for (int a = 0; a < kernel->half_height; ++a)
        for (int b = 0; b < kernel->half_width; ++b)
            kernel->rows[a][b] = bank.quadrants[slot][4 * a + b];
    kernel->negative_sum = bank.sums[slot][1];
    kernel->positive_sum = bank.sums[slot][0];
    return 0;
}

void kernel_release(filter_kernel* kernel) {
    if (!kernel->rows) return;
    for (int a = 0; a < kernel->half_height; ++a) std::free(kernel->rows[a]);
    std::free(kernel->rows);
    kernel->rows = nullptr;
}

}  // namespace zel
