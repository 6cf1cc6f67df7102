// SPDX-License-Identifier: Apache-2.0
#include "common/isa.h"

namespace zel {

const char* isa_name(isa_level level) {
    switch (level) {
        case isa_scalar: return "scalar";
        case isa_sse2: return "sse2";
        case isa_avx2: return "avx2";
        case isa_avx512: return "avx512";
        case isa_neon: return "neon";
        default: return "?";
    }
}

// __builtin_cpu_init and __builtin_cpu_supports exist on x86 only. Every
// aarch64 processor has NEON (Advanced SIMD), so a build that carries the
// NEON kernels runs them without asking.
bool isa_available(isa_level level) {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_cpu_init();
#endif
    switch (level) {
        case isa_scalar: return true;
#if defined(ZEL_HAVE_SSE2)
        case isa_sse2: return __builtin_cpu_supports("sse2");
#endif
#if defined(ZEL_HAVE_AVX2)
        case isa_avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
#if defined(ZEL_HAVE_AVX512)
        case isa_avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
#endif
#if defined(ZEL_HAVE_NEON)
        case isa_neon: return true;
#endif
        default: return false;
    }
}

}  // namespace zel
