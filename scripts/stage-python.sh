#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Python stage: installs Debian's Python, numpy, Pillow, pybind11, pytest and
# dask.distributed, builds the zel package and zel-enhance in build/release
# (the unit stage's build), and runs the pytest suite in python/tests with
# /usr/bin/python3: every result against the C library called through ctypes,
# Pillow images, the band stream, and examples/dask_batch.py on a real Dask
# cluster (a scheduler and two workers on 127.0.0.1) against zel-enhance.
#
#   bash scripts/stage-python.sh
#   bash scripts/stage-python.sh -k stream        pytest arguments pass through
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

ensure_packages cmake ninja-build g++ python3 python3-dev pybind11-dev python3-numpy python3-pil \
  python3-pytest python3-distributed libpng-dev libjpeg-dev libtiff-dev pkg-config libheif-dev libwebp-dev
# zel.enhance_pdf is built with zel-pdf, on qpdf's library.
ensure_packages pkg-config libqpdf-dev

jobs="${ZEL_JOBS:-2}"
build=build/release

cmake --preset release -DZEL_BUILD_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" -j "$jobs" -t zel_python zel-enhance $(grep -q "zel-pdf:" "$build/build.ninja" 2>/dev/null && echo zel-pdf)

# No byte-code or cache files in the source tree.
status=0
PYTHONDONTWRITEBYTECODE=1 ZEL_BUILD_DIR="$PWD/$build" \
  /usr/bin/python3 -m pytest -p no:cacheprovider -q python/tests "$@" || status=$?
case $status in
  0) echo "stage-python: the pytest suite passed" ;;
  5) echo "stage-python: FAILED: pytest collected no tests" >&2; exit 1 ;;
  *) echo "stage-python: FAILED: pytest exit status $status" >&2; exit 1 ;;
esac
