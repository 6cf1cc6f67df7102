#!/usr/bin/env bash
# Installs what is missing, builds the library, and runs every test: the unit
# and end-to-end suites, the tool and install tests, the Python package (with
# a Dask cluster on the loopback address), the allocation-failure
# sweep, the sanitizer and thread-sanitizer suites, a short fuzzing run, the
# 32-bit build under emulation, the Windows DLLs under Wine, the packages (the
# Debian ones installed and purged with apt) and the CUPS filter in a private
# print server.
#
#   bash scripts/test.sh            everything
#   ZEL_STAGES="unit asan" bash scripts/test.sh    chosen stages only
#
# Run it as root (or with sudo available) on Debian 12 from the repository root.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

stages="${ZEL_STAGES:-unit python isa sanitizers fuzz i686 windows package deb cups}"
jobs="${ZEL_JOBS:-2}"

ensure_packages build-essential cmake ninja-build pkg-config git \
  googletest libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libjpeg-dev libtiff-dev libcups2-dev
# zel-pdf and its tests: qpdf's library, and the programs that make the test PDFs.
ensure_packages libqpdf-dev qpdf img2pdf python3-pil python3-cairo python3-reportlab ghostscript

stage_unit() {
  cmake --preset release &&
  cmake --build --preset release -j "$jobs" &&
  ctest --preset release -j "$jobs"
}

stage_script() {
  local script="scripts/stage-$1.sh"
  if [ ! -f "$script" ]; then
    echo "missing $script" >&2
    return 1
  fi
  bash "$script"
}

passed=0
failed=0
failed_names=""
for stage in $stages; do
  echo
  echo "==== stage: $stage ===="
  start=$(date +%s)
  if [ "$stage" = unit ]; then stage_unit; else stage_script "$stage"; fi
  status=$?
  echo "==== stage $stage: $([ $status -eq 0 ] && echo ok || echo FAILED) in $(( $(date +%s) - start )) s ===="
  if [ $status -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_names="$failed_names $stage"
  fi
done

echo
[ -n "$failed_names" ] && echo "failed stages:$failed_names"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
