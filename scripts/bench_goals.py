#!/usr/bin/env python3
"""Prints the speed goals as a table, from the JSON that Google Benchmark
wrote (--benchmark_out_format=json) for one run of the benchmarks.

    scripts/bench_goals.py RESULTS_DIR_OR_FILES...

Each line names its measure, the peer it is set against, the figure the
goal was set from, the goal and the ratio measured in this run. A line whose
benchmarks did not run, or ended with an error, is "not measured": no figure
is made up for it.
"""
import json
import os
import re
import sys

# Multiplies a time in the benchmark's unit to nanoseconds.
UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# Parts of a run's name that say how it was timed, not what it ran.
TIMING_PARTS = re.compile(r"/(real_time|manual_time|process_time|iterations:\d+|repeats:\d+)")


def load(paths):
    """Every benchmark run by its name without the timing parts."""
    files = []
    for path in paths:
        if os.path.isdir(path):
            files += sorted(os.path.join(path, f) for f in os.listdir(path) if f.endswith(".json"))
        else:
            files.append(path)
    runs = {}
    for name in files:
        try:
            with open(name, encoding="utf-8") as handle:
                data = json.load(handle)
        except (OSError, ValueError) as fault:
            print(f"{name}: not read ({fault})", file=sys.stderr)
            continue
        program = os.path.splitext(os.path.basename(name))[0]
        for run in data.get("benchmarks", []):
            if run.get("run_type", "iteration") != "iteration":
                continue
            # Two programs may have benchmarks of one name: "program:name"
            # tells them apart, the bare name is the last program's.
            key = TIMING_PARTS.sub("", run["name"])
            runs[key] = run
            runs[f"{program}:{key}"] = run
    return runs


class Missing(Exception):
    """A benchmark the line needs did not run or failed."""


def run_of(runs, name):
    run = runs.get(name)
    if run is None:
        raise Missing(f"{name} did not run")
    if run.get("error_occurred"):
        raise Missing(f"{name}: {run.get('error_message', 'error')}")
    return run


def time_ns(runs, name):
    run = run_of(runs, name)
    return float(run["real_time"]) * UNITS.get(run.get("time_unit", "ns"), 1.0)


def counter(runs, name, key):
    run = run_of(runs, name)
    if key not in run:
        raise Missing(f"{name} has no {key}")
    return float(run[key])


def most_readers(runs):
    """The scaling run with the most readers and no writer: 14, or fewer
    when the process's CPU affinity left fewer processors."""
    best = None
    for name in runs:
        found = re.fullmatch(r"BM_QueryScaling/readers:(\d+)/writer:0", name)
        if found and (best is None or int(found.group(1)) > best):
            best = int(found.group(1))
    if best is None:
        raise Missing("BM_QueryScaling did not run")
    return best


# The engine read as the cache reads it: one statement prepared with a
# parameter and fetched again, as the peer reuses its statement.
LOOKUP = "BM_PointLookup_MdbReused/hot:0/commit:1"
QUERY = "BM_QueryLocal"
CAPTURE_VISIBLE = "BM_DirectCommitVisible/nats:1"


def readers_line(runs):
    readers = most_readers(runs)
    ratio = counter(runs, f"BM_QueryScaling/readers:{readers}/writer:0", "vs_1_reader")
    return ratio, f"{readers} readers"


# (measure, peer, figure the goal was set from, goal text, goal test,
#  how the figure is shown, what it is made of).
LINES = [
    ("point lookup, commit per read", "SQLite IPK, reused statement", "2.7-2.9x", ">= 5x",
     lambda r: r >= 5, "x",
     lambda runs: time_ns(runs, "BM_PointLookup_SqliteReusePrepared/ipk:1/hot:0")
     / time_ns(runs, LOOKUP)),
    ("the same lookup", "hash-map floor (slower by)", "3.5-4.2x", "<= 2.5x",
     lambda r: r <= 2.5, "x",
     lambda runs: time_ns(runs, LOOKUP) / time_ns(runs, "BM_PointLookup_UnorderedMapFloor/hot:0")),
    ("scan of 1M rows", "SQLite IPK", "2.5x", ">= 8x", lambda r: r >= 8, "x",
     lambda runs: time_ns(runs, "BM_Scan1M_Sqlite/ipk:1") / time_ns(runs, "BM_Scan1M_Mdb")),
    ("resident memory, 1M rows", "SQLite IPK (share of)", "1.31x", "<= 0.8x",
     lambda r: r <= 0.8, "x",
     lambda runs: counter(runs, "BM_Memory1M_Mdb", "rss")
     / counter(runs, "BM_Memory1M_Sqlite/ipk:1", "rss")),
    ("bulk insert 1M rows", "SQLite IPK", "6.7-7.5x", ">= 8x", lambda r: r >= 8, "x",
     lambda runs: time_ns(runs, "BM_BulkInsert1M_Sqlite/ipk:1")
     / time_ns(runs, "BM_BulkInsert1M_Mdb")),
    ("Query", "bare prepared PostgreSQL", "66x", ">= 150x", lambda r: r >= 150, "x",
     lambda runs: time_ns(runs, "BM_QueryBarePostgresPrepared") / time_ns(runs, QUERY)),
    ("Query", "bare SQLite, WAL, 64 MiB cache, mmap", "7.0x", ">= 15x", lambda r: r >= 15, "x",
     lambda runs: time_ns(runs, "BM_QueryBareSqliteReused/keep_lock:0/wal:1")
     / time_ns(runs, QUERY)),
    ("Query, 1,000 configured tables", "the same, 1 table (slower by)", "8-10x", "<= 1.10x",
     lambda r: r <= 1.10, "x",
     lambda runs: counter(runs, "BM_QueryTablesInTurn", "vs_1_table")),
    ("start-up load", "bare SQLite read (slower by)", "2.6-2.8x", "<= 1.5x",
     lambda r: r <= 1.5, "x",
     lambda runs: time_ns(runs, "node_load_bench:BM_LoadSqlite")
     / time_ns(runs, "node_load_bench:BM_BareReadSqlite")),
    ("14 readers", "one reader", "9.8-10.4x", ">= 12x", lambda r: r >= 12, "x", readers_line),
    ("reliable transmit, write to peer, median", "(in process)", "123 ms", "<= 5 ms",
     lambda r: r <= 5, "ms",
     lambda runs: counter(runs, "BM_WriteToPeerVisible/centre:0/nats:0", "median_us") / 1000.0),
    ("reliable transmit over NATS, write to peer, median", "(private NATS server)", "123 ms",
     "<= 5 ms", lambda r: r <= 5, "ms",
     lambda runs: counter(runs, "BM_WriteToPeerVisible/centre:0/nats:1", "median_us") / 1000.0),
    ("verification pass, 1M rows, PostgreSQL: bytes read", "every range read (fewer by)",
     "new", ">= 100x", lambda r: r >= 100, "x",
     lambda runs: counter(runs, "BM_VerifyPassPostgres/digest:0", "backend_MiB")
     / counter(runs, "BM_VerifyPassPostgres/digest:1", "backend_MiB")),
    ("the same pass: back-end time", "every range read (slower by)", "new", "<= 1x",
     lambda r: r <= 1, "x",
     lambda runs: time_ns(runs, "BM_BackEndPassPostgres/digest:1")
     / time_ns(runs, "BM_BackEndPassPostgres/digest:0")),
    ("the same pass, once per 10 minutes", "back-end's time (share of)", "new", "<= 1%",
     lambda r: r <= 1, "%",
     lambda runs: 100 * counter(runs, "BM_BackEndPassPostgres/digest:1", "share_at_600s")),
    ("notice packed and read, numbered", "without numbers (slower by)", "new", "<= 1.5x",
     lambda r: r <= 1.5, "x",
     lambda runs: time_ns(runs, "BM_NoticePackedAndRead/numbered:1")
     / time_ns(runs, "BM_NoticePackedAndRead/numbered:0")),
    ("direct commit on PostgreSQL to both nodes, median", "(over NATS)", "new", "<= 50 ms",
     lambda r: r <= 50, "ms",
     lambda runs: counter(runs, CAPTURE_VISIBLE, "median_us") / 1000.0),
    ("the same, p99", "(over NATS)", "new", "<= 200 ms", lambda r: r <= 200, "ms",
     lambda runs: counter(runs, CAPTURE_VISIBLE, "p99_us") / 1000.0),
    ("captured rows absorbed per second", "PostgreSQL's own write rate", "new", ">= 1x",
     lambda r: r >= 1, "x", lambda runs: counter(runs, "BM_CaptureAbsorb/nats:1", "vs_backend")),
]


def measured(runs):
    """Each line with this run's figure: a dict of its texts, the value (None
    when not measured), whether the goal is met and the verdict's text."""
    lines = []
    for measure, peer, was, goal, met, unit, figure in LINES:
        line = {"measure": measure, "peer": peer, "was": was, "goal": goal, "unit": unit,
                "value": None, "met": False}
        try:
            value = figure(runs)
            note = ""
            if isinstance(value, tuple):
                value, note = value
            now = f"{value:.2f}{unit}" if unit == "x" else f"{value:.2f} {unit}"
            if note:
                now += f" ({note})"
            line.update(value=value, met=bool(met(value)))
            verdict = "met" if line["met"] else "missed"
        except Missing as why:
            now, verdict = "not measured", str(why)
        except ZeroDivisionError:
            now, verdict = "not measured", "a time of zero"
        line.update(now=now, verdict=verdict)
        lines.append(line)
    return lines


def table(runs):
    return table_of(measured(runs))


def table_of(measured_lines):
    """The lines as a Markdown table, its columns padded to line up."""
    rows = [("Measure", "Peer", "Was", "Now", "Goal", "")]
    for line in measured_lines:
        rows.append((line["measure"], line["peer"], line["was"], line["now"], line["goal"],
                     line["verdict"]))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = []
    for number, row in enumerate(rows):
        lines.append("| " + " | ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)) + " |")
        if number == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def curve(runs):
    """The engine against SQLite at each table size the curve ran: a list of
    dicts of rows, memory (the engine's share of SQLite's), lookup and scan
    (how many times faster the engine is); sizes whose runs failed are left
    out."""
    points = []
    for name in runs:
        found = re.fullmatch(r"BM_Curve_Mdb/rows:(\d+)", name)
        if not found:
            continue
        rows = int(found.group(1))
        try:
            ours = f"BM_Curve_Mdb/rows:{rows}"
            peer = f"BM_Curve_Sqlite/rows:{rows}"
            points.append({
                "rows": rows,
                "memory": counter(runs, ours, "rss") / counter(runs, peer, "rss"),
                "lookup": counter(runs, peer, "lookup_ns") / counter(runs, ours, "lookup_ns"),
                "scan": counter(runs, peer, "scan_ms") / counter(runs, ours, "scan_ms"),
            })
        except (Missing, ZeroDivisionError):
            continue
    return sorted(points, key=lambda point: point["rows"])


def curve_table(points):
    """The curve as a Markdown table; empty when it did not run."""
    if not points:
        return ""
    lines = ["| Rows | Memory (share of SQLite's) | Point lookup (x SQLite) | Scan (x SQLite) |",
             "|---|---|---|---|"]
    for point in points:
        lines.append(f"| {point['rows']:,} | {point['memory']:.2f}x | {point['lookup']:.2f}x | "
                     f"{point['scan']:.2f}x |")
    return "\n".join(lines)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    runs = load(argv[1:])
    print(table(runs))
    points = curve(runs)
    if points:
        print()
        print("The engine against SQLite IPK by table size:")
        print(curve_table(points))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
