// SPDX-License-Identifier: Apache-2.0
// libjpeg reports errors through error_exit, which must not return: it jumps
// back to the setjmp point of the member function that called libjpeg. Those
// functions hold no objects with destructors across the calls, so no
// destructor is skipped by the jump. A warning about the data (level -1:
// corrupt or missing pixels) is an error unless the reader is lenient.
#include "pdf_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <exception>

#include <jpeglib.h>

namespace zel_pdf {

namespace {

// Decodes and encodes JPEGs a few rows at a time through libjpeg, and works out from a header the
// facts an image's plan rests on. Reader and writer are used alike: open, then the rows from top
// to bottom, then finish, each returning an empty string or the reason of a failure. Each member
// function that calls libjpeg sets its own jump point first, because one set by a function that
// has returned cannot be jumped to. The writer gathers its output in a block and passes it to the
// caller's sink whenever the block is full, and once more at the end.
constexpr int kMaxScans = 500;
constexpr size_t kOutBlock = 64 * 1024;
// A marker's length field is 16 bits and counts its own two bytes, which leaves 65535 - 2 for the
// data.
constexpr size_t kMarkerRoom = 65533;

// manager has to stay the first member: the handlers get a pointer to it from libjpeg and cast it
// to the whole struct.
struct failure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX + 64];
    bool lenient;
    unsigned warnings;
};

void on_error(j_common_ptr cinfo) {
    failure* f = reinterpret_cast<failure*>(cinfo->err);
    if (!f->message[0]) (*cinfo->err->format_message)(cinfo, f->message);
    std::longjmp(f->jump, 1);
}

// Levels from 0 up are trace messages and are dropped. A warning is counted in both modes; when
// lenient, returning lets libjpeg carry on with what it can decode.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    failure* f = reinterpret_cast<failure*>(cinfo->err);
    ++f->warnings;
    if (f->lenient) return;
    (*cinfo->err->format_message)(cinfo, f->message);
    std::longjmp(f->jump, 1);
}

// A progressive file can hold a great many tiny scans, each costing a pass over the whole image.
// libjpeg calls this as it works, so the 501st scan ends the decoding.
void on_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        failure* f = reinterpret_cast<failure*>(cinfo->err);
        std::snprintf(f->message, sizeof f->message, "more than %d scans", kMaxScans);
        std::longjmp(f->jump, 1);
    }
}

void install(failure* f, bool lenient) {
    // jpeg_std_error fills in the whole manager, so the two handlers must be replaced after it.
    jpeg_std_error(&f->manager);
    f->manager.error_exit = on_error;
    f->manager.emit_message = on_message;
    f->message[0] = '\0';
    f->lenient = lenient;
    f->warnings = 0;
}

// The IJG tables at one quality, as libjpeg itself scales them.
void tables_at(j_compress_ptr c, int quality, uint16_t* luma, uint16_t* chroma) {
    // TRUE limits the entries to 255, as baseline JPEG requires.
    jpeg_set_quality(c, quality, TRUE);
    for (int k = 0; k < DCTSIZE2; ++k) {
        luma[k] = c->quant_tbl_ptrs[0]->quantval[k];
        chroma[k] = c->quant_tbl_ptrs[1]->quantval[k];
    }
}

// Facts that libjpeg knows once the header has been read.
void fill_facts(j_decompress_ptr d, jpeg_facts* facts) {
    facts->width = d->image_width;
    facts->height = d->image_height;
    facts->components = d->num_components;
    facts->color_space = (int)d->jpeg_color_space;
    facts->progressive = d->progressive_mode != 0;
    facts->adobe = d->saw_Adobe_marker != 0;
    facts->adobe_transform = d->Adobe_transform;
    facts->sampling.clear();
    uint64_t coefficients = 0, rows = 0;
    for (int i = 0; i < d->num_components; ++i) {
        const jpeg_component_info& ci = d->comp_info[i];
        facts->sampling.push_back(jpeg_sampling{ci.h_samp_factor, ci.v_samp_factor});
        // The component's width in blocks, rounded up. At 1001 pixels wide with a largest factor
        // of 2, a component of factor 1 has (1001 + 15) / 16 = 63 blocks.
        uint64_t blocks_w = ((uint64_t)d->image_width * ci.h_samp_factor + 8 * d->max_h_samp_factor - 1) /
                            (8 * (uint64_t)d->max_h_samp_factor);
        uint64_t blocks_h = ((uint64_t)d->image_height * ci.v_samp_factor + 8 * d->max_v_samp_factor - 1) /
                            (8 * (uint64_t)d->max_v_samp_factor);
        // 64 coefficients of two bytes per block, with one block more each way to allow for
        // padding.
        coefficients += (blocks_w + 1) * (blocks_h + 1) * DCTSIZE2 * 2;
        rows += (blocks_w + 1) * 8 * (uint64_t)(ci.v_samp_factor + 2) * 8;
    }
    // A progressive or multi-scan JPEG keeps every coefficient until the last
    // scan; a single-scan one works through a few rows of blocks at a time.
    // Either way, the rows of the upsampled and converted output are held too.
    uint64_t out_rows = (uint64_t)d->image_width * 4 * 2 * (uint64_t)d->max_v_samp_factor * 8;
    facts->decoder_bytes = rows + out_rows + (1u << 20);
    // comps_in_scan describes the first scan; fewer components there than in the image means that
    // more scans follow.
    if (facts->progressive || d->comps_in_scan < d->num_components) facts->decoder_bytes += coefficients;
    // The tables of the first component (luminance) and of the second
    // (chrominance), wherever the header put them.
    uint16_t luma[DCTSIZE2], chroma[DCTSIZE2];
    bool have_chroma = false;
    int luma_table = d->comp_info[0].quant_tbl_no;
    // With fewer than three components there is no chrominance table, and the estimate uses
    // luminance alone.
    int chroma_table = d->num_components >= 3 ? d->comp_info[1].quant_tbl_no : -1;
    // A header may name a table that was never defined, which leaves a null pointer; the quality
    // then falls back to 75.
    if (luma_table >= 0 && luma_table < NUM_QUANT_TBLS && d->quant_tbl_ptrs[luma_table]) {
        for (int k = 0; k < DCTSIZE2; ++k) luma[k] = d->quant_tbl_ptrs[luma_table]->quantval[k];
        if (chroma_table >= 0 && chroma_table < NUM_QUANT_TBLS && d->quant_tbl_ptrs[chroma_table]) {
            for (int k = 0; k < DCTSIZE2; ++k) chroma[k] = d->quant_tbl_ptrs[chroma_table]->quantval[k];
            have_chroma = true;
        }
        facts->quality = estimate_quality(luma, have_chroma ? chroma : nullptr);
    } else {
        facts->quality = 75;
    }
}

}  // namespace

// Builds libjpeg's tables for the qualities 1 to 100 and picks the one with the smallest sum of
// absolute differences. Tables that libjpeg made at 90 give a distance of 0 there. No image is
// compressed; the compressor only serves to scale the tables.
int estimate_quality(const uint16_t* luma, const uint16_t* chroma) {
    jpeg_compress_struct c;
    failure f;
    install(&f, false);
    c.err = &f.manager;
    if (setjmp(f.jump)) {
        jpeg_destroy_compress(&c);
        return 75;
    }
    jpeg_create_compress(&c);
    // jpeg_set_defaults reads the input colour space, so it has to be set first.
    c.in_color_space = JCS_RGB;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    int best = 75;
    uint64_t best_distance = UINT64_MAX;
    uint16_t l[DCTSIZE2], ch[DCTSIZE2];
    for (int q = 1; q <= 100; ++q) {
        tables_at(&c, q, l, ch);
        uint64_t distance = 0;
        for (int k = 0; k < DCTSIZE2; ++k) {
            distance += (uint64_t)std::abs((int)l[k] - (int)luma[k]);
            if (chroma) distance += (uint64_t)std::abs((int)ch[k] - (int)chroma[k]);
        }
        if (distance <= best_distance) {  // ties: the higher quality
            best_distance = distance;
            best = q;
        }
    }
    jpeg_destroy_compress(&c);
    return best;
}

// ---------------------------------------------------------------- reading

struct jpeg_reader::state {
    jpeg_decompress_struct d;
    failure f;
    jpeg_progress_mgr progress;
    // Tells the destructor whether there is a libjpeg object to destroy.
    bool created = false;
    // Lets the first read_rows start the decoder and later calls continue it; finish does nothing
    // on a reader that never started.
    bool started = false;
};

jpeg_reader::jpeg_reader() : s_(new state) {}

jpeg_reader::~jpeg_reader() {
    if (s_->created) jpeg_destroy_decompress(&s_->d);
}

// Meaningful only after open, which sets the count to zero.
unsigned jpeg_reader::warnings() const { return s_->f.warnings; }

std::string inspect_jpeg(const unsigned char* data, size_t size, jpeg_facts* facts) {
    jpeg_reader reader;
    // Lenient, so that a mere warning in the header does not rule the image out. *facts is written
    // only on success.
    std::string reason = reader.open(data, size, true);
    if (reason.empty()) *facts = reader.facts();
    return reason;
}

std::string jpeg_reader::open(const unsigned char* data, size_t size, bool lenient) {
    state* s = s_.get();
    install(&s->f, lenient);
    // The error manager must be in place before the decompressor is created, because creating it
    // can already report an error.
    s->d.err = &s->f.manager;
    if (setjmp(s->f.jump)) return s->f.message;
    if (!s->created) {
        jpeg_create_decompress(&s->d);
        s->created = true;
    }
    // Creating the decompressor clears its struct, so the monitor is attached afterwards.
    s->progress.progress_monitor = on_progress;
    s->d.progress = &s->progress;
    // jpeg_mem_src takes an unsigned long, which is 32 bits on some platforms.
    if (size == 0 || size > (size_t)ULONG_MAX) {
        std::snprintf(s->f.message, sizeof s->f.message, "empty JPEG data");
        return s->f.message;
    }
    // libjpeg reads straight from data without copying it, so the caller must keep it until the
    // last row has been read.
    jpeg_mem_src(&s->d, data, (unsigned long)size);
    // Markers are kept only if asked for before the header is read; 0xFFFF keeps them at full
    // length.
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&s->d, JPEG_APP0 + m, 0xFFFF);
    jpeg_save_markers(&s->d, JPEG_COM, 0xFFFF);
    if (jpeg_read_header(&s->d, TRUE) != JPEG_HEADER_OK) {
        std::snprintf(s->f.message, sizeof s->f.message, "no JPEG image in the data");
        return s->f.message;
    }
    fill_facts(&s->d, &facts_);
    // Still a success: the facts are filled, so the caller can see the component count and refuse
    // the image itself.
    if (s->d.num_components != 1 && s->d.num_components != 3) return std::string();
    s->d.out_color_space = s->d.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    markers_.clear();
    for (jpeg_saved_marker_ptr m = s->d.marker_list; m; m = m->next) {
        // The encoder writes JFIF and Adobe markers of its own where the colour space calls for
        // them, so copies would double them. Five bytes of "JFIF" include its terminating zero.
        bool jfif = m->marker == JPEG_APP0 && m->data_length >= 5 && !std::memcmp(m->data, "JFIF", 5);
        bool adobe = m->marker == JPEG_APP0 + 14 && m->data_length >= 5 && !std::memcmp(m->data, "Adobe", 5);
        if (jfif || adobe) continue;
        markers_.emplace_back((int)m->marker, std::string((const char*)m->data, m->data_length));
    }
    return std::string();
}

// Continues where the last call stopped. rows needs room for count rows of output_width *
// output_components bytes.
std::string jpeg_reader::read_rows(unsigned char* rows, uint32_t count) {
    state* s = s_.get();
    if (setjmp(s->f.jump)) return s->f.message;
    if (!s->started) {
        jpeg_start_decompress(&s->d);
        s->started = true;
    }
    size_t stride = (size_t)s->d.output_width * (size_t)s->d.output_components;
    // Stops at the bottom of the image even when count asks for more; the rest of the buffer is
    // left as it was.
    for (uint32_t k = 0; k < count && s->d.output_scanline < s->d.output_height;) {
        JSAMPROW row = rows + (size_t)k * stride;
        k += jpeg_read_scanlines(&s->d, &row, 1);
    }
    return std::string();
}

std::string jpeg_reader::finish() {
    state* s = s_.get();
    if (setjmp(s->f.jump)) return s->f.message;
    // libjpeg reports an error here if rows are still unread, so the whole image has to be read
    // first.
    if (s->started) jpeg_finish_decompress(&s->d);
    return std::string();
}

// ---------------------------------------------------------------- writing

struct jpeg_writer::state {
    jpeg_compress_struct c;
    failure f;
    jpeg_destination_mgr dest;
    unsigned char block[kOutBlock];
    // Kept for the writer's whole life, since output may leave during open, write_rows or finish.
    sink_fn sink;
    bool created = false;
};

namespace {

void dest_init(j_compress_ptr c) {
    jpeg_writer::state* s = static_cast<jpeg_writer::state*>(c->client_data);
    s->dest.next_output_byte = s->block;
    s->dest.free_in_buffer = kOutBlock;
}

// Hands `size` bytes to the sink. An exception from the sink is caught, and
// the jump out of libjpeg happens once its handler has ended.
void hand_over(jpeg_writer::state* s, size_t size) {
    bool failed = false;
    try {
        s->sink(s->block, size);
    } catch (const std::exception& e) {
        // A message too long for the buffer is cut to fit.
        std::snprintf(s->f.message, sizeof s->f.message, "%s", e.what());
        failed = true;
    }
    if (failed) std::longjmp(s->f.jump, 1);
}

boolean dest_empty(j_compress_ptr c) {
    jpeg_writer::state* s = static_cast<jpeg_writer::state*>(c->client_data);
    // The whole block goes out whatever free_in_buffer says, because libjpeg does not keep that
    // field up to date when it calls this.
    hand_over(s, kOutBlock);
    s->dest.next_output_byte = s->block;
    s->dest.free_in_buffer = kOutBlock;
    return TRUE;
}

void dest_term(j_compress_ptr c) {
    jpeg_writer::state* s = static_cast<jpeg_writer::state*>(c->client_data);
    // What the last block holds: with 65000 of its 65536 bytes free, 536 are handed over.
    size_t used = kOutBlock - s->dest.free_in_buffer;
    if (used) hand_over(s, used);
}

}  // namespace

jpeg_writer::jpeg_writer() : s_(new state) {}

jpeg_writer::~jpeg_writer() {
    if (s_->created) jpeg_destroy_compress(&s_->c);
}

std::string jpeg_writer::open(uint32_t width, uint32_t height, int components, int stored_color_space,
                              const std::vector<jpeg_sampling>& sampling, int quality,
                              const std::vector<std::pair<int, std::string>>& markers, sink_fn sink) {
    state* s = s_.get();
    s->sink = std::move(sink);
    install(&s->f, false);
    s->c.err = &s->f.manager;
    if (setjmp(s->f.jump)) return s->f.message;
    if (!s->created) {
        jpeg_create_compress(&s->c);
        s->created = true;
    }
    // The destination callbacks receive only the compressor and find this state through
    // client_data.
    s->c.client_data = s;
    s->dest.init_destination = dest_init;
    s->dest.empty_output_buffer = dest_empty;
    s->dest.term_destination = dest_term;
    s->c.dest = &s->dest;
    s->c.image_width = width;
    s->c.image_height = height;
    s->c.input_components = components;
    // Set before jpeg_set_defaults, which chooses the stored colour space from it: YCbCr for RGB
    // input.
    s->c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&s->c);
    // The data is stored in the colour space the original used (YCbCr, or
    // RGB without a transform), with its sampling.
    J_COLOR_SPACE stored = (J_COLOR_SPACE)stored_color_space;
    if (components == 3 && (stored == JCS_RGB || stored == JCS_YCbCr)) jpeg_set_colorspace(&s->c, stored);
    jpeg_set_quality(&s->c, quality, TRUE);
    // Comes after the colour space is set, which resets the factors to 2x2 for the luminance of
    // YCbCr. Without this loop an image stored with full chrominance would lose half its colour
    // resolution each way.
    for (int i = 0; i < components && i < (int)sampling.size(); ++i) {
        s->c.comp_info[i].h_samp_factor = sampling[i].h;
        s->c.comp_info[i].v_samp_factor = sampling[i].v;
    }
    // TRUE writes the tables into the file. Extra markers are accepted only between this call and
    // the first row.
    jpeg_start_compress(&s->c, TRUE);
    for (const auto& m : markers) {
        size_t n = m.second.size() < kMarkerRoom ? m.second.size() : kMarkerRoom;
        jpeg_write_marker(&s->c, m.first, (const JOCTET*)m.second.data(), (unsigned)n);
    }
    return std::string();
}

std::string jpeg_writer::write_rows(const unsigned char* rows, uint32_t count) {
    state* s = s_.get();
    if (setjmp(s->f.jump)) return s->f.message;
    size_t stride = (size_t)s->c.image_width * (size_t)s->c.input_components;
    for (uint32_t k = 0; k < count;) {
        // libjpeg's row type is not const, but the encoder only reads the row.
        JSAMPROW row = const_cast<unsigned char*>(rows + (size_t)k * stride);
        // A row beyond the image's height raises a warning, which the strict setting from open
        // turns into a failure; otherwise the call would return 0 and the loop would not end.
        k += jpeg_write_scanlines(&s->c, &row, 1);
    }
    return std::string();
}

std::string jpeg_writer::finish() {
    state* s = s_.get();
    if (setjmp(s->f.jump)) return s->f.message;
    // Fails if fewer rows than the height were written. The last bytes reach the sink during this
    // call, so the output is incomplete until it returns an empty string.
    jpeg_finish_compress(&s->c);
    return std::string();
}

}  // namespace zel_pdf
