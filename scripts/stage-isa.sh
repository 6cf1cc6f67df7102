#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the unit suite (zel_tests) and the golden digests (zel_golden_tests)
# once for every kernel level this processor has below its best one, from the
# unit stage's build (build/release): the test programs link zel_testing, in
# which the environment variable ZEL_TEST_ISA chooses the level at run time
# (src/common/active_isa.cpp), so one build serves every level. The unit
# stage runs the best level (AVX-512 where the processor has it); the
# differential tests in zel_tests compare every level's kernels with the
# scalar ones in every run. The levels run two at a time (ZEL_JOBS), each
# level's output printed when it ends.
#
#   bash scripts/stage-isa.sh
#   ZEL_ISA_LEVELS="scalar avx2" bash scripts/stage-isa.sh     chosen levels only
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
. scripts/lib/parallel.sh

ensure_packages build-essential cmake ninja-build googletest libgtest-dev libgmock-dev

jobs="${ZEL_JOBS:-2}"
build=build/release

# The levels this processor runs, as the library decides (src/common/isa.cpp).
flags=" $(grep -m 1 '^flags' /proc/cpuinfo | cut -d: -f2) "
has() { local f; for f in "$@"; do [[ "$flags" == *" $f "* ]] || return 1; done; }
available=(scalar)
has sse2 && available+=(sse2)
has avx2 fma && available+=(avx2)
has avx512f avx512bw avx512vl avx512dq && available+=(avx512)
best=${available[-1]}
levels="${ZEL_ISA_LEVELS:-${available[*]:0:${#available[@]}-1}}"
echo "kernel levels of this processor: ${available[*]} (the unit stage runs $best)"
echo "levels run here: ${levels:-none}"
[ -n "$levels" ] || exit 0

[ -f "$build/build.ninja" ] || cmake --preset release >/dev/null
cmake --build "$build" -j "$jobs" --target zel_tests zel_golden_tests

# level_tests LEVEL: both programs with the kernels fixed to LEVEL.
level_tests() {
  local status=0
  ZEL_TEST_ISA=$1 "$build/tests/zel_tests" --gtest_brief=1 || status=1
  (cd "$build/tests/golden" && ZEL_TEST_ISA=$1 ./zel_golden_tests --gtest_brief=1) || status=1
  return $status
}
for level in $levels; do
  parallel_start "kernels fixed to $level (ZEL_TEST_ISA=$level)" level_tests "$level"
done
if ! parallel_finish; then
  echo "stage-isa: FAILED"
  exit 1
fi
echo "stage-isa: zel_tests and zel_golden_tests passed at: $levels"
