// SPDX-License-Identifier: Apache-2.0
// The detail added in place to rows of 32-bit bit-field pixels whose masks
// are not three whole bytes (5-6-5 fields, wide, narrow, empty or
// overlapping masks): each pixel word is unpacked, given its detail and
// packed again, with the arithmetic of the row converters and of the 3-byte
// detail kernel, so that no working row is needed.
#include "pixels/pixels.h"
#include "resample/resample.h"

namespace zel {

field_sum field_sum_of(const mask_layout* layout) {
    field_sum sum = {false, 0, {-1, -1, -1}, 0};
    int32_t power[3] = {0, 0, 0}, lowest = 0;
    uint32_t written = 0;
    for (int j = 0; j < 3; ++j) {
        const field_shift f = field_shift_of(layout, j);
        if (f.packed == 0) continue;
        if (f.up <= -32 || f.up >= 32 || (f.packed & written)) return sum;
        written |= f.packed;
        const uint32_t kept = f.up >= 0 ? f.packed << f.up : f.packed >> -f.up;
        const uint32_t back = f.up >= 0 ? kept >> f.up : kept << -f.up;
        if (back != f.packed || (kept & ~(0xFFu << (8 * j)))) return sum;
        sum.keep |= kept;
        // Byte j stands 8 j bits up in the lane and moves down by `up`.
        power[j] = 8 * j - f.up;
        if (power[j] < lowest) lowest = power[j];
    }
    for (int j = 0; j < 3; ++j)
        if (sum.keep & (0xFFu << (8 * j))) sum.power[j] = power[j] - lowest;
    sum.down = (uint32_t)-lowest;
    sum.exact = true;
    return sum;
}

void blend_apply_fields_tail(const double* h0, const double* h1, double dy, int64_t from_pixel, int64_t blend,
                             int64_t pixels, const mask_layout* layout, const unsigned char* source,
                             unsigned char* out) {
    const double keep = 1.0 - dy;
    // Byte j of a working pixel (0 blue, 1 green, 2 red) is channel 2 - j.
    const field_move read[3] = {field_reading(layout, 2), field_reading(layout, 1), field_reading(layout, 0)};
    const field_move write[3] = {field_writing(layout, 2), field_writing(layout, 1), field_writing(layout, 0)};
    for (int64_t p = from_pixel; p < pixels; ++p) {
        const unsigned char* in = source + 4 * p;
        const uint32_t word = (uint32_t)in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16 | (uint32_t)in[3] << 24;
        uint32_t result = 0;
        for (int j = 0; j < 3; ++j) {
            const int64_t k = 3 * p + j;
            const int d = k < blend ? (int)(h0[k] * keep + h1[k] * dy) : (int)h0[k];
            const uint32_t byte = (((word & read[j].mask) >> read[j].right) << read[j].left) & 0xFFu;
            const uint32_t sum = clamp_byte((int)byte + d);
            result |= ((sum >> write[j].right) << write[j].left) & write[j].mask;
        }
        unsigned char* o = out + 4 * p;
        o[0] = (unsigned char)result;
        o[1] = (unsigned char)(result >> 8);
        o[2] = (unsigned char)(result >> 16);
        o[3] = (unsigned char)(result >> 24);
    }
}

void blend_apply_fields_scalar(const double* h0, const double* h1, const double* dy, int64_t rows,
                               int64_t blend, int64_t pixels, const mask_layout* layout,
                               const unsigned char* const* sources, unsigned char* const* outs) {
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_fields_tail(h0, h1, dy[i], 0, blend, pixels, layout, sources[i], outs[i]);
}

blend_apply_fields_kernel blend_apply_fields_for(isa_level level) {
#if defined(ZEL_HAVE_AVX512)
    if (level >= isa_avx512 && isa_available(isa_avx512)) return blend_apply_fields_avx512;
#endif
#if defined(ZEL_HAVE_AVX2)
    if (level >= isa_avx2 && isa_available(isa_avx2)) return blend_apply_fields_avx2;
#endif
#if defined(ZEL_HAVE_SSE2)
    if (level >= isa_sse2 && isa_available(isa_sse2)) return blend_apply_fields_sse2;
#endif
    (void)level;
    return blend_apply_fields_scalar;
}

}  // namespace zel
