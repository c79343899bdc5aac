#!/usr/bin/env bash
# Runs clang-tidy (the checks of the root's .clang-tidy) over our own sources,
# one process per file in parallel, with the compile commands of a clang
# build (CMAKE_EXPORT_COMPILE_COMMANDS=ON).
#   scripts/tidy.sh [build directory]     default: build/clang
# Prints the findings and exits 1 when there is any. JOBS sets the number of
# processes (default: the processors this process may run on).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/clang}" && pwd)"
jobs="${JOBS:-$(nproc)}"

tidy="${CLANG_TIDY:-}"
if [ -z "$tidy" ]; then
  tidy="$(command -v clang-tidy-14 || command -v clang-tidy || true)"
fi
if [ -z "$tidy" ]; then
  echo "clang-tidy not found (package clang-tidy)" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no compile_commands.json in $build" >&2
  exit 2
fi

# The folders whose sources and headers are checked.
folders="apps|cache|common|config|host|manage|platform|plugin|store|sync"

# A source compiled into several targets (an engine file built into a test)
# is checked once, with the commands of its first target; the database of
# those commands is written beside the build's own.
db="$build/tidy"
mkdir -p "$db"
mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" "$folders" \
                       "$db/compile_commands.json" <<'EOF'
import json, re, sys
commands, root, folders, out = sys.argv[1:]
ours = re.compile(re.escape(root) + "/(" + folders + ")/")
seen, kept = set(), []
for entry in json.load(open(commands)):
    if ours.match(entry["file"]) and entry["file"] not in seen:
        seen.add(entry["file"])
        kept.append(entry)
json.dump(kept, open(out, "w"), indent=1)
for entry in kept:
    print(entry["file"])
EOF
)
if [ "${#files[@]}" -eq 0 ]; then
  echo "no sources of ours in $build/compile_commands.json" >&2
  exit 2
fi
# The headers of the same folders; the root's path taken literally.
root_re="$(printf '%s' "$root" | sed 's/[][\\.*^$+?(){}|]/\\&/g')"
header_filter="^$root_re/($folders)/"

check_one() {  # file
  local output
  # The checks also see what assert() holds, as a debug build compiles it.
  if output="$("$tidy" -p "$db" --quiet --extra-arg=-UNDEBUG \
                 --header-filter="$header_filter" "$1" 2>&1)"; then
    return 0
  fi
  printf '%s\n' "$output" | grep -v ' warnings\? generated\.$' >&2
  return 1
}
export -f check_one
export tidy db header_filter

echo "clang-tidy: ${#files[@]} files, $jobs at a time"
if ! printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} bash -c 'check_one "$1"' _ {}; then
  echo "clang-tidy found problems" >&2
  exit 1
fi
