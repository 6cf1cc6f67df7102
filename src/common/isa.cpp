// SPDX-License-Identifier: Apache-2.0
#include "common/isa.h"

namespace zel {

const char* isa_name(isa_level level) {
    switch (level) {
        case isa_scalar: return "scalar";
        case isa_sse2: return "sse2";
        case isa_avx2: return "avx2";
        case isa_avx512: return "avx512";
        default: return "?";
    }
}

bool isa_available(isa_level level) {
    __builtin_cpu_init();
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
        default: return false;
    }
}

}  // namespace zel
