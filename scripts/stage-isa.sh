#!/usr/bin/env bash
# Runs the unit suite and the golden digests once for every instruction-set
# level below AVX-512: the library is built with its kernels fixed to that
# level (ZEL_FORCE_ISA), so that every test exercises it. The unit stage runs
# the best level the processor has (AVX-512 where it exists); a level the
# processor lacks falls back to the scalar kernels.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${ZEL_JOBS:-2}"

for level in ${ZEL_ISA_LEVELS:-scalar sse2 avx2}; do
  dir="build/isa-$level"
  echo "---- kernels fixed to $level"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TOOLS=OFF \
    -DZEL_FORCE_ISA="$level" > /dev/null
  cmake --build "$dir" -j "$jobs" --target zel_tests zel_golden_tests
  "$dir/tests/zel_tests" --gtest_brief=1
  "$(find "$dir/tests/golden" -maxdepth 1 -name zel_golden_tests -type f | head -n 1)" --gtest_brief=1
done
