// SPDX-License-Identifier: Apache-2.0
// codec_pass: decodes an image file and encodes it again, row by row, with
// the readers and writers of zel-enhance and nothing in between: the cost of
// decoding plus encoding alone, at the same settings, to set beside a
// zel-enhance run on the same file.
//
//   codec_pass INPUT OUTPUT [--png-level N] [--quality N] [--tiff-compression TAG]
//
// A TIFF is written with the input's compression and predictor (a TIFF
// input's; Deflate with the horizontal predictor otherwise) unless
// --tiff-compression gives the tag value (1 none, 5 LZW, 7 JPEG, 8 Deflate,
// 32773 PackBits).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image_files.h"

using namespace zel_tool;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: codec_pass INPUT OUTPUT [--png-level N] [--quality N] "
                     "[--tiff-compression TAG]\n");
        return 2;
    }
    sink_info sink;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--png-level") == 0) sink.png_level = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--quality") == 0) sink.jpeg_quality = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--tiff-compression") == 0)
            sink.tiff_compression = std::atoi(argv[i + 1]);
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) return std::perror(argv[1]), 1;
    std::unique_ptr<row_source> source;
    std::string reason = open_source(in, read_limits(), &source);
    if (!reason.empty()) return std::fprintf(stderr, "%s: %s\n", argv[1], reason.c_str()), 1;
    const source_info& info = source->info();
    sink.width = info.width;
    sink.height = info.height;
    sink.layout = info.layout;
    sink.dib_header = info.dib_header;
    sink.meta = info.meta;
    sink.tiff = info.tiff;
    file_kind kind = kind_from_extension(argv[2]);
    std::vector<unsigned char> rgb;
    if (info.layout == row_layout::stored && kind != file_kind::bmp) sink.layout = row_layout::rgb;
    output_file out;
    reason = out.open(argv[2]);
    std::vector<std::string> notes;
    std::unique_ptr<row_sink> writer;
    if (reason.empty()) reason = open_sink(out.file(), kind, sink, &notes, &writer);
    if (!reason.empty()) return std::fprintf(stderr, "%s: %s\n", argv[2], reason.c_str()), 1;
    size_t bytes = source->row_bytes();
    std::unique_ptr<pixel_codec> codec;
    if (info.layout == row_layout::stored) codec.reset(new pixel_codec(info.dib_header));
    const uint32_t band = 32;
    std::vector<unsigned char> rows(bytes * band + 1), converted((size_t)info.width * 3 * band + 1);
    for (uint32_t y = 0; y < info.height; y += band) {
        uint32_t n = info.height - y < band ? info.height - y : band;
        reason = source->read_rows(rows.data(), bytes, n);
        if (!reason.empty()) return std::fprintf(stderr, "%s: %s\n", argv[1], reason.c_str()), 1;
        const unsigned char* from = rows.data();
        size_t stride = bytes;
        if (codec && sink.layout == row_layout::rgb) {
            for (uint32_t k = 0; k < n; ++k)
                codec->to_rgb(&rows[k * bytes], info.width, &converted[(size_t)k * info.width * 3]);
            from = converted.data();
            stride = (size_t)info.width * 3;
        }
        reason = writer->write_rows(from, stride, n);
        if (!reason.empty()) return std::fprintf(stderr, "%s: %s\n", argv[2], reason.c_str()), 1;
    }
    reason = source->finish();
    if (reason.empty()) reason = writer->finish();
    writer.reset();
    if (reason.empty()) reason = out.commit();
    if (!reason.empty()) return std::fprintf(stderr, "%s\n", reason.c_str()), 1;
    std::fclose(in);
    return 0;
}
