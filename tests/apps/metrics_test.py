#!/usr/bin/python3
"""qvmdb-host's /metrics as a Prometheus server reads it: the text parses
by the exposition format's rules and holds the families an operator
expects, with values that follow what the node did.

usage: metrics_test.py HOST PLUGIN WORKDIR
"""
import math
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_process_test import TABLES, WORK, RunningNode, config, make_node  # noqa: E402

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"'
SAMPLE = re.compile(rf"^({NAME})(?:\{{((?:{LABEL},?)*)\}})? (\S+)(?: -?\d+)?$")
SUFFIXES = {"histogram": ("_bucket", "_sum", "_count"), "summary": ("", "_sum", "_count")}


def parse(text):
    """{family: {"type", "help", "samples": {(name, labels): value}}}; fails
    on anything a Prometheus server would refuse."""
    families = {}
    current = None
    assert text.endswith("\n"), "the text ends with a line end"
    for number, line in enumerate(text.split("\n")[:-1], 1):
        where = f"line {number}: {line!r}"
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            parts = line.split(" ", 3)
            assert len(parts) == 4 and re.fullmatch(NAME, parts[2]), where
            entry = families.setdefault(parts[2], {"samples": {}})
            key = parts[1].lower()
            assert key not in entry, f"{where}: a second {parts[1]}"
            if key == "type":
                assert parts[3] in ("counter", "gauge", "histogram", "summary", "untyped"), where
                assert not entry["samples"], f"{where}: TYPE after the samples"
            entry[key] = parts[3]
            current = parts[2]
            continue
        if line.startswith("#"):
            continue  # any other comment
        match = SAMPLE.match(line)
        assert match, f"{where}: not a sample"
        name, labels_text, value = match.group(1), match.group(2), match.group(5)
        labels = tuple(re.findall(LABEL, labels_text or ""))
        assert len({k for k, _ in labels}) == len(labels), f"{where}: a label twice"
        assert current is not None, f"{where}: a sample before any HELP or TYPE"
        kind = families[current].get("type")
        allowed = [current + s for s in SUFFIXES.get(kind, ("",))]
        assert name in allowed, f"{where}: outside its family {current}"
        parsed = float(value)  # "+Inf", "NaN" included
        samples = families[current]["samples"]
        assert (name, labels) not in samples, f"{where}: the same series twice"
        samples[(name, labels)] = parsed
    for name, entry in families.items():
        assert "type" in entry and "help" in entry, f"{name} lacks HELP or TYPE"
        if entry["type"] == "counter":
            assert all(v >= 0 for v in entry["samples"].values()), name
        if entry["type"] == "histogram":
            check_histogram(name, entry["samples"])
    return families


def check_histogram(name, samples):
    series = {}
    for (sample, labels), value in samples.items():
        rest = tuple(l for l in labels if l[0] != "le")
        series.setdefault(rest, {"buckets": []})
        if sample.endswith("_bucket"):
            le = dict(labels)["le"]
            series[rest]["buckets"].append((math.inf if le == "+Inf" else float(le), value))
        else:
            series[rest][sample[len(name):]] = value
    for labels, parts in series.items():
        bounds = [b for b, _ in parts["buckets"]]
        counts = [c for _, c in parts["buckets"]]
        assert bounds == sorted(bounds) and bounds[-1] == math.inf, (name, labels)
        assert counts == sorted(counts), f"{name}{labels}: buckets not cumulative"
        assert counts[-1] == parts["_count"] and "_sum" in parts, (name, labels)


def value(families, family, sample=None, **labels):
    want = tuple(sorted(labels.items()))
    for (name, have), number in families[family]["samples"].items():
        if name == (sample or family) and tuple(sorted(have)) == want:
            return number
    raise AssertionError(f"no {sample or family}{labels}")


GHOST = """
<t name="ghost" logic_name="main" type="1">
  <statement><select>*</select><from>nosuch</from></statement>
  <indexs><index name="id" type="1"/></indexs></t>
"""


class Metrics(unittest.TestCase):
    def scrape(self, node):
        with open(node.token_path) as f:
            token = f.read().strip()
        status, body = node.request("GET", "/metrics", token)
        self.assertEqual(status, 200, body)
        return parse(body)

    def test_families_follow_the_node(self):
        folder = os.path.join(WORK, "metrics")
        make_node(folder, config(TABLES + GHOST))
        began = time.time()
        node = RunningNode(folder)
        try:
            for line, expect in (("query region", r"^2 rows · local copy"),
                                 ("key account where id = 7", r"^1 row · missed"),
                                 ("key account where id = 7", r"^1 row · local copy"),
                                 ("query ghost", r"rows? · from the back-end|^error"),
                                 ("update client set credit = 99 where id = 5", r"^update: ok"),
                                 ("reload region", r"^ok: "),
                                 ("reload ghost", r"^error|failed")):
                node.command(line, expect)
            families = self.scrape(node)
        finally:
            node.stop()

        for family in ("qvmdb_tables", "qvmdb_tables_failed", "qvmdb_table_rows",
                       "qvmdb_table_usable", "qvmdb_queries_total", "qvmdb_writes_total",
                       "qvmdb_refreshes_total", "qvmdb_notices_sent_total",
                       "qvmdb_notices_refused_total", "qvmdb_notices_failed_total",
                       "qvmdb_notices_received_total", "qvmdb_log_entries_total"):
            self.assertIn(family, families, "an existing name still works")
        self.assertEqual(families["qvmdb_load_duration_seconds"]["type"], "histogram")
        self.assertEqual(families["qvmdb_refresh_duration_seconds"]["type"], "histogram")

        for table, hits, misses in (("region", 1, 0), ("account", 1, 1), ("client", 0, 0)):
            with self.subTest(table=table):
                self.assertEqual(value(families, "qvmdb_cache_hits_total", table=table), hits)
                self.assertEqual(value(families, "qvmdb_cache_misses_total", table=table), misses)
        self.assertGreaterEqual(value(families, "qvmdb_cache_misses_total", table="ghost"), 0)

        # Ghost's query was refused: the host saw no rows, so no load time.
        for table, load_failures, refresh_failures, loads in (("client", 0, 0, 1),
                                                             ("ghost", 1, 1, 0)):
            with self.subTest(table=table):
                self.assertEqual(value(families, "qvmdb_table_failures_total", table=table,
                                       stage="load"), load_failures)
                self.assertEqual(value(families, "qvmdb_table_failures_total", table=table,
                                       stage="refresh"), refresh_failures)
                self.assertEqual(value(families, "qvmdb_load_duration_seconds",
                                       "qvmdb_load_duration_seconds_count", table=table), loads)
        # The update and the reload each refreshed once; ghost's reload failed.
        for table, refreshes in (("client", 1), ("region", 1), ("ghost", 1), ("account", 0)):
            with self.subTest(table=table):
                self.assertEqual(value(families, "qvmdb_refresh_duration_seconds",
                                       "qvmdb_refresh_duration_seconds_count", table=table),
                                 refreshes)
        ended = time.time()
        for table in ("client", "region", "account"):
            stamp = value(families, "qvmdb_table_last_success_timestamp_seconds", table=table)
            self.assertTrue(began - 1 <= stamp <= ended + 1, (table, stamp, began, ended))
        self.assertNotIn(("qvmdb_table_last_success_timestamp_seconds", (("table", "ghost"),)),
                         families["qvmdb_table_last_success_timestamp_seconds"]["samples"])

        # Each table's notices and repairs, and how long ago its rows were
        # last read: ghost never was.
        for family in ("qvmdb_table_notices_received_total", "qvmdb_table_notices_applied_total",
                       "qvmdb_table_gap_repairs_total", "qvmdb_table_verify_differences_total",
                       "qvmdb_table_stale_answers_total"):
            for table in ("client", "region", "account", "ghost"):
                with self.subTest(family=family, table=table):
                    self.assertEqual(value(families, family, table=table), 0)
        for table in ("client", "region", "account"):
            age = value(families, "qvmdb_table_refresh_age_seconds", table=table)
            self.assertTrue(0 <= age <= ended - began + 1, (table, age))
        self.assertNotIn(("qvmdb_table_refresh_age_seconds", (("table", "ghost"),)),
                         families["qvmdb_table_refresh_age_seconds"]["samples"])
        # The node's synchronisation, in reliable-transmit mode too: nothing
        # waits, nothing was missed, no peer heard yet.
        for family, expect in (("qvmdb_notice_gaps_total", 0), ("qvmdb_notice_duplicates_total", 0),
                               ("qvmdb_notice_new_senders_total", 0),
                               ("qvmdb_notices_unreadable_total", 0),
                               ("qvmdb_notice_repairs_total", 0), ("qvmdb_outbox_notices", 0),
                               ("qvmdb_outbox_oldest_milliseconds", 0),
                               ("qvmdb_outbox_overflows_total", 0)):
            with self.subTest(family=family):
                self.assertEqual(value(families, family), expect)
        self.assertEqual(value(families, "qvmdb_sync_link_info", state="working"), 1)
        self.assertEqual(families["qvmdb_peer_last_heard_seconds"]["samples"], {})

        (labels, build), = families["qvmdb_build_info"]["samples"].items()
        self.assertEqual(build, 1)
        self.assertRegex(dict(labels[1])["version"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(dict(labels[1])["plugin_version"], "20080830")
        started = value(families, "process_start_time_seconds")
        self.assertTrue(began - 1 <= started <= began + 60, (started, began))
        self.assertNotIn("qvmdb_nats_connected", families, "no NATS link, no NATS figures")

    def test_nats_link_down(self):
        folder = os.path.join(WORK, "metrics-nats")
        make_node(folder, config(TABLES, transport='<transport kind="nats" '
                                                  'servers="nats://127.0.0.1:1"/>'))
        node = RunningNode(folder)
        try:
            families = self.scrape(node)
        finally:
            node.stop()
        self.assertEqual(value(families, "qvmdb_nats_connected"), 0)
        self.assertEqual(value(families, "qvmdb_nats_reconnections_total"), 0)


class Parser(unittest.TestCase):
    """The parser refuses what a Prometheus server refuses."""

    def test_refusals(self):
        good = "# HELP a_total A.\n# TYPE a_total counter\na_total 1\n"
        parse(good)
        for text in (
                "a_total 1\n",  # no HELP, no TYPE
                good + "a_total 2\n",  # the same series twice
                good.replace("a_total 1", 'a_total{x="1} 1'),  # an open quote
                good.replace("a_total 1", "b_total 1"),  # outside its family
                good.replace("a_total 1", "a_total one"),  # not a number
                "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"
                "h_sum 1\nh_count 1\n",  # buckets not cumulative
        ):
            with self.subTest(text=text):
                with self.assertRaises((AssertionError, ValueError)):
                    parse(text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
