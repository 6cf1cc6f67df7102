#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The ARM stage: builds the library, its whole test suite and (for arm64) the
# tools for 64-bit ARM (aarch64, Debian arm64) and 32-bit ARM (armhf) with
# Debian's cross compilers (cmake/toolchain-linux-aarch64.cmake and
# toolchain-linux-armhf.cmake), against the target architecture's libraries
# from Debian's multiarch packages (dpkg --add-architecture), and runs them
# under qemu-aarch64 and qemu-arm:
#   - every test of both builds: the unit tests (with the differential tests
#     of every level against the scalar code), the golden digests, the
#     allocation-failure sweep, the fuzz corpus replays, the version and
#     manual-page checks; the aarch64 suite runs at the NEON level and its
#     golden digests once more with the scalar kernels (ZEL_TEST_ISA);
#   - no fused multiply-add instruction in either library, and NEON kernels in
#     the aarch64 one only;
#   - zel-enhance for arm64 on the bundled samples and on one file of each
#     format gives the same bytes as the x86 build (build/release), and so does
#     zel-raster on a raster job.
# The arm64 zel-printer-app runs through the printer stage by hand:
#   ZEL_PRINTER_APP="$PWD/scripts/lib/printer-app-arm64.sh" scripts/stage-printer.sh
# (not here: under emulation the IPP Everywhere suite's full 600-dpi pages
# take many minutes).
# The two emulated suites run side by side, one per core. Installs what is
# missing. Run as root on Debian 12, from anywhere:
#
#   scripts/stage-arm.sh
#
# `scripts/stage-arm.sh --packages-only` installs what the ARM builds need and
# stops.
#
# Build directories: build/aarch64-linux, build/armhf-linux, and build/release
# for the x86 programs that the ARM ones are compared with (reused when the
# unit stage built it).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=lib/packages.sh
. scripts/lib/packages.sh
# shellcheck source=lib/parallel.sh
. scripts/lib/parallel.sh

start=$SECONDS
step() { printf '\n== %s (%ds)\n' "$*" "$((SECONDS - start))"; }
status=0

step "packages"
# The ARM libraries come from Debian's multiarch packages; a package list that
# does not know the architectures yet is read again.
added=0
for arch in arm64 armhf; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    added=1
  fi
done
[ "$added" = 1 ] && unset ZEL_APT_UPDATED
ensure_packages cmake ninja-build pkg-config qemu-user \
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf
# The target's C and C++ run-time libraries, which qemu-user loads the programs
# with (/lib/ld-linux-aarch64.so.1, /lib/ld-linux-armhf.so.3), and GoogleTest.
ensure_packages libc6:arm64 libstdc++6:arm64 libc6:armhf libstdc++6:armhf libgtest-dev:arm64 libgtest-dev:armhf
# What the arm64 tools link: the same -dev packages as on x86, for arm64.
ensure_packages libpng-dev:arm64 libjpeg-dev:arm64 libtiff-dev:arm64 libheif-dev:arm64 libwebp-dev:arm64 \
  libcups2-dev:arm64 libpappl-dev:arm64 libqpdf-dev:arm64
# The x86 programs to compare with, and what makes the raster page.
ensure_packages build-essential libcups2-dev libpng-dev libjpeg-dev libtiff-dev libheif-dev libwebp-dev \
  libpappl-dev libqpdf-dev
[ "${1:-}" != --packages-only ] || exit 0

step "configure and build: aarch64 (library, tests, tools), armhf (library, tests)"
for preset in aarch64-linux armhf-linux; do
  cmake --preset "$preset" >/dev/null
done
cmake --build --preset aarch64-linux --parallel 2
cmake --build --preset armhf-linux --parallel 2

step "x86 programs to compare with (build/release)"
if [ ! -f build/release/CMakeCache.txt ]; then
  cmake --preset release >/dev/null
fi
cmake --build --preset release --parallel 2 --target zel-enhance zel-raster zel_make_raster

a64=build/aarch64-linux a32=build/armhf-linux
qemu64=(qemu-aarch64) qemu32=(qemu-arm)

step "machine code"
# No fused multiply-add: aarch64 fmla/fmls/fmadd/fmsub/fnmadd/fnmsub (scalar
# and vector), ARM VFP/NEON vfma/vfms/vfnma/vfnms.
# The objdump of the target's binutils reads the file.
objdump_of() { if [[ "$1" == *armhf* ]]; then echo arm-linux-gnueabihf-objdump; else echo aarch64-linux-gnu-objdump; fi; }
fused() { "$(objdump_of "$1")" -d --no-show-raw-insn "$1" | grep -Ec $'\t(fn?m(la|ls|add|sub)|vfn?m[as])[. \t]' || true; }
for library in "$a64/libzel.so" "$a32/libzel.so"; do
  count="$(fused "$library")"
  if [ "$count" != 0 ]; then
    echo "FAIL: $library has $count fused multiply-add instructions"
    status=1
  else
    echo "$library: no fused multiply-add"
  fi
done
# The check itself: a fused instruction is found.
fixture="$(mktemp -d)"
printf 'fmla v0.2d, v1.2d, v2.2d\nfmadd d0, d1, d2, d3\n' >"$fixture/fused.s"
aarch64-linux-gnu-as -o "$fixture/fused.o" "$fixture/fused.s"
[ "$(fused "$fixture/fused.o")" = 2 ] || { echo "FAIL: the check misses fused multiply-add"; status=1; }
rm -rf "$fixture"
# NEON kernels: double-precision vector arithmetic (.2d) in the aarch64
# library, and no Advanced SIMD register arithmetic at all in the armhf one.
# (The disassembly is read whole first: grep -q would end objdump early, and
# pipefail would count that as a failure.)
code64="$(aarch64-linux-gnu-objdump -d "$a64/libzel.so")"
code32="$(arm-linux-gnueabihf-objdump -d "$a32/libzel.so")"
if grep -q 'fmul.*v[0-9]*\.2d' <<<"$code64"; then
  echo "$a64/libzel.so carries the NEON kernels"
else
  echo "FAIL: $a64/libzel.so carries no NEON kernels"
  status=1
fi
if grep -Eq $'\tv[a-z0-9]*\\.f(32|64)\t.*\\bq[0-9]' <<<"$code32"; then
  echo "FAIL: $a32/libzel.so uses NEON arithmetic"
  status=1
else
  echo "$a32/libzel.so: VFP scalar arithmetic, no NEON"
fi

# gtest_run BUILD PROGRAM [VAR=VALUE...] [--FLAG...]: a GoogleTest program
# under its emulator, in the same working directory and with the same flags as
# the discovered tests.
gtest_run() {
  local build=$1 program=$2 vars=() flags=()
  shift 2
  for arg in "$@"; do
    if [[ "$arg" == --* ]]; then flags+=("$arg"); else vars+=("$arg"); fi
  done
  local emulator
  if [ "$build" = "$a64" ]; then emulator=("${qemu64[@]}"); else emulator=("${qemu32[@]}"); fi
  (cd "$(dirname "$program")" && env "${vars[@]}" "${emulator[@]}" "./$(basename "$program")" --gtest_brief=1 \
    --gtest_also_run_disabled_tests "${flags[@]}")
}
other_tests() {
  local build=$1 lists=("${@:2}") all_names gtest_names other_names regex
  all_names="$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort -u)"
  gtest_names="$(cat "${lists[@]}" /dev/null | grep -o 'add_test( *\[=\[[^]]*\]=\]' |
    sed 's/^add_test( *\[=\[//; s/\]=\]$//' | sort -u)"
  other_names="$(comm -23 <(echo "$all_names") <(echo "$gtest_names") | sed '/^$/d')"
  [ -n "$other_names" ] || return 0
  regex="^($(sed 's/[][().*+?^$|\\{}]/\\&/g' <<<"$other_names" | paste -sd '|'))\$"
  ctest --test-dir "$build" --output-on-failure -R "$regex"
}

step "test under qemu-aarch64 and qemu-arm ($(qemu-aarch64 --version | head -n 1)), side by side"
for build in "$a64" "$a32"; do
  lists=()
  while IFS= read -r -d '' list; do lists+=("$list"); done \
    < <(find "$build" -name '*\[1\]_tests.cmake' -print0 | sort -z)
  for list in "${lists[@]}"; do
    program="${list%\[1\]_tests.cmake}"
    parallel_start "${program#build/}" gtest_run "$build" "$program"
  done
  parallel_start "${build#build/}: other CTest tests" other_tests "$build" "${lists[@]}"
done
# The golden set with the scalar kernels, after a check that ZEL_TEST_ISA=scalar
# is the level the calls run.
golden_scalar() {
  gtest_run "$a64" "$a64/tests/zel_tests" ZEL_TEST_ISA=scalar \
    --gtest_filter=IsaLevels.TheTestEnvironmentChoosesTheLevel &&
    gtest_run "$a64" "$a64/tests/golden/zel_golden_tests" ZEL_TEST_ISA=scalar
}
parallel_start "aarch64-linux/tests/golden/zel_golden_tests, scalar kernels (ZEL_TEST_ISA=scalar)" golden_scalar
parallel_finish || status=1

step "zel-enhance: arm64 under qemu-aarch64 against x86, byte for byte"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
x86_enhance=build/release/tools/zel-enhance
arm_enhance=("${qemu64[@]}" "$a64/tools/zel-enhance")
# One input of each format, made from the samples by the x86 tool (its
# output formats), beside the samples themselves.
inputs=(samples/coffee.png samples/retina.jpg)
for ext in bmp tif webp heic avif; do
  if "$x86_enhance" samples/coffee.png "$work/input.$ext" 2>/dev/null; then
    inputs+=("$work/input.$ext")
  else
    echo "FAIL: the x86 zel-enhance writes no .$ext"
    status=1
  fi
done
compared=0
for input in "${inputs[@]}"; do
  for out in bmp png tif; do
    name="$(basename "$input").$out"
    "$x86_enhance" "$input" "$work/x86-$name" 2>"$work/x86.err" || { cat "$work/x86.err"; status=1; continue; }
    if ! "${arm_enhance[@]}" "$input" "$work/arm-$name" 2>"$work/arm.err"; then
      cat "$work/arm.err"
      echo "FAIL: zel-enhance (arm64) $input -> .$out"
      status=1
      continue
    fi
    if cmp -s "$work/x86-$name" "$work/arm-$name"; then
      compared=$((compared + 1))
    else
      echo "FAIL: $input -> .$out differs between x86 and arm64"
      status=1
    fi
  done
done
echo "zel-enhance: $compared results identical between x86 and arm64"

step "zel-raster: arm64 under qemu-aarch64 against x86, byte for byte"
# A job of colour and gray pages (sizes as in tests/cups/filter_cases.sh),
# made by the x86 test program, filtered by both builds.
if build/release/tests/cups/zel_make_raster "$work/page.ras" rgb:301x203 srgb:64x1 adobergb:1200x900 \
  w:311x205 sw:700x1100 >/dev/null 2>&1; then
  build/release/tools/cups/zel-raster 1 user title 1 "" "$work/page.ras" >"$work/x86.ras" 2>/dev/null || true
  "${qemu64[@]}" "$a64/tools/cups/zel-raster" 1 user title 1 "" "$work/page.ras" >"$work/arm.ras" 2>/dev/null ||
    true
  if [ -s "$work/x86.ras" ] && cmp -s "$work/x86.ras" "$work/arm.ras"; then
    echo "zel-raster: the enhanced raster job is identical ($(stat -c %s "$work/x86.ras") bytes, 5 pages)"
  else
    echo "FAIL: zel-raster's job differs between x86 and arm64"
    status=1
  fi
else
  echo "FAIL: no raster job to test with"
  status=1
fi

step "done"
if [ "$status" -ne 0 ]; then
  echo "stage-arm: FAILED after $((SECONDS - start)) s"
  exit 1
fi
echo "stage-arm: passed in $((SECONDS - start)) s"
