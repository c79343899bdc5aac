#!/usr/bin/env bash
# Every report location of the plug-in (common/report_locations.h) names a
# function that is defined in its sources, by its class: "Class::function"
# needs a definition "Class::function(", and a management function, which is
# free, "function(CMDBMgr*". A typo or a rename that left the old text behind
# fails here instead of sending operators to a function that does not exist.
# Usage: report_locations_test.sh <source root>
set -euo pipefail
root="${1:?source root}"
header="$root/common/report_locations.h"
folders=(common config store sync manage plugin)
[ -d "$root/cache" ] && folders+=(cache)

status=0
count=0
while read -r name text; do
  count=$((count + 1))
  class="${text%%::*}"
  rest="${text#*::}"
  function="${rest%%[(: ]*}"
  if [ "$class" = "CMDBMgr" ]; then
    pattern="(^|[^\"A-Za-z0-9_])${function}\\(CMDBMgr\\*"
  else
    pattern="(^|[^\"A-Za-z0-9_])${class}::${function}\\("
  fi
  if ! (cd "$root" && grep -rqE "$pattern" --include='*.cpp' --include='*.h' \
    --exclude=report_locations.h "${folders[@]}"); then
    echo "$name: \"$text\" names $class::$function, which the plug-in does not define" >&2
    status=1
  fi
done < <(sed -E ':a;/=$/{N;s/=\n[[:space:]]*/= /;ba}' "$header" |
  sed -nE 's/^inline constexpr char (k[A-Za-z0-9]+)\[\] = "([^"]+)";.*/\1 \2/p')
# A constant that the pattern above cannot read would be checked by nothing.
declared="$(grep -cE '^inline constexpr char k' "$header" || true)"
if [ "$count" -eq 0 ] || [ "$count" -ne "$declared" ]; then
  echo "read $count of the $declared locations: keep each as inline constexpr char k...[] = \"...\";" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "$count report locations, each naming a function the plug-in defines"
exit "$status"
