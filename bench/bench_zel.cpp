// SPDX-License-Identifier: Apache-2.0
// Benchmarks of the library's entry points.
//
// Every case checks its result before anything is timed: the call succeeds,
// two calls give byte-identical output (the output is overwritten with a
// different byte between them; in place, a call into a separate buffer is the
// first of the two), the output differs from the input, the output
// header is the input's header block, nothing is written past the output
// buffers, the input is left unchanged and the call leaves no heap allocated.
// The second, untimed call runs under the counting allocator, which gives the
// peak heap and the number of allocations of one call.
//
// Counters: Mpix/s (pixels of the bitmap per second of CPU time), peak_heap
// (bytes, printed with 1024-based prefixes) and allocs (allocation calls of
// one call).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_images.h"
#include "common/isa.h"
#include "heap_counter.h"
#include "interface/interface.h"
#include "oracle/oracle.h"
#include "zel.h"

namespace {

using zb::pixel_format;

enum class call_kind {
    into_buffer,  // ZEL_img_proc_ex into a caller buffer reused across calls
    in_place,     // ZEL_img_proc_ex with the input buffers as output buffers
    allocating,   // ZEL_img_proc and ZEL_release_mem_proc
    copy_floor,   // memcpy of the bits: the floor that no enhancement can beat
};

enum class picture { synthetic, sample_photo };

struct bench_case {
    const char* name;
    pixel_format format;
    int32_t width;
    int32_t height;  // > 0: bottom-up
    picture source;
    call_kind call;
    // Either a fixed number of timed calls, for the cases whose setup and
    // checks cost as much as a call, or else a least time of timed calls.
    int iterations;
    double min_time;
};

// A4 at 600 dots per inch.
constexpr int32_t k_page_width = 4960;
constexpr int32_t k_page_height = 7016;

constexpr bench_case k_cases[] = {
    {"ex/bgr24/1000x1000", pixel_format::bgr24, 1000, 1000, picture::synthetic,
     call_kind::into_buffer, 0, 1.0},
    {"ex/photo_bgr24/600x400", pixel_format::bgr24, 600, 400, picture::sample_photo,
     call_kind::into_buffer, 0, 1.0},
    {"ex/page_bgr24/4960x7016", pixel_format::bgr24, k_page_width, k_page_height,
     picture::synthetic, call_kind::into_buffer, 5, 0.0},
    {"ex_in_place/page_bgr24/4960x7016", pixel_format::bgr24, k_page_width, k_page_height,
     picture::synthetic, call_kind::in_place, 5, 0.0},
    {"ex/page_rgb24/4960x7016", pixel_format::rgb24, k_page_width, k_page_height,
     picture::synthetic, call_kind::into_buffer, 5, 0.0},
    {"ex/page_bgrx32/4960x7016", pixel_format::bgrx32, k_page_width, k_page_height,
     picture::synthetic, call_kind::into_buffer, 5, 0.0},
    {"ex/page_bitfields32/4960x7016", pixel_format::bitfields32, k_page_width, k_page_height,
     picture::synthetic, call_kind::into_buffer, 5, 0.0},
    {"ex/page_bitfields565/4960x7016", pixel_format::bitfields565, k_page_width, k_page_height,
     picture::synthetic, call_kind::into_buffer, 5, 0.0},
    {"img_proc/bgr24/1000x1000", pixel_format::bgr24, 1000, 1000, picture::synthetic,
     call_kind::allocating, 0, 1.0},
    {"memcpy/page_bgr24/4960x7016", pixel_format::bgr24, k_page_width, k_page_height,
     picture::synthetic, call_kind::copy_floor, 20, 0.0},
};

constexpr size_t k_guard = 64;
constexpr unsigned char k_guard_byte = 0xA5;
constexpr unsigned char k_poison_byte = 0x5A;

const char* const k_sample_photo = ZEL_BENCH_SAMPLE_PHOTO;

std::string file_name(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Caller-owned output buffers, each followed by guard bytes.
struct output_buffers {
    std::vector<unsigned char> header;
    std::vector<unsigned char> bits;
    size_t header_size;
    size_t bits_size;

    output_buffers(size_t header_bytes, size_t bits_bytes)
        : header(header_bytes + k_guard, k_guard_byte),
          bits(bits_bytes + k_guard, k_guard_byte),
          header_size(header_bytes),
          bits_size(bits_bytes) {
        std::memset(bits.data(), 0, bits_size);  // faults the pages in before timing
    }
    BITMAPINFOHEADER* hdr() { return reinterpret_cast<BITMAPINFOHEADER*>(header.data()); }
    unsigned char* data() { return bits.data(); }
    void poison() {
        std::memset(header.data(), k_poison_byte, header_size);
        std::memset(bits.data(), k_poison_byte, bits_size);
    }
    bool guards_intact() const {
        for (size_t i = 0; i < k_guard; ++i) {
            if (header[header_size + i] != k_guard_byte || bits[bits_size + i] != k_guard_byte)
                return false;
        }
        return true;
    }
};

zb::bitmap make_input(const bench_case& c, std::string* label) {
    if (c.source == picture::sample_photo) {
        zb::bitmap photo;
        std::string why;
        if (zb::load_png_bgr24(k_sample_photo, &photo, &why)) {
            *label = file_name(k_sample_photo) + ", " + std::to_string(photo.width) + "x" +
                     std::to_string(photo.height);
            return photo;
        }
        *label = "synthetic stand-in: " + file_name(k_sample_photo) + " not decoded (" + why + ")";
        return zb::synthetic_photo(c.format, c.width, c.height);
    }
    *label = "synthetic photo-like";
    return zb::synthetic_photo(c.format, c.width, c.height);
}

uint64_t fingerprint(const std::vector<unsigned char>& v) { return zb::fingerprint(v.data(), v.size()); }

// The heap checks of one counted call; null when they pass. `least` is the
// number of allocations the call cannot do without (the result block of
// ZEL_img_proc): seeing fewer means the counter does not reach the library.
const char* heap_problem(const zb::heap_stats& heap, bool counted, long long least) {
    if (!counted) return nullptr;
    if (heap.retained_bytes != 0) return "the call left heap memory allocated";
    if (heap.allocations < least) return "too few allocations seen: the counter misses the library";
    return nullptr;
}

void report(benchmark::State& state, uint64_t pixels, const zb::heap_stats* heap) {
    state.counters["Mpix/s"] = benchmark::Counter(
        double(pixels) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    if (heap != nullptr) {
        state.counters["peak_heap"] = benchmark::Counter(
            double(heap->peak_bytes), benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
        state.counters["allocs"] = double(heap->allocations);
    }
}

// Checks an output against the first call's fingerprint and the input; null when all holds.
const char* output_problem(output_buffers& out, const zb::bitmap& in, uint64_t expected,
                           uint64_t input_print) {
    if (!out.guards_intact()) return "bytes were written past the output buffers";
    if (zb::fingerprint(out.data(), out.bits_size) != expected)
        return "two calls gave different output";
    if (std::memcmp(out.header.data(), in.header.data(), out.header_size) != 0)
        return "the output header is not the input's header block";
    if (fingerprint(in.bits) != input_print) return "the input bits were changed";
    return nullptr;
}

void run_into_buffer(benchmark::State& state, zb::bitmap& in, bool counted) {
    output_buffers out(in.header.size(), in.bits.size());
    const uint64_t input_print = fingerprint(in.bits);
    auto call = [&] { return ZEL_img_proc_ex(in.hdr(), in.bits.data(), out.hdr(), out.data()); };

    if (call() != 1) return state.SkipWithError("ZEL_img_proc_ex failed");
    const uint64_t first = zb::fingerprint(out.data(), out.bits_size);
    if (std::memcmp(out.data(), in.bits.data(), out.bits_size) == 0)
        return state.SkipWithError("the output equals the input: nothing was enhanced");
    out.poison();
    zb::heap_counter_arm();
    const int ok = call();
    const zb::heap_stats heap = zb::heap_counter_disarm();
    if (ok != 1) return state.SkipWithError("ZEL_img_proc_ex failed on the second call");
    if (const char* problem = output_problem(out, in, first, input_print))
        return state.SkipWithError(problem);
    if (const char* problem = heap_problem(heap, counted, 0)) return state.SkipWithError(problem);

    for (auto _ : state) {
        if (call() != 1) {
            state.SkipWithError("ZEL_img_proc_ex failed while timed");
            break;
        }
    }
    report(state, in.pixels(), counted ? &heap : nullptr);
}

void run_in_place(benchmark::State& state, zb::bitmap& in, bool counted) {
    // The reference: the same bitmap enhanced into a separate buffer.
    uint64_t reference;
    {
        const uint64_t input_print = fingerprint(in.bits);
        output_buffers out(in.header.size(), in.bits.size());
        if (ZEL_img_proc_ex(in.hdr(), in.bits.data(), out.hdr(), out.data()) != 1)
            return state.SkipWithError("ZEL_img_proc_ex failed");
        reference = zb::fingerprint(out.data(), out.bits_size);
        if (std::memcmp(out.data(), in.bits.data(), out.bits_size) == 0)
            return state.SkipWithError("the output equals the input: nothing was enhanced");
        if (const char* problem = output_problem(out, in, reference, input_print))
            return state.SkipWithError(problem);
    }

    std::vector<unsigned char> header = in.header;
    std::vector<unsigned char> bits = in.bits;
    auto* work_header = reinterpret_cast<BITMAPINFOHEADER*>(header.data());
    auto call = [&] { return ZEL_img_proc_ex(work_header, bits.data(), work_header, bits.data()); };

    zb::heap_counter_arm();
    const int ok = call();
    const zb::heap_stats heap = zb::heap_counter_disarm();
    if (ok != 1) return state.SkipWithError("ZEL_img_proc_ex failed in place");
    if (fingerprint(bits) != reference)
        return state.SkipWithError("the in-place output differs from the output into a separate buffer");
    if (header != in.header) return state.SkipWithError("the header was changed in place");
    if (const char* problem = heap_problem(heap, counted, 0)) return state.SkipWithError(problem);

    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(bits.data(), in.bits.data(), bits.size());
        state.ResumeTiming();
        if (call() != 1) {
            state.SkipWithError("ZEL_img_proc_ex failed in place while timed");
            break;
        }
    }
    report(state, in.pixels(), counted ? &heap : nullptr);
}

void run_allocating(benchmark::State& state, zb::bitmap& in, bool counted) {
    output_buffers reference(in.header.size(), in.bits.size());
    const uint64_t input_print = fingerprint(in.bits);
    if (ZEL_img_proc_ex(in.hdr(), in.bits.data(), reference.hdr(), reference.data()) != 1)
        return state.SkipWithError("ZEL_img_proc_ex failed");
    if (std::memcmp(reference.data(), in.bits.data(), reference.bits_size) == 0)
        return state.SkipWithError("the output equals the input: nothing was enhanced");
    const size_t bits_size = in.bits.size();
    // The block: 40 header bytes, then the bits; bytes after the last row are undefined.
    auto matches = [&](const void* block) {
        const auto* bytes = static_cast<const unsigned char*>(block);
        return std::memcmp(bytes, in.header.data(), 40) == 0 &&
               std::memcmp(bytes + 40, reference.data(), bits_size) == 0;
    };

    void* first = ZEL_img_proc(in.hdr(), in.bits.data());
    if (first == nullptr) return state.SkipWithError("ZEL_img_proc failed");
    const bool first_matches = matches(first);
    ZEL_release_mem_proc(first);
    if (!first_matches)
        return state.SkipWithError("ZEL_img_proc's block differs from ZEL_img_proc_ex's output");

    // Counted from the call to the release: the peak includes the result block.
    zb::heap_counter_arm();
    void* second = ZEL_img_proc(in.hdr(), in.bits.data());
    const bool second_matches = second != nullptr && matches(second);
    ZEL_release_mem_proc(second);
    const zb::heap_stats heap = zb::heap_counter_disarm();
    if (second == nullptr) return state.SkipWithError("ZEL_img_proc failed on the second call");
    if (!second_matches) return state.SkipWithError("two calls gave different output");
    if (fingerprint(in.bits) != input_print) return state.SkipWithError("the input bits were changed");
    if (const char* problem = heap_problem(heap, counted, 1)) return state.SkipWithError(problem);

    for (auto _ : state) {
        void* block = ZEL_img_proc(in.hdr(), in.bits.data());
        if (block == nullptr) {
            state.SkipWithError("ZEL_img_proc failed while timed");
            break;
        }
        benchmark::DoNotOptimize(block);
        ZEL_release_mem_proc(block);
    }
    report(state, in.pixels(), counted ? &heap : nullptr);
}

void run_copy_floor(benchmark::State& state, zb::bitmap& in) {
    std::vector<unsigned char> out(in.bits.size(), 0);
    std::memcpy(out.data(), in.bits.data(), out.size());
    if (out != in.bits) return state.SkipWithError("the copy differs from its source");
    for (auto _ : state) {
        std::memcpy(out.data(), in.bits.data(), out.size());
        benchmark::ClobberMemory();
    }
    report(state, in.pixels(), nullptr);
}

// One instruction-set level, or the deliberately literal whole-image
// implementation kept with the tests, on the same bitmap: the speed of each
// level, all giving the same bytes (checked against the active level first).
//
// In place, the output is the input itself, restored untimed before each
// call: beside the call into a separate buffer at the same level it shows
// what writing over the rows just read costs.
void run_level(benchmark::State& state, int32_t width, int32_t height, int level, bool in_place) {
    zb::bitmap in = zb::synthetic_photo(pixel_format::bgr24, width, height);
    output_buffers expected(in.header.size(), in.bits.size()), out(in.header.size(), in.bits.size());
    if (ZEL_img_proc_ex(in.hdr(), in.bits.data(), expected.hdr(), expected.data()) != 1)
        return state.SkipWithError("ZEL_img_proc_ex failed");
    const uint64_t stride = in.bits.size() / (uint64_t)(height < 0 ? -height : height);
    std::vector<unsigned char> work = in.bits;
    unsigned char* destination = in_place ? work.data() : out.data();
    const unsigned char* source = in_place ? work.data() : in.bits.data();
    auto call = [&] {
        if (level < 0) return oracle::img_proc_ex(in.hdr(), source, out.hdr(), destination) == 1;
        return zel::process_bitmap(in.hdr(), source, stride, out.hdr(), destination,
                                   (zel::isa_level)level) == 0;
    };
    if (!call()) return state.SkipWithError("the call failed");
    if (std::memcmp(destination, expected.data(), out.bits_size) != 0)
        return state.SkipWithError("this level's output differs from the active level's");
    for (auto _ : state) {
        if (in_place) {
            state.PauseTiming();
            std::memcpy(work.data(), in.bits.data(), work.size());
            state.ResumeTiming();
        }
        if (!call()) {
            state.SkipWithError("the call failed while timed");
            break;
        }
    }
    std::string label = level < 0 ? "literal whole-image implementation of the tests"
                                  : std::string("kernels: ") + zel::isa_name((zel::isa_level)level);
    if (in_place) label += ", in place, input restored untimed";
    state.SetLabel(label);
    report(state, in.pixels(), nullptr);
}

// The band API on the page: bands of `band` rows pushed and the finished rows
// taken into a band buffer of the same size, checked against the whole-bitmap
// call first. The peak heap is what one stream holds.
void run_stream(benchmark::State& state, uint32_t band, bool counted) {
    zb::bitmap in = zb::synthetic_photo(pixel_format::bgr24, k_page_width, -k_page_height);
    output_buffers expected(in.header.size(), in.bits.size());
    if (ZEL_img_proc_ex(in.hdr(), in.bits.data(), expected.hdr(), expected.data()) != 1)
        return state.SkipWithError("ZEL_img_proc_ex failed");
    const uint64_t stride = in.bits.size() / k_page_height;
    std::vector<unsigned char> band_out(stride * band);
    std::vector<unsigned char> last_rows(stride * band);
    uint64_t compared = 0;
    bool same = true;
    auto call = [&](bool check) {
        ZEL_STREAM* s = nullptr;
        if (ZEL_stream_open(in.hdr(), &s) != ZEL_STREAM_OK) return false;
        uint32_t pushed = 0, taken = 0;
        int status = ZEL_STREAM_OK;
        while (status != ZEL_STREAM_FINISHED) {
            if (pushed < (uint32_t)k_page_height) {
                const uint32_t n = std::min<uint32_t>(band, k_page_height - pushed);
                uint32_t accepted = 0;
                if (ZEL_stream_push(s, in.bits.data() + pushed * stride, (ptrdiff_t)stride, n, &accepted) < 0)
                    break;
                pushed += accepted;
            }
            uint32_t got = 0;
            status = ZEL_stream_take(s, band_out.data(), (ptrdiff_t)stride, band, &got);
            if (status < 0) break;
            if (check)
                for (uint32_t k = 0; k < got; ++k, ++compared)
                    same = same && std::memcmp(band_out.data() + k * stride,
                                               expected.data() + (taken + k) * stride, 3 * k_page_width) == 0;
            taken += got;
        }
        return ZEL_stream_close(s) == ZEL_STREAM_OK && taken == (uint32_t)k_page_height;
    };
    if (!call(true) || !same || compared != (uint64_t)k_page_height)
        return state.SkipWithError("the stream's rows differ from the whole-bitmap call");
    zb::heap_counter_arm();
    const bool ok = call(false);
    const zb::heap_stats heap = zb::heap_counter_disarm();
    if (!ok) return state.SkipWithError("the stream failed on the second run");
    if (const char* problem = heap_problem(heap, counted, 0)) return state.SkipWithError(problem);
    for (auto _ : state) {
        if (!call(false)) {
            state.SkipWithError("the stream failed while timed");
            break;
        }
    }
    state.SetLabel("bands of " + std::to_string(band) + " rows, kernels: " + zel::isa_name(zel::active_isa()));
    report(state, in.pixels(), counted ? &heap : nullptr);
}

void run_case(benchmark::State& state, const bench_case& c, bool counted) {
    std::string label;
    zb::bitmap in = make_input(c, &label);
    switch (c.call) {
        case call_kind::into_buffer:
            label += ", caller buffer";
            run_into_buffer(state, in, counted);
            break;
        case call_kind::in_place:
            label += ", in place, input restored untimed";
            run_in_place(state, in, counted);
            break;
        case call_kind::allocating:
            label += ", allocated block released each call";
            run_allocating(state, in, counted);
            break;
        case call_kind::copy_floor:
            label += ", floor: one memcpy of the bits";
            run_copy_floor(state, in);
            break;
    }
    state.SetLabel(label + ", kernels: " + zel::isa_name(zel::active_isa()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const bool counted = zb::heap_counter_available();
    benchmark::AddCustomContext(
        "zel_heap_counter", counted ? "counting allocator (peak_heap, allocs)"
                                    : "unavailable on this platform: no heap counters");
    for (const bench_case& c : k_cases) {
        auto* b = benchmark::RegisterBenchmark(c.name, run_case, c, counted);
        b->Unit(benchmark::kMillisecond);
        if (c.iterations > 0)
            b->Iterations(c.iterations);
        else
            b->MinTime(c.min_time);
    }
    benchmark::AddCustomContext("zel_kernels", zel::isa_name(zel::active_isa()));
    // Every available level on the square bitmap and the page; the literal
    // implementation on the square bitmap only (it takes about a second).
    struct level_size {
        const char* name;
        int32_t width, height;
    };
    for (const level_size& size : {level_size{"bgr24/1000x1000", 1000, 1000},
                                   level_size{"page_bgr24/4960x7016", k_page_width, k_page_height}}) {
        for (int level = zel::isa_scalar; level < zel::isa_count; ++level) {
            if (!zel::isa_available((zel::isa_level)level)) continue;
            const bool page = size.width != 1000;
            for (bool in_place : {false, true}) {
                if (in_place && !page) continue;
                const std::string name = std::string("level/") + size.name + "/" +
                                         zel::isa_name((zel::isa_level)level) + (in_place ? "/in_place" : "");
                auto* b = benchmark::RegisterBenchmark(name.c_str(), run_level, size.width, size.height, level,
                                                       in_place);
                b->Unit(benchmark::kMillisecond)->Iterations(page ? 5 : 20);
            }
        }
    }
    benchmark::RegisterBenchmark("level/bgr24/1000x1000/literal", run_level, 1000, 1000, -1, false)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
    for (uint32_t band : {16u, 256u})
        benchmark::RegisterBenchmark(("stream/page_bgr24/4960x7016/band" + std::to_string(band)).c_str(),
                                     run_stream, band, counted)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
