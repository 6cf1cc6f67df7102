#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sanitizer stage: the whole CTest suite (unit tests, fuzz-corpus replays, the
# allocation-failure sweep, ...) built with AddressSanitizer and
# UndefinedBehaviorSanitizer (preset `asan`, every report fatal, LeakSanitizer
# at exit), then the concurrency tests built with ThreadSanitizer (preset
# `tsan`): only the library and tests/test_concurrency.cpp are built for it
# (target zel_concurrency_tests), since nothing else runs under it.
#
#   bash scripts/stage-sanitizers.sh
#   ZEL_SANITIZER_ISA=scalar bash scripts/stage-sanitizers.sh   vector kernels fixed to one level
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

ensure_packages build-essential cmake ninja-build googletest libgtest-dev libgmock-dev
# zel-pdf's fuzz targets (replayed in the suite) need qpdf's library.
ensure_packages pkg-config libqpdf-dev libjpeg-dev
# The HEIC, AVIF and WebP readers' fuzz corpora are replayed when libheif and libwebp are there.
ensure_packages libheif-dev libwebp-dev

jobs="${ZEL_JOBS:-2}"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: whole suite"
isa="${ZEL_SANITIZER_ISA:-}"
cmake --preset asan -DZEL_FORCE_ISA="$isa"
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer: concurrent calls"
cmake --preset tsan -DZEL_FORCE_ISA="$isa"
cmake --build build/tsan -j "$jobs" --target zel_concurrency_tests
# halt_on_error: the first race ends the run with a non-zero status.
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}" \
  build/tsan/tests/zel_concurrency_tests --gtest_filter='Concurrency.*'
echo "sanitizers: asan suite and tsan concurrency test passed"
