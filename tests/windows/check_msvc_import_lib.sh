#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the MSVC import library of an unpacked Windows package: links
# tests/windows/msvc_link_test.c against PACKAGE/lib/zel.lib with lld-link,
# Microsoft's linker's command line (Debian: lld), checks that the program
# imports the ten functions from zel.dll by name, and runs it under Wine beside
# PACKAGE/bin/zel.dll when scripts/setup-wine.sh has prepared Wine.
#
# The object is compiled by mingw-w64 GCC: clang's *-pc-windows-msvc targets
# need the Windows SDK and Visual C++ headers, which Debian does not have (the
# mingw-w64 headers do not build under those targets). A mingw-w64 object is a
# COFF object with the same C calling conventions (__stdcall on 32-bit x86, the
# Microsoft x64 convention on 64-bit), so lld-link resolves its imports
# through zel.lib exactly as for an object of Visual C++. The program uses no C
# runtime, kernel32 alone (mingw-w64's import library of it).
#
#   tests/windows/check_msvc_import_lib.sh i686|x86_64 PACKAGE-DIR
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
[ $# -eq 2 ] || { echo "usage: $0 i686|x86_64 PACKAGE-DIR" >&2; exit 2; }
arch=$1
package=$2
triple=$arch-w64-mingw32
case "$arch" in
  i686) machine=(/machine:x86 /safeseh:no); wine=/usr/lib/wine/wine ;;  # mingw-w64 objects carry no SEH table
  x86_64) machine=(/machine:x64); wine=/usr/lib/wine/wine64 ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
expected="ZEL_img_proc ZEL_img_proc_ex ZEL_img_proc_ex_2 ZEL_kernels_name ZEL_query ZEL_release_mem_proc ZEL_stream_close ZEL_stream_open ZEL_stream_push ZEL_stream_take"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$triple-gcc" -std=c99 -O2 -Wall -Wextra -Werror -c -I"$package/include" \
  "$here/msvc_link_test.c" -o "$work/msvc_link_test.obj"
lld-link /nologo "${machine[@]}" /subsystem:console /entry:zel_link_test_entry /nodefaultlib \
  /out:"$work/msvc_link_test.exe" "$work/msvc_link_test.obj" "$package/lib/zel.lib" \
  "/usr/$triple/lib/libkernel32.a"
imports=$("$triple-objdump" -p "$work/msvc_link_test.exe" |
  awk '/DLL Name:/ {dll = $3} dll == "zel.dll" && NF == 3 && $1 ~ /^[0-9a-f]+$/ {print $3}' | sort | tr '\n' ' ')
if [ "$imports" != "$expected " ]; then
  echo "lld-link with zel.lib ($arch): the program imports '$imports' from zel.dll" >&2
  exit 1
fi
echo "lld-link with zel.lib ($arch): linked; imports from zel.dll: $imports"

if [ -x "$wine" ] && [ -d "$root/build/wine-prefix" ]; then
  cp "$package/bin/zel.dll" "$work/"
  WINEPREFIX="$root/build/wine-prefix" WINEDEBUG=-all "$wine" "$work/msvc_link_test.exe"
else
  echo "Wine is not prepared (scripts/setup-wine.sh): the program was linked, not run"
fi
