// SPDX-License-Identifier: Apache-2.0
// zel.enhance_pdf: zel-pdf's own code (tools/pdf, zel_pdf_core) on a file,
// with the interpreter lock released while it works.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "pdf_enhance.h"

namespace py = pybind11;

namespace {

// The status and error text of the run come back in the tuple rather than as an exception; quality
// 0 passes the range test too.
py::tuple enhance_pdf(const std::string& src, const std::string& dst, int quality, uint32_t min_size,
                      uint64_t max_pixels, uint64_t max_memory, bool lenient, bool verbose) {
    if (quality < 0 || quality > 100) throw py::value_error("quality must be from 1 to 100, or None");
    zel_pdf::pdf_options options;
    options.quality = quality;
    options.min_size = min_size;
    options.max_pixels = max_pixels;
    options.max_memory = max_memory;
    options.lenient = lenient;
    options.verbose = verbose;
    zel_pdf::pdf_report report;
    int status;
    {
        // The strings, options and report are plain C++ objects, so the work needs no lock. The
        // inner scope must end before make_tuple, which creates Python objects and has to hold it.
        py::gil_scoped_release unlocked;
        status = zel_pdf::enhance_pdf_file(options, src, dst, &report);
    }
    return py::make_tuple(status, report.error, report.images, report.enhanced, report.lines);
}

}  // namespace

void add_pdf_functions(py::module_& m) {
    // Names pair with the parameters by position, so both lists must keep the same order.
    m.def("enhance_pdf", &enhance_pdf, py::arg("src"), py::arg("dst"), py::arg("quality"), py::arg("min_size"),
          py::arg("max_pixels"), py::arg("max_memory"), py::arg("lenient"), py::arg("verbose"));
}
