#!/usr/bin/env python3
"""Writes the benchmark report: a Markdown page with the table of the speed
goals and, for each line measured, a picture (gnuplot, PNG) of the ratio of
this run against its goal and the figure the goal was set from.

    scripts/bench_report.py REPORT.md RESULTS_DIR_OR_FILES...

The pictures go into a folder beside the page (REPORT's name without .md,
then "-pictures"), which is emptied first so that no picture of an older run
is left. Without gnuplot the page is written with the table alone and says
so; the exit status is then 3, so that a caller can tell.
"""
import os
import re
import shutil
import subprocess
import sys

# No compiled copy is left beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_goals  # noqa: E402  (the sibling script, found through the path above)


def first_number(text):
    """The first figure in a text such as "2.7-2.9x", ">= 5x" or "123 ms"."""
    found = re.search(r"\d+(?:\.\d+)?", text)
    return float(found.group(0)) if found else None


def slug(number, measure):
    return f"{number:02d}-" + re.sub(r"[^a-z0-9]+", "-", measure.lower()).strip("-")


def quoted(text):
    """A text inside gnuplot's double quotes."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def plot_script(line, png):
    """The gnuplot commands for one line: a bar for the figure the goal was
    set from, one for this run (green when the goal is met, red when not),
    and the goal as a dashed level."""
    was = first_number(line["was"])
    goal = first_number(line["goal"])
    unit = line["unit"]
    bars = [("was", was, "#999999")] if was is not None else []
    bars.append(("now", line["value"], "#2e8b57" if line["met"] else "#c0392b"))
    top = max([goal] + [value for _, value, _ in bars]) * 1.25
    data = "\n".join(f'{index} {value!r} {quoted(name)} 0x{colour[1:]}'
                     for index, (name, value, colour) in enumerate(bars))
    suffix = "x" if unit == "x" else f" {unit}"
    return f"""set terminal pngcairo size 640,360 font "sans,10"
set output {quoted(png)}
set title {quoted(line["measure"] + " against " + line["peer"])}
set ylabel {quoted("ratio" if unit == "x" else unit)}
set yrange [0:{top!r}]
set xrange [-0.6:{len(bars) - 0.4!r}]
set style fill solid 0.8 border -1
set boxwidth 0.5
set grid ytics
set key off
set arrow from graph 0, first {goal!r} to graph 1, first {goal!r} nohead dt 2 lw 2 lc rgb "#1f4e9c"
set label {quoted("goal " + line["goal"])} at graph 0.02, first {goal!r} offset 0,0.7 tc rgb "#1f4e9c"
$bars << EOD
{data}
EOD
plot $bars using 1:2:4:xtic(3) with boxes lc rgb variable, \\
     $bars using 1:2:(sprintf("%.2f{suffix}", $2)) with labels offset 0,0.8
"""


def curve_script(points, png):
    """The gnuplot commands of the curve: the engine's ratios to SQLite by
    table size, on a logarithmic axis of rows, with the level of parity."""
    data = "\n".join(f"{p['rows']} {p['memory']!r} {p['lookup']!r} {p['scan']!r}" for p in points)
    return f"""set terminal pngcairo size 640,360 font "sans,10"
set output {quoted(png)}
set title "the engine against SQLite IPK by table size"
set xlabel "rows"
set ylabel "ratio"
set logscale x
set format x "%.0s%c"
set yrange [0:*]
set grid
set key top left
set arrow from graph 0, first 1 to graph 1, first 1 nohead dt 2 lc rgb "#777777"
$curve << EOD
{data}
EOD
plot $curve using 1:2 with linespoints lw 2 title "memory (share of SQLite's)", \\
     $curve using 1:3 with linespoints lw 2 title "point lookup (x SQLite)", \\
     $curve using 1:4 with linespoints lw 2 title "scan (x SQLite)"
"""


def write(report, result_paths, gnuplot=None):
    """Writes the page and its pictures; returns whether the pictures were made."""
    runs = bench_goals.load(result_paths)
    lines = bench_goals.measured(runs)
    points = bench_goals.curve(runs)
    base = report[:-3] if report.endswith(".md") else report
    pictures = base + "-pictures"
    shutil.rmtree(pictures, ignore_errors=True)
    gnuplot = gnuplot or shutil.which("gnuplot")
    drawn = {}
    if gnuplot:
        os.makedirs(pictures)
        for number, line in enumerate(lines, 1):
            if line["value"] is None or first_number(line["goal"]) is None:
                continue
            png = os.path.join(pictures, slug(number, line["measure"]) + ".png")
            subprocess.run([gnuplot], input=plot_script(line, png), text=True, check=True)
            drawn[number] = os.path.relpath(png, os.path.dirname(os.path.abspath(report)))
    page = ["# Benchmark report", "",
            "The speed goals with the ratios of one run of `scripts/bench.sh`.", "",
            bench_goals.table_of(lines), ""]
    if not gnuplot:
        page += ["No pictures: gnuplot was not found.", ""]
    for number, line in enumerate(lines, 1):
        page.append(f"## {line['measure']} ({line['peer']})")
        page.append("")
        page.append(f"Was {line['was']}, now {line['now']}, goal {line['goal']}: "
                    f"{line['verdict']}.")
        if number in drawn:
            page += ["", f"![{line['measure']}]({drawn[number]})"]
        page.append("")
    if points:
        page += ["## The curve", "",
                 "The engine's memory and speed against SQLite IPK at each table size.", "",
                 bench_goals.curve_table(points), ""]
        if gnuplot:
            png = os.path.join(pictures, "curve.png")
            subprocess.run([gnuplot], input=curve_script(points, png), text=True, check=True)
            page += [f"![the curve]({os.path.relpath(png, os.path.dirname(os.path.abspath(report)))})",
                     ""]
    os.makedirs(os.path.dirname(os.path.abspath(report)), exist_ok=True)
    with open(report, "w", encoding="utf-8") as handle:
        handle.write("\n".join(page))
    return bool(gnuplot)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    drawn = write(argv[1], argv[2:])
    print(f"benchmark report: {argv[1]}")
    return 0 if drawn else 3


if __name__ == "__main__":
    sys.exit(main(sys.argv))
