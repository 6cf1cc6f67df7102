// AVX2 kernels that add the enlarged detail to rows of 4-byte pixels in
// place: the same products and sums as the scalar code, eight pixels (24
// colour samples) a step. The truncated detail samples are narrowed to
// signed bytes and moved to the colour bytes by a dword permute and a byte
// shuffle; the byte written as 0 takes neither the source byte nor a detail
// sample. Bit-field pixels are unpacked to such bytes and packed back by one
// shift and one mask a channel on the way.
#include <immintrin.h>

#include "pixels/pixels.h"
#include "resample/resample.h"

namespace zel {

namespace {

// Where the detail bytes of eight pixels go: after a dword permute puts the
// samples of pixels 0..3 in the low 128-bit lane and those of pixels 4..7 in
// the high one, a byte shuffle moves each lane's twelve samples to the
// colour bytes of its four pixels (the zero byte takes 0), and `colour`
// keeps the colour bytes of eight pixels.
struct byte_places {
    __m256i spread, colour;
};

byte_places places_for(int zero_byte) {
    alignas(16) signed char shuffle[16], keep[16];
    for (int p = 0; p < 4; ++p)
        for (int b = 0, j = 0; b < 4; ++b) {
            keep[4 * p + b] = b == zero_byte ? 0 : -1;
            shuffle[4 * p + b] = b == zero_byte ? -1 : (signed char)(3 * p + j++);
        }
    return {_mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)shuffle)),
            _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)keep))};
}

// Eight pixels (their bytes, 0 in the zero byte) with the detail samples
// from `a` (h0) and `b` (h1) added to their colour bytes. The truncated
// samples lie within -128..127, so they narrow to signed bytes without
// saturating; a byte plus a signed detail byte, clamped to 0..255, is the
// byte with the positive part added and the negative part taken away, both
// saturating.
inline __m256i blend_eight(__m256i pixels, const __m256d a[6], const __m256d b[6], __m256d keep, __m256d weight,
                           __m256i spread) {
    __m128i detail[6];
    for (int q = 0; q < 6; ++q)
        detail[q] = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(a[q], keep), _mm256_mul_pd(b[q], weight)));
    const __m128i first = _mm_packs_epi16(_mm_packs_epi32(detail[0], detail[1]), _mm_packs_epi32(detail[2], detail[3]));
    const __m128i last = _mm_packs_epi32(detail[4], detail[5]);
    // Samples 0..15 | 16..23 as dwords 0..3 | 4, 5; dwords 0, 1, 2 | 3, 4, 5
    // are pixels 0..3 | 4..7.
    const __m256i samples = _mm256_set_m128i(_mm_packs_epi16(last, last), first);
    const __m256i lanes = _mm256_permutevar8x32_epi32(samples, _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0));
    const __m256i bytes = _mm256_shuffle_epi8(lanes, spread);
    const __m256i up = _mm256_max_epi8(bytes, _mm256_setzero_si256());
    const __m256i down = _mm256_sub_epi8(up, bytes);
    return _mm256_subs_epu8(_mm256_adds_epu8(pixels, up), down);
}

// The three channels of bit-field pixels, each moved by one shift and one
// mask. `Up` has bit j set when channel j moves up on unpacking (and so
// down on packing): the direction of each shift is fixed at compile time.
template <int Up>
struct field_shifts {
    __m256i count[3], unpacked[3], packed[3];

    explicit field_shifts(const mask_layout* layout) {
        for (int j = 0; j < 3; ++j) {
            const field_shift f = field_shift_of(layout, j);
            count[j] = _mm256_set1_epi32(f.up < 0 ? -f.up : f.up);
            unpacked[j] = _mm256_set1_epi32((int)f.unpacked);
            packed[j] = _mm256_set1_epi32((int)f.packed);
        }
    }
    static __m256i moved(__m256i v, __m256i count, bool up) {
        return up ? _mm256_sllv_epi32(v, count) : _mm256_srlv_epi32(v, count);
    }
    __m256i to_bytes(__m256i words) const {
        auto field = [&](int j) {
            return _mm256_and_si256(moved(words, count[j], (Up >> j) & 1), unpacked[j]);
        };
        return _mm256_or_si256(field(0), _mm256_or_si256(field(1), field(2)));
    }
    __m256i from_bytes(__m256i sums) const {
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
            // than the hardware prefetcher follows: fetch a few lines ahead.
            if ((p & 15) == 0) _mm_prefetch((const char*)(sources[i] + 4 * p + 256), _MM_HINT_T0);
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

template <int Up>
void blend_fields_run(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                      int64_t pixels, const mask_layout* layout, const unsigned char* const* sources,
                      unsigned char* const* outs) {
    const field_shifts<Up> shifts(layout);
    auto to_bytes = [&](__m256i words) { return shifts.to_bytes(words); };
    auto from_bytes = [&](__m256i sums) { return shifts.from_bytes(sums); };
    const int64_t p = blend_run(h0, h1, dy, rows, blend, places_for(3).spread, to_bytes, from_bytes, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_fields_tail(h0, h1, dy[i], p, blend, pixels, layout, sources[i], outs[i]);
}

}  // namespace

void blend_apply_fields_avx2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                             int64_t pixels, const mask_layout* layout, const unsigned char* const* sources,
                             unsigned char* const* outs) {
    // Unpacked pixels are words of blue, green, red and a 0 byte on top.
    int up = 0;
    for (int j = 0; j < 3; ++j)
        if (field_shift_of(layout, j).up >= 0) up |= 1 << j;
    typedef void (*run)(const double*, const double*, const double*, int64_t, int64_t, int64_t,
                        const mask_layout*, const unsigned char* const*, unsigned char* const*);
    static const run runs[8] = {blend_fields_run<0>, blend_fields_run<1>, blend_fields_run<2>, blend_fields_run<3>,
                                blend_fields_run<4>, blend_fields_run<5>, blend_fields_run<6>, blend_fields_run<7>};
    runs[up](h0, h1, dy, rows, blend, pixels, layout, sources, outs);
}

}  // namespace zel
