// SPDX-License-Identifier: Apache-2.0
// The app's words in PAPPL's web interface: see web_ui.h.
#include "web_ui.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image_files.h"

namespace zel_printer {

namespace {

// Apple .strings syntax, as PAPPL reads it: "key" = "text";
// PAPPL labels a vendor option with its name's string and each value with
// "name.value".
constexpr const char kEnglish[] =
    "\"zel-enhance\" = \"Photo enhancement (zel): sharper, clearer photographs; text and drawings are "
    "left as they are\";\n"
    "\"zel-enhance.on\" = \"On: every job enhanced\";\n"
    "\"zel-enhance.off\" = \"Off: printed as sent\";\n";

#ifndef ZEL_PRINTER_APP_VERSION
// Used when the build sets no version. It must be a string literal, because kFooter joins it to
// its neighbours at compile time.
#define ZEL_PRINTER_APP_VERSION "0.0.0"
#endif

constexpr const char kFooter[] =
    "zel-printer-app " ZEL_PRINTER_APP_VERSION
    ": an IPP Everywhere printer that enhances the photographs of every job with the zel library, then "
    "sends the job to the real printer.";

// One icon of `size` pixels as RGBA rows.
std::vector<unsigned char> draw_icon(uint32_t size) {
    // All bytes start at 0, so pixels that are never put, those outside the rounded corners, stay
    // fully transparent.
    std::vector<unsigned char> rgba((size_t)size * size * 4, 0);
    const double s = size;
    auto put = [&](uint32_t x, uint32_t y, unsigned r, unsigned g, unsigned b) {
        unsigned char* p = &rgba[((size_t)y * size + x) * 4];
        p[0] = (unsigned char)r, p[1] = (unsigned char)g, p[2] = (unsigned char)b, p[3] = 255;
    };
    const double radius = s / 8;
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x) {
            // Samples at the pixel's centre, which keeps the shape symmetric at every size.
            const double fx = x + 0.5, fy = y + 0.5;
            // The rounded square behind.
            const double cx = std::min(std::max(fx, radius), s - radius), cy = std::min(std::max(fy, radius), s - radius);
            // Measures the distance to the nearest point of a square inset by the radius. At size
            // 48 the radius is 6: pixel (0, 0) is 5.5 away on both axes, 60.5 against 36, so it is
            // skipped; pixel (24, 0) gives 30.25 and is drawn.
            if ((fx - cx) * (fx - cx) + (fy - cy) * (fy - cy) > radius * radius) continue;
            unsigned r = 0x1f, g = 0x3a, b = 0x4d;
            // Positions as fractions of the side, so the same limits below draw the same picture
            // at 48, 128 and 512 pixels.
            const double u = fx / s, v = fy / s;
            if (u >= 0.2 && u <= 0.8 && v >= 0.12 && v <= 0.88) {
                r = g = b = 255;  // the sheet
                if (u >= 0.27 && u <= 0.73 && v >= 0.2 && v <= 0.6) {
                    // The photograph: sky, sun, hill.
                    const double t = (v - 0.2) / 0.4;
                    // The sky runs from its top colour at t = 0 to a paler one at t = 1. The sun
                    // and then the hill overwrite it, so this order puts the hill in front.
                    double pr = 0x4a + t * (0xbf - 0x4a), pg = 0xa3 + t * (0xe3 - 0xa3), pb = 0xdf + t * (0xf7 - 0xdf);
                    if ((u - 0.62) * (u - 0.62) + (v - 0.3) * (v - 0.3) < 0.06 * 0.06) pr = 0xff, pg = 0xd3, pb = 0x4d;
                    // v grows downwards. The sine makes half a wave across the photograph, so the
                    // hill's top is at 0.5 at the sides and 0.43 in the middle.
                    if (v > 0.5 - 0.07 * std::sin((u - 0.27) / 0.46 * 3.14159)) pr = 0x3c, pg = 0x9a, pb = 0x4a;
                    if (u > 0.5) {
                        // The right half as taken: duller.
                        const double grey = (pr + pg + pb) / 3;
                        // Moves each channel halfway to the average and lightens it by 20. The
                        // hill's 60, 154, 74 has the average 96 and becomes 98, 145, 105.
                        pr = (pr + grey) / 2 + 20, pg = (pg + grey) / 2 + 20, pb = (pb + grey) / 2 + 20;
                    }
                    r = (unsigned)std::min(255.0, pr), g = (unsigned)std::min(255.0, pg), b = (unsigned)std::min(255.0, pb);
                } else if (u >= 0.27 && (((v >= 0.66 && v <= 0.7) && u <= 0.73) || ((v >= 0.75 && v <= 0.79) && u <= 0.6))) {
                    r = g = b = 0xa0;  // lines of text
                }
            }
            put(x, y, r, g, b);
        }
    return rgba;
}

// A PNG of RGBA rows, made by the file layer into memory.
bool encode_png(const std::vector<unsigned char>& rgba, uint32_t size, std::vector<unsigned char>* png) {
    char* data = nullptr;
    size_t length = 0;
    // The stream writes to memory that it allocates and enlarges itself. data and length are
    // dependable only after a flush or close, so they are read after fclose.
    std::FILE* out = open_memstream(&data, &length);
    if (!out) return false;
    zel_tool::sink_info info;
    info.width = info.height = size;
    info.layout = zel_tool::row_layout::rgba;
    std::vector<std::string> notes;
    std::unique_ptr<zel_tool::row_sink> sink;
    std::string error = zel_tool::open_sink(out, zel_tool::file_kind::png, info, &notes, &sink);
    // An empty error means success, and each step runs only if those before it succeeded. The row
    // stride is 4 bytes a pixel, 192 for the 48 pixel icon.
    if (error.empty()) error = sink->write_rows(rgba.data(), 4 * (size_t)size, size);
    if (error.empty()) error = sink->finish();
    // Destroyed while the stream it was given is still open.
    sink.reset();
    const bool closed = std::fclose(out) == 0;
    if (error.empty() && closed) png->assign(data, data + length);
    // The memory is the caller's to free once the stream is closed, on failure as well.
    std::free(data);
    return error.empty() && closed;
}

}  // namespace

bool printer_icons(pappl_icon_t icons[3]) {
    static std::once_flag once;
    static std::vector<unsigned char> pngs[3];
    static bool made = false;
    // Concurrent callers wait here until the first has drawn the icons. A failure is kept too:
    // later calls return false without trying again.
    std::call_once(once, [] {
        static const uint32_t sizes[3] = {48, 128, 512};
        made = true;
        for (int i = 0; i < 3; ++i) made = made && encode_png(draw_icon(sizes[i]), sizes[i], &pngs[i]);
    });
    if (!made) return false;
    for (int i = 0; i < 3; ++i) {
        icons[i].filename[0] = '\0';
        // Points into the static vectors, which are not changed after the first call, so the
        // pointers stay valid and must not be freed by the receiver.
        icons[i].data = pngs[i].data();
        icons[i].datalen = pngs[i].size();
    }
    return true;
}

void add_web_ui(pappl_system_t* system) {
    papplSystemAddStringsData(system, "/zel-printer-app/en.strings", "en", kEnglish);
    papplSystemSetFooterHTML(system, kFooter);
}

}  // namespace zel_printer
