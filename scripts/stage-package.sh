#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the binary packages and checks what they hold:
#   build/pkg-out/zel-<version>-linux-x86_64.tar.gz  Linux: libzel.so, libzel_static.a,
#                                                    zel-enhance (BMP, PNG, JPEG)
#   build/pkg-out/zel-<version>-linux-aarch64.tar.gz the same for arm64 (from the arm stage's build)
#   build/pkg-out/zel-<version>-linux-armhf.tar.gz   armhf: the libraries only
#   build/pkg-out/zel-<version>-win32.zip            32-bit Windows: zel.dll, its import
#   build/pkg-out/zel-<version>-win64.zip            libraries (libzel.dll.a for GCC, zel.lib
#                                                    for Visual C++, and zel.def),
#                                                    libzel_static.a, zel-enhance.exe
#                                                    (BMP, PNG, JPEG, TIFF), with version resources
#   build/pkg-out/libzel1_<version>-1_amd64.deb    the Debian packages
#   build/pkg-out/libzel-dev_<version>-1_amd64.deb (scripts/build-deb.sh)
#   build/pkg-out/zel-tools_<version>-1_amd64.deb
#   build/pkg-out/python3-zel_<version>-1_amd64.deb
# Each archive also holds include/zel.h, the CMake package (lib/cmake/zel) and
# lib/pkgconfig/zel.pc. The script lists every package, fails when a file is
# missing, runs the Linux tool from the unpacked archive, checks that the
# Windows programs import no compiler runtime DLL and carry version resources of
# the project's version, links a program against zel.lib with lld-link
# (tests/windows/check_msvc_import_lib.sh), and, when scripts/setup-wine.sh
# has prepared Wine, runs the Windows tool and compares its output with the
# Linux tool's byte for byte.
#
#   bash scripts/stage-package.sh
#
# Build folders: build/release (the unit stage's), build/mingw-i686 and
# build/mingw-x86_64 (the windows stage's), each configured and built here
# when this stage runs first; scripts/build-deb.sh builds in build/deb, and
# stage-deb.sh installs the Debian packages made here.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

ensure_packages cmake ninja-build g++ libc6-dev pkg-config libpng-dev libjpeg-dev libtiff-dev mingw-w64 unzip \
  libheif-dev libwebp-dev \
  llvm lld python3

jobs="${ZEL_JOBS:-2}"
out=build/pkg-out
version=$(sed -n 's/^project(zel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
rm -rf "$out"
mkdir -p "$out"
failures=0

fail() {
  echo "stage-package: $*" >&2
  failures=$((failures + 1))
}

# build_package PRESET: configures (unless done), builds and packs
# build/PRESET, the build folder that the unit stage (preset release) or the
# windows stage (presets mingw-i686, mingw-x86_64) already built: the same
# flags, and the tests and the Python module are left out of the package.
build_package() {
  local dir=build/$1 target targets=() known
  [ -f "$dir/build.ninja" ] || cmake --preset "$1" >/dev/null
  # Only what the package holds (nothing more when this stage runs alone),
  # but all of it, since cpack installs every component: the libraries, the
  # programs and filters, the Python module, the manual pages, zel.lib.
  known=$(ninja -C "$dir" -t targets all | sed 's/:.*//')
  for target in zel zel_static zel-enhance zel-raster zel-pdf zel-pdf-filter zel-printer-app zel_python \
      zel_man_pages zel_msvc_import_library; do
    grep -qx "$target" <<<"$known" && targets+=("$target")
  done
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  rm -rf "$dir/cpack"
  (cd "$dir" && cpack -B "$PWD/cpack" >/dev/null)
  cp "$dir"/cpack/zel-"$version"-*.* "$out"/
}

# expect_files LISTING PACKAGE PATH...: every path must appear in the listing.
expect_files() {
  local listing=$1 package=$2 path
  shift 2
  for path in "$@"; do
    grep -q "/$path\$" <<<"$listing" || fail "$package lacks $path"
  done
}

common_files=(include/zel.h lib/libzel_static.a lib/cmake/zel/zelConfig.cmake
  lib/cmake/zel/zelConfigVersion.cmake lib/cmake/zel/zelTargets.cmake lib/pkgconfig/zel.pc
  share/doc/zel/LICENSE share/doc/zel/NOTICE)

echo "== Linux package"
build_package release
tgz="$out/zel-$version-linux-$(uname -m).tar.gz"
listing=$(tar tzf "$tgz")
echo "$tgz:"
tar tvzf "$tgz"
expect_files "$listing" "$tgz" "${common_files[@]}" bin/zel-enhance lib/libzel.so \
  "lib/libzel.so.${version%%.*}" "lib/libzel.so.$version"
unpacked=$(mktemp -d)
tar xzf "$tgz" -C "$unpacked"
tool="$unpacked/zel-$version-linux-$(uname -m)/bin/zel-enhance"
if "$tool" samples/coffee.png "$unpacked/coffee.png"; then
  echo "the unpacked zel-enhance enhanced samples/coffee.png"
else
  fail "the unpacked zel-enhance does not run"
fi
rm -rf "$unpacked"

echo "== ARM Linux packages"
# From the builds of the arm stage (build/aarch64-linux, build/armhf-linux),
# or built here: zel-<version>-linux-aarch64.tar.gz with the tools,
# zel-<version>-linux-armhf.tar.gz with the library only.
bash scripts/stage-arm.sh --packages-only
for preset in aarch64-linux armhf-linux; do
  build_package "$preset"
  system=linux-${preset%-linux}
  tgz="$out/zel-$version-$system.tar.gz"
  listing=$(tar tzf "$tgz")
  echo "$tgz:"
  tar tvzf "$tgz"
  extra=()
  [ "$preset" = armhf-linux ] || extra=(bin/zel-enhance)
  expect_files "$listing" "$tgz" "${common_files[@]}" "${extra[@]}" lib/libzel.so "lib/libzel.so.$version"
  unpacked=$(mktemp -d)
  tar xzf "$tgz" -C "$unpacked"
  file -b "$unpacked/zel-$version-$system/lib/libzel.so.$version" | grep -q "ARM" ||
    fail "$tgz: libzel.so is not an ARM library"
  if [ "$preset" = aarch64-linux ]; then
    qemu-aarch64 "$unpacked/zel-$version-$system/bin/zel-enhance" samples/coffee.png "$unpacked/coffee.png" ||
      fail "the unpacked arm64 zel-enhance does not run under qemu-aarch64"
    echo "the unpacked arm64 zel-enhance enhanced samples/coffee.png under qemu-aarch64"
  fi
  rm -rf "$unpacked"
done

echo "== Debian packages"
# libzel1, libzel-dev, zel-tools and python3-zel, checked by lintian (scripts/build-deb.sh);
# scripts/stage-deb.sh installs and purges them.
rm -f "$out/debs-of-run"
if bash scripts/build-deb.sh "$out"; then
  # Within one run of scripts/test.sh, the deb stage installs these packages
  # instead of building and checking them again.
  [ -z "${ZEL_TEST_RUN:-}" ] || echo "$ZEL_TEST_RUN" >"$out/debs-of-run"
else
  fail "the Debian packages (scripts/build-deb.sh) failed"
fi
echo "== licences"
# Every file the project wrote states its licence, and every library the
# packaged programs load is listed with its licence in docs/licences.md.
mapfile -t elves < <(find build/deb/debian -path '*/DEBIAN' -prune -o -type f -print 2>/dev/null |
  while read -r f; do file -b "$f" | grep -q '^ELF .*\(executable\|shared object\)' && echo "$f"; done)
[ ${#elves[@]} -gt 0 ] || fail "no programs in build/deb/debian to check the licences of"
bash scripts/check-licences.sh --linked "${elves[@]}" || fail "the licence check (scripts/check-licences.sh) failed"

for arch in i686 x86_64; do
  echo "== Windows package ($arch)"
  build_package "mingw-$arch"
  bits=$([ "$arch" = i686 ] && echo 32 || echo 64)
  zip="$out/zel-$version-win$bits.zip"
  listing=$(unzip -Z1 "$zip")
  echo "$zip:"
  unzip -l "$zip"
  expect_files "$listing" "$zip" "${common_files[@]}" bin/zel.dll bin/zel-enhance.exe \
    lib/libzel.dll.a lib/zel.lib lib/zel.def

  unpacked=$(mktemp -d)
  unzip -q "$zip" -d "$unpacked"
  bin="$unpacked/zel-$version-win$bits/bin"
  # The version resources of the DLL and the tool, and the version of the
  # package files, against project().
  cmake -DVERSION="$version" -DPYTHON=python3 -DPE_READER=tests/version/pe_version.py \
    "-DPE_FILES=$bin/zel.dll|$bin/zel-enhance.exe" \
    -DPC_FILE="$unpacked/zel-$version-win$bits/lib/pkgconfig/zel.pc" \
    -DCONFIG_VERSION_FILE="$unpacked/zel-$version-win$bits/lib/cmake/zel/zelConfigVersion.cmake" \
    -P tests/version/check_versions.cmake || fail "$zip: a version differs from $version"
  # zel.lib with Microsoft's linker's command line (lld-link), run under Wine.
  bash tests/windows/check_msvc_import_lib.sh "$arch" "$unpacked/zel-$version-win$bits" ||
    fail "$zip: zel.lib does not link or the program fails"
  for program in zel.dll zel-enhance.exe; do
    imports=$("$arch-w64-mingw32-objdump" -p "$bin/$program" | sed -n 's/.*DLL Name: //p' | tr '\n' ' ')
    echo "$program imports: $imports"
    if grep -qiE 'libstdc|libgcc|libwinpthread' <<<"$imports"; then
      fail "$program needs a compiler runtime DLL: $imports"
    fi
  done
  wine_loader=/usr/lib/wine/wine$([ "$bits" = 64 ] && echo 64 || true)
  if [ -x "$wine_loader" ] && [ -d build/wine-prefix ]; then
    # A BMP sample made by the Linux tool; the Windows tool must give the
    # same bytes as the Linux one. (The windows stage compares its PNG, JPEG
    # and TIFF files; here the unzipped tool must read a PNG with nothing
    # but the ZIP's files and Windows' own DLLs.)
    build/release/tools/zel-enhance samples/coffee.png "$unpacked/coffee.bmp"
    build/release/tools/zel-enhance "$unpacked/coffee.bmp" "$unpacked/linux-out.bmp"
    if WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all "$wine_loader" "$bin/zel-enhance.exe" \
        "$unpacked/coffee.bmp" "$unpacked/windows-out.bmp" &&
        cmp -s "$unpacked/linux-out.bmp" "$unpacked/windows-out.bmp"; then
      echo "zel-enhance.exe ($bits-bit) under Wine: the same output as on Linux"
    else
      fail "zel-enhance.exe ($bits-bit) under Wine failed or differs from the Linux output"
    fi
    WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all "$wine_loader" "$bin/zel-enhance.exe" \
      samples/coffee.png "$unpacked/windows-out.png" 2>/dev/null && [ -s "$unpacked/windows-out.png" ] ||
      fail "zel-enhance.exe ($bits-bit) from the ZIP does not read a PNG under Wine"
  else
    echo "Wine is not prepared (scripts/setup-wine.sh): zel-enhance.exe not run"
  fi
  rm -rf "$unpacked"
done

echo
ls -l "$out"
if [ "$failures" -ne 0 ]; then
  echo "stage-package: $failures problem(s)" >&2
  exit 1
fi
echo "stage-package: all packages complete"
