// SPDX-License-Identifier: Apache-2.0
// Threads, processors and terminals for batch mode; see workers.h.
#include "workers.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

namespace zel_tool {

namespace {

// Spreads batch work over threads and answers two questions about the system. run_workers() keeps
// one shared_run on its own stack; each thread calls work and then lowers running. The calling
// thread polls that counter, calling idle in between, and must join the threads before it returns,
// since they refer to its stack.
struct shared_run {
    void (*work)(void*);
    void* context;
    std::atomic<int> running{0};
};

}  // namespace

int processor_count() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? (int)info.dwNumberOfProcessors : 1;
#else
    cpu_set_t set;
    // The affinity mask is asked first, as it may allow fewer processors than are online.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (int)online : 1;
#endif
}

int run_workers(int count, void (*work)(void*), void (*idle)(void*), void* context) {
    shared_run run;
    run.work = work;
    run.context = context;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // Counted before the thread starts, so the polling loop cannot see 0 while a started
        // worker has yet to run.
        run.running.fetch_add(1, std::memory_order_relaxed);
        try {
            threads.emplace_back([&run] {
                run.work(run.context);
                run.running.fetch_sub(1, std::memory_order_release);
            });
        } catch (const std::system_error&) {
            // Without this the polling loop would never end.
            run.running.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
    }
    if (threads.empty()) return 1;
    while (run.running.load(std::memory_order_acquire) > 0) {
        idle(context);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& thread : threads) thread.join();
    idle(context);
    return 0;
}

bool stderr_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

}  // namespace zel_tool
