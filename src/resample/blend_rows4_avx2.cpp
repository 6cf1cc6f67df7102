// AVX2 kernels that add the enlarged detail to rows of 4-byte pixels in
// place: the same products and sums as the scalar code, eight pixels (24
// colour samples) a step. The pixels are widened to 16-bit words, the
// truncated detail samples narrowed to words and moved to the words of the
// colour bytes by a byte shuffle; the byte written as 0 takes neither the
// source byte nor a detail sample. Bit-field pixels are unpacked to such
// bytes and packed back by per-lane shifts on the way.
#include <immintrin.h>

#include "pixels/pixels.h"
#include "resample/resample.h"

namespace zel {

namespace {

// Where the detail goes in pixels widened to 16-bit words, a 128-bit lane
// holding two pixels: `place` moves detail samples 0..5 of the lane to the
// words of the colour bytes (the zero byte's word takes 0), and `colour`
// keeps the colour bytes of eight pixels.
struct word_places {
    __m256i place, colour;
};

word_places places_for(int zero_byte) {
    alignas(16) signed char shuffle[16], keep[16];
    for (int p = 0; p < 4; ++p)
        for (int b = 0; b < 4; ++b) keep[4 * p + b] = b == zero_byte ? 0 : -1;
    for (int p = 0; p < 2; ++p)
        for (int b = 0, j = 0; b < 4; ++b) {
            const int w = 4 * p + b;
            if (b == zero_byte) {
                shuffle[2 * w] = shuffle[2 * w + 1] = -1;
                continue;
            }
            shuffle[2 * w] = (signed char)(2 * (3 * p + j));
            shuffle[2 * w + 1] = (signed char)(2 * (3 * p + j) + 1);
            ++j;
        }
    return {_mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)shuffle)),
            _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)keep))};
}

// Eight pixels (their bytes, 0 in the zero byte) with the detail samples
// from `a` (h0) and `b` (h1) added to their colour bytes. The pixels are
// widened to words within 128-bit lanes, pixels 0, 1 | 4, 5 in one vector and
// 2, 3 | 6, 7 in the other, and the detail samples are laid out to match,
// so that the final pack gives the pixels in order.
inline __m256i blend_eight(__m256i pixels, const __m256d a[6], const __m256d b[6], __m256d keep, __m256d weight,
                           __m256i place) {
    __m128i detail[6];
    for (int q = 0; q < 6; ++q)
        detail[q] = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(a[q], keep), _mm256_mul_pd(b[q], weight)));
    // As words (they lie within -128..127), samples 0..7 | 12..19 and, after
    // the byte shifts, 6..11 | 18..23: each lane's first six words are the
    // samples of its two pixels.
    const __m256i low =
        _mm256_packs_epi32(_mm256_set_m128i(detail[3], detail[0]), _mm256_set_m128i(detail[4], detail[1]));
    const __m256i rest = _mm256_set_m128i(detail[5], detail[2]);
    const __m256i high = _mm256_alignr_epi8(_mm256_packs_epi32(rest, rest), low, 12);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i outer = _mm256_add_epi16(_mm256_unpacklo_epi8(pixels, zero), _mm256_shuffle_epi8(low, place));
    const __m256i inner = _mm256_add_epi16(_mm256_unpackhi_epi8(pixels, zero), _mm256_shuffle_epi8(high, place));
    // Sums lie within -128..382: saturating to unsigned bytes clamps them to
    // 0..255.
    return _mm256_packus_epi16(outer, inner);
}

// Byte j (0 blue, 1 green, 2 red) of a lane of unpacked pixels is
// ((word >> right) << left) & keep, and its field in a packed word is
// ((lane & keep) >> right) << left. The window of bits that field_move
// reads or writes lies within the mask's lowest run of set bits, so the mask
// itself need not be applied: an empty mask keeps nothing when unpacking and
// shifts everything out (by 32) when packing.
struct field_vectors {
    __m256i right, left, keep;
};

field_vectors unpacking(const mask_layout* layout, int j) {
    const field_move m = field_reading(layout, 2 - j);
    return {_mm256_set1_epi32(m.right), _mm256_set1_epi32(m.left + 8 * j),
            _mm256_set1_epi32(m.mask ? (int)(0xFFu << (8 * j)) : 0)};
}

field_vectors packing(const mask_layout* layout, int j) {
    const field_move m = field_writing(layout, 2 - j);
    return {_mm256_set1_epi32(m.mask ? m.right + 8 * j : 32), _mm256_set1_epi32(m.left),
            _mm256_set1_epi32((int)(0xFFu << (8 * j)))};
}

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
                  __m256i place, ToBytes to_bytes, FromBytes from_bytes, const unsigned char* const* sources,
                  unsigned char* const* outs) {
    int64_t p = 0;
    for (; 3 * (p + 8) <= blend; p += 8) {
        __m256d a[6], b[6];
        load_detail(h0 + 3 * p, h1 + 3 * p, a, b);
        for (int64_t i = 0; i < rows; ++i) {
            const __m256d keep = _mm256_set1_pd(1.0 - dy[i]), weight = _mm256_set1_pd(dy[i]);
            // Up to eight source rows are read side by side, more streams
            // than the hardware prefetcher follows: fetch a few lines ahead.
            if ((p & 15) == 0) _mm_prefetch((const char*)(sources[i] + 4 * p + 256), _MM_HINT_T0);
            const __m256i in = to_bytes(_mm256_loadu_si256((const __m256i*)(sources[i] + 4 * p)));
            _mm256_storeu_si256((__m256i*)(outs[i] + 4 * p), from_bytes(blend_eight(in, a, b, keep, weight, place)));
        }
    }
    return p;
}

}  // namespace

void blend_apply_rows4_avx2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                            int64_t pixels, int zero_byte, const unsigned char* const* sources,
                            unsigned char* const* outs) {
    const word_places places = places_for(zero_byte);
    auto colour_only = [&](__m256i pixels8) { return _mm256_and_si256(pixels8, places.colour); };
    auto as_finished = [](__m256i v) { return v; };
    const int64_t p = blend_run(h0, h1, dy, rows, blend, places.place, colour_only, as_finished, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_rows4_tail(h0, h1, dy[i], p, blend, pixels, zero_byte, sources[i], outs[i]);
}

void blend_apply_fields_avx2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                             int64_t pixels, const mask_layout* layout, const unsigned char* const* sources,
                             unsigned char* const* outs) {
    // Unpacked pixels are words of blue, green, red and a 0 byte on top.
    const field_vectors read[3] = {unpacking(layout, 0), unpacking(layout, 1), unpacking(layout, 2)};
    const field_vectors write[3] = {packing(layout, 0), packing(layout, 1), packing(layout, 2)};
    auto to_bytes = [&](__m256i words) {
        auto unpacked = [&](const field_vectors& f) {
            return _mm256_and_si256(_mm256_sllv_epi32(_mm256_srlv_epi32(words, f.right), f.left), f.keep);
        };
        return _mm256_or_si256(unpacked(read[0]), _mm256_or_si256(unpacked(read[1]), unpacked(read[2])));
    };
    auto from_bytes = [&](__m256i sums) {
        auto packed = [&](__m256i lanes, const field_vectors& f) {
            return _mm256_sllv_epi32(_mm256_srlv_epi32(lanes, f.right), f.left);
        };
        // The top byte of every sum word is 0, so red needs no mask.
        return _mm256_or_si256(
            packed(_mm256_and_si256(sums, write[0].keep), write[0]),
            _mm256_or_si256(packed(_mm256_and_si256(sums, write[1].keep), write[1]), packed(sums, write[2])));
    };
    const int64_t p = blend_run(h0, h1, dy, rows, blend, places_for(3).place, to_bytes, from_bytes, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_fields_tail(h0, h1, dy[i], p, blend, pixels, layout, sources[i], outs[i]);
}

}  // namespace zel
