#!/usr/bin/env bash
# Runs every test: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC: the reference for byte-exact GBK texts),
# the suite on the optimised build that scripts/run.sh and scripts/cluster.sh
# ship, the concurrent tests under ThreadSanitizer, the suite once more built
# by clang, the Windows DLLs with their tests under wine (scripts/windows.sh),
# and the fuzz targets (clang, libFuzzer) for a bounded time. The ASan build
# is also instrumented for coverage (gcov): its run gives the line and branch
# figures of the plug-in and the runtime, with lcov's pages in
# build/coverage/html.
# PostgreSQL is started in a private data directory for the tests that need
# it and stopped by its process id.
# Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

jobs="$(nproc)"
builds="$root/build"
status=0
failed_parts=()  # what failed, named again at the very end of the output

pg_dir=""
stop_pg() {
  if [ -n "$pg_dir" ]; then
    "$root/scripts/pg.sh" stop "$pg_dir" || true
    rm -rf "$pg_dir"
  fi
}
trap stop_pg EXIT

pg_dir="$(mktemp -d /tmp/qvmdb-pg.XXXXXX)"
if line="$("$root/scripts/pg.sh" start "$pg_dir" | grep '^QVMDB_PG_CONNINFO=')"; then
  export QVMDB_PG_CONNINFO="${line#QVMDB_PG_CONNINFO=}"
  export QVMDB_PG_DIR="$pg_dir"
  echo "PostgreSQL for the tests: $QVMDB_PG_CONNINFO"
else
  echo "PostgreSQL could not be started" >&2
  exit 1
fi

run_suite() {  # name, ctest arguments, cmake arguments...
  local name="$1" ctest_args="$2"
  shift 2
  echo "== $name =="
  # A suite that cannot be configured or built fails alone: the others
  # still run, and the summary at the end names it.
  if ! cmake -S "$root" -B "$builds/$name" "$@" >/dev/null ||
    ! cmake --build "$builds/$name" -j"$jobs"; then
    status=1
    failed_parts+=("$name (build)")
    return
  fi
  if ! ctest --test-dir "$builds/$name" --output-on-failure -j"$jobs" $ctest_args; then
    status=1
    failed_parts+=("$name")
  fi
}

# The last lines of a long run are often all that is kept of it, so each
# failed suite names its failed tests again there, with the end of each
# one's output.
summarise_failures() {
  local part log test
  for part in "${failed_parts[@]}"; do
    echo "-- failed: $part" >&2
    log="$builds/$part/Testing/Temporary/LastTestsFailed.log"
    [ -f "$log" ] || continue
    while IFS=: read -r _ test; do
      echo "---- $part / $test" >&2
      awk -v t="$test" '$0 ~ ("^[0-9]+/[0-9]+ Test: " t "$") { on = 1; next }
        on && /^<end of output>/ { exit } on { print }' \
        "$builds/$part/Testing/Temporary/LastTest.log" | tail -30 >&2 || true
    done <"$log"
  done
}

# GCC instruments the frames for stack use after return; the check itself
# is the run-time's to turn on.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Counting rides on the sanitizer run rather than on a build and a run of
# its own; the counts of an earlier run are cleared first.
if [ -d "$builds/asan" ]; then
  "$root/scripts/coverage.sh" zero "$builds/asan"
fi
# The whole clusters under faults (label `cluster`, minutes of separate
# processes) run once, on the optimised build below.
run_suite asan "--timeout 600 -LE cluster" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVMDB_SANITIZE=ON \
  -DQVMDB_COVERAGE=ON -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
echo "== coverage =="
if ! "$root/scripts/coverage.sh" report "$builds/asan" "$builds/coverage"; then
  status=1
  failed_parts+=(coverage)
fi

# The build users run: GCC, Release, as scripts/run.sh makes it, with the
# tests in a tree of its own (run.sh's build/release has them off). A fault
# that only the optimiser brings out shows here.
# Its package is also installed with dpkg and purged again (as root, where
# no qvmdb package is installed already).
QVMDB_PACKAGE_INSTALL=1 run_suite release-tests "--timeout 600" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
run_suite tsan "-L concurrent --timeout 600" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVMDB_TSAN=ON \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc

# The same sources and tests built by clang, so that both compilers keep
# them free of warnings (texts compared byte for byte are GCC's to check);
# clang-tidy then reads our sources with that build's compile commands.
run_suite clang "--timeout 600" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
echo "== clang-format =="
if ! "$root/scripts/format.sh" --check; then
  status=1
  failed_parts+=(clang-format)
fi
echo "== clang-tidy =="
if ! JOBS="$jobs" "$root/scripts/tidy.sh" "$builds/clang"; then
  status=1
  failed_parts+=(clang-tidy)
fi

# The Windows delivery, cross-compiled with mingw-w64, its tests under wine64.
if ! "$root/scripts/windows.sh"; then
  status=1
  failed_parts+=(windows)
fi

run_suite fuzz "--timeout 600" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVMDB_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang

if [ "$status" -ne 0 ]; then
  summarise_failures
  echo "tests FAILED: ${failed_parts[*]}" >&2
else
  echo "all tests passed"
fi
exit "$status"
