// SPDX-License-Identifier: Apache-2.0
// SSE2 kernels that add the enlarged detail to rows of 4-byte pixels in
// place: the same products and sums as the scalar code, four pixels a step.
// SSE2 has no byte shuffle, so the detail is computed slot by slot: slot j is
// the j-th colour byte of a pixel (for bit fields, channel j), whose samples
// 3p + j of four pixels are read two doubles a vector. Each slot's byte is
// taken out of the pixel words by shifts and a mask and the sums are clamped
// by saturating packs; the finished bytes are interleaved back into pixels,
// or for bit fields put back into their fields by shifts and a mask, or
// where the fields allow by 16-bit multiplies.
#include <emmintrin.h>

#include "pixels/pixels.h"
#include "resample/field_runs.h"
#include "resample/resample.h"

namespace zel {

namespace {

// Samples 3p + j of the pixels p, p + 1 of a row.
inline __m128d slot_pair(const double* h, int64_t p, int j) {
    return _mm_loadh_pd(_mm_load_sd(h + 3 * p + j), h + 3 * p + 3 + j);
}

// The vector part of a run: four pixels a step, the detail samples of each
// block loaded once for every row of the run. `slots` takes each slot's byte
// out of the pixel words to bits 0..7 of its lane; `pixels` turns the
// finished bytes, four of slot 0, of slot 1 and twice of slot 2, back into
// pixel words. Returns the first pixel left to the scalar tail.
template <typename Slots, typename Pixels>
int64_t blend_run(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend, Slots slots,
                  Pixels pixels, const unsigned char* const* sources, unsigned char* const* outs) {
    __m128d keep[detail_run_limit], weight[detail_run_limit];
    for (int64_t i = 0; i < rows; ++i) {
        keep[i] = _mm_set1_pd(1.0 - dy[i]);
        weight[i] = _mm_set1_pd(dy[i]);
    }
    int64_t p = 0;
    for (; 3 * (p + 4) <= blend; p += 4) {
        __m128d a[3][2], b[3][2];
        for (int j = 0; j < 3; ++j)
            for (int half = 0; half < 2; ++half) {
                a[j][half] = slot_pair(h0, p + 2 * half, j);
                b[j][half] = slot_pair(h1, p + 2 * half, j);
            }
        for (int64_t i = 0; i < rows; ++i) {
            __m128i sum[3];
            slots(_mm_loadu_si128((const __m128i*)(sources[i] + 4 * p)), sum);
            for (int j = 0; j < 3; ++j) {
                __m128i detail[2];
                for (int half = 0; half < 2; ++half)
                    detail[half] = _mm_cvttpd_epi32(
                        _mm_add_pd(_mm_mul_pd(a[j][half], keep[i]), _mm_mul_pd(b[j][half], weight[i])));
                sum[j] = _mm_add_epi32(sum[j], _mm_unpacklo_epi64(detail[0], detail[1]));
            }
            // Sums lie within -128..382: the packs clamp them to 0..255.
            const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum[0], sum[1]), _mm_packs_epi32(sum[2], sum[2]));
            _mm_storeu_si128((__m128i*)(outs[i] + 4 * p), pixels(bytes));
        }
    }
    return p;
}

// Colour bytes around the byte `Zero` written as 0: colour byte j is byte j
// below it and byte j + 1 above.
template <int Zero>
int64_t blend_run_bytes(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                        const unsigned char* const* sources, unsigned char* const* outs) {
    const __m128i low_byte = _mm_set1_epi32(0xFF), zero = _mm_setzero_si128();
    auto slots = [&](__m128i words, __m128i value[3]) {
        for (int j = 0; j < 3; ++j) {
            const int byte = j < Zero ? j : j + 1;
            const __m128i shifted = byte == 0 ? words : _mm_srl_epi32(words, _mm_cvtsi32_si128(8 * byte));
            value[j] = byte == 3 ? shifted : _mm_and_si128(shifted, low_byte);
        }
    };
    // Byte b of every pixel from its plane: the bytes of slot j are the low
    // four of `bytes` moved down by 4 j, the zero byte's are 0.
    auto pixels = [&](__m128i bytes) {
        __m128i plane[4];
        for (int b = 0, j = 0; b < 4; ++b) {
            if (b == Zero) {
                plane[b] = zero;
                continue;
            }
            plane[b] = j == 0 ? bytes : j == 1 ? _mm_srli_si128(bytes, 4) : _mm_srli_si128(bytes, 8);
            ++j;
        }
        return _mm_unpacklo_epi8(_mm_unpacklo_epi8(plane[0], plane[2]), _mm_unpacklo_epi8(plane[1], plane[3]));
    };
    return blend_run(h0, h1, dy, rows, blend, slots, pixels, sources, outs);
}

}  // namespace

void blend_apply_rows4_sse2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                            int64_t pixels, int zero_byte, const unsigned char* const* sources,
                            unsigned char* const* outs) {
    typedef int64_t (*run)(const double*, const double*, const double*, int64_t, int64_t,
                           const unsigned char* const*, unsigned char* const*);
    static const run runs[4] = {blend_run_bytes<0>, blend_run_bytes<1>, blend_run_bytes<2>, blend_run_bytes<3>};
    const int64_t p = runs[zero_byte & 3](h0, h1, dy, rows, blend, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_rows4_tail(h0, h1, dy[i], p, blend, pixels, zero_byte, sources[i], outs[i]);
}

namespace {

// A slot's move with its direction fixed at compile time: (lane shifted by
// `count`) & keep; a count of 32 or more leaves nothing.
struct slot_move {
    __m128i count, keep;
};

slot_move slot_move_for(int32_t shift, uint32_t keep) {
    const int32_t count = shift < 0 ? -shift : shift;
    return {_mm_cvtsi32_si128(count > 32 ? 32 : count), _mm_set1_epi32((int)keep)};
}

template <bool Left>
inline __m128i slot_moved(__m128i lanes, const slot_move& m) {
    return _mm_and_si128(Left ? _mm_sll_epi32(lanes, m.count) : _mm_srl_epi32(lanes, m.count), m.keep);
}

// Bit-field pixels. Bit j of `In` is set when channel j moves left to bits
// 0..7 of its lane (and so right on its way back). With `Products` the
// finished bytes are packed as a sum (field_sum) by two multiplies of 16-bit
// pairs: blue and green of a pixel side by side times their powers of two,
// red times its own, added and shifted right.
template <int In, bool Products>
struct fields_run {
    static int64_t run(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                       const mask_layout* layout, const field_sum& sum, const unsigned char* const* sources,
                       unsigned char* const* outs) {
        // Channel j moves by `up` to byte j of an unpacked lane: by up - 8 j to
        // bits 0..7, and back by 8 j - up.
        slot_move in[3], out[3];
        for (int j = 0; j < 3; ++j) {
            const field_shift f = field_shift_of(layout, j);
            in[j] = slot_move_for(f.up - 8 * j, f.unpacked >> (8 * j));
            out[j] = slot_move_for(8 * j - f.up, f.packed);
        }
        const __m128i zero = _mm_setzero_si128();
        auto slots = [&](__m128i words, __m128i value[3]) {
            value[0] = slot_moved<(In & 1) != 0>(words, in[0]);
            value[1] = slot_moved<(In & 2) != 0>(words, in[1]);
            value[2] = slot_moved<(In & 4) != 0>(words, in[2]);
        };
        auto shifted_back = [&](__m128i bytes) {
            const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
            return _mm_or_si128(slot_moved<(In & 1) == 0>(_mm_unpacklo_epi16(low, zero), out[0]),
                                _mm_or_si128(slot_moved<(In & 2) == 0>(_mm_unpackhi_epi16(low, zero), out[1]),
                                             slot_moved<(In & 4) == 0>(_mm_unpacklo_epi16(high, zero), out[2])));
        };
        // The kept bits of each slot's four bytes, and the factors of blue and
        // green side by side and of red.
        const auto byte_keep = [&](int j) { return (int)(((sum.keep >> (8 * j)) & 0xFFu) * 0x01010101u); };
        const auto factor = [&](int j) { return sum.power[j] < 0 ? 0 : 1 << (Products ? sum.power[j] : 0); };
        const __m128i keep = _mm_setr_epi32(byte_keep(0), byte_keep(1), byte_keep(2), byte_keep(2));
        const __m128i blue_green = _mm_set1_epi32(factor(0) | factor(1) << 16), red = _mm_set1_epi32(factor(2));
        const __m128i down = _mm_cvtsi32_si128((int)sum.down);
        auto summed = [&](__m128i bytes) {
            const __m128i kept = _mm_and_si128(bytes, keep);
            const __m128i low = _mm_unpacklo_epi8(kept, zero), high = _mm_unpackhi_epi8(kept, zero);
            const __m128i pairs = _mm_unpacklo_epi16(low, _mm_srli_si128(low, 8));
            return _mm_srl_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, blue_green),
                                               _mm_madd_epi16(_mm_unpacklo_epi16(high, zero), red)),
                                 down);
        };
        if (Products) return blend_run(h0, h1, dy, rows, blend, slots, summed, sources, outs);
        return blend_run(h0, h1, dy, rows, blend, slots, shifted_back, sources, outs);
    }
};

}  // namespace

void blend_apply_fields_sse2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                             int64_t pixels, const mask_layout* layout, const unsigned char* const* sources,
                             unsigned char* const* outs) {
    int in = 0;
    for (int j = 0; j < 3; ++j)
        if (field_shift_of(layout, j).up - 8 * j >= 0) in |= 1 << j;
    // Sums of 16-bit products: every power at most 14, so a product of a
    // byte stays below 2^22.
    const field_sum sum = field_sum_of(layout);
    bool products = sum.exact;
    for (int j = 0; j < 3; ++j)
        if (sum.power[j] > 14) products = false;
    const int64_t p = field_run<fields_run>(in, products)(h0, h1, dy, rows, blend, layout, sum, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_fields_tail(h0, h1, dy[i], p, blend, pixels, layout, sources[i], outs[i]);
}

}  // namespace zel
