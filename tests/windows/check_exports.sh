#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the export and import tables of zel.dll builds with the mingw-w64
# objdump:
#   - exactly ten exports by undecorated names (no @ argument-size suffix, no
#     leading underscore): ZEL_img_proc, ZEL_img_proc_ex, ZEL_img_proc_ex_2
#     and ZEL_release_mem_proc with ordinals 1 to 4, then ZEL_query,
#     ZEL_kernels_name, ZEL_stream_open, ZEL_stream_push, ZEL_stream_take and
#     ZEL_stream_close with ordinals 5 to 10;
#   - imports from system DLLs only (no libgcc, libstdc++ or winpthread DLL);
#   - when libzel.dll.a lies beside the DLL: a program compiled against zel.h
#     links with it and imports the ten functions from zel.dll by name.
#
#   tests/windows/check_exports.sh build/mingw-i686/zel.dll build/mingw-x86_64/zel.dll
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
include_dir="$here/../../include"
expected=("ZEL_img_proc" "ZEL_img_proc_ex" "ZEL_img_proc_ex_2" "ZEL_release_mem_proc"
  "ZEL_query" "ZEL_kernels_name" "ZEL_stream_open" "ZEL_stream_push" "ZEL_stream_take"
  "ZEL_stream_close")
system_dll='^(kernel32|msvcrt|ntdll|ucrtbase|user32|advapi32|api-ms-win-[a-z0-9-]+)\.dll$'

[ $# -ge 1 ] || { echo "usage: $0 zel.dll [zel.dll ...]" >&2; exit 2; }

status=0
dll_status=0
problem() { echo "  FAIL: $*"; status=1; dll_status=1; }

for dll in "$@"; do
  echo "$dll"
  dll_status=0
  [ -f "$dll" ] || { problem "no such file"; continue; }
  case "$(objdump -f "$dll" 2>/dev/null | sed -n 's/.*file format //p')" in
    pei-i386) triple=i686-w64-mingw32 ;;
    pei-x86-64) triple=x86_64-w64-mingw32 ;;
    *)
      # The host objdump may not know PE files; ask both cross ones.
      if i686-w64-mingw32-objdump -f "$dll" 2>/dev/null | grep -q 'pei-i386'; then
        triple=i686-w64-mingw32
      elif x86_64-w64-mingw32-objdump -f "$dll" 2>/dev/null | grep -q 'pei-x86-64'; then
        triple=x86_64-w64-mingw32
      else
        problem "not a 32- or 64-bit x86 PE file"
        continue
      fi
      ;;
  esac
  dump="$("$triple-objdump" -p "$dll")"

  # Exports: "[Ordinal/Name Pointer] Table" lists "[index] name", the ordinal
  # being the index plus the ordinal base.
  base="$(sed -n 's/^Ordinal Base[[:space:]]*//p' <<<"$dump" | head -n 1)"
  [ -n "$base" ] || { problem "no export table"; continue; }
  exports="$(awk -v base="$base" '
      /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
      on && /^[[:space:]]*$/ { on = 0 }
      on && match($0, /\[ *[0-9]+\] /) {
        idx = substr($0, RSTART + 1, RLENGTH - 3) + 0
        name = substr($0, RSTART + RLENGTH)
        sub(/^[[:space:]]+/, "", name)
        print idx + base, name
      }' <<<"$dump" | sort -n)"
  want="$(for i in "${!expected[@]}"; do echo "$((i + 1)) ${expected[$i]}"; done)"
  if [ "$exports" != "$want" ]; then
    problem "exports (ordinal name) are:"
    sed 's/^/    /' <<<"$exports"
  fi
  addresses="$(awk '/^[[:space:]]*Export Address Table[[:space:]]+[0-9a-fA-F]+$/ { print $NF; exit }' <<<"$dump")"
  [ "$((16#${addresses:-0}))" -eq "${#expected[@]}" ] ||
    problem "export address table has ${addresses:-no} entries, not ${#expected[@]}"
  grep -Eq '[@]|^[0-9]+ _' <<<"$exports" && problem "decorated export names"

  # Imports.
  imports="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")"
  [ -n "$imports" ] || problem "no imports found"
  while read -r name; do
    [ -n "$name" ] || continue
    if grep -Eiq "$system_dll" <<<"$name"; then
      echo "  imports $name"
    else
      problem "imports $name, which is not a system DLL"
    fi
  done <<<"$imports"

  # The import library, used as a host program would.
  implib="$(dirname "$dll")/libzel.dll.a"
  if [ -f "$implib" ]; then
    work="$(mktemp -d)"
    cat >"$work/host.c" <<'EOF'
#include "zel.h"
int main(void) {
    BITMAPINFOHEADER h = {0};
    unsigned char bits[4] = {0}, out[4];
    RECT r = {0, 0, 0, 0};
    ZEL_PLAN plan;
    ZEL_STREAM* s = 0;
    uint32_t n = 0;
    void* block = ZEL_img_proc(&h, bits);
    ZEL_stream_open(&h, &s);
    return ZEL_img_proc_ex(&h, bits, 0, out) + ZEL_img_proc_ex_2(&h, bits, &r, 0, out) +
           ZEL_release_mem_proc(block) + ZEL_query(&h, &plan) + (ZEL_kernels_name(0) != 0) +
           ZEL_stream_push(s, bits, 4, 1, &n) + ZEL_stream_take(s, out, 4, 1, &n) + ZEL_stream_close(s);
}
EOF
    if "$triple-gcc" -I"$include_dir" "$work/host.c" -L"$(dirname "$implib")" -lzel -o "$work/host.exe" \
      >"$work/log" 2>&1; then
      host_imports="$("$triple-objdump" -p "$work/host.exe" |
        awk '/DLL Name: / { dll = $3 } dll == "zel.dll" && NF == 3 && $2 ~ /^[0-9]+$/ { print $3 }' | sort)"
      if [ "$host_imports" = "$(printf '%s\n' "${expected[@]}" | sort)" ]; then
        echo "  import library: a program built against zel.h imports the ${#expected[@]} names"
      else
        problem "a program built against zel.h imports from zel.dll: $(echo $host_imports)"
      fi
    else
      problem "a program built against zel.h does not link with $implib:"
      sed 's/^/    /' "$work/log"
    fi
    rm -rf "$work"
  fi

  [ "$dll_status" -eq 0 ] && echo "  exports: ${expected[*]} (ordinals 1-${#expected[@]})"
done

exit "$status"
