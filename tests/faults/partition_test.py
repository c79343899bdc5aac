#!/usr/bin/python3
"""Partitions between machines: three hosts in network namespaces that the
test makes (one bridge in a namespace of its own, a veth from each host to
it), each with one qvmdb-host and one nats-server of a three-server
cluster, sharing one SQLite back-end. Clients write and read through every
node's console while nftables cuts one host off for 20 s and heals it, and
then tc netem delays another's link (in place of a wire filter). During the
cut the other two go on, a write through one reaching the other; after it
every node equals the back-end.

usage: partition_test.py HOST PLUGIN WORKDIR SCRIPTS [--mode centre|transmit]

Exit 77 (skipped) without the privilege to make namespaces (CAP_NET_ADMIN)
or without ip, nft or tc.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster_checker as cc  # noqa: E402

log = cc.log
SUBNET = "10.77.0"
CUT_SECONDS = 20
CUT = """table inet qvmdb_cut {
  chain input { type filter hook input priority 0; policy drop; iif "lo" accept; }
  chain output { type filter hook output priority 0; policy drop; oif "lo" accept; }
}
"""


def run(*args, stdin=None, check=True):
    return subprocess.run(list(args), input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=check, timeout=60, text=True)


class Hosts:
    """The namespaces: h1..h3 on one bridge, 10.77.0.1-3."""

    def __init__(self):
        tag = f"qv{os.getpid() % 100000}"
        self.switch = f"{tag}sw"
        self.names = [f"{tag}h{n}" for n in (1, 2, 3)]
        self.made = []

    def make(self):
        run("ip", "netns", "add", self.switch)
        self.made.append(self.switch)
        run("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", self.switch, "link", "set", "br0", "up")
        for n, name in enumerate(self.names, 1):
            run("ip", "netns", "add", name)
            self.made.append(name)
            # Both ends are made in their namespaces: nothing appears beside
            # the machine's own links.
            run("ip", "-n", name, "link", "add", "eth0", "type", "veth", "peer", "name", f"p{n}",
                "netns", self.switch)
            run("ip", "-n", name, "addr", "add", f"{SUBNET}.{n}/24", "dev", "eth0")
            run("ip", "-n", name, "link", "set", "lo", "up")
            run("ip", "-n", name, "link", "set", "eth0", "up")
            run("ip", "-n", self.switch, "link", "set", f"p{n}", "master", "br0", "up")

    def remove(self):
        for name in reversed(self.made):
            run("ip", "netns", "del", name, check=False)
        self.made = []

    def cut(self, n):
        run("ip", "netns", "exec", self.names[n - 1], "nft", "-f", "-", stdin=CUT)

    def heal(self, n):
        run("ip", "netns", "exec", self.names[n - 1], "nft", "delete", "table", "inet",
            "qvmdb_cut")

    def delay(self, n, ms):
        """None, or why the link cannot be delayed (a kernel without netem)."""
        done = run("ip", "netns", "exec", self.names[n - 1], "tc", "qdisc", "add", "dev", "eth0",
                   "root", "netem", "delay", f"{ms}ms", f"{ms // 3}ms", check=False)
        return None if done.returncode == 0 else done.stderr.strip()

    def undelay(self, n):
        run("ip", "netns", "exec", self.names[n - 1], "tc", "qdisc", "del", "dev", "eth0", "root")


def missing_privilege():
    for tool in ("ip", "nft", "tc"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/deps.sh installs iproute2 and nftables)"
    probe = f"qv{os.getpid() % 100000}probe"
    made = run("ip", "netns", "add", probe, check=False)
    if made.returncode != 0:
        return f"no network namespace can be made here (CAP_NET_ADMIN?): {made.stderr.strip()}"
    try:
        nft = run("ip", "netns", "exec", probe, "nft", "-f", "-", stdin=CUT, check=False)
        if nft.returncode != 0:
            return f"nftables refuses a table in a namespace: {nft.stderr.strip()}"
    finally:
        run("ip", "netns", "del", probe, check=False)
    return None


def reaches(node, key, version, seconds):
    """Whether `node` answers `key` of client at `version` within seconds."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            answer = node.command(f"query client where id = {key}",
                                  timeout=max(1, end - time.monotonic()))
        except cc.NodeDown:
            return False
        if cc.console_rows(answer).get(key) == version:
            return True
        time.sleep(0.2)
    return False


def partition(args):
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures = []
    hosts = Hosts()
    backend = cc.Backend("sqlite", work, args.scripts)
    nats = nodes = None
    codes = []
    try:
        hosts.make()
        env = dict(os.environ, QVMDB_NATS_OWNER=str(os.getpid()),
                   QVMDB_NATS_HOSTS=",".join(f"{SUBNET}.{n}" for n in (1, 2, 3)),
                   QVMDB_NATS_NETNS=",".join(hosts.names))
        nats = cc.Nats(work, args.scripts, env=env)
        nodes = [cc.Node(f"node{n}", os.path.join(work, f"node{n}"),
                         cc.node_config(args.mode, n, backend, nats.transport(n - 1)),
                         http=False, prefix=("ip", "netns", "exec", hosts.names[n - 1]))
                 for n in (1, 2, 3)]
        for node in nodes:
            node.start()
        log(f"== partitions, {args.mode} mode: hosts {', '.join(hosts.names)} on a bridge in "
            f"{hosts.switch}, {SUBNET}.1-3; one node and one NATS server each; one SQLite file")
        history = cc.History()
        load = cc.Load(nodes, history, readers=0, console_reads=0.4)
        load.start()
        began = time.monotonic()

        def note(text):
            log(f"  {time.monotonic() - began:6.1f} s  {text}")

        try:
            time.sleep(3)
            hosts.cut(3)
            note(f"{hosts.names[2]} cut off (nftables drops all but loopback)")
            time.sleep(2)
            # The two others go on: a write through node 1 reaches node 2.
            version = history.next_version()
            try:
                answer = nodes[0].command(f"update client set version = {version} where id = 3")
                went_on = ": ok · " in answer[-1] and reaches(nodes[1], 3, version, 15)
            except cc.NodeDown:
                went_on = False
            note("during the cut a write through node1 " +
                 ("reached node2" if went_on else "did NOT reach node2"))
            if not went_on:
                failures.append("during the cut a write through node1 did not reach node2")
            time.sleep(max(0.0, CUT_SECONDS - (time.monotonic() - began - 3)))
            hosts.heal(3)
            note(f"{hosts.names[2]} healed")
            time.sleep(4)
            refused = hosts.delay(2, 150)
            if refused:
                note(f"NOT TRIED: a delayed link (tc netem: {refused})")
            else:
                note(f"{hosts.names[1]}'s link delayed (tc netem 150 ms ± 50 ms)")
                time.sleep(8)
                hosts.undelay(2)
                note(f"{hosts.names[1]}'s delay removed")
            time.sleep(3)
        finally:
            load.stop()
            # Healed whatever broke off the schedule.
            for undo in ("nft delete table inet qvmdb_cut", "tc qdisc del dev eth0 root"):
                run("ip", "netns", "exec", hosts.names[2 if undo[0] == "n" else 1],
                    *undo.split(), check=False)
        times, compared, differing = cc.converge(nodes, backend, history, bound=90)
        cc.report(nodes, history, times, compared, differing, failures)
    finally:
        codes = [node.stop() for node in nodes] if nodes else []
        if nats:
            nats.stop()
        hosts.remove()
        backend.close()
    failures += cc.ending_faults(nodes or [], codes)
    return cc.verdict(failures, work)


def main():
    parser = cc.arguments()
    args = parser.parse_args()
    cc.setup(args)
    reason = missing_privilege()
    if reason:
        log(f"SKIP: {reason}")
        return cc.SKIP
    return partition(args)


if __name__ == "__main__":
    sys.exit(main())
