#!/usr/bin/python3
"""The soak: three qvmdb-host processes over a three-server NATS cluster and
one back-end (PostgreSQL where the tests have it, else SQLite), with many
client threads on every node mixing queries, queries by key, writes and
refreshes. Afterwards every copy equals the back-end; resident memory,
sampled every half second, is flat after the warm-up (the samples go to
soak_memory.csv beside WORKDIR, and gnuplot draws them in soak_memory.png);
no descriptor and no back-end session is left over (counted in /proc/PID/fd
and pg_stat_activity at the quiet moments between the phases of the load:
a leak grows at every one, a connection pool stops at its size).

usage: soak_test.py HOST PLUGIN WORKDIR SCRIPTS [--seconds N] [--mode centre|transmit]

About 60 s by default; QVMDB_SOAK_SECONDS (or --seconds) for longer.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster_checker as cc  # noqa: E402

log = cc.log


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Mixed:
    """HTTP clients besides the load's: ranges of rows, pages of the whole
    table, refreshes of a key (an operator's reload) and of a range."""

    def __init__(self, nodes, history, per_node):
        self.nodes, self.history, self.per_node = nodes, history, per_node
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(node, 1000 * i + j))
                        for i, node in enumerate(nodes) for j in range(per_node)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=120)

    def client(self, node, seed):
        rng = random.Random(seed)
        while not self.stopping.is_set():
            pick, key = rng.random(), rng.randint(1, cc.CLIENTS)
            try:
                if pick < 0.5:
                    where = urllib.parse.quote(f"id >= {key} and id < {key + 20}")
                    page = node.get(f"/api/tables/client?where={where}")
                    self.history.count("http range " + str(page.get("source")))
                elif pick < 0.7:
                    page = node.get(f"/api/tables/client?limit=200&offset={key}")
                    self.history.count("http page " + str(page.get("source")))
                else:
                    table = "client" if pick < 0.9 else "account"
                    reply = node.post("/api/reload", {"table_name": table,
                                                      "where": f"id = {key}"})
                    ok = reply.get("status", {}).get("error_no") == 0
                    self.history.count("http reload " + ("ok" if ok else "failed"))
            except cc.NodeDown:
                self.history.count("http unanswered")


def refresh(rng, node):
    """The console's share of refreshes: RefreshLocal of a key or a range."""
    key = rng.randint(1, cc.CLIENTS)
    table = rng.choice(("client", "account"))
    answer = node.command(f"refresh {table} where id >= {key} and id < {key + 5}")
    node_ok = ": ok · " in answer[-1]
    return "refresh ok" if node_ok else "refresh failed"


def run_load(nodes, history, seconds, sample=None):
    load = cc.Load(nodes, history, readers=4, console_reads=0.3,
                   extra=lambda rng, node: history.count(refresh(rng, node)))
    mixed = Mixed(nodes, history, per_node=3)
    load.start()
    mixed.start()
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if sample:
                sample()
            time.sleep(0.5)
    finally:
        load.stop()
        mixed.stop()


def quiet_figures(nodes, backend):
    """Descriptors per node and back-end sessions once nothing runs."""
    time.sleep(1.5)
    return [descriptors(n.process.pid) for n in nodes], backend.sessions()


PHASES = 3
# Connections a node's pool opens at most for its one data source (the
# runtime's default: the nodes configure none).
POOL_SIZE = 4


def growing(counts):
    """Whether a count rose from each quiet moment to the next."""
    return all(b > a for a, b in zip(counts, counts[1:]))


def soak(args):
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    csv_path, png_path = work + "_memory.csv", work + "_memory.png"
    failures = []
    backend = cc.Backend(args.backend, work, args.scripts)
    # AddressSanitizer would hold freed memory back from reuse, which reads
    # as growth: here freed memory is reused as the plain allocator does.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                           ":quarantine_size_mb=0:detect_stack_use_after_return=0")
    nats = nodes = None
    try:
        nats = cc.Nats(work, args.scripts, env=dict(os.environ, QVMDB_NATS_OWNER=str(os.getpid())))
        nodes = [cc.Node(f"node{n}", os.path.join(work, f"node{n}"),
                         cc.node_config(args.mode, n, backend, nats.transport(n - 1)), env=env)
                 for n in (1, 2, 3)]
        for node in nodes:
            node.start()
        history = cc.History()
        warm = max(10.0, args.seconds / 4)
        log(f"== soak, {args.mode} mode over {backend.kind}: 3 nodes, 8 client threads each "
            f"(1 console, 4 HTTP readers, 3 HTTP ranges, pages and reloads); "
            f"warm-up {warm:.0f} s, then {PHASES} phases, {args.seconds:.0f} s in all")
        run_load(nodes, history, warm)
        # Counted at quiet moments between phases of the load: a leak grows
        # at every one, a pool that opens connections up to its size stops.
        quiet = [quiet_figures(nodes, backend)]
        samples = []
        began = time.monotonic()

        def sample():
            samples.append([time.monotonic() - began] + [rss_kb(n.process.pid) / 1024 for n in nodes])

        for _ in range(PHASES):
            run_load(nodes, history, args.seconds / PHASES, sample)
            quiet.append(quiet_figures(nodes, backend))
        times, compared, differing = cc.converge(nodes, backend, history, bound=90)

        cc.report(nodes, history, times, compared, differing, failures)

        with open(csv_path, "w") as f:
            f.write("seconds,node1_mb,node2_mb,node3_mb\n")
            for row in samples:
                f.write(",".join(f"{v:.2f}" for v in row) + "\n")
        if shutil.which("gnuplot"):
            subprocess.run(["gnuplot", "-e",
                            f"set terminal png size 900,500 noenhanced; set output '{png_path}';"
                            "set datafile separator ','; set key autotitle columnhead;"
                            "set xlabel 'seconds after the warm-up'; set ylabel 'resident MB';"
                            "set yrange [0:*];"
                            f"plot '{csv_path}' using 1:2 with lines, '' using 1:3 with lines,"
                            " '' using 1:4 with lines"], check=False, timeout=60)
        log(f"== resident memory ({len(samples)} samples): {csv_path}, {png_path}")
        fifth = max(1, len(samples) // 5)
        for i, node in enumerate(nodes):
            first = sum(row[i + 1] for row in samples[:fifth]) / fifth
            last = sum(row[i + 1] for row in samples[-fifth:]) / fifth
            peak = max(row[i + 1] for row in samples)
            log(f"  {node.name}: first fifth {first:.1f} MB, last fifth {last:.1f} MB, "
                f"peak {peak:.1f} MB")
            if last > first * 1.1 + 8:
                failures.append(f"{node.name}: resident memory grew from {first:.1f} MB to "
                                f"{last:.1f} MB after the warm-up")
        log("== descriptors per node, back-end sessions: after the warm-up "
            + ", then ".join(f"{fds} {sessions}" for fds, sessions in quiet))
        for i, node in enumerate(nodes):
            counts = [fds[i] for fds, _ in quiet]
            if growing(counts):
                failures.append(f"{node.name}: descriptors grew after every phase: {counts}")
        # Each node's pool opens connections as its readers need them, up to
        # its size, so on a slow machine the pools can still be filling at
        # every quiet moment: growth is a leak only once it passes them all.
        sessions = [count for _, count in quiet]
        if backend.sessions() is not None and growing(sessions) and \
                sessions[-1] > len(nodes) * POOL_SIZE:
            failures.append("back-end sessions grew after every phase, past the nodes' pools "
                            f"({len(nodes)} x {POOL_SIZE}): {sessions}")
    finally:
        codes = [node.stop() for node in nodes] if nodes else []
        if nats:
            nats.stop()
        backend.close()
    failures += cc.ending_faults(nodes or [], codes)
    return cc.verdict(failures, work)


def main():
    parser = cc.arguments()
    parser.add_argument("--seconds", type=float,
                        default=float(os.environ.get("QVMDB_SOAK_SECONDS", "45")))
    args = parser.parse_args()
    cc.setup(args)
    args.backend = "postgresql" if os.environ.get("QVMDB_PG_CONNINFO") else "sqlite"
    return soak(args)


if __name__ == "__main__":
    sys.exit(main())
