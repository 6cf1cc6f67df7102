// SPDX-License-Identifier: Apache-2.0
// JPEG and PNG jobs: the picture is read row by row through the file layer
// (its limits and strictness: a damaged file is an error, a picture too large
// is refused from its header), placed on the page (placement.h), and each
// page row handed to the driver's raster callbacks, which enhance the page
// as they enhance a raster page. The rows of the picture are read to the end
// before the job is sent, so that a file cut short sends nothing.
//
// A picture whose rows reach the page in the order they are stored (no turn,
// at most mirrored left to right) is read while the page is made, one row at
// a time. Any other (an EXIF orientation, a landscape picture turned on a
// portrait page) is read first, keeping only the stored pixels the page
// shows: never more than the picture, nor than the placed picture's pixels.
#include "picture_filter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enhance_file.h"
#include "heif_common.h"
#include "image_files.h"
#include "placement.h"
#include "printer_driver.h"

namespace zel_printer {

namespace {

// The working memory a picture's reader may hold (a progressive JPEG's
// coefficients, an interlaced PNG): more is refused before it is taken.
constexpr uint64_t kPictureMemory = 192ull << 20;
// The stored pixels kept for a turned picture.
constexpr uint64_t kTurnedMemory = 192ull << 20;

// One page pixel from a picture pixel in the source's layout, over white.
void pixel_value(const unsigned char* src, zel_tool::row_layout layout, unsigned char rgb[3]) {
    unsigned r, g, b, a = 255;
    switch (layout) {
        case zel_tool::row_layout::gray: r = g = b = src[0]; break;
        case zel_tool::row_layout::gray_alpha: r = g = b = src[0], a = src[1]; break;
        case zel_tool::row_layout::rgba: r = src[0], g = src[1], b = src[2], a = src[3]; break;
        default: r = src[0], g = src[1], b = src[2]; break;
    }
    if (a != 255) {
        r = (r * a + 255 * (255 - a) + 127) / 255;
        g = (g * a + 255 * (255 - a) + 127) / 255;
        b = (b * a + 255 * (255 - a) + 127) / 255;
    }
    rgb[0] = (unsigned char)r, rgb[1] = (unsigned char)g, rgb[2] = (unsigned char)b;
}

const char* scaling_name(pappl_scaling_t scaling) {
    switch (scaling) {
        case PAPPL_SCALING_NONE: return "none";
        case PAPPL_SCALING_FILL: return "fill";
        case PAPPL_SCALING_FIT: return "fit";
        case PAPPL_SCALING_AUTO_FIT: return "auto-fit";
        default: return "auto";
    }
}

uint32_t margin_pixels(int hundredths_mm, int dpi) {
    return hundredths_mm > 0 ? (uint32_t)(((int64_t)hundredths_mm * dpi + 1270) / 2540) : 0;
}

// The stored pixels a turned picture shows on the page: for each stored row
// and column, its index among the kept ones (-1: not shown).
struct kept_pixels {
    std::vector<int32_t> row, column;
    uint32_t rows = 0, columns = 0;
    unsigned char* pixels = nullptr;  // rows x columns pixels in the source's layout
    ~kept_pixels() { std::free(pixels); }
};

}  // namespace

bool picture_filter(pappl_job_t* job, pappl_device_t* device, void* data) {
    (void)data;
    const char* filename = papplJobGetFilename(job);
    std::FILE* file = std::fopen(filename, "rb");
    if (!file) {
        papplJobSetMessage(job, "Unable to open the document: %s", std::strerror(errno));
        return false;
    }
    zel_tool::read_limits limits;
    limits.max_pixels = zel_tool::kDefaultMaxPixels;
    limits.max_memory = kPictureMemory;
    std::unique_ptr<zel_tool::row_source> source;
    std::string error = zel_tool::open_source(file, limits, &source);
    if (error.empty()) {
        const zel_tool::file_kind kind = source->info().kind;
        if (kind != zel_tool::file_kind::jpeg && kind != zel_tool::file_kind::png)
            error = std::string("the document is ") + zel_tool::kind_name(kind) + ", not JPEG or PNG";
        else if (source->info().layout == zel_tool::row_layout::stored)
            error = "the picture's rows are in a layout the app does not place";
    }
    if (!error.empty()) {
        // The file layer's reasons name zel-enhance's option for the limit;
        // the app's limit is fixed.
        const std::string option_hint = "; see --max-pixels";
        const size_t hint = error.find(option_hint);
        if (hint != std::string::npos) error.erase(hint, option_hint.size());
        std::fclose(file);
        papplJobSetMessage(job, "The picture was not printed: %s.", error.c_str());
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The picture was not printed: %s.", error.c_str());
        return false;
    }
    const zel_tool::source_info info = source->info();
    const bool color_picture = info.layout == zel_tool::row_layout::rgb || info.layout == zel_tool::row_layout::rgba;
    papplJobSetImpressions(job, 1);
    pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, color_picture);
    if (!options) {
        std::fclose(file);
        papplJobSetMessage(job, "Out of memory for the job's options.");
        return false;
    }

    picture_geometry picture;
    picture.width = info.width;
    picture.height = info.height;
    // Every viewer turns a JPEG as its EXIF orientation says.
    if (info.kind == zel_tool::file_kind::jpeg) {
        const int stated = zel_tool::exif_orientation(info.meta.exif);
        if (stated) picture.exif_orientation = stated;
    }
    recorded_ppi(info.meta.x_ppm, info.meta.y_ppm, info.meta.exif, &picture.x_ppi, &picture.y_ppi);
    const cups_page_header2_t& header = options->header;
    page_geometry page;
    page.width = header.cupsWidth;
    page.height = header.cupsHeight;
    page.x_dpi = (int)header.HWResolution[0];
    page.y_dpi = (int)header.HWResolution[1];
    page.left = margin_pixels(options->media.left_margin, page.x_dpi);
    page.right = margin_pixels(options->media.right_margin, page.x_dpi);
    page.top = margin_pixels(options->media.top_margin, page.y_dpi);
    page.bottom = margin_pixels(options->media.bottom_margin, page.y_dpi);
    picture_placement p;
    error = place_picture(picture, page, options->print_scaling, options->orientation_requested, &p);
    if (!error.empty()) {
        papplJobDeletePrintOptions(options);
        std::fclose(file);
        papplJobSetMessage(job, "The picture was not printed: %s.", error.c_str());
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The picture was not printed: %s.", error.c_str());
        return false;
    }
    // PAPPL's log formats 32-bit numbers only; page sizes fit them.
    papplLogJob(job, PAPPL_LOGLEVEL_INFO,
                "Picture %ux%u (EXIF orientation %d, %.0fx%.0f ppi) placed at %dx%d%+d%+d on a %ux%u page, "
                "print-scaling %s, %s.",
                info.width, info.height, picture.exif_orientation, picture.x_ppi, picture.y_ppi, (int)p.width,
                (int)p.height, (int)p.left, (int)p.top, page.width, page.height, scaling_name(p.scaling),
                ippEnumString("orientation-requested", (int)p.orientation));

    // A turned picture keeps a table of its stored rows and columns: refused
    // before anything is allocated when the tables alone pass the allowance.
    const bool streamed = !p.swap && !p.mirror_y;
    const uint64_t index_bytes = ((uint64_t)info.width + info.height) * sizeof(int32_t);
    if (!streamed && index_bytes > kTurnedMemory) {
        papplJobDeletePrintOptions(options);
        std::fclose(file);
        papplJobSetMessage(job, "The picture was not printed: it is too long to turn.");
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The picture was not printed: it is too long to turn.");
        return false;
    }
    // The page's part that shows the picture.
    const uint32_t x0 = (uint32_t)std::max<int64_t>(p.area_left, p.left);
    const uint32_t x1 = (uint32_t)std::min<int64_t>(p.area_right, p.left + (int64_t)p.width);
    const uint32_t y0 = (uint32_t)std::max<int64_t>(p.area_top, p.top);
    const uint32_t y1 = (uint32_t)std::min<int64_t>(p.area_bottom, p.top + (int64_t)p.height);
    const unsigned in_channels = zel_tool::channels_of(info.layout);
    std::vector<unsigned char> row(source->row_bytes() ? source->row_bytes() : 1);
    uint32_t rows_read = 0;
    bool ok = true, started = false;
    // Reads picture rows up to and including row `wanted` (the last one read
    // stays in `row`), handing each to `keep` when given.
    auto read_through = [&](uint64_t wanted, kept_pixels* keep) -> bool {
        while (rows_read <= wanted && rows_read < info.height) {
            const std::string failure = source->read_rows(row.data(), row.size(), 1);
            if (!failure.empty()) {
                const std::string message = "The picture was not printed: " + failure;
                if (started) {
                    raster_fail(job, message);
                } else {
                    papplJobSetMessage(job, "%s", message.c_str());
                    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
                }
                return false;
            }
            if (keep && keep->row[rows_read] >= 0) {
                unsigned char* to = keep->pixels + (uint64_t)keep->row[rows_read] * keep->columns * in_channels;
                for (uint32_t x = 0; x < info.width; ++x)
                    if (keep->column[x] >= 0)
                        std::memcpy(to + (uint64_t)keep->column[x] * in_channels, &row[(uint64_t)x * in_channels],
                                    in_channels);
            }
            ++rows_read;
        }
        return true;
    };
    // Turned pictures: the stored pixels the page shows, read first.
    kept_pixels kept;
    if (!streamed && x0 < x1 && y0 < y1) {
        kept.row.assign(info.height, -1);
        kept.column.assign(info.width, -1);
        // Mark what each shown page row and column needs.
        for (uint32_t x = x0; x < x1; ++x) {
            uint32_t sx, sy;
            stored_pixel(p, picture, x, y0, &sx, &sy);
            (p.swap ? kept.row[sy] : kept.column[sx]) = 0;
        }
        for (uint32_t y = y0; y < y1; ++y) {
            uint32_t sx, sy;
            stored_pixel(p, picture, x0, y, &sx, &sy);
            (p.swap ? kept.column[sx] : kept.row[sy]) = 0;
        }
        for (int32_t& index : kept.row)
            if (index >= 0) index = (int32_t)kept.rows++;
        for (int32_t& index : kept.column)
            if (index >= 0) index = (int32_t)kept.columns++;
        const uint64_t bytes = (uint64_t)kept.rows * kept.columns * in_channels;
        if (bytes > kTurnedMemory) {
            error = "the turned picture would take " + std::to_string(bytes >> 20) + " MiB, more than the " +
                    std::to_string(kTurnedMemory >> 20) + " MiB allowed";
        } else if (!(kept.pixels = static_cast<unsigned char*>(std::malloc(bytes ? bytes : 1)))) {
            error = "out of memory for the turned picture";
        }
        if (!error.empty()) {
            papplJobDeletePrintOptions(options);
            std::fclose(file);
            papplJobSetMessage(job, "The picture was not printed: %s.", error.c_str());
            papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The picture was not printed: %s.", error.c_str());
            return false;
        }
        ok = read_through(info.height - 1, &kept);
    }

    ok = ok && raster_start_job(job, options, device);
    started = ok;
    if (!ok) {
        papplJobDeletePrintOptions(options);
        std::fclose(file);
        return false;
    }
    ok = raster_start_page(job, options, device, 1);
    const unsigned channels = header.cupsBitsPerPixel == 8 ? 1 : 3;
    std::vector<unsigned char> line(header.cupsBytesPerLine);
    for (uint32_t y = 0; ok && y < page.height; ++y) {
        if (papplJobIsCanceled(job)) {
            ok = false;
            break;
        }
        std::memset(line.data(), 0xff, line.size());
        if (y >= y0 && y < y1) {
            if (streamed) {
                uint32_t sx, sy;
                stored_pixel(p, picture, x0, y, &sx, &sy);
                if (!read_through(sy, nullptr)) {
                    ok = false;
                    break;
                }
            }
            for (uint32_t x = x0; x < x1; ++x) {
                uint32_t sx, sy;
                stored_pixel(p, picture, x, y, &sx, &sy);
                const unsigned char* src =
                    streamed ? &row[(uint64_t)sx * in_channels]
                             : kept.pixels + ((uint64_t)kept.row[sy] * kept.columns + (uint64_t)kept.column[sx]) * in_channels;
                unsigned char rgb[3];
                pixel_value(src, info.layout, rgb);
                if (channels == 1) {
                    // Luminance with the Rec. 709 weights in 8.8 fixed point.
                    line[x] = (unsigned char)((54u * rgb[0] + 183u * rgb[1] + 19u * rgb[2] + 128u) >> 8);
                } else {
                    std::memcpy(&line[3 * (size_t)x], rgb, 3);
                }
            }
        }
        ok = raster_write_line(job, options, device, y, line.data());
    }
    // The rest of the picture: a file cut short below the page's part of it
    // still fails the job.
    if (ok && rows_read < info.height && !read_through(info.height - 1, nullptr)) ok = false;
    if (ok) {
        const std::string failure = source->finish();
        if (!failure.empty()) {
            raster_fail(job, "The picture was not printed: " + failure);
            ok = false;
        }
    }
    if (!raster_end_page(job, options, device, 1)) ok = false;
    if (!raster_end_job(job, options, device)) ok = false;
    if (ok) papplJobSetImpressionsCompleted(job, 1);
    papplJobDeletePrintOptions(options);
    std::fclose(file);
    return ok;
}

}  // namespace zel_printer
