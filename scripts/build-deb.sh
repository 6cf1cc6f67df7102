#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages of zel from this tree and checks them with lintian:
#   libzel1     libzel.so.1 and libzel.so.<version> in /usr/lib/<multiarch>
#   libzel-dev  zel.h, the libzel.so link, libzel_static.a, the CMake package,
#               zel.pc and zel(3)
#   zel-tools   zel-enhance and zel-enhance(1); zel-pdf and zel-pdf(1); the
#               CUPS filters /usr/lib/cups/filter/zel-raster and zel-pdf,
#               zel-raster(8) and the sample PPDs /usr/share/zel/zel-raster.ppd
#               and zel-pdf.ppd
#   zel-printer-app  zel-printer-app in /usr/sbin, zel-printer-app(8) and its
#               systemd unit /lib/systemd/system/zel-printer-app.service, and
#               its PAM service /etc/pam.d/zel-printer-app (a conffile)
#   python3-zel the Python package zel (numpy and Pillow images) in
#               /usr/lib/python3/dist-packages/zel, byte-compiled on install
#               and cleaned on removal as Debian's Python packages are
#
#   bash scripts/build-deb.sh [OUT_DIR]     (default build/deb-out)
#
# ZEL_DEB_ARCH=arm64 or armhf builds the packages for that architecture with
# Debian's cross compiler (cmake/toolchain-linux-aarch64.cmake or
# toolchain-linux-armhf.cmake) against its multiarch -dev packages
# (scripts/stage-arm.sh --packages-only installs them), in build/deb-ARCH, all
# but python3-zel: the Python module is built on the board itself.
#
# The packages are put together with Debian's own low-level tools, as debhelper
# would: CMake installs each component into its package's folder under
# build/deb/debian/, dpkg-gensymbols writes libzel1's symbols file (and fails
# when the exported symbols differ from packaging/debian/libzel1.symbols),
# dpkg-shlibdeps computes every dependency from the binaries, dpkg-gencontrol
# writes each control file from packaging/debian/control, and dpkg-deb builds
# the .deb. The version is the one project() in CMakeLists.txt gives, with the
# Debian revision ZEL_DEB_REVISION (default 1). The filter is part of zel-tools
# whenever tools/cups/ is in the tree: the build fails if it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

ensure_packages cmake ninja-build g++ pkg-config libpng-dev libjpeg-dev libtiff-dev libcups2-dev libqpdf-dev libpappl-dev scdoc \
  libpoppler-cpp-dev libpam0g-dev libheif-dev libwebp-dev \
  dpkg-dev binutils file lintian python3 python3-dev pybind11-dev

top=$PWD
out=${1:-build/deb-out}
jobs="${ZEL_JOBS:-2}"
work=build/deb
cross=()
strip=strip
python=ON
packages=(libzel1 libzel-dev zel-tools python3-zel)
if [ -n "${ZEL_DEB_ARCH:-}" ] && [ "$ZEL_DEB_ARCH" != "$(dpkg-architecture -qDEB_BUILD_ARCH)" ]; then
  case $ZEL_DEB_ARCH in
    arm64) toolchain=cmake/toolchain-linux-aarch64.cmake ;;
    armhf) toolchain=cmake/toolchain-linux-armhf.cmake ;;
    *) echo "build-deb: ZEL_DEB_ARCH=$ZEL_DEB_ARCH: arm64 or armhf" >&2; exit 1 ;;
  esac
  bash scripts/stage-arm.sh --packages-only
  [ "$ZEL_DEB_ARCH" = arm64 ] || ensure_packages libpng-dev:armhf libjpeg-dev:armhf libtiff-dev:armhf \
    libheif-dev:armhf libwebp-dev:armhf libcups2-dev:armhf libpappl-dev:armhf libqpdf-dev:armhf
  # The DEB_HOST_* variables make dpkg-buildflags, dpkg-shlibdeps,
  # dpkg-gensymbols and dpkg-gencontrol speak for the target architecture.
  eval "$(dpkg-architecture -a"$ZEL_DEB_ARCH" -s 2>/dev/null)"
  export DEB_HOST_ARCH DEB_HOST_MULTIARCH DEB_HOST_GNU_TYPE DEB_HOST_ARCH_BITS
  work=build/deb-$ZEL_DEB_ARCH
  cross=(-DCMAKE_TOOLCHAIN_FILE="$top/$toolchain")
  strip=$DEB_HOST_GNU_TYPE-strip
  python=OFF
  packages=(libzel1 libzel-dev zel-tools)
fi
debian=$work/debian
version=$(sed -n 's/^project(zel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
revision=${ZEL_DEB_REVISION:-1}
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The Printer Application, whenever tools/printer-app/ is in the tree.
[ ! -f tools/printer-app/CMakeLists.txt ] || packages+=(zel-printer-app)
maintainer=$(sed -n 's/^Maintainer: //p' packaging/debian/control)
umask 022

fail() {
  echo "build-deb: $*" >&2
  exit 1
}
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"

# One date for the changelog, the manual pages and the file times: the last
# commit's, so that a rebuild of the same tree gives the same packages.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

echo "== build (zel $version, $arch, /usr/lib/$multiarch)"
# The hardening and optimisation flags of Debian's own packages. CMake's
# Release flags follow them on the command line, so -O3 stays; -ffp-contract=off
# comes from CMakeLists.txt.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${cross[@]}" \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SKIP_INSTALL_RPATH=ON -DZEL_PC_RELOCATABLE=OFF \
  -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_TOOLS=ON -DZEL_BUILD_CUPS_FILTER=ON -DZEL_BUILD_MANPAGES=ON \
  -DZEL_BUILD_PYTHON=$python -DPython3_EXECUTABLE=/usr/bin/python3 -DZEL_PYTHON_INSTALL_DIR=lib/python3/dist-packages \
  >/dev/null
cmake --build "$work/build" -j "$jobs"

echo "== stage"
rm -rf "$debian"
mkdir -p "$debian"
cp packaging/debian/control "$debian/control"
cat >"$debian/changelog" <<EOF
zel ($version-$revision) unstable; urgency=medium

  * Packages of zel $version.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF

install_component() {  # COMPONENT PACKAGE
  DESTDIR="$PWD/$debian/$2" cmake --install "$work/build" --component "$1" >/dev/null
}
install_component runtime libzel1
install_component development libzel-dev
install_component tool zel-tools
install_component cups zel-tools
[ "$python" = OFF ] || install_component python python3-zel
[ ! -f tools/printer-app/CMakeLists.txt ] || install_component printer-app zel-printer-app

# The shared library's files belong to libzel1; install.cmake puts the README
# in the documentation folder of the project, here that of libzel-dev.
lib=usr/lib/$multiarch
if [ -d "$debian/libzel-dev/usr/share/doc/zel" ]; then
  mkdir -p "$debian/libzel-dev/usr/share/doc/libzel-dev"
  mv "$debian/libzel-dev/usr/share/doc/zel/"* "$debian/libzel-dev/usr/share/doc/libzel-dev/"
  rmdir "$debian/libzel-dev/usr/share/doc/zel"
fi
# Debian keeps one copy of the licence's text; the README's link to LICENSE
# points at it.
if [ -f "$debian/libzel-dev/usr/share/doc/libzel-dev/LICENSE" ]; then
  ln -sf ../../common-licenses/Apache-2.0 "$debian/libzel-dev/usr/share/doc/libzel-dev/LICENSE"
fi

# What each package must hold; the build fails loudly on a missing file.
expect=(
  "libzel1 $lib/libzel.so.${version%%.*}"
  "libzel1 $lib/libzel.so.$version"
  "libzel-dev usr/include/zel.h"
  "libzel-dev $lib/libzel.so"
  "libzel-dev $lib/libzel_static.a"
  "libzel-dev $lib/cmake/zel/zelConfig.cmake"
  "libzel-dev $lib/cmake/zel/zelConfigVersion.cmake"
  "libzel-dev $lib/cmake/zel/zelTargets.cmake"
  "libzel-dev $lib/pkgconfig/zel.pc"
  "libzel-dev usr/share/man/man3/zel.3"
  "zel-tools usr/bin/zel-enhance"
  "zel-tools usr/share/man/man1/zel-enhance.1"
)
[ "$python" = OFF ] || expect+=(
  "python3-zel usr/lib/python3/dist-packages/zel/__init__.py"
  "python3-zel usr/lib/python3/dist-packages/zel/__init__.pyi"
  "python3-zel usr/lib/python3/dist-packages/zel/py.typed"
  "python3-zel usr/lib/python3/dist-packages/zel-$version.dist-info/METADATA"
  "python3-zel usr/lib/python3/dist-packages/zel/$(/usr/bin/python3 -c \
    'import sysconfig; print("_zel" + sysconfig.get_config_var("EXT_SUFFIX"))')"
)
if [ -f tools/pdf/CMakeLists.txt ]; then
  expect+=(
    "zel-tools usr/bin/zel-pdf"
    "zel-tools usr/share/man/man1/zel-pdf.1"
    "zel-tools usr/lib/cups/filter/zel-pdf"
    "zel-tools usr/share/zel/zel-pdf.ppd"
  )
fi
if [ -f tools/cups/CMakeLists.txt ]; then
  expect+=(
    "zel-tools usr/lib/cups/filter/zel-raster"
    "zel-tools usr/share/man/man8/zel-raster.8"
    "zel-tools usr/share/zel/zel-raster.ppd"
  )
fi
if [ -f tools/printer-app/CMakeLists.txt ]; then
  expect+=(
    "zel-printer-app usr/sbin/zel-printer-app"
    "zel-printer-app usr/share/man/man8/zel-printer-app.8"
    "zel-printer-app lib/systemd/system/zel-printer-app.service"
    "zel-printer-app etc/pam.d/zel-printer-app"
  )
fi
for entry in "${expect[@]}"; do
  # shellcheck disable=SC2086  # "PACKAGE PATH" splits in two
  set -- $entry
  [ -e "$debian/$1/$2" ] || [ -L "$debian/$1/$2" ] ||
    fail "$1 lacks /$2 (is scdoc, libcups2-dev, libqpdf-dev, libpappl-dev or a part of the build missing?)"
done

# The README's links to files beside it (the documentation pages, the
# changelog) resolve where libzel-dev installs it.
readme_dir=$debian/libzel-dev/usr/share/doc/libzel-dev
[ -f "$readme_dir/README.md" ] || fail "libzel-dev lacks /usr/share/doc/libzel-dev/README.md"
while IFS= read -r target; do
  # LICENSE is a link into /usr/share/common-licenses, there once installed.
  [ -e "$readme_dir/$target" ] || [ -L "$readme_dir/$target" ] ||
    fail "libzel-dev's README links to $target, which is not installed beside it"
done < <(grep -o '](\([^)#:]*\)' "$readme_dir/README.md" | sed 's/^](//' | grep -v '^$' | sort -u)

for package in "${packages[@]}"; do
  root=$debian/$package
  doc=$root/usr/share/doc/$package
  mkdir -p "$doc" "$root/DEBIAN"
  cp packaging/debian/copyright "$doc/copyright"
  mkdir -p "$root/usr/share/lintian/overrides"
  sed -n "/^[a-z]/s/^/$package: /p" packaging/debian/lintian-overrides \
    >"$root/usr/share/lintian/overrides/$package"
  gzip -9nc "$debian/changelog" >"$doc/changelog.Debian.gz"
  # Manual pages are compressed; binaries lose their symbols and the
  # toolchain's notes, as dh_strip does.
  find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} + 2>/dev/null || true
  while IFS= read -r -d '' file; do
    case "$(file -b "$file")" in
      *"current ar archive"*)
        "$strip" --strip-debug --remove-section=.comment --remove-section=.note \
          --enable-deterministic-archives "$file" ;;
      *"ELF "*"shared object"*)
        "$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$file" ;;
      *"ELF "*"executable"*)
        "$strip" --remove-section=.comment --remove-section=.note "$file" ;;
    esac
  done < <(find "$root" -path "$root/DEBIAN" -prune -o -type f -print0)
done

echo "== symbols and dependencies"
# libzel1's symbols file (the exports and the version that brought each) and
# shlibs file, then its ldconfig trigger.
(cd "$work" && dpkg-gensymbols -plibzel1 -Pdebian/libzel1 -v"$version" -c4 \
  -I"$top/packaging/debian/libzel1.symbols" -edebian/libzel1/"$lib"/libzel.so.*.*)
echo "libzel ${version%%.*} libzel1 (>= $version)" >"$debian/libzel1/DEBIAN/shlibs"
echo "activate-noawait ldconfig" >"$debian/libzel1/DEBIAN/triggers"

elf_files() {  # PACKAGE: its ELF programs and shared libraries
  find "$debian/$1" -path "$debian/$1/DEBIAN" -prune -o -type f -print0 |
    while IFS= read -r -d '' f; do
      file -b "$f" | grep -q '^ELF .*\(executable\|shared object\)' && echo "${f#"$work"/}"
    done
}
for package in "${packages[@]}"; do
  mapfile -t elves < <(elf_files "$package")
  : >"$debian/$package.substvars"
  if [ ${#elves[@]} -gt 0 ]; then
    (cd "$work" && dpkg-shlibdeps -T"debian/$package.substvars" -l"debian/libzel1/$lib" "${elves[@]}")
  fi
  echo "misc:Depends=" >>"$debian/$package.substvars"
done
# The extension module is built for one Python version, the one of
# /usr/bin/python3, as dh_python3 would state it.
if [ "$python" = ON ]; then
python_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
python_next=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % (sys.version_info[0], sys.version_info[1] + 1))')
echo "python3:Depends=python3 (<< $python_next), python3 (>= $python_version~)" >>"$debian/python3-zel.substvars"
# The PAM service in /etc is a conffile, as dh_installdeb would mark it.
[ ! -d "$debian/zel-printer-app/etc" ] ||
  (cd "$debian/zel-printer-app" && find etc -type f -printf '/%p\n' | LC_ALL=C sort >DEBIAN/conffiles)
# Byte-compiled on install and cleaned before removal, as dh_python3 does.
for script in postinst prerm; do
  install -m 755 "packaging/debian/python3-zel.$script" "$debian/python3-zel/DEBIAN/$script"
done
fi

echo "== packages"
mkdir -p "$out"
debs=()
for package in "${packages[@]}"; do
  root=$debian/$package
  find "$root" -type d -exec chmod 755 {} +
  find "$root" -path "$root/DEBIAN" -prune -o -type f -print0 | while IFS= read -r -d '' f; do
    if file -b "$f" | grep -q '^ELF .*executable'; then chmod 755 "$f"; else chmod 644 "$f"; fi
  done
  (cd "$work" && dpkg-gencontrol -p"$package" -P"debian/$package" -T"debian/$package.substvars" \
    -v"$version-$revision")
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0r md5sum >DEBIAN/md5sums)
  chmod 644 "$root/DEBIAN/"*
  for script in preinst postinst prerm postrm; do
    [ ! -f "$root/DEBIAN/$script" ] || chmod 755 "$root/DEBIAN/$script"
  done
  find "$root" -newermt "@$SOURCE_DATE_EPOCH" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  rm -f "$out/${package}"_*.deb
  debs+=("$out/${package}_$version-${revision}_$arch.deb")
  dpkg-deb --root-owner-group -Zxz --build "$root" "${debs[-1]}" | sed 's/^/build-deb: /'
done

for deb in "${debs[@]}"; do
  echo "-- $deb"
  dpkg-deb --field "$deb" Package Version Architecture Depends
  dpkg-deb --contents "$deb" | awk '{print "   ", $1, $6, $7, $8}'
done

echo "== lintian"
# Errors fail the build; warnings are printed (none are expected).
lintian --display-info --fail-on error "${debs[@]}"
echo "build-deb: ${#debs[@]} packages in $out, lintian finds no error"
