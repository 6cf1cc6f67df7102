#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The 32-bit Linux stage: builds the library and the whole test suite for
# i686 (-m32 -msse2 -mfpmath=sse, cmake/toolchain-linux-i686.cmake, with
# GoogleTest built for 32 bits from Debian's sources) and runs every test
# under qemu-i386. The preset leaves the tools out (zel-enhance, zel-raster and
# their readers run natively in the unit, sanitizers and fuzz stages), so what
# runs here is the 32-bit build's own code: the library, its kernels and entry
# points (zel_tests), the golden digests (zel_golden_tests), the
# allocation-failure sweep, the fuzz corpus replays of the entry points, and
# the checks of the 32-bit library's version and manual pages. Each
# GoogleTest program runs as ZEL_JOBS (2) shards side by side, each shard one
# emulator process, since starting the emulator once per test case costs more
# than the tests; the other CTest tests run through ctest. `ctest --preset
# i686-linux` runs the same tests one by one.
# The library carries the scalar, SSE2 and AVX2 kernels, and no AVX-512
# kernels: qemu-i386 has no AVX-512, so the stage checks from the machine code
# that none is in. It runs the best level that qemu-i386 offers; the golden
# digests then run once more for each level below it, side by side, from the
# same build: the test programs' library takes the level from ZEL_TEST_ISA,
# and a probe linked with it checks that the level asked for is the one run.
# The stage prints which levels ran, and one line for each level the build
# carries but could not run, with the reason.
# Installs what is missing. Run as root on Debian 12, from anywhere:
#
#   scripts/stage-i686.sh
#
# On an AVX-512 processor whose system runs 32-bit programs itself, the
# 32-bit AVX-512 kernels can be verified: ZEL_I686_AVX512=1 builds them in
# (-DZEL_AVX512_ON_32BIT=ON) and ZEL_I686_NATIVE=1 runs every test without
# qemu-i386, so the whole suite runs at the AVX-512 level and the golden set
# at each level below it:
#
#   ZEL_I686_AVX512=1 ZEL_I686_NATIVE=1 scripts/stage-i686.sh
#
# Build directory: build/i686-linux.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=lib/packages.sh
. scripts/lib/packages.sh
# shellcheck source=lib/vector_levels.sh
. scripts/lib/vector_levels.sh
# shellcheck source=lib/parallel.sh
. scripts/lib/parallel.sh

start=$SECONDS
step() { printf '\n== %s (%ds)\n' "$*" "$((SECONDS - start))"; }

step "packages"
# Any qemu-user runs plain 32-bit Linux programs; scripts/setup-wine.sh may
# already have installed a newer one from backports, which is kept.
ensure_packages cmake ninja-build gcc-multilib g++-multilib googletest qemu-user

avx512=OFF native=OFF
[ "${ZEL_I686_AVX512:-0}" = 1 ] && avx512=ON
[ "${ZEL_I686_NATIVE:-0}" = 1 ] && native=ON
options=(-DZEL_AVX512_ON_32BIT="$avx512" -DZEL_I686_NATIVE="$native")

step "configure"
cmake --preset i686-linux "${options[@]}" >/dev/null

step "build"
cmake --build --preset i686-linux --parallel 2

build=build/i686-linux
# How 32-bit programs run: through qemu-i386, or directly.
if [ "$native" = ON ]; then
  run=()
  runner="this processor"
else
  qemu="$(sed -n 's/^ZEL_QEMU_I386:FILEPATH=//p' "$build/CMakeCache.txt")"
  [ -x "$qemu" ] || { echo "stage-i686: qemu-i386 not found" >&2; exit 1; }
  run=("$qemu")
  runner="$("$qemu" --version | head -n 1)"
fi
status=0

step "kernel levels in the 32-bit library"
# The check itself: 512-bit code in a 32-bit object is found.
fixture="$(mktemp -d)"
printf 'vpaddd %%zmm1, %%zmm1, %%zmm1\nvpaddd %%ymm1, %%ymm1, %%ymm1\n' >"$fixture/wide.s"
as --32 -o "$fixture/wide.o" "$fixture/wide.s"
if check_carried_levels "$fixture/wide.o" scalar sse2 avx2 >/dev/null; then
  echo "FAIL: the level check misses 512-bit instructions"
  status=1
fi
rm -rf "$fixture"
expected=(scalar sse2 avx2)
[ "$avx512" = ON ] && expected+=(avx512)
check_carried_levels "$build/libzel.so" "${expected[@]}" || status=1

# gtest_discover_tests leaves <program>[1]_tests.cmake beside each program.
gtest_lists=()
while IFS= read -r -d '' list; do gtest_lists+=("$list"); done \
  < <(find "$build" -name '*\[1\]_tests.cmake' -not -path '*/googletest-i686/*' -print0 | sort -z)
# gtest_shard PROGRAM INDEX COUNT: one shard of a GoogleTest program, in the
# same working directory and with the same flags as the discovered tests.
gtest_shard() {
  cd "$(dirname "$1")" &&
    GTEST_TOTAL_SHARDS=$3 GTEST_SHARD_INDEX=$2 \
      "${run[@]}" "./$(basename "$1")" --gtest_brief=1 --gtest_also_run_disabled_tests
}
shards="${ZEL_JOBS:-2}"
step "test ($runner): ${#gtest_lists[@]} GoogleTest programs, each in $shards shards side by side"
for list in "${gtest_lists[@]}"; do
  program="${list%\[1\]_tests.cmake}"
  for ((shard = 0; shard < shards; shard++)); do
    parallel_start "${program#"$build"/} shard $((shard + 1))/$shards" gtest_shard "$program" "$shard" "$shards"
  done
done
parallel_finish || status=1

# Everything else that CTest knows: the names that no GoogleTest program lists.
all_names="$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort -u)"
gtest_names="$(cat "${gtest_lists[@]}" /dev/null | grep -o 'add_test( *\[=\[[^]]*\]=\]' |
  sed 's/^add_test( *\[=\[//; s/\]=\]$//' | sort -u)"
other_names="$(comm -23 <(echo "$all_names") <(echo "$gtest_names") | sed '/^$/d')"
if [ -n "$other_names" ]; then
  step "test ($runner): other CTest tests"
  regex="^($(sed 's/[][().*+?^$|\\{}]/\\&/g' <<<"$other_names" | paste -sd '|'))\$"
  ctest --test-dir "$build" --output-on-failure --parallel 2 -R "$regex" || status=1
fi

# kernels_of LIBRARY [LEVEL]: the kernel level a 32-bit build runs here, from
# a program that asks the library (ZEL_query) as a caller would; with LEVEL,
# linked with the test programs' library and run with ZEL_TEST_ISA=LEVEL.
kernels_of() {
  local probe="$build/kernels_probe-${2:-best}"
  printf '%s\n' '#include <stdio.h>' '#include "zel.h"' \
    'int main(void) {' \
    '    BITMAPINFOHEADER h = {0};' \
    '    ZEL_PLAN plan;' \
    '    h.biSize = 40, h.biWidth = 8, h.biHeight = 8, h.biPlanes = 1, h.biBitCount = 24;' \
    '    if (ZEL_query(&h, &plan) != 1) return 1;' \
    '    puts(ZEL_kernels_name(plan.kernels));' \
    '    return 0;' \
    '}' >"$probe.c"
  g++ -m32 -x c "$probe.c" -x none -DZEL_STATIC -Iinclude "$1" -o "$probe" &&
    ZEL_TEST_ISA="${2:-}" "${run[@]}" "$probe"
}
# golden_at LEVEL: the golden digests with the kernels fixed to LEVEL, after a
# check that LEVEL is the one the calls run.
golden_at() {
  local got
  got="$(kernels_of "$build/libzel_testing.a" "$1")" || got="?"
  if [ "$got" != "$1" ]; then
    echo "FAIL: with ZEL_TEST_ISA=$1 the library runs $got"
    return 1
  fi
  cd "$build/tests/golden" && ZEL_TEST_ISA="$1" "${run[@]}" ./zel_golden_tests --gtest_brief=1
}

levels=(scalar sse2 avx2 avx512)
best="$(kernels_of "$build/libzel_static.a")" || { echo "stage-i686: the kernels probe failed" >&2; status=1; }
ran=("$best") not_run=()
for ((i = 0; i < ${#levels[@]}; i++)); do
  level="${levels[$i]}"
  [ "$level" = "$best" ] && break
  ran+=("$level")
done
step "golden set ($runner), kernels fixed to each level below $best (ZEL_TEST_ISA), side by side"
for level in "${ran[@]:1}"; do
  parallel_start "golden set, kernels fixed to $level" golden_at "$level"
done
parallel_finish || status=1
# The levels above the best one that the build carries all the same.
for ((i = i + 1; i < ${#levels[@]}; i++)); do
  [[ " ${expected[*]} " == *" ${levels[$i]} "* ]] && not_run+=("${levels[$i]}")
done

step "done"
echo "kernel levels run ($runner): ${ran[*]}"
for level in "${not_run[@]}"; do
  if [ "$native" = ON ]; then why="this processor lacks it"
  else why="the tests run under qemu-i386, which does not emulate it"; fi
  echo "carried but not run: $level ($why)"
done
if [ "$status" -ne 0 ]; then
  echo "stage-i686: FAILED after $((SECONDS - start)) s"
  exit 1
fi
echo "stage-i686: passed in $((SECONDS - start)) s"
