// SPDX-License-Identifier: Apache-2.0
// The reference implementation behind the differential tests; see oracle.h.
//
// Numerics follow the library's rules literally: real arithmetic in double
// precision with sums in the stated order, results kept in planes or kernels
// rounded to float, and every real-to-integer conversion truncating toward
// zero except the one rounding (add 0.5, truncate) in ycc_to_rgb.
#include "oracle/oracle.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

namespace oracle {

namespace {

using bytes = std::vector<unsigned char>;
using sbytes = std::vector<signed char>;
using floats = std::vector<float>;

// Computes the expected result of the image enhancement in plain steps, for tests to compare
// against. The entry points validate the request, and run_guarded turns allocation exceptions into
// a failure code around run_pipeline. There the bitmap is unpacked, and decide_scale chooses
// between enhancing the picture itself and enhancing a smaller copy whose signed difference is
// scaled back up and added to the source. enhance_image changes luma through the tone curve and
// the sharpening filter and carries chroma along. Calls share no mutable state, but a kernel has
// to be prepared before it is loaded.
const int long_side_limit = 1000;
// A picture whose short side is already below 3 is not reduced at all, because decide_scale caps 3
// / s at 1.
const double min_short_side = 3.0;

// ---------------------------------------------------------------- headers

uint32_t read_u32(const unsigned char* p) {
    // The casts come before the shifts: a top byte of 0x80 or more, left as int, would be shifted
    // into the sign bit. Reading byte by byte also puts no alignment demand on p.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Inverse of read_u32, least significant byte first. It writes 32-bit pixels and also patches
// header fields by their byte offset in img_proc_ex_2.
void write_u32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

// Widening precedes the negation because the lowest int32_t has no positive counterpart in 32
// bits: -2147483648 gives 2147483648 here.
int64_t magnitude(int32_t v) { return v < 0 ? -(int64_t)v : (int64_t)v; }

// Rounds a row's byte length up to a multiple of 4. Five pixels of 24 bits take 15 bytes, and (15
// + 3) / 4 * 4 = 16.
uint64_t stride_of(int bit_count, int64_t width) {
    return ((uint64_t)bit_count * (uint64_t)width / 8 + 3) / 4 * 4;
}

// The 12 extra bytes are the three 4-byte colour masks of a bit-field header. Header copies made
// with a smaller size would lose the masks that read_masks looks for.
size_t header_block_size(const BITMAPINFOHEADER* h) {
    return (size_t)h->biSize + (h->biCompression == BI_BITFIELDS ? 12 : 0);
}

// Returns 1 when the request is rejected.
int validate_request(const BITMAPINFOHEADER* h, const void* bits, const void* out_bits, int mode) {
    // The null test on h has to stay first, since the later checks read through it. Mode 1 is for
    // calls that write into the caller's buffer; mode 0 is for img_proc, which allocates its own
    // block and has no out_bits to test.
    if (h == nullptr) return 1;
    if (bits == nullptr) return 1;
    if (mode == 1 && out_bits == nullptr) return 1;
    if (h->biPlanes != 1) return 1;
    if (h->biCompression == ZEL_COMPRESSION_RGB) {
        if (h->biBitCount != 24 && h->biBitCount != 32) return 1;
    } else if (h->biCompression == BI_RGB) {
        if (mode == 1) {
            if (h->biBitCount != 24 && h->biBitCount != 32) return 1;
        } else {
            if (h->biBitCount != 24) return 1;
        }
    } else if (h->biCompression == BI_BITFIELDS) {
        // Bit fields are refused in mode 0, where the result block holds 40 header bytes with the
        // pixels directly behind them, leaving no place for masks.
        if (mode != 1 || h->biBitCount != 32) return 1;
    } else {
        return 1;
    }
    // The header is built for 40 bytes at least, and rows of negative length
    // cannot be converted.
    if (h->biSize < 40) return 1;
    // A negative height stays allowed and means rows stored top-down. A width or height of zero
    // passes as well and gives an empty picture.
    if (h->biWidth < 0) return 1;
    return 0;
}

// ---------------------------------------------------------------- pixels

struct mask_info {
    uint32_t mask[3];  // red, green, blue
    // Position of the mask's lowest set bit, while scale is 8 minus the field's width and so turns
    // negative for fields wider than 8 bits.
    int shift[3];
    int scale[3];
};

// Finds the lowest set bit and the length of the run that starts there. Mask 0xF800 gives shift 11
// and, with five bits, scale 3; mask 0x3FF00000 gives shift 20 and, with ten bits, scale -2. An
// empty mask gives shift 32, which must not be used on a 32-bit word, so both converters test for
// it first.
void analyse_mask(uint32_t mask, int* shift, int* scale) {
    int s = 32;
    for (int b = 0; b < 32; ++b) {
        if ((mask >> b) & 1u) {
            s = b;
            break;
        }
    }
    int width = 0;
    for (int b = s; b < 32; ++b) {
        if (((mask >> b) & 1u) == 0) break;
        ++width;
    }
    *shift = s;
    *scale = 8 - width;
}

// The masks are taken from byte 40 whatever biSize says, in the order red, green, blue. Call it
// for bit-field headers, as other headers need not have readable bytes there.
mask_info read_masks(const BITMAPINFOHEADER* h) {
    mask_info m;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(h);
    for (int c = 0; c < 3; ++c) {
        m.mask[c] = read_u32(p + 40 + 4 * c);
        analyse_mask(m.mask[c], &m.shift[c], &m.scale[c]);
    }
    return m;
}

// With mask 0xF800 a full field of 31 becomes 31 << 3 = 248, not 255, because the low bits are
// filled with zeros. With a ten-bit field, 1023 >> 2 = 255.
unsigned char field_to_channel(uint32_t word, uint32_t mask, int shift, int scale) {
    if (mask == 0) return 0;
    uint32_t v = (word & mask) >> shift;
    // A field of up to 8 bits fills the channel's top bits; of a wider field
    // the channel keeps the field's top 8 bits.
    if (scale >= 0) return (unsigned char)((v << scale) & 0xFFu);
    return (unsigned char)((v >> -scale) & 0xFFu);
}

// Reverse of field_to_channel, dropping low bits that do not fit: 200 in a five-bit field at bit
// 11 is 200 >> 3 = 25, stored as 25 << 11 = 0xC800. The final mask keeps the value out of
// neighbouring fields.
uint32_t channel_to_field(unsigned char ch, uint32_t mask, int shift, int scale) {
    if (mask == 0) return 0;
    uint32_t v = ch;
    if (scale >= 0) return ((v >> scale) << shift) & mask;
    return ((v << -scale) << shift) & mask;
}

// The stored row that holds picture row `row` (0 = top).
size_t stored_row(const BITMAPINFOHEADER* h, int64_t row) {
    // A positive height means the bottom row is stored first, so in a picture of 4 rows the top
    // one is stored row 3. With a negative height the row number is used unchanged.
    int64_t n = magnitude(h->biHeight);
    return (size_t)(h->biHeight > 0 ? n - 1 - row : row);
}

}  // namespace

// Brings the accepted formats to one layout, so that the later stages need not look at the header.
// The work buffer must hold 3 * width * rows bytes; row padding in the source is skipped because
// source rows advance by stride and work rows by width * 3.
int unpack_rows(const BITMAPINFOHEADER* h, const void* bits, unsigned char* work) {
    if (h->biBitCount != 24 && h->biBitCount != 32) return 1;
    const unsigned char* in = static_cast<const unsigned char*>(bits);
    int64_t width = h->biWidth;
    int64_t rows = magnitude(h->biHeight);
    uint64_t stride = stride_of(h->biBitCount, width);
    mask_info m = {};
    bool fields = h->biBitCount == 32 && h->biCompression == BI_BITFIELDS;
    if (fields) m = read_masks(h);
    for (int64_t r = 0; r < rows; ++r) {
        const unsigned char* row = in + stored_row(h, r) * stride;
        unsigned char* out = work + (size_t)r * (size_t)width * 3;
        for (int64_t x = 0; x < width; ++x) {
            unsigned char* px = out + x * 3;
            if (h->biBitCount == 24) {
                const unsigned char* s = row + x * 3;
                if (h->biCompression == ZEL_COMPRESSION_RGB) {
                    // ZEL_COMPRESSION_RGB at 24 bits stores red first, so the outer bytes change
                    // places. At 32 bits this format takes the same path as BI_RGB, with blue in
                    // the low byte.
                    px[0] = s[2];
                    px[1] = s[1];
                    px[2] = s[0];
                } else {
                    px[0] = s[0];
                    px[1] = s[1];
                    px[2] = s[2];
                }
            } else {
                uint32_t word = read_u32(row + x * 4);
                if (fields) {
                    // mask_info is ordered red, green, blue while the work pixel is blue, green,
                    // red, hence the crossed indices.
                    px[2] = field_to_channel(word, m.mask[0], m.shift[0], m.scale[0]);
                    px[1] = field_to_channel(word, m.mask[1], m.shift[1], m.scale[1]);
                    px[0] = field_to_channel(word, m.mask[2], m.shift[2], m.scale[2]);
                } else {
                    // The top byte of the word is ignored here, and pack_rows writes it back as
                    // zero.
                    px[0] = (unsigned char)(word & 0xFF);
                    px[1] = (unsigned char)((word >> 8) & 0xFF);
                    px[2] = (unsigned char)((word >> 16) & 0xFF);
                }
            }
        }
    }
    return 0;
}

// Mirror of unpack_rows and has to change together with it. It writes pixel bytes and leaves the
// padding at the end of a row as it finds it.
int pack_rows(void* bits, const BITMAPINFOHEADER* h, const unsigned char* work) {
    if (h->biBitCount != 24 && h->biBitCount != 32) return 1;
    unsigned char* out = static_cast<unsigned char*>(bits);
    int64_t width = h->biWidth;
    int64_t rows = magnitude(h->biHeight);
    uint64_t stride = stride_of(h->biBitCount, width);
    mask_info m = {};
    bool fields = h->biBitCount == 32 && h->biCompression == BI_BITFIELDS;
    if (fields) m = read_masks(h);
    for (int64_t r = 0; r < rows; ++r) {
        unsigned char* row = out + stored_row(h, r) * stride;
        const unsigned char* in = work + (size_t)r * (size_t)width * 3;
        for (int64_t x = 0; x < width; ++x) {
            const unsigned char* px = in + x * 3;
            if (h->biBitCount == 24) {
                unsigned char* d = row + x * 3;
                if (h->biCompression == ZEL_COMPRESSION_RGB) {
                    d[0] = px[2];
                    d[1] = px[1];
                    d[2] = px[0];
                } else {
                    d[0] = px[0];
                    d[1] = px[1];
                    d[2] = px[2];
                }
            } else {
                uint32_t word;
                if (fields) {
                    // The three fields are combined with OR, so word bits outside the masks come
                    // out as zero.
                    word = channel_to_field(px[2], m.mask[0], m.shift[0], m.scale[0]) |
                           channel_to_field(px[1], m.mask[1], m.shift[1], m.scale[1]) |
                           channel_to_field(px[0], m.mask[2], m.shift[2], m.scale[2]);
                } else {
                    word = (uint32_t)px[2] * 65536u + (uint32_t)px[1] * 256u + (uint32_t)px[0];
                }
                write_u32(row + x * 4, word);
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- colour

void rgb_to_ycc(const float bgr[3], float ycc[3]) {
    // The bracketing fixes the order of the additions, which can alter the last bits before the
    // rounding to float. The luma weights add up to 1, so grey 200 keeps luma 200. Chroma is
    // centred on 0 with no offset of 128; its weights add up to 0.0001, which leaves about 0.02
    // for that grey.
    double b = bgr[0], g = bgr[1], r = bgr[2];
    ycc[0] = (float)((0.2989 * r + 0.5866 * g) + 0.1145 * b);
    ycc[1] = (float)((-0.1687 * r + -0.3312 * g) + 0.5 * b);
    ycc[2] = (float)((0.5 * r + -0.4183 * g) + -0.0816 * b);
}

namespace {

// Adding 0.5 before the truncation rounds non-negative sums to the nearest integer: 99.6 becomes
// 100.1 and then 100. Sums below zero end at 0 through the clamp, so their rounding does not
// matter.
float to_byte_value(double sum) {
    int v = (int)(sum + 0.5);
    if (v > 255) v = 255;
    if (v < 0) v = 0;
    return (float)v;
}

}  // namespace

// The results are whole numbers from 0 to 255 held in floats, which lets enhance_image cast them
// to bytes without loss.
void ycc_to_rgb(const float ycc[3], float bgr[3]) {
    double y = ycc[0], cb = ycc[1], cr = ycc[2];
    double red = 1.4022 * cr + y;
    double green = (-0.3456 * cb + y) + (-0.7145 * cr);
    double blue = 1.771 * cb + y;
    bgr[0] = to_byte_value(blue);
    bgr[1] = to_byte_value(green);
    bgr[2] = to_byte_value(red);
}

// ---------------------------------------------------------------- tone curve

void build_tone_curve(float table[256]) {
    // Two power curves meet at 128, darkening values below it and brightening those above: 64 maps
    // to about 48.5 and 192 to about 207.4. Both loops have to run before the fixed entries are
    // stored, or they would overwrite them.
    for (int x = 0; x <= 128; ++x) table[x] = (float)(128.0 * std::pow(x / 128.0, 1.4));
    for (int x = 129; x <= 255; ++x)
        table[x] = (float)(255.0 - 127.0 * std::pow((255 - x) / 127.0, 1.4));
    // Entries held at slightly different values than the formula's rounding.
    table[1] = 0.143587f;
    table[2] = 0.378929f;
    table[3] = 0.668476f;
    table[5] = 1.366703f;
    table[6] = 1.764119f;
    table[7] = 2.189038f;
    table[9] = 3.112114f;
    table[10] = 3.60675f;
    table[12] = 4.655537f;
    table[14] = 5.776906f;
    table[15] = 6.362734f;
    table[16] = 6.964405f;
    table[22] = 10.876966f;
}

// Looks samples up without interpolation, so the fraction of a luma value is lost: 44.9 reads
// entry 44. The sample count is formed in 64 bits to keep width * height from overflowing int.
void apply_tone_curve(const float* src, float* dst, int width, int height) {
    float table[256];
    build_tone_curve(table);
    int64_t n = (int64_t)width * height;
    for (int64_t i = 0; i < n; ++i) {
        float s = src[i];
        int index;
        // Truncation toward zero, then clamping; the comparisons keep the
        // conversion inside the range of int.
        if (s >= 256.0f)
            index = 255;
        else if (s <= -1.0f)
            index = 0;
        else
            index = (int)s;
        if (index > 255) index = 255;
        if (index < 0) index = 0;
        dst[i] = table[index];
    }
}

// ---------------------------------------------------------------- kernels

namespace {

// 17 quadrants of 4x4 weights (row = vertical distance, column = horizontal
// distance), slot 0 the edge kernel, slots 1 to 16 the class kernels; then
// the stored sums of each slot, positive first.
// clang-format off
#define ZEL_ORACLE_CLASS_QUADRANT                                          \
    {{ 2.456095f,      -0.2381682f,    -4.325531e-02f, -1.052597e-04f},   \
     {-0.2381682f,     -0.271487f,     -1.407416e-02f, -2.941665e-05f},   \
     {-4.325531e-02f,  -1.407416e-02f, -3.711505e-04f, -6.035085e-07f},   \
     {-1.052597e-04f,  -2.941665e-05f, -6.035085e-07f, -8.18644e-10f}}

// Storing one quadrant is enough because window_sum indexes it by absolute distance. The centre
// weight is then used once, a weight on an axis twice and the others four times. Slots 1 to 16
// hold identical weights.
const float bank_quadrants[17][4][4] = {
    {{ 12.43398f,      -1.160911f,     -5.328772e-04f, -2.058012e-10f},
     {-1.160911f,      -0.126017f,     -2.977522e-05f, -1.008401e-11f},
     {-5.328772e-04f,  -2.977522e-05f, -4.144381e-09f, -1.120383e-15f},
     {-2.058012e-10f,  -1.008401e-11f, -1.120383e-15f, -2.55787e-22f}},
    ZEL_ORACLE_CLASS_QUADRANT, ZEL_ORACLE_CLASS_QUADRANT, ZEL_ORACLE_CLASS_QUADRANT,
    ZEL_ORACLE_CLASS_QUADRANT, ZEL_ORACLE_CLASS_QUADRANT, ZEL_ORACLE_CLASS_QUADRANT,
    ZEL_ORACLE_CLASS_QUADRANT, ZEL_ORACLE_CLASS_QUADRANT, ZEL_ORACLE_CLASS_QUADRANT,
    ZEL_ORACLE_CLASS_QUADRANT, ZEL_ORACLE_CLASS_QUADRANT, ZEL_ORACLE_CLASS_QUADRANT,
    ZEL_ORACLE_CLASS_QUADRANT, ZEL_ORACLE_CLASS_QUADRANT, ZEL_ORACLE_CLASS_QUADRANT,
    ZEL_ORACLE_CLASS_QUADRANT,
};
#undef ZEL_ORACLE_CLASS_QUADRANT

// These are the sums over the whole 7x7 window, not over the stored quadrant, and sharpen_plane
// scales with them. A change to the weights above has to be carried over here by hand.
const float bank_sums[17][2] = {
    {12.433979f, -5.15008f},
    {2.456095f, -2.326381f}, {2.456095f, -2.326381f}, {2.456095f, -2.326381f},
    {2.456095f, -2.326381f}, {2.456095f, -2.326381f}, {2.456095f, -2.326381f},
    {2.456095f, -2.326381f}, {2.456095f, -2.326381f}, {2.456095f, -2.326381f},
    {2.456095f, -2.326381f}, {2.456095f, -2.326381f}, {2.456095f, -2.326381f},
    {2.456095f, -2.326381f}, {2.456095f, -2.326381f}, {2.456095f, -2.326381f},
    {2.456095f, -2.326381f},
};
// clang-format on

}  // namespace

// Has to run before kernel_load, which takes its loop limits from the half sizes set here. A half
// size of 4 includes the centre, so the window reaches 3 samples to either side.
void kernel_prepare(kernel* k) {
    k->negative_sum = 0.0f;
    k->positive_sum = 0.0f;
    k->half_width = 4;
    k->half_height = 4;
    std::memset(k->rows, 0, sizeof k->rows);
}

// Type 10 selects slot 0 and ignores group and flag. Otherwise flag picks a block of 8, group a
// block of 4 and type the slot inside it: type 3, group 1, flag 1 gives 1 + 8 + 4 + 3 = 16.
int kernel_load(kernel* k, int type, int group, int flag) {
    int slot;
    if (type == 10) {
        slot = 0;
    } else if (type >= 0 && type <= 3 && (group == 0 || group == 1)) {
        slot = 1 + 8 * (flag != 0 ? 1 : 0) + 4 * group + type;
    } else {
        // The return value is 0 here too, so a caller cannot tell an unknown selection from a
        // loaded one.
        return 0;
    }
    for (int a = 0; a < k->half_height; ++a)
        for (int b = 0; b < k->half_width; ++b) k->rows[a][b] = bank_quadrants[slot][a][b];
    k->negative_sum = bank_sums[slot][1];
    k->positive_sum = bank_sums[slot][0];
    return 0;
}

// ---------------------------------------------------------------- filter

int edge_class(int edge_value) {
    // Classes go by distance from the neutral value 128, in either direction: 159 is 31 away and
    // class 0, 160 is 32 away and class 1, and both 0 and 255 are class 3.
    const int bounds[4] = {0, 32, 64, 96};
    int d = std::abs(edge_value - 128);
    if (d < bounds[1]) return 0;
    if (d < bounds[2]) return 1;
    if (d < bounds[3]) return 2;
    return 3;
}

namespace {

// The 7x7 window sum around (i, j): rows top to bottom, columns left to
// right, samples outside the padded plane counting as 0.0.
double window_sum(const float* input, int pw, int ph, int i, int j, const kernel& k) {
    // The traversal order is part of the result, since floating-point sums depend on it. Outside
    // samples still take part as 0.0, and the weights are not rescaled to make up for them.
    double acc = 0.0;
    for (int y = i - (k.half_height - 1); y <= i + (k.half_height - 1); ++y) {
        for (int x = j - (k.half_width - 1); x <= j + (k.half_width - 1); ++x) {
            double s = 0.0;
            if (y >= 0 && y < ph && x >= 0 && x < pw) s = input[(size_t)y * pw + x];
            acc += s * (double)k.rows[std::abs(i - y)][std::abs(j - x)];
        }
    }
    return acc;
}

}  // namespace

// Works on a copy padded by 4 samples, finds an edge value for each sample, then adds a filter
// response chosen by edge class. The picture's own samples see replicated border values and no
// zeros, because the window reaches 3 samples and the border is 4 wide.
void sharpen_plane(float* plane, int width, int height, int* edge_values) {
    if (width <= 0 || height <= 0) return;
    const int pw = width + 8;
    const int ph = height + 8;
    floats input((size_t)pw * ph);
    floats output((size_t)pw * ph);
    for (int y = 0; y < ph; ++y) {
        // Clamping repeats the outermost row, and the next loop does the same for columns. With
        // height 10, padded rows 0 to 4 copy row 0 and rows 13 to 17 copy row 9.
        int r = std::min(std::max(y - 4, 0), height - 1);
        for (int x = 0; x < pw; ++x) {
            int c = std::min(std::max(x - 4, 0), width - 1);
            input[(size_t)y * pw + x] = plane[(size_t)r * width + c];
        }
    }

    // Edge map over the whole padded plane.
    kernel edge;
    kernel_prepare(&edge);
    kernel_load(&edge, 10, 0, 0);
    // Takes whichever sum has the larger magnitude, 12.433979 for this kernel. Dividing by twice
    // that maps a lone 255 on black to 127.5, which becomes 127 + 128 = 255, the top of the range.
    double s = std::fabs(edge.positive_sum) > std::fabs(edge.negative_sum) ? edge.positive_sum
                                                                           : edge.negative_sum;
    double scale = 1.0 / (2.0 * s);
    std::vector<int> edges((size_t)pw * ph);
    for (int i = 0; i < ph; ++i) {
        for (int j = 0; j < pw; ++j) {
            double response = window_sum(input.data(), pw, ph, i, j, edge);
            // Truncation toward zero happens before 128 is added, so a scaled response of -0.9
            // still gives 128. A flat area does not give 128, as the weights do not cancel: flat
            // 100 gives about 29.3 and so 157.
            int e = (int)(response * scale) + 128;
            if (e < 0) e = 0;
            if (e > 255) e = 255;
            edges[(size_t)i * pw + j] = e;
        }
    }

    // Filtering by edge class.
    kernel classes[4];
    for (int c = 0; c < 4; ++c) {
        kernel_prepare(&classes[c]);
        kernel_load(&classes[c], c, 0, 0);
    }
    // The common divisor is the largest positive sum of classes 1 to 3; class 0 is not consulted.
    double n = classes[1].positive_sum;
    if (classes[2].positive_sum > n) n = classes[2].positive_sum;
    if (classes[3].positive_sum > n) n = classes[3].positive_sum;
    for (int i = 0; i < ph; ++i) {
        for (int j = 0; j < pw; ++j) {
            size_t index = (size_t)i * pw + j;
            float x = input[index];
            // Samples at or above 255 pass through unfiltered, though their edge value has already
            // been computed.
            if (x >= 255.0f) {
                output[index] = x;
                continue;
            }
            const kernel& k = classes[edge_class(edges[index])];
            double acc = window_sum(input.data(), pw, ph, i, j, k);
            // Results go to a separate plane so that later windows still read unfiltered samples.
            // They may leave 0..255, which ycc_to_rgb clamps later. A flat area is lifted as well:
            // 100 becomes about 105.3.
            output[index] = (float)((double)x + acc / n);
        }
    }

    // Drops the border again. The caller's plane is overwritten here, at the very end, after the
    // filter has finished with the padded copy.
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            size_t index = (size_t)(r + 4) * pw + (c + 4);
            plane[(size_t)r * width + c] = output[index];
            if (edge_values != nullptr) edge_values[(size_t)r * width + c] = edges[index];
        }
    }
}

// ---------------------------------------------------------------- enhancement

int enhance_image(const unsigned char* src, unsigned char* dst, int width, int height,
                  int filter_flag) {
    // Splits the picture into planes so that the tone curve and the filter see luma alone. Chroma
    // is kept from the original pixels and joined to the new luma afterwards.
    size_t n = (size_t)width * (size_t)height;
    floats y(n), cb(n), cr(n), toned(n);
    for (size_t i = 0; i < n; ++i) {
        float bgr[3] = {(float)src[3 * i], (float)src[3 * i + 1], (float)src[3 * i + 2]};
        float ycc[3];
        rgb_to_ycc(bgr, ycc);
        y[i] = ycc[0];
        cb[i] = ycc[1];
        cr[i] = ycc[2];
    }
    apply_tone_curve(y.data(), toned.data(), width, height);
    // Sharpening works on the toned plane, so this order matters. Any filter_flag other than 1
    // leaves the tone curve as the sole change.
    if (filter_flag == 1) sharpen_plane(toned.data(), width, height, nullptr);
    for (size_t i = 0; i < n; ++i) {
        float ycc[3] = {toned[i], cb[i], cr[i]};
        float bgr[3];
        ycc_to_rgb(ycc, bgr);
        dst[3 * i] = (unsigned char)bgr[0];
        dst[3 * i + 1] = (unsigned char)bgr[1];
        dst[3 * i + 2] = (unsigned char)bgr[2];
    }
    return 0;
}

// ---------------------------------------------------------------- resampling

namespace {

// Shared by bytes and signed details, so both follow one rounding rule. Target positions are
// divided by the size ratio: going from 1000 to 2000 columns, column 3 maps to 1.5 and mixes
// columns 1 and 2 equally.
template <typename Sample>
void resample(const Sample* src, int sw, int sh, Sample* dst, int dw, int dh) {
    if (dw <= 0 || dh <= 0) return;
    double x_ratio = (double)dw / (double)sw;
    double y_ratio = (double)dh / (double)sh;
    for (int i = 0; i < dh; ++i) {
        for (int j = 0; j < dw; ++j) {
            Sample* out = dst + 3 * ((size_t)i * dw + j);
            // Equal sizes are copied directly, bypassing the position arithmetic.
            if (sw == dw && sh == dh) {
                const Sample* in = src + 3 * ((size_t)i * sw + j);
                for (int k = 0; k < 3; ++k) out[k] = in[k];
                continue;
            }
            double fx = j / x_ratio;
            int ix = (int)fx;
            double dx = fx - ix;
            double fy = i / y_ratio;
            int iy = (int)fy;
            double dy = fy - iy;
            const Sample* a = src + 3 * ((size_t)iy * sw + ix);
            // Interpolation needs both the right and the lower neighbour. If either is missing,
            // the upper left sample is copied, so the last source row and column are not blended
            // even along the direction that has a neighbour.
            if (ix + 1 < sw && iy + 1 < sh) {
                const Sample* b = src + 3 * ((size_t)iy * sw + ix + 1);
                const Sample* c = src + 3 * ((size_t)(iy + 1) * sw + ix);
                const Sample* d = src + 3 * ((size_t)(iy + 1) * sw + ix + 1);
                for (int k = 0; k < 3; ++k) {
                    double v = ((double)a[k] * (1 - dx) + (double)b[k] * dx) * (1 - dy) +
                               ((double)c[k] * (1 - dx) + (double)d[k] * dx) * dy;
                    // Going through int truncates toward zero, which shrinks signed details of
                    // either sign: 1.5 becomes 1 and -1.5 becomes -1.
                    out[k] = (Sample)(int)v;
                }
            } else {
                for (int k = 0; k < 3; ++k) out[k] = a[k];
            }
        }
    }
}

}  // namespace

void resample_image(const unsigned char* src, int sw, int sh, unsigned char* dst, int dw, int dh) {
    resample(src, sw, sh, dst, dw, dh);
}

void resample_detail(const signed char* src, int sw, int sh, signed char* dst, int dw, int dh) {
    resample(src, sw, sh, dst, dw, dh);
}

void make_detail(const unsigned char* plain, const unsigned char* enhanced, signed char* detail,
                 int width, int height) {
    size_t n = 3 * (size_t)width * (size_t)height;
    for (size_t i = 0; i < n; ++i) {
        int d = (int)enhanced[i] - (int)plain[i];
        // A difference of two bytes spans -255..255, so strong changes are cut: 250 against 100 is
        // 150 and is stored as 127.
        if (d > 127) d = 127;
        if (d < -128) d = -128;
        detail[i] = (signed char)d;
    }
}

void apply_detail(const unsigned char* src, const signed char* detail, unsigned char* dst,
                  int width, int height) {
    size_t n = 3 * (size_t)width * (size_t)height;
    for (size_t i = 0; i < n; ++i) {
        // The sum is formed in int, as 200 + 100 would wrap in a byte; here it is clamped to 255.
        int v = (int)src[i] + (int)detail[i];
        if (v < 0) v = 0;
        if (v > 255) v = 255;
        dst[i] = (unsigned char)v;
    }
}

// ---------------------------------------------------------------- pipeline

scale_plan decide_scale(int64_t width, int64_t height) {
    // Limits the long side to 1000 unless that would push the short side below 3. A 4000 x 3000
    // picture gets factor 0.25 and becomes 1000 x 750. For 5000 x 10, factor 0.2 would leave 2
    // rows, so 3 / 10 = 0.3 is used and gives 1500 x 3.
    int64_t l = width > height ? width : height;
    int64_t s = width > height ? height : width;
    double e = l <= long_side_limit ? 1.0 : (double)long_side_limit / (double)l;
    scale_plan plan;
    plan.filter_flag = e >= 0.0 ? 1 : 0;
    double f;
    // An empty picture keeps factor 1, which also avoids dividing by zero below.
    if (s == 0) {
        f = 1.0;
    } else if ((double)s * e >= min_short_side) {
        f = e;
    } else {
        f = min_short_side / (double)s;
        // The cap prevents enlargement: 5000 x 2 would ask for factor 1.5 and stays at full size
        // instead, long side over the limit or not.
        if (f > 1.0) f = 1.0;
    }
    plan.factor = f;
    plan.width = (int)((double)width * f);
    plan.height = (int)((double)height * f);
    plan.reduced = plan.width != width || plan.height != height;
    return plan;
}

namespace {

// Throws std::bad_alloc for a size beyond the address space, as an allocation
// failure of that size would fail.
size_t block_size(uint64_t n) {
    if (n > (uint64_t)std::numeric_limits<size_t>::max()) throw std::bad_alloc();
    return (size_t)n;
}

int run_pipeline(const BITMAPINFOHEADER* h, const void* bits, BITMAPINFOHEADER* out_header,
                 void* out_bits) {
    int64_t w = magnitude(h->biWidth);
    int64_t ht = magnitude(h->biHeight);
    // Even two dimensions of 2^31 give 3 * 2^62, which still fits into 64 bits, so the product can
    // be range-checked before it is narrowed.
    size_t n = block_size(3 * (uint64_t)w * (uint64_t)ht);
    bytes result(n);
    bytes source(n);
    unpack_rows(h, bits, source.data());
    scale_plan plan = decide_scale(w, ht);
    // An unreduced picture is enhanced directly. Otherwise the small copy yields a detail image,
    // and adding its enlargement to the source keeps the source's own fine structure.
    if (!plan.reduced) {
        enhance_image(source.data(), result.data(), (int)w, (int)ht, 1);
    } else {
        size_t rn = 3 * (size_t)plan.width * (size_t)plan.height;
        bytes reduced(rn);
        resample_image(source.data(), (int)w, (int)ht, reduced.data(), plan.width, plan.height);
        bytes reduced_enhanced(rn);
        enhance_image(reduced.data(), reduced_enhanced.data(), plan.width, plan.height,
                      plan.filter_flag);
        sbytes reduced_detail(rn);
        make_detail(reduced.data(), reduced_enhanced.data(), reduced_detail.data(), plan.width,
                    plan.height);
        sbytes full_detail(n);
        resample_detail(reduced_detail.data(), plan.width, plan.height, full_detail.data(), (int)w,
                        (int)ht);
        apply_detail(source.data(), full_detail.data(), result.data(), (int)w, (int)ht);
    }
    // Caller memory is first written here, after the last allocation, so an allocation failure
    // leaves both outputs untouched. memmove allows out_header to be h itself, and the source has
    // been unpacked by now, so out_bits may equal bits.
    if (out_header != nullptr) std::memmove(out_header, h, header_block_size(h));
    pack_rows(out_bits, h, result.data());
    return 0;
}

int run_guarded(const BITMAPINFOHEADER* h, const void* bits, BITMAPINFOHEADER* out_header,
                void* out_bits) {
    // A vector reports an impossible size as length_error and exhausted memory as bad_alloc; both
    // become 1. Other exceptions pass through to the caller.
    try {
        return run_pipeline(h, bits, out_header, out_bits);
    } catch (const std::bad_alloc&) {
        return 1;
    } catch (const std::length_error&) {
        return 1;
    }
}

}  // namespace

void* img_proc(const BITMAPINFOHEADER* header, const void* bits) {
    if (validate_request(header, bits, nullptr, 0) != 0) return nullptr;
    int64_t w = magnitude(header->biWidth);
    int64_t h = magnitude(header->biHeight);
    // Reserves the larger of 3 * w + 60 and the stride per row. At 32 bits the stride wins for
    // wide rows: 100 pixels need 400 bytes against 360. The pixels are still packed at the plain
    // stride, so reserved bytes may stay unwritten.
    uint64_t row = 3 * (uint64_t)w + 60;
    uint64_t stride = stride_of(header->biBitCount, w);
    if (stride > row) row = stride;
    // 40 + h * row stays far below 2^64 for 32-bit dimensions.
    uint64_t size = 40 + (uint64_t)h * row;
    if (size > (uint64_t)std::numeric_limits<size_t>::max()) return nullptr;
    unsigned char* block = static_cast<unsigned char*>(std::malloc((size_t)size));
    if (block == nullptr) return nullptr;
    std::memcpy(block, header, 40);
    // The header is already in the block, so no out_header is passed. On failure the block is
    // freed here; on success it belongs to the caller.
    if (run_guarded(header, bits, nullptr, block + 40) != 0) {
        std::free(block);
        return nullptr;
    }
    return block;
}

int img_proc_ex(const BITMAPINFOHEADER* header, const void* bits, BITMAPINFOHEADER* out_header,
                void* out_bits) {
    if (validate_request(header, bits, out_bits, 1) != 0) return 0;
    // run_guarded reports success as 0 while this interface reports it as 1, hence the inversion.
    return run_guarded(header, bits, out_header, out_bits) == 0 ? 1 : 0;
}

int img_proc_ex_2(const BITMAPINFOHEADER* header, const void* bits, const RECT* rect,
                  BITMAPINFOHEADER* out_header, void* out_bits) {
    if (validate_request(header, bits, out_bits, 1) != 0) return 0;
    if (rect == nullptr) return 0;
    if (rect->left > rect->right) return 0;
    if (rect->bottom < rect->top) return 0;
    // The rectangle must lie wholly inside the bitmap.
    if (rect->left < 0 || rect->top < 0) return 0;
    // An empty rectangle, such as left equal to right, passes. With all edges checked against the
    // bitmap, the subtractions below cannot overflow.
    if ((int64_t)rect->right > magnitude(header->biWidth)) return 0;
    if ((int64_t)rect->bottom > magnitude(header->biHeight)) return 0;

    int32_t w = rect->right - rect->left;
    int32_t h = rect->bottom - rect->top;
    int bit_count = header->biBitCount;
    uint64_t row_length = stride_of(bit_count, w);
    uint64_t src_stride = stride_of(bit_count, magnitude(header->biWidth));
    uint64_t x_offset = (uint64_t)bit_count * (uint64_t)rect->left / 8;

    std::vector<unsigned char> cut_header(header_block_size(header));
    // The extra byte keeps the buffer non-empty for an empty rectangle. The vector starts zeroed,
    // so row padding in the cut-out is zero.
    std::vector<unsigned char> cut_bits((size_t)(row_length * (uint64_t)h) + 1);
    std::memcpy(cut_header.data(), header, cut_header.size());
    // Offsets 4, 8 and 20 are biWidth, biHeight and biSizeImage. The other fields, and any masks,
    // stay as copied from the source header, and out_header later receives this changed version.
    write_u32(cut_header.data() + 4, (uint32_t)w);
    // The cut-out keeps the source's stored row order, and its header says so.
    write_u32(cut_header.data() + 8, (uint32_t)(header->biHeight < 0 ? -h : h));
    write_u32(cut_header.data() + 20, (uint32_t)(row_length * (uint64_t)h));
    const unsigned char* src = static_cast<const unsigned char*>(bits);
    size_t pixel_bytes = (size_t)w * (size_t)bit_count / 8;
    // rect->top counts stored rows from the start of bits. In a bottom-up bitmap, top 0 therefore
    // means the lowest row of the picture.
    for (int32_t k = 0; k < h; ++k)
        std::memcpy(cut_bits.data() + row_length * (uint64_t)k,
                    src + src_stride * (uint64_t)(rect->top + k) + x_offset, pixel_bytes);

    const BITMAPINFOHEADER* cut = reinterpret_cast<const BITMAPINFOHEADER*>(cut_header.data());
    return run_guarded(cut, cut_bits.data(), out_header, out_bits) == 0 ? 1 : 0;
}

}  // namespace oracle
