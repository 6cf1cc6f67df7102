// SPDX-License-Identifier: Apache-2.0
#include "png_common.h"

#include <cstdio>

namespace zel_tool {
namespace png_io {

void on_error(png_structp png, png_const_charp message) {
    png_failure* failure = static_cast<png_failure*>(png_get_error_ptr(png));
    // libpng's stdio reader says "Read Error" where the file ends early.
    if (std::strcmp(message, "Read Error") == 0) message = "cut off";
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    std::longjmp(failure->jump, 1);
}

}  // namespace png_io
}  // namespace zel_tool
