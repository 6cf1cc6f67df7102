// SPDX-License-Identifier: Apache-2.0
// AVX-512 kernels that add the enlarged detail to rows of 4-byte pixels in
// place: the same products and sums as the scalar code, sixteen pixels (one
// 64-byte line, 48 colour samples) a step. The detail samples are truncated
// to 32 bits, narrowed to signed bytes and put in the places of the pixels'
// colour bytes by a dword permute and a byte shuffle; the byte written as 0
// takes neither the source byte nor a detail sample. Bit-field pixels are
// unpacked to such bytes and packed back by per-lane rotations on the way.
#include <immintrin.h>

#include "pixels/pixels.h"
#include "resample/resample.h"

namespace zel {

namespace {

// Where the detail bytes of sixteen pixels go: a dword permute puts the
// samples of pixels 4k..4k+3 in 128-bit lane k, a byte shuffle moves each
// lane's twelve samples to the colour bytes of its four pixels (the zero
// byte takes 0), and `colour` marks the colour bytes.
struct byte_places {
    __m512i order, spread;
    __mmask64 colour;
};

byte_places places_for(int zero_byte) {
    alignas(64) signed char shuffle[64];
    alignas(64) int32_t order[16];
    uint64_t colour = 0;
    for (int k = 0; k < 4; ++k)
        for (int p = 0; p < 4; ++p)
            for (int b = 0, j = 0; b < 4; ++b) {
                const int at = 16 * k + 4 * p + b;
                shuffle[at] = b == zero_byte ? -1 : (signed char)(3 * p + j++);
                if (b != zero_byte) colour |= 1ull << at;
            }
    // Packed to bytes within lanes, the samples 4g..4g+3 lie in dword 4g for
    // g < 4, 4 (g - 4) + 1 for g < 8 and 4 (g - 8) + 2 for g < 12 (see
    // blend_sixteen); lane k takes groups 3k, 3k + 1 and 3k + 2.
    for (int k = 0; k < 4; ++k) {
        for (int m = 0; m < 3; ++m) {
            const int g = 3 * k + m;
            order[4 * k + m] = g < 4 ? 4 * g : g < 8 ? 4 * (g - 4) + 1 : 4 * (g - 8) + 2;
        }
        order[4 * k + 3] = 0;
    }
    return {_mm512_load_si512((const void*)order), _mm512_load_si512((const void*)shuffle), (__mmask64)colour};
}

// The 48 detail samples of sixteen pixels, from h0 (a) and h1 (b).
struct sixteen_details {
    __m512d a[6], b[6];
};

inline void load_details(sixteen_details* d, const double* h0, const double* h1) {
    for (int q = 0; q < 6; ++q) {
        d->a[q] = _mm512_loadu_pd(h0 + 8 * q);
        d->b[q] = _mm512_loadu_pd(h1 + 8 * q);
    }
}

inline __m512i join(__m256i low, __m256i high) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

// Sixteen pixels with the detail added to their colour bytes and 0 in their
// zero byte. The truncated samples lie within -128..127, so they narrow to
// signed bytes without saturating; a byte plus a signed detail byte, clamped
// to 0..255, is the byte with the positive part added and the negative part
// taken away, both saturating.
inline __m512i blend_sixteen(__m512i pixels, const sixteen_details& d, __m512d keep, __m512d weight,
                             const byte_places& places) {
    __m256i truncated[6];
    for (int q = 0; q < 6; ++q)
        truncated[q] = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(d.a[q], keep), _mm512_mul_pd(d.b[q], weight)));
    // Lane k of the packed bytes holds samples 4k..4k+3, 16+4k..19+4k and
    // 32+4k..35+4k (twice).
    const __m512i last = join(truncated[4], truncated[5]);
    const __m512i words = _mm512_packs_epi32(join(truncated[0], truncated[1]), join(truncated[2], truncated[3]));
    const __m512i samples = _mm512_packs_epi16(words, _mm512_packs_epi32(last, last));
    const __m512i bytes = _mm512_shuffle_epi8(_mm512_permutexvar_epi32(places.order, samples), places.spread);
    const __m512i up = _mm512_max_epi8(bytes, _mm512_setzero_si512());
    const __m512i down = _mm512_sub_epi8(up, bytes);
    return _mm512_subs_epu8(_mm512_maskz_adds_epu8(places.colour, pixels, up), down);
}

// The three channels of bit-field pixels, each moved by one rotation and one
// mask: the bits a rotation brings round from the other end are never in
// the mask.
struct field_rotations {
    __m512i unpacking[3], packing[3], unpacked[3], packed[3];
};

field_rotations rotations_for(const mask_layout* layout) {
    field_rotations r;
    for (int j = 0; j < 3; ++j) {
        const field_shift f = field_shift_of(layout, j);
        const int up = ((f.up % 32) + 32) % 32;
        r.unpacking[j] = _mm512_set1_epi32(up);
        r.packing[j] = _mm512_set1_epi32((32 - up) % 32);
        r.unpacked[j] = _mm512_set1_epi32((int)f.unpacked);
        r.packed[j] = _mm512_set1_epi32((int)f.packed);
    }
    return r;
}

// The three moved fields OR'ed together: (a & b) | c has the truth table 0xEA.
inline __m512i moved_fields(__m512i v, const __m512i rotation[3], const __m512i mask[3]) {
    __m512i all = _mm512_and_si512(_mm512_rolv_epi32(v, rotation[0]), mask[0]);
    all = _mm512_ternarylogic_epi32(_mm512_rolv_epi32(v, rotation[1]), mask[1], all, 0xEA);
    return _mm512_ternarylogic_epi32(_mm512_rolv_epi32(v, rotation[2]), mask[2], all, 0xEA);
}

// The vector part of a run: sixteen pixels a step, each block of detail
// samples loaded once for every row of the run; `to_bytes` turns sixteen
// pixels as stored into bytes B,G,R,0 and `from_bytes` turns the finished
// bytes back. Output rows are written through the caches, as in the 3-byte
// kernel. Returns the first pixel left to the scalar tail.
template <typename ToBytes, typename FromBytes>
int64_t blend_run(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                  const byte_places& places, ToBytes to_bytes, FromBytes from_bytes,
                  const unsigned char* const* sources, unsigned char* const* outs) {
    __m512d keep[detail_run_limit], weight[detail_run_limit];
    for (int64_t i = 0; i < rows; ++i) {
        keep[i] = _mm512_set1_pd(1.0 - dy[i]);
        weight[i] = _mm512_set1_pd(dy[i]);
    }
    int64_t p = 0;
    for (; 3 * (p + 16) <= blend; p += 16) {
        sixteen_details d;
        load_details(&d, h0 + 3 * p, h1 + 3 * p);
        for (int64_t i = 0; i < rows; ++i) {
            // Up to eight source rows are read side by side, more streams
            // than the hardware prefetcher follows: fetch a few lines ahead.
            _mm_prefetch((const char*)(sources[i] + 4 * p + 256), _MM_HINT_T0);
            const __m512i in = to_bytes(_mm512_loadu_si512((const void*)(sources[i] + 4 * p)));
            _mm512_storeu_si512((void*)(outs[i] + 4 * p), from_bytes(blend_sixteen(in, d, keep[i], weight[i], places)));
        }
    }
    return p;
}

}  // namespace

void blend_apply_rows4_avx512(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                              int64_t pixels, int zero_byte, const unsigned char* const* sources,
                              unsigned char* const* outs) {
    // The zero byte is left out of the sums: the pixels go in as they are.
    auto as_stored = [](__m512i v) { return v; };
    const int64_t p = blend_run(h0, h1, dy, rows, blend, places_for(zero_byte), as_stored, as_stored, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_rows4_tail(h0, h1, dy[i], p, blend, pixels, zero_byte, sources[i], outs[i]);
}

void blend_apply_fields_avx512(const double* h0, const double* h1, const double* dy, int64_t rows,
                               int64_t blend, int64_t pixels, const mask_layout* layout,
                               const unsigned char* const* sources, unsigned char* const* outs) {
    // Unpacked pixels are words of blue, green, red and a 0 byte on top.
    const field_rotations r = rotations_for(layout);
    auto to_bytes = [&](__m512i words) { return moved_fields(words, r.unpacking, r.unpacked); };
    auto from_bytes = [&](__m512i sums) { return moved_fields(sums, r.packing, r.packed); };
    const int64_t p = blend_run(h0, h1, dy, rows, blend, places_for(3), to_bytes, from_bytes, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_fields_tail(h0, h1, dy[i], p, blend, pixels, layout, sources[i], outs[i]);
}

}  // namespace zel
