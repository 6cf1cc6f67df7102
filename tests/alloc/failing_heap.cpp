// SPDX-License-Identifier: Apache-2.0
#include "alloc/failing_heap.h"

#include <cstddef>

extern "C" {
// Under the linker's --wrap option a plain malloc call lands in __wrap_malloc, and these names
// reach the C library. Calling malloc by its plain name in the wrappers below would recurse.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
void __real_free(void* block);
void* __real_aligned_alloc(size_t alignment, size_t size);
int __real_posix_memalign(void** block, size_t alignment, size_t size);
}

namespace {

bool counting = false;
long fail_at = 0;
bool keep_failing = false;
fh::counts seen = {0, 0, 0};

// Counts one allocation attempt and says whether it must fail.
bool next_fails() {
    if (!counting) return false;
    ++seen.attempts;
    // Attempts are numbered from 1. With fail_at 3, only the third fails, or the third and all
    // later ones when keep_failing is set; 0 just counts.
    const bool fail = fail_at > 0 && (seen.attempts == fail_at || (keep_failing && seen.attempts > fail_at));
    if (fail) ++seen.failures;
    return fail;
}

void note(void* block) {
    if (counting && block) ++seen.live;
}

}  // namespace

namespace fh {

void start(long fail_at_count, bool keep) {
    seen = counts{0, 0, 0};
    fail_at = fail_at_count;
    keep_failing = keep;
    counting = true;
}

counts stop() {
    counting = false;
    fail_at = 0;
    return seen;
}

}  // namespace fh

extern "C" {

void* __wrap_malloc(size_t size) {
    if (next_fails()) return nullptr;
    void* block = __real_malloc(size);
    note(block);
    return block;
}

void* __wrap_calloc(size_t count, size_t size) {
    if (next_fails()) return nullptr;
    void* block = __real_calloc(count, size);
    note(block);
    return block;
}

void* __wrap_realloc(void* block, size_t size) {
    if (next_fails()) return nullptr;
    void* moved = __real_realloc(block, size);
    // Moving an existing block leaves the live count alone, and so does a failed resize, which
    // keeps the old block. Only a null block adds one, and a null result for size 0 means the
    // block was freed.
    if (!block) note(moved);
    else if (!moved && size == 0 && counting) --seen.live;
    return moved;
}

void __wrap_free(void* block) {
    // Freeing null releases nothing, so it must not lower the count.
    if (counting && block) --seen.live;
    __real_free(block);
}

void* __wrap_aligned_alloc(size_t alignment, size_t size) {
    if (next_fails()) return nullptr;
    void* block = __real_aligned_alloc(alignment, size);
    note(block);
    return block;
}

int __wrap_posix_memalign(void** block, size_t alignment, size_t size) {
    // This function reports failure by its return value, and *block stays unwritten.
    if (next_fails()) return 12;  // ENOMEM
    const int status = __real_posix_memalign(block, alignment, size);
    if (status == 0) note(*block);
    return status;
}

}  // extern "C"
