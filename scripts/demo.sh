#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: builds zel-enhance and enhances the two sample photographs.
#
#   bash scripts/demo.sh
#
# Run from anywhere, as root (or with sudo available) on Debian 12: the
# packages that are missing are installed first. The build goes to build/demo,
# the pictures to out/:
#   out/coffee-enhanced.png   600 x 400, enhanced at full resolution
#   out/coffee-compare.png    before and after, side by side
#   out/retina-enhanced.jpg   1411 x 1411, enhanced at 1000 x 1000 and carried back
#   out/retina-compare.jpg    before and after, side by side
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

ensure_packages cmake ninja-build g++ libc6-dev libpng-dev libjpeg-dev libtiff-dev pkg-config libheif-dev libwebp-dev

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=ON -DZEL_TOOL_PNG=ON -DZEL_TOOL_JPEG=ON
cmake --build build/demo --target zel-enhance -j "${ZEL_JOBS:-2}"

tool=build/demo/tools/zel-enhance
mkdir -p out
echo
"$tool" samples/coffee.png out/coffee-enhanced.png --compare out/coffee-compare.png -v
echo
"$tool" samples/retina.jpg out/retina-enhanced.jpg --compare out/retina-compare.jpg -v

echo
echo "Done. The enhanced samples and side-by-side comparisons (before left, after right):"
for f in coffee-enhanced.png coffee-compare.png retina-enhanced.jpg retina-compare.jpg; do
  echo "  $PWD/out/$f"
done
echo "The tool: $PWD/$tool (zel-enhance --help)"
