// SPDX-License-Identifier: Apache-2.0
// PDF jobs for a printer that takes no PDF: the photographs are enhanced by
// zel-pdf's core, then each page is drawn by poppler at the printer's
// resolution and colour mode, band by band, and sent through the driver's
// raster callbacks with the enhancement off, so that text and drawings are
// not sharpened.
#ifndef ZEL_TOOLS_PRINTER_APP_PDF_RENDER_H
#define ZEL_TOOLS_PRINTER_APP_PDF_RENDER_H

#include <cstdint>

#include <pappl/pappl.h>

namespace zel_printer {

// The most bytes of page rows drawn at once; poppler holds about twice this
// (its bitmap and the copy it hands back) while it draws a band.
constexpr uint64_t kRenderBandBytes = 16ull << 20;
// The most bytes a whole drawn page may take: poppler scales a picture to
// its size on the page before it draws the band's part of it, so a photo
// across the page costs up to the page's size (A4 at 600 dpi in colour:
// 104 MiB). A larger page (A2 at 600 dpi, say) is refused.
constexpr uint64_t kRenderPageBytes = 256ull << 20;

// Prints the job's PDF as raster pages. False, with the job's message set,
// when the PDF cannot be read or drawn, or the job cannot be delivered.
bool print_pdf_as_raster(pappl_job_t* job, pappl_device_t* device);

}  // namespace zel_printer

#endif
