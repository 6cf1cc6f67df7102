#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds the library, and runs every test, stage by
# stage; prints each stage's time as it ends and a table of them at the end.
#
#   unit        preset release (build/release: library, tools, zel-raster,
#               tests, Python module when pybind11 is there), the whole CTest
#               suite at the best kernel level the processor has
#   python      the pytest suite (and a Dask cluster on the loopback address)
#               against the Python module of build/release
#   isa         zel_tests and zel_golden_tests of build/release again at every
#               kernel level below the best, chosen at run time (ZEL_TEST_ISA)
#   sanitizers  the whole CTest suite under AddressSanitizer and
#               UndefinedBehaviorSanitizer, the concurrency tests under
#               ThreadSanitizer
#   fuzz        every fuzz target for 45 s, two at a time
#   i686        the 32-bit library and its tests under qemu-i386
#   arm         the arm64 and armhf libraries and their tests under
#               qemu-aarch64 and qemu-arm, side by side; the arm64 zel-enhance
#               and zel-raster against the x86 ones, byte for byte
#   windows     the 32- and 64-bit DLLs under Wine, at every kernel level
#   package     the archives (from build/release and the windows stage's
#               builds) and the Debian packages, checked
#   deb         the Debian packages installed, used and purged with apt
#   cups        zel-raster in a private print server (build/release)
#   printer     zel-printer-app between ipptool and ippeveprinter on the
#               loopback address, and the IPP Everywhere suite (build/release)
# Not in the default list (it makes an arm64 Debian root with debootstrap the
# first time, and installs packages in it under emulation):
#   arm-deb     the arm64 Debian packages built, installed with apt in an arm64
#               Debian 12 root under qemu-aarch64 (binfmt_misc), run, purged
# Later stages reuse the builds of earlier ones where the flags agree; each
# stage also runs alone, configuring and building what it needs.
#
#   bash scripts/test.sh            everything
#   ZEL_STAGES="unit isa" bash scripts/test.sh    chosen stages only
#
# Run it as root (or with sudo available) on Debian 12 from the repository root.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

stages="${ZEL_STAGES:-unit python isa sanitizers fuzz i686 arm windows package deb cups printer}"
jobs="${ZEL_JOBS:-2}"
# One name for this run: the deb stage installs the packages the package
# stage built in the same run.
export ZEL_TEST_RUN="${ZEL_TEST_RUN:-$(date +%s)-$$}"

ensure_packages build-essential cmake ninja-build pkg-config git \
  googletest libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libjpeg-dev libtiff-dev libcups2-dev \
  time
# HEIC, AVIF and WebP in zel-enhance; vips decodes the same files for the tool tests to compare.
ensure_packages libheif-dev libwebp-dev libvips-tools
# zel-printer-app: PAPPL, poppler's C++ interface (PDF pages for printers without PDF), PAM.
ensure_packages libpappl-dev libpoppler-cpp-dev libpam0g-dev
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
table=()
run_start=$(date +%s)
for stage in $stages; do
  echo
  echo "==== stage: $stage ===="
  start=$(date +%s)
  if [ "$stage" = unit ]; then stage_unit; else stage_script "$stage"; fi
  status=$?
  seconds=$(( $(date +%s) - start ))
  result=$([ $status -eq 0 ] && echo ok || echo FAILED)
  echo "==== stage $stage: $result in $seconds s ===="
  table+=("$(printf '%-12s %-7s %6d s' "$stage" "$result" "$seconds")")
  if [ $status -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_names="$failed_names $stage"
  fi
done

echo
echo "stage        result    time"
printf '%s\n' "${table[@]}"
total=$(( $(date +%s) - run_start ))
printf '%-20s %6d s (%d min %02d s)\n' "total" "$total" $((total / 60)) $((total % 60))
echo
[ -n "$failed_names" ] && echo "failed stages:$failed_names"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
