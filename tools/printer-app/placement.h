// SPDX-License-Identifier: Apache-2.0
// Where a picture goes on a page, as IPP's print-scaling and
// orientation-requested say (with PAPPL 1.3's image filter as the reference
// for their meaning): the picture's natural size from the resolution its
// file records, fitted or filled into the printable area (the page less the
// media's margins, the whole page on borderless media), centred; its EXIF
// orientation applied first, and a landscape picture turned on a portrait
// page when no orientation is asked for. The page's pixels are then mapped
// back to the stored picture's pixels (nearest neighbour).
#ifndef ZEL_TOOLS_PRINTER_APP_PLACEMENT_H
#define ZEL_TOOLS_PRINTER_APP_PLACEMENT_H

#include <cstdint>
#include <string>
#include <vector>

#include <pappl/pappl.h>

namespace zel_printer {

// The picture as stored in its file.
struct picture_geometry {
    uint32_t width = 0, height = 0;
    int exif_orientation = 1;     // 1 to 8 (TIFF/EXIF tag 274); anything else is taken as 1
    double x_ppi = 0, y_ppi = 0;  // pixels per inch along the stored rows and columns; 0: none recorded
};

// The page in device pixels.
struct page_geometry {
    uint32_t width = 0, height = 0;                     // the whole page
    int x_dpi = 0, y_dpi = 0;                           // the page's resolution
    uint32_t left = 0, top = 0, right = 0, bottom = 0;  // the margins, in pixels
};

// Where the picture goes and how its pixels are read.
struct picture_placement {
    // The placed picture on the page (may reach past the printable area,
    // which crops it), in page pixels.
    int64_t left = 0, top = 0;
    uint64_t width = 0, height = 0;
    // The printable area: nothing is drawn outside it.
    uint32_t area_left = 0, area_top = 0, area_right = 0, area_bottom = 0;  // exclusive right and bottom
    // The picture as it stands on the page (after its EXIF orientation and
    // the page's turn): its size in picture pixels.
    uint32_t turned_width = 0, turned_height = 0;
    // From the turned picture's (a, b) to the stored picture's (x, y): swap
    // a and b, then mirror x, then mirror y.
    bool swap = false, mirror_x = false, mirror_y = false;
    pappl_scaling_t scaling = PAPPL_SCALING_AUTO;    // the scaling that was applied
    ipp_orient_t orientation = IPP_ORIENT_PORTRAIT;  // the page's orientation that was applied
};

// Places a picture on a page. An empty string, or the reason it cannot be
// placed (a page with no printable area, a picture of no pixels).
std::string place_picture(const picture_geometry& picture, const page_geometry& page, pappl_scaling_t scaling,
                          ipp_orient_t orientation, picture_placement* out);

// The stored picture's pixel shown at page pixel (x, y), which must lie in
// both the placed picture and the printable area.
inline void stored_pixel(const picture_placement& p, const picture_geometry& picture, uint32_t x, uint32_t y,
                         uint32_t* sx, uint32_t* sy) {
    uint64_t a = (uint64_t)((int64_t)x - p.left) * p.turned_width / p.width;
    uint64_t b = (uint64_t)((int64_t)y - p.top) * p.turned_height / p.height;
    if (p.swap) {
        const uint64_t t = a;
        a = b;
        b = t;
    }
    if (p.mirror_x) a = picture.width - 1 - a;
    if (p.mirror_y) b = picture.height - 1 - b;
    *sx = (uint32_t)a;
    *sy = (uint32_t)b;
}

// The pixels per inch a picture's file records: a JFIF density or a PNG's
// pHYs (pixels per metre, as the file layer gives them), else the EXIF
// block's XResolution and YResolution; 0 when none.
void recorded_ppi(uint32_t x_ppm, uint32_t y_ppm, const std::vector<unsigned char>& exif, double* x_ppi,
                  double* y_ppi);

}  // namespace zel_printer

#endif
