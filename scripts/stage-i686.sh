#!/usr/bin/env bash
# The 32-bit Linux stage: builds the library and the whole test suite for
# i686 (-m32 -msse2 -mfpmath=sse, cmake/toolchain-linux-i686.cmake, with
# GoogleTest built for 32 bits from Debian's sources) and runs every test
# under qemu-i386: each GoogleTest program (zel_tests, zel_golden_tests, ...)
# as one process, since starting the emulator once per test case costs more
# than the tests, and the other CTest tests (allocation sweep, fuzz replays)
# through ctest. `ctest --preset i686-linux` runs the same tests one by one.
# The library carries the scalar, SSE2 and AVX2 kernels, and no AVX-512
# kernels: qemu-i386 has no AVX-512, so the stage checks from the machine code
# that none is in. It runs the best level that qemu-i386 offers; the golden
# digests then run once more for each level below it, from builds fixed to that
# level (ZEL_FORCE_ISA). The stage prints which levels ran, and one line for
# each level the build carries but could not run, with the reason.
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
# Build directories: build/i686-linux, build/i686-linux-<level>.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=lib/packages.sh
. scripts/lib/packages.sh
# shellcheck source=lib/vector_levels.sh
. scripts/lib/vector_levels.sh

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
for list in "${gtest_lists[@]}"; do
  program="${list%\[1\]_tests.cmake}"
  step "test ($runner): ${program#"$build"/}"
  # The same working directory and flags as the discovered tests.
  (cd "$(dirname "$program")" &&
    "${run[@]}" "./$(basename "$program")" --gtest_brief=1 --gtest_also_run_disabled_tests) || status=1
done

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

# The kernel level a 32-bit build runs here, from a program that asks the
# library (ZEL_query) as a caller would.
kernels_of() {
  local probe="$1/kernels_probe"
  printf '%s\n' '#include <stdio.h>' '#include "zel.h"' \
    'int main(void) {' \
    '    BITMAPINFOHEADER h = {0};' \
    '    ZEL_PLAN plan;' \
    '    h.biSize = 40, h.biWidth = 8, h.biHeight = 8, h.biPlanes = 1, h.biBitCount = 24;' \
    '    if (ZEL_query(&h, &plan) != 1) return 1;' \
    '    puts(ZEL_kernels_name(plan.kernels));' \
    '    return 0;' \
    '}' >"$probe.c"
  g++ -m32 -x c "$probe.c" -x none -DZEL_STATIC -Iinclude "$1/libzel_static.a" -o "$probe" &&
    "${run[@]}" "$probe"
}

levels=(scalar sse2 avx2 avx512)
best="$(kernels_of "$build")" || { echo "stage-i686: the kernels probe failed" >&2; status=1; }
ran=("$best") not_run=()
for ((i = 0; i < ${#levels[@]}; i++)); do
  level="${levels[$i]}"
  [ "$level" = "$best" ] && break
  dir="$build-$level"
  step "golden set ($runner), kernels fixed to $level"
  # The fixed builds share the 32-bit GoogleTest of the main build.
  mkdir -p "$dir"
  [ -e "$dir/googletest-i686" ] || ln -s "$root/$build/googletest-i686" "$dir/googletest-i686"
  cmake --preset i686-linux -B "$dir" "${options[@]}" -DZEL_FORCE_ISA="$level" >/dev/null
  cmake --build "$dir" --parallel 2 --target zel_static zel_golden_tests >/dev/null
  got="$(kernels_of "$dir")" || got="?"
  if [ "$got" != "$level" ]; then
    echo "FAIL: the build fixed to $level runs $got"
    status=1
  fi
  (cd "$dir/tests/golden" && "${run[@]}" ./zel_golden_tests --gtest_brief=1) || status=1
  ran+=("$level")
done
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
