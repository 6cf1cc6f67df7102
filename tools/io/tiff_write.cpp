// SPDX-License-Identifier: Apache-2.0
// TIFF written through libtiff, page after page: 8-bit gray, gray and
// alpha, RGB or RGBA in strips of about 1 MiB, or laid out as the TIFF page
// it comes from (tiles, planes, compression, predictor, YCbCr JPEG), with
// associated alpha multiplied in again where the source had it. The profile,
// XMP, text, resolution and the page's own tags are written as tags, EXIF
// and GPS as directories of the file; what has no place is named in a line.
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

// Serves as the target when the source gives no usable strip height, while a source's own height
// is kept up to eight times this size. An RGB row of 4000 pixels is 12000 bytes, so a default
// strip holds 1048576 / 12000 = 87 rows.
constexpr uint64_t kStripBytesOut = 1u << 20;       // about, in a written strip
constexpr char kSoftware[] = "zel-enhance";

// ---------------------------------------------------------------- writing

class tiff_sink : public row_sink {
public:
    // Closes a file that was given up midway; finish() sets tif_ to null after its own close, so
    // the handle is not closed twice.
    ~tiff_sink() override {
        if (tif_) TIFFClose(tif_);
    }

    // Classic TIFF offsets are 32-bit, so a picture of more than 3 GiB of raw samples is written
    // as BigTIFF (the "8" in the mode), which leaves room below 4 GiB for tags and metadata. The
    // "l" fixes little-endian order on every host, and directories appended by write_directory
    // have to match the order of the file.
    std::string open(std::FILE* file, const sink_info& info, std::vector<std::string>* notes) {
        file_ = file;
        uint64_t bytes = (uint64_t)info.width * info.height * channels_of(info.layout);
        big_ = info.tiff.big || bytes > (3ull << 30);
        tif_ = open_tiff(file, big_ ? "w8l" : "wl", &messages_);
        if (!tif_) return "cannot encode TIFF (" + first_error(messages_, "cannot start the file") + ")";
        return start_page(info, notes);
    }

    // Copies rows into band_ and encodes whenever a strip or a row of tiles is complete, so the
    // caller may pass any number of rows per call and a band may span several calls. The stride
    // may be wider than a row; only row_bytes_ of each are taken.
    std::string write_rows(const unsigned char* rows, size_t stride, uint32_t count) override {
        for (uint32_t k = 0; k < count; ++k) {
            if (next_ >= height_) return "cannot encode TIFF (more rows than the picture has)";
            std::memcpy(band_.data() + (size_t)band_rows_ * row_bytes_, rows + (size_t)k * stride,
                        row_bytes_);
            ++band_rows_;
            ++next_;
            // The last band may be short: 200 rows with a capacity of 87 go out as 87, 87 and 26.
            // next_ is already advanced here, because encode_band works out the band's top row
            // from it.
            if (band_rows_ == band_capacity_ || next_ == height_) {
                std::string reason = encode_band();
                if (!reason.empty()) return reason;
            }
        }
        return std::string();
    }

    // Demands that the page before has received all its rows. TIFFWriteDirectory then ends that
    // page and leaves an empty directory, so start_page sets every tag anew; big_ stays as open()
    // chose it, since it holds for the whole file.
    std::string next_page(const sink_info& info, std::vector<std::string>* notes) override {
        if (next_ != height_) return "cannot encode TIFF (a page ended early)";
        if (!TIFFWriteDirectory(tif_))
            return "cannot encode TIFF (" + first_error(messages_, "cannot write a page") + ")";
        return start_page(info, notes);
    }

    std::string finish() override {
        if (next_ != height_) return "cannot encode TIFF (the picture ended early)";
        // The outcome is taken from the flush and the collected messages before closing, because
        // TIFFClose returns no result.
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

    // Sets up one page and its buffers, returning an empty string on success. The order matters:
    // sample layout first, then compression, then the tags that belong to the codec, then strips
    // or tiles, and last the metadata, whose EXIF and GPS directories are appended to the file.
    std::string start_page(const sink_info& info, std::vector<std::string>* notes) {
        const tiff_fields& t = info.tiff;
        const picture_meta& m = info.meta;
        width_ = info.width;
        height_ = info.height;
        channels_ = channels_of(info.layout);
        if (channels_ == 0) return "a TIFF is written from 8-bit rows only";
        if (width_ == 0 || height_ == 0)
            return "a TIFF cannot hold an image with no pixels (write a .bmp instead)";
        alpha_ = info.layout == row_layout::gray_alpha || info.layout == row_layout::rgba;
        bool gray = channels_ <= 2;
        // A compression asked for by the caller (zero or above) wins over the one recorded from
        // the source page.
        uint16_t compression = info.tiff_compression >= 0 ? (uint16_t)info.tiff_compression
                                                          : t.compression;
        if (!TIFFIsCODECConfigured(compression)) {
            notes->push_back(codec_name(compression) +
                             " compression cannot be written: the TIFF is Deflate-compressed");
            compression = COMPRESSION_ADOBE_DEFLATE;
        }
        // JPEG with alpha is written only when it was asked for or when the source TIFF had it;
        // otherwise the page quietly becomes Deflate.
        if (compression == COMPRESSION_JPEG && alpha_ && info.tiff_compression < 0 &&
            !t.from_tiff)
            compression = COMPRESSION_ADOBE_DEFLATE;
        min_is_white_ = gray && t.min_is_white;
        // Rows arrive with colour not multiplied by alpha; this flag makes encode_band multiply it
        // in, so that the samples agree with the EXTRASAMPLES tag set below.
        associated_ = alpha_ && t.alpha_kind == EXTRASAMPLE_ASSOCALPHA;
        separate_ = t.separate_planes && channels_ > 1;
        // Only three-channel pages qualify. A JPEG page that was stored as RGB in a source TIFF
        // stays RGB, unless the caller asked for a compression explicitly.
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
        // A configured codec can still refuse to be set. The errors it left must be cleared after
        // falling back to Deflate, or the check at the end of this method would fail the page for
        // them.
        if (!TIFFSetField(tif_, TIFFTAG_COMPRESSION, compression)) {
            notes->push_back(codec_name(compression) +
                             " compression cannot be written: the TIFF is Deflate-compressed");
            compression = COMPRESSION_ADOBE_DEFLATE;
            messages_.errors.clear();
            if (!TIFFSetField(tif_, TIFFTAG_COMPRESSION, compression)) return failed("no compression");
        }
        // A source without a predictor keeps none; any other value becomes horizontal
        // differencing, because the samples written are 8-bit integers and the floating-point
        // predictor does not apply to them.
        if (predicts(compression)) {
            uint16_t predictor = t.predictor == PREDICTOR_NONE ? PREDICTOR_NONE
                                                               : PREDICTOR_HORIZONTAL;
            TIFFSetField(tif_, TIFFTAG_PREDICTOR, predictor);
        }
        // libtiff knows these tags only once the JPEG codec is selected. JPEGCOLORMODE_RGB lets
        // the sink go on passing RGB rows while libtiff converts and subsamples them to YCbCr.
        if (compression == COMPRESSION_JPEG) {
            TIFFSetField(tif_, TIFFTAG_JPEGQUALITY, info.jpeg_quality);
            if (ycbcr) {
                TIFFSetField(tif_, TIFFTAG_YCBCRSUBSAMPLING, t.ycbcr_subsampling[0],
                             t.ycbcr_subsampling[1]);
                TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            }
        }
        if (alpha_) {
            uint16_t kind = t.alpha_kind;
            TIFFSetField(tif_, TIFFTAG_EXTRASAMPLES, 1, &kind);
        }
        // TIFF requires tile sides that are multiples of 16; a zero or any other size leads to
        // strips instead.
        tiled_ = t.tile_width && t.tile_length && t.tile_width % 16 == 0 && t.tile_length % 16 == 0;
        uint64_t row = (uint64_t)width_ * channels_;
        if (tiled_) {
            // A band must hold a full row of tiles, counted with the padding at the right edge. A
            // width of 1000 with 256-pixel tiles gives (1000 + 255) / 256 = 4 across, so an RGB
            // band counts 4 * 256 * 256 * 3 = 786432 bytes. Above kBandBytesMax the page is laid
            // out in strips.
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
            // Replaces a missing strip height or one above 8 MiB. With rows of 100000 bytes the
            // division gives 10: JPEG rounds that down to 0 and then takes 16, other codecs keep
            // 10. A row longer than 1 MiB gives 0, which becomes a strip of one row.
            if (rows == 0 || (uint64_t)rows * row > 8 * kStripBytesOut) {
                rows = (uint32_t)(kStripBytesOut / (row ? row : 1));
                if (compression == COMPRESSION_JPEG) rows = rows / 16 * 16;
                if (rows < 16) rows = compression == COMPRESSION_JPEG ? 16 : (rows ? rows : 1);
            }
            // JPEG takes strips of whole blocks (16 rows covers any subsampling).
            if (compression == COMPRESSION_JPEG && rows < height_ && rows % 16 != 0)
                rows = rows < 16 ? 16 : rows / 16 * 16;
            // After this, a picture shorter than one strip is a single strip, and the band buffer
            // is no larger than the picture needs.
            if (rows > height_) rows = height_;
            band_capacity_ = rows;
            ok = TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, rows);
        }
        if (!ok) return failed("cannot set up its strips or tiles");
        row_bytes_ = (size_t)row;
        // Room for exactly band_capacity_ interleaved rows; write_rows relies on this when it
        // copies without a bounds check of its own.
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
        // The source TIFF's resolution is written with its own unit. Pixels per metre from other
        // formats are used only when both axes are known, and are turned into dots per inch.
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
        // The count for this tag is given in elements, whose size depends on how libtiff declares
        // the field, so it is asked for. With 4-byte elements, 120 bytes are passed as a count of
        // 30; data that do not fill whole elements are not written.
        const TIFFField* iptc = TIFFFieldWithTag(tif_, TIFFTAG_RICHTIFFIPTC);
        const int unit = iptc ? TIFFFieldSetGetSize(iptc) : 0;
        if (!t.iptc.empty() && unit > 0 && t.iptc.size() % (size_t)unit == 0)
            TIFFSetField(tif_, TIFFTAG_RICHTIFFIPTC, (uint32_t)(t.iptc.size() / (size_t)unit), t.iptc.data());
        for (const auto& a : t.ascii) TIFFSetField(tif_, a.first, a.second.c_str());
        // Comes after the page's own text fields so that it replaces a Software value among them.
        TIFFSetField(tif_, TIFFTAG_SOFTWARE, kSoftware);

        // Text entries where TIFF has a tag for them; EXIF's main directory
        // for what the text and the page's own fields leave open.
        std::set<uint32_t> set_tags;
        // The first source to fill a tag keeps it: the page's own fields, then the text entries,
        // then EXIF's main directory. set_tags carries that precedence through the loops below.
        for (const auto& a : t.ascii) set_tags.insert(a.first);
        std::string without;
        for (const text_entry& e : m.text) {
            uint32_t tag = 0;
            for (const text_tag& tt : kTextTags)
                if (e.keyword == tt.keyword) tag = tt.tag;
            if (e.keyword == "Software") continue;  // the output's is zel-enhance
            // TIFF's DateTime has a fixed form, so a date that tiff_date_time does not accept is
            // treated as having no tag and is named in the note.
            if (tag == TIFFTAG_DATETIME && !tiff_date_time(e.text)) tag = 0;
            if (tag == 0 || set_tags.count(tag)) {
                if (without.find(e.keyword) == std::string::npos)
                    without += (without.empty() ? "" : ", ") + e.keyword;
                continue;
            }
            // A field the text came from, unchanged, is written as it was
            // stored (Latin-1 stays Latin-1).
            const char* value = e.text.c_str();
            for (const auto& b : t.text_bytes)
                if (b.first == tag && as_utf8(b.second) == e.text) value = b.second.c_str();
            TIFFSetField(tif_, tag, value);
            set_tags.insert(tag);
        }
        if (!without.empty())
            notes->push_back("text entries with no TIFF tag to hold them are not kept (" + without + ")");

        exif_directory exif = t.exif_ifd, gps = t.gps_ifd;
        // Another format's EXIF block is split into three directories. The main one has no
        // directory of its own in the output: its entries become page tags, are passed over, or
        // are listed in a note, while the EXIF and GPS parts are written below.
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
                    // Tag 274 is the orientation. The page's own value goes first, and values
                    // outside the defined 1 to 8 are dropped.
                    if (e.tag == 274 && entry_short(e, &v)) {
                        if (!t.orientation && v >= 1 && v <= 8)
                            TIFFSetField(tif_, TIFFTAG_ORIENTATION, v);
                        continue;
                    }
                    bool is_text = false;
                    for (const text_tag& tt : kTextTags) is_text = is_text || tt.tag == e.tag;
                    if (is_text || e.tag == TIFFTAG_MAKE || e.tag == TIFFTAG_MODEL) {
                        std::string s = entry_ascii(e);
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
                    // Tags are named by number in the note, since no table of names is at hand
                    // here.
                    left += (left.empty() ? "" : ", ") + std::to_string(e.tag);
                }
                if (!left.empty())
                    notes->push_back("EXIF main-directory tags with no place in a TIFF are not kept (" +
                                     left + ")");
                if (thumbnail) notes->push_back("the EXIF thumbnail is not kept");
            }
        }
        if (!exif.empty() || !gps.empty()) {
            // write_directory builds its bytes around a 32-bit start offset, which suits classic
            // TIFF only.
            if (big_) {
                notes->push_back("EXIF and GPS data are not kept (not written into a BigTIFF)");
            } else {
                // Each call appends at the current end of the file, so the GPS directory lands
                // behind the EXIF one.
                std::string reason = write_directory(TIFFTAG_EXIFIFD, exif);
                if (reason.empty()) reason = write_directory(TIFFTAG_GPSIFD, gps);
                if (!reason.empty()) return reason;
            }
        }
        // Most TIFFSetField calls above ignore their result; an error libtiff reported in any of
        // them is caught here and fails the page. Warnings are dropped so that they do not carry
        // over into later steps.
        if (!messages_.errors.empty()) return failed("cannot set its tags");
        messages_.warnings.clear();
        return std::string();
    }

    // Rounds to hundredths when that still maps back to the same pixels per metre. 11811 gives
    // 299.9994, which rounds to 300; 300 / 0.0254 is 11811.02 and rounds to 11811 again, so 300 is
    // written.
    static float dpi_of(uint32_t ppm) {
        double dpi = ppm * 0.0254;
        double rounded = std::round(dpi * 100) / 100;
        return (float)(std::lround(rounded / 0.0254) == (long)ppm ? rounded : dpi);
    }

    // An EXIF or GPS directory, written as it stands behind what the file
    // holds so far (libtiff appends strips and directories at the end).
    std::string write_directory(uint32_t tag, const exif_directory& dir) {
        // With no entries nothing is appended and the pointer tag stays unset.
        if (dir.empty()) return std::string();
        if (std::fflush(file_) != 0 || !seek_to_end()) return "cannot write (cannot seek in it)";
        uint64_t end = 0;
        if (!file_size_of(file_, &end)) return "cannot write (cannot find its size)";
        // TIFF directories start on an even offset: at a size of 1001 one zero byte is added and
        // the directory starts at 1002.
        if (end & 1) {
            std::fputc(0, file_);
            ++end;
        }
        // Keeps 64 MiB free below the 4 GiB reach of 32-bit offsets for what is still to be
        // written after this point.
        if (end > 0xFFFFFFFFull - (64u << 20)) return "cannot encode TIFF (the file is too large)";
        // The start is needed because offsets inside a TIFF directory count from the beginning of
        // the file.
        std::vector<unsigned char> bytes = directory_bytes(dir, (uint32_t)end);
        if (!seek_to(file_, end) || std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
            return "cannot write (the EXIF data)";
        // The tag's value travels through variable arguments, where libtiff reads 64 bits for a
        // directory offset, so the type must be exactly that wide.
        if (!TIFFSetField(tif_, tag, (uint64_t)end)) return failed("cannot point to the EXIF data");
        return std::string();
    }

    // Uses the 64-bit seek of each system, as plain fseek takes a long, which is 32 bits on
    // Windows.
    bool seek_to_end() {
#if defined(_WIN32)
        return _fseeki64(file_, 0, SEEK_END) == 0;
#else
        return fseeko(file_, 0, SEEK_END) == 0;
#endif
    }

    // Converts the collected rows in place to the stored form, then writes them as one strip or
    // one row of tiles per plane. The top row follows from the count taken so far: with next_ at
    // 174 and 87 rows held, the band starts at row 87.
    std::string encode_band() {
        uint32_t rows = band_rows_;
        band_rows_ = 0;
        uint32_t top = next_ - rows;
        size_t n = (size_t)rows * row_bytes_;
        unsigned char* p = band_.data();
        // Only the gray sample is inverted, not the alpha. It has to precede the multiplication
        // below, which works on the stored values: gray 200 with alpha 128 becomes 55 and then (55
        // * 128 + 127) / 255 = 28.
        if (min_is_white_)
            for (size_t i = 0; i < n; i += channels_) p[i] = (unsigned char)(255 - p[i]);
        if (associated_) {
            for (size_t i = 0; i < n; i += channels_) {
                unsigned a = p[i + channels_ - 1];
                // Adding 127 rounds to the nearest value; alpha 255 leaves a sample unchanged and
                // alpha 0 makes it 0.
                for (unsigned c = 0; c + 1 < channels_; ++c)
                    p[i + c] = (unsigned char)((p[i + c] * a + 127) / 255);
            }
        }
        // Separate planes take one pass per channel with one byte per pixel; interleaved data take
        // a single pass with whole pixels.
        uint16_t planes = separate_ ? (uint16_t)channels_ : 1;
        size_t pixel = separate_ ? 1 : channels_;
        for (uint16_t s = 0; s < planes; ++s) {
            if (tiled_) {
                size_t tile_row = (size_t)tile_width_ * pixel;
                unit_.resize(tile_row * band_capacity_);
                for (uint32_t x = 0; x < width_; x += tile_width_) {
                    // A tile is encoded at its full size even at the right and bottom edges, so
                    // the part outside the picture is zeroed rather than left with the previous
                    // tile's pixels. At width 1000 with 256-pixel tiles, the last one starts at
                    // 768 and has 232 real columns.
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
                // Interleaved strips go to libtiff straight from band_, without another copy. The
                // size is that of the rows held, so a short last strip is not padded.
                const unsigned char* data = p;
                size_t size = n;
                if (separate_) {
                    unit_.resize((size_t)rows * width_);
                    // Gathers one channel by stepping over the others: for channel 1 of RGB it
                    // reads p[1], p[4], p[7] and so on.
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
        if (!messages_.errors.empty()) return failed("cannot write its pixels");
        return std::string();
    }

    // The same stream libtiff writes through; write_directory also uses it directly to append its
    // bytes.
    std::FILE* file_ = nullptr;
    TIFF* tif_ = nullptr;
    tiff_messages messages_;
    bool big_ = false;
    // next_ counts the rows accepted on the current page, including those still waiting in band_;
    // it must equal height_ before the page can end.
    uint32_t width_ = 0, height_ = 0, next_ = 0;
    unsigned channels_ = 0;
    bool alpha_ = false, min_is_white_ = false, associated_ = false, separate_ = false,
         tiled_ = false;
    uint32_t tile_width_ = 0;
    size_t row_bytes_ = 0;
    // band_ holds interleaved rows as they arrive; unit_ is scratch space for one tile or for one
    // plane of a strip.
    std::vector<unsigned char> band_, unit_;
    uint32_t band_rows_ = 0, band_capacity_ = 0;
};

}  // namespace

// `out` is set only on success. On failure the unique_ptr destroys the sink, whose destructor
// closes the TIFF if it was opened.
std::string open_tiff_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                           std::unique_ptr<row_sink>* out) {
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
