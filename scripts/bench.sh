#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures, builds and runs the benchmarks (preset `bench`, build dir build/bench)
# and prints the results table. Extra arguments go to the benchmark program, e.g.
#   scripts/bench.sh --benchmark_filter=page --benchmark_repetitions=5
# The JSON results are written to build/bench/bench_results.json.
#
#   scripts/bench.sh --arm [REPETITIONS]
# times the arm64 library under qemu-aarch64, its NEON kernels beside its
# scalar code (emulated times: only the ratio says something).
# ZEL_JOBS sets the number of parallel build jobs (default 2).
#
#   scripts/bench.sh --dll [REPETITIONS]
# times the 64-bit zel.dll under Wine beside libzel.so instead: the plain
# timing loop bench/zel_timing.cpp, built natively and with mingw-w64
# (preset mingw-x86_64), on 1000 x 1000 and on the 4960 x 7016 page. Each
# line names the kernel level that ran; the output fingerprints of the two
# libraries must be equal.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/packages.sh"
ensure_packages cmake ninja-build g++ libbenchmark-dev libpng-dev libjpeg-dev libtiff-dev pkg-config libheif-dev libwebp-dev

cd "$root"
if [ "${1:-}" = --arm ]; then
  # The arm64 library's NEON kernels beside its scalar code, both under
  # qemu-aarch64 on this machine: the same timing loop against the library
  # built as it ships (NEON) and built with ZEL_FORCE_ISA=scalar. The times are
  # emulated: only their ratio means anything, and a board's may differ.
  # On a board, run scripts/bench.sh itself.
  shift
  scripts/stage-arm.sh --packages-only
  ensure_packages libbenchmark-dev:arm64
  for level in neon scalar; do
    dir=build/aarch64-bench-$level
    force=()
    [ "$level" = neon ] || force=(-DZEL_FORCE_ISA=scalar)
    cmake --preset aarch64-linux -B "$dir" -DZEL_BUILD_BENCH=ON -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=OFF \
      "${force[@]}" >/dev/null
    cmake --build "$dir" --parallel "${ZEL_JOBS:-2}" --target zel zel_timing
  done
  for level in neon scalar; do
    echo "-- libzel.so for arm64, $level kernels, under $(qemu-aarch64 --version | head -n 1) (emulated)"
    qemu-aarch64 build/aarch64-bench-neon/bench/zel_timing "build/aarch64-bench-$level/libzel.so" "$@"
  done
  exit 0
fi
if [ "${1:-}" = --dll ]; then
  shift
  ensure_packages mingw-w64
  scripts/setup-wine.sh >/dev/null
  cmake --preset bench >/dev/null
  cmake --build --preset bench --parallel "${ZEL_JOBS:-2}" --target zel zel_timing
  cmake --preset mingw-x86_64 >/dev/null
  cmake --build build/mingw-x86_64 --parallel "${ZEL_JOBS:-2}" --target zel zel_timing
  build/bench/bench/zel_timing build/bench/libzel.so "$@"
  echo
  (cd build/mingw-x86_64 &&
    WINEPREFIX="$root/build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= \
      /usr/lib/wine/wine64 zel_timing.exe zel.dll "$@")
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  exit 0
fi
cmake --preset bench
cmake --build --preset bench --parallel "${ZEL_JOBS:-2}"

build/bench/bench/zel_bench \
  --benchmark_counters_tabular=true \
  --benchmark_out=build/bench/bench_results.json \
  --benchmark_out_format=json \
  "$@"
