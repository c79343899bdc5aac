#!/usr/bin/env bash
# Line and branch coverage of a tree built with -DQVMDB_COVERAGE=ON (gcov,
# lcov). `coverage.sh zero BUILD` clears the counts of an earlier run, so
# that a report counts one run of the tests alone; `coverage.sh report BUILD
# OUT` collects the counts of the plug-in's and the runtime's sources into
# OUT/qvmdb.info, writes the pages (OUT/html/index.html) and prints the
# figures, the plug-in's files with branches never taken and the allocation
# failures never reached (scripts/coverage_report.py), which it also lists
# by file:line in OUT/failure_branches_not_reached.txt.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
action="${1:-}"
build="${2:-}"
if [ -z "$build" ] || [ ! -d "$build" ]; then
  echo "usage: $0 zero BUILD | $0 report BUILD OUT" >&2
  exit 2
fi
# Branches that only the throwing of an exception takes are left out: the
# plug-in does not throw, and every call would count one.
rc=(--rc lcov_branch_coverage=1 --rc geninfo_no_exception_branch=1)
case "$action" in
  zero)
    lcov --quiet --zerocounters --directory "$build"
    ;;
  report)
    out="${3:?usage: $0 report BUILD OUT}"
    rm -rf "$out"
    mkdir -p "$out"
    sources=()
    for dir in common config store cache plugin sync manage platform; do
      sources+=(--include "$root/$dir/*")
    done
    # The zero counts of every source of the plug-in and the runtime first,
    # taken from their libraries' objects alone (the rest of the tree adds
    # none), so that a file no test reached counts in the figures too. The
    # counts of the run come from the whole tree: some test programs compile
    # engine sources into themselves.
    lcov --quiet "${rc[@]}" --capture --initial --directory "$build/plugin" \
      --directory "$build/platform" --base-directory "$root" "${sources[@]}" \
      --output-file "$out/base.info" 2>"$out/lcov.log"
    lcov --quiet "${rc[@]}" --capture --directory "$build" --base-directory "$root" \
      "${sources[@]}" --output-file "$out/run.info" 2>>"$out/lcov.log"
    lcov --quiet "${rc[@]}" --add-tracefile "$out/base.info" --add-tracefile "$out/run.info" \
      --output-file "$out/qvmdb.info" 2>>"$out/lcov.log"
    genhtml --quiet "${rc[@]}" --branch-coverage --title qvmdb --prefix "$root" \
      --output-directory "$out/html" "$out/qvmdb.info" 2>>"$out/lcov.log"
    python3 "$root/scripts/coverage_report.py" "$out/qvmdb.info" "$root" \
      "$out/failure_branches_not_reached.txt"
    echo "coverage report: $out/html/index.html"
    echo "failure branches not reached: $out/failure_branches_not_reached.txt"
    ;;
  *)
    echo "usage: $0 zero BUILD | $0 report BUILD OUT" >&2
    exit 2
    ;;
esac
