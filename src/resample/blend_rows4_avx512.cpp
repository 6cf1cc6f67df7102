// AVX-512 kernels that add the enlarged detail to rows of 4-byte pixels in
// place: the same products and sums as the scalar code, sixteen pixels (one
// 64-byte line, 48 colour samples) a step. The detail samples are truncated
// to 32 bits, narrowed to 16 and put in the places of the pixels' colour
// bytes by two-register word permutes; the byte written as 0 takes neither
// the source byte nor a detail sample. Bit-field pixels are unpacked to such
// bytes and packed back by per-lane shifts on the way.
#include <immintrin.h>

#include "pixels/pixels.h"
#include "resample/resample.h"

namespace zel {

namespace {

// Where the words of sixteen pixels widened to 16 bits, in two vectors of
// eight pixels, take their detail from: word 4p + b of vector h takes detail
// sample 3 (8h + p) + j when byte b is colour byte j; the zero byte is left
// out of `colour`.
struct word_picks {
    __m512i index[2];
    __mmask32 colour[2];
};

word_picks picks_for(int zero_byte) {
    alignas(64) uint16_t index[2][32];
    uint32_t colour[2] = {0, 0};
    for (int h = 0; h < 2; ++h)
        for (int p = 0; p < 8; ++p)
            for (int b = 0; b < 4; ++b) {
                const int w = 4 * p + b;
                if (b == zero_byte) {
                    index[h][w] = 0;
                    continue;
                }
                index[h][w] = (uint16_t)(3 * (8 * h + p) + (b < zero_byte ? b : b - 1));
                colour[h] |= 1u << w;
            }
    return {{_mm512_load_si512((const void*)index[0]), _mm512_load_si512((const void*)index[1])},
            {(__mmask32)colour[0], (__mmask32)colour[1]}};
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
// zero byte.
inline __m512i blend_sixteen(__m512i pixels, const sixteen_details& d, __m512d keep, __m512d weight,
                             const word_picks& picks) {
    __m256i truncated[6];
    for (int q = 0; q < 6; ++q)
        truncated[q] = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(d.a[q], keep), _mm512_mul_pd(d.b[q], weight)));
    // Samples 0..31 and 32..47 as 16-bit words (they lie within -128..127).
    const __m512i low = join(_mm512_cvtsepi32_epi16(join(truncated[0], truncated[1])),
                             _mm512_cvtsepi32_epi16(join(truncated[2], truncated[3])));
    const __m512i high = _mm512_zextsi256_si512(_mm512_cvtsepi32_epi16(join(truncated[4], truncated[5])));
    __m256i bytes[2];
    for (int h = 0; h < 2; ++h) {
        const __m512i detail = _mm512_maskz_permutex2var_epi16(picks.colour[h], low, picks.index[h], high);
        const __m512i source = _mm512_maskz_cvtepu8_epi16(
            picks.colour[h], h ? _mm512_extracti64x4_epi64(pixels, 1) : _mm512_castsi512_si256(pixels));
        // Sums lie within -128..382: above 0 they saturate to 255.
        const __m512i sum = _mm512_max_epi16(_mm512_add_epi16(source, detail), _mm512_setzero_si512());
        bytes[h] = _mm512_cvtusepi16_epi8(sum);
    }
    return join(bytes[0], bytes[1]);
}

// Byte j (0 blue, 1 green, 2 red) of a lane of unpacked pixels is
// ((word >> right) << left) & keep, and its field in a packed word is
// ((lane & keep) >> right) << left. The window of bits that field_move
// reads or writes lies within the mask's lowest run of set bits, so the mask
// itself need not be applied: an empty mask keeps nothing when unpacking and
// shifts everything out (by 32) when packing.
struct field_vectors {
    __m512i right, left, keep;
};

field_vectors unpacking(const mask_layout* layout, int j) {
    const field_move m = field_reading(layout, 2 - j);
    return {_mm512_set1_epi32(m.right), _mm512_set1_epi32(m.left + 8 * j),
            _mm512_set1_epi32(m.mask ? (int)(0xFFu << (8 * j)) : 0)};
}

field_vectors packing(const mask_layout* layout, int j) {
    const field_move m = field_writing(layout, 2 - j);
    return {_mm512_set1_epi32(m.mask ? m.right + 8 * j : 32), _mm512_set1_epi32(m.left),
            _mm512_set1_epi32((int)(0xFFu << (8 * j)))};
}

// The vector part of a run: sixteen pixels a step, each block of detail
// samples loaded once for every row of the run; `to_bytes` turns sixteen
// pixels as stored into bytes B,G,R,0 and `from_bytes` turns the finished
// bytes back. Output rows are written through the caches, as in the 3-byte
// kernel. Returns the first pixel left to the scalar tail.
template <typename ToBytes, typename FromBytes>
int64_t blend_run(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                  const word_picks& picks, ToBytes to_bytes, FromBytes from_bytes,
                  const unsigned char* const* sources, unsigned char* const* outs) {
    int64_t p = 0;
    for (; 3 * (p + 16) <= blend; p += 16) {
        sixteen_details d;
        load_details(&d, h0 + 3 * p, h1 + 3 * p);
        for (int64_t i = 0; i < rows; ++i) {
            const __m512d keep = _mm512_set1_pd(1.0 - dy[i]), weight = _mm512_set1_pd(dy[i]);
            // Up to eight source rows are read side by side, more streams
            // than the hardware prefetcher follows: fetch a few lines ahead.
            _mm_prefetch((const char*)(sources[i] + 4 * p + 256), _MM_HINT_T0);
            const __m512i in = to_bytes(_mm512_loadu_si512((const void*)(sources[i] + 4 * p)));
            _mm512_storeu_si512((void*)(outs[i] + 4 * p), from_bytes(blend_sixteen(in, d, keep, weight, picks)));
        }
    }
    return p;
}

}  // namespace

void blend_apply_rows4_avx512(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                              int64_t pixels, int zero_byte, const unsigned char* const* sources,
                              unsigned char* const* outs) {
    // The permutes leave the zero byte out: the pixels go in as they are.
    auto as_stored = [](__m512i v) { return v; };
    const int64_t p = blend_run(h0, h1, dy, rows, blend, picks_for(zero_byte), as_stored, as_stored, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_rows4_tail(h0, h1, dy[i], p, blend, pixels, zero_byte, sources[i], outs[i]);
}

void blend_apply_fields_avx512(const double* h0, const double* h1, const double* dy, int64_t rows,
                               int64_t blend, int64_t pixels, const mask_layout* layout,
                               const unsigned char* const* sources, unsigned char* const* outs) {
    // Unpacked pixels are words of blue, green, red and a 0 byte on top.
    const field_vectors read[3] = {unpacking(layout, 0), unpacking(layout, 1), unpacking(layout, 2)};
    const field_vectors write[3] = {packing(layout, 0), packing(layout, 1), packing(layout, 2)};
    auto unpacked = [&](__m512i words, const field_vectors& f) {
        return _mm512_and_si512(_mm512_sllv_epi32(_mm512_srlv_epi32(words, f.right), f.left), f.keep);
    };
    auto packed = [&](__m512i lanes, const field_vectors& f) {
        return _mm512_sllv_epi32(_mm512_srlv_epi32(lanes, f.right), f.left);
    };
    // Three-way ORs (truth table 0xFE: a | b | c).
    auto to_bytes = [&](__m512i words) {
        return _mm512_ternarylogic_epi32(unpacked(words, read[0]), unpacked(words, read[1]),
                                         unpacked(words, read[2]), 0xFE);
    };
    // The top byte of every sum word is 0, so red needs no mask.
    auto from_bytes = [&](__m512i sums) {
        return _mm512_ternarylogic_epi32(packed(_mm512_and_si512(sums, write[0].keep), write[0]),
                                         packed(_mm512_and_si512(sums, write[1].keep), write[1]),
                                         packed(sums, write[2]), 0xFE);
    };
    const int64_t p = blend_run(h0, h1, dy, rows, blend, picks_for(3), to_bytes, from_bytes, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_fields_tail(h0, h1, dy[i], p, blend, pixels, layout, sources[i], outs[i]);
}

}  // namespace zel
