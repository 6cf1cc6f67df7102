# SPDX-License-Identifier: Apache-2.0
# Sourced by the stages that build the library for other targets: which kernel
# levels a built binary carries, read from its machine code with objdump
# (Debian's binutils reads ELF and PE, 32- and 64-bit).
#
#   carried_levels FILE          prints "scalar sse2 avx2 avx512" or a prefix of it
#   check_carried_levels FILE LEVEL...
#                                fails, with a line naming the difference, when
#                                FILE does not carry exactly those levels
#
# Every x86 build carries the scalar and SSE2 kernels. The AVX2 kernels are the
# only code on 256-bit (ymm) registers, and the AVX-512 kernels the only code on
# 512-bit (zmm) registers, so those registers tell whether a level is in.
carried_levels() {
  local code levels="scalar sse2"
  code="$(objdump -d --no-show-raw-insn "$1")" || return 1
  grep -q '%ymm' <<<"$code" && levels="$levels avx2"
  grep -q '%zmm' <<<"$code" && levels="$levels avx512"
  echo "$levels"
}

check_carried_levels() {
  local file="$1" got
  shift
  got="$(carried_levels "$file")" || { echo "FAIL: objdump cannot read $file"; return 1; }
  if [ "$got" != "$*" ]; then
    echo "FAIL: $file carries the levels: $got; expected: $*"
    return 1
  fi
  echo "$file carries the levels: $got"
}
