// SPDX-License-Identifier: Apache-2.0
// zel-pdf's image decoders from bytes: a JPEG rewritten (decoded, enhanced,
// encoded), or the decoded bytes of a losslessly stored image fed in pieces
// to the row path (enhanced, Paeth-predicted, handed on). Whatever the bytes,
// the rewriting ends with a result or a reason, and a JPEG it writes decodes
// again to the same size.
//
// Byte 0: bit 0 picks the path (0 JPEG, 1 lossless); for JPEG, bit 1 lenient.
// For the lossless path bytes 1-4 give the width and height (1 to 256 each),
// byte 5 bit 0 the components (1 or 3), byte 6 the size of the pieces; the
// rest is the pixel data. For JPEG the rest is the JPEG data, of at most 2^20
// pixels.
//
// Seeds: small JPEGs of each sampling, gray, progressive, cut short, and raw
// pixel rows, written by fuzz/pdf_seeds.py.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pdf_jpeg.h"
#include "pdf_pixels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    zel_pdf::pixel_buffers buffers;
    if (!(data[0] & 1)) {
        std::string jpeg(reinterpret_cast<const char*>(data + 1), size - 1);
        zel_pdf::jpeg_facts facts;
        if (!zel_pdf::inspect_jpeg(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &facts).empty())
            return 0;
        if ((uint64_t)facts.width * facts.height > (1u << 20)) return 0;
        std::string out;
        std::string reason = zel_pdf::rewrite_jpeg(jpeg, 75, data[0] & 2, &buffers,
                                                   [&](const unsigned char* p, size_t n) { out.append((const char*)p, n); });
        if (reason.empty()) {
            zel_pdf::jpeg_facts again;
            if (!zel_pdf::inspect_jpeg(reinterpret_cast<const unsigned char*>(out.data()), out.size(), &again).empty())
                std::abort();
            if (again.width != facts.width || again.height != facts.height) std::abort();
        }
        return 0;
    }
    uint32_t width = 1 + (((uint32_t)data[1] << 8 | data[2]) & 0xFF);
    uint32_t height = 1 + (((uint32_t)data[3] << 8 | data[4]) & 0xFF);
    int components = data[5] & 1 ? 3 : 1;
    size_t piece = 1 + data[6];
    uint64_t written = 0;
    zel_pdf::lossless_rows rows(width, height, components, &buffers,
                                [&](const unsigned char*, size_t n) { written += n; });
    if (!rows.open().empty()) return 0;
    std::string reason;
    for (size_t at = 7; at < size && reason.empty(); at += piece)
        reason = rows.add(data + at, size - at < piece ? size - at : piece);
    if (reason.empty()) reason = rows.finish();
    uint64_t expected = (uint64_t)height * (1 + (uint64_t)width * components);
    uint64_t given = size - 7, needed = (uint64_t)width * height * components;
    if (reason.empty() && (written != expected || given < needed)) std::abort();
    if (!reason.empty() && given >= needed) std::abort();
    return 0;
}
