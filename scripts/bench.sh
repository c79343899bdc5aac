#!/usr/bin/env bash
# Runs the benchmarks: a Release build with -DQVMDB_BENCH=ON, a private
# PostgreSQL server for the ones that compare with it (stopped by its process
# id at the end), then every benchmark program the build made (bench/*_bench)
# in turn, and at the end the table of the speed goals with the ratios of
# this run (scripts/bench_goals.py over each program's JSON output, kept in
# build/bench/results), and the same table with a picture of each ratio
# against its goal in build/bench/report.md (scripts/bench_report.py, gnuplot),
# followed by the curve: the engine's memory and speed against SQLite at
# 10,000, 100,000, 1,000,000 and 10,000,000 rows (QVMDB_BENCH_CURVE_10M=0
# leaves the last out), as a table and a picture.
# Extra arguments go to each benchmark (for instance
# --benchmark_filter=Lookup). QVMDB_BUILD_JOBS sets the build's parallel
# jobs (default: every processor).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"

build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQVMDB_BENCH=ON -DQVMDB_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build "$build" -j"${QVMDB_BUILD_JOBS:-$(nproc)}"

pg_dir="$(mktemp -d /tmp/qvmdb-bench-pg.XXXXXX)"
trap '"$root/scripts/pg.sh" stop "$pg_dir" || true; rm -rf "$pg_dir"' EXIT
line="$("$root/scripts/pg.sh" start "$pg_dir" | grep '^QVMDB_PG_CONNINFO=')"
export QVMDB_PG_CONNINFO="${line#QVMDB_PG_CONNINFO=}"

shopt -s nullglob
benches=("$build"/bench/*_bench)
if [ "${#benches[@]}" -eq 0 ]; then
  echo "no benchmark programs in $build/bench" >&2
  exit 1
fi
results="$build/results"
rm -rf "$results"
mkdir -p "$results"
for bench in "${benches[@]}"; do
  [ -x "$bench" ] || continue
  name="$(basename "$bench")"
  echo "== $name =="
  # A program that fails leaves its lines of the table "not measured".
  "$bench" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" ||
    echo "$name ended with status $?" >&2
done
echo "== goals (one run) =="
python3 "$root/scripts/bench_goals.py" "$results"
python3 "$root/scripts/bench_report.py" "$build/report.md" "$results"
