#!/usr/bin/env python3
"""The benchmark report from a small fixed run: the verdict of each line,
a picture for each line measured and none for the others, no picture of an
older run left, and a page without pictures when gnuplot is missing."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
# No compiled copy is left beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, SCRIPTS)
import bench_report  # noqa: E402

# One run: lines met, missed, not run, ended with an error, a time of zero,
# and the scaling line taken from the most readers there were (4).
RUN = {"benchmarks": [
    {"name": "BM_PointLookup_MdbReused/hot:0/commit:1", "real_time": 100, "time_unit": "ns"},
    {"name": "BM_PointLookup_SqliteReusePrepared/ipk:1/hot:0", "real_time": 0.6,
     "time_unit": "us"},
    {"name": "BM_PointLookup_UnorderedMapFloor/hot:0", "real_time": 25, "time_unit": "ns"},
    {"name": "BM_Scan1M_Mdb", "real_time": 0, "time_unit": "ms"},
    {"name": "BM_Scan1M_Sqlite/ipk:1", "real_time": 24, "time_unit": "ms"},
    {"name": "BM_QueryScaling/readers:2/writer:0/real_time", "real_time": 1, "vs_1_reader": 1.9},
    {"name": "BM_QueryScaling/readers:4/writer:0/real_time", "real_time": 1, "vs_1_reader": 3.5},
    {"name": "BM_QueryScaling/readers:4/writer:0/real_time", "run_type": "aggregate",
     "real_time": 1, "vs_1_reader": 99},
    {"name": "BM_WriteToPeerVisible/centre:0/nats:0", "real_time": 1, "median_us": 1500},
    {"name": "BM_QueryLocal", "real_time": 1, "error_occurred": True,
     "error_message": "no set"},
    {"name": "BM_QueryBarePostgresPrepared", "real_time": 50, "time_unit": "us"},
    # The curve: one size with both engines, one whose peer failed.
    {"name": "BM_Curve_Mdb/rows:10000/iterations:1", "real_time": 1, "rss": 500,
     "lookup_ns": 100, "scan_ms": 1},
    {"name": "BM_Curve_Sqlite/rows:10000/iterations:1", "real_time": 1, "rss": 1000,
     "lookup_ns": 200, "scan_ms": 4},
    {"name": "BM_Curve_Mdb/rows:100000/iterations:1", "real_time": 1, "rss": 500,
     "lookup_ns": 100, "scan_ms": 1},
    {"name": "BM_Curve_Sqlite/rows:100000/iterations:1", "real_time": 1, "error_occurred": True,
     "error_message": "a lookup found no row"},
]}

# measure -> (text of "now", verdict), for the lines the run decides.
EXPECTED = {
    "point lookup, commit per read": ("6.00x", "met"),
    "the same lookup": ("4.00x", "missed"),
    "scan of 1M rows": ("not measured", "a time of zero"),
    "resident memory, 1M rows": ("not measured", "BM_Memory1M_Mdb did not run"),
    "14 readers": ("3.50x (4 readers)", "missed"),
    "reliable transmit, write to peer, median": ("1.50 ms", "met"),
}
DRAWN = {"point lookup, commit per read", "the same lookup", "14 readers",
         "reliable transmit, write to peer, median", "the curve"}


class BenchReport(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qvmdb-bench-report.")
        self.results = os.path.join(self.dir, "results")
        os.makedirs(self.results)
        with open(os.path.join(self.results, "engine_bench.json"), "w") as handle:
            json.dump(RUN, handle)
        self.report = os.path.join(self.dir, "out", "report.md")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def page(self):
        with open(self.report, encoding="utf-8") as handle:
            return handle.read()

    def test_verdicts_and_pictures(self):
        if not shutil.which("gnuplot"):
            self.skipTest("gnuplot is not installed (scripts/deps.sh installs it)")
        pictures = os.path.join(self.dir, "out", "report-pictures")
        os.makedirs(pictures)
        stale = os.path.join(pictures, "99-older-run.png")
        open(stale, "w").close()

        self.assertTrue(bench_report.write(self.report, [self.results]))
        page = self.page()
        rows = {cells[0]: cells for cells in
                ([c.strip() for c in row.strip("|").split("|")] for row in page.splitlines()
                 if row.startswith("| "))}
        for measure, (now, verdict) in EXPECTED.items():
            with self.subTest(measure=measure):
                self.assertEqual((rows[measure][3], rows[measure][5]), (now, verdict))
        # The Query line whose own run failed is not measured, though its peer ran.
        self.assertIn("BM_QueryLocal: no set", page)
        # The curve has the size both engines ran, and only that one.
        self.assertEqual(rows["10,000"][1:], ["0.50x", "2.00x", "4.00x"])
        self.assertNotIn("100,000", rows)

        self.assertFalse(os.path.exists(stale))
        links = [line for line in page.splitlines() if line.startswith("![")]
        self.assertEqual({link[2:link.index("]")] for link in links}, DRAWN)
        for link in links:
            png = os.path.join(os.path.dirname(self.report), link[link.index("(") + 1:-1])
            with open(png, "rb") as handle:
                self.assertEqual(handle.read(8), b"\x89PNG\r\n\x1a\n", png)
        self.assertEqual(len(os.listdir(pictures)), len(DRAWN))

    def test_without_gnuplot_the_page_has_the_table_alone(self):
        empty = os.path.join(self.dir, "no-programs")
        os.makedirs(empty)
        script = os.path.join(SCRIPTS, "bench_report.py")
        done = subprocess.run([sys.executable, script, self.report, self.results],
                              env={"PATH": empty}, capture_output=True, text=True)
        self.assertEqual(done.returncode, 3, done.stderr)
        page = self.page()
        self.assertIn("No pictures: gnuplot was not found.", page)
        self.assertIn("| 14 readers ", page)
        self.assertNotIn("![", page)


if __name__ == "__main__":
    unittest.main()
