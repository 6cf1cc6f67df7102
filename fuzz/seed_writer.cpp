// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpus: one file per named request, in the input layout of
// fuzz_input.h, into <folder>/<target>/ for each target of the four functions
// (the band API's target starts from the rectangle target's corpus).
//
//   zel_fuzz_seeds fuzz/corpus
//
// The named seeds of the checked-in corpus come from here; rerun it after a
// change of the layout. The other files (named by their hash) are fuzzer finds
// that reached new code, merged in with libFuzzer's -merge=1:
//
//   build/fuzz/fuzz/<target> -merge=1 fuzz/corpus/<target> build/fuzz/runs/<target>/corpus
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zel.h"

namespace {

// These numbers are written to the files as they are, so they have to agree with the reader of the
// layout, and renumbering them changes what existing corpus files mean.
enum format_sel : uint8_t { bgr24 = 0, rgb24 = 1, bgrx32 = 2, zel32 = 3, fields32 = 4, fields24 = 5, raw = 6, raw_bits = 7 };
enum shape_sel : uint8_t { small = 0, medium = 3, wide = 4, tall = 5, near_limit = 6, raw_size = 7 };
enum flag_bits : uint8_t { top_down = 1, no_out_header = 2, in_place = 4, vertical = 8 };

// One request before encoding. The defaults give a valid starting point, so an entry in seeds()
// sets just the fields it is about.
struct seed {
    std::string name;
    uint8_t format = bgr24;
    uint8_t size_sel = 0;
    uint8_t planes_sel = 0;
    uint8_t shape = small;
    // What these mean depends on `shape`. Going by the seed names, small takes them as they are,
    // medium adds 1 (199 by 149 is 200x150), and wide makes the width 1001 + a and the height b +
    // 1, so 64535 and 0 give 65536x1.
    uint16_t a = 17, b = 11;
    uint8_t flags = 0;
    uint32_t masks[3] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu};
    uint8_t rect_mode = 0;
    uint32_t rect[4] = {3, 9, 2, 6};
    int32_t raw_width = 0, raw_height = 0;
    uint16_t raw_bit_count = 24;
    uint32_t raw_compression = 0;
    size_t pixel_bytes = 96;
};

void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back((uint8_t)x);
    v.push_back((uint8_t)(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back((uint8_t)(x >> (8 * i)));
}

// Writes every field, used or not, so each one has a fixed offset: 52 bytes of fields, then the
// pixel bytes, 148 in all by default. The order of the calls is the file layout.
std::vector<uint8_t> encode(const seed& s, uint32_t salt) {
    std::vector<uint8_t> v;
    v.push_back(s.format);
    v.push_back(s.size_sel);
    v.push_back(s.planes_sel);
    v.push_back(s.shape);
    put16(v, s.a);
    put16(v, s.b);
    v.push_back(s.flags);
    for (uint32_t m : s.masks) put32(v, m);
    v.push_back(s.rect_mode);
    for (uint32_t r : s.rect) put32(v, r);
    put32(v, (uint32_t)s.raw_width);
    put32(v, (uint32_t)s.raw_height);
    put16(v, s.raw_bit_count);
    put32(v, s.raw_compression);
    // A xorshift generator, repeatable from run to run. A state of 0 would stay 0 for good; the
    // salts are small counts, so the XOR cannot give it.
    uint32_t state = 2463534242u ^ salt;
    for (size_t i = 0; i < s.pixel_bytes; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        v.push_back((uint8_t)(state >> 11));
    }
    return v;
}

std::vector<seed> seeds() {
    std::vector<seed> out;
    // Takes a copy, so the code below can go on changing the same `s` and add it again. Fields
    // that are not set anew carry over from the seed before.
    auto add = [&](seed s) { out.push_back(s); };
    const struct {
        const char* name;
        uint8_t format;
    } formats[] = {{"bgr24", bgr24}, {"rgb24", rgb24}, {"bgrx32", bgrx32}, {"zel32", zel32}, {"fields32", fields32}};
    for (const auto& f : formats) {
        seed s;
        s.format = f.format;
        s.name = std::string(f.name) + "-17x11";
        add(s);
        s.name = std::string(f.name) + "-13x9-top-down";
        s.a = 13;
        s.b = 9;
        s.flags = top_down;
        add(s);
        s.name = std::string(f.name) + "-1001x4-reduced";
        s.shape = wide;
        s.a = 0;
        s.b = 3;
        s.flags = 0;
        add(s);
        // `a` is still 0 from the wide seed above. For tall the two swap roles, going by the name:
        // 1001 + 0 rows of 4 + 1 pixels.
        s.name = std::string(f.name) + "-5x1001-reduced-top-down";
        s.shape = tall;
        s.b = 4;
        s.flags = top_down;
        add(s);
    }
    seed s;
    s = seed{};
    s.name = "fields32-565";
    s.format = fields32;
    s.masks[0] = 0xF800;
    s.masks[1] = 0x07E0;
    s.masks[2] = 0x001F;
    add(s);
    s.name = "fields32-10-bit-fields";
    s.masks[0] = 0x3FF00000;
    s.masks[1] = 0x000FFC00;
    s.masks[2] = 0x000003FF;
    add(s);
    // The first mask has two separate runs of bits, the second is empty and the third reaches the
    // top bit.
    s.name = "fields32-gap-zero-top";
    s.masks[0] = 0x00F0F000;
    s.masks[1] = 0;
    s.masks[2] = 0xF8000000;
    add(s);
    // The first mask overlaps both others. The second has just the outermost two bits and the
    // third has the 30 between them.
    s.name = "fields32-full-word";
    s.masks[0] = 0xFFFFFFFF;
    s.masks[1] = 0x80000001;
    s.masks[2] = 0x7FFFFFFE;
    add(s);

    s = seed{};
    s.name = "bgr24-200x150-medium";
    s.shape = medium;
    s.a = 199;
    s.b = 149;
    add(s);
    // This seed and the next differ by one in `a`, 5 and 6, and by their names lie on either side
    // of a limit: 1000x3 and 1001x3.
    s.name = "bgr24-1000x3-limit";
    s.shape = near_limit;
    s.a = 5;
    s.b = 2;
    add(s);
    s.name = "bgr24-1001x3-full-path";
    s.a = 6;
    add(s);
    s.name = "rgb24-1001x4-limit-reduced";
    s.format = rgb24;
    s.b = 3;
    add(s);
    s.name = "zel32-8x1006-limit-vertical";
    s.format = zel32;
    s.a = 11;
    s.b = 7;
    s.flags = vertical | top_down;
    add(s);
    s.name = "bgr24-8191x8-wide";
    s.format = bgr24;
    s.shape = wide;
    s.a = 7190;
    s.b = 7;
    s.flags = 0;
    add(s);
    s.name = "bgr24-65536x1-wide";
    s.a = 64535;
    s.b = 0;
    add(s);

    s = seed{};
    s.name = "zero-width";
    s.a = 0;
    add(s);
    s.name = "zero-height";
    s.a = 17;
    s.b = 0;
    add(s);
    // `b` is still 0 from the zero-height seed, so clearing `a` makes both sides zero.
    s.name = "zero-both-top-down";
    s.a = 0;
    s.flags = top_down;
    add(s);

    s = seed{};
    s.name = "no-output-header";
    s.flags = no_out_header;
    add(s);
    s.name = "in-place";
    s.flags = in_place;
    add(s);
    s.name = "in-place-fields32-top-down";
    s.format = fields32;
    s.flags = in_place | top_down;
    add(s);
    s.name = "in-place-1001x6-reduced";
    s.format = bgr24;
    s.shape = wide;
    s.a = 0;
    s.b = 5;
    s.flags = in_place;
    add(s);

    s = seed{};
    s.name = "header-size-0";
    // The names give the header size as the selector less 128, so 128 + 124 = 252 still fits the
    // byte. In the same way the plane selectors below count from 240, and 242 stands for 2.
    s.size_sel = 128;
    add(s);
    s.name = "header-size-39";
    s.size_sel = 128 + 39;
    add(s);
    s.name = "header-size-41";
    s.size_sel = 128 + 41;
    add(s);
    s.name = "header-size-124-fields32";
    s.size_sel = 128 + 124;
    s.format = fields32;
    add(s);
    // Puts the header size and format back, so the next two seeds differ from the default in their
    // planes alone.
    s = seed{};
    s.name = "planes-0";
    s.planes_sel = 240;
    add(s);
    s.name = "planes-2";
    s.planes_sel = 242;
    add(s);

    // Bit counts and compressions outside the plain formats, written to the raw fields of the
    // layout.
    const struct {
        const char* name;
        uint8_t format;
        uint16_t bits;
        uint32_t compression;
    } odd[] = {{"bits-16-bitfields", raw, 16, BI_BITFIELDS}, {"bits-8-rgb", raw, 8, BI_RGB},
               {"bits-48-rgb", raw, 48, BI_RGB},        {"bits-0-zel", raw, 0, ZEL_COMPRESSION_RGB},
               {"rle8", raw, 8, 1},                     {"rle4", raw, 4, 2},
               {"compression-4", raw, 24, 4},           {"compression-5", raw, 32, 5},
               {"compression-6", raw, 32, 6},           {"compression-10001", raw, 24, 0x10001},
               {"fields24", fields24, 24, 0},           {"bits-1-choice", raw_bits, 1, 0}};
    for (const auto& o : odd) {
        s = seed{};
        s.name = o.name;
        s.format = o.format;
        s.raw_bit_count = o.bits;
        s.raw_compression = o.compression;
        add(s);
    }

    // Sizes given as full 32-bit values, for negative and extreme numbers that `a` and `b` cannot
    // hold.
    const struct {
        const char* name;
        uint8_t format;
        int32_t width, height;
    } raws[] = {{"width-negative", bgr24, -5, 7},
                {"width-int-min", bgr24, INT32_MIN, INT32_MIN},
                {"width-int-min-zel32", zel32, INT32_MIN, 3},
                {"huge-rejected-rle", raw, 100000, -100000},
                {"raw-12x-12", fields32, 12, -12},
                {"raw-zero-int-min-rejected", raw, 0, INT32_MIN}};
    for (const auto& r : raws) {
        s = seed{};
        s.name = r.name;
        s.format = r.format;
        s.shape = raw_size;
        s.raw_width = r.width;
        s.raw_height = r.height;
        s.raw_bit_count = 8;
        s.raw_compression = 1;
        add(s);
    }

    for (int k = 0; k < 6; ++k) {
        static const char* kinds[6] = {"rect-left-out", "rect-top-out", "rect-right-out",
                                       "rect-bottom-out", "rect-inverted-x", "rect-inverted-y"};
        s = seed{};
        s.name = kinds[k];
        s.rect_mode = 3;
        // The top byte of the second word carries the case number and the low bytes keep the
        // defaults 3 and 9. For k = 2 the words are 0x02000003 and 0x02000009.
        s.rect[0] = 3u | (2u << 24);
        s.rect[1] = 9u | ((uint32_t)k << 24);
        add(s);
    }
    // Signed edges against the default 17 by 11 picture: 17 is its right edge and 18 lies past it.
    // In rect-raw-wrapping the right edge less the left one comes to 1 in 32-bit arithmetic,
    // though the rectangle is inverted.
    const struct {
        const char* name;
        int32_t l, t, r, b;
    } rects[] = {{"rect-raw-inside", 1, 2, 9, 7},         {"rect-raw-empty-edge", 17, 0, 17, 11},
                 {"rect-raw-past-edge", 18, 0, 18, 11},  {"rect-raw-extremes", INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX},
                 {"rect-raw-wrapping", INT32_MAX, 0, INT32_MIN, 11}, {"rect-raw-whole", 0, 0, 17, 11}};
    for (const auto& r : rects) {
        s = seed{};
        s.name = r.name;
        s.rect_mode = 2;
        s.rect[0] = (uint32_t)r.l;
        s.rect[1] = (uint32_t)r.t;
        s.rect[2] = (uint32_t)r.r;
        s.rect[3] = (uint32_t)r.b;
        add(s);
    }
    s = seed{};
    s.name = "rect-in-1001x8-reduced";
    s.shape = wide;
    s.a = 0;
    s.b = 7;
    s.rect_mode = 2;
    s.rect[0] = 0;
    s.rect[1] = 0;
    s.rect[2] = 1001;
    s.rect[3] = 8;
    add(s);
    // The size, shape and rectangle mode carry over from the seed above.
    s.name = "rect-in-1001x8-top-down-part";
    s.flags = top_down;
    s.format = zel32;
    s.rect[0] = 5;
    s.rect[1] = 1;
    s.rect[2] = 1001;
    s.rect[3] = 7;
    add(s);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const char* targets[] = {"fuzz_img_proc", "fuzz_img_proc_ex", "fuzz_img_proc_ex_2", "fuzz_release"};
    const std::vector<seed> all = seeds();
    for (const char* target : targets) {
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / target;
        std::filesystem::create_directories(dir);
        // Restarts for each target, so a seed has the same bytes in all four folders. The salt is
        // the seed's place in the list: one inserted in the middle changes the pixels of all that
        // follow, one added at the end changes none.
        uint32_t salt = 0;
        for (const seed& s : all) {
            const std::vector<uint8_t> bytes = encode(s, ++salt);
            // The seed's name is the file name, so names must be unique or a later seed replaces
            // an earlier one.
            std::ofstream out(dir / s.name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
            // Also catches a file that could not be opened, since writing to it fails.
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", (dir / s.name).string().c_str());
                return 1;
            }
        }
    }
    std::printf("wrote %zu seeds for each of 4 targets\n", all.size());
    return 0;
}
