// SPDX-License-Identifier: Apache-2.0
// PNG written through libpng, a row at a time: 8-bit gray, gray and alpha,
// RGB or RGBA, never interlaced. The profile, EXIF, XMP, resolution and text
// go into their chunks (text as tEXt or zTXt where it is Latin-1, iTXt
// otherwise, before or after the image data as the source had it); the
// chunks a PNG reader kept as they stand are written back in their places.
// What libpng refuses of them is left out with a line, not made an error.
#include "image_files.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "png_common.h"

namespace zel_tool {

namespace {

using namespace png_io;

// While writing: what libpng leaves out, in its own words. libpng checks
// a profile in several places and warns for each fault it finds ("profile
// 'ICC profile': 0h: ...", "...: 24h: ..."): the first is said, with the
// number of the others.
void on_write_warning(png_structp png, png_const_charp message) {
    png_failure* failure = static_cast<png_failure*>(png_get_error_ptr(png));
    if (!failure->notes) return;
    if (std::strncmp(message, "profile '", 9) == 0) {
        if (!failure->iccp_warning[0])
            std::snprintf(failure->iccp_warning, sizeof failure->iccp_warning, "%s", message);
        failure->notes->add(std::string("PNG: ") + failure->iccp_warning);
        return;
    }
    failure->notes->add(std::string("PNG: ") + message);
}

// A text entry as libpng writes it: tEXt or zTXt where the text is Latin-1,
// iTXt otherwise. False for a keyword that no PNG can hold.
bool to_png_text(const text_entry& e, std::string* key, std::string* text, png_text* t) {
    if (e.keyword.empty() || e.keyword.size() > 79) return false;
    for (char c : e.keyword)
        if ((unsigned char)c < 0x20 || ((unsigned char)c >= 0x7F && (unsigned char)c < 0xA1))
            return false;
    std::memset(t, 0, sizeof *t);
    *key = e.keyword;
    bool international = e.international || !latin1_of(e.text, text);
    if (international) {
        *text = e.text;
        t->compression = e.compressed ? PNG_ITXT_COMPRESSION_zTXt : PNG_ITXT_COMPRESSION_NONE;
        t->itxt_length = text->size();
        t->lang = const_cast<png_charp>(e.language.c_str());
        t->lang_key = const_cast<png_charp>(e.translated_keyword.c_str());
    } else {
        t->compression = e.compressed ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
        t->text_length = text->size();
    }
    return true;
}

class png_sink : public row_sink {
public:
    // Lines about what is not kept are handed on when open() returns; a
    // warning after that (there are none for the data written then) is
    // dropped.
    png_sink() { failure_.notes = &notes_; }
    ~png_sink() override {
        if (end_ptr_) png_destroy_info_struct(png_, &end_ptr_);
        png_destroy_write_struct(&png_, &info_ptr_);
    }

    std::string open(std::FILE* file, const sink_info& info) {
        const picture_meta& m = info.meta;
        // Text entries with their strings, held until libpng has copied them.
        size_t count = m.text.size();
        keys_.resize(count);
        texts_.resize(count);
        entries_.resize(count);
        usable_.assign(count, false);
        for (size_t i = 0; i < count; ++i) {
            usable_[i] = to_png_text(m.text[i], &keys_[i], &texts_[i], &entries_[i]);
            if (!usable_[i]) notes_.add("a text entry whose keyword a PNG cannot hold is not kept");
        }
        front_ = m.png_text_front < 0 || (size_t)m.png_text_front > count
                     ? count
                     : (size_t)m.png_text_front;
        gray_ = info.layout == row_layout::gray || info.layout == row_layout::gray_alpha;

        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure_, on_error,
                                       on_write_warning);
        if (!png_) return "out of memory";
        info_ptr_ = png_create_info_struct(png_);
        end_ptr_ = png_create_info_struct(png_);
        if (!info_ptr_ || !end_ptr_) return "out of memory";
        if (setjmp(failure_.jump)) return std::string("cannot encode PNG (") + failure_.message + ")";
        png_init_io(png_, file);
        // A profile or other metadata that libpng finds wrong is left out
        // with a warning (a note), not made an error; a common sRGB profile
        // is written as it stands.
        png_set_benign_errors(png_, 1);
        png_set_option(png_, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
        if (info.png_level >= 0) png_set_compression_level(png_, info.png_level);
        int colour_type = PNG_COLOR_TYPE_RGB;
        if (info.layout == row_layout::gray) colour_type = PNG_COLOR_TYPE_GRAY;
        if (info.layout == row_layout::gray_alpha) colour_type = PNG_COLOR_TYPE_GRAY_ALPHA;
        if (info.layout == row_layout::rgba) colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
        png_set_IHDR(png_, info_ptr_, info.width, info.height, 8, colour_type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (!m.icc.empty())
            png_set_iCCP(png_, info_ptr_, "ICC profile", PNG_COMPRESSION_TYPE_BASE, m.icc.data(),
                         (png_uint_32)m.icc.size());
        if (!m.exif.empty())
            png_set_eXIf_1(png_, info_ptr_, (png_uint_32)m.exif.size(),
                           const_cast<png_bytep>(m.exif.data()));
        if (!m.xmp.empty()) {
            png_text text;
            std::memset(&text, 0, sizeof text);
            text.compression = PNG_ITXT_COMPRESSION_NONE;
            text.key = const_cast<png_charp>(kXmpKey);
            text.text = const_cast<png_charp>(m.xmp.c_str());
            text.itxt_length = m.xmp.size();
            text.lang = const_cast<png_charp>("");
            text.lang_key = const_cast<png_charp>("");
            png_set_text(png_, info_ptr_, &text, 1);
        }
        for (size_t i = 0; i < count; ++i) {
            if (!usable_[i]) continue;
            entries_[i].key = const_cast<png_charp>(keys_[i].c_str());
            entries_[i].text = const_cast<png_charp>(texts_[i].c_str());
            png_set_text(png_, i < front_ ? info_ptr_ : end_ptr_, &entries_[i], 1);
        }
        if (m.x_ppm && m.y_ppm)
            png_set_pHYs(png_, info_ptr_, m.x_ppm, m.y_ppm, PNG_RESOLUTION_METER);
        else if (m.aspect_x && m.aspect_y)
            png_set_pHYs(png_, info_ptr_, m.aspect_x, m.aspect_y, PNG_RESOLUTION_UNKNOWN);
        png_write_info_before_PLTE(png_, info_ptr_);
        write_kept(m, picture_meta::png_place::before_plte);
        write_code_points(m);
        png_write_info(png_, info_ptr_);
        write_kept(m, picture_meta::png_place::before_idat);
        for (const picture_meta::png_chunk& c : m.png_chunks)
            if (c.place == picture_meta::png_place::after_idat) late_.png_chunks.push_back(c);
        return std::string();
    }

    std::string write_rows(const unsigned char* rows, size_t stride, uint32_t count) override {
        if (setjmp(failure_.jump)) return std::string("cannot encode PNG (") + failure_.message + ")";
        for (uint32_t k = 0; k < count; ++k)
            png_write_row(png_, const_cast<png_bytep>(rows + (size_t)k * stride));
        return std::string();
    }

    std::string finish() override {
        if (setjmp(failure_.jump)) return std::string("cannot encode PNG (") + failure_.message + ")";
        write_kept(late_, picture_meta::png_place::after_idat);
        png_write_end(png_, end_ptr_);
        return std::string();
    }

    note_list notes_;

private:
    // A HEIF's colour description by code points as a cICP chunk (which
    // libpng writes as an unknown chunk, before PLTE and IDAT): the rows are
    // R,G,B, so its matrix is 0 (identity) and its range full.
    void write_code_points(const picture_meta& m) {
        if (!m.cicp.present) return;
        for (const picture_meta::png_chunk& c : m.png_chunks)
            if (is_type(c.type, "cICP")) return;
        const png_byte data[4] = {m.cicp.primaries, m.cicp.transfer, 0, 1};
        png_write_chunk(png_, reinterpret_cast<png_const_bytep>("cICP"), data, sizeof data);
    }

    // The chunks kept as they stand that belong at this place. A background
    // colour that no longer fits the picture's colour type is left out.
    void write_kept(const picture_meta& m, picture_meta::png_place place) {
        for (const picture_meta::png_chunk& c : m.png_chunks) {
            if (c.place != place) continue;
            if (is_type(c.type, "bKGD") && c.data.size() != (gray_ ? 2u : 6u)) {
                notes_.add("the bKGD chunk is not kept (its colour type is not the output's)");
                continue;
            }
            png_write_chunk(png_, reinterpret_cast<png_const_bytep>(c.type), c.data.data(),
                            c.data.size());
        }
    }

    png_structp png_ = nullptr;
    png_infop info_ptr_ = nullptr;
    png_infop end_ptr_ = nullptr;
    png_failure failure_;
    bool gray_ = false;
    picture_meta late_;  // the chunks that follow the image data
    std::vector<std::string> keys_, texts_;
    std::vector<png_text> entries_;
    std::vector<bool> usable_;
    size_t front_ = 0;  // text entries before the image data
};

}  // namespace

std::string open_png_sink(std::FILE* file, const sink_info& info, std::vector<std::string>* notes,
                          std::unique_ptr<row_sink>* out) {
    if (info.width == 0 || info.height == 0)
        return "a PNG cannot hold an image with no pixels (write a .bmp instead)";
    if (info.layout == row_layout::stored) return "a PNG is written from 8-bit rows only";
    std::unique_ptr<png_sink> sink(new png_sink());
    name_what_is_not_held(info.meta, "a PNG", true, false, notes);
    std::string reason = sink->open(file, info);
    sink->notes_.take_new(notes);
    if (!reason.empty()) return reason;
    *out = std::move(sink);
    return std::string();
}

}  // namespace zel_tool
