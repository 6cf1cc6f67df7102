// SPDX-License-Identifier: Apache-2.0
// zel-raster's page path: a raster from bytes through the filter's page loop
// (the header checks, the memory budget, the band stream or the copy) to an
// output held in memory. Whenever the loop reports success, the input must
// have been read to its end with every page whole, and the output must read
// back as a raster with the same page headers and every row.
//
// Byte 0 chooses the job: bit 0 turns enhancement off (zel-enhance=off),
// bits 1-3 pick the budget (9, 10, 12, 16, 24, 32, 48 or 64 MiB). The other
// bytes are the raster, in any of the forms libcups reads.
//
// A few bytes of compressed raster can stand for gigabytes of rows, all of
// which the loop would decode. So the input is first read once with libcups
// alone: an input whose pages hold more than 64 MiB of rows that are really
// there is skipped. The loop stops at a page whose line is longer than 8 MiB
// without reading a row of it (no budget up to 64 MiB copies such a page),
// and so does that reading.
//
// libcups itself, when it reads a compressed page header, reserves a line
// buffer of the declared length (up to 4 GiB) before the loop sees the header;
// the buffer is never touched for a page that is refused, so it costs address
// space, not memory.
//
// Seeds: small rasters from tests/cups/make_raster.cpp behind a settings byte,
// written by fuzz/raster_seeds.sh.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cups/raster.h>

#include "fuzz_input.h"
#include "page_budget.h"
#include "raster_job.h"
#include "raster_page.h"

using namespace zel_raster;

namespace {

constexpr uint64_t max_row_bytes = 64 * mebibyte;
constexpr uint64_t longest_line = 8 * mebibyte;
constexpr unsigned max_pages = 16;

struct memory_input {
    const uint8_t* data;
    size_t size;
    size_t at;
    bool at_end;
};

ssize_t read_memory(void* context, unsigned char* buffer, size_t length) {
    memory_input* in = static_cast<memory_input*>(context);
    const size_t count = length < in->size - in->at ? length : in->size - in->at;
    if (count == 0) in->at_end = true;
    std::memcpy(buffer, in->data + in->at, count);
    in->at += count;
    return (ssize_t)count;
}

ssize_t write_memory(void* context, unsigned char* buffer, size_t length) {
    std::vector<uint8_t>* out = static_cast<std::vector<uint8_t>*>(context);
    out->insert(out->end(), buffer, buffer + length);
    return (ssize_t)length;
}

uint64_t stored_rows(const cups_page_header2_t& h) {
    return (uint64_t)h.cupsHeight * (color_order(&h) == CUPS_ORDER_PLANAR ? h.cupsNumColors : 1);
}

// What reading the raster with libcups alone finds.
struct scan_result {
    bool bounded;        // the rows present fit max_row_bytes, the pages max_pages
    bool whole;          // every page complete, and the raster ends where the input does
    std::vector<cups_page_header2_t> headers;  // the headers up to the first bad one
};

scan_result scan(const uint8_t* data, size_t size) {
    scan_result result = {true, false, {}};
    memory_input input = {data, size, 0, false};
    cups_raster_t* r = cupsRasterOpenIO(read_memory, &input, CUPS_RASTER_READ);
    if (!r) return result;
    std::vector<unsigned char> row;
    uint64_t decoded = 0;
    bool complete = true;
    cups_page_header2_t h;
    char fault[160];
    for (;;) {
        input.at_end = false;
        if (!cupsRasterReadHeader2(r, &h)) {
            result.whole = complete && input.at_end && !result.headers.empty();
            break;
        }
        if (result.headers.size() == max_pages) {
            result.bounded = false;
            break;
        }
        if (header_fault(&h, fault, (int)sizeof fault) || h.cupsBytesPerLine > longest_line) break;
        result.headers.push_back(h);
        row.resize(h.cupsBytesPerLine);
        const uint64_t rows = stored_rows(h);
        uint64_t y = 0;
        for (; y < rows; ++y) {
            if (decoded + h.cupsBytesPerLine > max_row_bytes) {
                result.bounded = false;
                break;
            }
            if (cupsRasterReadPixels(r, row.data(), h.cupsBytesPerLine) != h.cupsBytesPerLine) break;
            decoded += h.cupsBytesPerLine;
        }
        if (!result.bounded) break;
        if (y < rows) {
            complete = false;
            break;
        }
    }
    cupsRasterClose(r);
    return result;
}

// The output, read back: true when it holds `headers` and every row of them.
bool reads_back(const std::vector<uint8_t>& output, const std::vector<cups_page_header2_t>& headers) {
    memory_input input = {output.data(), output.size(), 0, false};
    cups_raster_t* r = cupsRasterOpenIO(read_memory, &input, CUPS_RASTER_READ);
    if (!r) return false;
    bool ok = true;
    size_t page = 0;
    cups_page_header2_t h;
    std::vector<unsigned char> row;
    while (ok && cupsRasterReadHeader2(r, &h)) {
        ok = page < headers.size() && std::memcmp(&h, &headers[page], sizeof h) == 0;
        row.resize(h.cupsBytesPerLine);
        for (uint64_t y = 0, rows = stored_rows(h); ok && y < rows; ++y)
            ok = cupsRasterReadPixels(r, row.data(), h.cupsBytesPerLine) == h.cupsBytesPerLine;
        ++page;
    }
    cupsRasterClose(r);
    return ok && page == headers.size();
}

}  // namespace

// Under AddressSanitizer an allocation above 1 GiB fails, as it does on a
// server without that much memory to promise, instead of ending the run:
// the sanitizer would otherwise map and poison shadow memory for every such
// line buffer (see the file comment). Without the sanitizer the buffer is
// reserved and left untouched, as in the filter.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint64_t budgets[8] = {9, 10, 12, 16, 24, 32, 48, 64};
    const job_settings settings = {(data[0] & 1) == 0, budgets[(data[0] >> 1) & 7] * mebibyte};
    const uint8_t* raster = data + 1;
    const size_t raster_size = size - 1;

    const scan_result found = scan(raster, raster_size);
    if (!found.bounded) return 0;

    memory_input input = {raster, raster_size, 0, false};
    std::vector<uint8_t> output;
    cups_raster_t* in = cupsRasterOpenIO(read_memory, &input, CUPS_RASTER_READ);
    cups_raster_t* out = in ? cupsRasterOpenIO(write_memory, &output, CUPS_RASTER_WRITE_COMPRESSED) : nullptr;
    int status = 1;
    if (in && out) {
        // The loop's messages are dropped unless asked for; the sanitizers
        // write to the descriptor, not through this stream.
        static FILE* const sink = std::getenv("ZEL_FUZZ_VERBOSE") ? nullptr : std::fopen("/dev/null", "w");
        FILE* const messages = stderr;
        if (sink) stderr = sink;
        const volatile std::sig_atomic_t canceled = 0;
        status = filter_pages(in, out, settings, &input.at_end, &canceled);
        stderr = messages;
    }
    if (out) cupsRasterClose(out);
    if (in) cupsRasterClose(in);

    if (status == 0) {
        ZF_CHECK(found.whole, "the loop succeeded on a raster that libcups does not read whole");
        ZF_CHECK(reads_back(output, found.headers), "the output does not read back with the input's pages");
    }
    return 0;
}
