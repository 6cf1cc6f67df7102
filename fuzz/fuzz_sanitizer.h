// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets use from AddressSanitizer when it is present: guard
// poisoning and the size of a heap block. Without it both are no-ops.
#ifndef ZEL_FUZZ_SANITIZER_H
#define ZEL_FUZZ_SANITIZER_H

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ZF_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZF_HAVE_ASAN 1
#endif
#endif

#if defined(ZF_HAVE_ASAN)
#include <sanitizer/asan_interface.h>
// Part of the sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#define ZF_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZF_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
namespace zf {
// The requested size of a live heap block, or 0 when it cannot be known.
inline size_t heap_block_size(const void* p) { return __sanitizer_get_allocated_size(p); }
}  // namespace zf
#else
#define ZF_POISON(p, n) ((void)(p), (void)(n))
#define ZF_UNPOISON(p, n) ((void)(p), (void)(n))
namespace zf {
inline size_t heap_block_size(const void*) { return 0; }
}  // namespace zf
#endif

#endif
