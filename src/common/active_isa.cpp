// SPDX-License-Identifier: Apache-2.0
// The kernel level every call runs. This file alone decides it, so that the
// test programs can link a variant of it (compiled with
// ZEL_ISA_FROM_TEST_ENVIRONMENT, in the zel_testing library) that takes the
// level from the environment variable ZEL_TEST_ISA; the shipped libraries
// contain the plain variant and read no environment.
#include "common/isa.h"

#if defined(ZEL_ISA_FROM_TEST_ENVIRONMENT)
#include <cstdlib>
#include <cstring>
#endif

namespace zel {

namespace {

#if defined(ZEL_ISA_FROM_TEST_ENVIRONMENT)
// ZEL_TEST_ISA=scalar, sse2, avx2, avx512 or neon fixes the level of a test run; a
// level this build or processor lacks, or a name that is none of these, runs
// the scalar kernels (the tests check that the named level is the one in use).
bool level_from_environment(isa_level* level) {
    const char* name = std::getenv("ZEL_TEST_ISA");
    if (name == nullptr || name[0] == '\0') return false;
    *level = isa_scalar;
    for (int l = isa_scalar; l < isa_count; ++l)
        if (std::strcmp(name, isa_name((isa_level)l)) == 0 && isa_available((isa_level)l)) *level = (isa_level)l;
    return true;
}
#endif

isa_level detect() {
#if defined(ZEL_ISA_FROM_TEST_ENVIRONMENT)
    isa_level chosen;
    if (level_from_environment(&chosen)) return chosen;
#endif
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
