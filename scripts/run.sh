#!/usr/bin/env bash
# Runs a qvmdb node on the example configuration: builds the plug-in and the
# host, makes a small SQLite back-end (a dictionary, 100,000 clients, their
# accounts) and starts a node over it that runs a short tour of the console.
# Options are passed to the host: --console keeps the node open for commands
# after the tour, --http 8080 serves the web page, --lang en adds English.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQVMDB_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qvmdb qvmdb-host

# The node's folder: its configuration, the plug-in beside it, the back-end
# in data/ and the node's own files in node/.
work="$build/example"
mkdir -p "$work/data" "$work/node"
cp "$root/examples/host.xml" "$work/host.xml"
ln -sf "$build/plugin/libqvmdb.so" "$work/libqvmdb.so"
rm -f "$work/data/backend.db"
echo "making the example back-end ($work/data/backend.db)"
sqlite3 "$work/data/backend.db" < "$root/examples/backend.sql"
exec "$build/apps/qvmdb-host" --config "$work/host.xml" --workdir "$work/node" \
  --exec "$(cat "$root/examples/tour.txt")" "$@"
