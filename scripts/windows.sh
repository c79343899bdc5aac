#!/usr/bin/env bash
# Builds the Windows x86-64 delivery (qvmdb.dll with z_os.dll and mdb.dll)
# with mingw-w64 from the same sources and CMake project, with the host
# runtime's server-free services for its tests, and runs the tests under
# wine64: the DLLs' export and import tables, the test host that loads
# qvmdb.dll as a Windows host does, and the engine's, the runtime's and the
# plug-in's tests that need no server. pugixml and SQLite come from Debian's
# source packages (scripts/windows-deps.sh; downloaded once into
# build/windows/deps). Headless: no X display, wine's messages off, a private
# wine prefix inside the build folder.
#
#   scripts/windows.sh              (build in build/windows)
#
# Exits non-zero on any failure, also when the pugixml and SQLite sources
# cannot be had. The DLLs are in build/windows/bin.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

build="$root/build/windows"
jobs="${QVMDB_JOBS:-$(nproc)}"

echo "== windows =="
started=$SECONDS
"$root/scripts/windows-deps.sh" "$build/deps"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVMDB_WINDOWS_DEPS="$build/deps" >/dev/null
cmake --build "$build" -j"$jobs"
built=$SECONDS
for dll in qvmdb.dll z_os.dll mdb.dll; do
  echo "$dll: $(stat -c %s "$build/bin/$dll") bytes"
done

status=0
if ! ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600; then
  status=1
fi

# The wine server of the private prefix ends by itself a few seconds after
# the last program; wait for it, so that nothing of this run is left behind.
wineserver="$(command -v wineserver || true)"
if [ -z "$wineserver" ] && [ -x /usr/lib/wine/wineserver ]; then
  wineserver=/usr/lib/wine/wineserver
fi
if [ -n "$wineserver" ] && [ -d "$build/wine-prefix" ]; then
  WINEPREFIX="$build/wine-prefix" "$wineserver" -w || true
fi

echo "windows: build $((built - started)) s, tests $((SECONDS - built)) s"
exit "$status"
