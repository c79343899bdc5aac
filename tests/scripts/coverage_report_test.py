#!/usr/bin/env python3
"""The coverage figures from a small fixed trace: the parts' shares, a
source met in two records counted once with its counts summed, sources
outside the parts left out, and the allocation failures never reached,
found at the test of each allocation's result."""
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
    "plugin/start.cpp": ["int s() {",
                         "  A* a = qvalloc::make<A>();",
                         "  B* b = qvalloc::makeArray<B>(4);",
                         "  if (a == nullptr || b == nullptr) return -1;",
                         "  m_c = qvalloc::make<C>(a);",
                         "  return m_c != nullptr ? m_c->Init() : 0;",
                         "}",
                         "T* t() { return qvalloc::make<T>(); }"],
    "common/fallible_new.h": ["T* make() {",
                              "  if (refuse()) return nullptr;",
                              "  return new (std::nothrow) T();",
                              "}"],
    "platform/mdb/engine.cpp": ["void e() {", "  if (y) z();", "}"],
    "tests/store/table_test.cpp": ["TEST(A, B) {", "  if (w) v();", "}"],
}

# store/table.cpp comes in two records (two test programs): line 2's
# failure branch is taken in neither, line 4's in the second only, and
# line 3's block never ran in the first. The array in sync/link.cpp has
# its test on the line after it, whose failure branch was never taken.
# In plugin/start.cpp the failures are tested below the allocations: a's
# and b's test took every branch (the compiler's own test of the new on
# line 2 cannot be failed and does not count), m_c's never took its
# failure branch; t() hands its allocation to its caller untested. The
# helpers' own lines are no allocation of the plug-in.
TRACE = """TN:
SF:{root}/plugin/start.cpp
DA:1,1
DA:2,1
DA:3,1
DA:4,1
DA:5,1
DA:6,1
DA:7,1
BRDA:2,0,0,5
BRDA:2,0,1,0
BRDA:4,0,0,1
BRDA:4,0,1,1
BRDA:4,1,0,1
BRDA:4,1,1,1
BRDA:6,0,0,3
BRDA:6,0,1,0
BRDA:8,0,0,2
BRDA:8,0,1,0
end_of_record
SF:{root}/common/fallible_new.h
DA:1,1
DA:2,1
DA:3,1
DA:4,1
BRDA:3,0,0,5
BRDA:3,0,1,0
end_of_record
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
        unreached = os.path.join(self.root, "unreached.txt")
        coverage_report.report(self.trace, self.root, out, unreached)
        lines = out.getvalue().splitlines()
        # Plug-in: lines 1-5 of table.cpp all hit once summed, 4 of link.cpp,
        # 7 of start.cpp, 4 of the helpers; branches taken: 2/0, 3/0, 4/0,
        # 4/1 of table.cpp, three of link's four, seven of start's ten, one
        # of the helpers' two.
        self.assertEqual(lines[0],
                         "coverage: plug-in lines 100.0% (20 of 20), branches 68.2% (15 of 22); "
                         "runtime lines 50.0% (1 of 2), branches 0.0% (0 of 2)")
        self.assertEqual(lines[1:6], ["plug-in files with branches never taken (count, file):",
                                      "      3  plugin/start.cpp",
                                      "      2  store/table.cpp",
                                      "      1  common/fallible_new.h",
                                      "      1  sync/link.cpp"])
        self.assertEqual(lines[6:], ["plug-in allocation failures never reached: 3 of 6",
                                     "  plugin/start.cpp:5", "  store/table.cpp:2",
                                     "  sync/link.cpp:3"])
        with open(unreached, encoding="utf-8") as handle:
            listed = [line for line in handle.read().splitlines() if not line.startswith("#")]
        self.assertEqual(listed, ["plugin/start.cpp:6\tallocation at plugin/start.cpp:5",
                                  "store/table.cpp:3\tallocation at store/table.cpp:2",
                                  "sync/link.cpp:4\tallocation at sync/link.cpp:3"])

    def test_the_result_tested_below_an_allocation(self):
        source = ["  T* p = qvalloc::make<T>();",
                  "  count(p);",
                  "  if (!p || !q) return;",
                  "  fields[i] = qvalloc::makeArray<char>(8);",
                  "  if (myfields[i] == nullptr) x();",
                  "  if (q != nullptr && fields[i] == nullptr) y();"]
        self.assertEqual(coverage_report.assigned_name(source[0]), "p")
        self.assertEqual(coverage_report.failure_test("p", source, 1), (3, 0))
        self.assertEqual(coverage_report.assigned_name(source[3]), "fields[i]")
        self.assertEqual(coverage_report.failure_test("fields[i]", source, 4), (6, 1))
        self.assertIsNone(coverage_report.assigned_name("  return qvalloc::make<T>();"))
        self.assertIsNone(coverage_report.failure_test("p", ["  T* p = qvalloc::make<T>();"], 1))
        # A guard before the assignment, and an assignment begun a line above.
        self.assertEqual(
            coverage_report.assigned_name("  if (m_p == nullptr) m_p = qvalloc::make<P>(this);"),
            "m_p")
        self.assertEqual(coverage_report.assigned_name("    qvalloc::make<S>(a, b);", "  set ="),
                         "set")
        # The failure outcome of the second test of a line: its own pair.
        self.assertTrue(coverage_report.failure_taken([5, 0, 3, 2], 1))
        self.assertFalse(coverage_report.failure_taken([5, 1, 3, 0], 1))
        self.assertFalse(coverage_report.failure_taken([5, None], 3))

    def test_a_member_tested_in_another_source(self):
        sources = {"plugin/make.cpp": ["void M::M() {", "  m_lpT = qvalloc::make<T>();", "}"],
                   "plugin/use.cpp": ["int M::go() {", "  if (m_lpT == nullptr) return -1;",
                                      "  return 0;", "}"]}
        files = {}
        for name, lines in sources.items():
            files[name] = coverage_report.File(os.path.join(self.root, name))
        files["plugin/make.cpp"].branches = {(2, "0", "0"): 4, (2, "0", "1"): 0}
        files["plugin/use.cpp"].branches = {(2, "0", "0"): 1, (2, "0", "1"): 3}
        checks = coverage_report.allocation_checks(
            files["plugin/make.cpp"], sources["plugin/make.cpp"],
            [(files["plugin/use.cpp"], sources["plugin/use.cpp"])])
        self.assertEqual(checks,
                         [(2, os.path.join(self.root, "plugin/use.cpp") + ":2", False)])


if __name__ == "__main__":
    unittest.main()
