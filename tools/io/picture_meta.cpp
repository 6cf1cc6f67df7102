// SPDX-License-Identifier: Apache-2.0
// What the formats share of the record of what a file carries besides its
// pixels: the lines for what an output cannot hold, and the text encodings.
#include "picture_meta.h"

namespace zel_tool {

// Goes through the PNG chunks and then the JPEG segments, skipping a kind the output holds itself,
// and appends to `notes`, which is never cleared here.
void name_what_is_not_held(const picture_meta& m, const char* format, bool png, bool jpeg,
                           std::vector<std::string>* notes) {
    // Repeats are looked for among this call's lines only, so a line already in `notes` from
    // elsewhere does not suppress one.
    std::vector<std::string> seen;
    auto once = [&](const std::string& line) {
        for (const std::string& s : seen)
            if (s == line) return;
        seen.push_back(line);
        notes->push_back(line);
    };
    if (!png)
        for (const picture_meta::png_chunk& c : m.png_chunks) {
            std::string type = c.type;
            // A JPEG (and any output without a profile) is taken as sRGB.
            if (type == "sRGB" && m.icc.empty()) continue;
            once("the PNG " + type + " chunk is not kept (" + format + " has no place for it)");
        }
    if (!jpeg)
        for (const picture_meta::jpeg_segment& s : m.jpeg_segments) {
            if (s.marker == 0xFE) continue;  // comments are text
            // Takes the leading printable ASCII as the identifier; the zero byte after "JFIF"
            // stops it at n = 4. The cap of 40 must stay above the longest name compared below,
            // the 34 characters of the extended XMP's.
            size_t n = 0;
            while (n < s.data.size() && n < 40 && s.data[n] >= 0x20 && s.data[n] < 0x7F) ++n;
            std::string id(s.data.begin(), s.data.begin() + (long)n);
            // What the fields above hold, and what describes a JPEG's own
            // encoding (JFIF, Adobe's colour transform), which no other
            // format's encoding has.
            if ((s.marker == 0xE0 && id == "JFIF") || (s.marker == 0xEE && id == "Adobe") ||
                (s.marker == 0xE1 && n == 4 && id == "Exif") ||
                (s.marker == 0xE1 && id == "http://ns.adobe.com/xap/1.0/") ||
                (s.marker == 0xE2 && id == "ICC_PROFILE"))
                continue;
            // Comments were skipped above, so the APP markers give 0 to 15 here: 0xE2 becomes
            // "APP2".
            std::string what = "the JPEG APP" + std::to_string(s.marker - 0xE0) + " segment";
            if (s.marker == 0xED) what = "the IPTC data (JPEG APP13)";
            else if (s.marker == 0xE1 && id == "http://ns.adobe.com/xmp/extension/")
                what = "the extended XMP (JPEG APP1 beyond the first 64 KB)";
            else if (!id.empty()) what += " \"" + id + "\"";
            once(what + " is not kept (" + format + " has no place for it)");
        }
}

bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        // The number of continuation bytes the lead byte asks for; 4 marks a byte that cannot
        // lead, such as a stray continuation byte, 0xC0, 0xC1 or 0xF5 and up.
        size_t more = c < 0x80                ? 0
                      : c >= 0xC2 && c <= 0xDF ? 1
                      : (c & 0xF0) == 0xE0     ? 2
                      : c >= 0xF0 && c <= 0xF4 ? 3
                                               : 4;
        // Rejects a sequence cut off by the end of the string, which also keeps s[i + k] below in
        // range: a lone 0xC3 has 0 + 1 >= 1.
        if (more == 4 || (more && i + more >= s.size())) return false;
        for (size_t k = 1; k <= more; ++k)
            if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

std::string utf8_of_latin1(const char* text, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            out.push_back((char)c);
        } else {
            // Splits the byte into its top two and low six bits: 0xE9 becomes 0xC3 0xA9.
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Latin-1 text whose bytes happen to form valid UTF-8 is taken as UTF-8 and returned unchanged.
std::string as_utf8(const std::string& s) {
    if (valid_utf8(s)) return s;
    return utf8_of_latin1(s.data(), s.size());
}

// `out` must not be `text` itself, since it is cleared first; on false it keeps what was converted
// up to the failing character.
bool latin1_of(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            out->push_back((char)c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
                   ((unsigned char)text[i + 1] & 0xC0) == 0x80) {
            // Lead bytes 0xC2 and 0xC3 cover U+0080 to U+00FF: 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9.
            // The increment consumes the second byte.
            out->push_back((char)(((c & 0x03) << 6) | ((unsigned char)text[++i] & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace zel_tool
