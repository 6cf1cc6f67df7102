// SPDX-License-Identifier: Apache-2.0
// JPEG and PNG jobs: the picture read by the file layer, placed on the page
// as print-scaling and orientation-requested say (placement.h), and each page
// row handed to the driver's raster callbacks.
#ifndef ZEL_TOOLS_PRINTER_APP_PICTURE_FILTER_H
#define ZEL_TOOLS_PRINTER_APP_PICTURE_FILTER_H

#include <pappl/pappl.h>

namespace zel_printer {

// PAPPL's filter callback for image/jpeg and image/png.
bool picture_filter(pappl_job_t* job, pappl_device_t* device, void* data);

}  // namespace zel_printer

#endif
