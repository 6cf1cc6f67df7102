// SPDX-License-Identifier: Apache-2.0
// jpeg_pass: decodes JPEG files and encodes them again with the JPEG reader
// and writer of zel-pdf, row by row, at the quality each file's tables show
// and with its sampling, and nothing in between: the cost of the codec alone,
// to set beside a zel-pdf run on a PDF of the same JPEGs.
//
//   jpeg_pass FILE.jpg...
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pdf_jpeg.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: jpeg_pass FILE.jpg...\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<unsigned char> rows;
    for (int i = 1; i < argc; ++i) {
        std::ifstream f(argv[i], std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        std::string data = s.str();
        zel_pdf::jpeg_reader reader;
        std::string reason = reader.open((const unsigned char*)data.data(), data.size(), false);
        if (!reason.empty()) return std::fprintf(stderr, "%s: %s\n", argv[i], reason.c_str()), 1;
        const zel_pdf::jpeg_facts& facts = reader.facts();
        size_t written = 0;
        zel_pdf::jpeg_writer writer;
        reason = writer.open(facts.width, facts.height, facts.components, facts.color_space, facts.sampling,
                             facts.quality, reader.markers(), [&](const unsigned char*, size_t n) { written += n; });
        if (!reason.empty()) return std::fprintf(stderr, "%s: %s\n", argv[i], reason.c_str()), 1;
        const uint32_t band = 16;
        rows.resize((size_t)facts.width * facts.components * band);
        for (uint32_t y = 0; y < facts.height && reason.empty(); y += band) {
            uint32_t count = facts.height - y < band ? facts.height - y : band;
            reason = reader.read_rows(rows.data(), count);
            if (reason.empty()) reason = writer.write_rows(rows.data(), count);
        }
        if (reason.empty()) reason = writer.finish();
        if (!reason.empty()) return std::fprintf(stderr, "%s: %s\n", argv[i], reason.c_str()), 1;
        std::printf("%s: %ux%u, quality %d, %zu bytes in, %zu out\n", argv[i], facts.width, facts.height,
                    facts.quality, data.size(), written);
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("total: %.0f ms\n", ms);
    return 0;
}
