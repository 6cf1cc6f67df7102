// SPDX-License-Identifier: Apache-2.0
// PNG, JPEG and TIFF written through the Windows Imaging Component. Rows go
// to the frame encoder in bands (WritePixels), converted from the tool's
// layouts to the encoder's B, G, R order. A PNG's or JPEG's metadata is put
// into the encoder's stream as it is written (container_splicer in
// wic_common.cpp), byte for byte as the libpng and libjpeg writers put it;
// a TIFF's goes through the frame's colour contexts, resolution and
// metadata query writer, and what the encoder refuses of it is written into
// the page's directory once the encoder has finished the file.
#include <algorithm>
#include <cstring>

#include "wic_common.h"

namespace zel_tool {

namespace {

using namespace wic;

// A GUID is sixteen bytes with no padding, so comparing the raw memory is an exact test.
bool is_guid(const GUID& g, const GUID& h) { return std::memcmp(&g, &h, sizeof g) == 0; }

// WICTiffCompressionOption for a TIFF compression tag value, and whether
// the value had to be replaced.
unsigned char tiff_option(int compression, bool* replaced) {
    *replaced = false;
    // Both Deflate codes, 8 and 32946, lead to the same option. A code without a match here, such
    // as 7, also gives 6 but sets *replaced, which start_frame turns into a note naming the code
    // that was asked for.
    switch (compression) {
        case 1: return 1;      // none
        case 5: return 4;      // LZW
        case 32773: return 5;  // PackBits (RLE)
        case 8:
        case 32946: return 6;  // Deflate (ZIP)
        default: *replaced = true; return 6;
    }
}

// What a page's directory gets after the encoder has written the file,
// where the encoder refused it: entries of the page's own directory, the
// profile and XMP packet, and the EXIF and GPS directories.
struct page_extra {
    // Filled by write_tiff_meta and write_exif while a page is set up, and read by
    // add_to_directories once the encoder is done. An empty member means that there is nothing to
    // add for it, either because the picture had none or because the encoder took it.
    std::vector<unsigned char> icc, xmp;
    exif_directory main, exif, gps;
    bool empty() const { return icc.empty() && xmp.empty() && main.empty() && exif.empty() && gps.empty(); }
};

// Whether a gray profile would describe gray and alpha written as RGBA
// (see start_frame), which it no longer does.
bool gray_profile_as_rgba(const sink_info& info) {
    // Bytes 16 to 19 of an ICC header name the profile's colour space. The size test comes first
    // so that a truncated profile is never read past its end; such a profile counts as not gray.
    const std::vector<unsigned char>& icc = info.meta.icc;
    return info.layout == row_layout::gray_alpha && icc.size() >= 20 && std::memcmp(&icc[16], "GRAY", 4) == 0;
}

// Drives one encoder over one output file. open comes first and starts the first page; write_rows
// then takes that page's rows from top to bottom in as many calls as the caller likes; next_page
// closes a page and starts another, for TIFF alone; finish ends the file. Failures come back as
// text, with an empty string meaning success, while losses that do not stop the writing are added
// to notes.
class wic_sink : public row_sink {
public:
    // The order matters: the frame and the encoder go before the stream they write to, and all of
    // this happens before the members are destroyed, so splicer_, which the stream was given as a
    // raw pointer, is still alive when the stream is released.
    ~wic_sink() override {
        frame_.reset();
        encoder_.reset();
        if (stream_) stream_->Release();
        factory_.reset();
    }

    // Settles the profile question first and leaves the real work to open_as. kind_ is set before
    // anything can fail because failed() and start_frame build their messages from it.
    std::string open(std::FILE* file, file_kind kind, const sink_info& info, std::vector<std::string>* notes) {
        kind_ = kind;
        if (!com_.ok()) return "cannot start COM for the Windows Imaging Component";
        // Gray and alpha go out as RGBA (see start_frame), where a gray
        // profile no longer describes the pixels.
        sink_info own;
        // Points at the caller's info unless the profile has to go, so the metadata is copied in
        // that one case. own is declared outside the branch because use may still point at it
        // during open_as.
        const sink_info* use = &info;
        if (gray_profile_as_rgba(info)) {
            own = info;
            own.meta.icc.clear();
            use = &own;
            notes->push_back("the ICC profile is not kept (a gray profile, and gray and alpha are written as RGBA)");
        }
        return open_as(file, kind, *use, notes);
    }

    // Builds the chain from the outside in: the splicer holding the metadata, the stream that
    // passes the encoder's bytes through it to the file, the encoder on that stream, then the
    // first frame.
    std::string open_as(std::FILE* file, file_kind kind, const sink_info& info, std::vector<std::string>* notes) {
        file_ = file;
        if (kind == file_kind::png) {
            // A PNG needs two blocks of chunks, one to go before the image data and one after it.
            // A JPEG's segments go in one place, so its second block below is empty.
            png_additions add = png_chunks_for(info.meta, info.layout == row_layout::gray, notes);
            splicer_.reset(new container_splicer(container_splicer::format::png, std::move(add.before_idat),
                                                 std::move(add.after_idat)));
            if (info.png_level >= 0)
                notes->push_back(
                    "--png-level is not kept (the Windows Imaging Component chooses the PNG "
                    "compression level)");
        } else if (kind == file_kind::jpeg) {
            splicer_.reset(new container_splicer(container_splicer::format::jpeg,
                                                 jpeg_segments_for(info.meta, info.layout == row_layout::gray, notes),
                                                 std::vector<unsigned char>()));
        } else {
            // No splicer is made for a TIFF, so splicer_ stays null, file_stream gets a null
            // pointer, and finish skips its splicer check.
            name_what_is_not_held(info.meta, "a TIFF", false, false, notes);
        }
        std::string reason = create_factory(factory_.put());
        if (!reason.empty()) return reason;
        // The stream is a raw COM pointer that this object owns; the destructor releases it, also
        // when a later step of open_as fails.
        stream_ = file_stream(file, splicer_.get());
        HRESULT hr = factory_->CreateEncoder(container_of(kind), nullptr, encoder_.put());
        if (FAILED(hr))
            return std::string("this Windows has no ") + kind_name(kind) + " encoder (" + hresult_text(hr) + ")";
        // The encoder must be bound to its stream before start_frame can ask it for a frame.
        hr = encoder_->Initialize(stream_, WICBitmapEncoderNoCache);
        if (FAILED(hr)) return failed(hr);
        return start_frame(info, notes);
    }

    std::string write_rows(const unsigned char* rows, size_t stride, uint32_t count) override {
        // Rows are padded to a multiple of four bytes: 5 RGB pixels take 15 bytes, and (15 + 3) &
        // ~3 gives 16. The sum is done in 64 bits so that a wide row cannot wrap. start_frame has
        // refused a width of zero, so the division below has a nonzero divisor.
        const uint64_t out_stride = ((uint64_t)width_ * out_bytes_ + 3) & ~(uint64_t)3;
        // A band is about 4 MiB of converted rows. For 1000 RGB pixels the stride is 3000, giving
        // 4194304 / 3000 = 1398 rows. The lower bound of 1 keeps the loop moving when a single row
        // is larger than that.
        const uint32_t band = (uint32_t)std::max<uint64_t>(1, (4u << 20) / out_stride);
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = std::min(band, count - done);
            // The last band is usually shorter, and WritePixels is given band_.size() as the
            // buffer size, so the buffer is fitted to n rows each time. Being a member, it keeps
            // its memory from one call to the next.
            band_.resize((size_t)(out_stride * n));
            for (uint32_t k = 0; k < n; ++k)
                convert(rows + (size_t)(done + k) * stride, band_.data() + (size_t)(out_stride * k));
            HRESULT hr = frame_->WritePixels(n, (UINT)out_stride, (UINT)band_.size(), band_.data());
            if (FAILED(hr)) return failed(hr);
            done += n;
        }
        return std::string();
    }

    std::string next_page(const sink_info& info, std::vector<std::string>* notes) override {
        if (kind_ != file_kind::tiff) return "the format holds one picture";
        // The current frame has to be committed before the encoder is asked for another one. The
        // com_ptr is then emptied so that start_frame can fill it again.
        HRESULT hr = frame_->Commit();
        if (FAILED(hr)) return failed(hr);
        frame_.reset();
        // The first page gets the same treatment in open and open_as; later pages do not pass
        // through those, so both the check for unheld metadata and the gray profile rule are
        // repeated here.
        name_what_is_not_held(info.meta, "a TIFF", false, false, notes);
        if (gray_profile_as_rgba(info)) {
            sink_info own = info;
            own.meta.icc.clear();
            notes->push_back("the ICC profile is not kept (a gray profile, and gray and alpha are written as RGBA)");
            return start_frame(own, notes);
        }
        return start_frame(info, notes);
    }

    std::string finish() override {
        // Commits run from the inside out: frame, encoder, stream. Each is tried only if the one
        // before it succeeded, so hr holds the first failure.
        HRESULT hr = frame_->Commit();
        if (SUCCEEDED(hr)) hr = encoder_->Commit();
        if (SUCCEEDED(hr)) hr = stream_->Commit(STGC_DEFAULT);
        if (FAILED(hr)) return failed(hr);
        if (kind_ == file_kind::tiff) {
            // This edits the file through file_, behind the encoder's back, so it has to wait
            // until the commits above have put the whole TIFF there.
            std::string reason = add_to_directories();
            if (!reason.empty()) return std::string("cannot write the TIFF's metadata (") + reason + ")";
        }
        // Reached for all kinds, but splicer_ exists only for PNG and JPEG. A splicer that did not
        // see the stream through to its end may not have placed its metadata, so that counts as a
        // failed write even though the encoder reported success.
        if (splicer_ && !splicer_->finished_cleanly())
            return std::string("cannot encode ") + kind_name(kind_) + " (the encoder's stream ended early)";
        return std::string();
    }

private:
    std::string failed(HRESULT hr) {
        return std::string("cannot encode ") + kind_name(kind_) + " (" + hresult_text(hr) + ")";
    }

    // Shared by the first page and later ones. The checks on size and layout come before a frame
    // is created, and the members that write_rows and convert depend on (layout_, width_,
    // out_bytes_) are set here for each page, since pages may differ.
    std::string start_frame(const sink_info& info, std::vector<std::string>* notes) {
        const char* kind = kind_name(kind_);
        if (info.width == 0 || info.height == 0)
            return std::string("a ") + kind + " cannot hold an image with no pixels (write a .bmp instead)";
        if (info.layout == row_layout::stored) return std::string("a ") + kind + " is written from 8-bit rows only";
        if (kind_ == file_kind::jpeg) {
            if (info.layout != row_layout::gray && info.layout != row_layout::rgb)
                return "a JPEG is written from gray or RGB rows only";
            if (info.width > 65500 || info.height > 65500)
                return "image too large for a JPEG file (at most 65500 pixels a side)";
        }
        // Four bytes a pixel are assumed whatever the layout or compression, so the limit is
        // cautious: a gray page of 40000 by 30000 counts as 4.8 billion bytes and is refused.
        // Offsets in a classic TIFF are 32 bits wide.
        if (kind_ == file_kind::tiff && ((uint64_t)info.width * info.height * 4 > 0xFFFFFFFFull))
            return "image too large for a TIFF file written through the Windows Imaging Component (4 GB)";
        layout_ = info.layout;
        width_ = info.width;
        com_ptr<IPropertyBag2> options;
        // The encoder hands out the frame together with a property bag of its options. They take
        // effect when the bag is passed to Initialize, so they must be set before that call.
        HRESULT hr = encoder_->CreateNewFrame(frame_.put(), options.put());
        if (FAILED(hr)) return failed(hr);
        if (kind_ == file_kind::jpeg) {
            // The encoder takes quality as a fraction, so 85 becomes 0.85.
            set_option(options.p, L"ImageQuality", VT_R4, (float)info.jpeg_quality / 100.0f, 0, notes,
                       "the JPEG quality");
        } else if (kind_ == file_kind::tiff) {
            // A compression given explicitly wins; a negative tiff_compression means none was
            // given, and the value in info.tiff is used.
            const int compression = info.tiff_compression >= 0 ? info.tiff_compression : info.tiff.compression;
            bool replaced = false;
            const unsigned char option = tiff_option(compression, &replaced);
            if (replaced)
                notes->push_back(
                    "the TIFF is written with Deflate (the Windows Imaging Component's TIFF "
                    "encoder has no compression " +
                    std::to_string(compression) + ")");
            set_option(options.p, L"TiffCompressionMethod", VT_UI1, 0, option, notes, "the TIFF compression");
        }
        hr = frame_->Initialize(options.p);
        if (FAILED(hr)) return failed(hr);
        hr = frame_->SetSize(info.width, info.height);
        if (FAILED(hr)) return failed(hr);
        const GUID& want = info.layout == row_layout::gray  ? GUID_WICPixelFormat8bppGray
                           : info.layout == row_layout::rgb ? GUID_WICPixelFormat24bppBGR
                                                            : GUID_WICPixelFormat32bppBGRA;
        // SetPixelFormat takes the format by pointer and may replace it with the nearest one the
        // encoder supports while still succeeding. The copy is compared with want afterwards,
        // because a substituted format would not match the bytes convert produces.
        WICPixelFormatGUID format = want;
        hr = frame_->SetPixelFormat(&format);
        if (FAILED(hr)) return failed(hr);
        if (!is_guid(format, want))
            return std::string("this Windows's ") + kind + " encoder does not take " +
                   (info.layout == row_layout::gray ? "8-bit gray" : info.layout == row_layout::rgb ? "8-bit RGB"
                                                                                                    : "8-bit RGBA") +
                   " rows";
        // Must agree with both the pixel format chosen above and the size convert writes per
        // pixel; gray_alpha falls under 4 because it is widened to BGRA.
        out_bytes_ = info.layout == row_layout::gray ? 1 : info.layout == row_layout::rgb ? 3
                                                                                          : 4;
        if (info.layout == row_layout::gray_alpha)
            notes->push_back(std::string("gray and alpha are written as RGBA (the Windows Imaging Component's ") +
                             kind + " encoder has no gray-and-alpha format)");
        // The frame has to be initialized before it accepts a profile, resolution or query writer,
        // and the metadata must be in place before the first rows are written.
        if (kind_ == file_kind::tiff) write_tiff_meta(info, notes);
        return std::string();
    }

    void set_option(IPropertyBag2* bag, const wchar_t* name, VARTYPE type, float real, unsigned char byte,
                    std::vector<std::string>* notes, const char* what) {
        // The bag is optional, and without one the encoder keeps its own defaults.
        if (!bag) return;
        PROPBAG2 option;
        std::memset(&option, 0, sizeof option);
        option.pstrName = const_cast<LPOLESTR>(name);
        VARIANT value;
        VariantInit(&value);
        value.vt = type;
        // VT_R4 selects real and other types select byte; the caller passes 0 for the one that is
        // not used.
        if (type == VT_R4) value.fltVal = real;
        else value.bVal = byte;
        // A refused option costs a note and not the file, since the picture can still be written
        // with the encoder's default.
        if (FAILED(bag->Write(1, &option, &value)))
            notes->push_back(std::string(what) + " is not kept (this Windows's encoder does not take it)");
    }

    // A TIFF page's profile, resolution and XMP packet through the frame;
    // its EXIF directories through the metadata query writer.
    void write_tiff_meta(const sink_info& info, std::vector<std::string>* notes) {
        const picture_meta& m = info.meta;
        // A page gets its entry here even if it ends up empty: add_to_directories steps through
        // pages_ and the file's chain of directories side by side, so a page without an entry
        // would shift the extras onto the wrong page.
        pages_.emplace_back();
        page_extra& extra = pages_.back();
        // Pixels per metre times 0.0254 gives dots per inch: 11811 becomes about 300. If either
        // axis is zero the resolution counts as unknown and the encoder is not asked.
        if (m.x_ppm && m.y_ppm && FAILED(frame_->SetResolution(m.x_ppm * 0.0254, m.y_ppm * 0.0254)))
            notes->push_back("the resolution is not kept (this Windows's TIFF encoder refuses it)");
        if (!m.icc.empty()) {
            com_ptr<IWICColorContext> context;
            HRESULT hr = factory_->CreateColorContext(context.put());
            if (SUCCEEDED(hr)) hr = context->InitializeFromMemory(m.icc.data(), (UINT)m.icc.size());
            IWICColorContext* list[1] = {context.p};
            if (SUCCEEDED(hr)) hr = frame_->SetColorContexts(1, list);
            // A failure at any of the three steps ends here, and the profile is kept to be written
            // into the directory later. No note is needed, as nothing is lost yet.
            if (FAILED(hr)) extra.icc = m.icc;
        }
        if (m.xmp.empty() && m.exif.empty()) return;
        com_ptr<IWICMetadataQueryWriter> writer;
        HRESULT hr = frame_->GetMetadataQueryWriter(writer.put());
        if (!m.xmp.empty()) {
            // hr is kept apart from put because the EXIF branch below still needs to know whether
            // the writer itself was obtained, whatever became of the XMP packet.
            HRESULT put = hr;
            if (SUCCEEDED(put)) {
                PROPVARIANT value;
                PropVariantInit(&value);
                value.vt = VT_VECTOR | VT_UI1;
                value.caub.cElems = (ULONG)m.xmp.size();
                // The value borrows the string's own memory for the length of the call.
                // PropVariantClear must not be called on it, as that would try to free memory COM
                // did not allocate; put_entry follows the same rule.
                value.caub.pElems = reinterpret_cast<unsigned char*>(const_cast<char*>(m.xmp.data()));
                put = writer->SetMetadataByName(L"/ifd/{ushort=700}", &value);
            }
            if (FAILED(put)) extra.xmp.assign(m.xmp.begin(), m.xmp.end());
        }
        if (!m.exif.empty()) write_exif(SUCCEEDED(hr) ? writer.p : nullptr, m.exif, &extra, notes);
    }

    // Every entry of the EXIF and GPS directories, one query at a time.
    void write_exif(IWICMetadataQueryWriter* writer, const std::vector<unsigned char>& block, page_extra* extra,
                    std::vector<std::string>* notes) {
        // The block is parsed into local directories first, so a damaged one leaves extra
        // untouched.
        exif_directory main, exif, gps;
        bool thumbnail = false;
        if (!parse_exif_block(block, &main, &exif, &gps, &thumbnail).empty()) {
            notes->push_back("the EXIF data is not kept (damaged)");
            return;
        }
        unsigned refused = 0;
        HRESULT first = S_OK;
        auto put = [&](const wchar_t* path, const exif_entry& e) {
            // With no writer each entry counts as refused, which leads to the same fallback as an
            // encoder that turns them all down.
            HRESULT hr = writer ? put_entry(writer, path, e) : E_NOTIMPL;
            if (FAILED(hr)) {
                if (!refused) first = hr;
                ++refused;
            }
        };
        for (const exif_entry& e : exif) put(L"/ifd/exif", e);
        for (const exif_entry& e : gps) put(L"/ifd/gps", e);
        // This also holds when both directories are empty (0 == 0), so a block with nothing but
        // main entries still gets its tags 271, 272 and 274 through. If the encoder took even one
        // entry the fallback is not used, since it would then compete with a directory the encoder
        // is writing itself.
        if (refused == exif.size() + gps.size()) {
            // None taken: the directories go into the page's directory
            // after the encoder (see add_to_directories).
            extra->exif = exif;
            extra->gps = gps;
            for (const exif_entry& e : main)
                if (e.tag == 271 || e.tag == 272 || e.tag == 274) extra->main.push_back(e);
            return;
        }
        if (refused)
            notes->push_back("the EXIF data is not kept (this Windows's TIFF encoder refuses " +
                             std::to_string(refused) + " of its entries: " + hresult_text(first) + ")");
    }

    // Turns one parsed entry into the PROPVARIANT the query writer expects. Tag 33434 under
    // /ifd/exif gives the path /ifd/exif/{ushort=33434}. A returned failure is counted by
    // write_exif.
    static HRESULT put_entry(IWICMetadataQueryWriter* writer, const wchar_t* directory, const exif_entry& e) {
        wchar_t path[64];
        std::swprintf(path, 64, L"%ls/{ushort=%u}", directory, (unsigned)e.tag);
        // Values are little-endian; each TIFF type as the PROPVARIANT WIC reads it as.
        const std::vector<unsigned char>& v = e.value;
        auto u16 = [&](size_t i) { return (USHORT)(v[2 * i] | v[2 * i + 1] << 8); };
        auto u32 = [&](size_t i) {
            return (ULONG)v[4 * i] | (ULONG)v[4 * i + 1] << 8 | (ULONG)v[4 * i + 2] << 16 | (ULONG)v[4 * i + 3] << 24;
        };
        PROPVARIANT value;
        PropVariantInit(&value);
        // These buffers are declared outside the switch because value may point into them until
        // SetMetadataByName has returned.
        std::vector<USHORT> shorts;
        std::vector<ULONG> longs;
        std::vector<ULARGE_INTEGER> rationals;
        std::string text;
        const size_t n = e.count;
        switch (e.type) {
            case 1:
            case 7:  // BYTE, UNDEFINED
                // UNDEFINED goes out as a blob whatever its length; BYTE goes as a vector when
                // there are several and as a plain value when there is one.
                if (e.type == 7 || n > 1) {
                    value.vt = e.type == 7 ? VT_BLOB : (VT_VECTOR | VT_UI1);
                    if (e.type == 7) {
                        value.blob.cbSize = (ULONG)v.size();
                        value.blob.pBlobData = const_cast<unsigned char*>(v.data());
                    } else {
                        value.caub.cElems = (ULONG)v.size();
                        value.caub.pElems = const_cast<unsigned char*>(v.data());
                    }
                } else {
                    value.vt = VT_UI1;
                    value.bVal = v.empty() ? 0 : v[0];
                }
                break;
            case 2:  // ASCII
                // The text stops at the first NUL, or at the end of the bytes if there is none;
                // c_str() then supplies the terminator that VT_LPSTR needs.
                text.assign(v.begin(), std::find(v.begin(), v.end(), (unsigned char)0));
                value.vt = VT_LPSTR;
                value.pszVal = const_cast<char*>(text.c_str());
                break;
            case 3:  // SHORT
                // The count comes from the EXIF block and need not match the bytes present. This
                // test, and its counterparts for LONG and the rationals, keeps u16 and u32 inside
                // the value and rules out an empty vector.
                if (v.size() < 2 * n || n == 0) return E_INVALIDARG;
                if (n == 1) {
                    value.vt = VT_UI2;
                    value.uiVal = u16(0);
                } else {
                    for (size_t i = 0; i < n; ++i) shorts.push_back(u16(i));
                    value.vt = VT_VECTOR | VT_UI2;
                    value.caui.cElems = (ULONG)n;
                    value.caui.pElems = shorts.data();
                }
                break;
            case 4:  // LONG
                if (v.size() < 4 * n || n == 0) return E_INVALIDARG;
                if (n == 1) {
                    value.vt = VT_UI4;
                    value.ulVal = u32(0);
                } else {
                    for (size_t i = 0; i < n; ++i) longs.push_back(u32(i));
                    value.vt = VT_VECTOR | VT_UI4;
                    value.caul.cElems = (ULONG)n;
                    value.caul.pElems = longs.data();
                }
                break;
            case 5:
            case 10:  // RATIONAL, SRATIONAL: numerator in the low half
                if (v.size() < 8 * n || n == 0) return E_INVALIDARG;
                for (size_t i = 0; i < n; ++i) {
                    ULARGE_INTEGER r;
                    // The numerator is stored first, so value 2i is the low half and 2i + 1 the
                    // high half. An exposure of 1/125 becomes 125 << 32 | 1, which is
                    // 536870912001.
                    r.QuadPart = (ULONGLONG)u32(2 * i) | (ULONGLONG)u32(2 * i + 1) << 32;
                    rationals.push_back(r);
                }
                if (n == 1) {
                    value.vt = e.type == 5 ? VT_UI8 : VT_I8;
                    value.uhVal = rationals[0];
                } else {
                    value.vt = VT_VECTOR | (e.type == 5 ? VT_UI8 : VT_I8);
                    value.cauh.cElems = (ULONG)n;
                    value.cauh.pElems = rationals.data();
                }
                break;
            // Other TIFF types have no mapping here and count as refused entries.
            default: return E_NOTIMPL;
        }
        return writer->SetMetadataByName(path, &value);
    }

    // Converts one row. out must have room for width_ * out_bytes_ bytes; the padding after them
    // is left alone.
    void convert(const unsigned char* in, unsigned char* out) const {
        const uint32_t w = width_;
        switch (layout_) {
            case row_layout::gray: std::memcpy(out, in, w); break;
            case row_layout::rgb:
                for (uint32_t x = 0; x < w; ++x) {
                    // Red and blue change places: R, G, B of 10, 20, 30 is written as 30, 20, 10.
                    // Alpha, where there is one, keeps its position.
                    out[3 * x] = in[3 * x + 2];
                    out[3 * x + 1] = in[3 * x + 1];
                    out[3 * x + 2] = in[3 * x];
                }
                break;
            case row_layout::rgba:
                for (uint32_t x = 0; x < w; ++x) {
                    out[4 * x] = in[4 * x + 2];
                    out[4 * x + 1] = in[4 * x + 1];
                    out[4 * x + 2] = in[4 * x];
                    out[4 * x + 3] = in[4 * x + 3];
                }
                break;
            case row_layout::gray_alpha:
                for (uint32_t x = 0; x < w; ++x) {
                    // The gray value is repeated in all three colours and alpha follows: 80, 255
                    // becomes 80, 80, 80, 255.
                    out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[2 * x];
                    out[4 * x + 3] = in[2 * x + 1];
                }
                break;
            default: break;
        }
    }

    // Writes each page's extra entries into the finished file: the values
    // and a new directory (the encoder's entries and the new ones, in tag
    // order) at the end, and the pointer that led to the old directory
    // pointed at the new one. The encoder's data stays where it is. Classic
    // little-endian TIFF only, as the encoder writes it.
    std::string add_to_directories() {
        bool any = false;
        for (const page_extra& p : pages_) any = any || !p.empty();
        // With nothing to add the encoder's file is not even read.
        if (!any) return std::string();
        std::FILE* f = file_;
        // Both helpers seek before each access. The file position is therefore never relied on
        // between calls, and C requires such a repositioning when a stream switches between
        // reading and writing.
        auto read_at = [&](uint64_t at, void* to, size_t n) {
            return seek_to(f, at) && std::fread(to, 1, n, f) == n;
        };
        auto write_at = [&](uint64_t at, const void* from, size_t n) {
            return seek_to(f, at) && std::fwrite(from, 1, n, f) == n;
        };
        auto u16 = [](const unsigned char* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; };
        auto u32 = [](const unsigned char* p) {
            return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        };
        auto put32 = [](unsigned char* p, uint32_t v) {
            for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
        };
        unsigned char head[8];
        if (!read_at(0, head, 8)) return "unreadable";
        if (head[0] != 'I' || head[1] != 'I' || u16(head + 2) != 42) return "the encoder wrote no classic little-endian TIFF";
        // The offset of the first directory is stored at byte 4 of the header. From here on
        // pointer_at is the place in the file holding the offset of the next directory to visit,
        // not that offset itself, so that it can be overwritten.
        uint64_t pointer_at = 4;
        for (const page_extra& extra : pages_) {
            unsigned char b[4];
            if (!read_at(pointer_at, b, 4)) return "unreadable";
            const uint32_t ifd = u32(b);
            if (ifd == 0) return "a page is missing";
            if (!read_at(ifd, b, 2)) return "unreadable";
            const uint32_t count = u16(b);
            // A directory is a 2-byte count, 12 bytes an entry, and 4 bytes holding the offset of
            // the next directory. The latter is read along with the entries and then cut off.
            std::vector<unsigned char> entries(12 * (size_t)count + 4);
            if (!read_at(ifd + 2, entries.data(), entries.size())) return "unreadable";
            const uint32_t next = u32(&entries[12 * (size_t)count]);
            entries.resize(12 * (size_t)count);
            if (extra.empty()) {
                // An unchanged page stays where it is, and the walk goes on from its own
                // next-directory field, which follows its last entry.
                pointer_at = ifd + 2 + 12 * (uint64_t)count;
                continue;
            }
            // end is where the next bytes are appended. It is measured again for each page that
            // needs it, since earlier pages have made the file longer.
            uint64_t end = 0;
            if (!file_size_of(f, &end)) return "cannot find its size";
            // New entries: (tag, type, count, value bytes or pointer to a directory).
            std::vector<std::vector<unsigned char>> added;
            // Looks through the encoder's entries as well as the new ones, because a tag may
            // appear once in a directory. What is already there wins, and the addition is passed
            // over as a success.
            auto has = [&](uint32_t tag) {
                for (size_t i = 0; i < count; ++i)
                    if (u16(&entries[12 * i]) == tag) return true;
                for (const auto& e : added)
                    if (u16(e.data()) == tag) return true;
                return false;
            };
            auto align = [&]() -> bool {
                // TIFF wants values and directories to begin at even offsets, so an odd end gets
                // one zero byte first.
                if (end & 1) {
                    unsigned char zero = 0;
                    if (!write_at(end, &zero, 1)) return false;
                    ++end;
                }
                return true;
            };
            auto add = [&](uint32_t tag, uint32_t type, uint32_t n, const std::vector<unsigned char>& value) -> bool {
                if (has(tag)) return true;
                std::vector<unsigned char> e(12, 0);
                e[0] = (unsigned char)tag;
                e[1] = (unsigned char)(tag >> 8);
                e[2] = (unsigned char)type;
                put32(&e[4], n);
                // A value of up to 4 bytes sits in the entry itself, at its start and padded with
                // zeros. A longer one is appended to the file and the entry holds its offset;
                // 0xFFFFFFF0 keeps that offset within 32 bits.
                if (value.size() <= 4) {
                    std::copy(value.begin(), value.end(), e.begin() + 8);
                } else {
                    if (!align() || end + value.size() > 0xFFFFFFF0ull) return false;
                    if (!write_at(end, value.data(), value.size())) return false;
                    put32(&e[8], (uint32_t)end);
                    end += value.size();
                }
                added.push_back(e);
                return true;
            };
            auto add_directory = [&](uint32_t tag, const exif_directory& dir) -> bool {
                // The tag is looked up before anything is written; otherwise the file would gain a
                // directory that no entry points to.
                if (dir.empty() || has(tag)) return true;
                if (!align()) return false;
                // Offsets inside the directory count from the start of the file, so
                // directory_bytes must be told where it will land. That is why align comes first
                // and end must not move before the write.
                std::vector<unsigned char> bytes = directory_bytes(dir, (uint32_t)end);
                if (end + bytes.size() > 0xFFFFFFF0ull || !write_at(end, bytes.data(), bytes.size())) return false;
                std::vector<unsigned char> offset(4);
                put32(offset.data(), (uint32_t)end);
                end += bytes.size();
                return add(tag, 4, 1, offset);
            };
            bool ok = true;
            // Once ok is false the remaining additions are skipped, so nothing more is appended
            // after a failure.
            for (const exif_entry& e : extra.main) ok = ok && add(e.tag, e.type, e.count, e.value);
            if (!extra.xmp.empty()) ok = ok && add(700, 1, (uint32_t)extra.xmp.size(), extra.xmp);
            if (!extra.icc.empty()) ok = ok && add(34675, 7, (uint32_t)extra.icc.size(), extra.icc);
            ok = ok && add_directory(kExifIfdTag, extra.exif) && add_directory(kGpsIfdTag, extra.gps);
            if (!ok || !align()) return "cannot append to the file";
            // The encoder's entries are copied byte for byte. Their offsets are absolute and the
            // data they point to has not moved, so they remain valid in the new directory.
            for (size_t i = 0; i < count; ++i)
                added.emplace_back(entries.begin() + (long)(12 * i), entries.begin() + (long)(12 * i + 12));
            // TIFF requires the entries in ascending order of tag, and has() has kept the new tags
            // distinct from the old.
            std::sort(added.begin(), added.end(), [&](const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) { return u16(a.data()) < u16(b.data()); });
            std::vector<unsigned char> ifd_bytes(2, 0);
            ifd_bytes[0] = (unsigned char)added.size();
            ifd_bytes[1] = (unsigned char)(added.size() >> 8);
            for (const auto& e : added) ifd_bytes.insert(ifd_bytes.end(), e.begin(), e.end());
            ifd_bytes.resize(ifd_bytes.size() + 4);
            // The link to the following page is carried over. With 14 entries the directory comes
            // to 2 + 168 + 4 = 174 bytes.
            put32(&ifd_bytes[ifd_bytes.size() - 4], next);
            const uint64_t new_ifd = end;
            if (new_ifd + ifd_bytes.size() > 0xFFFFFFF0ull || !write_at(new_ifd, ifd_bytes.data(), ifd_bytes.size()))
                return "cannot append to the file";
            // The pointer is changed only after the new directory has been written in full, so
            // until then the chain still leads to the old one. The buffer b is reused for the four
            // bytes.
            put32(b, (uint32_t)new_ifd);
            if (!write_at(pointer_at, b, 4)) return "cannot write the file";
            // The walk continues from the new directory's link field, since the old directory is
            // no longer part of the chain; if the next page is moved too, that is the field to
            // update.
            pointer_at = new_ifd + 2 + 12 * (uint64_t)added.size();
        }
        // Writes may still sit in the stdio buffer, so a full disk can show up as late as this
        // flush.
        return std::fflush(f) == 0 ? std::string() : std::string("cannot write the file");
    }

    std::vector<page_extra> pages_;
    std::FILE* file_ = nullptr;
    // Members are destroyed in reverse order, so com_ must stay above the COM pointers: it then
    // outlives them, and COM is not shut down while they are being released.
    com_scope com_;
    com_ptr<IWICImagingFactory> factory_;
    com_ptr<IWICBitmapEncoder> encoder_;
    com_ptr<IWICBitmapFrameEncode> frame_;
    std::unique_ptr<container_splicer> splicer_;
    IStream* stream_ = nullptr;
    file_kind kind_ = file_kind::unknown;
    row_layout layout_ = row_layout::rgb;
    uint32_t width_ = 0;
    unsigned out_bytes_ = 3;
    std::vector<unsigned char> band_;
};

}  // namespace

// *out is set only when the first page is ready for rows. On failure it is left as it was and the
// half-built sink is destroyed here. The sink keeps the FILE pointer, so the file must stay open
// until finish has returned, and for a TIFF it must be readable as well as writable.
std::string open_wic_sink(std::FILE* file, file_kind kind, const sink_info& info, std::vector<std::string>* notes,
                          std::unique_ptr<row_sink>* out) {
    std::unique_ptr<wic_sink> sink(new wic_sink());
    std::string reason = sink->open(file, kind, info, notes);
    if (!reason.empty()) return reason;
    *out = std::move(sink);
    return std::string();
}

}  // namespace zel_tool
