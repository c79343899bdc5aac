#!/usr/bin/python3
"""Three qvmdb-host processes over a real NATS server (started by
scripts/nats.sh) and one shared SQLite back-end: a write through one node's
console shows in the other nodes' local copies, in both transport modes
(reliable transmit over JetStream, and the message centre).

usage: cluster_test.py HOST PLUGIN WORKDIR SCRIPTS
"""
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_process_test  # noqa: E402
from host_process_test import TABLES, RunningNode, config, make_backend, make_node  # noqa: E402

HOST, PLUGIN, WORK, SCRIPTS = (os.path.abspath(a) for a in sys.argv[1:5])
host_process_test.HOST, host_process_test.PLUGIN = HOST, PLUGIN


class Cluster(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        self.nats = os.path.join(WORK, "nats")
        started = subprocess.run([os.path.join(SCRIPTS, "nats.sh"), "start", self.nats],
                                 stdout=subprocess.PIPE, check=True, timeout=120)
        self.urls = re.search(r"^QVMDB_NATS_URLS=(.*)$", started.stdout.decode(), re.M).group(1)
        self.backend = os.path.join(WORK, "shared.db")
        make_backend(self.backend)

    def tearDown(self):
        subprocess.run([os.path.join(SCRIPTS, "nats.sh"), "stop", self.nats], timeout=60)

    def start_nodes(self, mode):
        with open(os.path.join(self.nats, "user")) as f:
            user = f.read().strip()
        transport = (f'<transport kind="nats" servers="{self.urls}">'
                     f'<auth user="{user}" password_file="{self.nats}/password"/>'
                     f'<tls ca="{self.nats}/ca.pem" cert="{self.nats}/client.pem" '
                     f'key="{self.nats}/client.key"/></transport>')
        nodes = []
        for n in (1, 2, 3):
            folder = os.path.join(WORK, f"{mode}-node{n}")
            xml = config(TABLES, pub=f'AppName="shop" AppID="{n}" SvrName="cache" SvrID="{n}"',
                         source=f'<datasource name="main" driver="sqlite" path="{self.backend}"/>',
                         args=f'mc_sync="{1 if mode == "centre" else 0}"', transport=transport)
            # Every node tells shop#1..3 (a node skips its own key).
            make_node(folder, xml.replace('first="2" last="2"', 'first="1" last="3"'),
                      backend=False)
            nodes.append(RunningNode(folder, http=False))
        return nodes

    def test_a_write_through_one_console_reaches_the_others(self):
        for mode in ("transmit", "centre"):
            with self.subTest(mode):
                with sqlite3.connect(self.backend) as db:
                    db.execute("UPDATE client SET credit = 4.5 WHERE id = 3")
                nodes = self.start_nodes(mode)
                codes = []
                try:
                    for node in nodes:
                        node.command("query client where id = 3", r"Client 3\s+4\.50\n1 row · local copy")
                    nodes[0].command("update client set credit = 555 where id = 3", r"^update: ok · ")
                    for node in nodes[1:]:
                        # Told by the notice, the peer re-reads the row into its copy.
                        node.wait_for(r"缓存表\[client\]满足条件\[id = 3\]的记录开始同步更新成功$", timeout=30)
                        node.command("query client where id = 3",
                                     r"Client 3\s+555\.00\n1 row · local copy")
                    # The writer's own notice never comes back to it.
                    self.assertEqual(nodes[0].text().count("满足条件[id = 3]的记录开始同步更新成功"), 1)
                finally:
                    for node in nodes:
                        codes.append(node.stop())
                self.assertEqual(codes, [0, 0, 0], "\n".join(n.text() for n in nodes))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
