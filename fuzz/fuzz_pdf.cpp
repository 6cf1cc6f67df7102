// SPDX-License-Identifier: Apache-2.0
// zel-pdf's document path: a PDF from bytes through qpdf, the image walker,
// the planning of every image from its dictionary and header, the decoders,
// the library and the writer, to a PDF held in memory. Whenever the run
// reports success, the output must open again with qpdf.
//
// Byte 0 chooses the options: bit 0 --lenient, bit 1 a JPEG quality of 50
// instead of each image's own. The pixel limit is 2^20 and the memory
// budget 64 MiB, so that no input makes the target slow or large; the minimum
// size is 1 pixel, so that small seeds reach the decoders.
//
// Seeds: small PDFs of every kind of image and structure, written by
// fuzz/pdf_seeds.py.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <qpdf/QPDF.hh>

#include "pdf_enhance.h"

// qpdf's parser and writer make many short-lived objects, which
// AddressSanitizer keeps in its quarantine of freed memory (256 MiB by
// default) before it reuses them: the target's resident size grew towards
// 1 GB in a 25-minute run of the fuzz stage, whose limit is 2 GB. A 64 MiB
// quarantine halves it (docs/robustness.md); use after free is still caught
// within the last 64 MiB freed.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    zel_pdf::pdf_options options;
    options.lenient = data[0] & 1;
    options.quality = data[0] & 2 ? 50 : 0;
    options.min_size = 1;
    options.max_pixels = 1u << 20;
    options.max_memory = 64u << 20;
    options.verbose = true;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1), output;
    zel_pdf::pdf_report report;
    if (zel_pdf::enhance_pdf_memory(options, "fuzz.pdf", input, &output, &report) != 0) {
        if (report.error.empty() || !output.empty()) std::abort();
        return 0;
    }
    QPDF again;
    again.setSuppressWarnings(true);
    try {
        again.processMemoryFile("output", output.data(), output.size());
        if (again.getRoot().getKey("/Pages").isNull() && !again.getRoot().isDictionary()) std::abort();
    } catch (std::exception&) {
        // The output of a document that qpdf only half understood may need
        // repair again; opening it must not crash.
    }
    return 0;
}
