#!/usr/bin/env bash
# A local cluster of three qvmdb nodes over NATS: builds the plug-in and the
# host, starts a private NATS server (scripts/nats.sh: loopback, TLS, a
# password from a file), makes one SQLite back-end that the three nodes
# share, and starts the nodes with their consoles; then a write through node
# 1's console reaches the local copies of nodes 2 and 3. Everything is
# stopped at the end (the nodes by the end of their consoles' input, the
# server by its process id).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQVMDB_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qvmdb qvmdb-host

work="$build/cluster"
rm -rf "$work"
mkdir -p "$work/data"
pids=()
cleanup() {
  for fd in 11 12 13; do eval "exec $fd>&-" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  "$root/scripts/nats.sh" stop "$work/nats" >/dev/null 2>&1 || true
}
trap cleanup EXIT

echo "== a private NATS server"
urls="$("$root/scripts/nats.sh" start "$work/nats" | sed -n 's/^QVMDB_NATS_URLS=//p')"
echo "   $urls"
echo "== the shared back-end ($work/data/backend.db)"
sqlite3 "$work/data/backend.db" < "$root/examples/backend.sql"

# Each node: the example configuration with the NATS transport, message-
# centre notices and an identity of its own.
transport="<transport kind=\"nats\" servers=\"$urls\"><auth user=\"$(cat "$work/nats/user")\" password_file=\"../nats/password\"/><tls ca=\"../nats/ca.pem\" cert=\"../nats/client.pem\" key=\"../nats/client.key\"/></transport>"
for n in 1 2 3; do
  node="$work/node$n"
  mkdir -p "$node/run"
  sed -e "s|<transport kind=\"inprocess\"/>|$transport|" -e 's|mc_sync="0"|mc_sync="1"|' \
      -e "s|AppID=\"1\"|AppID=\"$n\"|" -e "s|SvrID=\"1\"|SvrID=\"$n\"|" \
      -e 's|path="data/backend.db"|path="../data/backend.db"|' \
      "$root/examples/host.xml" >"$node/host.xml"
  ln -s "$build/plugin/libqvmdb.so" "$node/libqvmdb.so"
  mkfifo "$node/console"
  "$build/apps/qvmdb-host" --config "$node/host.xml" --workdir "$node/run" --console \
    <"$node/console" >"$node/out.log" 2>&1 &
  pids+=("$!")
  eval "exec 1$n>\"$node/console\""
done

# Waits until node N's output matches a pattern (after `from` bytes).
wait_for() {
  local n="$1" pattern="$2" from="${3:-0}"
  for _ in $(seq 1 300); do
    if tail -c +"$((from + 1))" "$work/node$n/out.log" | grep -qE -- "$pattern"; then return 0; fi
    sleep 0.1
  done
  echo "node $n never showed: $pattern" >&2
  cat "$work/node$n/out.log" >&2
  exit 1
}
# Runs one console command on node N and shows what it answered.
on_node() {
  local n="$1" command="$2" from
  from=$(stat -c %s "$work/node$n/out.log")
  echo
  echo "node $n> $command"
  echo "$command" >&"1$n"
  # An answer ends with its time, or, for a write, with what the back-end did after it.
  wait_for "$n" '(^| · )[0-9.]+ (µs|ms|s)( · .*)?$|^error|^unknown' "$from"
  tail -c +"$((from + 1))" "$work/node$n/out.log"
}

for n in 1 2 3; do wait_for "$n" "^console: "; done
echo "== three nodes loaded; node 1 writes, nodes 2 and 3 follow"
for n in 1 2 3; do on_node "$n" "query client where id = 77"; done
on_node 1 "update client set credit = credit + 1000 where id = 77"
for n in 2 3; do
  # The peer refreshes the writer's condition and the keys it changed.
  wait_for "$n" "缓存表\[client\]满足条件\[[^]]*id = 77[^]]*\]的记录开始同步更新成功"
  on_node "$n" "query client where id = 77"
done
on_node 3 "ranges"

for fd in 11 12 13; do eval "exec $fd>&-"; done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
pids=()
[ "$status" -eq 0 ] || { echo "a node ended with $status" >&2; exit 1; }
echo
echo "== the write on node 1 reached nodes 2 and 3; all nodes stopped"
