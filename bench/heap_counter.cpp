// SPDX-License-Identifier: Apache-2.0
// The counting allocator of the benchmark program. Built with
// ZEL_BENCH_HEAP_COUNTER on glibc, where the program's own malloc, free,
// calloc and realloc (and the aligned variants) forward to glibc's __libc_*
// functions. The program exports them, so by ELF symbol interposition the
// shared library allocates through them too. Elsewhere the counter reports
// itself unavailable and the C library's allocator is used unchanged.
#include "heap_counter.h"

#ifdef ZEL_BENCH_HEAP_COUNTER

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

// The one piece of process-wide state of the benchmark program: the allocator
// is process-wide, so its counts are too. Relaxed atomics keep the disarmed
// path to a single load.
std::atomic<bool> g_armed{false};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
std::atomic<long long> g_allocations{0};

inline bool armed() { return g_armed.load(std::memory_order_relaxed); }

void add_live(long long delta) {
    long long now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// Usable size rather than the requested size: it is what the block costs.
inline void count_new(void* block) {
    if (block != nullptr && armed()) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        add_live(static_cast<long long>(malloc_usable_size(block)));
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    void* block = __libc_malloc(size);
    count_new(block);
    return block;
}

void free(void* block) noexcept {
    if (block != nullptr && armed()) add_live(-static_cast<long long>(malloc_usable_size(block)));
    __libc_free(block);
}

void* calloc(size_t count, size_t size) noexcept {
    void* block = __libc_calloc(count, size);
    count_new(block);
    return block;
}

void* realloc(void* old_block, size_t size) noexcept {
    const long long before =
        (old_block != nullptr && armed()) ? static_cast<long long>(malloc_usable_size(old_block)) : 0;
    void* block = __libc_realloc(old_block, size);
    if (armed()) {
        if (block != nullptr) {
            g_allocations.fetch_add(1, std::memory_order_relaxed);
            add_live(static_cast<long long>(malloc_usable_size(block)) - before);
        } else if (old_block != nullptr && size == 0) {
            add_live(-before);  // realloc(block, 0) released the block
        }
    }
    return block;
}

void* memalign(size_t alignment, size_t size) noexcept {
    void* block = __libc_memalign(alignment, size);
    count_new(block);
    return block;
}

void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* block = memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

void* valloc(size_t size) noexcept {
    return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(size_t size) noexcept {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page) return nullptr;
    return memalign(page, size == 0 ? page : (size + page - 1) / page * page);
}

}  // extern "C"

namespace zb {

bool heap_counter_available() {
    // The lookup that the shared library's references go through must land here.
    using malloc_fn = void* (*)(size_t);
    using free_fn = void (*)(void*);
    auto global_malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_DEFAULT, "malloc"));
    auto global_free = reinterpret_cast<free_fn>(dlsym(RTLD_DEFAULT, "free"));
    if (global_malloc != &malloc || global_free != &free) return false;
    heap_counter_arm();
    void* block = global_malloc(12345);
    global_free(block);
    const heap_stats seen = heap_counter_disarm();
    return seen.allocations == 1 && seen.peak_bytes >= 12345 && seen.retained_bytes == 0;
}

void heap_counter_arm() {
    g_live.store(0, std::memory_order_relaxed);
    g_peak.store(0, std::memory_order_relaxed);
    g_allocations.store(0, std::memory_order_relaxed);
    g_armed.store(true, std::memory_order_seq_cst);
}

heap_stats heap_counter_disarm() {
    g_armed.store(false, std::memory_order_seq_cst);
    return {g_peak.load(), g_allocations.load(), g_live.load()};
}

}  // namespace zb

#else  // no counting allocator on this platform

namespace zb {

bool heap_counter_available() { return false; }
void heap_counter_arm() {}
heap_stats heap_counter_disarm() { return {0, 0, 0}; }

}  // namespace zb

#endif
