#!/usr/bin/env bash
# Runs the example node and checks what it shows: the information record, the
# load, the answers of every table, the key queries and the write.
set -euo pipefail
host="$1" plugin="$2" examples="$3" work="$4"
rm -rf "$work"
mkdir -p "$work/node"
cp "$examples/host.xml" "$work/host.xml"
sqlite3 "$work/node/backend.db" < "$examples/backend.sql"
output="$("$host" --plugin "$plugin" --config "$work/host.xml" --workdir "$work/node" 2>&1)"
printf '%s\n' "$output"
expect() {
  if ! grep -qF -- "$1" <<<"$output"; then
    echo "missing: $1" >&2
    exit 1
  fi
}
expect "component: com.marovek.tulda.mdb"
expect "MDBInit result: 0"
expect "table city: 3 rows from the local copy"
expect "table customer: 3 rows from the back-end"
expect "key query customer where id = 10: 1 rows from the local copy"
expect "缓存表[city]满足条件[id = 2]的记录开始同步更新成功"
expect "WARNNING:MDB [empty_table]CACHE IS EMPTY!!!"
expect "update city set area = area + 1 where id = 2: result 0"
[ "$(sqlite3 "$work/node/backend.db" 'select area from city where id = 2')" = "4.25" ]
echo "example node as expected"
