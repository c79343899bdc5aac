#!/usr/bin/env bash
# Lays out the tracked C and C++ sources by the root's .clang-format.
#   scripts/format.sh           rewrites every file that differs
#   scripts/format.sh --check   lists the files that differ, changes nothing;
#                               exits 1 when there is one
# Files that are not ours to lay out (third-party or generated sources) are
# left alone. clang-format 14 is the reference: another version lays some
# lines out differently, so CLANG_FORMAT may name the binary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

format="${CLANG_FORMAT:-}"
if [ -z "$format" ]; then
  format="$(command -v clang-format-14 || command -v clang-format || true)"
fi
if [ -z "$format" ]; then
  echo "clang-format not found (package clang-format)" >&2
  exit 2
fi

cd "$root"
# Paths of third-party or generated sources, should any come in.
excluded='^(third_party|external|vendor)/|(^|/)generated/|\.pb\.(h|cc)$'
mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | grep -Ev "$excluded")

if [ "$check" -eq 0 ]; then
  "$format" --style=file -i "${files[@]}"
  exit 0
fi
# One process for every file: it reports each place that differs.
if report="$("$format" --style=file --dry-run -Werror "${files[@]}" 2>&1)"; then
  exit 0
fi
differing="$(printf '%s\n' "$report" |
             sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' |
             sort -u)"
if [ -z "$differing" ]; then
  printf '%s\n' "$report" >&2  # clang-format itself failed
  exit 2
fi
printf '%s\n' "$differing"
exit 1
