#!/usr/bin/env bash
# The engine's folders, bottom to top: a file may include its own folder and
# those below it, never one above, so no two folders depend on each other.
# A folder missing from the list fails too, so that a new one gets a place.
# Usage: engine_layers_test.sh <engine source folder>
set -euo pipefail
engine="${1:?engine source folder}"
order=(util storage txn prepared sql plan exec cli)

declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

status=0
for dir in "$engine"/*/; do
  folder="$(basename "$dir")"
  if [ -z "${rank[$folder]+x}" ]; then
    echo "platform/mdb/$folder/ has no place in the folder order" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    target="$(sed -E 's|.*"platform/mdb/([a-z_]+)/.*|\1|' <<<"$text")"
    if [ -z "${rank[$target]+x}" ] || [ "${rank[$target]}" -gt "${rank[$folder]}" ]; then
      echo "${file#"$engine"/}:$line: $folder/ includes $target/, which is above it" >&2
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"platform/mdb/[a-z_]+/' "$dir" || true)
  # A relative include would slip past the check above.
  if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*\.\./' "$dir" >&2; then
    echo "platform/mdb/$folder/: include engine files by their full path" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "engine folders include only their own and those below: ${order[*]}"
exit "$status"
