// SPDX-License-Identifier: Apache-2.0
// The Linux side of the Windows tool's file tests (scripts/stage-windows.sh):
//
//   zel_wic_check make DIR            writes the input pictures of the cases
//   zel_wic_check compare A B [--max N] [--mean X] [--pixels-only]
//                                     compares two outputs, page by page
//
// `make` writes small noisy PNG, JPEG and TIFF files of every layout the
// tool reads, each with a colour profile, EXIF data, an XMP packet and a
// resolution, with libpng, libjpeg and libtiff directly. `compare` reads two
// files with the tool's own Linux readers and checks that they hold the same
// pictures (the sizes, each sample within N of the other and their mean
// difference at most X, both 0 by default; a gray-and-alpha picture equal to
// an RGBA one whose colours are gray) and, unless --pixels-only, the same
// profile, EXIF data, XMP packet and resolution; it prints a line for each
// page and exits with 1 on the first difference.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "image_files.h"
#include "tools/coded_files.h"
#include "tools/tiff_files.h"

using namespace zel_tool;
using namespace tool_test;

namespace {

bool write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "zel_wic_check: cannot write %s\n", path.c_str());
    return ok;
}

coded_picture with_meta(coded_picture p, unsigned seed) {
    p.meta.icc = small_icc_profile(p.channels < 3);
    p.meta.exif = orientation_exif(1 + (int)(seed % 8));
    p.meta.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
    p.meta.x_ppm = p.meta.y_ppm = 11811;  // 300 dpi
    return p;
}

int make(const std::string& dir) {
    struct png_case {
        const char* name;
        uint32_t width, height;
        int channels, bits;
    };
    // clang-format off
    const png_case pngs[] = {
        {"rgb.png",        67, 45, 3, 8},
        {"rgba.png",       33, 70, 4, 8},
        {"gray.png",       50, 31, 1, 8},
        {"gray-alpha.png", 41, 29, 2, 8},
        {"rgb16.png",      37, 23, 3, 16},
        {"rgba16.png",     19, 40, 4, 16},
        {"wide.png",     1203,  9, 3, 8},  // more than 1000 pixels: the reduced path
    };
    // clang-format on
    unsigned seed = 1;
    for (const png_case& c : pngs) {
        coded_picture p = with_meta(noise_picture(c.width, c.height, c.channels, seed), seed);
        ++seed;
        if (!write_file(dir + "/" + c.name, png_bytes(p, c.bits))) return 1;
    }
    if (!write_file(dir + "/photo.jpg", jpeg_bytes(with_meta(noise_picture(96, 64, 3, 11), 3), 90)) ||
        !write_file(dir + "/gray.jpg", jpeg_bytes(with_meta(noise_picture(45, 70, 1, 12), 4), 90)))
        return 1;

    struct tiff_case {
        const char* name;
        int channels, bits;
        uint16_t compression;
        uint32_t tile;
        int pages;
    };
    // clang-format off
    const tiff_case tiffs[] = {
        {"rgb.tif",      3, 8,  8, 0,  1},   // Deflate, strips
        {"rgba.tif",     4, 8,  5, 0,  1},   // LZW, unassociated alpha
        {"gray16.tif",   1, 16, 1, 0,  1},
        {"gray-alpha.tif", 2, 8, 8, 0, 1},
        {"tiles.tif",    3, 8,  32773, 16, 1},  // PackBits, 16 x 16 tiles
        {"pages.tif",    3, 8,  8, 0,  2},
    };
    // clang-format on
    for (const tiff_case& c : tiffs) {
        std::vector<tiff_page> pages;
        for (int k = 0; k < c.pages; ++k) {
            tiff_page page;
            page.picture = noise_picture(53 + 7 * (uint32_t)k, 38, c.channels, seed++);
            page.layout.compression = c.compression;
            page.layout.bits = c.bits;
            page.layout.tile = c.tile;
            page.tags.icc = small_icc_profile(c.channels < 3);
            page.tags.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
            page.tags.has_resolution = true;
            page.tags.x_resolution = page.tags.y_resolution = 300;
            if (c.pages == 1) {
                page.tags.exif_date = "2024:05:06 07:08:09";
                page.tags.gps_ref = "N";
            }
            pages.push_back(page);
        }
        if (!write_file(dir + "/" + c.name, tiff_bytes(pages))) return 1;
    }
    return 0;
}

struct opened {
    std::FILE* file = nullptr;
    std::unique_ptr<row_source> source;
    ~opened() {
        source.reset();
        if (file) std::fclose(file);
    }
};

std::string open(const std::string& path, opened* o) {
    o->file = std::fopen(path.c_str(), "rb");
    if (!o->file) return path + ": cannot open";
    read_limits limits;
    std::string reason = open_source(o->file, limits, &o->source);
    return reason.empty() ? reason : path + ": " + reason;
}

// A row as R, G, B, A (gray as R = G = B, no alpha as 255).
std::vector<int> rgba_of(const unsigned char* row, uint32_t width, row_layout layout) {
    std::vector<int> out(4 * (size_t)width, 255);
    for (uint32_t x = 0; x < width; ++x) {
        int* p = &out[4 * (size_t)x];
        switch (layout) {
            case row_layout::gray: p[0] = p[1] = p[2] = row[x]; break;
            case row_layout::gray_alpha:
                p[0] = p[1] = p[2] = row[2 * x];
                p[3] = row[2 * x + 1];
                break;
            case row_layout::rgb:
                p[0] = row[3 * x];
                p[1] = row[3 * x + 1];
                p[2] = row[3 * x + 2];
                break;
            default:
                for (int c = 0; c < 4; ++c) p[c] = row[4 * x + c];
                break;
        }
    }
    return out;
}

bool has_alpha(row_layout l) { return l == row_layout::gray_alpha || l == row_layout::rgba; }

int compare(const std::string& a_path, const std::string& b_path, int tolerance, double mean_tolerance,
            bool pixels_only) {
    opened a, b;
    std::string reason = open(a_path, &a);
    if (reason.empty()) reason = open(b_path, &b);
    if (!reason.empty()) {
        std::printf("%s\n", reason.c_str());
        return 1;
    }
    for (uint32_t page = 0;; ++page) {
        const source_info& ia = a.source->info();
        const source_info& ib = b.source->info();
        if (ia.width != ib.width || ia.height != ib.height) {
            std::printf("page %u: %u x %u against %u x %u\n", page, ia.width, ia.height, ib.width, ib.height);
            return 1;
        }
        if (has_alpha(ia.layout) != has_alpha(ib.layout) ||
            (ia.layout == row_layout::gray) != (ib.layout == row_layout::gray)) {
            // A gray picture may come back as gray and alpha only as RGBA.
            if (!(ia.layout == row_layout::gray_alpha && ib.layout == row_layout::rgba) &&
                !(ib.layout == row_layout::gray_alpha && ia.layout == row_layout::rgba)) {
                std::printf("page %u: the layouts differ (%u and %u channels)\n", page, channels_of(ia.layout),
                            channels_of(ib.layout));
                return 1;
            }
        }
        std::vector<unsigned char> ra(a.source->row_bytes()), rb(b.source->row_bytes());
        int worst = 0;
        uint64_t sum = 0, count = 0;
        for (uint32_t y = 0; y < ia.height; ++y) {
            std::string ea = a.source->read_rows(ra.data(), ra.size(), 1);
            std::string eb = b.source->read_rows(rb.data(), rb.size(), 1);
            if (!ea.empty() || !eb.empty()) {
                std::printf("page %u row %u: %s\n", page, y, (ea + eb).c_str());
                return 1;
            }
            std::vector<int> pa = rgba_of(ra.data(), ia.width, ia.layout), pb = rgba_of(rb.data(), ib.width, ib.layout);
            for (size_t i = 0; i < pa.size(); ++i) {
                int d = std::abs(pa[i] - pb[i]);
                worst = d > worst ? d : worst;
                sum += (uint64_t)d;
                ++count;
            }
        }
        std::string fa = a.source->finish(), fb = b.source->finish();
        if (!fa.empty() || !fb.empty()) {
            std::printf("page %u: %s\n", page, (fa + fb).c_str());
            return 1;
        }
        const picture_meta& ma = a.source->info().meta;
        const picture_meta& mb = b.source->info().meta;
        const char* differs = ma.icc != mb.icc     ? "the ICC profiles"
                              : ma.exif != mb.exif ? "the EXIF data"
                              : ma.xmp != mb.xmp   ? "the XMP packets"
                              : (ma.x_ppm > mb.x_ppm + 1 || mb.x_ppm > ma.x_ppm + 1 || ma.y_ppm > mb.y_ppm + 1 ||
                                 mb.y_ppm > ma.y_ppm + 1)
                                  ? "the resolutions"
                                  : nullptr;
        std::printf("page %u: %u x %u, largest sample difference %d, mean %.3f", page, ia.width, ia.height, worst,
                    count ? (double)sum / (double)count : 0.0);
        std::printf(", profile %zu, EXIF %zu, XMP %zu bytes, %u x %u pixels/m\n", ma.icc.size(), ma.exif.size(),
                    ma.xmp.size(), ma.x_ppm, ma.y_ppm);
        const double mean = count ? (double)sum / (double)count : 0.0;
        if (worst > tolerance || mean > mean_tolerance) {
            std::printf("page %u: samples differ by more than %d, or by more than %.3f on average\n", page,
                        tolerance, mean_tolerance);
            return 1;
        }
        if (differs && !pixels_only) {
            std::printf("page %u: %s differ (%zu/%zu, %zu/%zu, %zu/%zu bytes)\n", page, differs, ma.icc.size(),
                        mb.icc.size(), ma.exif.size(), mb.exif.size(), ma.xmp.size(), mb.xmp.size());
            return 1;
        }
        const bool more_a = page + 1 < ia.pages, more_b = page + 1 < ib.pages;
        if (more_a != more_b) {
            std::printf("the files hold %u and %u pages\n", ia.pages, ib.pages);
            return 1;
        }
        if (!more_a) return 0;
        fa = a.source->next_page();
        fb = b.source->next_page();
        if (!fa.empty() || !fb.empty()) {
            std::printf("page %u: %s\n", page + 1, (fa + fb).c_str());
            return 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 3) return make(argv[2]);
    if (mode == "compare" && argc >= 4) {
        int tolerance = 0;
        double mean = 0;
        bool pixels_only = false;
        for (int i = 4; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--max" && i + 1 < argc) tolerance = std::atoi(argv[++i]);
            else if (arg == "--mean" && i + 1 < argc) mean = std::atof(argv[++i]);
            else if (arg == "--pixels-only") pixels_only = true;
            else return 2;
        }
        return compare(argv[2], argv[3], tolerance, mean, pixels_only);
    }
    std::fprintf(stderr, "usage: zel_wic_check make DIR | compare A B [--max N] [--mean X] [--pixels-only]\n");
    return 2;
}
