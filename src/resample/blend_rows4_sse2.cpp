// SSE2 kernels that add the enlarged detail to rows of 4-byte pixels in
// place: the same products and sums as the scalar code, four pixels a step.
// SSE2 has no byte shuffle, so the detail is computed slot by slot: slot j is
// the j-th colour byte of a pixel (for bit fields, channel j), whose samples
// 3p + j of four pixels are read two doubles a vector. Each slot's byte is
// taken out of the pixel words by shifts and a mask, the sums are clamped by
// saturating packs, and the bytes are put back by shifts and a mask.
#include <emmintrin.h>

#include "pixels/pixels.h"
#include "resample/resample.h"

namespace zel {

namespace {

// A move within 32-bit lanes: ((lane << up) >> down) & keep. A count of 32
// or more leaves nothing.
struct lane_move {
    __m128i up, down, keep;
};

lane_move lane_move_for(int32_t shift, uint32_t keep) {
    const int32_t up = shift > 0 ? shift : 0, down = shift < 0 ? -shift : 0;
    return {_mm_cvtsi32_si128(up > 32 ? 32 : up), _mm_cvtsi32_si128(down > 32 ? 32 : down),
            _mm_set1_epi32((int)keep)};
}

inline __m128i moved(__m128i lanes, const lane_move& m) {
    return _mm_and_si128(_mm_srl_epi32(_mm_sll_epi32(lanes, m.up), m.down), m.keep);
}

// How each slot's byte leaves a pixel word (to bits 0..7 of its lane) and
// returns to it.
struct slot_moves {
    lane_move in[3], out[3];
};

// Samples 3p + j of the pixels p, p + 1 of a row.
inline __m128d slot_pair(const double* h, int64_t p, int j) {
    return _mm_loadh_pd(_mm_load_sd(h + 3 * p + j), h + 3 * p + 3 + j);
}

// The vector part of a run: four pixels a step, the detail samples of each
// block loaded once for every row of the run. Returns the first pixel left
// to the scalar tail.
int64_t blend_run(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                  const slot_moves& moves, const unsigned char* const* sources, unsigned char* const* outs) {
    __m128d keep[detail_run_limit], weight[detail_run_limit];
    for (int64_t i = 0; i < rows; ++i) {
        keep[i] = _mm_set1_pd(1.0 - dy[i]);
        weight[i] = _mm_set1_pd(dy[i]);
    }
    const __m128i zero = _mm_setzero_si128();
    int64_t p = 0;
    for (; 3 * (p + 4) <= blend; p += 4) {
        __m128d a[3][2], b[3][2];
        for (int j = 0; j < 3; ++j)
            for (int half = 0; half < 2; ++half) {
                a[j][half] = slot_pair(h0, p + 2 * half, j);
                b[j][half] = slot_pair(h1, p + 2 * half, j);
            }
        for (int64_t i = 0; i < rows; ++i) {
            const __m128i words = _mm_loadu_si128((const __m128i*)(sources[i] + 4 * p));
            __m128i sum[3];
            for (int j = 0; j < 3; ++j) {
                __m128i detail[2];
                for (int half = 0; half < 2; ++half)
                    detail[half] = _mm_cvttpd_epi32(
                        _mm_add_pd(_mm_mul_pd(a[j][half], keep[i]), _mm_mul_pd(b[j][half], weight[i])));
                sum[j] = _mm_add_epi32(moved(words, moves.in[j]), _mm_unpacklo_epi64(detail[0], detail[1]));
            }
            // Sums lie within -128..382: the packs clamp them to 0..255,
            // slot 0 | slot 1 | slot 2 | slot 2, four bytes each.
            const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum[0], sum[1]), _mm_packs_epi32(sum[2], sum[2]));
            const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
            const __m128i result = _mm_or_si128(
                moved(_mm_unpacklo_epi16(low, zero), moves.out[0]),
                _mm_or_si128(moved(_mm_unpackhi_epi16(low, zero), moves.out[1]),
                             moved(_mm_unpacklo_epi16(high, zero), moves.out[2])));
            _mm_storeu_si128((__m128i*)(outs[i] + 4 * p), result);
        }
    }
    return p;
}

}  // namespace

void blend_apply_rows4_sse2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                            int64_t pixels, int zero_byte, const unsigned char* const* sources,
                            unsigned char* const* outs) {
    // Colour byte j is byte j of the word below the zero byte, j + 1 above.
    slot_moves moves;
    for (int j = 0; j < 3; ++j) {
        const int byte = j < zero_byte ? j : j + 1;
        moves.in[j] = lane_move_for(-8 * byte, 0xFFu);
        moves.out[j] = lane_move_for(8 * byte, 0xFFu << (8 * byte));
    }
    const int64_t p = blend_run(h0, h1, dy, rows, blend, moves, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_rows4_tail(h0, h1, dy[i], p, blend, pixels, zero_byte, sources[i], outs[i]);
}

void blend_apply_fields_sse2(const double* h0, const double* h1, const double* dy, int64_t rows, int64_t blend,
                             int64_t pixels, const mask_layout* layout, const unsigned char* const* sources,
                             unsigned char* const* outs) {
    // Channel j moves by `up` to byte j of an unpacked lane: by up - 8 j to
    // bits 0..7, and back by 8 j - up.
    slot_moves moves;
    for (int j = 0; j < 3; ++j) {
        const field_shift f = field_shift_of(layout, j);
        moves.in[j] = lane_move_for(f.up - 8 * j, f.unpacked >> (8 * j));
        moves.out[j] = lane_move_for(8 * j - f.up, f.packed);
    }
    const int64_t p = blend_run(h0, h1, dy, rows, blend, moves, sources, outs);
    for (int64_t i = 0; i < rows; ++i)
        blend_apply_fields_tail(h0, h1, dy[i], p, blend, pixels, layout, sources[i], outs[i]);
}

}  // namespace zel
