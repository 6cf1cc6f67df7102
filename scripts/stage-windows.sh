#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Windows stage: cross-builds zel.dll for 32 and 64 bits with mingw-w64,
# checks both export tables, the kernel levels each DLL carries (the 64-bit
# one every level, the 32-bit one no AVX-512, which no test here can run) and
# that no aligned 256/512-bit move is left in the vector kernels, and runs the
# Windows test program
# (tests/windows/dll_test.c) against each DLL under Wine on the golden set,
# once for every kernel level the processor (or, for 32-bit Wine, qemu-i386)
# runs: the DLL as shipped runs the best level, and zel_testing.dll (the same
# objects, DllMain and export table, with the level chosen at run time by
# ZEL_TEST_ISA; one link, no second build) runs each level below it, two at a
# time. It prints which levels ran, and one line for each level a DLL carries
# but could not run, with the reason. The program checks the export table by
# name and ordinal, the level the DLL reports, the golden digests of every
# entry point and the band stream; the host tools and the rest of the suite
# run natively in the other stages.
# Then zel-enhance.exe of both builds reads and writes PNG, JPEG and TIFF
# (the Windows Imaging Component) under Wine, against the Linux tool's
# outputs of the same inputs (tests/windows/tool_files.sh): pixels,
# metadata, bad input, the limits, names outside the ANSI code page and
# -o DIR -j 2. The Linux tool and the comparison program are built in
# build/release (those two targets only) when missing.
# Installs what is missing (mingw-w64, Wine, qemu-user; see setup-wine.sh).
# Run as root on Debian 12, from anywhere:
#
#   scripts/stage-windows.sh
#
# Build directories: build/mingw-i686 and build/mingw-x86_64 (the package
# stage packs the same builds); Wine prefix: build/wine-prefix.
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
ensure_packages cmake ninja-build mingw-w64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
# The Linux side of the file tests: zel-enhance and zel_wic_check.
ensure_packages build-essential pkg-config googletest libgtest-dev libgmock-dev libpng-dev libjpeg-dev \
  libtiff-dev zlib1g-dev
scripts/setup-wine.sh

for preset in mingw-i686 mingw-x86_64; do
  step "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" --parallel 2 --target zel zel_dll_test zel_testing_dll zel-enhance
done
step "build the Linux zel-enhance and zel_wic_check"
[ -f build/release/CMakeCache.txt ] || cmake --preset release >/dev/null
cmake --build build/release --parallel 2 --target zel-enhance zel_wic_check

step "export tables"
tests/windows/check_exports.sh build/mingw-i686/zel.dll build/mingw-x86_64/zel.dll

failed=0
step "kernel levels"
check_carried_levels build/mingw-i686/zel.dll scalar sse2 avx2 || failed=1
check_carried_levels build/mingw-x86_64/zel.dll scalar sse2 avx2 avx512 || failed=1

step "vector moves"
# The check itself: an aligned 256-bit move on the stack is found, and the
# assembler option of the vector files turns it into an unaligned one.
fixture="$(mktemp -d)"
printf 'vaddpd %%zmm1, %%zmm1, %%zmm1\nvmovapd %%ymm0, 32(%%rsp)\n' >"$fixture/spill.s"
x86_64-w64-mingw32-as -o "$fixture/aligned.o" "$fixture/spill.s"
x86_64-w64-mingw32-as -muse-unaligned-vector-move -o "$fixture/unaligned.o" "$fixture/spill.s"
if tests/windows/check_vector_moves.sh "$fixture/aligned.o" >/dev/null; then
  echo "FAIL: the check misses an aligned 256-bit move on the stack"; failed=1
fi
tests/windows/check_vector_moves.sh "$fixture/unaligned.o" >/dev/null ||
  { echo "FAIL: -muse-unaligned-vector-move left an aligned move"; failed=1; }
rm -rf "$fixture"
tests/windows/check_vector_moves.sh build/mingw-i686/zel.dll build/mingw-x86_64/zel.dll || failed=1

export WINEPREFIX="$root/build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
levels=(scalar sse2 avx2 avx512)
summary=()
# dll_test_at ARCH LEVEL: the golden set through zel_testing.dll with the
# kernels fixed to LEVEL (ZEL_TEST_ISA, which Wine passes on to the program).
dll_test_at() {
  local wine=/usr/lib/wine/wine
  [ "$1" = x86_64 ] && wine=/usr/lib/wine/wine64
  cd "build/mingw-$1" && ZEL_TEST_ISA="$2" "$wine" dll_test.exe zel_testing.dll "$2"
}
# shipped_dll_test ARCH: the golden set through the DLL as shipped; its
# output is kept in build/mingw-ARCH/dll_test.log.
shipped_dll_test() {
  local wine=/usr/lib/wine/wine status=0
  [ "$1" = x86_64 ] && wine=/usr/lib/wine/wine64
  (cd "build/mingw-$1" && "$wine" dll_test.exe zel.dll) >"build/mingw-$1/dll_test.log" 2>&1 || status=1
  cat "build/mingw-$1/dll_test.log"
  return $status
}
# The shipped DLLs of both widths first, side by side: the level each reports
# is the best this runner has. Then every level below it, from
# zel_testing.dll, two at a time.
step "golden set under Wine, the shipped DLLs (32- and 64-bit side by side)"
parallel_start "32-bit zel.dll" shipped_dll_test i686
parallel_start "64-bit zel.dll" shipped_dll_test x86_64
parallel_finish || failed=1
pending=()
for arch in i686 x86_64; do
  bits=$([ "$arch" = i686 ] && echo 32 || echo 64)
  best="$(sed -n 's/.*-bit, \([a-z0-9]*\) kernels).*/\1/p' "build/mingw-$arch/dll_test.log" | tail -n 1)"
  if [ -z "$best" ]; then
    echo "FAIL: the $bits-bit DLL named no kernel level"
    failed=1
    continue
  fi
  ran=("$best") skipped=()
  for ((i = 0; i < ${#levels[@]}; i++)); do
    [ "${levels[$i]}" = "$best" ] && break
    pending+=("$arch ${levels[$i]}")
    ran+=("${levels[$i]}")
  done
  # The levels above the best one that the DLL carries all the same.
  carried=" $(carried_levels "build/mingw-$arch/zel.dll") "
  for ((i = i + 1; i < ${#levels[@]}; i++)); do
    [[ "$carried" == *" ${levels[$i]} "* ]] && skipped+=("${levels[$i]}")
  done
  why="this processor lacks it"
  if [ "$bits" = 32 ] && grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null; then
    why="32-bit Wine runs under qemu-i386, which does not emulate it"
  fi
  summary+=("$bits-bit zel.dll: ran ${ran[*]} (the levels below $best from zel_testing.dll)")
  for level in "${skipped[@]}"; do
    summary+=("$bits-bit zel.dll: carries $level but did not run it ($why)")
  done
done
step "golden set under Wine, kernels fixed to each lower level, two at a time"
for job in "${pending[@]}"; do
  set -- $job
  parallel_start "$([ "$1" = i686 ] && echo 32 || echo 64)-bit zel_testing.dll, ZEL_TEST_ISA=$2" dll_test_at "$1" "$2"
done
parallel_finish || failed=1
step "zel-enhance.exe's PNG, JPEG and TIFF under Wine against the Linux tool (32- and 64-bit side by side)"
for arch in i686 x86_64; do
  parallel_start "$([ "$arch" = i686 ] && echo 32 || echo 64)-bit zel-enhance.exe" \
    tests/windows/tool_files.sh "build/mingw-$arch" build/release/tools/zel-enhance \
    build/release/tests/tools/zel_wic_check
done
parallel_finish || failed=1
/usr/lib/wine/wineserver -k 2>/dev/null || true

step "done"
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "stage-windows: FAILED after $((SECONDS - start)) s"
  exit 1
fi
echo "stage-windows: passed in $((SECONDS - start)) s"
