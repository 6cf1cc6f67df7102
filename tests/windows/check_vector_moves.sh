#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the machine code of zel.dll builds (or of object files) with the
# mingw-w64 objdump for what the AVX2 and AVX-512 kernels need on Windows:
#   - the code carries 256-bit (ymm) instructions, so the AVX2 kernels are in
#     it (which DLL carries the AVX-512 kernels is checked apart, by
#     scripts/lib/vector_levels.sh);
#   - no aligned vector move (vmovaps, vmovapd, vmovdqa, vmovdqa32,
#     vmovdqa64, vmovntdqa) of 256 or 512 bits reads or writes memory. Windows
#     aligns the stack to 16 bytes (64-bit) or 4 (32-bit), so such a move
#     faults when it touches a spilled vector; the vector files are assembled
#     so that none is left anywhere (cmake/windows.cmake). The moves whose
#     address is on the stack are listed apart.
# Non-temporal stores (vmovntpd, vmovntdq ...) have no unaligned form; the
# kernels use them on 16-byte moves to heap rows they have checked, so they
# are not counted.
#
#   tests/windows/check_vector_moves.sh build/mingw-i686/zel.dll build/mingw-x86_64/zel.dll
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 zel.dll [zel.dll ...]" >&2; exit 2; }

status=0
for file in "$@"; do
  echo "$file"
  [ -f "$file" ] || { echo "  FAIL: no such file"; status=1; continue; }
  triple=""
  for t in x86_64-w64-mingw32 i686-w64-mingw32; do
    if "$t-objdump" -f "$file" 2>/dev/null | grep -Eq 'file format pei?-(x86-64|i386)$'; then
      case "$("$t-objdump" -f "$file" | sed -n 's/.*file format //p')" in
        pe-x86-64 | pei-x86-64) triple=x86_64-w64-mingw32 ;;
        pe-i386 | pei-i386) triple=i686-w64-mingw32 ;;
      esac
      break
    fi
  done
  [ -n "$triple" ] || { echo "  FAIL: not a 32- or 64-bit x86 PE file"; status=1; continue; }

  code="$("$triple-objdump" -d --no-show-raw-insn "$file" | grep -E '^ *[0-9a-f]+:')"
  ymm="$(grep -c '%ymm' <<<"$code" || true)"
  zmm="$(grep -c '%zmm' <<<"$code" || true)"
  # An aligned move with a ymm or zmm register and a memory operand "(...)".
  aligned="$(grep -E '[[:space:]]vmov(aps|apd|dqa|dqa32|dqa64|ntdqa)[[:space:]]' <<<"$code" |
    grep -E '%[yz]mm' | grep -E '\(' || true)"
  on_stack="$(grep -E '\(%(rsp|rbp|esp|ebp)[,)]' <<<"$aligned" || true)"
  count() { [ -n "$1" ] && wc -l <<<"$1" || echo 0; }

  echo "  $ymm instructions on ymm registers, $zmm on zmm registers"
  if [ "$ymm" -eq 0 ]; then
    echo "  FAIL: the AVX2 kernels are missing"
    status=1
  fi
  if [ -n "$aligned" ]; then
    echo "  FAIL: $(count "$aligned") aligned 256/512-bit moves with a memory operand," \
      "$(count "$on_stack") of them on the stack:"
    sed 's/^/    /' <<<"$aligned" | head -n 20
    status=1
  else
    echo "  no aligned 256/512-bit move touches memory"
  fi
done

exit "$status"
