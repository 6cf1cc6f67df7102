// SPDX-License-Identifier: Apache-2.0
// The printer's test page (the web interface's "Print Test Page"): a
// photograph whose left half is enhanced by the library and whose right half
// is as taken, so the owner sees the difference on paper. It is printed
// without further enhancement.
#ifndef ZEL_TOOLS_PRINTER_APP_TEST_PAGE_H
#define ZEL_TOOLS_PRINTER_APP_TEST_PAGE_H

#include <cstddef>

#include <pappl/pappl.h>

namespace zel_printer {

// PAPPL's test page callback: makes the page as a PNG in the spool
// directory and returns its path in `buffer`, or nullptr (logged).
const char* make_test_page(pappl_printer_t* printer, char* buffer, size_t size);

// Whether a job prints the test page (it is not enhanced again).
bool is_test_page(pappl_job_t* job);

}  // namespace zel_printer

#endif
