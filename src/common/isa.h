// SPDX-License-Identifier: Apache-2.0
// Instruction-set levels of the vector kernels. Every level gives the same
// bytes; a level is only used when the processor and the build support it.
#ifndef ZEL_COMMON_ISA_H
#define ZEL_COMMON_ISA_H

namespace zel {

// The x86 levels are ordered, each one a superset of the one below. NEON is
// the 128-bit level of 64-bit ARM, where it is the only vector level.
enum isa_level { isa_scalar = 0, isa_sse2 = 1, isa_avx2 = 2, isa_avx512 = 3, isa_neon = 4, isa_count = 5 };

const char* isa_name(isa_level level);

// Whether this build has kernels for the level and this processor runs them.
bool isa_available(isa_level level);

// The level every call uses: the best available one (or the one fixed when
// the library is built with ZEL_FORCE_ISA), the same for every call. In the
// test programs' library (zel_testing) the environment variable ZEL_TEST_ISA
// chooses it at run time (src/common/active_isa.cpp).
isa_level active_isa();

}  // namespace zel

#endif
