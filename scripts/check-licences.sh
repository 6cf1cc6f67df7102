#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks what the project says of its terms:
#   1. every text file of the tree that the project wrote carries an
#      `SPDX-License-Identifier: Apache-2.0` line near its top, and Debian's
#      licensecheck finds the Apache License 2.0 in it;
#   2. with --linked ELF..., every shared library those programs and libraries
#      load (directly or through another library, as ldd resolves them)
#      belongs to a Debian package that docs/licences.md names.
# Files that carry no such line, each for its reason: pictures, documents and
# other binary files (the samples' terms are in samples/README.md), the fuzz
# corpora and the PDF fixtures (inputs whose bytes are the test), and the
# files below.
#
#   bash scripts/check-licences.sh [--linked FILE...]
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
ensure_packages licensecheck git

exempt=(
  'fuzz/corpus/*'           # fuzzer inputs
  'tests/pdf/fixtures/*'    # PDF fixtures, byte for byte
  'CMakePresets.json'       # JSON holds no comments
  'python/zel/py.typed'     # an empty marker file (PEP 561)
  'python/METADATA.in'      # the Python metadata format holds no comments
  'packaging/debian/copyright'      # states the terms itself
  'packaging/debian/libzel1.symbols' # dpkg's data
  'LICENSE' 'NOTICE'
)
failures=0
fail() {
  echo "check-licences: $*" >&2
  failures=$((failures + 1))
}

is_exempt() {
  local pattern
  for pattern in "${exempt[@]}"; do
    # shellcheck disable=SC2053  # a glob on purpose
    [[ $1 == $pattern ]] && return 0
  done
  return 1
}

files=()
while IFS= read -r -d '' file; do
  is_exempt "$file" && continue
  [ -f "$file" ] || continue
  # Binary files (no text in them) are pictures, documents and fixtures.
  [ -s "$file" ] && ! grep -Iq . "$file" && continue
  files+=("$file")
done < <(git ls-files -z)

checked=0
for file in "${files[@]}"; do
  if ! head -n 30 "$file" | grep -q 'SPDX-License-Identifier: Apache-2\.0'; then
    fail "$file: no 'SPDX-License-Identifier: Apache-2.0' line in its first 30 lines"
  fi
  checked=$((checked + 1))
done
# licensecheck reads each file as Debian's tools do; dot files are left to it.
while IFS= read -r line; do
  case "$line" in
    *": "*"Apache License 2.0"*) ;;
    *) fail "licensecheck: $line" ;;
  esac
done < <(printf '%s\0' "${files[@]}" | grep -z -v -E '(^|/)\.[^/]+$' |
  xargs -0 licensecheck --check '.*' --lines 40)
echo "licence lines: $checked files checked"

if [ "${1:-}" = --linked ]; then
  shift
  declare -A packages=()
  for elf in "$@"; do
    while read -r path; do
      case "$path" in */libzel.so*) continue ;; esac
      package=""
      # /lib and /usr/lib are one folder on a merged /usr; dpkg knows one name.
      for candidate in "$path" "/usr$path" "$(readlink -f "$path")"; do
        package=$(dpkg-query -S "$candidate" 2>/dev/null | head -n 1 | sed 's/:.*//; s/, .*//')
        [ -n "$package" ] && break
      done
      [ -n "$package" ] || { fail "$elf: $path belongs to no Debian package"; continue; }
      [[ " ${packages[$package]:-} " == *" ${elf##*/} "* ]] || packages[$package]+=" ${elf##*/}"
    done < <(ldd "$elf" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p')
    # The project's own library may be found nowhere yet (a staged package); nothing else may.
    ldd "$elf" 2>/dev/null | grep 'not found' | grep -v 'libzel\.so' | sed "s|^|$elf: |" |
      while read -r line; do echo "check-licences: $line" >&2; echo x; done | grep -q x &&
      fail "$elf: a library it needs is not found, so its licence cannot be checked"
  done
  for package in "${!packages[@]}"; do
    grep -q "\`$package\`" docs/licences.md ||
      fail "docs/licences.md does not name \`$package\`, linked by:${packages[$package]}"
  done
  echo "linked libraries: ${#packages[@]} Debian packages looked up in docs/licences.md"
fi

[ "$failures" -eq 0 ] || { echo "check-licences: $failures faults" >&2; exit 1; }
