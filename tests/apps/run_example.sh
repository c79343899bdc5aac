#!/usr/bin/env bash
# Runs the example node the way scripts/run.sh does (its configuration, its
# back-end scaled down to keep the test short, its console tour) and checks
# what a person sees: the plug-in, the load and its summary, and every step
# of the tour.
set -euo pipefail
host="$1" plugin="$2" examples="$3" work="$4"
rm -rf "$work"
mkdir -p "$work/data" "$work/node"
cp "$examples/host.xml" "$work/host.xml"
ln -s "$plugin" "$work/libqvmdb.so"
sed -e 's/i < 100000/i < 5000/' -e 's/i < 200000/i < 10000/' "$examples/backend.sql" |
  sqlite3 "$work/data/backend.db"
status=0
output="$("$host" --config "$work/host.xml" --workdir "$work/node" \
  --exec "$(cat "$examples/tour.txt")" 2>&1)" || status=$?
printf '%s\n' "$output"
[ "$status" -eq 0 ] || { echo "the tour ended with $status" >&2; exit 1; }
expect() {
  if ! grep -qE -- "$1" <<<"$output"; then
    echo "missing: $1" >&2
    exit 1
  fi
}
expect "^plug-in com.marovek.tulda.mdb version 20080830, built "
expect "^  client: 5,000 rows in "
expect "^client +loaded +5,000 +整表 +main: client"
expect "^all 3 tables loaded$"
expect "^NC +华北 +Li Wei$"
expect "^6 rows · local copy · "
expect "^1 row · missed: fetched from the back-end and kept locally · "
expect "^1 row · local copy · "
expect "^update: ok · "
expect "^77 +Client 000077 +NW +5 +384.90 "
expect "缓存表\[client\]满足条件\[id = 77\]的记录开始同步更新成功$"
expect "^ok: succeed! · "
expect "^stopped$"
[ "$(sqlite3 "$work/data/backend.db" 'select credit from client where id = 77')" = "384.9" ]
echo "example node as expected"
