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

namespace {

isa_level detect() {
    __builtin_cpu_init();
#if defined(ZEL_FORCE_ISA)
    // A build fixed to one level (for testing every level) uses it when it can.
    if (isa_available((isa_level)ZEL_FORCE_ISA)) return (isa_level)ZEL_FORCE_ISA;
    return isa_scalar;
#else
    for (int level = isa_count - 1; level > isa_scalar; --level)
        if (isa_available((isa_level)level)) return (isa_level)level;
    return isa_scalar;
#endif
}

}  // namespace

isa_level active_isa() {
    // Decided afresh on every call: reading the processor's feature record is
    // cheap, and the library keeps no state between calls.
    return detect();
}

}  // namespace zel
