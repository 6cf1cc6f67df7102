// SPDX-License-Identifier: Apache-2.0
// A picture's place on the page: see placement.h.
#include "placement.h"

#include <cmath>

#include "tiff_exif.h"

namespace zel_printer {

namespace {

// The stored picture's pixel from the displayed picture's, for each EXIF
// orientation (1 to 8): swap the coordinates, then mirror x, then mirror y.
struct dihedral {
    bool swap, mirror_x, mirror_y;
};
constexpr dihedral kExif[9] = {
    {false, false, false},  // (no orientation)
    {false, false, false},  // 1: as stored
    {false, true, false},   // 2: mirrored left to right
    {false, true, true},    // 3: turned half round
    {false, false, true},   // 4: mirrored top to bottom
    {true, false, false},   // 5: mirrored along the main diagonal
    {true, false, true},    // 6: to be turned a quarter clockwise
    {true, true, true},     // 7: mirrored along the other diagonal
    {true, true, false},    // 8: to be turned a quarter anticlockwise
};

// The displayed picture's pixel from the page's, for the page's orientation.
dihedral page_turn(ipp_orient_t orientation) {
    switch (orientation) {
        case IPP_ORIENT_LANDSCAPE: return {true, true, false};          // turned a quarter anticlockwise
        case IPP_ORIENT_REVERSE_LANDSCAPE: return {true, false, true};  // turned a quarter clockwise
        case IPP_ORIENT_REVERSE_PORTRAIT: return {false, true, true};   // turned half round
        default: return {false, false, false};
    }
}

// `second` after `first`.
dihedral compose(const dihedral& first, const dihedral& second) {
    dihedral d;
    d.swap = first.swap != second.swap;
    d.mirror_x = second.mirror_x != (second.swap ? first.mirror_y : first.mirror_x);
    d.mirror_y = second.mirror_y != (second.swap ? first.mirror_x : first.mirror_y);
    return d;
}

// n * num / den rounded, in 64 bits (the factors are page and picture sizes).
uint64_t scaled(uint64_t n, uint64_t num, uint64_t den) { return (n * num + den / 2) / den; }

}  // namespace

std::string place_picture(const picture_geometry& picture, const page_geometry& page, pappl_scaling_t scaling,
                          ipp_orient_t orientation, picture_placement* out) {
    picture_placement p;
    if (!picture.width || !picture.height) return "the picture has no pixels";
    if (page.x_dpi <= 0 || page.y_dpi <= 0) return "the page has no resolution";
    if ((uint64_t)page.left + page.right >= page.width || (uint64_t)page.top + page.bottom >= page.height)
        return "the media's margins leave no printable area";
    p.area_left = page.left;
    p.area_top = page.top;
    p.area_right = page.width - page.right;
    p.area_bottom = page.height - page.bottom;
    const uint64_t area_width = p.area_right - p.area_left, area_height = p.area_bottom - p.area_top;
    const bool borderless = !page.left && !page.top && !page.right && !page.bottom;

    const int exif = picture.exif_orientation >= 1 && picture.exif_orientation <= 8 ? picture.exif_orientation : 1;
    const dihedral shown = kExif[exif];
    const uint32_t shown_width = shown.swap ? picture.height : picture.width;
    const uint32_t shown_height = shown.swap ? picture.width : picture.height;
    // No orientation asked for: a landscape picture is turned on a portrait page.
    if (orientation < IPP_ORIENT_PORTRAIT || orientation > IPP_ORIENT_REVERSE_PORTRAIT)
        orientation = shown_width > shown_height && page.width < page.height ? IPP_ORIENT_LANDSCAPE
                                                                             : IPP_ORIENT_PORTRAIT;
    const dihedral whole = compose(page_turn(orientation), shown);
    p.swap = whole.swap;
    p.mirror_x = whole.mirror_x;
    p.mirror_y = whole.mirror_y;
    p.orientation = orientation;
    p.turned_width = p.swap ? picture.height : picture.width;
    p.turned_height = p.swap ? picture.width : picture.height;
    // The resolution along the turned picture's rows and columns.
    double ppi_across = p.swap ? picture.y_ppi : picture.x_ppi;
    double ppi_down = p.swap ? picture.x_ppi : picture.y_ppi;
    const bool recorded = ppi_across > 0 && ppi_down > 0;

    if (scaling == PAPPL_SCALING_AUTO || scaling == PAPPL_SCALING_AUTO_FIT) {
        if (recorded && (uint64_t)std::llround(p.turned_width * (double)page.x_dpi / ppi_across) <= area_width &&
            (uint64_t)std::llround(p.turned_height * (double)page.y_dpi / ppi_down) <= area_height)
            scaling = PAPPL_SCALING_NONE;
        else
            scaling = scaling == PAPPL_SCALING_AUTO && borderless ? PAPPL_SCALING_FILL : PAPPL_SCALING_FIT;
    } else if (scaling != PAPPL_SCALING_NONE && scaling != PAPPL_SCALING_FILL) {
        scaling = PAPPL_SCALING_FIT;
    }
    p.scaling = scaling;
    if (scaling == PAPPL_SCALING_NONE) {
        // The natural size; 200 pixels per inch where the file records none
        // (a screenshot of 1920 pixels fills a page's width).
        if (!recorded) ppi_across = ppi_down = 200;
        p.width = (uint64_t)std::llround(p.turned_width * (double)page.x_dpi / ppi_across);
        p.height = (uint64_t)std::llround(p.turned_height * (double)page.y_dpi / ppi_down);
    } else {
        // Fit: the side that is relatively longer meets the area's edges;
        // fill: the other one. The picture is wider than the area when
        // w / h > W / H, compared in integers.
        const uint64_t w = p.turned_width, h = p.turned_height;
        const bool wider = w * area_height > h * area_width;
        if (wider == (scaling == PAPPL_SCALING_FIT)) {
            p.width = area_width;
            p.height = scaled(h, area_width, w);
        } else {
            p.height = area_height;
            p.width = scaled(w, area_height, h);
        }
    }
    if (!p.width) p.width = 1;
    if (!p.height) p.height = 1;
    p.left = (int64_t)p.area_left + ((int64_t)area_width - (int64_t)p.width) / 2;
    p.top = (int64_t)p.area_top + ((int64_t)area_height - (int64_t)p.height) / 2;
    *out = p;
    return std::string();
}

void recorded_ppi(uint32_t x_ppm, uint32_t y_ppm, const std::vector<unsigned char>& exif, double* x_ppi,
                  double* y_ppi) {
    *x_ppi = *y_ppi = 0;
    if (x_ppm && y_ppm) {
        *x_ppi = x_ppm * 0.0254;
        *y_ppi = y_ppm * 0.0254;
        return;
    }
    if (exif.empty()) return;
    zel_tool::exif_directory main, sub, gps;
    bool thumbnail = false;
    if (!zel_tool::parse_exif_block(exif, &main, &sub, &gps, &thumbnail).empty()) return;
    double x = 0, y = 0;
    uint16_t unit = 2;  // inches unless the block says otherwise
    for (const zel_tool::exif_entry& e : main) {
        if ((e.tag == 282 || e.tag == 283) && e.type == 5 && e.count == 1 && e.value.size() == 8) {
            const uint32_t num = e.value[0] | e.value[1] << 8 | e.value[2] << 16 | (uint32_t)e.value[3] << 24;
            const uint32_t den = e.value[4] | e.value[5] << 8 | e.value[6] << 16 | (uint32_t)e.value[7] << 24;
            (e.tag == 282 ? x : y) = den ? (double)num / den : 0;
        } else if (e.tag == 296) {
            zel_tool::entry_short(e, &unit);
        }
    }
    if (unit == 3) x *= 2.54, y *= 2.54;
    else if (unit != 2) return;  // 1: no unit, an aspect ratio at most
    // A resolution outside 1 to 100000 pixels per inch says nothing usable.
    if (x >= 1 && y >= 1 && x <= 100000 && y <= 100000) *x_ppi = x, *y_ppi = y;
}

}  // namespace zel_printer
