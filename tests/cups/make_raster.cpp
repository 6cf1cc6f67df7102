// SPDX-License-Identifier: Apache-2.0
// Writes a CUPS raster of test pages for the zel-raster tests.
//
//   zel_make_raster [--plain|--pwg|--urf] [--zeros] [--rows N] [--bad-header[=FIELDS]] OUT PAGE...
//
// PAGE is KIND:WIDTHxHEIGHT with KIND one of the names in the table below.
// The pixels are a gradient crossed by blocks with sharp edges and a little
// noise, the same for the same arguments. --plain writes the uncompressed
// form of the raster, --pwg a PWG raster (image/pwg-raster: its own
// compression, and the header fields PWG raster keeps), --urf an Apple
// raster (image/urf: 8-bit sRGB and sGray pages); --zeros writes rows of zero bytes instead of the
// pattern; --rows N stops each page after N stored rows, so that the raster
// ends before its page does. --bad-header ends the file with a copy of the
// last page's header whose line length is one byte too long, and no rows;
// --bad-header=FIELD=VALUE,... sets the named fields of that header instead
// (width, height, bpc, bpp, bpl, colors, order; VALUE in decimal).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cups/raster.h>

namespace {

struct page_format {
    const char* name;
    cups_cspace_t space;
    unsigned bits_per_color;
    unsigned colors;
    cups_order_t order;
};

const page_format formats[] = {
    {"rgb", CUPS_CSPACE_RGB, 8, 3, CUPS_ORDER_CHUNKED},
    {"srgb", CUPS_CSPACE_SRGB, 8, 3, CUPS_ORDER_CHUNKED},
    {"adobergb", CUPS_CSPACE_ADOBERGB, 8, 3, CUPS_ORDER_CHUNKED},
    {"w", CUPS_CSPACE_W, 8, 1, CUPS_ORDER_CHUNKED},
    {"sw", CUPS_CSPACE_SW, 8, 1, CUPS_ORDER_CHUNKED},
    {"rgb16", CUPS_CSPACE_RGB, 16, 3, CUPS_ORDER_CHUNKED},
    {"sw16", CUPS_CSPACE_SW, 16, 1, CUPS_ORDER_CHUNKED},
    {"srgb16", CUPS_CSPACE_SRGB, 16, 3, CUPS_ORDER_CHUNKED},
    {"cmyk", CUPS_CSPACE_CMYK, 8, 4, CUPS_ORDER_CHUNKED},
    {"k", CUPS_CSPACE_K, 8, 1, CUPS_ORDER_CHUNKED},
    {"k1", CUPS_CSPACE_K, 1, 1, CUPS_ORDER_CHUNKED},
    {"rgb-banded", CUPS_CSPACE_RGB, 8, 3, CUPS_ORDER_BANDED},
    {"rgb-planar", CUPS_CSPACE_RGB, 8, 3, CUPS_ORDER_PLANAR},
};

bool parse_page(const char* text, cups_page_header2_t* header) {
    const char* colon = std::strchr(text, ':');
    unsigned width = 0, height = 0;
    if (!colon || std::sscanf(colon + 1, "%ux%u", &width, &height) != 2 || !width || !height) return false;
    for (const page_format& f : formats) {
        if (std::strlen(f.name) != (size_t)(colon - text) || std::strncmp(f.name, text, (size_t)(colon - text)))
            continue;
        std::memset(header, 0, sizeof *header);
        header->HWResolution[0] = header->HWResolution[1] = 100;
        header->PageSize[0] = width * 72 / 100;
        header->PageSize[1] = height * 72 / 100;
        header->cupsPageSize[0] = (float)header->PageSize[0];
        header->cupsPageSize[1] = (float)header->PageSize[1];
        header->ImagingBoundingBox[2] = header->PageSize[0];
        header->ImagingBoundingBox[3] = header->PageSize[1];
        header->NumCopies = 1;
        header->cupsWidth = width;
        header->cupsHeight = height;
        header->cupsColorSpace = f.space;
        header->cupsColorOrder = f.order;
        header->cupsBitsPerColor = f.bits_per_color;
        header->cupsNumColors = f.colors;
        header->cupsBitsPerPixel = f.order == CUPS_ORDER_CHUNKED ? f.bits_per_color * f.colors : f.bits_per_color;
        header->cupsBytesPerLine = (width * header->cupsBitsPerPixel + 7) / 8;
        if (f.order == CUPS_ORDER_BANDED) header->cupsBytesPerLine *= f.colors;
        std::snprintf(header->MediaClass, sizeof header->MediaClass, "zel-test-%s", f.name);
        return true;
    }
    return false;
}

// Byte `i` of stored row `y`: a diagonal gradient, blocks 37 by 23 bytes
// inverted in a checker of period 4, and noise of up to 7 levels.
void fill_row(unsigned char* row, unsigned bytes, unsigned y, unsigned rows, unsigned* seed) {
    for (unsigned i = 0; i < bytes; ++i) {
        *seed = *seed * 1103515245u + 12345u;
        unsigned v = i * 200 / bytes + y * 55 / rows;
        if ((i / 37 + y / 23) % 4 == 0) v = 255 - v;
        v += *seed >> 29;
        row[i] = (unsigned char)(v > 255 ? 255 : v);
    }
}

// Sets the fields named in `text` ("bpl=0,width=7") in `header`.
bool set_fields(const char* text, cups_page_header2_t* header) {
    static const struct {
        const char* name;
        unsigned cups_page_header2_t::*field;
    } fields[] = {
        {"width", &cups_page_header2_t::cupsWidth},
        {"height", &cups_page_header2_t::cupsHeight},
        {"bpc", &cups_page_header2_t::cupsBitsPerColor},
        {"bpp", &cups_page_header2_t::cupsBitsPerPixel},
        {"bpl", &cups_page_header2_t::cupsBytesPerLine},
        {"colors", &cups_page_header2_t::cupsNumColors},
    };
    while (*text) {
        const char* equal = std::strchr(text, '=');
        if (!equal) return false;
        const size_t length = (size_t)(equal - text);
        char* end = nullptr;
        const unsigned long value = std::strtoul(equal + 1, &end, 10);
        if (end == equal + 1 || (*end && *end != ',')) return false;
        bool known = false;
        if (length == 5 && !std::strncmp(text, "order", 5)) {
            header->cupsColorOrder = (cups_order_t)value;
            known = true;
        }
        for (const auto& f : fields)
            if (std::strlen(f.name) == length && !std::strncmp(f.name, text, length)) {
                header->*f.field = (unsigned)value;
                known = true;
            }
        if (!known) return false;
        text = *end ? end + 1 : end;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool plain = false, pwg = false, urf = false, zeros = false, bad_header = false;
    const char* bad_fields = nullptr;
    unsigned long row_limit = ~0ul;
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        if (!std::strcmp(argv[arg], "--plain")) plain = true;
        else if (!std::strcmp(argv[arg], "--pwg")) pwg = true;
        else if (!std::strcmp(argv[arg], "--urf")) urf = true;
        else if (!std::strcmp(argv[arg], "--zeros")) zeros = true;
        else if (!std::strcmp(argv[arg], "--rows") && arg + 1 < argc)
            row_limit = std::strtoul(argv[++arg], nullptr, 10);
        else if (!std::strcmp(argv[arg], "--bad-header")) bad_header = true;
        else if (!std::strncmp(argv[arg], "--bad-header=", 13)) bad_header = true, bad_fields = argv[arg] + 13;
        else break;
    }
    if (argc - arg < 2) {
        std::fprintf(stderr,
                     "usage: zel_make_raster [--plain|--pwg|--urf] [--zeros] [--rows N] [--bad-header[=FIELDS]] OUT "
                     "KIND:WxH...\n");
        return 2;
    }
    const int fd = open(argv[arg], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::perror(argv[arg]);
        return 1;
    }
    cups_raster_t* raster = cupsRasterOpen(fd, pwg     ? CUPS_RASTER_WRITE_PWG
                                               : urf   ? CUPS_RASTER_WRITE_APPLE
                                               : plain ? CUPS_RASTER_WRITE
                                                       : CUPS_RASTER_WRITE_COMPRESSED);
    cups_page_header2_t header;
    unsigned seed = 1;
    for (int p = arg + 1; p < argc; ++p) {
        if (!parse_page(argv[p], &header)) {
            std::fprintf(stderr, "zel_make_raster: bad page \"%s\"\n", argv[p]);
            return 2;
        }
        if (!cupsRasterWriteHeader2(raster, &header)) {
            std::fprintf(stderr, "zel_make_raster: %s\n", cupsRasterErrorString());
            return 1;
        }
        const unsigned rows = header.cupsHeight * (header.cupsColorOrder == CUPS_ORDER_PLANAR ? header.cupsNumColors : 1);
        std::vector<unsigned char> row(header.cupsBytesPerLine);
        for (unsigned y = 0; y < rows && y < row_limit; ++y) {
            if (!zeros) fill_row(row.data(), header.cupsBytesPerLine, y, rows, &seed);
            if (cupsRasterWritePixels(raster, row.data(), header.cupsBytesPerLine) != header.cupsBytesPerLine) {
                std::fprintf(stderr, "zel_make_raster: write failed\n");
                return 1;
            }
        }
    }
    cupsRasterClose(raster);
    if (bad_header) {
        // A header in the stream's own byte order, as the reader expects it.
        if (!bad_fields) {
            header.cupsBytesPerLine += 1;
        } else if (!set_fields(bad_fields, &header)) {
            std::fprintf(stderr, "zel_make_raster: bad fields \"%s\"\n", bad_fields);
            return 2;
        }
        if (write(fd, &header, sizeof header) != (ssize_t)sizeof header) {
            std::perror("zel_make_raster");
            return 1;
        }
    }
    return close(fd) == 0 ? 0 : 1;
}
