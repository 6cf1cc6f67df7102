#!/usr/bin/env bash
# Configures, builds and runs the benchmarks (preset `bench`, build dir build/bench)
# and prints the results table. Extra arguments go to the benchmark program, e.g.
#   scripts/bench.sh --benchmark_filter=page --benchmark_repetitions=5
# The JSON results are written to build/bench/bench_results.json.
# ZEL_JOBS sets the number of parallel build jobs (default 2).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/packages.sh"
ensure_packages cmake ninja-build g++ libbenchmark-dev libpng-dev

cd "$root"
cmake --preset bench
cmake --build --preset bench --parallel "${ZEL_JOBS:-2}"

build/bench/bench/zel_bench \
  --benchmark_counters_tabular=true \
  --benchmark_out=build/bench/bench_results.json \
  --benchmark_out_format=json \
  "$@"
