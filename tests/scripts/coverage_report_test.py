#!/usr/bin/env python3
"""The coverage figures from a small fixed trace: the parts' shares, a
source met in two records counted once with its counts summed, sources
outside the parts left out, and the allocation failures never reached."""
import io
import os
import shutil
import sys
import tempfile
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
# No compiled copy is left beside the sources.
sys.dont_write_bytecode = True
sys.path.insert(0, SCRIPTS)
import coverage_report  # noqa: E402

SOURCES = {
    "store/table.cpp": ["int f() {",
                        "  auto* p = new (std::nothrow) Row();",
                        "  if (!p) return -1;",
                        "  auto* q = new (std::nothrow) Row();",
                        "  return 0;",
                        "}"],
    "sync/link.cpp": ["void g() {",
                      "  if (x) h();",
                      "  char* c = new (std::nothrow) char[4];",
                      "  if (c == nullptr) return;",
                      "}"],
    "platform/mdb/engine.cpp": ["void e() {", "  if (y) z();", "}"],
    "tests/store/table_test.cpp": ["TEST(A, B) {", "  if (w) v();", "}"],
}

# store/table.cpp comes in two records (two test programs): line 2's
# failure branch is taken in neither, line 4's in the second only, and
# line 3's block never ran in the first. The array in sync/link.cpp has
# its test on the line after it, whose failure branch was never taken.
TRACE = """TN:
SF:{root}/store/table.cpp
DA:1,1
DA:2,1
DA:3,1
DA:4,0
DA:5,0
BRDA:2,0,0,1
BRDA:2,0,1,0
BRDA:3,0,0,-
BRDA:3,0,1,-
BRDA:4,0,0,-
BRDA:4,0,1,-
end_of_record
SF:{root}/store/table.cpp
DA:4,3
DA:5,3
BRDA:2,0,0,3
BRDA:2,0,1,0
BRDA:3,0,0,2
BRDA:3,0,1,-
BRDA:4,0,0,2
BRDA:4,0,1,1
end_of_record
SF:{root}/sync/link.cpp
DA:1,1
DA:2,1
DA:3,1
DA:4,1
BRDA:2,0,0,1
BRDA:2,0,1,1
BRDA:4,0,0,1
BRDA:4,0,1,0
end_of_record
SF:{root}/platform/mdb/engine.cpp
DA:1,2
DA:2,0
BRDA:2,0,0,-
BRDA:2,0,1,-
end_of_record
SF:{root}/tests/store/table_test.cpp
DA:1,0
DA:2,0
BRDA:2,0,0,0
BRDA:2,0,1,0
end_of_record
"""


class CoverageReport(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qvmdb-coverage-report.")
        for name, lines in SOURCES.items():
            path = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as handle:
                handle.write("\n".join(lines) + "\n")
        self.trace = os.path.join(self.root, "qvmdb.info")
        with open(self.trace, "w") as handle:
            handle.write(TRACE.format(root=self.root))

    def tearDown(self):
        shutil.rmtree(self.root)

    def test_figures_files_and_allocation_failures(self):
        out = io.StringIO()
        coverage_report.report(self.trace, self.root, out)
        lines = out.getvalue().splitlines()
        # Plug-in: lines 1-5 of table.cpp all hit once summed, 4 of link.cpp;
        # branches taken: 2/0, 3/0, 4/0, 4/1 and three of link's four.
        self.assertEqual(lines[0],
                         "coverage: plug-in lines 100.0% (9 of 9), branches 70.0% (7 of 10); "
                         "runtime lines 50.0% (1 of 2), branches 0.0% (0 of 2)")
        self.assertEqual(lines[1:4], ["plug-in files with branches never taken (count, file):",
                                      "      2  store/table.cpp",
                                      "      1  sync/link.cpp"])
        self.assertEqual(lines[4:], ["plug-in allocation failures never reached: 2 of 3",
                                     "  store/table.cpp:2", "  sync/link.cpp:3"])


if __name__ == "__main__":
    unittest.main()
