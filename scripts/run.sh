#!/usr/bin/env bash
# Runs a qvmdb node on the embedded defaults: builds the plug-in and the host,
# makes a small SQLite back-end and starts the host over it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQVMDB_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qvmdb qvmdb-host

# The example configuration names its back-end relative to its own folder.
work="$build/example"
mkdir -p "$work/node"
cp "$root/examples/host.xml" "$work/host.xml"
rm -f "$work/node/backend.db"
sqlite3 "$work/node/backend.db" < "$root/examples/backend.sql"
exec "$build/apps/qvmdb-host" --plugin "$build/plugin/libqvmdb.so" \
  --config "$work/host.xml" --workdir "$work/node" "$@"
