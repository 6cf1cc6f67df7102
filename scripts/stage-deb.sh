#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages (scripts/build-deb.sh; within one run of
# scripts/test.sh it takes those the package stage built), installs them with apt,
# uses them as a user would, and removes them again:
#   - zel-enhance on the PATH enhances samples/coffee.png and reports the
#     version; it finds libzel.so.1 in the multiarch library folder;
#   - consumer.c (tests/install/consumer) builds against the installed
#     libzel-dev with pkg-config and with CMake's find_package (shared and
#     static) and runs;
#   - /usr/lib/cups/filter/zel-raster runs: with no arguments it prints its
#     usage and exits with 1;
#   - zel-pdf enhances the images of tests/pdf/fixtures/structure.pdf, its
#     CUPS filter passes a job through with zel-enhance=off, its PPD is there,
#     and zel.enhance_pdf works from the installed Python package;
#   - the manual pages zel-enhance(1), zel-pdf(1), zel(3) and zel-raster(8) are
#     found by man;
#   - /usr/bin/python3 imports zel from /usr/lib/python3/dist-packages, and
#     zel.enhance_image gives samples/coffee.png the pixels zel-enhance gives it;
#   - apt-get purge removes every file that dpkg -L listed, and every folder
#     that did not exist before the install.
# Packages of an earlier run are purged first; they are purged at the end
# however the stage ends.
#
#   bash scripts/stage-deb.sh      (as root, or with sudo available)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

ensure_packages cmake ninja-build gcc libc6-dev pkg-config man-db file python3 python3-pil

out=build/deb-out
packages=(libzel1 libzel-dev zel-tools python3-zel zel-printer-app)
version=$(sed -n 's/^project(zel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"
}
installed() {  # the zel packages that dpkg has installed or half-installed
  dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null |
    awk '$2 !~ /^[un]n/ {print $1}' || true
}
purge() {
  local present
  present=$(installed)
  # shellcheck disable=SC2086  # one word per package
  [ -z "$present" ] || apt_get purge $present >/dev/null
}

scratch=$(mktemp -d)
cleanup() {
  local status=$?
  purge || echo "stage-deb: could not purge $(installed | tr '\n' ' ')" >&2
  rm -rf "$scratch"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

failures=0
fail() {
  echo "stage-deb: FAILED: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

purge
# The packages the package stage built in this same run of scripts/test.sh
# (lintian-checked there) are installed as they are; otherwise they are built
# here.
if [ -n "${ZEL_TEST_RUN:-}" ] && [ "$(cat build/pkg-out/debs-of-run 2>/dev/null)" = "$ZEL_TEST_RUN" ]; then
  out=build/pkg-out
  echo "the Debian packages of the package stage, from $out"
else
  bash scripts/build-deb.sh "$out"
fi
debs=()
for package in "${packages[@]}"; do
  debs+=("$PWD/$(ls "$out/${package}_$version-"*.deb)")
done

# What existed before the install: folders shared with other packages stay.
for deb in "${debs[@]}"; do
  dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$'
done | sort -u >"$scratch/paths"
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] && echo "$path"
done <"$scratch/paths" >"$scratch/existed"

echo "== apt-get install"
apt_get install "${debs[@]}"
for package in "${packages[@]}"; do
  dpkg -L "$package"
done | grep -vx '/\.' | sort -u >"$scratch/listed"
echo "dpkg -L: $(wc -l <"$scratch/listed") paths"

echo "== zel-enhance"
tool=$(command -v zel-enhance || true)
[ "$tool" = /usr/bin/zel-enhance ] && ok "zel-enhance on the PATH: $tool" ||
  fail "zel-enhance on the PATH is '$tool'"
first_line=$(zel-enhance --version | head -n 1)
[ "$first_line" = "zel-enhance $version" ] && ok "zel-enhance --version: $first_line" ||
  fail "zel-enhance --version says '$first_line'"
library=$(ldd /usr/bin/zel-enhance | awk '$1 == "libzel.so.1" {print $3}')
[ "$(readlink -f "$library")" = "/usr/lib/$multiarch/libzel.so.$version" ] &&
  ok "zel-enhance loads $library" || fail "zel-enhance loads libzel.so.1 from '$library'"
if zel-enhance samples/coffee.png "$scratch/coffee.png"; then
  in_size=$(file -b samples/coffee.png | grep -o '[0-9]* x [0-9]*')
  out_size=$(file -b "$scratch/coffee.png" | grep -o '[0-9]* x [0-9]*')
  if [ -n "$out_size" ] && [ "$in_size" = "$out_size" ] &&
     ! cmp -s samples/coffee.png "$scratch/coffee.png"; then
    ok "zel-enhance enhanced samples/coffee.png ($out_size PNG)"
  else
    fail "zel-enhance wrote '$(file -b "$scratch/coffee.png")' for a $in_size PNG"
  fi
else
  fail "zel-enhance samples/coffee.png failed"
fi
# The phone and web formats: the packages' dependencies bring libheif and libwebp.
if zel-enhance samples/retina.jpg "$scratch/retina.webp" 2>"$scratch/formats.log" &&
   zel-enhance "$scratch/retina.webp" "$scratch/retina.heic" 2>>"$scratch/formats.log" &&
   zel-enhance "$scratch/retina.heic" "$scratch/retina.avif" 2>>"$scratch/formats.log" &&
   [ "$(head -c 12 "$scratch/retina.avif" | tail -c 4)" = avif ]; then
  ok "zel-enhance wrote and read WebP, HEIC and AVIF"
else
  fail "zel-enhance with WebP, HEIC and AVIF: $(tail -n 1 "$scratch/formats.log")"
fi

echo "== zel-printer-app"
[ -x /usr/sbin/zel-printer-app ] && ok "zel-printer-app in /usr/sbin" || fail "/usr/sbin/zel-printer-app is missing"
missing=$(ldd /usr/sbin/zel-printer-app 2>&1 | grep 'not found' || true)
[ -z "$missing" ] && ok "zel-printer-app finds every library it links" || fail "zel-printer-app: $missing"
grep -q '^ExecStart=/usr/sbin/zel-printer-app server' /lib/systemd/system/zel-printer-app.service &&
  ok "the systemd unit runs zel-printer-app server" || fail "the systemd unit of zel-printer-app"
man -w zel-printer-app >/dev/null 2>&1 && ok "man zel-printer-app" || fail "no manual page zel-printer-app(8)"

echo "== libzel-dev"
consumer=tests/install/consumer
pc_version=$(pkg-config --modversion zel || true)
[ "$pc_version" = "$version" ] && ok "pkg-config --modversion zel: $pc_version" ||
  fail "pkg-config --modversion zel: '$pc_version'"
# shellcheck disable=SC2046
if cc -Wall "$consumer/consumer.c" -o "$scratch/consumer_pkg_config" $(pkg-config --cflags --libs zel) &&
   "$scratch/consumer_pkg_config" >/dev/null; then
  ok "consumer.c built with pkg-config and ran"
else
  fail "consumer.c with pkg-config"
fi
if cmake -S "$consumer" -B "$scratch/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON >"$scratch/cmake.log" 2>&1 &&
   cmake --build "$scratch/consumer" >>"$scratch/cmake.log" 2>&1 &&
   grep -q "^zel_DIR:PATH=/usr/lib/$multiarch/cmake/zel$" "$scratch/consumer/CMakeCache.txt" &&
   "$scratch/consumer/consumer_shared" >/dev/null && "$scratch/consumer/consumer_static" >/dev/null; then
  ok "consumer built with find_package(zel) from /usr/lib/$multiarch/cmake/zel, shared and static, and ran"
else
  cat "$scratch/cmake.log" >&2
  fail "consumer with find_package(zel)"
fi

echo "== zel-raster"
filter=/usr/lib/cups/filter/zel-raster
if [ -f tools/cups/CMakeLists.txt ] || [ -e "$filter" ]; then
  set +e
  "$filter" >"$scratch/filter.out" 2>"$scratch/filter.err"
  status=$?
  set -e
  if [ -x "$filter" ] && [ "$status" -eq 1 ] && grep -q '^Usage: .*job-id user title copies options \[file\]' "$scratch/filter.err"; then
    ok "$filter without arguments: exit status 1, $(head -n 1 "$scratch/filter.err")"
  else
    fail "$filter without arguments: exit status $status, '$(cat "$scratch/filter.err")'"
  fi
  [ -f /usr/share/zel/zel-raster.ppd ] && ok "sample PPD /usr/share/zel/zel-raster.ppd" ||
    fail "no /usr/share/zel/zel-raster.ppd"
fi

echo "== zel-pdf"
if [ -f tools/pdf/CMakeLists.txt ] || [ -e /usr/bin/zel-pdf ]; then
  first_line=$(zel-pdf --version | head -n 1)
  [ "$first_line" = "zel-pdf $version" ] && ok "zel-pdf --version: $first_line" ||
    fail "zel-pdf --version says '$first_line'"
  if zel-pdf -v tests/pdf/fixtures/structure.pdf "$scratch/structure.pdf" 2>"$scratch/pdf.err" &&
      [ "$(grep -c ': enhanced' "$scratch/pdf.err")" -eq 3 ]; then
    ok "zel-pdf enhanced the three images of tests/pdf/fixtures/structure.pdf"
  else
    fail "zel-pdf on tests/pdf/fixtures/structure.pdf: '$(cat "$scratch/pdf.err")'"
  fi
  pdf_filter=/usr/lib/cups/filter/zel-pdf
  if "$pdf_filter" 1 user title 1 zel-enhance=off tests/pdf/fixtures/structure.pdf >"$scratch/passed.pdf" \
      2>/dev/null && cmp -s tests/pdf/fixtures/structure.pdf "$scratch/passed.pdf"; then
    ok "$pdf_filter passes a job through with zel-enhance=off"
  else
    fail "$pdf_filter with zel-enhance=off"
  fi
  [ -f /usr/share/zel/zel-pdf.ppd ] && ok "sample PPD /usr/share/zel/zel-pdf.ppd" ||
    fail "no /usr/share/zel/zel-pdf.ppd"
  if (cd "$scratch" && /usr/bin/python3 -c 'import sys, zel; print(zel.enhance_pdf(sys.argv[1], sys.argv[2]))' \
      "$OLDPWD/tests/pdf/fixtures/structure.pdf" "$scratch/from-python.pdf" >/dev/null); then
    ok "zel.enhance_pdf in the installed Python package"
  else
    fail "zel.enhance_pdf in the installed Python package"
  fi
fi

echo "== python3-zel"
# From a folder of its own, so that nothing of the source tree is imported.
if (cd "$scratch" && /usr/bin/python3 - "$OLDPWD/samples/coffee.png" "$scratch/coffee.png" <<'PYTHON'
import sys

import numpy
from PIL import Image

import zel

assert zel.__file__ == "/usr/lib/python3/dist-packages/zel/__init__.py", zel.__file__
ours = numpy.asarray(zel.enhance_image(Image.open(sys.argv[1])))
theirs = numpy.asarray(Image.open(sys.argv[2]))
assert ours.shape == theirs.shape and (ours == theirs).all(), "pixels differ from zel-enhance's"
print("zel %s from %s, %s kernels" % (zel.__version__, zel.__file__, zel.query(1, 1).kernels))
PYTHON
); then
  ok "python3 imports zel; enhance_image gives samples/coffee.png the pixels of zel-enhance"
else
  fail "the installed Python package"
fi

echo "== manual pages"
pages=("1 zel-enhance" "3 zel" "8 zel-raster")
[ ! -f tools/pdf/CMakeLists.txt ] || pages+=("1 zel-pdf")
for page in "${pages[@]}"; do
  set -- $page
  found=$(man -w "$1" "$2" 2>/dev/null || true)
  [ "$found" = "/usr/share/man/man$1/$2.$1.gz" ] && ok "man $1 $2: $found" ||
    fail "man $1 $2 finds '$found'"
done

echo "== apt-get purge"
apt_get purge "${packages[@]}"
left=$(installed)
[ -z "$left" ] && ok "no zel package left in dpkg's database" || fail "still installed: $left"
remaining=0
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  if [ -d "$path" ] && grep -qxF "$path" "$scratch/existed"; then
    continue  # a folder that was there before (or a link to one: /lib with a merged /usr)
  fi
  echo "left behind: $path" >&2
  remaining=$((remaining + 1))
done <"$scratch/listed"
[ "$remaining" -eq 0 ] && ok "every path of dpkg -L is gone ($(wc -l <"$scratch/listed") listed)" ||
  fail "$remaining path(s) left behind"
if ldconfig -p | grep -q 'libzel\.so'; then
  fail "the dynamic linker's cache still names libzel"
else
  ok "the dynamic linker's cache no longer names libzel"
fi

if [ "$failures" -ne 0 ]; then
  echo "stage-deb: $failures check(s) failed" >&2
  exit 1
fi
echo "stage-deb: the packages install, work and purge cleanly"
