// SPDX-License-Identifier: Apache-2.0
// zel_timing: a plain timing loop over the shared library as a host program
// loads it at run time, for the builds that Google Benchmark does not reach:
// zel.dll (run under Wine on Linux) beside libzel.so, the same program built
// for each.
//
//   zel_timing LIBRARY [REPETITIONS]
//
// LIBRARY is the path of libzel.so or zel.dll. Each case calls
// ZEL_img_proc_ex into a caller buffer on the benchmarks' synthetic
// photo-like 24-bit bitmap: one untimed call, then REPETITIONS timed calls
// (default 30 for 1000 x 1000, a sixth of that, at least 3, for the page),
// and prints the median and fastest wall-clock time of a call, the pixel rate
// and a fingerprint of the output, which must be the same for every build.
// The kernel level is the one the library reports (ZEL_query).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_images.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <time.h>
#endif

namespace {

typedef int(ZEL_CALL* img_proc_ex_fn)(const BITMAPINFOHEADER*, const void*, BITMAPINFOHEADER*, void*);
typedef int(ZEL_CALL* query_fn)(const BITMAPINFOHEADER*, ZEL_PLAN*);
typedef const char*(ZEL_CALL* kernels_name_fn)(int32_t);

#ifdef _WIN32
void* open_library(const char* path) { return (void*)LoadLibraryA(path); }
void* find(void* library, const char* name) { return (void*)GetProcAddress((HMODULE)library, name); }
double now_ms() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * (double)count.QuadPart / (double)frequency.QuadPart;
}
#else
void* open_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* find(void* library, const char* name) { return dlsym(library, name); }
double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return 1000.0 * (double)t.tv_sec + (double)t.tv_nsec / 1e6;
}
#endif

struct timing_case {
    const char* name;
    int32_t width;
    int32_t height;
    int divisor;  // of the repetitions
};

constexpr timing_case k_cases[] = {
    {"ex/bgr24/1000x1000", 1000, 1000, 1},
    {"ex/page_bgr24/4960x7016", 4960, 7016, 6},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIBRARY [REPETITIONS]\n", argv[0]);
        return 2;
    }
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    void* library = open_library(argv[1]);
    if (!library) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    img_proc_ex_fn img_proc_ex = (img_proc_ex_fn)find(library, "ZEL_img_proc_ex");
    query_fn query = (query_fn)find(library, "ZEL_query");
    kernels_name_fn kernels_name = (kernels_name_fn)find(library, "ZEL_kernels_name");
    if (!img_proc_ex) {
        std::fprintf(stderr, "%s has no ZEL_img_proc_ex\n", argv[1]);
        return 1;
    }

    std::printf("zel_timing: %s, %d-bit, wall-clock time of one ZEL_img_proc_ex call\n", argv[1],
                (int)(sizeof(void*) * 8));
    std::printf("%-26s %-8s %6s %10s %10s %8s  %s\n", "case", "kernels", "calls", "median ms", "fastest ms",
                "Mpix/s", "output fingerprint");
    int status = 0;
    for (const timing_case& c : k_cases) {
        zb::bitmap in = zb::synthetic_photo(zb::pixel_format::bgr24, c.width, c.height);
        std::vector<unsigned char> out(in.bits.size());
        const char* kernels = "unknown";
        ZEL_PLAN plan;
        if (query && kernels_name && query(in.hdr(), &plan) == 1) kernels = kernels_name(plan.kernels);
        if (img_proc_ex(in.hdr(), in.bits.data(), nullptr, out.data()) != 1) {
            std::printf("%-26s FAILED: the call returned an error\n", c.name);
            status = 1;
            continue;
        }
        const uint64_t expected = zb::fingerprint(out.data(), out.size());
        const int calls = std::max(3, repetitions / c.divisor);
        std::vector<double> ms;
        for (int i = 0; i < calls; ++i) {
            const double begin = now_ms();
            const int ok = img_proc_ex(in.hdr(), in.bits.data(), nullptr, out.data());
            ms.push_back(now_ms() - begin);
            if (ok != 1 || zb::fingerprint(out.data(), out.size()) != expected) {
                std::printf("%-26s FAILED: call %d gave other bytes\n", c.name, i);
                status = 1;
                break;
            }
        }
        std::sort(ms.begin(), ms.end());
        const double median = ms[ms.size() / 2];
        std::printf("%-26s %-8s %6d %10.2f %10.2f %8.1f  %016llx\n", c.name, kernels, (int)ms.size(), median,
                    ms.front(), (double)in.pixels() / median / 1000.0, (unsigned long long)expected);
    }
    return status;
}
