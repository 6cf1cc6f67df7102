// SPDX-License-Identifier: Apache-2.0
// One page of a raster job: what kind it is, and how zel-raster writes it out.
#ifndef ZEL_TOOLS_CUPS_RASTER_PAGE_H
#define ZEL_TOOLS_CUPS_RASTER_PAGE_H

#include <csignal>

#include <cups/raster.h>

#include "zel.h"

namespace zel_raster {

// What the filter does with a page.
enum page_kind {
    page_rgb,    // 8-bit chunky RGB, sRGB or Adobe RGB: enhanced
    page_gray,   // 8-bit W or SW (0 black, 255 white): enhanced through its luminance
    page_other,  // anything else: copied byte for byte
};

enum page_result {
    page_done,
    page_canceled,  // stopped by SIGTERM; the page was completed with blank rows
    page_failed,    // an ERROR: line has been written
};

// The colour order and colour space of a header as the numbers the raster
// holds: any 32-bit value may arrive, and one that no enumerator names must
// not be read through the enumeration type.
unsigned color_order(const cups_page_header2_t* header);
unsigned color_space(const cups_page_header2_t* header);

page_kind classify_page(const cups_page_header2_t* header);

// The bitmap header under which the library enhances the page's rows: a
// top-down 24-bit ZEL_COMPRESSION_RGB bitmap of the page's size. False when
// the size does not fit a bitmap header.
bool page_bitmap(const cups_page_header2_t* header, BITMAPINFOHEADER* bitmap);

// A short name of a ZEL_STREAM_E_* status for messages.
const char* stream_status_name(int status);

// A short name of the page's colour space, bit depth and order for the log.
void describe_page(const cups_page_header2_t* header, char* text, int size);

// Each writes the rows of the page whose header has just been read from `in`
// and written to `out`. `page` numbers the page (from 1) in messages. They
// stop after the current row once *canceled is set.
page_result enhance_page(cups_raster_t* in, cups_raster_t* out, const cups_page_header2_t* header,
                         page_kind kind, unsigned page, const volatile std::sig_atomic_t* canceled);
page_result copy_page(cups_raster_t* in, cups_raster_t* out, const cups_page_header2_t* header,
                      unsigned page, const volatile std::sig_atomic_t* canceled);

}  // namespace zel_raster

#endif
