// TIFF through libtiff. Every page of a file is a picture: 8- or 16-bit
// gray, gray and alpha, RGB or RGBA, in strips or tiles, contiguous or in
// separate planes, under any compression this libtiff decodes (old-style
// JPEG aside). Contiguous strips are read a row at a time (libtiff reads a
// large strip in parts); tiles and separate planes a strip or a row of
// tiles at a time, so memory follows the width and the strip or tile
// height. 16-bit samples are rounded to 8 bits as the PNG reader does it.
// Associated (premultiplied) alpha is divided out on reading, so that the
// library sees the colours themselves, and multiplied in again on writing
// a TIFF that had it. Pages of other kinds (CMYK, Lab, palette, 1-bit,
// floating point, ...) are refused by name before any pixel is read.
//
// libtiff's messages go to handlers of each TIFF handle (never to the
// terminal): its errors become the reason of a refusal, its warnings about
// a directory one line, and warnings while pixels are decoded are errors
// unless the reader is lenient (then one line per kind).
#include "image_files.h"

#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>

#include "tiff_exif.h"

namespace zel_tool {

namespace {

// Handed to libtiff through the open options, so a single allocation inside it cannot pass 256
// MiB. tiff_source::open compares the largest compressed strip or tile with the same figure, so
// that an oversized one is refused with a clear reason before decoding starts.
constexpr tmsize_t kLibtiffAllocMax = 256 << 20;    // one allocation inside libtiff
constexpr uint64_t kBandBytesMax = 256ull << 20;    // a strip or a row of tiles, decoded
// Covers the decoded band plus the compressed data kept beside it. A band of 200 MiB with a 100
// MiB compressed tile comes to 300 MiB and passes; four separate planes of strips at 100 MiB each
// on top of the same band come to 600 MiB and are refused.
constexpr uint64_t kHeldBytesMax = 512ull << 20;    // that and the compressed data held with it
constexpr uint64_t kStripBytesOut = 1u << 20;       // about, in a written strip
// Also bounds the directory walk in tiff_source::open, which visits the pages one after another
// before any pixel is decoded.
constexpr uint32_t kPagesMax = 10000;
// Caps the stored errors, the stored warnings and the label faults separately, so a damaged file
// that triggers a message per row cannot grow these lists without end. Later messages are dropped,
// and the first one, which is what gets reported, is kept.
constexpr size_t kMessagesMax = 32;
constexpr char kSoftware[] = "zel-enhance";

// ---------------------------------------------------------------- libtiff plumbing

struct tiff_messages {
    // Filled by on_error and on_warning while libtiff runs, and emptied by the source and sink
    // once a step has been judged. A leftover entry would be blamed on the next step, since a
    // non-empty list counts as failure in check_decode, encode_band and finish.
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::vector<std::string> modules;  // of the warnings, in step
};

// Messages longer than 511 characters are cut by vsnprintf. Trailing full stops, blanks and
// newlines are stripped because the text is placed inside parentheses or followed by more words,
// and inner line breaks become blanks so that a reason stays on one line.
std::string formatted(const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '.' || s.back() == ' ')) s.pop_back();
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
    // The user pointer is the tiff_messages given to open_tiff. It is stored in the handle, so
    // that object must keep its address and outlive the handle; source and sink hold it as a
    // member and close their handles in the destructor body, before members are destroyed.
    tiff_messages* m = static_cast<tiff_messages*>(user);
    if (m && m->errors.size() < kMessagesMax) m->errors.push_back(formatted(format, args));
    return 1;  // handled: the global handlers are not called
}

int on_warning(TIFF*, void* user, const char* module, const char* format, va_list args) {
    tiff_messages* m = static_cast<tiff_messages*>(user);
    if (m && m->warnings.size() < kMessagesMax) {
        // Text and module are pushed together, with an empty string for a missing module, because
        // check_decode erases from both lists by the same index.
        m->warnings.push_back(formatted(format, args));
        m->modules.push_back(module ? module : "");
    }
    return 1;
}

// tmsize_t is signed, so a negative size is rejected before the cast would turn it into a huge
// count. A short read is returned as the number of bytes obtained, which libtiff compares with
// what it asked for.
tmsize_t io_read(thandle_t h, void* buffer, tmsize_t size) {
    if (size < 0) return -1;
    return (tmsize_t)std::fread(buffer, 1, (size_t)size, static_cast<std::FILE*>(h));
}

tmsize_t io_write(thandle_t h, void* buffer, tmsize_t size) {
    if (size < 0) return -1;
    return (tmsize_t)std::fwrite(buffer, 1, (size_t)size, static_cast<std::FILE*>(h));
}

// Returns the position reached, as libtiff expects of a seek procedure, or all ones on failure.
// Absolute offsets go through seek_to as unsigned values; offsets relative to the current position
// or the end are cast to signed, since they may be negative. The position is read back from the
// stream instead of being computed.
toff_t io_seek(thandle_t h, toff_t offset, int whence) {
    std::FILE* f = static_cast<std::FILE*>(h);
    if (whence == SEEK_SET) {
        if (!seek_to(f, offset)) return (toff_t)-1;
    } else {
#if defined(_WIN32)
        if (_fseeki64(f, (__int64)offset, whence) != 0) return (toff_t)-1;
#else
        if (fseeko(f, (off_t)(int64_t)offset, whence) != 0) return (toff_t)-1;
#endif
    }
#if defined(_WIN32)
    __int64 at = _ftelli64(f);
#else
    off_t at = ftello(f);
#endif
    return at < 0 ? (toff_t)-1 : (toff_t)at;
}

// TIFFClose calls this, so closing a handle leaves the FILE open. The extra plane handles depend
// on it: they share one FILE with the main handle and are closed between pages while reading goes
// on.
int io_close(thandle_t) { return 0; }  // the caller closes the file

// A size that cannot be found is reported as 0.
toff_t io_size(thandle_t h) {
    uint64_t size = 0;
    return file_size_of(static_cast<std::FILE*>(h), &size) ? size : 0;
}

// Returning 0 says that the file cannot be mapped, which makes libtiff go through io_read and
// io_seek.
int io_map(thandle_t, void**, toff_t*) { return 0; }
void io_unmap(thandle_t, void*, toff_t) {}

// Opens a libtiff handle over a FILE the caller keeps. The mode string is libtiff's: "rm" reads
// without memory mapping, "wl" writes little-endian classic TIFF and "w8l" little-endian BigTIFF.
// Returns null when the stream cannot be rewound, the options cannot be allocated or libtiff
// rejects the file; in the last case the reason is in `messages`.
TIFF* open_tiff(std::FILE* file, const char* mode, tiff_messages* messages) {
    // Messages that libtiff gives without a handle go nowhere.
    static std::once_flag quiet;
    // The global handlers are process-wide state, so they are cleared once, however many handles
    // or threads open files.
    std::call_once(quiet, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    // libtiff reads the header where the file stands.
    if (mode[0] == 'r' && !seek_to(file, 0)) return nullptr;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kLibtiffAllocMax);
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, messages);
    TIFF* tif = TIFFClientOpenExt("TIFF", mode, (thandle_t)file, io_read, io_write, io_seek,
                                  io_close, io_size, io_map, io_unmap, options);
    // The options are needed just for the open call, which copies what it uses into the handle, so
    // they are freed whether or not the open succeeded.
    TIFFOpenOptionsFree(options);
    return tif;
}

// Picks the reason to show: the earliest error, as later ones tend to follow from it, then the
// earliest warning, and the fallback text when libtiff said nothing.
std::string first_error(const tiff_messages& m, const char* otherwise) {
    if (!m.errors.empty()) return m.errors.front();
    if (!m.warnings.empty()) return m.warnings.front();
    return otherwise;
}

// ---------------------------------------------------------------- what a page is

struct page_desc {
    // The defaults matter, because some TIFFGetField calls leave a member untouched when the tag
    // is absent. `colours` counts the colour samples without alpha, so samples minus colours is
    // the number of extra samples. The tile sizes stay 0 for a page in strips, and rows_per_strip
    // stays 0 for a tiled one.
    uint32_t width = 0, height = 0;
    uint16_t bits = 8, samples = 1, photometric = 1, planar = 1, compression = 1, predictor = 1;
    uint16_t colours = 1;
    bool alpha = false;
    uint16_t alpha_kind = 2;
    bool tiled = false;
    uint32_t tile_width = 0, tile_length = 0, rows_per_strip = 0;
    row_layout layout = row_layout::gray;
};

// The codecs here that take a Predictor tag. libtiff knows that tag just while such a codec is
// active, so both reading and writing ask this first; for other codecs the predictor stays 1,
// meaning none.
bool predicts(uint16_t compression) {
    return compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
           compression == COMPRESSION_DEFLATE || compression == COMPRESSION_ZSTD ||
           compression == COMPRESSION_LZMA;
}

// A codec libtiff has no entry for is named by its number, so the message still identifies it.
std::string codec_name(uint16_t compression) {
    const TIFFCodec* c = TIFFFindCODEC(compression);
    if (c && c->name) return c->name;
    return "compression " + std::to_string(compression);
}

// Why a page cannot be enhanced, or empty; fills `d` otherwise.
std::string describe_page(TIFF* tif, page_desc* d) {
    // The checks run from the most specific reason to the most general, so a 1-bit palette page is
    // called a palette page and not merely a page of unsupported depth. It is called for each page
    // during the scan in tiff_source::open and again by start_page, which needs the description of
    // the page it is about to read.
    uint16_t v16 = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d->width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d->height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &d->bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &d->samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &d->planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &d->compression);
    if (predicts(d->compression)) TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &d->predictor);
    uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    // Tested before the photometric interpretation, so that an old-style JPEG page is refused by
    // its compression whatever its other tags say.
    if (d->compression == COMPRESSION_OJPEG)
        return "a TIFF in old-style JPEG compression, which is not supported";
    // Asked for without a default: a missing tag makes the samples' meaning unknown, and the page
    // is refused instead of being taken as gray or RGB.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &d->photometric))
        return "a TIFF without a photometric interpretation (what its samples mean)";
    switch (d->photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK: d->colours = 1; break;
        case PHOTOMETRIC_RGB: d->colours = 3; break;
        case PHOTOMETRIC_YCBCR:
            // YCbCr is accepted with JPEG alone because there libtiff's JPEG codec can hand out
            // RGB itself, which start_page asks for. The sample count is then treated as three
            // colours.
            if (d->compression != COMPRESSION_JPEG)
                return "a YCbCr TIFF that is not JPEG-compressed, which is not supported";
            d->colours = 3;
            break;
        case PHOTOMETRIC_PALETTE:
            return d->bits == 1 ? "a 1-bit palette TIFF, which is not supported"
                                : "a palette (indexed-colour) TIFF, which is not supported";
        case PHOTOMETRIC_SEPARATED: {
            uint16_t inks = INKSET_CMYK;
            TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
            return inks == INKSET_CMYK ? "a CMYK TIFF, which is not supported"
                                       : "a TIFF of separated inks, which is not supported";
        }
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB: return "a Lab TIFF, which is not supported";
        case PHOTOMETRIC_LOGL:
        case PHOTOMETRIC_LOGLUV: return "a LogLuv TIFF, which is not supported";
        case PHOTOMETRIC_MASK: return "a TIFF transparency mask, which is not supported";
        case PHOTOMETRIC_CFA: return "a colour-filter-array (raw sensor) TIFF, which is not supported";
        default:
            return "a TIFF of photometric interpretation " + std::to_string(d->photometric) +
                   ", which is not supported";
    }
    if (d->bits == 1) return "a 1-bit (bilevel) TIFF, which is not supported";
    if (format == SAMPLEFORMAT_IEEEFP) return "a floating-point TIFF, which is not supported";
    if (format == SAMPLEFORMAT_INT) return "a TIFF of signed samples, which is not supported";
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)
        return "a TIFF of sample format " + std::to_string(format) + ", which is not supported";
    if (d->bits != 8 && d->bits != 16)
        return "a TIFF of " + std::to_string(d->bits) +
               "-bit samples, which is not supported (8 and 16 bits are)";
    if (!TIFFIsCODECConfigured(d->compression))
        return "a TIFF in " + codec_name(d->compression) +
               " compression, which this build of libtiff does not decode";
    // Has to come before the subtraction below, which is unsigned: one sample on an RGB page would
    // otherwise give 65534 extras instead of a refusal.
    if (d->samples < d->colours)
        return "a TIFF of " + std::to_string(d->samples) + " samples a pixel, too few for its colours";
    uint16_t extras = (uint16_t)(d->samples - d->colours);
    if (extras > 1)
        return "a TIFF of " + std::to_string(extras) +
               " extra samples a pixel, which is not supported (one, alpha, is)";
    if (extras == 1) {
        uint16_t count = 0;
        uint16_t* kinds = nullptr;
        d->alpha = true;
        // An extra sample without an ExtraSamples tag is still carried as alpha, but as
        // unspecified, which leads to a note on the first page and leaves the colours undivided.
        d->alpha_kind = EXTRASAMPLE_UNSPECIFIED;
        if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count >= 1 && kinds)
            d->alpha_kind = kinds[0];
    }
    d->layout = d->colours == 1 ? (d->alpha ? row_layout::gray_alpha : row_layout::gray)
                                : (d->alpha ? row_layout::rgba : row_layout::rgb);
    d->tiled = TIFFIsTiled(tif) != 0;
    if (d->tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &d->tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &d->tile_length);
        if (d->tile_width == 0 || d->tile_length == 0) return "a tiled TIFF with tiles of no size";
    } else {
        // An absent RowsPerStrip defaults to a huge value meaning one strip for the whole picture,
        // so it is cut to the height. Thus a page of 500 rows without the tag gets rows_per_strip
        // 500, and read_plane_row can use the figure as a divisor and multiplier.
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &d->rows_per_strip);
        if (d->rows_per_strip == 0 || d->rows_per_strip > d->height) d->rows_per_strip = d->height;
    }
    (void)v16;
    return std::string();
}

// Bytes of decoded pixels held at a time for a page (its band), in 64 bits.
uint64_t band_bytes(const page_desc& d) {
    // For tiles this is one row of tiles across the page, padded to whole tiles, plus the single
    // tile being decoded. A page 1000 wide in 256 by 256 tiles of 8-bit RGB has (1000 + 255) / 256
    // = 4 tiles across: 786432 bytes for the band and 196608 for the tile, 983040 in all.
    uint64_t sample = d.bits / 8;
    if (d.tiled) {
        uint64_t across = ((uint64_t)d.width + d.tile_width - 1) / d.tile_width;
        return across * d.tile_width * d.tile_length * d.samples * sample +
               (uint64_t)d.tile_width * d.tile_length * d.samples * sample;
    }
    // Strips: a row of every plane.
    return (uint64_t)d.width * d.samples * sample * 2;
}

// The largest compressed strip or tile of the current page, in bytes.
uint64_t largest_chunk(TIFF* tif) {
    // The counts cover the strips or tiles of every plane, and the sizes come from the directory,
    // so nothing is decoded here. A page without any gives 0.
    uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t largest = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t bytes = TIFFGetStrileByteCount(tif, i);
        if (bytes > largest) largest = bytes;
    }
    return largest;
}

// ---------------------------------------------------------------- text

bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        // The lead byte gives the length of the sequence, and 0 marks a byte that cannot start
        // one. The bytes after it must have 10 as their top bits. For 0xC3 0xA9, 0xC3 >> 5 is 6,
        // so two bytes are expected, and 0xA9 >> 6 is 2, so the pair passes. A sequence running
        // past the end fails.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if (((unsigned char)s[i + k] >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// TIFF's ASCII fields hold UTF-8 in practice, Latin-1 in older files.
std::string as_utf8(const std::string& s) {
    // Text that already passes as UTF-8, plain ASCII included, is returned unchanged; converting
    // it again would double-encode its accented letters.
    if (valid_utf8(s)) return s;
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += (char)c;
        } else {
            // Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up
            // becomes two bytes. For 0xE9 the top two bits give 0xC0 | 3 = 0xC3 and the low six
            // give 0x80 | 0x29 = 0xA9.
            out += (char)(0xC0 | c >> 6);
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Used in both directions: read_page_meta turns a tag into a keyword, and tiff_sink::start_page
// looks the tag up by keyword.
struct text_tag {
    uint32_t tag;
    const char* keyword;
};

// The TIFF tags that hold a text entry, and its PNG keyword.
const text_tag kTextTags[] = {
    {TIFFTAG_ARTIST, "Author"},
    {TIFFTAG_COPYRIGHT, "Copyright"},
    {TIFFTAG_IMAGEDESCRIPTION, "Description"},
    {TIFFTAG_DATETIME, "Creation Time"},
    {TIFFTAG_DOCUMENTNAME, "Title"},
};

// These go to tiff_fields::ascii with their bytes unconverted and are written back from there,
// unlike the tags of kTextTags, which become UTF-8 text entries.
const uint32_t kAsciiTags[] = {TIFFTAG_PAGENAME, TIFFTAG_MAKE, TIFFTAG_MODEL, TIFFTAG_HOSTCOMPUTER};

// TIFF's DateTime: "YYYY:MM:DD HH:MM:SS".
bool tiff_date_time(const std::string& s) {
    // Checks the shape alone: colons at positions 4, 7, 13 and 16, a blank at 10 and digits
    // elsewhere. The values are not range-checked, so a month of 99 passes. The sink uses it to
    // keep free-form creation times out of the fixed-format DateTime tag.
    if (s.size() != 19) return false;
    for (size_t i = 0; i < 19; ++i) {
        char want = i == 4 || i == 7 || i == 13 || i == 16 ? ':' : i == 10 ? ' ' : '0';
        if (want == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return false;
    }
    return true;
}

// ---------------------------------------------------------------- metadata in

uint32_t to_ppm(float resolution, uint16_t unit) {
    // Written as a negated comparison so that NaN is caught along with zero and negative values.
    // Any result of 0 means "no physical resolution", which is also what a unit other than inch or
    // centimetre gives. 300 per inch becomes 300 / 0.0254 = 11811.02, rounded to 11811.
    if (!(resolution > 0) || !std::isfinite(resolution)) return 0;
    double ppm = unit == RESUNIT_INCH ? resolution / 0.0254 : unit == RESUNIT_CENTIMETER
                                                                   ? resolution * 100.0
                                                                   : 0.0;
    if (ppm < 1 || ppm > 2147483647.0) return 0;
    return (uint32_t)std::lround(ppm);
}

// Tags carried from a TIFF page to a TIFF page (besides those of the layout).
const uint32_t kCarriedTags[] = {
    TIFFTAG_ICCPROFILE, TIFFTAG_XMLPACKET, TIFFTAG_PHOTOSHOP, TIFFTAG_RICHTIFFIPTC,
    TIFFTAG_EXIFIFD, TIFFTAG_GPSIFD, TIFFTAG_ARTIST, TIFFTAG_COPYRIGHT, TIFFTAG_IMAGEDESCRIPTION,
    TIFFTAG_DATETIME, TIFFTAG_DOCUMENTNAME, TIFFTAG_PAGENAME, TIFFTAG_MAKE, TIFFTAG_MODEL,
    TIFFTAG_HOSTCOMPUTER, TIFFTAG_SOFTWARE, TIFFTAG_WHITEPOINT, TIFFTAG_PRIMARYCHROMATICITIES,
    TIFFTAG_REFERENCEBLACKWHITE, TIFFTAG_YCBCRCOEFFICIENTS, TIFFTAG_JPEGTABLES};

// Reads what a page carries besides its pixels into `info`; `notes` gets
// one line for each kind of thing left behind.
void read_page_meta(TIFF* tif, std::FILE* file, const page_desc& d, source_info* info,
                    std::set<std::string>* not_kept) {
    // Nothing found here refuses a page: a tag that cannot be kept turns into a line in
    // `not_kept`, a set, so the same line appears once. The pointers libtiff returns belong to its
    // current directory, so their contents are copied before the handle moves on.
    picture_meta& meta = info->meta;
    tiff_fields& t = info->tiff;
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data) && data && count)
        meta.icc.assign((const unsigned char*)data, (const unsigned char*)data + count);
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &data) && data && count) {
        const char* text = (const char*)data;
        // The packet need not end in a zero byte, so the length is bounded by the count; if there
        // is a zero inside, the text stops at it.
        meta.xmp.assign(text, strnlen(text, count));
    }
    if (TIFFGetField(tif, TIFFTAG_PHOTOSHOP, &count, &data) && data && count)
        t.photoshop.assign((const unsigned char*)data, (const unsigned char*)data + count);
    if (TIFFGetField(tif, TIFFTAG_RICHTIFFIPTC, &count, &data) && data && count)
        t.iptc.assign((const uint32_t*)data, (const uint32_t*)data + count);
    float* floats = nullptr;
    if (TIFFGetField(tif, TIFFTAG_WHITEPOINT, &floats) && floats) {
        t.has_white_point = true;
        std::memcpy(t.white_point, floats, sizeof t.white_point);
    }
    if (TIFFGetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, &floats) && floats) {
        t.has_primaries = true;
        std::memcpy(t.primaries, floats, sizeof t.primaries);
    }
    float x = 0, y = 0;
    // The unit falls back to inch, TIFF's default, when the tag is absent, and a stated unit
    // replaces it.
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) &&
        x > 0 && y > 0 && std::isfinite(x) && std::isfinite(y)) {
        t.has_resolution = true;
        t.x_resolution = x;
        t.y_resolution = y;
        t.resolution_unit = unit;
        meta.x_ppm = to_ppm(x, unit);
        meta.y_ppm = to_ppm(y, unit);
        // The pair is kept or dropped together, so that no picture ends up with a density along
        // one axis alone. The stored values in `t` are kept either way, for a TIFF output.
        if (!meta.x_ppm || !meta.y_ppm) meta.x_ppm = meta.y_ppm = 0;
    }
    uint16_t v16 = 0;
    // Asked for without a default, so 0 goes on meaning that the page stated no orientation and
    // the sink then writes none.
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &v16)) t.orientation = v16;
    uint32_t v32 = 0;
    if (TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &v32)) {
        t.has_subfile_type = true;
        t.subfile_type = v32;
    }
    uint16_t page = 0, pages = 0;
    if (TIFFGetField(tif, TIFFTAG_PAGENUMBER, &page, &pages)) {
        t.has_page_number = true;
        t.page_number[0] = page;
        t.page_number[1] = pages;
    }
    if (TIFFGetField(tif, TIFFTAG_XPOSITION, &x) && TIFFGetField(tif, TIFFTAG_YPOSITION, &y)) {
        t.has_position = true;
        t.x_position = x;
        t.y_position = y;
    }
    for (uint32_t tag : kAsciiTags) {
        char* text = nullptr;
        if (TIFFGetField(tif, tag, &text) && text && *text) t.ascii.emplace_back(tag, text);
    }
    for (const text_tag& tt : kTextTags) {
        char* text = nullptr;
        if (!TIFFGetField(tif, tt.tag, &text) || !text || !*text) continue;
        text_entry e;
        e.keyword = tt.keyword;
        e.text = as_utf8(text);
        meta.text.push_back(e);
    }

    // The EXIF and GPS directories, and what an EXIF block's main directory
    // holds of the page's own tags.
    uint64_t exif_at = 0, gps_at = 0;
    // A pointer of 0 is taken as no directory, since offset 0 is the file's header.
    bool has_exif = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif_at) && exif_at;
    bool has_gps = TIFFGetField(tif, TIFFTAG_GPSIFD, &gps_at) && gps_at;
    exif_directory exif, gps, main;
    // The reader of these directories handles the classic structure with 32-bit offsets, while a
    // BigTIFF's entries are laid out differently, so the pointers are ignored with a note.
    if ((has_exif || has_gps) && TIFFIsBigTIFF(tif)) {
        not_kept->insert("the EXIF and GPS directories of a BigTIFF are not read");
        has_exif = has_gps = false;
    }
    bool big = TIFFIsBigEndian(tif) != 0;
    unsigned dropped = 0;
    if (has_exif) {
        // Read through the FILE and not through the libtiff handle, so the handle's current
        // directory stays on this page. It does move the stream's position, which libtiff
        // tolerates because it seeks before it reads.
        std::string reason = read_exif_directory(file, big, exif_at, &exif, &dropped);
        if (!reason.empty()) {
            // A directory that failed may have been filled in part, so it is emptied; the other of
            // the two is still kept.
            exif.clear();
            not_kept->insert("the EXIF directory is not kept (" + reason + ")");
        }
    }
    if (has_gps) {
        std::string reason = read_exif_directory(file, big, gps_at, &gps, &dropped);
        if (!reason.empty()) {
            gps.clear();
            not_kept->insert("the GPS directory is not kept (" + reason + ")");
        }
    }
    if (dropped) not_kept->insert("damaged EXIF or GPS entries are not kept");
    // Orientation 1 is the normal upright one and needs no entry; values above 8 have no meaning
    // in TIFF and are left out of the EXIF block.
    if (t.orientation > 1 && t.orientation <= 8) main.push_back(short_entry(274, t.orientation));
    for (const auto& a : t.ascii)
        if (a.first == TIFFTAG_MAKE || a.first == TIFFTAG_MODEL)
            main.push_back(ascii_entry((uint16_t)a.first, a.second));
    // Make and model alone do not cause an EXIF block: they are added to one that exists because
    // of EXIF data, GPS data or an orientation from 2 to 8.
    if (!exif.empty() || !gps.empty() || (t.orientation > 1 && t.orientation <= 8))
        meta.exif = exif_block(main, exif, gps);
    // Moved last, because exif_block above still needs both directories.
    t.exif_ifd = std::move(exif);
    t.gps_ifd = std::move(gps);

    // The tags that no output keeps.
    std::string names;
    uint16_t transfer_count = 0;
    uint16_t* transfer[3] = {nullptr, nullptr, nullptr};
    // Asked for by name because it is one of libtiff's built-in fields and not in the tag list
    // walked below. Three pointers are passed since libtiff fills one or three depending on the
    // colour samples.
    if (TIFFGetField(tif, TIFFTAG_TRANSFERFUNCTION, &transfer[0], &transfer[1], &transfer[2]))
        names = "TransferFunction";
    (void)transfer_count;
    // What remains in libtiff's list of custom tags after the carried ones are skipped is gathered
    // into one note. A tag without a known field name appears as its number, and the walk stops
    // after 1000 tags.
    int custom = TIFFGetTagListCount(tif);
    for (int i = 0; i < custom && i < 1000; ++i) {
        uint32_t tag = TIFFGetTagListEntry(tif, i);
        bool carried = false;
        for (uint32_t c : kCarriedTags) carried = carried || c == tag;
        if (carried) continue;
        const TIFFField* field = TIFFFieldWithTag(tif, tag);
        std::string name = field && TIFFFieldName(field) ? TIFFFieldName(field)
                                                         : "tag " + std::to_string(tag);
        if (names.find(name) != std::string::npos) continue;
        names += names.empty() ? name : ", " + name;
    }
    if (!names.empty()) not_kept->insert("TIFF tags not kept: " + names);
    (void)d;
}

// ---------------------------------------------------------------- pixels

// 16 bits to 8 as libpng's png_set_scale_16 does it (rounded).
inline unsigned char scale_16(uint16_t v) {
    // Rounds v / 257 to the nearest integer without dividing: the high byte is corrected by one
    // when the low byte is far enough from it. 0x0182 has hi 1 and lo 130, so 257 * 65535 >> 24 =
    // 1 and the result is 2; 0x0180 gives 255 * 65535 >> 24 = 0 and stays 1. For 0xFF00 the
    // shifted value is negative, -1, and the result is 254.
    int hi = v >> 8, lo = v & 0xFF;
    int tmp = hi + (((lo - hi + 128) * 65535) >> 24);
    return (unsigned char)tmp;
}

// Reads the pages of one file as 8-bit rows. open() scans the directories, returns to the first
// page and prepares it with start_page(); read_rows() then goes down the page in order, and
// next_page() moves to the following directory. The path a row takes is fixed per page by
// scanlines_, planes_ and direct_: a strip row, one row per plane, or a band of tiles. Messages
// from its libtiff handles meet in messages_, which is emptied before pixels are read so that
// anything found there afterwards concerns pixel data.
class tiff_source : public row_source {
public:
    ~tiff_source() override {
        // The plane handles go first: close_planes skips entry 0, which is tif_ itself, and tif_
        // is then closed here once.
        close_planes();
        if (tif_) TIFFClose(tif_);
    }

    std::string open(std::FILE* file, const read_limits& limits) {
        file_ = file;
        limits_ = limits;
        tif_ = open_tiff(file, "rm", &messages_);
        if (!tif_) return "not a valid TIFF (" + first_error(messages_, "cannot read its header") + ")";
        // Every page is checked before any pixel is read. What libtiff says
        // about a directory it could read is a fault of labels (a tag it
        // left out): one line, not a refusal.
        uint64_t total = 0;
        // The largest need of any page is collected during the scan, checked against the caller's
        // memory limit as it grows, and later reported as held_bytes with every page.
        held_max_ = 0;
        uint64_t& held_max = held_max_;
        for (uint32_t page = 0;; ++page) {
            // Messages from opening the file or from moving to this directory are set aside as
            // label faults, and so are those describe_page causes. That leaves messages_ empty, so
            // a failing TIFFReadDirectory at the end of the loop is reported with its own message.
            keep_faults();
            page_desc d;
            std::string reason = describe_page(tif_, &d);
            keep_faults();
            // A single-page file is refused without a page number. The first page of a longer file
            // already counts as "page 1", because it is not the last directory.
            std::string where = pages_ > 0 || TIFFLastDirectory(tif_) == 0
                                    ? "page " + std::to_string(page + 1) + " is "
                                    : "";
            if (!reason.empty()) return where + reason;
            if (beyond_limit(d.width, d.height, limits.max_pixels)) {
                std::string r = limit_reason(d.width, d.height, limits.max_pixels);
                return where.empty() ? r : "page " + std::to_string(page + 1) + ": " + r;
            }
            std::string on_page = where.empty() ? "" : "page " + std::to_string(page + 1) + ": ";
            uint64_t band = band_bytes(d);
            if (band > kBandBytesMax)
                return on_page + "its strips or tiles need " + std::to_string(band >> 20) +
                       " MiB at a time, more than the limit of " +
                       std::to_string(kBandBytesMax >> 20) + " MiB";
            // libtiff reads a strip's or tile's compressed data whole, one
            // strip per plane at a time: the largest, sized from the
            // directory, must fit too.
            uint64_t raw = largest_chunk(tif_);
            // Uncompressed strips are fetched row by row by read_plane_row, so their size does not
            // matter here; a tiled page keeps its figure because its tiles go through libtiff
            // whole.
            if (!d.tiled && d.compression == COMPRESSION_NONE) raw = 0;  // read row by row
            if (raw > (uint64_t)kLibtiffAllocMax)
                return on_page + "a strip or tile of " + std::to_string(raw >> 20) +
                       " MiB of compressed data, more than the limit of " +
                       std::to_string((uint64_t)kLibtiffAllocMax >> 20) + " MiB";
            // With strips in separate planes, one handle per plane is open and each may hold a
            // compressed strip at the same time. Tiles of separate planes are read one after
            // another through a single handle and so count once.
            uint64_t planes = !d.tiled && d.planar == PLANARCONFIG_SEPARATE ? d.samples : 1;
            if (band + raw * planes > kHeldBytesMax)
                return on_page + "its strips or tiles need " +
                       std::to_string((band + raw * planes) >> 20) +
                       " MiB at a time with their compressed data, more than the limit of " +
                       std::to_string(kHeldBytesMax >> 20) + " MiB";
            // The strips' or tiles' memory counts against the budget with
            // the rest of the picture's working memory.
            if (band + raw * planes > held_max) held_max = band + raw * planes;
            // A max_memory of 0 means that there is no limit.
            if (limits.max_memory && held_max > limits.max_memory)
                return memory_reason(held_max, limits.max_memory);
            if (d.bits == 16) sixteen_ = true;
            if (d.alpha && d.alpha_kind == EXTRASAMPLE_UNSPECIFIED) unspecified_ = true;
            // Counts one byte per sample, since the rows handed out are 8 bits deep whatever the
            // file holds. It sums all pages, because they may end up in one output file.
            total += (uint64_t)d.width * d.height * (d.samples > 1 ? d.samples : 1);
            ++pages_;
            if (TIFFLastDirectory(tif_)) break;
            if (pages_ >= kPagesMax)
                return "a TIFF of more than " + std::to_string(kPagesMax) + " pages";
            // `page` counts from 0 and the directory that failed is the next one, hence page + 2:
            // when the second directory cannot be read, page is 0 and the text says page 2.
            if (!TIFFReadDirectory(tif_))
                return "not a valid TIFF (page " + std::to_string(page + 2) + ": " +
                       first_error(messages_, "its directory cannot be read") + ")";
        }
        // Passed on as tiff_fields::big. The sink sees just the size of the page it is opened
        // with, so this is how it learns that the pages together may outgrow 32-bit offsets; 3 GiB
        // leaves a margin below the 4 GiB limit.
        big_ = TIFFIsBigTIFF(tif_) || total > (3ull << 30);
        // The scan left the handle on the last directory, and next_page() counts on going forward
        // from the first.
        if (!TIFFSetDirectory(tif_, 0))
            return "not a valid TIFF (" + first_error(messages_, "cannot return to its first page") + ")";
        keep_faults();
        return start_page(true);
    }

    std::string next_page() override {
        // Moving on does not require that the rows of the current page were read; start_page()
        // resets the row state.
        if (page_ + 1 >= pages_) return "the file holds no further picture";
        if (!TIFFReadDirectory(tif_))
            return "not a valid TIFF (" + first_error(messages_, "a page cannot be read") + ")";
        ++page_;
        return start_page(false);
    }

    std::string read_rows(unsigned char* rows, size_t stride, uint32_t count) override {
        // Added in 64 bits so that a large count cannot wrap round to a small row number. Nothing
        // is read when the request goes past the end.
        if ((uint64_t)next_ + count > d_.height) return "read past the last row";
        for (uint32_t k = 0; k < count; ++k, ++next_) {
            const unsigned char* native = nullptr;
            // planes_ is empty for contiguous strips and holds at least tif_ for separate planes,
            // so it tells the two strip layouts apart even when direct_ leaves tif_ as its sole
            // entry.
            if (scanlines_ && planes_.empty()) {
                int got = direct_ ? read_plane_row(next_, 0)
                                  : TIFFReadScanline(tif_, row_.data(), next_, 0);
                if (direct_ && got > 0) std::memcpy(row_.data(), plane_row_.data(), native_row_);
                std::string reason = check_decode(got < 0);
                if (!reason.empty()) return reason;
                // Reached with a failed read when the reader is lenient, as a strict one has
                // returned by now. The row is zeroed so that it does not repeat samples of the row
                // before it; a row that just drew a warning keeps what was decoded.
                if (got < 0) std::memset(row_.data(), 0, row_.size());
                native = row_.data();
            } else if (scanlines_) {
                // Separate planes: each plane's row from its own handle (or
                // straight from the file, uncompressed), its samples spread
                // over the row's pixels.
                size_t sample = d_.bits / 8, pixel = (size_t)d_.samples * sample;
                for (uint16_t s = 0; s < d_.samples; ++s) {
                    int got = direct_ ? read_plane_row(next_, s)
                                      : TIFFReadScanline(planes_[s], plane_row_.data(), next_, s);
                    std::string reason = check_decode(got < 0);
                    if (!reason.empty()) return reason;
                    if (got < 0) std::memset(plane_row_.data(), 0, plane_row_.size());
                    // Puts one plane's samples in place: sample s of pixel c goes to c * pixel + s
                    // * sample. In 16-bit RGB, the green sample of pixel 10 lands at 10 * 6 + 1 *
                    // 2 = 62.
                    for (uint32_t c = 0; c < d_.width; ++c)
                        std::memcpy(&row_[c * pixel + s * sample], &plane_row_[c * sample], sample);
                }
                native = row_.data();
            } else {
                // band_rows_ is 0 at the start of a page, so the first row loads a band; after
                // that a new row of tiles is decoded when the rows leave the current one.
                if (next_ >= band_top_ + band_rows_ || next_ < band_top_) {
                    std::string reason = load_band(next_);
                    if (!reason.empty()) return reason;
                }
                native = band_.data() + (size_t)(next_ - band_top_) * native_row_;
            }
            convert(native, rows + (size_t)k * stride);
        }
        return std::string();
    }

    std::string finish() override {
        // Adds one line for all the damage a lenient read passed over, on whichever pages, with
        // the first message as its example. The count is reset so that a second call adds nothing.
        if (damaged_)
            info_.notes.push_back("TIFF: damaged pixel data decoded as far as it goes (" +
                                  damage_first_ + "; " + std::to_string(damaged_) +
                                  (damaged_ == 1 ? " row or strip" : " rows or strips") +
                                  " affected)");
        damaged_ = 0;
        return std::string();
    }

private:
    // One row of one uncompressed plane, from the file, into plane_row_;
    // 1 when read, -1 (with a message) when the strip does not hold it.
    int read_plane_row(uint32_t row, uint16_t sample) {
        // Serves contiguous rows too, with sample 0: the row length is taken from plane_row_,
        // which start_page sizes for one plane or for the whole interleaved row. TIFFComputeStrip
        // accounts for the plane, whose strips follow those of the planes before it.
        uint32_t strip = TIFFComputeStrip(tif_, row, sample);
        // The buffer is allocated one byte longer than the row, so the row length is its size less
        // one.
        uint64_t size = plane_row_.size() - 1;
        uint64_t start = TIFFGetStrileOffset(tif_, strip);
        uint64_t count = TIFFGetStrileByteCount(tif_, strip);
        // The row's offset inside its strip. With 32 rows per strip and rows of 3000 bytes, row 70
        // lies in the third strip, 6 rows down, at 18000.
        uint64_t at = (uint64_t)(row % d_.rows_per_strip) * size;
        // The row must lie within the byte count its strip states and the sum of offsets must not
        // wrap before anything is sought or read. A failure is recorded like a libtiff error, so
        // check_decode treats it in the same way.
        if (at + size > count || start > UINT64_MAX - at ||
            !seek_to(file_, start + at) ||
            std::fread(plane_row_.data(), 1, (size_t)size, file_) != (size_t)size) {
            messages_.errors.push_back("strip " + std::to_string(strip) + " is cut short");
            return -1;
        }
        // Reading past libtiff means doing its two conversions here: reversing the bits of each
        // byte when the file stores them in the opposite order, and swapping 16-bit samples when
        // the file's byte order differs from the machine's. convert() expects samples in the
        // machine's order.
        uint16_t fill = FILLORDER_MSB2LSB;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_FILLORDER, &fill);
        if (fill == FILLORDER_LSB2MSB) TIFFReverseBits(plane_row_.data(), (tmsize_t)size);
        if (d_.bits == 16 && TIFFIsByteSwapped(tif_))
            TIFFSwabArrayOfShort(reinterpret_cast<uint16_t*>(plane_row_.data()),
                                 (tmsize_t)(size / 2));
        return 1;
    }

    // The extra handles of separate planes (the first is tif_ itself).
    void close_planes() {
        // Starts at 1 because entry 0 is tif_, which stays open for the following pages.
        for (size_t s = 1; s < planes_.size(); ++s) TIFFClose(planes_[s]);
        planes_.clear();
        direct_ = false;
    }

    // Moves libtiff's messages about a directory it read into the faults
    // of labels (tags it does not know are named with the tags not kept).
    void keep_faults() {
        for (const std::vector<std::string>* list : {&messages_.errors, &messages_.warnings})
            for (const std::string& m : *list) {
                // These warnings concern tags that read_page_meta already names in its note about
                // tags not kept, so they would be told twice.
                if (m.compare(0, 13, "Unknown field") == 0) continue;
                bool known = false;
                // The same directory is read more than once, by the scan, by start_page and by the
                // plane handles, so a fault already listed is not added again.
                for (const std::string& f : label_faults_) known = known || f == m;
                if (!known && label_faults_.size() < kMessagesMax) label_faults_.push_back(m);
            }
        messages_.errors.clear();
        messages_.warnings.clear();
        messages_.modules.clear();
    }

    std::string start_page(bool first) {
        keep_faults();
        // Fills d_ anew for this page; the description made during the scan was a local of open().
        std::string reason = describe_page(tif_, &d_);
        if (!reason.empty()) return reason;
        // Has to be set before the row and tile sizes are compared below: with it libtiff reports
        // and delivers full RGB pixels, without it subsampled YCbCr data of another size.
        if (d_.photometric == PHOTOMETRIC_YCBCR && d_.compression == COMPRESSION_JPEG &&
            !TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
            return "not a valid TIFF (" + first_error(messages_, "its JPEG data cannot be set up") + ")";
        source_info info;
        info.kind = file_kind::tiff;
        info.width = d_.width;
        info.height = d_.height;
        info.layout = d_.layout;
        info.pages = pages_;
        info.held_bytes = held_max_;  // the largest page's strips or tiles
        tiff_fields& t = info.tiff;
        t.from_tiff = true;
        t.compression = d_.compression;
        t.predictor = d_.predictor;
        t.ycbcr = d_.photometric == PHOTOMETRIC_YCBCR;
        if (t.ycbcr) {
            uint16_t h = 2, v = 2;
            TIFFGetFieldDefaulted(tif_, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
            t.ycbcr_subsampling[0] = h;
            t.ycbcr_subsampling[1] = v;
        }
        t.min_is_white = d_.photometric == PHOTOMETRIC_MINISWHITE;
        t.alpha_kind = d_.alpha_kind;
        t.separate_planes = d_.planar == PLANARCONFIG_SEPARATE && d_.samples > 1;
        t.tile_width = d_.tiled ? d_.tile_width : 0;
        t.tile_length = d_.tiled ? d_.tile_length : 0;
        t.rows_per_strip = d_.tiled ? 0 : d_.rows_per_strip;
        t.big = big_;
        std::set<std::string> not_kept;
        read_page_meta(tif_, file_, d_, &info, &not_kept);
        // What the scan learned about the whole file is told once, with the first page.
        if (first) {
            if (sixteen_) info.notes.push_back("16-bit samples are reduced to 8 bits");
            if (unspecified_)
                info.notes.push_back(
                    "an extra sample of unstated meaning is carried beside the colours as alpha");
        }
        // What libtiff said about the file's directories: one line for the file.
        keep_faults();
        // By the first page the scan has been through every directory, so this one line stands for
        // the faults of the whole file; warned_ keeps later pages from repeating it.
        if (!label_faults_.empty() && !warned_) {
            std::string line = "TIFF: " + label_faults_.front();
            if (label_faults_.size() > 1)
                line += " (and " + std::to_string(label_faults_.size() - 1) +
                        " more about its tags)";
            info.notes.push_back(line);
            warned_ = true;
        }
        for (const std::string& n : not_kept)
            if (reported_.insert(n).second) info.notes.push_back(n);
        set_info(std::move(info));

        next_ = 0;
        uint64_t sample = d_.bits / 8;
        native_row_ = (size_t)((uint64_t)d_.width * d_.samples * sample);
        scanlines_ = !d_.tiled;
        // An empty band makes read_rows load the first row of tiles instead of using one left from
        // the previous page.
        band_top_ = band_rows_ = 0;
        // Closes the previous page's plane handles. It also clears direct_, so it has to come
        // before the branches below set it.
        close_planes();
        if (scanlines_ && d_.planar == PLANARCONFIG_SEPARATE && d_.samples > 1) {
            // Strips in separate planes are read a row at a time like the
            // others, through one handle per plane on the same file (libtiff
            // seeks before every read), so that each plane's decoder goes
            // down its strips in order: memory stays a row, however tall
            // the strips.
            // Uncompressed planes are read straight from the file: libtiff
            // would read each plane's strip whole.
            direct_ = d_.compression == COMPRESSION_NONE;
            planes_.push_back(tif_);
            // With direct_ set no further handles are opened. Otherwise every plane after the
            // first gets its own, pushed into planes_ before the check below, so that close_planes
            // also closes it when the page is refused.
            for (uint16_t s = 1; s < d_.samples && !direct_; ++s) {
                TIFF* plane = open_tiff(file_, "rm", &messages_);
                if (plane) planes_.push_back(plane);
                // The page's directory straight from its offset.
                if (!plane || !TIFFSetSubDirectory(plane, TIFFCurrentDirOffset(tif_)))
                    return "not a valid TIFF (" +
                           first_error(messages_, "cannot read a plane of its page") + ")";
            }
            keep_faults();
            uint64_t plane_row = (uint64_t)d_.width * sample;
            // libtiff writes as many bytes as its own scanline size says, so that size must equal
            // the one the buffer is made for. A page where they differ is refused instead of
            // overrunning plane_row_.
            if ((uint64_t)TIFFScanlineSize64(tif_) != plane_row)
                return "not a valid TIFF (rows of a plane of " +
                       std::to_string((uint64_t)TIFFScanlineSize64(tif_)) + " bytes where " +
                       std::to_string(plane_row) + " were expected)";
            plane_row_.assign((size_t)plane_row + 1, 0);
            row_.assign(native_row_ + 1, 0);
            band_.clear();
            unit_.clear();
        } else if (scanlines_) {
            uint64_t scanline = (uint64_t)TIFFScanlineSize64(tif_);
            if (scanline != native_row_)
                return "not a valid TIFF (rows of " + std::to_string(scanline) + " bytes where " +
                       std::to_string(native_row_) + " were expected)";
            // Uncompressed rows are read straight from the file: libtiff
            // would read a strip whole (it cuts only a file of one strip).
            direct_ = d_.compression == COMPRESSION_NONE;
            if (direct_) plane_row_.assign(native_row_ + 1, 0);
            row_.assign(native_row_ + 1, 0);
            band_.clear();
            unit_.clear();
        } else {
            uint32_t rows = d_.tile_length;
            uint64_t unit = (uint64_t)TIFFTileSize64(tif_);
            // A tile holds one sample per pixel in separate planes and all of them otherwise. A
            // 256 by 256 tile of 16-bit RGB is 393216 bytes contiguous and 131072 per plane;
            // load_band copies by this layout, so another size is refused.
            uint64_t expected = (uint64_t)d_.tile_width * d_.tile_length *
                                (d_.planar == PLANARCONFIG_SEPARATE ? 1 : d_.samples) * sample;
            if (unit != expected || unit == 0)
                return "not a valid TIFF (tiles of " + std::to_string(unit) +
                       " bytes where " + std::to_string(expected) + " were expected)";
            row_.clear();
            band_.assign((size_t)((uint64_t)rows * native_row_), 0);
            unit_.assign((size_t)unit, 0);
            band_capacity_ = rows;
        }
        return std::string();
    }

    // Strict: any message while decoding loses pixels. Lenient: one line
    // per kind of message, and the row goes on as far as it was decoded.
    std::string check_decode(bool failed) {
        // Old-style LZW codes are read correctly; libtiff only asks for a
        // conversion of the file.
        for (size_t i = 0; i < messages_.warnings.size();) {
            if (messages_.warnings[i].compare(0, 19, "Old-style LZW codes") == 0) {
                messages_.warnings.erase(messages_.warnings.begin() + (long)i);
                messages_.modules.erase(messages_.modules.begin() + (long)i);
            } else {
                ++i;
            }
        }
        // A warning counts as trouble just as an error does, even when the call itself succeeded.
        // What remains after the loop above decides, so a file with old-style LZW codes and
        // nothing else wrong passes.
        bool trouble = failed || !messages_.errors.empty() || !messages_.warnings.empty();
        if (!trouble) return std::string();
        std::string first = first_error(messages_, "a strip cannot be decoded");
        if (!limits_.lenient) {
            messages_.errors.clear();
            messages_.warnings.clear();
            messages_.modules.clear();
            return "not a valid TIFF (" + first + ")";
        }
        // Every problem with pixel data is one kind: the first says what.
        if (damaged_ == 0) damage_first_ = first;
        ++damaged_;
        messages_.errors.clear();
        messages_.warnings.clear();
        messages_.modules.clear();
        return std::string();
    }

    // Reads the row of tiles that holds `row`.
    std::string load_band(uint32_t row) {
        uint32_t rows_each = band_capacity_;
        // Rounds the row down to the top of its tiles. With tiles 256 long on a page of 400 rows,
        // row 300 gives a top of 256 and 400 - 256 = 144 rows, so the padding below the picture is
        // not copied.
        band_top_ = row - row % rows_each;
        band_rows_ = d_.height - band_top_ < rows_each ? d_.height - band_top_ : rows_each;
        std::memset(band_.data(), 0, band_.size());
        size_t sample = d_.bits / 8;
        bool separate = d_.planar == PLANARCONFIG_SEPARATE;
        uint16_t planes = separate ? d_.samples : 1;
        size_t pixel = (size_t)d_.samples * sample;
        for (uint16_t s = 0; s < planes; ++s) {
            size_t tile_row = (size_t)d_.tile_width * (separate ? sample : pixel);
            for (uint32_t x = 0; x < d_.width; x += d_.tile_width) {
                ttile_t tile = TIFFComputeTile(tif_, x, band_top_, 0, s);
                // Cleared before each tile, so a tile that cannot be decoded leaves zeros, or
                // whatever part libtiff filled in, and not the contents of the tile before it.
                std::memset(unit_.data(), 0, unit_.size());
                tmsize_t got = TIFFReadEncodedTile(tif_, tile, unit_.data(), (tmsize_t)unit_.size());
                std::string reason = check_decode(got < 0);
                if (!reason.empty()) return reason;
                // The last tile of a row may reach past the right edge, where its padding is left
                // out: on a page 1000 wide with 256-wide tiles, the one at x = 768 supplies 232
                // columns.
                uint32_t columns = d_.width - x < d_.tile_width ? d_.width - x : d_.tile_width;
                for (uint32_t r = 0; r < band_rows_; ++r) {
                    const unsigned char* from = unit_.data() + r * tile_row;
                    unsigned char* to = band_.data() + r * native_row_ + (size_t)x * pixel;
                    if (!separate) {
                        std::memcpy(to, from, (size_t)columns * pixel);
                    } else {
                        for (uint32_t c = 0; c < columns; ++c)
                            std::memcpy(to + c * pixel + s * sample, from + c * sample, sample);
                    }
                }
            }
        }
        return std::string();
    }

    // A row of native samples to the 8-bit layout.
    void convert(const unsigned char* native, unsigned char* out) {
        // Turns one row in the file's terms into what the library works on: 8-bit samples, 0 as
        // black, and colours not multiplied by alpha. The sample order stays the same.
        size_t n = (size_t)d_.width * d_.samples;
        if (d_.bits == 16) {
            for (size_t i = 0; i < n; ++i) {
                uint16_t v;
                // Copied instead of read through a uint16_t pointer, because a byte buffer gives
                // no promise of alignment.
                std::memcpy(&v, native + 2 * i, 2);
                out[i] = scale_16(v);
            }
        } else {
            std::memcpy(out, native, n);
        }
        unsigned step = d_.samples;
        // Steps by whole pixels from sample 0, so the gray value is inverted and an alpha sample
        // beside it is left alone.
        if (d_.photometric == PHOTOMETRIC_MINISWHITE)
            for (size_t i = 0; i < n; i += step) out[i] = (unsigned char)(255 - out[i]);
        if (d_.alpha && d_.alpha_kind == EXTRASAMPLE_ASSOCALPHA) {
            for (size_t i = 0; i < n; i += step) {
                unsigned a = out[i + step - 1];
                for (unsigned c = 0; c + 1 < step; ++c) {
                    // Divides with rounding: a stored 64 under alpha 128 gives (64 * 255 + 64) /
                    // 128 = 128. A zero alpha gives 0, as the colour cannot be recovered, and a
                    // colour larger than its alpha would pass 255 and is cut there.
                    unsigned v = a == 0 ? 0 : (out[i + c] * 255u + a / 2) / a;
                    out[i + c] = (unsigned char)(v > 255 ? 255 : v);
                }
            }
        }
    }

    std::FILE* file_ = nullptr;
    read_limits limits_;
    TIFF* tif_ = nullptr;
    tiff_messages messages_;
    page_desc d_;
    // pages_ is the number of directories found by the scan; page_ is the current one, counted
    // from 0.
    uint32_t pages_ = 0, page_ = 0;
    bool big_ = false, sixteen_ = false, unspecified_ = false, warned_ = false;
    uint64_t held_max_ = 0;  // the most any page holds in strips or tiles at a time
    std::set<std::string> reported_;
    std::vector<std::string> label_faults_;
    // The next row read_rows() hands out, counted from the top of the current page.
    uint32_t next_ = 0;
    bool scanlines_ = true;
    // Empty unless the page has strips in separate planes. Entry 0 is tif_, not an extra handle;
    // the entries after it belong to this vector and are closed by close_planes.
    std::vector<TIFF*> planes_;
    bool direct_ = false;  // uncompressed strips, read from the file row by row
    std::vector<unsigned char> plane_row_;
    size_t native_row_ = 0;
    // row_ holds one interleaved row for strips, band_ one interleaved row of tiles, and unit_ a
    // single decoded tile. A page uses either the first or the other two.
    std::vector<unsigned char> row_, band_, unit_;
    uint32_t band_top_ = 0, band_rows_ = 0, band_capacity_ = 0;
    uint64_t damaged_ = 0;
    std::string damage_first_;
};

// ---------------------------------------------------------------- writing

class tiff_sink : public row_sink {
public:
    // Closes the handle when writing was broken off; after finish() tif_ is null and nothing is
    // left to do.
    ~tiff_sink() override {
        if (tif_) TIFFClose(tif_);
    }

    std::string open(std::FILE* file, const sink_info& info, std::vector<std::string>* notes) {
        file_ = file;
        uint64_t bytes = (uint64_t)info.width * info.height * channels_of(info.layout);
        // A classic TIFF's offsets end at 4 GiB, so BigTIFF is chosen from 3 GiB of uncompressed
        // pixels, or when the source asked for it. The choice holds for the whole file and also
        // decides whether EXIF and GPS directories can be written.
        big_ = info.tiff.big || bytes > (3ull << 30);
        // The l in the mode fixes little-endian output on any machine. The EXIF and GPS
        // directories written beside libtiff's own are little-endian, so the file has to be as
        // well.
        tif_ = open_tiff(file, big_ ? "w8l" : "wl", &messages_);
        if (!tif_) return "cannot encode TIFF (" + first_error(messages_, "cannot start the file") + ")";
        return start_page(info, notes);
    }

    std::string write_rows(const unsigned char* rows, size_t stride, uint32_t count) override {
        for (uint32_t k = 0; k < count; ++k) {
            if (next_ >= height_) return "cannot encode TIFF (more rows than the picture has)";
            // Rows are copied because encode_band changes samples in place, and the caller's rows
            // are const.
            std::memcpy(band_.data() + (size_t)band_rows_ * row_bytes_, rows + (size_t)k * stride,
                        row_bytes_);
            ++band_rows_;
            ++next_;
            // A band goes out when it is full or when the page ends, so the last strip or row of
            // tiles may be shorter. A page of 100 rows in bands of 32 is encoded as 32, 32, 32 and
            // 4.
            if (band_rows_ == band_capacity_ || next_ == height_) {
                std::string reason = encode_band();
                if (!reason.empty()) return reason;
            }
        }
        return std::string();
    }

    std::string next_page(const sink_info& info, std::vector<std::string>* notes) override {
        // The last band is encoded when the final row arrives, so a complete row count also means
        // that no pixels wait in band_ when the directory is written.
        if (next_ != height_) return "cannot encode TIFF (a page ended early)";
        if (!TIFFWriteDirectory(tif_))
            return "cannot encode TIFF (" + first_error(messages_, "cannot write a page") + ")";
        return start_page(info, notes);
    }

    std::string finish() override {
        if (next_ != height_) return "cannot encode TIFF (the picture ended early)";
        // The flush writes the last page's directory, so failures there show up here. tif_ is set
        // to null after closing, which keeps the destructor from closing it a second time; the
        // FILE remains the caller's.
        bool ok = TIFFFlush(tif_) != 0 && messages_.errors.empty();
        TIFFClose(tif_);
        tif_ = nullptr;
        if (!ok) return "cannot encode TIFF (" + first_error(messages_, "cannot write it") + ")";
        return std::string();
    }

private:
    std::string failed(const char* what) {
        return std::string("cannot encode TIFF (") + first_error(messages_, what) + ")";
    }

    std::string start_page(const sink_info& info, std::vector<std::string>* notes) {
        const tiff_fields& t = info.tiff;
        const picture_meta& m = info.meta;
        // Called once per page on a fresh directory, so every tag is set again. The order matters
        // to libtiff: codec tags such as the predictor or JPEG quality exist only after the
        // compression is set, and the layout must be complete before the first strip or tile is
        // written.
        width_ = info.width;
        height_ = info.height;
        channels_ = channels_of(info.layout);
        if (channels_ == 0) return "a TIFF is written from 8-bit rows only";
        if (width_ == 0 || height_ == 0)
            return "a TIFF cannot hold an image with no pixels (write a .bmp instead)";
        alpha_ = info.layout == row_layout::gray_alpha || info.layout == row_layout::rgba;
        bool gray = channels_ <= 2;
        // A compression asked for by the caller, 0 or above, wins over the one the page came with.
        uint16_t compression = info.tiff_compression >= 0 ? (uint16_t)info.tiff_compression
                                                          : t.compression;
        if (!TIFFIsCODECConfigured(compression)) {
            notes->push_back(codec_name(compression) +
                             " compression cannot be written: the TIFF is Deflate-compressed");
            compression = COMPRESSION_ADOBE_DEFLATE;
        }
        if (compression == COMPRESSION_JPEG && alpha_ && info.tiff_compression < 0 &&
            !t.from_tiff)
            compression = COMPRESSION_ADOBE_DEFLATE;
        min_is_white_ = gray && t.min_is_white;
        associated_ = alpha_ && t.alpha_kind == EXTRASAMPLE_ASSOCALPHA;
        separate_ = t.separate_planes && channels_ > 1;
        // Plain RGB under JPEG is stored as YCbCr, except when the page comes from a TIFF whose
        // JPEG data was stored otherwise and no compression was asked for; then it is written as
        // it was.
        bool ycbcr = compression == COMPRESSION_JPEG && !gray && !alpha_ &&
                     (t.ycbcr || !t.from_tiff || info.tiff_compression >= 0);
        uint16_t photometric = gray ? (min_is_white_ ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK)
                                    : ycbcr ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB;
        if (ycbcr) separate_ = false;  // libtiff's JPEG codec takes YCbCr interleaved
        next_ = 0;
        band_rows_ = 0;

        bool ok = TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, width_) &&
                  TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, height_) &&
                  TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, 8) &&
                  TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, channels_) &&
                  TIFFSetField(tif_, TIFFTAG_PLANARCONFIG,
                               separate_ ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, photometric) &&
                  TIFFSetField(tif_, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        if (!ok) return failed("cannot set up a page");
        if (!TIFFSetField(tif_, TIFFTAG_COMPRESSION, compression)) {
            notes->push_back(codec_name(compression) +
                             " compression cannot be written: the TIFF is Deflate-compressed");
            compression = COMPRESSION_ADOBE_DEFLATE;
            // The error from the refused codec has been answered by falling back to Deflate. Left
            // in place it would make the check at the end of this method fail the page.
            messages_.errors.clear();
            if (!TIFFSetField(tif_, TIFFTAG_COMPRESSION, compression)) return failed("no compression");
        }
        if (predicts(compression)) {
            // Any predictor other than none becomes horizontal differencing, since the samples
            // written are 8-bit integers and the floating-point predictor does not apply to them.
            uint16_t predictor = t.predictor == PREDICTOR_NONE ? PREDICTOR_NONE
                                                               : PREDICTOR_HORIZONTAL;
            TIFFSetField(tif_, TIFFTAG_PREDICTOR, predictor);
        }
        if (compression == COMPRESSION_JPEG) {
            TIFFSetField(tif_, TIFFTAG_JPEGQUALITY, info.jpeg_quality);
            if (ycbcr) {
                TIFFSetField(tif_, TIFFTAG_YCBCRSUBSAMPLING, t.ycbcr_subsampling[0],
                             t.ycbcr_subsampling[1]);
                // The rows handed to libtiff are RGB; this makes its JPEG codec do the conversion
                // to YCbCr and the subsampling.
                TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            }
        }
        if (alpha_) {
            // The kind is written as it was read, which is why encode_band has to multiply the
            // colours by alpha again when it says associated.
            uint16_t kind = t.alpha_kind;
            TIFFSetField(tif_, TIFFTAG_EXTRASAMPLES, 1, &kind);
        }
        // TIFF requires tile sides that are multiples of 16, so other sizes fall back to strips.
        // So does a row of tiles above kBandBytesMax, as a whole one is held in band_.
        tiled_ = t.tile_width && t.tile_length && t.tile_width % 16 == 0 && t.tile_length % 16 == 0;
        uint64_t row = (uint64_t)width_ * channels_;
        if (tiled_) {
            uint64_t across = ((uint64_t)width_ + t.tile_width - 1) / t.tile_width;
            if (across * t.tile_width * t.tile_length * channels_ > kBandBytesMax) tiled_ = false;
        }
        if (tiled_) {
            tile_width_ = t.tile_width;
            band_capacity_ = t.tile_length;
            ok = TIFFSetField(tif_, TIFFTAG_TILEWIDTH, t.tile_width) &&
                 TIFFSetField(tif_, TIFFTAG_TILELENGTH, t.tile_length);
        } else {
            uint32_t rows = t.rows_per_strip;
            // The source's strip height is kept up to 8 MiB a strip; otherwise about 1 MiB is
            // aimed for. RGB 4000 wide has rows of 12000 bytes, so 1048576 / 12000 = 87 rows, or
            // 80 with JPEG. Very wide rows still get at least one row a strip, and at least 16
            // with JPEG.
            if (rows == 0 || (uint64_t)rows * row > 8 * kStripBytesOut) {
                rows = (uint32_t)(kStripBytesOut / (row ? row : 1));
                if (compression == COMPRESSION_JPEG) rows = rows / 16 * 16;
                if (rows < 16) rows = compression == COMPRESSION_JPEG ? 16 : (rows ? rows : 1);
            }
            // JPEG takes strips of whole blocks (16 rows covers any subsampling).
            if (compression == COMPRESSION_JPEG && rows < height_ && rows % 16 != 0)
                rows = rows < 16 ? 16 : rows / 16 * 16;
            if (rows > height_) rows = height_;
            band_capacity_ = rows;
            ok = TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, rows);
        }
        if (!ok) return failed("cannot set up its strips or tiles");
        row_bytes_ = (size_t)row;
        // Sized for a full strip or row of tiles, which write_rows relies on when it appends rows
        // at band_rows_ * row_bytes_.
        band_.assign((size_t)(row * band_capacity_), 0);
        unit_.clear();

        // What the page carries.
        if (t.orientation) TIFFSetField(tif_, TIFFTAG_ORIENTATION, t.orientation);
        if (t.has_subfile_type) TIFFSetField(tif_, TIFFTAG_SUBFILETYPE, t.subfile_type);
        if (t.has_page_number)
            TIFFSetField(tif_, TIFFTAG_PAGENUMBER, t.page_number[0], t.page_number[1]);
        if (t.has_position) {
            TIFFSetField(tif_, TIFFTAG_XPOSITION, t.x_position);
            TIFFSetField(tif_, TIFFTAG_YPOSITION, t.y_position);
        }
        // The stored figures are preferred because a trip through whole pixels per metre would
        // change them slightly, and a resolution without a unit has no such form at all.
        if (t.has_resolution) {
            TIFFSetField(tif_, TIFFTAG_XRESOLUTION, t.x_resolution);
            TIFFSetField(tif_, TIFFTAG_YRESOLUTION, t.y_resolution);
            TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, t.resolution_unit);
        } else if (m.x_ppm && m.y_ppm) {
            TIFFSetField(tif_, TIFFTAG_XRESOLUTION, dpi_of(m.x_ppm));
            TIFFSetField(tif_, TIFFTAG_YRESOLUTION, dpi_of(m.y_ppm));
            TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        }
        if (t.has_white_point) TIFFSetField(tif_, TIFFTAG_WHITEPOINT, t.white_point);
        if (t.has_primaries) TIFFSetField(tif_, TIFFTAG_PRIMARYCHROMATICITIES, t.primaries);
        if (!m.icc.empty())
            TIFFSetField(tif_, TIFFTAG_ICCPROFILE, (uint32_t)m.icc.size(), m.icc.data());
        if (!m.xmp.empty())
            TIFFSetField(tif_, TIFFTAG_XMLPACKET, (uint32_t)m.xmp.size(), m.xmp.data());
        if (!t.photoshop.empty())
            TIFFSetField(tif_, TIFFTAG_PHOTOSHOP, (uint32_t)t.photoshop.size(), t.photoshop.data());
        if (!t.iptc.empty())
            TIFFSetField(tif_, TIFFTAG_RICHTIFFIPTC, (uint32_t)t.iptc.size(), t.iptc.data());
        for (const auto& a : t.ascii) TIFFSetField(tif_, a.first, a.second.c_str());
        TIFFSetField(tif_, TIFFTAG_SOFTWARE, kSoftware);

        // Text entries where TIFF has a tag for them; EXIF's main directory
        // for what the text and the page's own fields leave open.
        std::set<uint32_t> set_tags;
        // Tags already written from the page's own fields are marked as taken, so that neither a
        // text entry nor the EXIF main directory overwrites them.
        for (const auto& a : t.ascii) set_tags.insert(a.first);
        std::string without;
        for (const text_entry& e : m.text) {
            uint32_t tag = 0;
            for (const text_tag& tt : kTextTags)
                if (e.keyword == tt.keyword) tag = tt.tag;
            if (e.keyword == "Software") continue;  // the output's is zel-enhance
            // A creation time in another form cannot go into DateTime; it is then listed with the
            // entries that have no tag.
            if (tag == TIFFTAG_DATETIME && !tiff_date_time(e.text)) tag = 0;
            // The first entry with a given keyword gets the tag. A second one would replace it, so
            // it is left out and its keyword is named in the note.
            if (tag == 0 || set_tags.count(tag)) {
                if (without.find(e.keyword) == std::string::npos)
                    without += (without.empty() ? "" : ", ") + e.keyword;
                continue;
            }
            TIFFSetField(tif_, tag, e.text.c_str());
            set_tags.insert(tag);
        }
        if (!without.empty())
            notes->push_back("text entries with no TIFF tag to hold them are not kept (" + without + ")");

        exif_directory exif = t.exif_ifd, gps = t.gps_ifd;
        // A page from a TIFF brings its directories in exif_ifd and gps_ifd already. For other
        // formats they are taken out of the EXIF block, together with its main directory, whose
        // entries have to find a place among the page's tags.
        if (!t.from_tiff && !m.exif.empty()) {
            exif_directory main;
            bool thumbnail = false;
            std::string reason = parse_exif_block(m.exif, &main, &exif, &gps, &thumbnail);
            if (!reason.empty()) {
                notes->push_back("the EXIF data is not kept (" + reason + ")");
            } else {
                std::string left;
                for (const exif_entry& e : main) {
                    uint16_t v = 0;
                    if (e.tag == 274 && entry_short(e, &v)) {
                        // The EXIF orientation is used when the page's own fields state none, and
                        // only in the range 1 to 8.
                        if (!t.orientation && v >= 1 && v <= 8)
                            TIFFSetField(tif_, TIFFTAG_ORIENTATION, v);
                        continue;
                    }
                    bool is_text = false;
                    for (const text_tag& tt : kTextTags) is_text = is_text || tt.tag == e.tag;
                    if (is_text || e.tag == TIFFTAG_MAKE || e.tag == TIFFTAG_MODEL) {
                        std::string s = entry_ascii(e);
                        // Text already set from the page's fields or text entries takes
                        // precedence; the EXIF value merely fills a gap, and a malformed date is
                        // skipped.
                        if (!set_tags.count(e.tag) && !s.empty() &&
                            (e.tag != TIFFTAG_DATETIME || tiff_date_time(s))) {
                            TIFFSetField(tif_, e.tag, s.c_str());
                            set_tags.insert(e.tag);
                        }
                        continue;
                    }
                    // What the TIFF states for itself, or what changes with it.
                    if (e.tag == 282 || e.tag == 283 || e.tag == 296 || e.tag == 305 ||
                        e.tag == 531 || e.tag == 513 || e.tag == 514 || e.tag == 259)
                        continue;
                    left += (left.empty() ? "" : ", ") + std::to_string(e.tag);
                }
                if (!left.empty())
                    notes->push_back("EXIF main-directory tags with no place in a TIFF are not kept (" +
                                     left + ")");
                if (thumbnail) notes->push_back("the EXIF thumbnail is not kept");
            }
        }
        if (!exif.empty() || !gps.empty()) {
            // directory_bytes produces the classic structure with 32-bit offsets, which has no
            // place in a BigTIFF, so the data is left out with a note instead of failing the page.
            if (big_) {
                notes->push_back("EXIF and GPS data are not kept (not written into a BigTIFF)");
            } else {
                std::string reason = write_directory(TIFFTAG_EXIFIFD, exif);
                if (reason.empty()) reason = write_directory(TIFFTAG_GPSIFD, gps);
                if (!reason.empty()) return reason;
            }
        }
        // Most of the tag calls above are not checked one by one; an error from any of them is
        // caught here. Warnings are then cleared, so that first_error does not later give one as
        // the reason for an unrelated failure.
        if (!messages_.errors.empty()) return failed("cannot set its tags");
        messages_.warnings.clear();
        return std::string();
    }

    static float dpi_of(uint32_t ppm) {
        // Prefers a figure with two decimals when it converts back to the same pixels per metre.
        // 11811 gives 299.9994, rounds to 300.00, and 300 / 0.0254 rounds to 11811 again, so 300
        // is written.
        double dpi = ppm * 0.0254;
        double rounded = std::round(dpi * 100) / 100;
        return (float)(std::lround(rounded / 0.0254) == (long)ppm ? rounded : dpi);
    }

    // An EXIF or GPS directory, written as it stands behind what the file
    // holds so far (libtiff appends strips and directories at the end).
    std::string write_directory(uint32_t tag, const exif_directory& dir) {
        // Runs while the page is being set up, before its pixels, and returns an empty string for
        // an empty directory without touching the file. The block is placed at the current end and
        // libtiff then appends after it.
        if (dir.empty()) return std::string();
        if (std::fflush(file_) != 0 || !seek_to_end()) return "cannot write (cannot seek in it)";
        uint64_t end = 0;
        if (!file_size_of(file_, &end)) return "cannot write (cannot find its size)";
        // TIFF directories begin on an even offset, so an odd end gets one zero byte: at 1001 the
        // directory starts at 1002.
        if (end & 1) {
            std::fputc(0, file_);
            ++end;
        }
        // The directory's own offset and those of its values must fit in 32 bits, and 64 MiB are
        // held back for what follows it.
        if (end > 0xFFFFFFFFull - (64u << 20)) return "cannot encode TIFF (the file is too large)";
        // The bytes contain absolute file offsets computed from `end`, so they are valid at that
        // place alone and must be written exactly there.
        std::vector<unsigned char> bytes = directory_bytes(dir, (uint32_t)end);
        if (!seek_to(file_, end) || std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
            return "cannot write (the EXIF data)";
        // The value goes through a variable argument list, where libtiff reads 64 bits for this
        // tag; the cast keeps the argument at that width.
        if (!TIFFSetField(tif_, tag, (uint64_t)end)) return failed("cannot point to the EXIF data");
        return std::string();
    }

    bool seek_to_end() {
#if defined(_WIN32)
        return _fseeki64(file_, 0, SEEK_END) == 0;
#else
        return fseeko(file_, 0, SEEK_END) == 0;
#endif
    }

    std::string encode_band() {
        // The count is taken and reset first, and the band's top follows from next_, which already
        // counts these rows: with next_ at 100 and 4 rows waiting, the top is row 96.
        uint32_t rows = band_rows_;
        band_rows_ = 0;
        uint32_t top = next_ - rows;
        size_t n = (size_t)rows * row_bytes_;
        unsigned char* p = band_.data();
        if (min_is_white_)
            for (size_t i = 0; i < n; i += channels_) p[i] = (unsigned char)(255 - p[i]);
        if (associated_) {
            for (size_t i = 0; i < n; i += channels_) {
                unsigned a = p[i + channels_ - 1];
                for (unsigned c = 0; c + 1 < channels_; ++c)
                    p[i + c] = (unsigned char)((p[i + c] * a + 127) / 255);
            }
        }
        uint16_t planes = separate_ ? (uint16_t)channels_ : 1;
        size_t pixel = separate_ ? 1 : channels_;
        for (uint16_t s = 0; s < planes; ++s) {
            if (tiled_) {
                size_t tile_row = (size_t)tile_width_ * pixel;
                unit_.resize(tile_row * band_capacity_);
                for (uint32_t x = 0; x < width_; x += tile_width_) {
                    // Tiles are written at full size, so the parts beyond the right and lower
                    // edges are filled with zeros and not with samples of the previous tile.
                    std::fill(unit_.begin(), unit_.end(), 0);
                    uint32_t columns = width_ - x < tile_width_ ? width_ - x : tile_width_;
                    for (uint32_t r = 0; r < rows; ++r) {
                        const unsigned char* from = p + r * row_bytes_ + (size_t)x * channels_;
                        unsigned char* to = unit_.data() + r * tile_row;
                        if (!separate_) {
                            std::memcpy(to, from, (size_t)columns * channels_);
                        } else {
                            for (uint32_t c = 0; c < columns; ++c) to[c] = from[c * channels_ + s];
                        }
                    }
                    ttile_t tile = TIFFComputeTile(tif_, x, top, 0, s);
                    if (TIFFWriteEncodedTile(tif_, tile, unit_.data(), (tmsize_t)unit_.size()) < 0)
                        return failed("cannot write a tile");
                }
            } else {
                const unsigned char* data = p;
                size_t size = n;
                if (separate_) {
                    unit_.resize((size_t)rows * width_);
                    // Picks one plane out of the interleaved rows: k starts at sample s and
                    // advances by a whole pixel. For the green plane of RGB it takes bytes 1, 4, 7
                    // and so on.
                    for (size_t i = 0, k = s; i < unit_.size(); ++i, k += channels_) unit_[i] = p[k];
                    data = unit_.data();
                    size = unit_.size();
                }
                tstrip_t strip = TIFFComputeStrip(tif_, top, s);
                if (TIFFWriteEncodedStrip(tif_, strip, const_cast<unsigned char*>(data),
                                          (tmsize_t)size) < 0)
                    return failed("cannot write a strip");
            }
        }
        // libtiff can report an error and still return success, so the messages are checked once
        // more after the band.
        if (!messages_.errors.empty()) return failed("cannot write its pixels");
        return std::string();
    }

    std::FILE* file_ = nullptr;
    TIFF* tif_ = nullptr;
    tiff_messages messages_;
    bool big_ = false;
    // next_ counts the rows accepted for the current page, including those still waiting in band_.
    uint32_t width_ = 0, height_ = 0, next_ = 0;
    unsigned channels_ = 0;
    bool alpha_ = false, min_is_white_ = false, associated_ = false, separate_ = false,
         tiled_ = false;
    uint32_t tile_width_ = 0;
    size_t row_bytes_ = 0;
    std::vector<unsigned char> band_, unit_;
    // band_rows_ is the number of rows waiting in band_, and band_capacity_ the rows of a strip or
    // tile, at which they are encoded.
    uint32_t band_rows_ = 0, band_capacity_ = 0;
};

}  // namespace

// Returns an empty string and fills *out on success; on a refusal *out is left as it was and the
// half-opened source closes its handles. The FILE is not closed in either case and has to stay
// open as long as the source is used.
std::string open_tiff_source(std::FILE* file, const read_limits& limits,
                             std::unique_ptr<row_source>* out) {
    std::unique_ptr<tiff_source> source(new tiff_source());
    std::string reason = source->open(file, limits);
    if (!reason.empty()) return reason;
    *out = std::move(source);
    return std::string();
}

std::string open_tiff_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                           std::unique_ptr<row_sink>* out) {
    // Checked before the sink is created, so a picture that cannot be written leaves the file
    // untouched. start_page repeats these checks because later pages reach it through next_page.
    if (info.width == 0 || info.height == 0)
        return "a TIFF cannot hold an image with no pixels (write a .bmp instead)";
    if (info.layout == row_layout::stored) return "a TIFF is written from 8-bit rows only";
    std::unique_ptr<tiff_sink> sink(new tiff_sink());
    std::string reason = sink->open(file, info, notes);
    if (!reason.empty()) return reason;
    *out = std::move(sink);
    return std::string();
}

}  // namespace zel_tool
