#!/usr/bin/env bash
# The 32-bit Linux stage: builds the library and the whole test suite for
# i686 (-m32 -msse2 -mfpmath=sse, cmake/toolchain-linux-i686.cmake, with
# GoogleTest built for 32 bits from Debian's sources) and runs every test
# under qemu-i386: each GoogleTest program (zel_tests, zel_golden_tests, ...)
# as one process, since starting the emulator once per test case costs more
# than the tests, and the other CTest tests (allocation sweep, fuzz replays)
# through ctest. `ctest --preset i686-linux` runs the same tests one by one.
# The library carries every kernel level and runs the best one that qemu-i386
# offers; the golden digests then run once more for each level below it, from
# builds fixed to that level (ZEL_FORCE_ISA). The stage prints which levels
# ran and which could not, and why.
# Installs what is missing. Run as root on Debian 12, from anywhere:
#
#   scripts/stage-i686.sh
#
# Build directories: build/i686-linux, build/i686-linux-<level>.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=lib/packages.sh
. scripts/lib/packages.sh

start=$SECONDS
step() { printf '\n== %s (%ds)\n' "$*" "$((SECONDS - start))"; }

step "packages"
# Any qemu-user runs plain 32-bit Linux programs; scripts/setup-wine.sh may
# already have installed a newer one from backports, which is kept.
ensure_packages cmake ninja-build gcc-multilib g++-multilib googletest qemu-user

step "configure"
cmake --preset i686-linux >/dev/null

step "build"
cmake --build --preset i686-linux --parallel 2

build=build/i686-linux
qemu="$(sed -n 's/^ZEL_QEMU_I386:FILEPATH=//p' "$build/CMakeCache.txt")"
[ -x "$qemu" ] || { echo "stage-i686: qemu-i386 not found" >&2; exit 1; }
status=0

# gtest_discover_tests leaves <program>[1]_tests.cmake beside each program.
gtest_lists=()
while IFS= read -r -d '' list; do gtest_lists+=("$list"); done \
  < <(find "$build" -name '*\[1\]_tests.cmake' -not -path '*/googletest-i686/*' -print0 | sort -z)
for list in "${gtest_lists[@]}"; do
  program="${list%\[1\]_tests.cmake}"
  step "test under qemu-i386: ${program#"$build"/}"
  # The same working directory and flags as the discovered tests.
  (cd "$(dirname "$program")" &&
    "$qemu" "./$(basename "$program")" --gtest_brief=1 --gtest_also_run_disabled_tests) || status=1
done

# Everything else that CTest knows: the names that no GoogleTest program lists.
all_names="$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort -u)"
gtest_names="$(cat "${gtest_lists[@]}" /dev/null | grep -o 'add_test( *\[=\[[^]]*\]=\]' |
  sed 's/^add_test( *\[=\[//; s/\]=\]$//' | sort -u)"
other_names="$(comm -23 <(echo "$all_names") <(echo "$gtest_names") | sed '/^$/d')"
if [ -n "$other_names" ]; then
  step "test under qemu-i386: other CTest tests"
  regex="^($(sed 's/[][().*+?^$|\\{}]/\\&/g' <<<"$other_names" | paste -sd '|'))\$"
  ctest --test-dir "$build" --output-on-failure --parallel 2 -R "$regex" || status=1
fi

# The kernel level a build runs under qemu-i386, from a program that asks the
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
    "$qemu" "$probe"
}

levels=(scalar sse2 avx2 avx512)
best="$(kernels_of "$build")" || { echo "stage-i686: the kernels probe failed" >&2; status=1; }
ran=("$best") not_run=()
for ((i = 0; i < ${#levels[@]}; i++)); do
  level="${levels[$i]}"
  [ "$level" = "$best" ] && break
  dir="$build-$level"
  step "golden set under qemu-i386, kernels fixed to $level"
  # The fixed builds share the 32-bit GoogleTest of the main build.
  mkdir -p "$dir"
  [ -e "$dir/googletest-i686" ] || ln -s "$root/$build/googletest-i686" "$dir/googletest-i686"
  cmake --preset i686-linux -B "$dir" -DZEL_FORCE_ISA="$level" >/dev/null
  cmake --build "$dir" --parallel 2 --target zel_static zel_golden_tests >/dev/null
  got="$(kernels_of "$dir")" || got="?"
  if [ "$got" != "$level" ]; then
    echo "FAIL: the build fixed to $level runs $got"
    status=1
  fi
  (cd "$dir/tests/golden" && "$qemu" ./zel_golden_tests --gtest_brief=1) || status=1
  ran+=("$level")
done
for ((i = i + 1; i < ${#levels[@]}; i++)); do not_run+=("${levels[$i]}"); done

step "done"
echo "kernel levels run under $("$qemu" --version | head -n 1): ${ran[*]}"
[ ${#not_run[@]} -eq 0 ] ||
  echo "not run: ${not_run[*]} (the tests run under qemu-i386, which does not emulate it)"
if [ "$status" -ne 0 ]; then
  echo "stage-i686: FAILED after $((SECONDS - start)) s"
  exit 1
fi
echo "stage-i686: passed in $((SECONDS - start)) s"
