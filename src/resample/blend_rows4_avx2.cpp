// SPDX-License-Identifier: Apache-2.0
// AVX2 kernels that add the enlarged detail to rows of 4-byte pixels in
// place: the same products and sums as the scalar code, eight pixels (24
// colour samples) a step. The truncated detail samples are narrowed to
// signed bytes and moved to the colour bytes by one byte shuffle; the byte
// written as 0 takes neither the source byte nor a detail sample. Bit-field
// pixels are unpacked to such bytes by one shift a channel, merged by byte
// and masked, and packed back by one shift and one mask a channel, or by
// multiplies where the fields allow.
#include <immintrin.h>

#include "pixels/pixels.h"
#include "resample/field_runs.h"
#include "resample/resample.h"

namespace zel {

namespace {

// Where the detail bytes of eight pixels go: blend_eight narrows the samples
// of pixels 0..3 to bytes in the low 128-bit lane and those of pixels 4..7 in
// the high one, samples 0..7 of a lane in bytes 0..7 and samples 8..11 in
// bytes 8, 10, 12 and 14; a byte shuffle moves each lane's twelve samples to
// the colour bytes of its four pixels (the zero byte takes 0), and `colour`
// keeps the colour bytes of eight pixels.
struct byte_places {
    __m256i spread, colour;
};

byte_places places_for(int zero_byte) {
    alignas(16) signed char shuffle[16], keep[16];
    for (int p = 0; p < 4; ++p)
        for (int b = 0, j = 0; b < 4; ++b) {
            keep[4 * p + b] = b == zero_byte ? 0 : -1;
            const int sample = 3 * p + j;
            shuffle[4 * p + b] = b == zero_byte ? -1 : (signed char)(sample < 8 ? sample : 2 * sample - 8);
            if (b != zero_byte) ++j;
        }
    return {_mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)shuffle)),
            _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)keep))};
}

// Eight pixels (their bytes, 0 in the zero byte) with the detail samples
// from `a` (h0) and `b` (h1) added to their colour bytes. The truncated
// samples lie within -128..127, so each is its own low 16 bits and narrows
// to a signed byte without saturating. A byte plus a signed detail byte,
// clamped to 0..255, is the byte with its top bit flipped (the byte less
// 128, as a signed byte) plus the detail, saturated to -128..127, with the
// top bit flipped back.
inline __m256i blend_eight(__m256i pixels, const __m256d a[6], const __m256d b[6], __m256d keep, __m256d weight,
                           __m256i spread) {
    __m128i detail[6];
    for (int q = 0; q < 6; ++q)
        detail[q] = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(a[q], keep), _mm256_mul_pd(b[q], weight)));
    // Lanes of samples 0..11 | 12..23: dwords 0..3 | 12..15 and 4..7 |
    // 16..19 narrowed to 16 bits, then with 8..11 | 20..23 (taken as halves)
    // to bytes.
    const __m256i pair =
        _mm256_packs_epi32(_mm256_set_m128i(detail[3], detail[0]), _mm256_set_m128i(detail[4], detail[1]));
    const __m256i lanes = _mm256_packs_epi16(pair, _mm256_set_m128i(detail[5], detail[2]));
    const __m256i bytes = _mm256_shuffle_epi8(lanes, spread);
    const __m256i top = _mm256_set1_epi8(-128);
    return _mm256_xor_si256(_mm256_adds_epi8(_mm256_xor_si256(pixels, top), bytes), top);
}

// Packing by products (field_sum): one multiply of bytes adds blue and
// green into one 16-bit half, one multiply of halves adds red to them, and
// a right shift takes off the power of two that kept every factor whole.
// A byte factor is a signed byte and a half's factor a signed half, and the
// halves stay below 2^15: the products neither saturate nor overflow.
struct field_products {
    bool exact;         // the products give the packed word
    uint32_t keep;      // the bits of bytes 0..2 that reach the word
    uint32_t by_byte;   // the factors of bytes 0..2, a byte each
    uint32_t by_half;   // the factors of the low and the high 16-bit half
    uint32_t down;      // the final right shift
};

field_products field_products_of(const mask_layout* layout) {
    field_products p = {false, 0, 0, 0, 0};
    const field_sum sum = field_sum_of(layout);
    if (!sum.exact) return p;
    const int32_t* power = sum.power;
    // Blue and green share the low half's factor, the smaller of their powers.
    const int32_t low = power[0] < 0 ? (power[1] < 0 ? 0 : power[1])
                                     : power[1] < 0 || power[0] < power[1] ? power[0] : power[1];
    const int32_t high = power[2] > 6 ? power[2] - 6 : 0;
    const int32_t half_power[3] = {low, low, high};
    uint32_t half[2] = {0, 0};
    for (int j = 0; j < 3; ++j) {
        if (power[j] < 0) continue;
        const int32_t byte_power = power[j] - half_power[j];
        if (byte_power > 6) return p;
        p.by_byte |= (1u << byte_power) << (8 * j);
        half[j / 2] += ((sum.keep >> (8 * j)) & 0xFFu) << byte_power;
    }
    if (low > 14 || high > 14 || half[0] > 32767 || half[1] > 32767) return p;
    p.keep = sum.keep;
    p.by_half = (1u << low) | (1u << high) << 16;
    p.down = sum.down;
    p.exact = true;
    return p;
}

// The three channels of bit-field pixels, each moved by one shift and one
// mask. `Up` has bit j set when channel j moves up on unpacking (and so
// down on packing): the direction of each shift is fixed at compile time.
// With `Products`, packing is done by products (field_products).
template <int Up, bool Products>
struct field_shifts {
    __m256i count[3], packed[3], unpacked_all, byte1, byte2;
    __m256i keep, by_byte, by_half, down;

    field_shifts(const mask_layout* layout, const field_products& products) {
        uint32_t all = 0;
        for (int j = 0; j < 3; ++j) {
            const field_shift f = field_shift_of(layout, j);
            count[j] = _mm256_set1_epi32(f.up < 0 ? -f.up : f.up);
            packed[j] = _mm256_set1_epi32((int)f.packed);
            all |= f.unpacked;
        }
        unpacked_all = _mm256_set1_epi32((int)all);
        byte1 = _mm256_set1_epi32(0x0000FF00);
        byte2 = _mm256_set1_epi32(0x00FF0000);
        keep = _mm256_set1_epi32((int)products.keep);
        by_byte = _mm256_set1_epi32((int)products.by_byte);
        by_half = _mm256_set1_epi32((int)products.by_half);
        down = _mm256_set1_epi32((int)products.down);
    }
    static __m256i moved(__m256i v, __m256i count, bool up) {
        return up ? _mm256_sllv_epi32(v, count) : _mm256_srlv_epi32(v, count);
    }
    // Each channel lands in its own byte: the shifted words are merged by
    // byte and masked once.
    __m256i to_bytes(__m256i words) const {
        const __m256i blue = moved(words, count[0], Up & 1);
        const __m256i green = moved(words, count[1], (Up >> 1) & 1);
        const __m256i red = moved(words, count[2], (Up >> 2) & 1);
        const __m256i merged = _mm256_blendv_epi8(_mm256_blendv_epi8(blue, green, byte1), red, byte2);
        return _mm256_and_si256(merged, unpacked_all);
    }
    __m256i from_bytes(__m256i sums) const {
        if (Products) {
            const __m256i halves = _mm256_maddubs_epi16(_mm256_and_si256(sums, keep), by_byte);
            return _mm256_srlv_epi32(_mm256_madd_epi16(halves, by_half), down);
        }
        auto field = [&](int j) {
            return _mm256_and_si256(moved(sums, count[j], !((Up >> j) & 1)), packed[j]);
        };
        return _mm256_or_si256(field(0), _mm256_or_si256(field(1), field(2)));
    }
};

// The 24 detail samples of eight pixels in both detail rows.
inline void load_detail(const double* h0, const double* h1, __m256d a[6], __m256d b[6]) {
    for (int q = 0; q < 6; ++q) {
        a[q] = _mm256_loadu_pd(h0 + 4 * q);
        b[q] = _mm256_loadu_pd(h1 + 4 * q);
    }
}

// The vector part of a run: eight pixels a step, each block of detail
// samples loaded once for every row of the run; `to_bytes` turns eight
// pixels as stored into bytes B,G,R,0 and `from_bytes` turns the finished
// bytes back. Output rows are written through the caches, as in the 3-byte
// kernel. Returns the first pixel left to the scalar tail.
template <typename ToBytes, typename FromBytes>
int64_t blend_run(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                  __m256i spread, ToBytes to_bytes, FromBytes from_bytes, const unsigned char* const* sources,
                  unsigned char* const* outs) {
    __m256d keep[detail_run_limit], weight[detail_run_limit];
    for (int64_t i = 0; i < rows; ++i) {
        keep[i] = _mm256_set1_pd(1.0 - dy[i]);
        weight[i] = _mm256_set1_pd(dy[i]);
    }
    int64_t p = 0;
    for (; 3 * (p + 8) <= blend; p += 8) {
        __m256d a[6], b[6];
        load_detail(h0 + 3 * p, h1 + 3 * p, a, b);
        for (int64_t i = 0; i < rows; ++i) {
            // Up to eight source rows are read side by side, more streams
            // than the hardware prefetcher follows: fetch a few lines ahead,
            // and of a separate output row too, for writing (on whole pages
            // a few percent faster for these rows, slower for 3-byte ones).
            if ((p & 15) == 0) {
                _mm_prefetch((const char*)(sources[i] + 4 * p + 256), _MM_HINT_T0);
                if (outs[i] != sources[i]) __builtin_prefetch(outs[i] + 4 * p + 256, 1, 3);
            }
            const __m256i in = to_bytes(_mm256_loadu_si256((const __m256i*)(sources[i] + 4 * p)));
            const __m256i sums = blend_eight(in, a, b, keep[i], weight[i], spread);
            _mm256_storeu_si256((__m256i*)(outs[i] + 4 * p), from_bytes(sums));
        }
    }
    return p;
}

}  // namespace

void blend_apply_rows4_avx2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                            int64_t pixels, int zero_byte, const unsigned char* const* sources,
                            unsigned char* const* outs) {
    const byte_places places = places_for(zero_byte);
    auto colour_only = [&](__m256i pixels8) { return _mm256_and_si256(pixels8, places.colour); };
    auto as_finished = [](__m256i v) { return v; };
    const int64_t p = blend_run(h0, h1, dy, rows, blend, places.spread, colour_only, as_finished, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_rows4_tail(h0, h1, dy[i], p, blend, pixels, zero_byte, sources[i], outs[i]);
}

namespace {

template <int Up, bool Products>
struct fields_run {
    static void run(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                    int64_t pixels, const mask_layout* layout, const field_products& products,
                    const unsigned char* const* sources, unsigned char* const* outs) {
        const field_shifts<Up, Products> shifts(layout, products);
        auto to_bytes = [&](__m256i words) { return shifts.to_bytes(words); };
        auto from_bytes = [&](__m256i sums) { return shifts.from_bytes(sums); };
        const int64_t p =
            blend_run(h0, h1, dy, rows, blend, places_for(3).spread, to_bytes, from_bytes, sources, outs);
        for (int64_t i = 0; i < rows; ++i)
            blend_apply_fields_tail(h0, h1, dy[i], p, blend, pixels, layout, sources[i], outs[i]);
    }
};

}  // namespace

void blend_apply_fields_avx2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                             int64_t pixels, const mask_layout* layout, const unsigned char* const* sources,
                             unsigned char* const* outs) {
    // Unpacked pixels are words of blue, green, red and a 0 byte on top.
    int up = 0;
    for (int j = 0; j < 3; ++j)
        if (field_shift_of(layout, j).up >= 0) up |= 1 << j;
    const field_products products = field_products_of(layout);
    field_run<fields_run>(up, products.exact)(h0, h1, dy, rows, blend, pixels, layout, products, sources, outs);
}

}  // namespace zel
