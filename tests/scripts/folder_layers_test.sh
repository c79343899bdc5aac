#!/usr/bin/env bash
# Folders kept in one order, bottom to top: a file may include its own folder
# and those below it, never one above, so no two folders depend on each other
# and no circle can form between them.
#
# Usage: folder_layers_test.sh <source root> <base> "<order>" "<outside>" [<exceptions>]
#   base        the folder whose subfolders are ordered, relative to the root;
#               "." for the root itself, where only the named folders are
#               checked. Under any other base every subfolder needs a place,
#               and the files directly in it rank above every subfolder.
#   order       the folders bottom to top; one that does not exist yet is
#               allowed, so that it has its place when it comes.
#   outside     the other top-level folders that these files may include.
#   exceptions  a file of known includes against the order, one
#               "<including file> <included folder>" per line; '#' starts a
#               comment. An exception that no longer occurs fails too, so the
#               list only shrinks.
set -euo pipefail
root="${1:?source root}"
base="${2:?base folder}"
read -r -a order <<<"${3?folder order}"
read -r -a outside <<<"${4-}"
exceptions="${5-}"

declare -A rank allowed known used
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
for name in "${outside[@]}"; do allowed[$name]=1; done
top=${#order[@]}
prefix=""
[ "$base" != "." ] && prefix="$base/"

if [ -n "$exceptions" ]; then
  while read -r file target _; do
    [ -z "$file" ] || [ "${file:0:1}" = "#" ] && continue
    known["$file $target"]=1
  done <"$exceptions"
fi

status=0
fail() {
  echo "$1" >&2
  status=1
}

# The rank of what an include names, or "" when it may not be included at all.
target_rank() {
  local path="$1" rest folder
  if [ -n "$prefix" ] && [ "${path#"$prefix"}" != "$path" ]; then
    rest="${path#"$prefix"}"
    [[ "$rest" != */* ]] && { echo "$top"; return; }
  elif [ -n "$prefix" ]; then
    folder="${path%%/*}"
    if [ -n "${allowed[$folder]+x}" ]; then echo "-1"; fi
    return 0
  else
    rest="$path"
  fi
  folder="${rest%%/*}"
  if [ -n "${rank[$folder]+x}" ]; then
    echo "${rank[$folder]}"
  elif [ -z "$prefix" ] && [ -n "${allowed[$folder]+x}" ]; then
    echo "-1"
  fi
  return 0
}

# check <folder shown> <rank> <files...>
check() {
  local shown="$1" own="$2" file line text path to name
  shift 2
  [ $# -eq 0 ] && return
  while IFS=: read -r file line text; do
    path="$(sed -E 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*|\1|' <<<"$text")"
    name="${file#"$root"/}"
    if [[ "$path" == *../* || "$path" == ./* ]]; then
      fail "$name:$line: includes \"$path\" by a relative path; name it from the source root"
      continue
    fi
    [[ "$path" != */* ]] && continue # a system or third-party header
    to="$(target_rank "$path")"
    if [ -z "$to" ] || [ "$to" -gt "$own" ]; then
      local target="${path%/*}"
      if [ -n "${known["$name $target"]+x}" ]; then
        used["$name $target"]=1
        continue
      fi
      if [ -z "$to" ]; then
        fail "$name:$line: $shown includes $path, which it may not include"
      else
        fail "$name:$line: $shown includes $path, which is above it"
      fi
    fi
  done < <(grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$@" || true)
}

sources() { find "$1" -maxdepth "$2" -type f \( -name '*.h' -o -name '*.cpp' \) | sort; }

for folder in "${order[@]}"; do
  dir="$root/$prefix$folder"
  [ -d "$dir" ] || continue
  mapfile -t files < <(sources "$dir" 100)
  check "$prefix$folder/" "${rank[$folder]}" "${files[@]}"
done
if [ -n "$prefix" ]; then
  for dir in "$root/$base"/*/; do
    [ -d "$dir" ] || continue
    folder="$(basename "$dir")"
    [ -n "${rank[$folder]+x}" ] || fail "$prefix$folder/ has no place in the folder order"
  done
  mapfile -t files < <(sources "$root/$base" 1)
  check "$base/" "$top" "${files[@]}"
fi
for entry in "${!known[@]}"; do
  [ -n "${used[$entry]+x}" ] || fail "known exception \"$entry\" no longer occurs: take it off the list"
done

[ "$status" -eq 0 ] && echo "$base: folders include only their own and those below: ${order[*]}"
exit "$status"
