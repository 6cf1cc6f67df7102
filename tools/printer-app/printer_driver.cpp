// SPDX-License-Identifier: Apache-2.0
// The zel_ipp driver. A page arrives row by row from PAPPL (a PWG or Apple
// raster streamed from the client) or from the document filters (a photo
// placed on the page); 8-bit sRGB and sGray pages are pushed through the
// library's band stream as zel-raster does (tools/cups: the same page kinds,
// header checks and memory plan), every other page is copied. The pages are
// written as PWG raster to the upstream device, which sends the job to the
// real printer only once it is whole.
#include "printer_driver.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <cups/raster.h>

#include "../cups/page_budget.h"
#include "../cups/raster_page.h"
#include "test_page.h"
#include "upstream_device.h"
#include "web_ui.h"
#include "zel.h"

namespace zel_printer {

namespace {

// The state of one raster job between the callbacks.
struct raster_job {
    // The job's state lives from raster_start_job, which allocates it and hangs it on the job, to
    // raster_end_job, which deletes it. The callbacks between them find it through job_state.
    pappl_device_t* device = nullptr;
    cups_raster_t* out = nullptr;
    bool enhance = true;
    // Nothing clears this within a job: once it is set, raster_start_page and raster_write_line
    // turn back at once, and raster_end_job drops the document instead of delivering it.
    bool failed = false;
    std::string failure;
    // The page being written.
    cups_page_header2_t header;
    zel_raster::page_kind kind = zel_raster::page_other;
    // Open while a page is being enhanced, null for a page that is copied. raster_write_line and
    // raster_end_page choose their path by this pointer, so it has to be null again before the
    // next page starts.
    ZEL_STREAM* stream = nullptr;
    // Buffers of one row each, sized in raster_start_page. The stream works in three bytes a
    // pixel, gray pages included: a row 2480 pixels wide takes 7440 bytes in rgb_in and in
    // rgb_out, and 2480 in gray_out when the page is gray.
    std::vector<unsigned char> rgb_in, rgb_out, gray_out;
    // Rows taken from the caller and rows written to the raster, both counted from 0 on each page.
    // On an enhanced page written may lag behind received, as the stream can hold rows back; the
    // page is whole when both reach cupsHeight.
    uint32_t received = 0, written = 0;
    // The greatest cupsBytesPerLine of the job's earlier pages, not reset between pages, as
    // plan_page takes it into account.
    uint64_t longest_line = 0;
    unsigned pages = 0, enhanced_pages = 0;
    std::chrono::steady_clock::time_point page_start;
};

// Null before raster_start_job has succeeded and after raster_end_job, so the callers test the
// result first.
raster_job* job_state(pappl_job_t* job) { return static_cast<raster_job*>(papplJobGetData(job)); }

// The raster writer calls this with the context given to cupsRasterOpenIO, which is the device.
// The result of papplDeviceWrite goes back unchanged, so that a write that fails reaches the
// raster calls, whose results are checked.
ssize_t write_to_device(void* context, unsigned char* buffer, size_t bytes) {
    return papplDeviceWrite(static_cast<pappl_device_t*>(context), buffer, bytes);
}

// Only the first failure is logged and shown to the client. Later ones are mostly its consequences
// and would hide the cause.
void fail(pappl_job_t* job, raster_job* state, const std::string& message) {
    if (!state->failed) {
        state->failed = true;
        state->failure = message;
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
        papplJobSetMessage(job, "%s", message.c_str());
    }
}

bool write_row(pappl_job_t* job, raster_job* state, const unsigned char* row, unsigned page) {
    const unsigned line = state->header.cupsBytesPerLine;
    // The raster calls return the bytes they took, so anything but a full line is a failure. The
    // cast is there because the libcups call takes a pointer to non-const data.
    if (cupsRasterWritePixels(state->out, const_cast<unsigned char*>(row), line) != line) {
        fail(job, state, "Unable to write row " + std::to_string(state->written) + " of page " + std::to_string(page));
        return false;
    }
    // Raised only after the write has succeeded, so the message above names the failing row,
    // counted from 0, and callers can compare the count before and after to see whether anything
    // moved.
    ++state->written;
    return true;
}

// Writes every row the stream has finished.
bool take_rows(pappl_job_t* job, raster_job* state, unsigned page, int* last_status) {
    // Returning true means no error, not that a row was written: the stream may have had none
    // ready. The callers compare state->written before and after to tell the two apart.
    const bool gray = state->kind == zel_raster::page_gray;
    const uint32_t width = state->header.cupsWidth;
    for (;;) {
        uint32_t taken = 0;
        // rgb_out holds a single row, so rows are asked for one at a time and each is written
        // before the next take overwrites it.
        const int status = ZEL_stream_take(state->stream, state->rgb_out.data(), (ptrdiff_t)state->rgb_out.size(), 1,
                                           &taken);
        *last_status = status;
        if (status < 0) {
            fail(job, state, std::string("Enhancing page ") + std::to_string(page) + " failed (" + zel_raster::stream_status_name(status) + ")");
            return false;
        }
        if (taken == 1) {
            const unsigned char* row = state->rgb_out.data();
            if (gray) {
                // The input row had its gray value in all three channels; on the way back the
                // middle byte of each pixel stands for the gray. Pixel 2, for instance, comes from
                // byte 3 * 2 + 1 = 7.
                for (uint32_t x = 0; x < width; ++x) state->gray_out[x] = state->rgb_out[3 * (size_t)x + 1];
                row = state->gray_out.data();
            }
            if (!write_row(job, state, row, page)) return false;
        }
        // The row just taken is written before the status is looked at, so a final row that comes
        // with a status other than ZEL_STREAM_OK is not lost.
        if (status != ZEL_STREAM_OK || taken == 0) return true;
    }
}

// Clearing the pointer lets both raster_end_page and raster_end_job call this: the second call
// finds nothing to close.
void close_stream(raster_job* state) {
    if (state->stream) ZEL_stream_close(state->stream);
    state->stream = nullptr;
}

bool refuse_file(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
    (void)options;
    (void)device;
    papplJobSetMessage(job, "Unknown document format: send PDF, JPEG, PNG, PWG raster or Apple raster (URF).");
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "A document of no known format (%s) is not printed.",
                papplJobGetFormat(job) ? papplJobGetFormat(job) : "unknown");
    return false;
}

void identify(pappl_printer_t* printer, pappl_identify_actions_t actions, const char* message) {
    (void)actions;
    papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Identify-Printer: %s", message ? message : "(no message)");
}

void delete_printer(pappl_printer_t* printer, pappl_pr_driver_data_t* data) {
    (void)printer;
    printer_extension* extension = static_cast<printer_extension*>(data->extension);
    // The extension owns its own copy of the attributes, made at the end of driver_callback, so
    // both are freed here.
    if (extension) ippDelete(extension->attributes);
    delete extension;
    data->extension = nullptr;
}

bool printer_status(pappl_printer_t* printer) {
    (void)printer;
    return true;
}

// Fills a media entry from a PWG size name, with the driver's margins.
bool set_media(pappl_media_col_t* media, const char* name, int margin) {
    // A name libcups does not know gives false and leaves the entry untouched. Sizes are in
    // hundredths of a millimetre, like the margin: A4 becomes 21000 by 29700.
    pwg_media_t* pwg = pwgMediaForPWG(name);
    if (!pwg) return false;
    std::memset(media, 0, sizeof *media);
    std::snprintf(media->size_name, sizeof media->size_name, "%s", pwg->pwg);
    media->size_width = pwg->width;
    media->size_length = pwg->length;
    media->left_margin = media->right_margin = media->top_margin = media->bottom_margin = margin;
    std::snprintf(media->source, sizeof media->source, "main");
    std::snprintf(media->type, sizeof media->type, "stationery");
    return true;
}

}  // namespace

// Read in driver_callback while a printer's attributes are put together, so a change has no effect
// on attributes already made.
bool cups_job_options = false;

bool enhance_wanted(pappl_job_t* job, const pappl_pr_options_t* options) {
    // The test page is half enhanced already.
    if (is_test_page(job)) return false;
    const char* value = cupsGetOption("zel-enhance", options->num_vendor, options->vendor);
    // The job's own value wins over the printer's default. Only "off", in upper or lower case,
    // turns enhancement off; any other value counts as on.
    if (value) return strcasecmp(value, "off") != 0;
    // PAPPL 1.3 gives a job the vendor options it carries, not the printer's
    // defaults: the default set with Set-Printer-Attributes (the modify
    // sub-command, the web page) is in the driver's attributes.
    bool wanted = true;
    ipp_t* attributes = papplPrinterGetDriverAttributes(papplJobGetPrinter(job));
    if (ipp_attribute_t* fallback = ippFindAttribute(attributes, "zel-enhance-default", IPP_TAG_ZERO)) {
        // The text belongs to the attributes, so it has to be compared before ippDelete below. A
        // default that is missing or has no text leaves enhancement on.
        const char* text = ippGetString(fallback, 0, nullptr);
        wanted = !text || strcasecmp(text, "off") != 0;
    }
    ippDelete(attributes);
    return wanted;
}

void create_printer(pappl_printer_t* printer, void* data) {
    (void)data;
    pappl_supply_t supply;
    std::memset(&supply, 0, sizeof supply);
    supply.color = PAPPL_SUPPLY_COLOR_NO_COLOR;
    std::snprintf(supply.description, sizeof supply.description, "The real printer's supplies");
    supply.is_consumed = true;
    supply.level = -1;  // unknown here: the real printer reports them
    supply.type = PAPPL_SUPPLY_TYPE_OTHER;
    papplPrinterSetSupplies(printer, 1, &supply);
    // PAPPL 1.3.1 makes the driver's attributes before the printer's own
    // job-k-octets-supported, from which it takes jpeg- and
    // pdf-k-octets-supported: made once more now, they are that range, not 0-0.
    pappl_pr_driver_data_t driver;
    papplPrinterGetDriverData(printer, &driver);
    const printer_extension* extension = static_cast<const printer_extension*>(driver.extension);
    // The driver data goes back as it was read, with the attributes the extension has kept since
    // driver_callback; they have to be passed again because this call builds the driver's
    // attributes anew. A failure is only logged, and the printer stays.
    if (!papplPrinterSetDriverData(printer, &driver, extension ? extension->attributes : nullptr))
        papplLogPrinter(printer, PAPPL_LOGLEVEL_WARN, "The printer's size limits could not be set.");
}

bool driver_callback(pappl_system_t* system, const char* driver_name, const char* device_uri,
                     const char* device_id, pappl_pr_driver_data_t* data, ipp_t** attrs, void* context) {
    (void)device_id;
    (void)context;
    if (std::strcmp(driver_name, kDriverName)) return false;

    // What the real printer supports, when it answers; A4 and Letter, 300
    // and 600 dpi, sRGB and sGray otherwise.
    upstream_caps caps;
    const bool asked = device_uri && query_upstream(device_uri, 5000, &caps);
    if (!asked) {
        caps.media = {"iso_a4_210x297mm", "na_letter_8.5x11in"};
        caps.resolutions = {300, 600};
    }
    // A printer may answer and still name no size or no resolution; the rest of the setup needs at
    // least one of each, as x_resolution[0] and media[0] are read below.
    if (caps.media.empty()) caps.media = {"iso_a4_210x297mm", "na_letter_8.5x11in"};
    if (caps.resolutions.empty()) caps.resolutions = {300, 600};

    // Every page the app makes goes as PWG or Apple raster: a printer that
    // takes neither is not one the app can print to.
    if (asked && !caps.pwg && !caps.urf) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR,
                 "The printer at %s takes neither PWG raster nor Apple raster (image/urf): the app cannot print to it.",
                 device_uri);
        return false;
    }
    // Made after the last check that can turn the printer down: from here on the callback
    // succeeds, so the extension always ends up in data, where delete_printer finds it.
    printer_extension* extension = new (std::nothrow) printer_extension;
    if (!extension) return false;
    extension->upstream_pdf = asked && caps.pdf;
    // Apple raster is chosen only when the printer has answered and takes no PWG raster. A printer
    // that did not answer gets PWG raster, and is taken on without its abilities being known.
    extension->upstream_urf = asked && !caps.pwg && caps.urf;
    data->extension = extension;
    data->delete_cb = delete_printer;
    data->identify_cb = identify;
    data->printfile_cb = refuse_file;
    data->rendjob_cb = raster_end_job;
    data->rendpage_cb = raster_end_page;
    data->rstartjob_cb = raster_start_job;
    data->rstartpage_cb = raster_start_page;
    data->rwriteline_cb = raster_write_line;
    data->status_cb = printer_status;
    data->testpage_cb = make_test_page;
    if (!printer_icons(data->icons)) papplLog(system, PAPPL_LOGLEVEL_WARN, "The printer's icons could not be made.");
    data->format = kDriverFormat;

    std::snprintf(data->make_and_model, sizeof data->make_and_model, "%s%s",
                  caps.make_and_model.empty() ? "IPP printer" : caps.make_and_model.c_str(), " (zel enhanced)");
    data->ppm = 10;
    // A color speed of 0 is how PAPPL is told that a printer has no color.
    data->ppm_color = caps.color ? 10 : 0;
    data->kind = PAPPL_KIND_DOCUMENT | PAPPL_KIND_PHOTO;
    // Pictures: a landscape picture is turned on a portrait page (placement.h).
    data->orient_default = IPP_ORIENT_NONE;
    data->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME;
    if (caps.color) data->color_supported |= PAPPL_COLOR_MODE_COLOR;
    data->color_default = PAPPL_COLOR_MODE_AUTO;
    data->content_default = PAPPL_CONTENT_AUTO;
    data->quality_default = IPP_QUALITY_NORMAL;
    data->scaling_default = PAPPL_SCALING_AUTO;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_SGRAY_8 | (caps.color ? PAPPL_PWG_RASTER_TYPE_SRGB_8 : 0);
    data->force_raster_type = PAPPL_PWG_RASTER_TYPE_NONE;
    data->duplex = PAPPL_DUPLEX_NONE;
    data->sides_supported = PAPPL_SIDES_ONE_SIDED;
    data->sides_default = PAPPL_SIDES_ONE_SIDED;
    data->finishings = PAPPL_FINISHINGS_NONE;

    data->num_resolution = 0;
    for (int dpi : caps.resolutions) {
        // Resolutions past PAPPL's limit are dropped in the order the printer lists them.
        if (data->num_resolution >= PAPPL_MAX_RESOLUTION) break;
        data->x_resolution[data->num_resolution] = data->y_resolution[data->num_resolution] = dpi;
        ++data->num_resolution;
    }
    data->x_default = data->y_default = data->x_resolution[0];
    // 300 dpi is preferred wherever it is listed, otherwise the first one stays: 600 and 300 give
    // 300, while 600 and 1200 give 600.
    for (int i = 0; i < data->num_resolution; ++i)
        if (data->x_resolution[i] == 300) data->x_default = data->y_default = 300;

    const int margin = 423;  // 1/6 inch, in hundredths of millimetres
    // Borderless media where the real printer prints without margins.
    data->borderless = caps.borderless;
    data->left_right = margin;
    data->bottom_top = margin;
    data->num_media = 0;
    // The names are libcups's own (its table of sizes), which live as long as the program.
    for (const std::string& name : caps.media) {
        if (data->num_media >= PAPPL_MAX_MEDIA) break;
        pwg_media_t* pwg = pwgMediaForPWG(name.c_str());
        // Sizes unknown to libcups are passed over without using up an entry. If none is left, A4
        // is put in below, so media[0] is there for the default.
        if (!pwg) continue;
        data->media[data->num_media++] = pwg->pwg;
    }
    if (data->num_media == 0) data->media[data->num_media++] = "iso_a4_210x297mm";
    // The first size is the default until the loop finds A4 in the list, which then replaces it.
    set_media(&data->media_default, data->media[0], margin);
    for (int i = 0; i < data->num_media; ++i)
        if (!std::strcmp(data->media[i], "iso_a4_210x297mm")) set_media(&data->media_default, data->media[i], margin);
    data->num_source = 1;
    data->source[0] = "main";
    data->media_ready[0] = data->media_default;
    data->num_type = 1;
    data->type[0] = "stationery";
    // The supplies page answers (printer-supply-info-uri points to it); the
    // levels are the real printer's, which it shows itself (create_printer).
    data->has_supplies = true;
    data->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
    data->identify_default = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
    data->num_vendor = 1;
    // The same name has to stand here, in the -supported and -default attributes below, and in
    // enhance_wanted, which looks for it among the job's vendor options.
    data->vendor[0] = "zel-enhance";

    // What PAPPL does not add by itself: the switch and its default, and the
    // attributes an IPP Everywhere client looks for.
    ipp_t* extra = ippNew();
    static const char* const on_off[] = {"on", "off"};
    ippAddStrings(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "zel-enhance-supported", 2, nullptr, on_off);
    ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "zel-enhance-default", nullptr, "on");
    if (cups_job_options) {
        // CUPS 2.4 sends a driverless queue's job options on to the printer
        // only when the printer names them mandatory (and then requires them
        // of every job it takes: see docs/printer-app.md).
        static const char* const mandatory[] = {"zel-enhance", "print-scaling"};
        ippAddStrings(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-mandatory-job-attributes", 2, nullptr,
                      mandatory);
    }
    ippAddBoolean(extra, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
    static const char* const overrides[] = {"document-number", "pages"};
    ippAddStrings(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "overrides-supported", 2, nullptr, overrides);
    ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr, "auto");
    ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr, "auto");
    ippAddString(extra, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "pwg-raster-document-sheet-back", nullptr, "normal");
    extension->attributes = ippNew();
    // PAPPL receives extra through attrs, while the extension keeps this copy for create_printer
    // to hand over again. The 0 asks for a full copy, not one that refers to the values in extra,
    // so each can be deleted on its own.
    ippCopyAttributes(extension->attributes, extra, 0, nullptr, nullptr);
    *attrs = extra;
    return true;
}

bool raster_start_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
    return raster_start_job(job, options, device, enhance_wanted(job, options));
}

bool raster_start_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, bool enhance) {
    (void)options;
    // The state belongs to this function until papplJobSetData below, so each failure before that
    // deletes it, and the job never carries a half-made state.
    raster_job* state = new (std::nothrow) raster_job;
    if (!state) {
        papplJobSetMessage(job, "Out of memory for the job.");
        return false;
    }
    state->device = device;
    state->enhance = enhance;
    // PWG raster, or Apple raster for a printer that takes only that.
    pappl_pr_driver_data_t driver;
    papplPrinterGetDriverData(papplJobGetPrinter(job), &driver);
    const printer_extension* extension = static_cast<const printer_extension*>(driver.extension);
    const bool urf = extension && extension->upstream_urf;
    // The device's document has to be begun before the raster is opened, because the raster writer
    // sends its output through the device. Once it has begun, a failure must also drop it, as the
    // next check does.
    if (!upstream_begin(device, job, urf ? "image/urf" : "image/pwg-raster")) {
        delete state;
        return false;
    }
    state->out = cupsRasterOpenIO(write_to_device, device, urf ? CUPS_RASTER_WRITE_APPLE : CUPS_RASTER_WRITE_PWG);
    if (!state->out) {
        papplJobSetMessage(job, "Unable to start the raster for the printer.");
        upstream_drop(device, job);
        delete state;
        return false;
    }
    papplJobSetData(job, state);
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "zel-enhance=%s", state->enhance ? "on" : "off");
    return true;
}

bool raster_start_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page) {
    (void)device;
    raster_job* state = job_state(job);
    if (!state || state->failed) return false;
    // Copied, because the later callbacks take the page's size and line length from the state and
    // not from the options they are given.
    state->header = options->header;
    state->received = state->written = 0;
    state->page_start = std::chrono::steady_clock::now();
    ++state->pages;
    char fault[256];
    // Checked before anything of the page is written, since the row sizes and the buffers below
    // are computed from these fields.
    if (zel_raster::header_fault(&state->header, fault, sizeof fault)) {
        fail(job, state, "Page " + std::to_string(page) + ": " + fault);
        return false;
    }
    // The header has to precede the page's rows in the raster. It is the same for a page enhanced
    // or copied, as enhancement keeps the width, height and pixel format.
    if (!cupsRasterWriteHeader2(state->out, &state->header)) {
        fail(job, state, "Unable to write the header of page " + std::to_string(page));
        return false;
    }
    // With enhancement off the page counts as page_other whatever its format, but it still goes
    // through plan_page, which may refuse it.
    const zel_raster::page_kind kind = state->enhance ? zel_raster::classify_page(&state->header) : zel_raster::page_other;
    const zel_raster::page_plan plan =
        zel_raster::plan_page(&state->header, kind, zel_raster::default_budget, state->longest_line);
    // Raised after plan_page, which therefore sees the longest line of the pages before this one.
    if (state->header.cupsBytesPerLine > state->longest_line) state->longest_line = state->header.cupsBytesPerLine;
    char description[160];
    zel_raster::describe_page(&state->header, description, sizeof description);
    // The page counts as copied until the stream is open; a stream that cannot be opened leaves it
    // so, with a warning, and does not fail the job.
    state->kind = zel_raster::page_other;
    if (plan.action == zel_raster::action_refuse) {
        fail(job, state, "Page " + std::to_string(page) + " (" + description + ") does not fit the memory budget");
        return false;
    }
    if (plan.action == zel_raster::action_enhance) {
        BITMAPINFOHEADER bitmap;
        const int opened = zel_raster::page_bitmap(&state->header, &bitmap) ? ZEL_stream_open(&bitmap, &state->stream)
                                                                            : ZEL_STREAM_E_FORMAT;
        if (opened == ZEL_STREAM_OK) {
            const size_t width = state->header.cupsWidth;
            state->kind = plan.kind;
            state->rgb_in.assign(3 * width, 0);
            state->rgb_out.assign(3 * width, 0);
            state->gray_out.assign(plan.kind == zel_raster::page_gray ? width : 0, 0);
        } else {
            papplLogJob(job, PAPPL_LOGLEVEL_WARN, "Page %u cannot be enhanced (%s); it is sent unchanged.", page,
                        zel_raster::stream_status_name(opened));
        }
    } else if (plan.over_budget || plan.rejected) {
        papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Page %u (%s) is sent unchanged: %s.", page, description,
                    plan.over_budget ? "its enhancement does not fit the memory budget" : "the library does not take it");
    }
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Page %u (%s): %s.", page, description,
                state->stream ? "enhanced" : "sent unchanged");
    return true;
}

bool raster_write_line(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned y,
                       const unsigned char* line) {
    (void)options;
    (void)device;
    (void)y;
    raster_job* state = job_state(job);
    if (!state || state->failed) return false;
    const uint32_t height = state->header.cupsHeight;
    // Extra rows are swallowed with success, so a caller that sends too many does not fail the
    // job. Passing them on would write more rows than the header announces.
    if (state->received >= height) return true;  // rows past the page are not the page's
    ++state->received;
    if (!state->stream) return write_row(job, state, line, state->pages);

    const uint32_t width = state->header.cupsWidth;
    if (state->kind == zel_raster::page_gray) {
        // The stream takes three bytes a pixel, so the gray value is repeated: a gray 90 goes in
        // as 90, 90, 90. take_rows makes one byte of it again.
        for (uint32_t x = 0; x < width; ++x)
            state->rgb_in[3 * (size_t)x] = state->rgb_in[3 * (size_t)x + 1] = state->rgb_in[3 * (size_t)x + 2] = line[x];
    } else {
        std::memcpy(state->rgb_in.data(), line, 3 * (size_t)width);
    }
    // The stream may refuse a row until finished ones are taken out. So the row is offered, all
    // finished rows are written, and the same row is offered again until it is accepted.
    for (;;) {
        uint32_t accepted = 0;
        const int status = ZEL_stream_push(state->stream, state->rgb_in.data(), (ptrdiff_t)state->rgb_in.size(), 1, &accepted);
        if (status < 0) {
            fail(job, state, "Enhancing row " + std::to_string(state->received - 1) + " of page " + std::to_string(state->pages) + " failed (" + zel_raster::stream_status_name(status) + ")");
            return false;
        }
        const uint32_t before = state->written;
        int last = 0;
        if (!take_rows(job, state, state->pages, &last)) return false;
        if (accepted == 1) return true;
        // Neither a row in nor a row out means that another round would change nothing, and the
        // loop would not end. With 10 rows written before, an 11th is reason enough to try again.
        if (state->written == before) {
            fail(job, state, "Enhancing page " + std::to_string(state->pages) + " stalled");
            return false;
        }
    }
}

bool raster_end_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page) {
    (void)options;
    (void)device;
    raster_job* state = job_state(job);
    if (!state) return false;
    const uint32_t height = state->header.cupsHeight;
    // A canceled job may stop in the middle of a page, so its missing rows are not reported as a
    // failure here.
    if (!state->failed && state->received < height && !papplJobIsCanceled(job))
        fail(job, state, "Page " + std::to_string(page) + " ends after " + std::to_string(state->received) + " of its " + std::to_string(height) + " rows");
    if (!state->failed && state->stream) {
        int last = ZEL_STREAM_OK;
        // All the input is in, but the stream may still hold finished rows. If 3490 of 3508 rows
        // were written by the last push, this takes the other 18; a round that writes nothing ends
        // the page as stalled.
        while (!state->failed && state->written < height) {
            const uint32_t before = state->written;
            if (!take_rows(job, state, page, &last)) break;
            if (state->written == before) {
                fail(job, state, "Enhancing page " + std::to_string(page) + " stalled at row " + std::to_string(before));
                break;
            }
        }
    }
    // Noted before close_stream, which clears the pointer.
    const bool enhanced = state->stream != nullptr;
    close_stream(state);
    if (state->failed || papplJobIsCanceled(job)) return false;
    // A raster page with fewer rows than its header says would have the reader take the next
    // page's data for the missing rows, so a short page fails the whole job.
    if (state->written != height) {
        fail(job, state, "Page " + std::to_string(page) + " was written short");
        return false;
    }
    if (enhanced) ++state->enhanced_pages;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - state->page_start).count();
    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Page %u (%ux%u) %s in %.0f ms.", page, state->header.cupsWidth,
                state->header.cupsHeight, enhanced ? "enhanced" : "sent unchanged", ms);
    return true;
}

bool raster_end_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
    (void)options;
    raster_job* state = job_state(job);
    if (!state) return false;
    // Closes the stream of a page that was started but never reached raster_end_page.
    close_stream(state);
    // Closed before the document is delivered or dropped, so that no write of the raster can come
    // after either.
    if (state->out) cupsRasterClose(state->out);
    state->out = nullptr;
    bool delivered = false;
    // The document is delivered whole or not at all: one failed page, a cancel or a job without
    // pages drops everything written so far.
    if (state->failed || papplJobIsCanceled(job) || state->pages == 0) {
        if (!state->failed && !papplJobIsCanceled(job)) papplJobSetMessage(job, "The job holds no page.");
        upstream_drop(device, job);
    } else {
        delivered = upstream_deliver(device, job);
        if (delivered)
            papplJobSetMessage(job, "Delivered: %u of %u pages enhanced.", state->enhanced_pages, state->pages);
    }
    // Taken off the job before it is deleted, so a later callback or raster_fail finds null and
    // not a freed state.
    papplJobSetData(job, nullptr);
    delete state;
    return delivered;
}

void raster_fail(pappl_job_t* job, const std::string& message) {
    raster_job* state = job_state(job);
    // Does nothing when no raster job is open. Otherwise the caller still has to call
    // raster_end_job, which drops the document and frees the state.
    if (state) fail(job, state, message);
}

}  // namespace zel_printer
