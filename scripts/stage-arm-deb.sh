#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The arm64 packages on an arm64 Debian: builds libzel1, libzel-dev, zel-tools
# and zel-printer-app for arm64 with the cross compiler (ZEL_DEB_ARCH=arm64
# scripts/build-deb.sh, lintian included), installs them with apt in an arm64
# Debian 12 root made by debootstrap, and runs them there under qemu-aarch64:
# zel-enhance on the bundled photograph, whose result must be the x86
# program's byte for byte, zel-pdf --version, zel-printer-app --version and
# the library's kernel level (neon). Then purges them again.
#
# The root's programs run through the kernel's binfmt_misc with Debian's
# qemu-user-static registered as the interpreter of arm64 programs (flag F: it
# is opened once, so it works inside the root): apt and dpkg inside the root
# start programs of their own, which no qemu command line can cover. The stage
# mounts binfmt_misc and registers the interpreter when they are missing.
#
#   scripts/stage-arm-deb.sh
#
# Build directories: build/deb-arm64 (the build), build/deb-out-arm64 (the
# packages), build/arm64-root (the root, made once and kept; delete it to make
# it anew).
set -euo pipefail

root_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root_dir"
# shellcheck source=lib/packages.sh
. scripts/lib/packages.sh

start=$SECONDS
step() { printf '\n== %s (%ds)\n' "$*" "$((SECONDS - start))"; }

step "packages"
ensure_packages debootstrap qemu-user-static

step "arm64 programs through binfmt_misc"
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  cat /usr/lib/binfmt.d/qemu-aarch64.conf >"$binfmt/register"
fi
grep -q '^flags: .*F' "$binfmt/qemu-aarch64" || { echo "stage-arm-deb: qemu-aarch64 is registered without flag F" >&2; exit 1; }
sed -n 's/^interpreter /interpreter: /p' "$binfmt/qemu-aarch64"

step "the arm64 packages (scripts/build-deb.sh, ZEL_DEB_ARCH=arm64)"
out=build/deb-out-arm64
ZEL_DEB_ARCH=arm64 bash scripts/build-deb.sh "$out"

step "an arm64 Debian 12 root (build/arm64-root)"
target=build/arm64-root
if [ ! -f "$target/var/lib/dpkg/status" ] || [ ! -x "$target/usr/bin/apt-get" ]; then
  rm -rf "$target"
  mirror="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)"
  debootstrap --arch=arm64 --variant=minbase bookworm "$target" "${mirror:-http://deb.debian.org/debian}" >/dev/null
fi
cp /etc/resolv.conf "$target/etc/resolv.conf"
mount -t proc proc "$target/proc"
trap 'umount "$target/proc" 2>/dev/null || true' EXIT
in_root() { chroot "$target" env LC_ALL=C DEBIAN_FRONTEND=noninteractive "$@"; }
echo "$(in_root uname -m), $(cat "$target/etc/debian_version")"

step "install with apt in the root"
rm -rf "$target/tmp/zel"
mkdir -p "$target/tmp/zel"
cp "$out"/*_arm64.deb samples/coffee.png "$target/tmp/zel/"
in_root apt-get -q update >/dev/null
debs=()
for deb in "$target"/tmp/zel/*_arm64.deb; do debs+=("/tmp/zel/$(basename "$deb")"); done
in_root apt-get -q install -y --no-install-recommends "${debs[@]}" >/dev/null
in_root dpkg-query -W -f='${Package} ${Version} ${Architecture}\n' libzel1 libzel-dev zel-tools zel-printer-app

step "run in the root"
status=0
in_root zel-enhance --version
in_root zel-pdf --version
in_root zel-printer-app --version
in_root zel-enhance -v /tmp/zel/coffee.png /tmp/zel/coffee-arm64.png 2>&1 | grep -i 'kernel' || true
if ! in_root zel-enhance -v /tmp/zel/coffee.png /tmp/zel/coffee-arm64.png 2>&1 | grep -qw neon; then
  echo "FAIL: the installed library does not run the NEON kernels"
  status=1
fi
# The x86 program of build/release, as the unit stage built it (or built here).
[ -f build/release/CMakeCache.txt ] || cmake --preset release >/dev/null
cmake --build --preset release --parallel 2 --target zel-enhance >/dev/null
build/release/tools/zel-enhance samples/coffee.png "$target/tmp/zel/coffee-x86.png" 2>/dev/null
if cmp "$target/tmp/zel/coffee-x86.png" "$target/tmp/zel/coffee-arm64.png"; then
  echo "zel-enhance from the arm64 package gives the x86 program's bytes"
else
  echo "FAIL: the installed arm64 zel-enhance differs from x86"
  status=1
fi

step "purge"
in_root apt-get -q purge -y libzel1 libzel-dev zel-tools zel-printer-app >/dev/null
in_root apt-get -q autoremove --purge -y >/dev/null
rm -rf "$target/tmp/zel"
if in_root dpkg-query -W libzel1 zel-tools 2>/dev/null | grep -q .; then
  echo "FAIL: packages left after the purge"
  status=1
fi

step "done"
if [ "$status" -ne 0 ]; then
  echo "stage-arm-deb: FAILED after $((SECONDS - start)) s"
  exit 1
fi
echo "stage-arm-deb: passed in $((SECONDS - start)) s"
