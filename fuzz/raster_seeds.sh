#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes the seed corpus of fuzz_raster: small rasters from the test raster
# writer (tests/cups/make_raster.cpp), each behind the settings byte that the
# target reads first (bit 0: enhancement off; bits 1-3: the budget, 0 for
# 9 MiB up to 7 for 64 MiB).
#
#   bash fuzz/raster_seeds.sh build/release/tests/cups/zel_make_raster fuzz/corpus/fuzz_raster
set -euo pipefail
make=$1 folder=$2
mkdir -p "$folder"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# seed NAME SETTINGS [make_raster options] PAGE...
seed() {
  local name=$1 settings=$2
  shift 2
  "$make" "$@" >/dev/null
  printf "\\x$settings" >"$folder/$name"
  cat "$work/r.ras" >>"$folder/$name"
}
# Budget 64 MiB (settings 0e), enhancement on, unless the name says otherwise.
seed rgb-reduced 0e --zeros "$work/r.ras" rgb:1100x3
seed srgb-two-pages 0e "$work/r.ras" srgb:17x7 adobergb:9x2
seed gray-w-sw 0e "$work/r.ras" w:13x9 sw:1x1
seed plain-rgb 0e --plain "$work/r.ras" rgb:9x7
seed copied-16-bit 0e "$work/r.ras" rgb16:5x4
seed copied-cmyk-k1 0e "$work/r.ras" cmyk:6x5 k1:20x3
seed banded-planar 0e "$work/r.ras" rgb-banded:7x3 rgb-planar:6x4
seed enhancement-off 0f "$work/r.ras" rgb:12x12
seed budget-9m-wide 00 --zeros "$work/r.ras" rgb:4000x300
seed budget-9m-too-wide 00 --zeros --rows 1 "$work/r.ras" rgb:50000x2
seed ends-early 0e --rows 5 "$work/r.ras" srgb:30x40
# 256 rows of zeros (one run of repeated rows) of a page that is copied for
# the budget: its stream would hold 2812 rows of 21000 bytes.
seed bomb-header 0e --zeros --rows 257 "$work/r.ras" srgb:7000x700000
seed bad-header 0e --bad-header "$work/r.ras" rgb:8x8
seed bad-line-length 0e --bad-header=bpl=195 "$work/r.ras" rgb:8x8
seed bad-planes 0e --bad-header=order=2,bpp=8,bpl=8,colors=3,height=1431655766 "$work/r.ras" rgb:8x8
ls -l "$folder"
