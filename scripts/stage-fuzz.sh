#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fuzzing stage: builds the libFuzzer targets (preset `fuzz`: clang with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer) and runs each
# target for ZEL_FUZZ_SECONDS seconds (default 45), starting from its checked-in
# seed corpus and every saved crasher. The targets run ZEL_FUZZ_PARALLEL at a
# time (default ZEL_JOBS, 2: one per core), each for its full time, so the
# stage takes about targets x seconds / 2 plus the build: a new target adds
# half its seconds. Each target's figures are printed after all have ended.
# Any crash, leak, sanitizer report, time-out or out-of-memory fails the
# stage; the input that caused it is left in build/fuzz/runs/<target>/artifacts/
# (copy it to fuzz/crashers/).
#
#   bash scripts/stage-fuzz.sh
#   ZEL_FUZZ_SECONDS=600 ZEL_FUZZ_TARGETS=fuzz_img_proc_ex bash scripts/stage-fuzz.sh
#   ZEL_FUZZ_ISA=scalar bash scripts/stage-fuzz.sh     vector kernels fixed to one level
#   ZEL_FUZZ_PARALLEL=1 bash scripts/stage-fuzz.sh     one target at a time
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
. scripts/lib/parallel.sh

ensure_packages clang clang-14 libclang-rt-14-dev cmake ninja-build libpng-dev libjpeg-dev libtiff-dev \
  libheif-dev libwebp-dev pkg-config

seconds="${ZEL_FUZZ_SECONDS:-45}"
jobs="${ZEL_JOBS:-2}"
parallel="${ZEL_FUZZ_PARALLEL:-$jobs}"
targets="${ZEL_FUZZ_TARGETS:-fuzz_img_proc fuzz_img_proc_ex fuzz_img_proc_ex_2 fuzz_release fuzz_stream fuzz_read_bmp fuzz_read_png fuzz_read_jpeg fuzz_read_tiff fuzz_read_heif fuzz_read_webp fuzz_wic_container}"

# zel-raster's page path (fuzz_raster) needs libcups; zel-pdf's targets
# (fuzz_pdf, fuzz_pdf_image) need qpdf's library.
ensure_packages libcups2-dev libqpdf-dev pkg-config
[ -n "${ZEL_FUZZ_TARGETS:-}" ] || targets="$targets fuzz_raster fuzz_pdf fuzz_pdf_image"

cmake --preset fuzz -DZEL_FORCE_ISA="${ZEL_FUZZ_ISA:-}"
# Leaks inside third-party decoders (fuzz/lsan_suppressions.txt say which) are not zel's.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan_suppressions.txt}"
cmake --build build/fuzz -j "$jobs"

# fuzz_one TARGET: runs one target (its whole output in its log), then prints
# its figures, or on a failure the end of its log.
fuzz_one() {
  local target=$1 run="build/fuzz/runs/$1" status=0
  mkdir -p "$run/corpus" "$run/artifacts"
  # New inputs go to the working corpus (the first folder); the checked-in
  # seeds and crashers are only read.
  # A PDF seed holds a few kilobytes of structure around its images.
  local max_len=4096
  [ "$target" != fuzz_pdf ] || max_len=16384
  # A HEIF or WebP seed with its colour profile holds about 8 KiB.
  case "$target" in fuzz_read_heif | fuzz_read_webp) max_len=12288 ;; esac
  # The readers that hand a whole picture to a library run with the memory
  # budget the targets give them (kMaxMemory in fuzz/fuzz_reader.h, 64 MiB)
  # as libFuzzer's limit on one allocation: an allocation the reader did not
  # count in its budget fails the run.
  local limits=()
  case "$target" in fuzz_read_heif | fuzz_read_webp | fuzz_read_tiff) limits=(-malloc_limit_mb=64) ;; esac
  "build/fuzz/fuzz/$target" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 "${limits[@]}" -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$run/artifacts/" \
    "$run/corpus" "fuzz/corpus/$target" fuzz/crashers > "$run/log" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^(#[0-9]+ +DONE)' "$run/log" || true
  if [ $status -ne 0 ]; then
    echo "== $target FAILED (exit $status); last lines of $run/log:"
    tail -n 40 "$run/log"
    return 1
  fi
  echo "== $target ok"
}

# The targets run ZEL_FUZZ_PARALLEL at a time (one per core), each for the
# same ${seconds} s of wall-clock time as when it runs alone.
echo "== ${seconds} s per target, $parallel at a time: $targets"
for target in $targets; do
  ZEL_JOBS=$parallel parallel_start "$target" fuzz_one "$target"
done
if ! parallel_finish; then
  echo "fuzzing failed"
  exit 1
fi
echo "fuzzing: every target ran ${seconds} s without a failure"
