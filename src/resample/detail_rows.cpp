/*
 * Adds enlarged detail to a row of bytes in scalar code, picks a kernel set by instruction-set
 * level, and enlarges one detail row horizontally into doubles. Both halves split a row at a
 * sample count `blend`: below it values are interpolated, from it on they are copied from a single
 * sample.
 */
#include "resample/resample.h"

namespace zel {

// Samples from `from` on, in the scalar way: the reference for every level and
// the tail of the vector kernels.
void blend_apply_tail(const double* h0, const double* h1, double dy, int64_t from, int64_t blend,
                      int64_t count, const unsigned char* source, unsigned char* out) {
    const double keep = 1.0 - dy;
    int64_t k = from;
    // The cast truncates toward zero before the byte is added: h0 = -3, h1 = -4 and dy = 0.5 give
    // -3.5, hence -3, and a source byte of 2 clamps to 0.
    for (; k < blend; ++k) out[k] = clamp_byte((int)source[k] + (int)(h0[k] * keep + h1[k] * dy));
    for (; k < count; ++k) out[k] = clamp_byte((int)source[k] + (int)h0[k]);
}

namespace {

void blend_apply_row_scalar(const double* h0, const double* h1, double dy, int64_t blend,
                            int64_t count, const unsigned char* source, unsigned char* out) {
    blend_apply_tail(h0, h1, dy, 0, blend, count, source, out);
}

constexpr detail_kernels scalar_kernels = {isa_scalar, blend_apply_row_scalar};

}  // namespace

const detail_kernels* detail_kernels_scalar() { return &scalar_kernels; }

const detail_kernels* detail_kernels_for(isa_level level) {
    // Null also comes back for a level whose case is compiled out below, so callers must check.
    if (!isa_available(level)) return nullptr;
    switch (level) {
        case isa_scalar: return detail_kernels_scalar();
#if defined(ZEL_HAVE_SSE2)
        case isa_sse2: return detail_kernels_sse2();
#endif
#if defined(ZEL_HAVE_AVX2)
        case isa_avx2: return detail_kernels_avx2();
#endif
#if defined(ZEL_HAVE_AVX512)
        case isa_avx512: return detail_kernels_avx512();
#endif
        default: return nullptr;
    }
}

int64_t interpolate_detail_row(const int8_t* row, int64_t source_width, const sample_position* columns,
                               int64_t width, bool copy_only, double* out) {
    int64_t blend = 0;
    for (int64_t j = 0; j < width; ++j) {
        const int64_t ix = columns[j].index;
        const int8_t* a = row + 3 * ix;
        double* h = out + 3 * j;
        // The last source column has no right neighbour: a[k + 3] would read past the row.
        if (copy_only || ix + 1 >= source_width) {
            h[0] = a[0], h[1] = a[1], h[2] = a[2];
            continue;
        }
        const double dx = columns[j].fraction;
        for (int k = 0; k < 3; ++k) h[k] = (double)a[k] * (1.0 - dx) + (double)a[k + 3] * dx;
        // Ends as the count of leading interpolated samples only if column indices never decrease:
        // indices 0, 0, 1, 1 with source_width 2 give 6.
        blend = 3 * (j + 1);
    }
    return blend;
}

}  // namespace zel
