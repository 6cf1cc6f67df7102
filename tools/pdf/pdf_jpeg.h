// SPDX-License-Identifier: Apache-2.0
// JPEG data held in memory, read and written a scanline at a time through
// libjpeg: what the header says, a decoder that gives rows, an encoder that
// takes rows and hands its output to a callback in blocks.
#ifndef ZEL_TOOLS_PDF_PDF_JPEG_H
#define ZEL_TOOLS_PDF_PDF_JPEG_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zel_pdf {

struct jpeg_sampling {
    int h = 1, v = 1;
};

// What a JPEG's header says.
struct jpeg_facts {
    uint32_t width = 0, height = 0;
    int components = 0;      // 1, 3 or 4
    int color_space = 0;     // libjpeg's J_COLOR_SPACE of the stored data
    bool progressive = false;
    bool adobe = false;      // an Adobe marker is present
    int adobe_transform = 0;
    int quality = 0;         // 1..100, the IJG quality whose tables come closest
    std::vector<jpeg_sampling> sampling;  // one entry per component
    uint64_t decoder_bytes = 0;  // heap libjpeg holds to decode it, about
};

// Reads the header of `data`. Empty on success, else the reason.
std::string inspect_jpeg(const unsigned char* data, size_t size, jpeg_facts* facts);

// The IJG quality (1..100) whose scaled standard tables are closest to the
// given luminance and chrominance tables (64 values each, natural order;
// `chroma` may be null).
int estimate_quality(const uint16_t* luma, const uint16_t* chroma);

// Decodes `data` row by row: gray for one component, R,G,B for three.
class jpeg_reader {
public:
    jpeg_reader();
    ~jpeg_reader();
    // lenient: corrupt or missing data is decoded as far as it goes (libjpeg
    // fills the rest) instead of failing.
    std::string open(const unsigned char* data, size_t size, bool lenient);
    const jpeg_facts& facts() const { return facts_; }
    // Reads the next `count` rows (at most the rows left) into `rows`, each
    // width * components bytes apart.
    std::string read_rows(unsigned char* rows, uint32_t count);
    // After the last row: reads to the end of the data.
    std::string finish();
    // The APPn (other than JFIF and Adobe) and COM markers, in order: marker
    // code, then its data.
    const std::vector<std::pair<int, std::string>>& markers() const { return markers_; }
    unsigned warnings() const;

private:
    struct state;
    std::unique_ptr<state> s_;
    jpeg_facts facts_;
    std::vector<std::pair<int, std::string>> markers_;
};

// Encodes rows into JPEG data handed to `sink` in blocks.
class jpeg_writer {
public:
    using sink_fn = std::function<void(const unsigned char*, size_t)>;
    jpeg_writer();
    ~jpeg_writer();
    // The stored colour space, the sampling and the markers of `like`, at
    // `quality`.
    std::string open(uint32_t width, uint32_t height, int components, int stored_color_space,
                     const std::vector<jpeg_sampling>& sampling, int quality,
                     const std::vector<std::pair<int, std::string>>& markers, sink_fn sink);
    std::string write_rows(const unsigned char* rows, uint32_t count);
    std::string finish();

    struct state;  // libjpeg's structures, reached from its callbacks

private:
    std::unique_ptr<state> s_;
};

}  // namespace zel_pdf

#endif
