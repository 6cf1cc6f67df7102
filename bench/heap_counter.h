// SPDX-License-Identifier: Apache-2.0
// Heap accounting for the benchmarks: the benchmark program defines the malloc
// family itself, so every allocation in the process, the library's included,
// passes through it. While armed (around one untimed library call) it counts
// allocation calls and live bytes; disarmed it only forwards to the C library.
// Nothing of this is part of the library.
#ifndef ZEL_BENCH_HEAP_COUNTER_H
#define ZEL_BENCH_HEAP_COUNTER_H

namespace zb {

struct heap_stats {
    long long peak_bytes;      // largest net live heap during the armed span
    long long allocations;     // malloc, calloc, realloc and aligned calls in it
    long long retained_bytes;  // net live heap at disarm: 0 when all was released
};

// True when allocations are counted: the program was built with the counting
// allocator and the process resolves malloc and free to it.
bool heap_counter_available();

// Arms the counter with zero live bytes, zero peak and zero allocations.
void heap_counter_arm();

// Disarms the counter and returns what it saw since heap_counter_arm.
heap_stats heap_counter_disarm();

}  // namespace zb

#endif
