#!/usr/bin/python3
"""Two qvmdb-host processes over a private NATS server (message centre mode)
and the private PostgreSQL of QVMDB_PG_CONNINFO, with change capture on:
writes made straight to PostgreSQL with psql reach both nodes' local copies,
which then equal the back-end; the node that reads the changes stops and
the other takes over without losing a change made meanwhile; the slot
dropped under the running cluster reloads the captured tables, is counted
and logged, and capture goes on with a new slot.

usage: capture_test.py HOST PLUGIN WORKDIR SCRIPTS
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_process_test  # noqa: E402
from host_process_test import RunningNode, config, make_node  # noqa: E402

HOST, PLUGIN, WORK, SCRIPTS = (os.path.abspath(a) for a in sys.argv[1:5])
host_process_test.HOST, host_process_test.PLUGIN = HOST, PLUGIN
CONNINFO = os.environ.get("QVMDB_PG_CONNINFO", "")
SLOT = f"qvtest_host_{os.getpid()}"

TABLES = """
<t name="cap_client" logic_name="pg" type="1">
  <statement><select>id,name</select><from>cap_client</from></statement>
  <indexs><index name="id" type="1"/></indexs></t>
"""


def psql(sql):
    done = subprocess.run(["psql", CONNINFO, "-qAt", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    assert done.returncode == 0, done.stdout.decode()
    return done.stdout.decode().strip()


@unittest.skipUnless(CONNINFO and shutil.which("psql"), "QVMDB_PG_CONNINFO and psql needed")
class Capture(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        self.nats = os.path.join(WORK, "nats")
        started = subprocess.run([os.path.join(SCRIPTS, "nats.sh"), "start", self.nats],
                                 stdout=subprocess.PIPE, check=True, timeout=120)
        # Stopped even when the rest of the set-up fails (tearDown then does
        # not run).
        self.addCleanup(subprocess.run, [os.path.join(SCRIPTS, "nats.sh"), "stop", self.nats],
                        timeout=60)
        self.urls = re.search(r"^QVMDB_NATS_URLS=(.*)$", started.stdout.decode(), re.M).group(1)
        psql("set client_min_messages = warning; drop table if exists cap_client;"
             " create table cap_client (id int primary key, name varchar(40));"
             " insert into cap_client select g, 'c' || g from generate_series(1, 20) g")
        self.nodes = []

    def tearDown(self):
        for node in self.nodes:
            if node.process.poll() is None:
                node.stop()
        # The server frees the slot a moment after its reader went.
        deadline = time.time() + 30
        while True:
            try:
                psql(f"select pg_drop_replication_slot(slot_name) from pg_replication_slots"
                     f" where slot_name = '{SLOT}'")
                break
            except AssertionError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
        psql(f"drop publication if exists {SLOT}; drop table if exists cap_client")

    def start_node(self, n, http=False):
        with open(os.path.join(self.nats, "user")) as f:
            user = f.read().strip()
        transport = (f'<transport kind="nats" servers="{self.urls}">'
                     f'<auth user="{user}" password_file="{self.nats}/password"/>'
                     f'<tls ca="{self.nats}/ca.pem" cert="{self.nats}/client.pem" '
                     f'key="{self.nats}/client.key"/></transport>')
        source = (f'<datasource name="pg" driver="postgresql" conninfo="{CONNINFO}" capture="on"'
                  f' capture_slot="{SLOT}"/>')
        xml = config(TABLES, pub=f'AppName="shop" AppID="{n}" SvrName="cache" SvrID="{n}"',
                     source=source, args='mc_sync="1"', transport=transport)
        folder = os.path.join(WORK, f"node{n}")
        make_node(folder, xml, backend=False)
        node = RunningNode(folder, http=http)
        self.nodes.append(node)
        return node

    def local_rows(self, node):
        """The node's local copy as (id, name) pairs, by id."""
        out = node.command("query cap_client", r"\d+ rows? · local copy").string
        start = out.rfind("qvmdb> query cap_client")
        rows = re.findall(r"^\s*(\d+)\s+(\S+)\s*$", out[start:], re.M)
        return sorted((int(i), name) for i, name in rows)

    def backend_rows(self):
        text = psql("select id, name from cap_client order by id")
        return sorted((int(i), name) for i, name in
                      (line.split("|") for line in text.splitlines() if line))

    def metrics(self, node):
        with open(node.token_path) as f:
            token = f.read().strip()
        status, body = node.request("GET", "/metrics", token)
        self.assertEqual(status, 200)
        return body

    def drop_slot_under_its_reader(self):
        """Ends the walsender that streams the slot and drops the slot before
        the reader comes back (it retries after 3 s); the server frees the
        slot a moment after its walsender went."""
        deadline = time.time() + 30
        while True:
            psql(f"select pg_terminate_backend(active_pid) from pg_replication_slots"
                 f" where slot_name = '{SLOT}' and active_pid is not null")
            try:
                psql(f"select pg_drop_replication_slot('{SLOT}')")
                return
            except AssertionError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)

    def wait_equal(self, nodes):
        deadline = time.time() + 30
        expected = self.backend_rows()
        while True:
            copies = [self.local_rows(node) for node in nodes]
            if all(copy == expected for copy in copies) or time.time() > deadline:
                break
            time.sleep(0.3)
        for copy in copies:
            self.assertEqual(copy, expected)

    def test_direct_writes_reach_both_nodes_and_a_takeover_loses_nothing(self):
        first = self.start_node(1)
        first.wait_for(r"this node reads slot")
        second = self.start_node(2, http=True)
        psql("insert into cap_client values (21, 'new')")
        psql("update cap_client set name = 'changed' where id = 2")
        psql("update cap_client set id = 30 where id = 3")
        psql("delete from cap_client where id = 4")
        psql("begin; insert into cap_client select g, 'batch' from generate_series(40, 45) g;"
             " update cap_client set name = 'again' where id between 5 and 8; commit")
        self.wait_equal([first, second])
        psql("truncate cap_client; insert into cap_client values (1, 'after')")
        self.wait_equal([first, second])

        # The reader's node goes; changes made before the other takes over
        # wait in the slot.
        self.assertEqual(first.stop(), 0)
        psql("insert into cap_client values (50, 'meanwhile'); delete from cap_client where id = 1")
        second.wait_for(r"this node reads slot", timeout=60)
        psql("update cap_client set name = 'later' where id = 50")
        self.wait_equal([second])
        # It read nothing while the first held the right.
        self.assertEqual(second.text().count("this node reads slot"), 1)
        body = self.metrics(second)
        self.assertIn('qvmdb_capture_reading{source="pg"} 1', body)
        self.assertIn('qvmdb_capture_slots_made_total{source="pg"} 0', body)
        self.assertRegex(body, r'qvmdb_capture_transactions_total\{source="pg"\} [1-9]')
        self.assertRegex(body, r'qvmdb_capture_retained_wal_bytes\{source="pg"\} \d+')
        self.assertIn('qvmdb_capture_retained_wal_over_warning{source="pg"} 0', body)
        # The web page's figures: the same reader, as /api/ranges gives them.
        with open(second.token_path) as f:
            status, text = second.request("GET", "/api/ranges", f.read().strip())
        self.assertEqual(status, 200)
        capture = json.loads(text)["capture"]
        self.assertEqual([(c["source"], c["reading"], c["slots_made"]) for c in capture],
                         [("pg", True, 0)])
        self.assertGreater(capture[0]["transactions"], 0)
        self.assertTrue(capture[0]["text"].startswith("capture pg: reading; lag "))

    def test_a_slot_dropped_under_the_cluster_reloads_the_captured_tables(self):
        nodes = [self.start_node(1, http=True)]
        nodes[0].wait_for(r"this node reads slot")
        nodes.append(self.start_node(2, http=True))
        psql("insert into cap_client values (21, 'before')")
        self.wait_equal(nodes)

        seen = [len(node.text()) for node in nodes]
        self.drop_slot_under_its_reader()
        # No slot holds this change: only the reload can bring it.
        psql("update cap_client set name = 'unstreamed' where id = 5")
        # The reader's session ends with its stream and gives the right
        # back: either node may take it and make the slot again.
        made = re.compile(r"slot \S+ made.*reloaded", re.M)
        deadline = time.time() + 60
        while not any(made.search(n.text(), at) for n, at in zip(nodes, seen)):
            self.assertLess(time.time(), deadline, "no node made the slot again")
            time.sleep(0.1)
        reader = next(n for n, at in zip(nodes, seen) if made.search(n.text(), at))
        # Capture goes on with the new slot.
        psql("insert into cap_client values (22, 'after'); delete from cap_client where id = 6")
        self.wait_equal(nodes)
        self.assertEqual(psql(f"select count(*) from pg_replication_slots"
                              f" where slot_name = '{SLOT}' and active"), "1")

        def total(figure):
            return sum(int(v) for node in nodes for v in
                       re.findall(figure + r'\{source="pg"\} (\d+)', self.metrics(node)))
        self.assertEqual(total("qvmdb_capture_reading"), 1)
        self.assertIn('qvmdb_capture_reading{source="pg"} 1', self.metrics(reader))
        # The first start made one, the drop the second.
        self.assertEqual(total("qvmdb_capture_slots_made_total"), 2)
        self.assertGreaterEqual(total("qvmdb_capture_faults_total"), 1)
        out = reader.command("ranges", r"^capture pg: .*faults$").group(0)
        self.assertIn("reading; lag", out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
