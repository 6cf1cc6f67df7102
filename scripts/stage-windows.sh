#!/usr/bin/env bash
# The Windows stage: cross-builds zel.dll for 32 and 64 bits with mingw-w64,
# checks both export tables, and runs the Windows test program
# (tests/windows/dll_test.c) against each DLL under Wine on the golden set.
# Installs what is missing (mingw-w64, Wine, qemu-user; see setup-wine.sh).
# Run as root on Debian 12, from anywhere:
#
#   scripts/stage-windows.sh
#
# Build directories: build/mingw-i686, build/mingw-x86_64; Wine prefix:
# build/wine-prefix.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=lib/packages.sh
. scripts/lib/packages.sh

start=$SECONDS
step() { printf '\n== %s (%ds)\n' "$*" "$((SECONDS - start))"; }

step "packages"
ensure_packages cmake ninja-build mingw-w64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
scripts/setup-wine.sh

for preset in mingw-i686 mingw-x86_64; do
  step "build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" --parallel 2 --target zel zel_dll_test
done

step "export tables"
tests/windows/check_exports.sh build/mingw-i686/zel.dll build/mingw-x86_64/zel.dll

export WINEPREFIX="$root/build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
failed=0
step "golden set under Wine, 32-bit"
(cd build/mingw-i686 && /usr/lib/wine/wine dll_test.exe zel.dll) || failed=1
step "golden set under Wine, 64-bit"
(cd build/mingw-x86_64 && /usr/lib/wine/wine64 dll_test.exe zel.dll) || failed=1
/usr/lib/wine/wineserver -k 2>/dev/null || true

step "done"
if [ "$failed" -ne 0 ]; then
  echo "stage-windows: FAILED after $((SECONDS - start)) s"
  exit 1
fi
echo "stage-windows: passed in $((SECONDS - start)) s"
