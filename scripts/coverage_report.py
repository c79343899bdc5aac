#!/usr/bin/env python3
"""Reads a coverage trace (lcov's .info, with branch data) and prints the
figures of the plug-in and of the runtime on one line, then the plug-in's
files that have branches never taken, with their counts, and the allocation
checks whose failure branch was never taken; with UNREACHED, those
failure branches (file:line) go to that file too.

    scripts/coverage_report.py TRACE.info SOURCE_ROOT [UNREACHED]

Sources outside the two parts are left out of the figures.
"""
import os
import re
import sys

# The folders of each part, relative to the source root.
PLUGIN = ("common", "config", "store", "cache", "plugin", "sync", "manage")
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


# A fallible allocation of the plug-in: through the test hook's helpers
# (common/fallible_new.h) or a plain nothrow new. The helpers' own lines
# are where the allocation happens, not where its failure is handled.
ALLOCATION = re.compile(r"qvalloc::make(?:Array|Buffer)?\s*<|new\s*\(\s*std::nothrow\s*\)")
HELPERS = os.path.join("common", "fallible_new.h")
# The conditions of a line, in the order they are evaluated (and gcov lists
# their pairs of branches).
CONDITION = re.compile(r"&&|\|\||\?")


def assigned_name(text, previous=""):
    """The variable an allocation's result is assigned to (`p`, `m_lpX`,
    `fields[i]`), or None. A guard before it (`if (!p) p = ...`) is passed
    over; an assignment begun on the line before is taken with it."""
    at = ALLOCATION.search(text)
    head = text[:at.start()] if at else text
    if "=" not in head and previous.rstrip().endswith("="):
        head = previous
    head = re.sub(r"^\s*if\s*\(.*\)\s*(?=[\w.\->\[\]]+\s*=[^=])", "", head)
    match = re.match(r"\s*(?:[\w:<>]+[\s*&]+)*([\w.\->\[\]]+)\s*=(?!=)", head)
    return match.group(1) if match else None


def null_test(name):
    escaped = re.escape(name)
    return re.compile(r"(?<![\w.>])" + escaped + r"\s*[!=]=\s*(?:nullptr|NULL)\b|!\s*" + escaped +
                      r"(?![\w\[.\-])")


def failure_test(name, source_lines, number):
    """The first line (1-based) below the allocation on line `number` that
    tests its result against NULL, with the index of that condition among
    the line's; None when there is none."""
    if name is None:
        return None
    test = null_test(name)
    for line in range(number + 1, len(source_lines) + 1):
        found = test.search(source_lines[line - 1])
        if found:
            return line, len(CONDITION.findall(source_lines[line - 1][:found.start()]))
    return None


def failure_taken(hits, condition):
    """Whether the failure outcome of the line's `condition`-th test was
    taken, from the line's branches in gcov's order: both branches of its
    pair taken (or, where the line has no such pair, every branch)."""
    pair = hits[2 * condition:2 * condition + 2]
    if len(pair) < 2:
        pair = hits
    return all(pair)


def allocation_checks(file, source_lines, elsewhere=()):
    """Each fallible allocation with a branch: (its line, the line of the
    branch that handles its failure, whether that branch was never taken).
    The failure branch is the first test of the result against NULL below
    the allocation; for a member tested in no line below it, the first such
    test in `elsewhere` (the other sources: (File, lines) pairs), whose
    line is then given as "path:line"; where none is found, the compiler's
    own test of a nothrow new on the allocation's line (with an `if` on the
    line after it). An allocation returned as it is is its caller's to
    test, and is left out."""
    def branches_of(each):
        lines = {}
        for (number, block, branch), hits in sorted(
                each.branches.items(), key=lambda item: (item[0][0], int(item[0][1]),
                                                         int(item[0][2]))):
            lines.setdefault(number, []).append(hits)
        return lines

    branches = branches_of(file)
    checks = []
    for number, text in enumerate(source_lines, 1):
        if not ALLOCATION.search(text) or text.lstrip().startswith("//"):
            continue
        name = assigned_name(text, source_lines[number - 2] if number > 1 else "")
        found = failure_test(name, source_lines, number)
        if found is not None and branches.get(found[0]):
            tested, condition = found
            checks.append((number, tested, not failure_taken(branches[tested], condition)))
            continue
        if name is not None and name.startswith("m_"):
            test = null_test(name)
            placed = None
            for other, other_lines in elsewhere:
                for line, other_text in enumerate(other_lines, 1):
                    hit = test.search(other_text)
                    other_branches = branches_of(other).get(line) if hit else None
                    if other_branches:
                        condition = len(CONDITION.findall(other_text[:hit.start()]))
                        placed = (f"{other.path}:{line}",
                                  not failure_taken(other_branches, condition))
                        break
                if placed:
                    break
            if placed:
                checks.append((number,) + placed)
                continue
        if re.search(r"\breturn\b", text[:ALLOCATION.search(text).start()]):
            continue  # handed to the caller, whose test it is
        lines = [number]
        if number < len(source_lines) and source_lines[number].lstrip().startswith("if"):
            lines.append(number + 1)
        taken = [hits for line in lines for hits in branches.get(line, [])]
        if taken:
            checks.append((number, number, not all(taken)))
    return checks


def report(trace, root, out=sys.stdout, unreached=None):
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
    sources = {}
    for file in parts["plug-in"]:
        try:
            with open(file.path, encoding="utf-8", errors="replace") as handle:
                sources[file.path] = handle.read().splitlines()
        except OSError:
            continue
    for file in parts["plug-in"]:
        if relative[file.path] == HELPERS or file.path not in sources:
            continue
        elsewhere = [(other, sources[other.path]) for other in parts["plug-in"]
                     if other is not file and other.path in sources]
        found = allocation_checks(file, sources[file.path], elsewhere)
        total_checks += len(found)
        for number, tested, missed in found:
            if not missed:
                continue
            if isinstance(tested, str):
                path, line = tested.rsplit(":", 1)
                tested = f"{relative[path]}:{line}"
            else:
                tested = f"{relative[file.path]}:{tested}"
            checks.append((relative[file.path], number, tested))
    print(f"plug-in allocation failures never reached: {len(checks)} of {total_checks}",
          file=out)
    for name, number, _ in checks:
        print(f"  {name}:{number}", file=out)
    if unreached is not None:
        with open(unreached, "w", encoding="utf-8") as handle:
            handle.write(f"# Allocation failures of the plug-in whose branch no test took: "
                         f"{len(checks)} of {total_checks}.\n"
                         "# file:line of the failure branch, then the allocation's line.\n")
            for name, number, tested in checks:
                handle.write(f"{tested}\tallocation at {name}:{number}\n")


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    report(argv[1], os.path.abspath(argv[2]), unreached=argv[3] if len(argv) == 4 else None)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
