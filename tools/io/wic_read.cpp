// SPDX-License-Identifier: Apache-2.0
// PNG, JPEG and TIFF read through the Windows Imaging Component. The size
// is taken from the file's own header and checked against the limits before
// the codec is started (some codecs decode the whole picture when they are
// opened); rows are then copied out of the frame in bands (CopyPixels with a
// rectangle) in the codec's own pixel format and turned into the tool's
// layouts here, so that 16-bit samples are rounded as the libpng and
// libtiff readers round them. The metadata of a PNG or JPEG is read from
// the container as stored (wic_common.cpp); the ICC profile of every format
// comes from the frame's colour contexts, a TIFF's XMP from its metadata
// query reader and its EXIF and GPS directories from the file.
#include <algorithm>
#include <cstring>

#include "tiff_exif.h"
#include "wic_common.h"

namespace zel_tool {

namespace {

using namespace wic;

// How the codec's pixels become the tool's rows.
enum class unpack {
    // The names give the byte order in memory, which convert() relies on when it picks the offsets
    // of red, green and blue.
    gray8,
    gray16,
    // Samples of 1, 2 or 4 bits, packed from the top bit of each byte down.
    gray_bits,
    bgr24,
    rgb24,
    // The fourth byte is padding and is ignored, which also lets this serve a converted picture
    // whose alpha is to be dropped.
    bgrx32,
    bgra32,
    rgba32,
    rgb48,
    rgba64,
};

// Ties a WIC pixel format to the way its rows are unpacked. A format that is not in the table goes
// through a WIC converter in choose_layout() instead.
struct native_format {
    const GUID* guid;
    unpack op;
    unsigned bits;  // per pixel
    bool alpha;
};

// clang-format off
const native_format kNative[] = {
    {&GUID_WICPixelFormat8bppGray,    unpack::gray8,     8,  false},
    {&GUID_WICPixelFormat16bppGray,   unpack::gray16,    16, false},
    {&GUID_WICPixelFormatBlackWhite,  unpack::gray_bits, 1,  false},
    {&GUID_WICPixelFormat2bppGray,    unpack::gray_bits, 2,  false},
    {&GUID_WICPixelFormat4bppGray,    unpack::gray_bits, 4,  false},
    {&GUID_WICPixelFormat24bppBGR,    unpack::bgr24,     24, false},
    {&GUID_WICPixelFormat24bppRGB,    unpack::rgb24,     24, false},
    {&GUID_WICPixelFormat32bppBGR,    unpack::bgrx32,    32, false},
    {&GUID_WICPixelFormat32bppBGRA,   unpack::bgra32,    32, true},
    {&GUID_WICPixelFormat32bppRGBA,   unpack::rgba32,    32, true},
    {&GUID_WICPixelFormat48bppRGB,    unpack::rgb48,     48, false},
    {&GUID_WICPixelFormat64bppRGBA,   unpack::rgba64,    64, true},
};
// clang-format on

const native_format* find_native(const GUID& g) {
    // The pointer returned points into the static table, so it needs no release; null tells the
    // caller that the format has to be converted.
    for (const native_format& n : kNative)
        if (*n.guid == g) return &n;
    return nullptr;
}

bool is_guid(const GUID& g, const GUID& h) { return std::memcmp(&g, &h, sizeof g) == 0; }

// The codec's 16-bit samples lie in memory low byte first: the bytes 34 12 (hex) give 0x1234.
unsigned le16(const unsigned char* p) { return (unsigned)p[0] | (unsigned)p[1] << 8; }

std::string utf8_of(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator because the length passed is -1, so 1 means an empty text
    // and 0 a failed conversion; both end as an empty string.
    if (n <= 1) return std::string();
    std::string out((size_t)n - 1, '\0');
    // For "abc" n is 4 and the string has 3 characters: the terminator that is written lands on
    // the string's own closing null.
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

// A value of the metadata query reader, or VT_EMPTY.
void query(IWICMetadataQueryReader* reader, const wchar_t* name, PROPVARIANT* value) {
    // A missing reader and a failed query both leave VT_EMPTY, so callers can test the type and
    // call PropVariantClear without looking at an error code. The caller clears the value once it
    // has copied what it needs.
    PropVariantInit(value);
    if (reader && FAILED(reader->GetMetadataByName(name, value))) PropVariantInit(value);
}

// Leaves *out alone when the value is absent or of another type, so a caller sets its default
// first and may ignore the result.
bool unsigned_value(const PROPVARIANT& v, uint64_t* out) {
    switch (v.vt) {
        case VT_UI1: *out = v.bVal; return true;
        case VT_UI2: *out = v.uiVal; return true;
        case VT_UI4: *out = v.ulVal; return true;
        case VT_UI8: *out = v.uhVal.QuadPart; return true;
        default: return false;
    }
}

// Serves a picture row by row from a WIC decoder. open() checks the header, starts the codec and
// opens page 0; open_page() sets up the frame, the pixel source and the layout; read_rows() then
// copies bands and convert() unpacks them. next_page() repeats open_page() for the following
// frame. Rows are delivered strictly forward, with next_row_ as the only position.
class wic_source : public row_source {
public:
    // Lets go of the objects from the innermost outwards: pixels and frame come from the decoder,
    // which reads through the stream. All of it happens before com_ is destroyed, since interfaces
    // must not outlive COM on the thread.
    ~wic_source() override {
        pixels_.reset();
        frame_.reset();
        decoder_.reset();
        if (stream_) stream_->Release();
        factory_.reset();
    }

    // Returns an empty string on success and otherwise the reason. The order matters: limits are
    // applied to the container's own header before the decoder is created, and set_info() runs
    // only when page 0 has been opened completely.
    std::string open(std::FILE* file, file_kind kind, const read_limits& limits) {
        file_ = file;
        kind_ = kind;
        limits_ = limits;
        if (!com_.ok()) return "cannot start COM for the Windows Imaging Component";
        source_info info;
        info.kind = kind;
        // The header and the metadata from the container itself, and the
        // limits from them, before the codec sees the file.
        uint64_t whole = 0;  // bytes of a picture the codec holds whole
        if (kind == file_kind::png) {
            read_png_chunks(file, &png_, &info.meta, &info.notes);
            // A width of 0 means that no header was read; the size check is then left to
            // open_page(), which uses the codec's figures.
            if (png_.width && beyond_limit(png_.width, png_.height, limits.max_pixels))
                return limit_reason(png_.width, png_.height, limits.max_pixels);
            // Samples a pixel: RGB 3, gray and alpha 2, RGBA 4, gray and palette 1.
            uint64_t samples = 1;
            if (png_.colour_type == 2) samples = 3;
            if (png_.colour_type == 4) samples = 2;
            if (png_.colour_type == 6) samples = 4;
            // Only an interlaced PNG counts as held whole, because its rows are complete only
            // after the last pass. A 4000 by 3000 RGBA picture at 16 bits counts 4000 * 3000 * 4 *
            // 2 = 96,000,000 bytes; depths below 8 are counted as one byte a sample.
            if (png_.interlaced) whole = (uint64_t)png_.width * png_.height * samples * (png_.bit_depth > 8 ? 2 : 1);
        } else if (kind == file_kind::jpeg) {
            // For a progressive file the estimate below adds 16 to each side as room for partly
            // filled blocks. 4000 by 3000 with 3 components gives 4016 * 3016 * 2 * 3 = 72,673,536
            // bytes; an unknown component count is taken as 3.
            read_jpeg_segments(file, &jpeg_, &info.meta, &info.notes);
            if (jpeg_.width && beyond_limit(jpeg_.width, jpeg_.height, limits.max_pixels))
                return limit_reason(jpeg_.width, jpeg_.height, limits.max_pixels);
            // A progressive JPEG's coefficients: two bytes a sample.
            if (jpeg_.progressive)
                whole = ((uint64_t)jpeg_.width + 16) * ((uint64_t)jpeg_.height + 16) * 2 *
                        (jpeg_.components ? jpeg_.components : 3);
        }
        // A max_memory of 0 means no limit. For a TIFF, a baseline JPEG or a PNG without
        // interlacing the estimate is 0 and passes.
        if (limits.max_memory && whole > limits.max_memory) return memory_reason(whole, limits.max_memory);
        whole_bytes_ = whole;
        // The metadata readers leave the file at an unspecified position, while the decoder has to
        // find the signature at the start.
        if (!seek_to(file, 0)) return "unreadable (cannot seek back to its start)";

        std::string reason = create_factory(factory_.put());
        if (!reason.empty()) return reason;
        stream_ = file_stream(file, nullptr);
        HRESULT hr = factory_->CreateDecoder(container_of(kind), nullptr, decoder_.put());
        if (FAILED(hr))
            return std::string("this Windows has no ") + kind_name(kind) + " decoder (" + hresult_text(hr) + ")";
        // With caching on demand the decoder goes back to the stream for metadata after this call,
        // so the stream and the file beneath it must last as long as the decoder.
        hr = decoder_->Initialize(stream_, WICDecodeMetadataCacheOnDemand);
        if (FAILED(hr)) return not_valid(hr);
        UINT frames = 0;
        hr = decoder_->GetFrameCount(&frames);
        // A successful call that reports no frames has no error code of its own, so the
        // missing-frame code is put in its place for the message.
        if (FAILED(hr) || frames == 0) return not_valid(FAILED(hr) ? hr : WINCODEC_ERR_FRAMEMISSING);
        frames_ = frames;
        info.pages = kind == file_kind::tiff ? frames : 1;
        reason = open_page(0, &info);
        if (!reason.empty()) return reason;
        set_info(std::move(info));
        return std::string();
    }

    // Delivers the next `count` rows into `rows`, `stride` bytes apart, and returns an empty
    // string or the reason for failure. Rows of earlier bands have already been written when a
    // later band fails.
    std::string read_rows(unsigned char* rows, size_t stride, uint32_t count) override {
        const source_info& info = this->info();
        // next_row_ does not exceed the height, so the subtraction cannot wrap, whereas next_row_
        // + count could.
        if (count > info.height - next_row_) return "more rows asked for than the picture has";
        // Rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
        const uint64_t native_stride = ((uint64_t)info.width * native_bits_ + 7) / 8;
        // As many rows as fit into 4 MiB, but at least one, so that a very wide row still makes
        // progress. With 4000 pixels of 64 bits a row has 32,000 bytes and a band 131 rows.
        uint32_t band = (uint32_t)std::max<uint64_t>(1, (4u << 20) / std::max<uint64_t>(native_stride, 1));
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = std::min(band, count - done);
            band_.resize((size_t)(native_stride * n));
            // The rectangle is in picture coordinates; its first row is put at the start of band_,
            // so the loop below counts from 0 for each band.
            WICRect rect = {0, (INT)next_row_, (INT)info.width, (INT)n};
            HRESULT hr = pixels_->CopyPixels(&rect, (UINT)native_stride, (UINT)band_.size(), band_.data());
            if (FAILED(hr)) {
                // In lenient mode reading goes on past the failure; damaged_ keeps each further
                // failing band from adding the same note again.
                if (limits_.lenient && !damaged_) {
                    damaged_ = true;
                    info_.notes.push_back("damaged image data, decoded as far as it goes (" + hresult_text(hr) + ")");
                }
                if (!limits_.lenient)
                    return std::string("cannot decode the ") + kind_name(kind_) + " image data (" +
                           hresult_text(hr) + ")";
                // band_ is reused and may still hold rows of the band before, which would
                // otherwise show up again here. The whole failed band becomes zero: black, and
                // transparent where the layout has alpha.
                std::fill(band_.begin(), band_.end(), 0);
            }
            for (uint32_t k = 0; k < n; ++k)
                convert(band_.data() + (size_t)(native_stride * k), rows + (size_t)(done + k) * stride, info.width);
            done += n;
            // Also moves past a band that failed in lenient mode, so the rows after it keep their
            // place in the picture.
            next_row_ += n;
        }
        return std::string();
    }

    // Starts from a fresh source_info, so no metadata or notes of the page before carry over, and
    // replaces the current one only when the new page has been opened.
    std::string next_page() override {
        if (page_ + 1 >= frames_) return "the file holds no further picture";
        source_info info;
        info.kind = kind_;
        info.pages = frames_;
        std::string reason = open_page(page_ + 1, &info);
        if (!reason.empty()) return reason;
        set_info(std::move(info));
        return std::string();
    }

private:
    std::string not_valid(HRESULT hr) {
        return std::string("not a valid ") + kind_name(kind_) + " (" + hresult_text(hr) + ")";
    }

    // Makes `page` the current frame and fills `info` for it. It needs decoder_ to be initialised,
    // and it rewinds next_row_ because rows are counted per page.
    std::string open_page(UINT page, source_info* info) {
        pixels_.reset();
        frame_.reset();
        page_ = page;
        next_row_ = 0;
        HRESULT hr = decoder_->GetFrame(page, frame_.put());
        if (FAILED(hr)) return not_valid(hr);
        UINT width = 0, height = 0;
        hr = frame_->GetSize(&width, &height);
        if (FAILED(hr)) return not_valid(hr);
        // This is the first size check for a TIFF, whose header open() does not read; for PNG and
        // JPEG it tests the size the codec itself reports.
        if (beyond_limit(width, height, limits_.max_pixels)) return limit_reason(width, height, limits_.max_pixels);
        info->width = width;
        info->height = height;

        com_ptr<IWICMetadataQueryReader> metadata;
        // A frame without a metadata reader is no error: query() takes the null pointer and yields
        // empty values.
        if (FAILED(frame_->GetMetadataQueryReader(metadata.put()))) metadata.reset();

        WICPixelFormatGUID format;
        hr = frame_->GetPixelFormat(&format);
        if (FAILED(hr)) return not_valid(hr);
        // Has to come before the sizes below, as it sets native_bits_ for the format that pixels_
        // really delivers.
        std::string reason = choose_layout(format, metadata.p, info);
        if (!reason.empty()) return reason;

        read_profile(info);
        if (kind_ == file_kind::tiff) read_tiff_meta(metadata.p, page, info);

        const uint64_t native_row = ((uint64_t)width * native_bits_ + 7) / 8;
        // The same band size as in read_rows(); the two must stay in step or held_bytes no longer
        // describes what is allocated. A picture with fewer rows than a band is counted by its
        // height.
        const uint64_t band_rows = std::max<uint64_t>(1, (4u << 20) / std::max<uint64_t>(native_row, 1));
        // The band of the codec's rows, the codec's own rows (a strip or a
        // row of tiles, or libpng's and libjpeg's few rows: 16 rows of 8
        // bytes a pixel at most) and the picture it holds whole.
        info->held_bytes = std::min<uint64_t>(band_rows, height) * native_row + 16 * 8 * (uint64_t)width +
                           (kind_ == file_kind::tiff ? 16u << 20 : 256u << 10) + whole_bytes_;
        return std::string();
    }

    // Decides how the current frame's pixels are read and what the tool gets: sets pixels_, op_,
    // native_bits_, sixteen_ and info->layout, or returns why the picture is refused. pixels_ must
    // be empty on entry, because its pointer is assigned directly.
    std::string choose_layout(const WICPixelFormatGUID& format, IWICMetadataQueryReader* metadata,
                              source_info* info) {
        const char* kind = kind_name(kind_);
        if (is_guid(format, GUID_WICPixelFormat32bppCMYK) || is_guid(format, GUID_WICPixelFormat64bppCMYK) ||
            is_guid(format, GUID_WICPixelFormat40bppCMYKAlpha) || is_guid(format, GUID_WICPixelFormat80bppCMYKAlpha))
            return std::string("CMYK ") + kind + "s are not supported";
        // Whether the picture is gray with alpha, which WIC hands over as colour.
        bool gray_source = false;
        if (kind_ == file_kind::png) {
            // Colour type 0 counts too, as a gray PNG with a tRNS chunk can reach convert() as B,
            // G, R, A. A JPEG leaves gray_source false; a gray one is recognised by its pixel
            // format.
            gray_source = png_.colour_type == 0 || png_.colour_type == 4;
        } else if (kind_ == file_kind::tiff) {
            PROPVARIANT v;
            // Starts as 2 (RGB), so a page whose photometric tag cannot be read is treated as
            // colour. 0 and 1 are the two gray kinds, white as zero and black as zero.
            uint64_t photometric = 2;
            query(metadata, L"/ifd/{ushort=262}", &v);
            unsigned_value(v, &photometric);
            PropVariantClear(&v);
            gray_source = photometric <= 1;
            if (photometric == 3) return "palette TIFFs are not supported";
            if (photometric == 5) return "CMYK TIFFs are not supported";
            if (photometric == 8 || photometric == 9 || photometric == 10) return "Lab TIFFs are not supported";
            if (is_guid(format, GUID_WICPixelFormatBlackWhite)) return "1-bit TIFFs are not supported";
        }
        const native_format* native = find_native(format);
        if (kind_ == file_kind::tiff &&
            (is_guid(format, GUID_WICPixelFormat32bppPBGRA) || is_guid(format, GUID_WICPixelFormat64bppPRGBA)))
            info->notes.push_back("associated alpha is divided out by the Windows Imaging Component");
        if (!native) {
            // Palettes, premultiplied alpha and the rest: converted by WIC to
            // 8-bit B, G, R (and A when the picture has transparency).
            bool alpha = kind_ == file_kind::png && (png_.has_trns || png_.colour_type == 4 || png_.colour_type == 6);
            // A PNG's header has already settled this. For other files the format itself is asked
            // whether it can carry transparency; if any of the calls fails, the picture is taken
            // as opaque.
            if (!alpha && kind_ != file_kind::png) {
                com_ptr<IWICPixelFormatInfo2> pf;
                com_ptr<IWICComponentInfo> component;
                if (SUCCEEDED(factory_->CreateComponentInfo(format, component.put())) &&
                    SUCCEEDED(component->QueryInterface(IID_IWICPixelFormatInfo2, reinterpret_cast<void**>(pf.put())))) {
                    BOOL transparent = FALSE;
                    if (SUCCEEDED(pf->SupportsTransparency(&transparent))) alpha = transparent != FALSE;
                }
            }
            com_ptr<IWICFormatConverter> converter;
            // Always to B, G, R, A, which every converter offers (Wine's
            // takes no palette to 24-bit B, G, R); the alpha is dropped
            // when the picture has none.
            HRESULT hr = factory_->CreateFormatConverter(converter.put());
            if (SUCCEEDED(hr))
                hr = converter->Initialize(frame_.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr,
                                           0.0, WICBitmapPaletteTypeCustom);
            if (FAILED(hr)) return std::string("unsupported ") + kind + " pixel format (" + hresult_text(hr) + ")";
            // The converter's output is 32 bits a pixel either way. The B, G, R entry makes
            // convert() skip the fourth byte, so no second conversion is needed to drop the alpha.
            native = find_native(alpha ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat32bppBGR);
            // Hands the converter's one reference over to pixels_; clearing converter.p keeps its
            // destructor from releasing the object that pixels_ now owns.
            pixels_.p = converter.p;
            converter.p = nullptr;
        } else {
            // frame_ and pixels_ both refer to the frame here and each releases it once, hence the
            // extra reference.
            pixels_.p = frame_.p;
            pixels_->AddRef();
        }
        op_ = native->op;
        native_bits_ = native->bits;
        sixteen_ = op_ == unpack::gray16 || op_ == unpack::rgb48 || op_ == unpack::rgba64;
        if (sixteen_) info->notes.push_back("16-bit samples are reduced to 8 bits");
        switch (op_) {
            case unpack::gray8:
            case unpack::gray16:
            case unpack::gray_bits: info->layout = row_layout::gray; break;
            case unpack::bgr24:
            case unpack::rgb24:
            case unpack::bgrx32:
            case unpack::rgb48:
                // A gray picture that arrives as colour goes back to one channel; put() then takes
                // the green sample.
                info->layout = gray_source ? row_layout::gray : row_layout::rgb;
                break;
            default: info->layout = gray_source ? row_layout::gray_alpha : row_layout::rgba; break;
        }
        // Reached with a tRNS chunk only when the decoder chose a table format without alpha; the
        // conversion above picks an alpha format whenever the chunk is present.
        if (kind_ == file_kind::png && png_.has_trns && !native->alpha && info->layout != row_layout::gray_alpha &&
            info->layout != row_layout::rgba)
            info->notes.push_back("the tRNS chunk is not kept (this Windows's PNG decoder gives no alpha for it)");
        return std::string();
    }

    // Turns one row from the format described by op_ into the current layout. `out` needs width
    // times the layout's channels: 1 for gray, 2 with alpha, 3 for RGB and 4 for RGBA.
    void convert(const unsigned char* in, unsigned char* out, uint32_t width) const {
        const row_layout layout = info().layout;
        // Colour from the codec's B, G, R (or R, G, B) and alpha.
        auto put = [&](uint32_t x, unsigned r, unsigned g, unsigned b, unsigned a) {
            switch (layout) {
                // A colour format gets a gray layout only for a gray source, where the three
                // samples stand for the same value, so one of them is enough.
                case row_layout::gray: out[x] = (unsigned char)g; break;
                case row_layout::gray_alpha:
                    out[2 * x] = (unsigned char)g;
                    out[2 * x + 1] = (unsigned char)a;
                    break;
                case row_layout::rgb:
                    out[3 * x] = (unsigned char)r;
                    out[3 * x + 1] = (unsigned char)g;
                    out[3 * x + 2] = (unsigned char)b;
                    break;
                default:
                    out[4 * x] = (unsigned char)r;
                    out[4 * x + 1] = (unsigned char)g;
                    out[4 * x + 2] = (unsigned char)b;
                    out[4 * x + 3] = (unsigned char)a;
                    break;
            }
        };
        switch (op_) {
            case unpack::gray8: std::memcpy(out, in, width); break;
            case unpack::gray16:
                // Rounds to the nearest value instead of cutting off the low byte: 65535 becomes
                // 255 and 32768 becomes 128.
                for (uint32_t x = 0; x < width; ++x) out[x] = to_8_bits(le16(in + 2 * x));
                break;
            case unpack::gray_bits: {
                // The factor spreads the samples over the full range: 255 for 1 bit, 85 for 2 and
                // 17 for 4, each an exact division.
                const unsigned bits = native_bits_, max = (1u << bits) - 1, scale = 255 / max;
                for (uint32_t x = 0; x < width; ++x) {
                    const uint64_t bit = (uint64_t)x * bits;
                    // With 2 bits a pixel, x = 5 starts at bit 10: byte 1, shifted right by 8 - 2
                    // - 2 = 4. A value of 2 then becomes 170. No sample crosses a byte, as 1, 2
                    // and 4 all divide 8.
                    const unsigned v = (in[bit / 8] >> (8 - bits - bit % 8)) & max;
                    out[x] = (unsigned char)(v * scale);
                }
                break;
            }
            case unpack::bgr24:
                for (uint32_t x = 0; x < width; ++x) put(x, in[3 * x + 2], in[3 * x + 1], in[3 * x], 255);
                break;
            case unpack::rgb24:
                for (uint32_t x = 0; x < width; ++x) put(x, in[3 * x], in[3 * x + 1], in[3 * x + 2], 255);
                break;
            case unpack::bgrx32:
                for (uint32_t x = 0; x < width; ++x) put(x, in[4 * x + 2], in[4 * x + 1], in[4 * x], 255);
                break;
            case unpack::bgra32:
                for (uint32_t x = 0; x < width; ++x) put(x, in[4 * x + 2], in[4 * x + 1], in[4 * x], in[4 * x + 3]);
                break;
            case unpack::rgba32:
                for (uint32_t x = 0; x < width; ++x) put(x, in[4 * x], in[4 * x + 1], in[4 * x + 2], in[4 * x + 3]);
                break;
            case unpack::rgb48:
                for (uint32_t x = 0; x < width; ++x)
                    put(x, to_8_bits(le16(in + 6 * x)), to_8_bits(le16(in + 6 * x + 2)), to_8_bits(le16(in + 6 * x + 4)),
                        255);
                break;
            case unpack::rgba64:
                for (uint32_t x = 0; x < width; ++x)
                    put(x, to_8_bits(le16(in + 8 * x)), to_8_bits(le16(in + 8 * x + 2)), to_8_bits(le16(in + 8 * x + 4)),
                        to_8_bits(le16(in + 8 * x + 6)));
                break;
        }
    }

    // The ICC profile from the frame's colour contexts (the first one that
    // holds a profile).
    void read_profile(source_info* info) {
        if (!info->meta.icc.empty()) return;  // a JPEG's, from its APP2 markers as stored
        UINT count = 0;
        // The call with no array asks only for the number of contexts. A failure or a count of 0
        // leaves the picture without a profile and adds no note.
        if (FAILED(frame_->GetColorContexts(0, nullptr, &count)) || count == 0) return;
        if (count > 16) count = 16;
        std::vector<IWICColorContext*> contexts(count, nullptr);
        for (UINT i = 0; i < count; ++i)
            if (FAILED(factory_->CreateColorContext(&contexts[i]))) contexts[i] = nullptr;
        UINT got = 0;
        // GetColorContexts fills objects that the caller has created, so it is called only when
        // every one of them exists.
        bool ok = std::find(contexts.begin(), contexts.end(), nullptr) == contexts.end() &&
                  SUCCEEDED(frame_->GetColorContexts(count, contexts.data(), &got));
        for (UINT i = 0; ok && i < got && info->meta.icc.empty(); ++i) {
            WICColorContextType type;
            UINT size = 0;
            // A context may instead name an EXIF colour space, which has no profile bytes to keep.
            if (FAILED(contexts[i]->GetType(&type)) || type != WICColorContextProfile) continue;
            // Again a call for the size alone; an empty profile or one above 64 MiB is passed over
            // and the next context is tried.
            if (FAILED(contexts[i]->GetProfileBytes(0, nullptr, &size)) || size == 0 || size > (64u << 20)) continue;
            std::vector<unsigned char> bytes(size);
            if (SUCCEEDED(contexts[i]->GetProfileBytes(size, bytes.data(), &size))) {
                bytes.resize(size);
                info->meta.icc = std::move(bytes);
            }
        }
        // The contexts are plain pointers, so each one created is released here whether or not a
        // profile was found; a return added between their creation and this loop would leak them.
        for (IWICColorContext* c : contexts)
            if (c) c->Release();
    }

    // A TIFF page's XMP packet, resolution and its EXIF and GPS directories.
    void read_tiff_meta(IWICMetadataQueryReader* metadata, UINT page, source_info* info) {
        PROPVARIANT v;
        // Tag 700 holds the XMP packet. The value can come as a byte vector, a blob or a string,
        // so each form is copied in its own way; with any other type xmp stays as it was.
        query(metadata, L"/ifd/{ushort=700}", &v);
        if (v.vt == (VT_VECTOR | VT_UI1))
            info->meta.xmp.assign(reinterpret_cast<const char*>(v.caub.pElems), v.caub.cElems);
        else if (v.vt == VT_BLOB)
            info->meta.xmp.assign(reinterpret_cast<const char*>(v.blob.pBlobData), v.blob.cbSize);
        else if (v.vt == VT_LPSTR && v.pszVal)
            info->meta.xmp = v.pszVal;
        else if (v.vt == VT_LPWSTR && v.pwszVal)
            info->meta.xmp = utf8_of(v.pwszVal);
        // The bytes and strings copied above belong to the variant, so it is cleared only after
        // the copy.
        PropVariantClear(&v);
        query(metadata, L"/ifd/{ushort=282}", &v);
        // The presence of tag 282 is noted separately because GetResolution can report a default
        // for a page that stores no resolution.
        const bool has_resolution = v.vt != VT_EMPTY;
        PropVariantClear(&v);
        // Inches are the TIFF default when the unit tag is absent. Unit 1 means no absolute unit,
        // so such values are not turned into pixels per metre.
        uint64_t unit = 2;
        query(metadata, L"/ifd/{ushort=296}", &v);
        unsigned_value(v, &unit);
        PropVariantClear(&v);
        double dpi_x = 0, dpi_y = 0;
        if (has_resolution && unit != 1 && SUCCEEDED(frame_->GetResolution(&dpi_x, &dpi_y)) && dpi_x > 0 && dpi_y > 0) {
            // One inch is 0.0254 m: 300 dpi gives 11811.02, stored as 11811 after rounding.
            info->meta.x_ppm = (uint32_t)(dpi_x / 0.0254 + 0.5);
            info->meta.y_ppm = (uint32_t)(dpi_y / 0.0254 + 0.5);
        }
        read_tiff_exif(page, info);
    }

    // The EXIF and GPS directories that the page's directory points to, read
    // from the file (classic TIFF), as an EXIF block with the page's
    // orientation.
    void read_tiff_exif(UINT page, source_info* info) {
        // The codec reads the same file: its position is put back afterwards.
        const __int64 position = _ftelli64(file_);
        // Kept as a separate method so that each of its early returns still comes back here, where
        // the position is restored.
        read_tiff_exif_at(page, info);
        if (position >= 0) _fseeki64(file_, position, SEEK_SET);
    }

    // Leaves `info` unchanged when the header or the page's own directory cannot be read; a
    // damaged EXIF or GPS directory costs a note.
    void read_tiff_exif_at(UINT page, source_info* info) {
        unsigned char head[8];
        if (!seek_to(file_, 0) || std::fread(head, 1, 8, file_) != 8) return;
        // A TIFF starts with "MM" for big-endian and "II" for little-endian; the number 42 that
        // follows is stored as 00 2A or 2A 00 accordingly.
        const bool big = head[0] == 'M';
        auto u16 = [&](const unsigned char* p) { return big ? (unsigned)p[0] << 8 | p[1] : (unsigned)p[1] << 8 | p[0]; };
        auto u32 = [&](const unsigned char* p) {
            return big ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
                       : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
        };
        if (u16(head + 2) != 42) return;  // BigTIFF: its directories are not read here
        uint32_t offset = u32(head + 4);
        // Follows the chain of directories to the wanted page. The page number bounds the loop, so
        // a chain that points back to itself still ends; an offset of 0 means the chain is over.
        for (UINT i = 0; i < page && offset; ++i) {
            unsigned char b[4];
            if (!seek_to(file_, offset) || std::fread(b, 1, 2, file_) != 2) return;
            // A directory is a 2-byte count, 12 bytes an entry, then the offset of the next one.
            // With 10 entries at offset 8 the link is at 8 + 2 + 120 = 130. The sum is made in 64
            // bits so that a large offset cannot wrap.
            if (!seek_to(file_, (uint64_t)offset + 2 + 12 * (uint64_t)u16(b)) || std::fread(b, 1, 4, file_) != 4) return;
            offset = u32(b);
        }
        if (!offset) return;
        exif_directory main;
        unsigned dropped = 0;
        if (!read_exif_directory(file_, big, offset, &main, &dropped).empty()) return;
        exif_directory exif, gps, top;
        for (const exif_entry& e : main) {
            uint32_t at = 0;
            if ((e.tag == kExifIfdTag || e.tag == kGpsIfdTag) && e.value.size() >= 4) {
                // Put together low byte first whatever the file's byte order, so this depends on
                // read_exif_directory() storing entry values in that order.
                at = (uint32_t)e.value[0] | (uint32_t)e.value[1] << 8 | (uint32_t)e.value[2] << 16 |
                     (uint32_t)e.value[3] << 24;
                unsigned lost = 0;
                if (!read_exif_directory(file_, big, at, e.tag == kExifIfdTag ? &exif : &gps, &lost).empty())
                    info->notes.push_back(std::string("the ") + (e.tag == kExifIfdTag ? "EXIF" : "GPS") +
                                          " directory is not kept (damaged)");
            } else if (e.tag == 274 || e.tag == 271 || e.tag == 272) {
                top.push_back(e);  // orientation, make and model travel in the EXIF block
            }
        }
        // Orientation, make and model alone do not produce an EXIF block; they are added only when
        // an EXIF or GPS directory has entries.
        if (!exif.empty() || !gps.empty()) {
            info->meta.exif = exif_block(top, exif, gps);
            info->tiff.exif_ifd = exif;
            info->tiff.gps_ifd = gps;
        }
    }

    // Declared first so that it is destroyed last, after the smart pointers below have given up
    // their interfaces.
    com_scope com_;
    com_ptr<IWICImagingFactory> factory_;
    com_ptr<IWICBitmapDecoder> decoder_;
    com_ptr<IWICBitmapFrameDecode> frame_;
    com_ptr<IWICBitmapSource> pixels_;
    // An owned reference held in a plain pointer, which the destructor releases by hand.
    IStream* stream_ = nullptr;
    // Borrowed from the caller, who keeps it open while this object reads; it is not closed here.
    std::FILE* file_ = nullptr;
    file_kind kind_ = file_kind::unknown;
    read_limits limits_;
    png_layout png_;
    jpeg_layout jpeg_;
    // Estimated bytes of a picture the codec holds whole; 0 when it decodes in pieces. Set once in
    // open() and added to held_bytes.
    uint64_t whole_bytes_ = 0;
    UINT frames_ = 1, page_ = 0;
    // The next row of the current page to be delivered; at most the page's height.
    uint32_t next_row_ = 0;
    unpack op_ = unpack::gray8;
    // Bits a pixel of what pixels_ delivers, after any conversion, not of the format in the file.
    unsigned native_bits_ = 8;
    bool sixteen_ = false;
    bool damaged_ = false;
    std::vector<unsigned char> band_;
};

}  // namespace

std::string open_wic_source(std::FILE* file, file_kind kind, const read_limits& limits,
                            std::unique_ptr<row_source>* out) {
    // The caller's pointer is set only on success; after a failure the destructor releases
    // whatever open() had got hold of.
    std::unique_ptr<wic_source> source(new wic_source());
    std::string reason = source->open(file, kind, limits);
    if (!reason.empty()) return reason;
    *out = std::move(source);
    return std::string();
}

}  // namespace zel_tool
