#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Formats C and C++ sources with clang-format 14 and the tree's .clang-format.
#
#   bash scripts/format.sh [FILE...]            formats the files in place
#   bash scripts/format.sh --check [FILE...]    changes nothing: lists each file that
#                                               formatting would change, with the number
#                                               of its lines that would change, and fails
#                                               when there is any
#   bash scripts/format.sh --changed [BASE]     formats only the lines changed since the
#                                               commit BASE (default HEAD), committed or not
#
# Without FILE, every tracked .c, .cpp and .h file of src/, include/, tools/, tests/,
# fuzz/, bench/ and python/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
ensure_packages clang-format-14
format=clang-format-14

if [ "${1:-}" = --changed ]; then
  git diff -U0 --no-color "${2:-HEAD}" -- '*.c' '*.cpp' '*.h' | clang-format-diff-14 -p1 -i
  exit 0
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*' 'include/*' 'tools/*' 'tests/*' 'fuzz/*' 'bench/*' 'python/*' |
    grep -E '\.(c|cpp|h)$')
fi

if [ "$check" -eq 0 ]; then
  "$format" -i --style=file "${files[@]}"
  exit 0
fi

changed_files=0
changed_lines=0
for f in "${files[@]}"; do
  # Lines of the file that formatting would replace.
  n=$("$format" --style=file "$f" | diff "$f" - | grep -c '^<' || true)
  if [ "$n" -gt 0 ]; then
    echo "$f: $n lines"
    changed_files=$((changed_files + 1))
    changed_lines=$((changed_lines + n))
  fi
done
echo "format: ${#files[@]} files checked, $changed_files would change ($changed_lines lines)"
[ "$changed_files" -eq 0 ]
