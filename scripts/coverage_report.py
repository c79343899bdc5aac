#!/usr/bin/env python3
"""Reads a coverage trace (lcov's .info, with branch data) and prints the
figures of the plug-in and of the runtime on one line, then the plug-in's
files that have branches never taken, with their counts, and the allocation
checks whose failure branch was never taken.

    scripts/coverage_report.py TRACE.info SOURCE_ROOT

Sources outside the two parts are left out of the figures.
"""
import os
import sys

# The folders of each part, relative to the source root.
PLUGIN = ("common", "config", "store", "plugin", "sync", "manage")
RUNTIME = ("platform",)


class File:
    def __init__(self, path):
        self.path = path
        self.lines = {}  # line number -> hits
        self.branches = {}  # (line, block, branch) -> hits; None: its block never ran


def parse(trace):
    """Every source of the trace by its path; a source met twice (two
    tests' records) keeps the sum of its counts."""
    files = {}
    current = None
    with open(trace, encoding="utf-8", errors="replace") as handle:
        for raw in handle:
            line = raw.strip()
            if line.startswith("SF:"):
                path = line[3:]
                current = files.setdefault(path, File(path))
            elif current is None:
                continue
            elif line.startswith("DA:"):
                number, hits = line[3:].split(",")[:2]
                key = int(number)
                current.lines[key] = current.lines.get(key, 0) + int(hits)
            elif line.startswith("BRDA:"):
                number, block, branch, taken = line[5:].split(",")
                key = (int(number), block, branch)
                hits = None if taken == "-" else int(taken)
                before = current.branches.get(key)
                if before is not None or hits is not None:
                    hits = (before or 0) + (hits or 0)
                current.branches[key] = hits
            elif line == "end_of_record":
                current = None
    return files


def part_of(path, root):
    relative = os.path.relpath(path, root)
    top = relative.split(os.sep)[0]
    if top in PLUGIN:
        return "plug-in", relative
    if top in RUNTIME:
        return "runtime", relative
    return None, relative


def share(hit, total):
    return f"{100.0 * hit / total:.1f}% ({hit} of {total})" if total else "none"


def figures(files):
    lines = sum(len(f.lines) for f in files)
    lines_hit = sum(1 for f in files for hits in f.lines.values() if hits)
    branches = sum(len(f.branches) for f in files)
    branches_hit = sum(1 for f in files for hits in f.branches.values() if hits)
    return lines_hit, lines, branches_hit, branches


def allocation_checks(file, source_lines):
    """Each nothrow allocation with a branch: (its line, whether a branch of
    it was never taken). The compiler's own test of the result sits on the
    allocation's line; an array of plain values has none, and its test is
    the `if` on the line after."""
    branches = {}
    for (number, _, _), hits in file.branches.items():
        branches.setdefault(number, []).append(hits)
    checks = []
    for number, text in enumerate(source_lines, 1):
        if "nothrow" not in text:
            continue
        lines = [number]
        if number < len(source_lines) and source_lines[number].lstrip().startswith("if"):
            lines.append(number + 1)
        taken = [hits for line in lines for hits in branches.get(line, [])]
        if taken:
            checks.append((number, not all(taken)))
    return checks


def report(trace, root, out=sys.stdout):
    parts = {"plug-in": [], "runtime": []}
    relative = {}
    for path, file in sorted(parse(trace).items()):
        part, name = part_of(path, root)
        if part:
            parts[part].append(file)
            relative[path] = name
    summary = []
    for part, files in parts.items():
        lines_hit, lines, branches_hit, branches = figures(files)
        summary.append(f"{part} lines {share(lines_hit, lines)}, "
                       f"branches {share(branches_hit, branches)}")
    print("coverage: " + "; ".join(summary), file=out)

    print("plug-in files with branches never taken (count, file):", file=out)
    missed = sorted(((sum(1 for hits in f.branches.values() if not hits), relative[f.path])
                     for f in parts["plug-in"]), key=lambda item: (-item[0], item[1]))
    for count, name in missed:
        if count:
            print(f"  {count:5d}  {name}", file=out)

    checks = []
    total_checks = 0
    for file in parts["plug-in"]:
        try:
            with open(file.path, encoding="utf-8", errors="replace") as handle:
                source_lines = handle.read().splitlines()
        except OSError:
            continue
        found = allocation_checks(file, source_lines)
        total_checks += len(found)
        checks += [f"{relative[file.path]}:{number}" for number, missed in found if missed]
    print(f"plug-in allocation failures never reached: {len(checks)} of {total_checks}",
          file=out)
    for place in checks:
        print(f"  {place}", file=out)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    report(argv[1], os.path.abspath(argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
