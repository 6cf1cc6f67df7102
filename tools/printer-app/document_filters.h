// SPDX-License-Identifier: Apache-2.0
// The document formats the app takes besides PWG and Apple raster: JPEG and
// PNG, read by the project's file layer and placed on the page, and PDF,
// whose photographs zel-pdf's core enhances before the PDF is sent on.
#ifndef ZEL_TOOLS_PRINTER_APP_DOCUMENT_FILTERS_H
#define ZEL_TOOLS_PRINTER_APP_DOCUMENT_FILTERS_H

#include <pappl/pappl.h>

namespace zel_printer {

// Registers the filters from image/jpeg, image/png and application/pdf to
// the driver's own format.
void add_document_filters(pappl_system_t* system);

}  // namespace zel_printer

#endif
