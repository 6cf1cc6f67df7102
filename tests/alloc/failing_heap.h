// SPDX-License-Identifier: Apache-2.0
// A heap that fails on request, for this test program only. The program is
// linked with --wrap for the malloc family, so every call from the statically
// linked library (and from this program's own code) passes through
// failing_heap.cpp on its way to the C library; shared libraries are not
// redirected. Single-threaded use only.
#ifndef ZEL_TESTS_FAILING_HEAP_H
#define ZEL_TESTS_FAILING_HEAP_H

namespace fh {

struct counts {
    long attempts;  // allocation calls while counting (malloc, calloc, realloc, ...)
    long failures;  // of those, the ones made to fail
    long live;      // blocks obtained minus blocks released while counting
};

// Starts counting. When fail_at > 0 the fail_at-th allocation after the start
// fails, and with keep_failing every later one fails as well.
void start(long fail_at, bool keep_failing);
// Stops counting and failing; returns what happened since start().
counts stop();

}  // namespace fh

#endif
