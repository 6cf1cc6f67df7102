// SPDX-License-Identifier: Apache-2.0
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
#include <cstring>
#include <set>

#include "tiff_common.h"
#include "tiff_exif.h"

namespace zel_tool {

namespace {

using namespace tiff_io;

constexpr uint64_t kHeldBytesMax = 512ull << 20;    // that and the compressed data held with it
constexpr uint32_t kPagesMax = 10000;

// ---------------------------------------------------------------- what a page is

struct page_desc {
    uint32_t width = 0, height = 0;
    uint16_t bits = 8, samples = 1, photometric = 1, planar = 1, compression = 1, predictor = 1;
    uint16_t colours = 1;
    bool alpha = false;
    uint16_t alpha_kind = 2;
    bool tiled = false;
    uint32_t tile_width = 0, tile_length = 0, rows_per_strip = 0;
    row_layout layout = row_layout::gray;
};

// Why a page cannot be enhanced, or empty; fills `d` otherwise.
std::string describe_page(TIFF* tif, page_desc* d) {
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
    if (d->compression == COMPRESSION_OJPEG)
        return "a TIFF in old-style JPEG compression, which is not supported";
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &d->photometric))
        return "a TIFF without a photometric interpretation (what its samples mean)";
    switch (d->photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK: d->colours = 1; break;
        case PHOTOMETRIC_RGB: d->colours = 3; break;
        case PHOTOMETRIC_YCBCR:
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
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &d->rows_per_strip);
        if (d->rows_per_strip == 0 || d->rows_per_strip > d->height) d->rows_per_strip = d->height;
    }
    (void)v16;
    return std::string();
}

// Bytes of decoded pixels held at a time for a page (its band), in 64 bits.
uint64_t band_bytes(const page_desc& d) {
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
    uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t largest = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t bytes = TIFFGetStrileByteCount(tif, i);
        if (bytes > largest) largest = bytes;
    }
    return largest;
}

const uint32_t kAsciiTags[] = {TIFFTAG_PAGENAME, TIFFTAG_MAKE, TIFFTAG_MODEL, TIFFTAG_HOSTCOMPUTER};

// ---------------------------------------------------------------- metadata in

uint32_t to_ppm(float resolution, uint16_t unit) {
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
    picture_meta& meta = info->meta;
    tiff_fields& t = info->tiff;
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data) && data && count)
        meta.icc.assign((const unsigned char*)data, (const unsigned char*)data + count);
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &data) && data && count) {
        const char* text = (const char*)data;
        meta.xmp.assign(text, strnlen(text, count));
    }
    if (TIFFGetField(tif, TIFFTAG_PHOTOSHOP, &count, &data) && data && count)
        t.photoshop.assign((const unsigned char*)data, (const unsigned char*)data + count);
    // libtiff 4.5 counts IPTC in bytes (older ones in 32-bit words): the
    // count is in units of the size libtiff stores a value in.
    const TIFFField* iptc = TIFFFieldWithTag(tif, TIFFTAG_RICHTIFFIPTC);
    if (iptc && TIFFGetField(tif, TIFFTAG_RICHTIFFIPTC, &count, &data) && data && count) {
        const uint64_t bytes = (uint64_t)count * (uint64_t)TIFFFieldSetGetSize(iptc);
        t.iptc.assign((const unsigned char*)data, (const unsigned char*)data + bytes);
    }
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
        if (!meta.x_ppm || !meta.y_ppm) meta.x_ppm = meta.y_ppm = 0;
    }
    uint16_t v16 = 0;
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
        t.text_bytes.emplace_back(tt.tag, text);
    }

    // The EXIF and GPS directories, and what an EXIF block's main directory
    // holds of the page's own tags.
    uint64_t exif_at = 0, gps_at = 0;
    bool has_exif = TIFFGetField(tif, TIFFTAG_EXIFIFD, &exif_at) && exif_at;
    bool has_gps = TIFFGetField(tif, TIFFTAG_GPSIFD, &gps_at) && gps_at;
    exif_directory exif, gps, main;
    if ((has_exif || has_gps) && TIFFIsBigTIFF(tif)) {
        not_kept->insert("the EXIF and GPS directories of a BigTIFF are not read");
        has_exif = has_gps = false;
    }
    bool big = TIFFIsBigEndian(tif) != 0;
    unsigned dropped = 0;
    if (has_exif) {
        std::string reason = read_exif_directory(file, big, exif_at, &exif, &dropped);
        if (!reason.empty()) {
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
    if (t.orientation > 1 && t.orientation <= 8) main.push_back(short_entry(274, t.orientation));
    for (const auto& a : t.ascii)
        if (a.first == TIFFTAG_MAKE || a.first == TIFFTAG_MODEL)
            main.push_back(ascii_entry((uint16_t)a.first, a.second));
    if (!exif.empty() || !gps.empty() || (t.orientation > 1 && t.orientation <= 8))
        meta.exif = exif_block(main, exif, gps);
    t.exif_ifd = std::move(exif);
    t.gps_ifd = std::move(gps);

    // The tags that no output keeps.
    std::string names;
    uint16_t transfer_count = 0;
    uint16_t* transfer[3] = {nullptr, nullptr, nullptr};
    if (TIFFGetField(tif, TIFFTAG_TRANSFERFUNCTION, &transfer[0], &transfer[1], &transfer[2]))
        names = "TransferFunction";
    (void)transfer_count;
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
    int hi = v >> 8, lo = v & 0xFF;
    int tmp = hi + (((lo - hi + 128) * 65535) >> 24);
    return (unsigned char)tmp;
}

class tiff_source : public row_source {
public:
    ~tiff_source() override {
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
        held_max_ = 0;
        uint64_t& held_max = held_max_;
        for (uint32_t page = 0;; ++page) {
            keep_faults();
            page_desc d;
            std::string reason = describe_page(tif_, &d);
            keep_faults();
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
            if (!d.tiled && d.compression == COMPRESSION_NONE) raw = 0;  // read row by row
            if (raw > (uint64_t)kLibtiffAllocMax)
                return on_page + "a strip or tile of " + std::to_string(raw >> 20) +
                       " MiB of compressed data, more than the limit of " +
                       std::to_string((uint64_t)kLibtiffAllocMax >> 20) + " MiB";
            uint64_t planes = !d.tiled && d.planar == PLANARCONFIG_SEPARATE ? d.samples : 1;
            if (band + raw * planes > kHeldBytesMax)
                return on_page + "its strips or tiles need " +
                       std::to_string((band + raw * planes) >> 20) +
                       " MiB at a time with their compressed data, more than the limit of " +
                       std::to_string(kHeldBytesMax >> 20) + " MiB";
            // The strips' or tiles' memory counts against the budget with
            // the rest of the picture's working memory.
            if (band + raw * planes > held_max) held_max = band + raw * planes;
            if (limits.max_memory && held_max > limits.max_memory)
                return memory_reason(held_max, limits.max_memory);
            if (d.bits == 16) sixteen_ = true;
            if (d.alpha && d.alpha_kind == EXTRASAMPLE_UNSPECIFIED) unspecified_ = true;
            total += (uint64_t)d.width * d.height * (d.samples > 1 ? d.samples : 1);
            ++pages_;
            if (TIFFLastDirectory(tif_)) break;
            if (pages_ >= kPagesMax)
                return "a TIFF of more than " + std::to_string(kPagesMax) + " pages";
            if (!TIFFReadDirectory(tif_))
                return "not a valid TIFF (page " + std::to_string(page + 2) + ": " +
                       first_error(messages_, "its directory cannot be read") + ")";
        }
        big_ = TIFFIsBigTIFF(tif_) || total > (3ull << 30);
        if (!TIFFSetDirectory(tif_, 0))
            return "not a valid TIFF (" + first_error(messages_, "cannot return to its first page") + ")";
        keep_faults();
        return start_page(true);
    }

    std::string next_page() override {
        if (page_ + 1 >= pages_) return "the file holds no further picture";
        if (!TIFFReadDirectory(tif_))
            return "not a valid TIFF (" + first_error(messages_, "a page cannot be read") + ")";
        ++page_;
        return start_page(false);
    }

    std::string read_rows(unsigned char* rows, size_t stride, uint32_t count) override {
        if ((uint64_t)next_ + count > d_.height) return "read past the last row";
        for (uint32_t k = 0; k < count; ++k, ++next_) {
            const unsigned char* native = nullptr;
            if (scanlines_ && planes_.empty()) {
                int got = direct_ ? read_plane_row(next_, 0)
                                  : TIFFReadScanline(tif_, row_.data(), next_, 0);
                if (direct_ && got > 0) std::memcpy(row_.data(), plane_row_.data(), native_row_);
                std::string reason = check_decode(got < 0);
                if (!reason.empty()) return reason;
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
                    for (uint32_t c = 0; c < d_.width; ++c)
                        std::memcpy(&row_[c * pixel + s * sample], &plane_row_[c * sample], sample);
                }
                native = row_.data();
            } else {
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
        uint32_t strip = TIFFComputeStrip(tif_, row, sample);
        uint64_t size = plane_row_.size() - 1;
        uint64_t start = TIFFGetStrileOffset(tif_, strip);
        uint64_t count = TIFFGetStrileByteCount(tif_, strip);
        uint64_t at = (uint64_t)(row % d_.rows_per_strip) * size;
        if (at + size > count || start > UINT64_MAX - at ||
            !seek_to(file_, start + at) ||
            std::fread(plane_row_.data(), 1, (size_t)size, file_) != (size_t)size) {
            messages_.errors.push_back("strip " + std::to_string(strip) + " is cut short");
            return -1;
        }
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
        for (size_t s = 1; s < planes_.size(); ++s) TIFFClose(planes_[s]);
        planes_.clear();
        direct_ = false;
    }

    // Moves libtiff's messages about a directory it read into the faults
    // of labels (tags it does not know are named with the tags not kept).
    void keep_faults() {
        for (const std::vector<std::string>* list : {&messages_.errors, &messages_.warnings})
            for (const std::string& m : *list) {
                if (m.compare(0, 13, "Unknown field") == 0) continue;
                bool known = false;
                for (const std::string& f : label_faults_) known = known || f == m;
                if (!known && label_faults_.size() < kMessagesMax) label_faults_.push_back(m);
            }
        messages_.errors.clear();
        messages_.warnings.clear();
        messages_.modules.clear();
    }

    std::string start_page(bool first) {
        keep_faults();
        std::string reason = describe_page(tif_, &d_);
        if (!reason.empty()) return reason;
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
        if (first) {
            if (sixteen_) info.notes.push_back("16-bit samples are reduced to 8 bits");
            if (unspecified_)
                info.notes.push_back(
                    "an extra sample of unstated meaning is carried beside the colours as alpha");
        }
        // What libtiff said about the file's directories: one line for the file.
        keep_faults();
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
        band_top_ = band_rows_ = 0;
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
                std::memset(unit_.data(), 0, unit_.size());
                tmsize_t got = TIFFReadEncodedTile(tif_, tile, unit_.data(), (tmsize_t)unit_.size());
                std::string reason = check_decode(got < 0);
                if (!reason.empty()) return reason;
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
        size_t n = (size_t)d_.width * d_.samples;
        if (d_.bits == 16) {
            for (size_t i = 0; i < n; ++i) {
                uint16_t v;
                std::memcpy(&v, native + 2 * i, 2);
                out[i] = scale_16(v);
            }
        } else {
            std::memcpy(out, native, n);
        }
        unsigned step = d_.samples;
        if (d_.photometric == PHOTOMETRIC_MINISWHITE)
            for (size_t i = 0; i < n; i += step) out[i] = (unsigned char)(255 - out[i]);
        if (d_.alpha && d_.alpha_kind == EXTRASAMPLE_ASSOCALPHA) {
            for (size_t i = 0; i < n; i += step) {
                unsigned a = out[i + step - 1];
                for (unsigned c = 0; c + 1 < step; ++c) {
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
    uint32_t pages_ = 0, page_ = 0;
    bool big_ = false, sixteen_ = false, unspecified_ = false, warned_ = false;
    uint64_t held_max_ = 0;  // the most any page holds in strips or tiles at a time
    std::set<std::string> reported_;
    std::vector<std::string> label_faults_;
    uint32_t next_ = 0;
    bool scanlines_ = true;
    std::vector<TIFF*> planes_;
    bool direct_ = false;  // uncompressed strips, read from the file row by row
    std::vector<unsigned char> plane_row_;
    size_t native_row_ = 0;
    std::vector<unsigned char> row_, band_, unit_;
    uint32_t band_top_ = 0, band_rows_ = 0, band_capacity_ = 0;
    uint64_t damaged_ = 0;
    std::string damage_first_;
};

}  // namespace

std::string open_tiff_source(std::FILE* file, const read_limits& limits,
                             std::unique_ptr<row_source>* out) {
    std::unique_ptr<tiff_source> source(new tiff_source());
    std::string reason = source->open(file, limits);
    if (!reason.empty()) return reason;
    *out = std::move(source);
    return std::string();
}

}  // namespace zel_tool
