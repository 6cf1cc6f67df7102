// SPDX-License-Identifier: Apache-2.0
#include "fuzz_input.h"

#include <cstring>

#include "fuzz_sanitizer.h"

namespace zf {

namespace {

// Reads little-endian values at fixed offsets and yields 0 for bytes past the end, so an input of
// any length, even an empty one, decodes to something definite.
struct reader {
    const uint8_t* data;
    size_t size;
    uint8_t u8(size_t at) const { return at < size ? data[at] : 0; }
    uint16_t u16(size_t at) const { return (uint16_t)(u8(at) | (u8(at + 1) << 8)); }
    uint32_t u32(size_t at) const {
        return (uint32_t)u8(at) | ((uint32_t)u8(at + 1) << 8) | ((uint32_t)u8(at + 2) << 16) |
               ((uint32_t)u8(at + 3) << 24);
    }
};

int32_t clamp32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// Lowest run of set bits of a mask, as a mask of its own.
uint32_t lowest_run(uint32_t mask) {
    // Without this return the search below would find no set bit and shift by 32 or more, which is
    // undefined.
    if (mask == 0) return 0;
    uint32_t run = 0;
    int bit = 0;
    while (!(mask & (1u << bit))) ++bit;
    // The run ends at the first clear bit: 0x00FF0F00 gives 0x00000F00. The bound on bit stops a
    // run that reaches bit 31.
    while (bit < 32 && (mask & (1u << bit))) {
        run |= 1u << bit;
        ++bit;
    }
    return run;
}

// Cases 0, 1 and 3 are formats that both modes of accepted allow, 2 and 4 pass in mode 1 alone,
// and 5 is refused by both. The last two take a raw bit count, with a raw compression or one of
// the known codes.
void choose_format(const reader& in, BITMAPINFOHEADER* h) {
    static const uint32_t codes[3] = {BI_RGB, BI_BITFIELDS, ZEL_COMPRESSION_RGB};
    switch (in.u8(0) % 8) {
        case 0: h->biBitCount = 24; h->biCompression = BI_RGB; break;
        case 1: h->biBitCount = 24; h->biCompression = ZEL_COMPRESSION_RGB; break;
        case 2: h->biBitCount = 32; h->biCompression = BI_RGB; break;
        case 3: h->biBitCount = 32; h->biCompression = ZEL_COMPRESSION_RGB; break;
        case 4: h->biBitCount = 32; h->biCompression = BI_BITFIELDS; break;
        case 5: h->biBitCount = 24; h->biCompression = BI_BITFIELDS; break;
        case 6: h->biBitCount = in.u16(46); h->biCompression = in.u32(48); break;
        default: h->biBitCount = in.u16(46); h->biCompression = codes[in.u32(48) % 3]; break;
    }
}

// Picks a size class from byte 3 and the sign of the height from bit 0 of byte 8; the raw class
// brings its own sign and so returns early.
void choose_shape(const reader& in, BITMAPINFOHEADER* h) {
    const uint32_t a = in.u16(4), b = in.u16(6);
    const uint8_t flags = in.u8(8);
    int64_t w = 0, rows = 0;
    switch (in.u8(3) % 8) {
        case 0:
        case 1:
        case 2: w = a % 65; rows = b % 65; break;
        case 3: w = 1 + a % 256; rows = 1 + b % 256; break;
        case 4:
        case 5: {
            const int64_t shorter = 1 + b % 32;
            // The longer side lies between 1001 and max_pixels / shorter, so the product stays
            // within max_pixels. The modulus must stay positive, which requires max_pixels / 32 to
            // exceed 1000.
            const int64_t longer = 1001 + a % ((int64_t)max_pixels / shorter - 1000);
            w = in.u8(3) % 8 == 4 ? longer : shorter;
            rows = in.u8(3) % 8 == 4 ? shorter : longer;
            break;
        }
        case 6: {
            // Gives 995 to 1006 on the long side, so sizes fall on both sides of 1000.
            const int64_t longer = 995 + a % 12, shorter = 1 + b % 8;
            w = (flags & 8) ? shorter : longer;
            rows = (flags & 8) ? longer : shorter;
            break;
        }
        default:
            h->biWidth = (int32_t)in.u32(38);
            h->biHeight = (int32_t)in.u32(42);
            return;
    }
    h->biWidth = (int32_t)w;
    h->biHeight = (flags & 1) ? -(int32_t)rows : (int32_t)rows;
}

// Modes 0 and 1 give a rectangle inside the bitmap, mode 2 raw coordinates, and mode 3 an inside
// rectangle with one edge pushed out or two edges swapped.
RECT choose_rect(const reader& in, const BITMAPINFOHEADER& h) {
    const uint32_t v0 = in.u32(22), v1 = in.u32(26), v2 = in.u32(30), v3 = in.u32(34);
    const int mode = in.u8(21) % 4;
    RECT r;
    if (mode == 2) {
        r.left = (int32_t)v0;
        r.top = (int32_t)v1;
        r.right = (int32_t)v2;
        r.bottom = (int32_t)v3;
        return r;
    }
    // Inside the bitmap; a raw header may have a negative width, which no
    // rectangle fits.
    const int64_t width = h.biWidth > 0 ? h.biWidth : 0;
    const int64_t rows = (int64_t)abs_height(h.biHeight) > INT32_MAX ? INT32_MAX
                                                                     : (int64_t)abs_height(h.biHeight);
    // The + 1 in each modulus lets an edge lie on the border and lets the rectangle be empty. With
    // width 10, v0 = 25 and v1 = 20, left is 25 % 11 = 3 and right is 3 + 20 % 8 = 7.
    int64_t left = (int64_t)(v0 % (uint64_t)(width + 1));
    int64_t right = left + (int64_t)(v1 % (uint64_t)(width - left + 1));
    int64_t top = (int64_t)(v2 % (uint64_t)(rows + 1));
    int64_t bottom = top + (int64_t)(v3 % (uint64_t)(rows - top + 1));
    if (mode == 3) {
        const int64_t by = 1 + (v0 >> 24) % 8;
        switch ((v1 >> 24) % 6) {
            case 0: left = -by; break;
            case 1: top = -by; break;
            case 2: right = width + by; break;
            case 3: bottom = rows + by; break;
            case 4: {
                const int64_t t = left;
                // Adding by, which is at least 1, keeps left greater than right even when the
                // rectangle was empty.
                left = right + by;
                right = t;
                break;
            }
            default: {
                const int64_t t = top;
                top = bottom + by;
                bottom = t;
                break;
            }
        }
    }
    // With a raw header, width + by can exceed the 32-bit range and is clamped, so the verdict has
    // to come from rect_inside on the final values, not from the mode.
    r.left = clamp32(left);
    r.top = clamp32(top);
    r.right = clamp32(right);
    r.bottom = clamp32(bottom);
    return r;
}

}  // namespace

// Lays out guard, data and guard in one allocation, so data is a valid pointer even for size 0.
// The guards are filled before they are poisoned, because filling them is itself a write. Release
// the block with free_guarded.
guarded_block make_guarded(size_t size, unsigned char fill) {
    guarded_block b;
    b.base = static_cast<unsigned char*>(std::malloc(size + 2 * guard_size));
    ZF_CHECK(b.base != nullptr, "out of memory in the harness");
    b.data = b.base + guard_size;
    b.size = size;
    b.fill = fill;
    std::memset(b.base, 0x5C, guard_size);
    std::memset(b.data, fill, size);
    std::memset(b.data + size, 0x5C, guard_size);
    ZF_POISON(b.base, guard_size);
    ZF_POISON(b.data + size, guard_size);
    return b;
}

bool guards_intact(const guarded_block& b) {
    // The guards have to be readable for the comparison and are poisoned again afterwards, so the
    // block can stay in use.
    ZF_UNPOISON(b.base, guard_size);
    ZF_UNPOISON(b.data + b.size, guard_size);
    bool ok = true;
    for (size_t i = 0; i < guard_size; ++i)
        if (b.base[i] != 0x5C || b.data[b.size + i] != 0x5C) ok = false;
    ZF_POISON(b.base, guard_size);
    ZF_POISON(b.data + b.size, guard_size);
    return ok;
}

bool untouched(const guarded_block& b) {
    for (size_t i = 0; i < b.size; ++i)
        if (b.data[i] != b.fill) return false;
    return true;
}

void free_guarded(guarded_block& b) {
    if (!b.base) return;
    // The whole block is unpoisoned before it goes back to the heap. Clearing the pointers below
    // makes a second call return at once.
    ZF_UNPOISON(b.base, b.size + 2 * guard_size);
    std::free(b.base);
    b.base = b.data = nullptr;
}

unsigned char* alloc_exact(size_t size) {
    unsigned char* p = static_cast<unsigned char*>(std::malloc(size));
    // malloc(0) may return null, so a size of 0 falls back to one byte and the caller still gets a
    // pointer it can pass on and free.
    if (!p && size == 0) p = static_cast<unsigned char*>(std::malloc(1));
    ZF_CHECK(p != nullptr, "out of memory in the harness");
    return p;
}

// Rounds the pixel bytes of a row up to a multiple of 4: 24 bits at width 5 gives 15, then 18 / 4
// * 4 = 16.
uint64_t stride_of(unsigned bit_count, uint64_t width) {
    return ((uint64_t)bit_count * width / 8 + 3) / 4 * 4;
}

uint64_t abs_height(int32_t height) {
    // Widening before the negation matters for INT32_MIN, whose magnitude 2147483648 does not fit
    // in int32_t.
    return height < 0 ? (uint64_t)(-(int64_t)height) : (uint64_t)height;
}

size_t header_block_size(const BITMAPINFOHEADER& h) {
    // biSize can be below 40 here, but the full 40-byte structure is copied into the block, hence
    // the minimum. A BI_BITFIELDS header with biSize 40 takes 52 bytes.
    return (size_t)(h.biSize < 40 ? 40 : h.biSize) + (h.biCompression == BI_BITFIELDS ? 12 : 0);
}

// The harnesses' own statement of which headers must succeed: mode 0 for ZEL_img_proc, mode 1 for
// the two other calls. A width or height of 0 is accepted.
bool accepted(const BITMAPINFOHEADER& h, int mode) {
    if (h.biPlanes != 1 || h.biSize < 40 || h.biWidth < 0) return false;
    switch (h.biCompression) {
        case ZEL_COMPRESSION_RGB: return h.biBitCount == 24 || h.biBitCount == 32;
        case BI_RGB: return h.biBitCount == 24 || (mode == 1 && h.biBitCount == 32);
        case BI_BITFIELDS: return mode == 1 && h.biBitCount == 32;
        default: return false;
    }
}

bool rect_inside(const BITMAPINFOHEADER& h, const RECT& r) {
    if (h.biWidth < 0) return false;
    // Edges may coincide, so an empty rectangle counts as inside, even on the far border. The
    // earlier comparisons ensure that bottom is not negative before it is cast to unsigned.
    return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom &&
           (int64_t)r.right <= (int64_t)h.biWidth && (uint64_t)(int64_t)r.bottom <= abs_height(h.biHeight);
}

BITMAPINFOHEADER request::header() const {
    BITMAPINFOHEADER h;
    // Copies from header_mem, so call it before free_request.
    std::memcpy(&h, header_mem, sizeof h);
    return h;
}

// Turns the leading bytes into a header, a rectangle and flags, and the rest into pixel bytes. It
// returns false before the first allocation, so free_request is due only after true.
bool decode_request(const uint8_t* data, size_t size, request* out) {
    const reader in = {data, size};
    BITMAPINFOHEADER h;
    std::memset(&h, 0, sizeof h);
    // Half of the byte values give the usual 40; the others give 0 to 127, which covers headers
    // that are too short as well as longer ones.
    h.biSize = in.u8(1) < 128 ? 40u : (uint32_t)(in.u8(1) - 128);
    h.biPlanes = in.u8(2) < 240 ? 1 : (uint16_t)(in.u8(2) - 240);
    choose_format(in, &h);
    choose_shape(in, &h);
    h.biXPelsPerMeter = 3780;
    h.biYPelsPerMeter = 3780;
    h.biClrUsed = in.u8(9);
    h.biClrImportant = in.u8(13);

    const uint64_t width = h.biWidth < 0 ? (uint64_t)(-(int64_t)h.biWidth) : (uint64_t)h.biWidth;
    const uint64_t rows = abs_height(h.biHeight);
    const uint64_t stride = stride_of(h.biBitCount, width);
    // The order matters: stride * rows is evaluated only once both sides are known to be small,
    // because a raw bit count of 65535 with huge sides would overflow 64 bits.
    const bool small = width <= max_pixels && rows <= max_pixels && width * rows <= max_pixels &&
                       stride * rows <= max_bits_bytes;
    h.biSizeImage = small ? (uint32_t)(stride * rows) : in.u32(38);
    // An acceptable header this large would need real pixel memory, so the input is dropped. A
    // large header that is refused stays, with one byte of bits.
    if (!small && (accepted(h, 0) || accepted(h, 1))) return false;

    request& r = *out;
    r.header_block.assign(header_block_size(h), 0);
    for (size_t i = sizeof h; i < r.header_block.size(); ++i)
        r.header_block[i] = (unsigned char)(0xB0 + i);  // bytes behind the 40-byte header
    std::memcpy(r.header_block.data(), &h, sizeof h);
    // The masks overwrite the pattern at offset 40, whatever biSize says. They are raw input, so
    // they may be zero, overlap or have gaps.
    if (h.biCompression == BI_BITFIELDS) {
        const uint32_t masks[3] = {in.u32(9), in.u32(13), in.u32(17)};
        std::memcpy(r.header_block.data() + 40, masks, sizeof masks);
    }
    r.header_mem = alloc_exact(r.header_block.size());
    std::memcpy(r.header_mem, r.header_block.data(), r.header_block.size());

    // ops points into the caller's input and is not owned by the request.
    r.ops = size > preamble_size ? data + preamble_size : nullptr;
    r.ops_size = size > preamble_size ? size - preamble_size : 0;
    r.bits_tiny = !small;
    r.bits_size = small ? (size_t)(stride * rows) : 1;
    r.bits = alloc_exact(r.bits_size);
    // The remaining input repeats over the bitmap; without any, a fixed pattern starting 11, 48,
    // 85 is used.
    for (size_t i = 0; i < r.bits_size; ++i)
        r.bits[i] = r.ops_size ? r.ops[i % r.ops_size] : (unsigned char)(i * 37 + 11);
    r.bits_copy.assign(r.bits, r.bits + r.bits_size);

    r.rect = choose_rect(in, h);
    r.top_down = h.biHeight < 0;
    r.null_out_header = (in.u8(8) & 2) != 0;
    r.in_place = (in.u8(8) & 4) != 0;
    return true;
}

void free_request(request* r) {
    std::free(r->header_mem);
    std::free(r->bits);
    r->header_mem = nullptr;
    r->bits = nullptr;
}

bool bits_unchanged(const request& r) {
    // The size test comes first because the data pointer of an empty vector may be null.
    return r.bits_size == 0 || std::memcmp(r.bits, r.bits_copy.data(), r.bits_size) == 0;
}

void check_written_pixels(const BITMAPINFOHEADER& h, const unsigned char* header_block,
                          const unsigned char* bits) {
    if (h.biBitCount != 32) return;
    uint32_t keep = 0x00FFFFFFu;
    if (h.biCompression == BI_BITFIELDS) {
        uint32_t masks[3];
        std::memcpy(masks, header_block + 40, sizeof masks);
        // Just the lowest run of each mask counts as its channel field, so mask bits above a gap
        // must be 0 in the output.
        keep = lowest_run(masks[0]) | lowest_run(masks[1]) | lowest_run(masks[2]);
    }
    // A 32-bit row has no filler, so pixel i sits at byte 4 * i across row ends.
    const uint64_t words = (uint64_t)h.biWidth * abs_height(h.biHeight);
    for (uint64_t i = 0; i < words; ++i) {
        uint32_t word;
        std::memcpy(&word, bits + 4 * i, 4);
        ZF_CHECK((word & ~keep) == 0, "a 32-bit pixel has bits set outside its channel fields");
    }
}

// Needs an accepted header and a rectangle that passed rect_inside, since neither is checked here.
// The caller frees bits.
cut_out make_cut_out(const request& r) {
    const BITMAPINFOHEADER h = r.header();
    const uint64_t w = (uint64_t)((int64_t)r.rect.right - r.rect.left);
    const uint64_t rows = (uint64_t)((int64_t)r.rect.bottom - r.rect.top);
    const uint64_t bytes_per_pixel = h.biBitCount / 8;
    const uint64_t length = stride_of(h.biBitCount, w);
    const uint64_t source_stride = stride_of(h.biBitCount, (uint64_t)h.biWidth);
    cut_out c;
    c.header_block = r.header_block;
    BITMAPINFOHEADER ch;
    std::memcpy(&ch, c.header_block.data(), sizeof ch);
    ch.biWidth = (int32_t)w;
    // The sign of the height is kept, and top counts rows in storage order for either sign.
    ch.biHeight = h.biHeight < 0 ? -(int32_t)rows : (int32_t)rows;
    ch.biSizeImage = (uint32_t)(length * rows);
    std::memcpy(c.header_block.data(), &ch, sizeof ch);
    c.bits_size = (size_t)(length * rows);
    c.bits = alloc_exact(c.bits_size);
    std::memset(c.bits, 0, c.bits_size);
    // At 24 bits and width 10 the source stride is 32, so left 2 and top 1 start copying at byte
    // 32 + 6 = 38. Filler in the copy stays 0.
    for (uint64_t k = 0; k < rows; ++k)
        std::memcpy(c.bits + length * k,
                    r.bits + source_stride * ((uint64_t)r.rect.top + k) + bytes_per_pixel * (uint64_t)r.rect.left,
                    (size_t)(w * bytes_per_pixel));
    return c;
}

}  // namespace zf
