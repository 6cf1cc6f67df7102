// SPDX-License-Identifier: Apache-2.0
// Compares the raster that zel-raster wrote with the raster it read.
//
//   zel_check_raster INPUT OUTPUT enhanced|unchanged
//   zel_check_raster INPUT OUTPUT WORD,WORD,...     (one word a page)
//
// Both files must hold the same number of pages with equal headers. With
// `enhanced`, each 8-bit chunky RGB, sRGB and Adobe RGB page of OUTPUT must
// equal ZEL_img_proc_ex run on the whole input page, and each 8-bit W or SW
// page the green channel of ZEL_img_proc_ex run on the neutral RGB page
// R = G = B = gray; such a page must also differ from its input, and every
// other page must equal its input byte for byte. With `unchanged`, every page
// must equal its input. A list of words judges each page by its own word and
// needs exactly as many pages. Prints one line a page; exits 0 when all pages
// match.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <cups/raster.h>

#include "zel.h"

namespace {

enum kind { kind_rgb, kind_gray, kind_other };

kind kind_of(const cups_page_header2_t& h) {
    if (h.cupsColorOrder != CUPS_ORDER_CHUNKED || h.cupsBitsPerColor != 8) return kind_other;
    const int space = (int)h.cupsColorSpace;
    if (h.cupsBitsPerPixel == 24 && (space == CUPS_CSPACE_RGB || space == CUPS_CSPACE_SRGB ||
                                     space == CUPS_CSPACE_ADOBERGB))
        return kind_rgb;
    if (h.cupsBitsPerPixel == 8 && (space == CUPS_CSPACE_W || space == CUPS_CSPACE_SW)) return kind_gray;
    return kind_other;
}

bool read_page(cups_raster_t* r, const cups_page_header2_t& h, std::vector<unsigned char>* bytes) {
    const size_t rows = (size_t)h.cupsHeight * (h.cupsColorOrder == CUPS_ORDER_PLANAR ? h.cupsNumColors : 1);
    bytes->assign(rows * h.cupsBytesPerLine, 0);
    for (size_t y = 0; y < rows; ++y)
        if (cupsRasterReadPixels(r, bytes->data() + y * h.cupsBytesPerLine, h.cupsBytesPerLine) !=
            h.cupsBytesPerLine)
            return false;
    return true;
}

// The library's result for a page, in the page's own layout.
bool reference(const cups_page_header2_t& h, kind k, const std::vector<unsigned char>& page,
               std::vector<unsigned char>* result) {
    const size_t width = h.cupsWidth, height = h.cupsHeight;
    const size_t stride = (3 * width + 3) & ~(size_t)3;
    std::vector<unsigned char> bits(stride * height), out(stride * height);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x)
            for (size_t c = 0; c < 3; ++c)
                bits[y * stride + 3 * x + c] = k == kind_rgb ? page[y * 3 * width + 3 * x + c] : page[y * width + x];
    BITMAPINFOHEADER bih;
    std::memset(&bih, 0, sizeof bih);
    bih.biSize = sizeof bih;
    bih.biWidth = (int32_t)width;
    bih.biHeight = -(int32_t)height;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = ZEL_COMPRESSION_RGB;
    if (!ZEL_img_proc_ex(&bih, bits.data(), nullptr, out.data())) return false;
    result->assign(page.size(), 0);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x) {
            if (k == kind_rgb)
                for (size_t c = 0; c < 3; ++c) (*result)[y * 3 * width + 3 * x + c] = out[y * stride + 3 * x + c];
            else
                (*result)[y * width + x] = out[y * stride + 3 * x + 1];
        }
    return true;
}

size_t count_different(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    // One judgement a page, or one for every page.
    std::vector<bool> judgements;
    bool words_ok = argc == 4;
    for (const char* word = words_ok ? argv[3] : ""; words_ok && *word;) {
        const char* comma = std::strchr(word, ',');
        const std::string w(word, comma ? (size_t)(comma - word) : std::strlen(word));
        words_ok = w == "enhanced" || w == "unchanged";
        judgements.push_back(w == "enhanced");
        word = comma ? comma + 1 : word + w.size();
    }
    if (!words_ok || judgements.empty()) {
        std::fprintf(stderr, "usage: zel_check_raster INPUT OUTPUT enhanced|unchanged[,enhanced|unchanged...]\n");
        return 2;
    }
    const int in_fd = open(argv[1], O_RDONLY), out_fd = open(argv[2], O_RDONLY);
    if (in_fd < 0 || out_fd < 0) {
        std::fprintf(stderr, "zel_check_raster: cannot open %s\n", in_fd < 0 ? argv[1] : argv[2]);
        return 1;
    }
    cups_raster_t* in = cupsRasterOpen(in_fd, CUPS_RASTER_READ);
    cups_raster_t* out = in ? cupsRasterOpen(out_fd, CUPS_RASTER_READ) : nullptr;
    if (!in || !out) {
        std::fprintf(stderr, "zel_check_raster: %s is not a raster\n", !in ? argv[1] : argv[2]);
        return 1;
    }
    int failures = 0;
    unsigned page = 0;
    cups_page_header2_t in_header, out_header;
    for (;;) {
        const bool more_in = cupsRasterReadHeader2(in, &in_header) != 0;
        const bool more_out = cupsRasterReadHeader2(out, &out_header) != 0;
        if (!more_in && !more_out) break;
        ++page;
        if (judgements.size() > 1 && page > judgements.size()) {
            std::printf("page %u: more pages than judgements\n", page);
            ++failures;
            break;
        }
        const bool enhanced = judgements[judgements.size() > 1 ? page - 1 : 0];
        if (more_in != more_out) {
            std::printf("page %u: only in %s\n", page, more_in ? "the input" : "the output");
            ++failures;
            break;
        }
        if (std::memcmp(&in_header, &out_header, sizeof in_header)) {
            std::printf("page %u: the headers differ\n", page);
            ++failures;
            break;
        }
        std::vector<unsigned char> before, after, expected;
        if (!read_page(in, in_header, &before) || !read_page(out, out_header, &after)) {
            std::printf("page %u: rows missing\n", page);
            ++failures;
            break;
        }
        const kind k = enhanced ? kind_of(in_header) : kind_other;
        const char* what = k == kind_rgb ? "RGB" : k == kind_gray ? "gray" : "copied";
        if (k == kind_other) {
            expected = before;
        } else if (!reference(in_header, k, before, &expected)) {
            std::printf("page %u: the library rejects the page\n", page);
            ++failures;
            continue;
        }
        const size_t wrong = count_different(after, expected);
        const size_t changed = count_different(after, before);
        const bool ok = wrong == 0 && (k == kind_other || changed > 0);
        std::printf("page %u: %ux%u space %d, %u bits, order %d: %s, %zu of %zu bytes changed, %zu differ from the "
                    "expected result: %s\n",
                    page, in_header.cupsWidth, in_header.cupsHeight, (int)in_header.cupsColorSpace,
                    in_header.cupsBitsPerColor, (int)in_header.cupsColorOrder, what, changed, before.size(), wrong,
                    ok ? "ok" : "WRONG");
        failures += !ok;
    }
    if (page == 0 || (judgements.size() > 1 && page != judgements.size() && failures == 0)) {
        std::printf("%u pages for %zu judgements\n", page, judgements.size());
        ++failures;
    }
    cupsRasterClose(in);
    cupsRasterClose(out);
    close(in_fd);
    close(out_fd);
    return failures ? 1 : 0;
}
