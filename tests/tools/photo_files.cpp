// SPDX-License-Identifier: Apache-2.0
#include "tools/photo_files.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "tools/tool_harness.h"

namespace tool_test {

namespace {

using bytes = std::vector<unsigned char>;

// Turns a libheif result into a bool for chaining with &&, so a later step does not run on an
// object that an earlier one failed to make. ADD_FAILURE does not stop the test, so even a call
// whose bool is dropped marks the test as failed.
bool ok(const heif_error& e, const char* what) {
    if (e.code == heif_error_Ok) return true;
    ADD_FAILURE() << "libheif, " << what << ": " << e.message;
    return false;
}

// Write callback for heif_context_write: `out` is the user pointer given there, the address of a
// bytes vector. The data is added at the end, so the result is right whether it comes in one piece
// or in several.
heif_error append(heif_context*, const void* data, size_t size, void* out) {
    auto* b = static_cast<bytes*>(out);
    b->insert(b->end(), static_cast<const unsigned char*>(data),
              static_cast<const unsigned char*>(data) + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// An R,G,B(,A) heif_image of the picture (gray as R = G = B), in 8 bits or
// 10 (big-endian 16-bit words, as libheif's own encoding tool hands them).
heif_image* heif_picture(const coded_picture& p, int bit_depth) {
    // Channel counts are 1 gray, 2 gray and alpha, 3 colour, 4 colour and alpha. Gray has no
    // layout of its own here and is widened to three colour samples below.
    const bool alpha = p.channels == 2 || p.channels == 4;
    const bool deep = bit_depth > 8;
    heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_BE
                                       : heif_chroma_interleaved_RRGGBB_BE)
                              : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* image = nullptr;
    if (!ok(heif_image_create((int)p.width, (int)p.height, heif_colorspace_RGB, chroma, &image),
            "create") ||
        !ok(heif_image_add_plane(image, heif_channel_interleaved, (int)p.width, (int)p.height,
                                 bit_depth),
            "plane"))
        return image;
    int stride = 0;
    // The stride is libheif's row length in bytes and may include padding, so rows are addressed
    // with it and not with width times channels.
    uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const int out = alpha ? 4 : 3;
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const unsigned char* s = &p.samples[((size_t)y * p.width + x) * p.channels];
            // Starts as opaque gray, and the next three lines overwrite what the picture really
            // has. A gray and alpha pixel (90, 40) becomes 90,90,90,40; an R,G,B pixel sets v[1]
            // and v[2], and its 255 is not written because `out` is 3.
            unsigned v[4] = {s[0], s[0], s[0], 255};
            if (p.channels >= 3) v[1] = s[1], v[2] = s[2];
            if (p.channels == 2) v[3] = s[1];
            if (p.channels == 4) v[3] = s[3];
            for (int c = 0; c < out; ++c) {
                if (deep) {
                    // Adding 127 before the division rounds to the nearest: 255 gives 1023, and
                    // 128 gives 131071 / 255 = 514, where the exact value is 513.5.
                    unsigned w = (v[c] * 1023 + 127) / 255;
                    // Only the column offset is doubled for the two bytes of a sample; the stride
                    // already counts bytes. The high byte goes first, so 1023 is stored as 03 FF.
                    uint8_t* at = plane + (size_t)y * stride + ((size_t)x * out + c) * 2;
                    at[0] = (uint8_t)(w >> 8);
                    at[1] = (uint8_t)w;
                } else {
                    plane[(size_t)y * stride + (size_t)x * out + c] = (uint8_t)v[c];
                }
            }
        }
    return image;
}

}  // namespace

// Encodes the picture, hangs the metadata on the resulting handle and writes the whole context to
// memory. The write comes last because the file holds what the context has at that moment. When
// the encoder is missing or encoding fails, the result is empty and a test failure has been
// recorded by ok().
bytes heif_bytes(const coded_picture& p, const heif_making& how) {
    bytes out;
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (!ok(heif_context_get_encoder_for_format(
                context, how.av1 ? heif_compression_AV1 : heif_compression_HEVC, &encoder),
            "encoder")) {
        heif_context_free(context);
        return out;
    }
    // Lossless coding alone would not keep the colours if the chroma were subsampled first, hence
    // 4:4:4. The results of these calls are not looked at, so an encoder that rejects a setting
    // still goes on to encode.
    if (how.lossless) {
        heif_encoder_set_lossless(encoder, 1);
        heif_encoder_set_parameter_string(encoder, "chroma", "444");
    } else {
        heif_encoder_set_lossy_quality(encoder, how.quality);
    }
    heif_image* image = heif_picture(p, how.bit_depth);
    // The profile is put on the image before any encoding, because the main picture, the thumbnail
    // and the further pictures are all encoded from this one image.
    if (!p.meta.icc.empty())
        heif_image_set_raw_color_profile(image, "prof", p.meta.icc.data(), p.meta.icc.size());
    heif_encoding_options* options = heif_encoding_options_alloc();
    // Stays null unless code points are asked for, which also decides whether it is freed at the
    // end. The options hold just a pointer to it, so it has to live until the last encode.
    heif_color_profile_nclx* nclx = nullptr;
    if (how.nclx) {
        nclx = heif_nclx_color_profile_alloc();
        heif_nclx_color_profile_set_color_primaries(nclx, how.primaries);
        heif_nclx_color_profile_set_transfer_characteristics(nclx, how.transfer);
        heif_nclx_color_profile_set_matrix_coefficients(nclx, 6);
        nclx->full_range_flag = 1;
        options->output_nclx_profile = nclx;
        heif_image_set_nclx_color_profile(image, nclx);
    }
    options->image_orientation = (heif_orientation)how.orientation;
    heif_image_handle* handle = nullptr;
    if (ok(heif_context_encode_image(context, image, encoder, options, &handle), "encode")) {
        if (!p.meta.exif.empty())
            ok(heif_context_add_exif_metadata(context, handle, p.meta.exif.data(),
                                              (int)p.meta.exif.size()),
               "EXIF");
        // These bytes go in untouched, so a test chooses the leading offset field itself. With
        // p.meta.exif set as well, the file gets two items of type Exif.
        if (!how.exif_item.empty())
            ok(heif_context_add_generic_metadata(context, handle, how.exif_item.data(),
                                                 (int)how.exif_item.size(), "Exif", nullptr),
               "EXIF item");
        if (!p.meta.xmp.empty())
            ok(heif_context_add_XMP_metadata(context, handle, p.meta.xmp.data(),
                                             (int)p.meta.xmp.size()),
               "XMP");
        if (how.thumbnail) {
            heif_image_handle* thumb = nullptr;
            // The box is half the longer side: a 400 x 300 picture gets a thumbnail that fits in
            // 200 x 200. `thumb` is tested before each use because it stays null when no thumbnail
            // was made.
            ok(heif_context_encode_thumbnail(context, image, handle, encoder, options,
                                             (int)std::max(p.width, p.height) / 2, &thumb),
               "thumbnail");
            if (thumb && how.thumbnail_primary) heif_context_set_primary_image(context, thumb);
            if (thumb) heif_image_handle_release(thumb);
        }
        // The same image, encoder and options are used again, so the further pictures show the
        // same content as the primary one. They get no EXIF or XMP, which went to the first handle
        // only.
        for (int i = 0; i < how.more_pictures; ++i) {
            heif_image_handle* more = nullptr;
            ok(heif_context_encode_image(context, image, encoder, options, &more), "more");
            if (more) heif_image_handle_release(more);
        }
        // The handle only refers to a picture that the context owns, so it can be released before
        // the context is written.
        heif_image_handle_release(handle);
        heif_writer writer;
        writer.writer_api_version = 1;
        writer.write = append;
        ok(heif_context_write(context, &writer, &out), "write");
    }
    heif_encoding_options_free(options);
    if (nclx) heif_nclx_color_profile_free(nclx);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return out;
}

// Decodes the primary picture and copies its pixels and metadata out. `*out` is replaced only
// after the decoding has succeeded; on failure it keeps what it held, and ok() has recorded which
// step failed.
bool read_heif(const std::string& path, coded_picture* out) {
    bytes data = read_file(path);
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    // The context reads from `data` in place, so the vector must stay alive and unchanged until
    // heif_context_free below.
    bool good = ok(heif_context_read_from_memory_without_copy(context, data.data(), data.size(),
                                                              nullptr),
                   "read") &&
                ok(heif_context_get_primary_image_handle(context, &handle), "primary");
    if (good) {
        const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
        good = ok(heif_decode_image(handle, &image, heif_colorspace_RGB,
                                    alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                                    nullptr),
                  "decode");
        if (good) {
            *out = coded_picture();
            out->channels = alpha ? 4 : 3;
            out->width = (uint32_t)heif_image_get_width(image, heif_channel_interleaved);
            out->height = (uint32_t)heif_image_get_height(image, heif_channel_interleaved);
            // This is the depth stored in the file, while the samples are asked for in 8 bits: a
            // 10-bit file gives bit_depth 10 beside 8-bit samples.
            out->bit_depth = heif_image_handle_get_luma_bits_per_pixel(handle);
            int stride = 0;
            const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
            const size_t row = (size_t)out->width * out->channels;
            // Rows are copied one at a time to leave out the padding between `row` and `stride`,
            // so `samples` ends up tightly packed.
            for (uint32_t y = 0; y < out->height; ++y)
                out->samples.insert(out->samples.end(), plane + (size_t)y * stride,
                                    plane + (size_t)y * stride + row);
            size_t icc = heif_image_handle_get_raw_color_profile_size(handle);
            if (icc) {
                out->meta.icc.resize(icc);
                heif_image_handle_get_raw_color_profile(handle, out->meta.icc.data());
            }
            // Up to 8 metadata blocks are looked at. As assign replaces the old content, the last
            // block of a kind is the one that counts.
            heif_item_id ids[8];
            int n = heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids, 8);
            for (int i = 0; i < n; ++i) {
                std::string type = heif_image_handle_get_metadata_type(handle, ids[i]);
                bytes block(heif_image_handle_get_metadata_size(handle, ids[i]));
                heif_image_handle_get_metadata(handle, ids[i], block.data());
                if (type == "Exif" && block.size() >= 4) {
                    size_t offset = (size_t)block[0] << 24 | block[1] << 16 | block[2] << 8 | block[3];
                    // The offset counts from behind its own four bytes. With 00 00 00 06 followed
                    // by "Exif" and two zeros, the copy starts at 4 + 6 = 10, where the TIFF
                    // header begins. An offset beyond the block leaves the EXIF empty.
                    if (offset + 4 <= block.size())
                        out->meta.exif.assign(block.begin() + 4 + (long)offset, block.end());
                } else if (type == "mime") {
                    out->meta.xmp.assign(block.begin(), block.end());
                }
            }
        }
    }
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(context);
    return good;
}

// Does not go through ok(): a file without an nclx box is a valid answer here, not a test failure.
// When the result is false, `*primaries` and `*transfer` are left as they were.
bool heif_code_points(const std::string& path, uint8_t* primaries, uint8_t* transfer) {
    bytes data = read_file(path);
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    bool found = false;
    if (heif_context_read_from_memory_without_copy(context, data.data(), data.size(), nullptr)
                .code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
        heif_color_profile_nclx* nclx = nullptr;
        if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok && nclx) {
            *primaries = (uint8_t)nclx->color_primaries;
            *transfer = (uint8_t)nclx->transfer_characteristics;
            found = true;
        }
        if (nclx) heif_nclx_color_profile_free(nclx);
        heif_image_handle_release(handle);
    }
    heif_context_free(context);
    return found;
}

// Widens the pixels to R,G,B,A and then takes one of two ways: several frames go through the
// animation encoder and return early, without the metadata; a single picture is encoded to memory
// and wrapped in a container if it has a profile, EXIF or XMP.
bytes webp_bytes(const coded_picture& p, const webp_making& how) {
    const bool alpha = p.channels == 2 || p.channels == 4;
    bytes rgba((size_t)p.width * p.height * 4);
    for (size_t i = 0; i < (size_t)p.width * p.height; ++i) {
        const unsigned char* s = &p.samples[i * p.channels];
        rgba[4 * i] = s[0];
        rgba[4 * i + 1] = p.channels >= 3 ? s[1] : s[0];
        rgba[4 * i + 2] = p.channels >= 3 ? s[2] : s[0];
        rgba[4 * i + 3] = p.channels == 4 ? s[3] : p.channels == 2 ? s[1] : 255;
    }
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = how.lossless ? 1 : 0;
    // Without `exact` the encoder may change the colours under fully transparent pixels, and a
    // lossless file would not give back the samples put in.
    config.exact = how.lossless ? 1 : 0;
    config.quality = (float)how.quality;
    bytes out;
    if (how.frames > 1) {
        WebPAnimEncoderOptions options;
        WebPAnimEncoderOptionsInit(&options);
        WebPAnimEncoder* enc = WebPAnimEncoderNew((int)p.width, (int)p.height, &options);
        for (int f = 0; f < how.frames; ++f) {
            WebPPicture pic;
            WebPPictureInit(&pic);
            pic.width = (int)p.width;
            pic.height = (int)p.height;
            // Keeps the import in ARGB. The other mode converts to YUV with subsampled chroma,
            // which would lose colour before lossless coding starts.
            pic.use_argb = 1;
            bytes frame = rgba;
            // Frame 0 stays the picture itself, as it is combined with 0; frame 1 turns a sample
            // of 10 into 95. Each fourth byte is skipped so that the alpha is the same in all
            // frames.
            for (size_t i = 0; i < frame.size(); ++i)
                if (i % 4 != 3) frame[i] = (unsigned char)(frame[i] ^ (f * 0x55));
            WebPPictureImportRGBA(&pic, frame.data(), (int)p.width * 4);
            EXPECT_TRUE(WebPAnimEncoderAdd(enc, &pic, f * 100, &config));
            WebPPictureFree(&pic);
        }
        // An add without a picture gives the end time of the last frame: three frames start at 0,
        // 100 and 200 ms, and the animation ends at 300.
        WebPAnimEncoderAdd(enc, nullptr, how.frames * 100, nullptr);
        WebPData whole = {nullptr, 0};
        EXPECT_TRUE(WebPAnimEncoderAssemble(enc, &whole));
        out.assign(whole.bytes, whole.bytes + whole.size);
        WebPDataClear(&whole);
        WebPAnimEncoderDelete(enc);
        return out;
    }
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = (int)p.width;
    pic.height = (int)p.height;
    pic.use_argb = 1;
    // The RGBX import ignores the fourth byte, so a picture without alpha is encoded as one that
    // has none, not as one that is opaque throughout.
    if (alpha) WebPPictureImportRGBA(&pic, rgba.data(), (int)p.width * 4);
    else WebPPictureImportRGBX(&pic, rgba.data(), (int)p.width * 4);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    EXPECT_TRUE(WebPEncode(&config, &pic));
    WebPPictureFree(&pic);
    const coded_meta& m = p.meta;
    if (m.icc.empty() && m.exif.empty() && m.xmp.empty()) {
        out.assign(writer.mem, writer.mem + writer.size);
    } else {
        WebPMux* mux = WebPMuxNew();
        WebPData image = {writer.mem, writer.size};
        // The final 1 makes the mux copy the data, here and for the chunks below. Chunk names have
        // exactly four characters, hence the space at the end of "XMP ".
        WebPMuxSetImage(mux, &image, 1);
        WebPData icc = {m.icc.data(), m.icc.size()}, exif = {m.exif.data(), m.exif.size()};
        WebPData xmp = {reinterpret_cast<const uint8_t*>(m.xmp.data()), m.xmp.size()};
        if (!m.icc.empty()) WebPMuxSetChunk(mux, "ICCP", &icc, 1);
        if (!m.exif.empty()) WebPMuxSetChunk(mux, "EXIF", &exif, 1);
        if (!m.xmp.empty()) WebPMuxSetChunk(mux, "XMP ", &xmp, 1);
        WebPData whole = {nullptr, 0};
        EXPECT_EQ(WebPMuxAssemble(mux, &whole), WEBP_MUX_OK);
        out.assign(whole.bytes, whole.bytes + whole.size);
        WebPDataClear(&whole);
        WebPMuxDelete(mux);
    }
    WebPMemoryWriterClear(&writer);
    return out;
}

// Reads size, chunks and first frame. `*out` is reset as soon as the header is accepted, so a
// false result after that point can leave it partly filled.
bool read_webp(const std::string& path, coded_picture* out, bool* lossless) {
    bytes data = read_file(path);
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(data.data(), data.size(), &f) != VP8_STATUS_OK) {
        ADD_FAILURE() << path << ": not a WebP";
        return false;
    }
    *out = coded_picture();
    out->width = (uint32_t)f.width;
    out->height = (uint32_t)f.height;
    out->channels = f.has_alpha ? 4 : 3;
    // Format 2 is lossless; a lossy, mixed or undefined format reads as false.
    if (lossless) *lossless = f.format == 2;
    WebPData whole = {data.data(), data.size()};
    WebPDemuxer* demux = WebPDemux(&whole);
    if (!demux) return false;
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk))
        out->meta.icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk))
        out->meta.exif.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    if (WebPDemuxGetChunk(demux, "XMP ", 1, &chunk))
        out->meta.xmp.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
    WebPIterator frame;
    // Frames are counted from 1, and a still picture is a file with one frame.
    bool good = WebPDemuxGetFrame(demux, 1, &frame) != 0;
    if (good) {
        out->samples.resize((size_t)out->width * out->height * out->channels);
        const size_t stride = (size_t)out->width * out->channels;
        good = (f.has_alpha ? WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size,
                                                 out->samples.data(), out->samples.size(), (int)stride)
                            : WebPDecodeRGBInto(frame.fragment.bytes, frame.fragment.size,
                                                out->samples.data(), out->samples.size(),
                                                (int)stride)) != nullptr;
        WebPDemuxReleaseIterator(&frame);
    }
    WebPDemuxDelete(demux);
    return good;
}

// Averages the squared differences over the samples. Sizes that differ, or no samples, give 0, and
// equal pictures give 99 in place of infinity, so a test can compare with a lower bound in each
// case. If all samples are off by 1, the result is 10 * log10(65025), about 48.1 dB.
double psnr(const coded_picture& a, const coded_picture& b) {
    if (a.samples.size() != b.samples.size() || a.samples.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        double d = (double)a.samples[i] - b.samples[i];
        sum += d * d;
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * (double)a.samples.size() / sum);
}

}  // namespace tool_test
