// SPDX-License-Identifier: Apache-2.0
// What the web interface shows of the app: the words for zel-enhance and its
// values (PAPPL's strings, also served to clients as printer-strings-uri),
// the footer, the printers' icons.
#ifndef ZEL_TOOLS_PRINTER_APP_WEB_UI_H
#define ZEL_TOOLS_PRINTER_APP_WEB_UI_H

#include <pappl/pappl.h>

namespace zel_printer {

// Adds the app's strings and footer to the system.
void add_web_ui(pappl_system_t* system);

// The printer's icons, 48, 128 and 512 pixels square (PNG, drawn once and
// kept for the program's life): a sheet with a photograph on it, its left
// half in full colour, its right half duller. False when they cannot be made.
bool printer_icons(pappl_icon_t icons[3]);

}  // namespace zel_printer

#endif
