#!/usr/bin/python3
"""The cluster checker: three qvmdb-host processes over a three-server NATS
cluster (scripts/nats.sh) and one back-end (an SQLite file; a private
PostgreSQL server of scripts/pg.sh as well when QVMDB_PG_CONNINFO says the
tests have PostgreSQL), with clients writing through every node's console
and reading from every node's console and HTTP API while a schedule of
faults runs: a node killed with SIGKILL and started again, a node paused
with SIGSTOP and resumed, one NATS server killed with SIGKILL and started
again, all of them stopped for a while, and the back-end stopped and started
(PostgreSQL only).

Every answer is recorded. Afterwards the checker waits (a bounded time)
until every node's local copy equals the back-end row for row, and checks
that no read answered "local copy" with a row older than the last write
acknowledged on the same node before that read began. It prints the
faults, the operations, the rows compared and each node's time to converge.

usage: cluster_checker.py HOST PLUGIN WORKDIR SCRIPTS [--mode centre|transmit]
                          [--backend sqlite|postgresql] [--seconds N]

The schedule of faults lasts about 25 s; QVMDB_CHECK_SECONDS (or --seconds)
runs it again and again for longer. Exit 0 when every check held, 1 when
one failed, 77 when the back-end asked for is not available.
"""
import argparse
import bisect
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apps"))
import host_process_test  # noqa: E402

SKIP = 77
CLIENTS, ACCOUNTS = 600, 1200
TABLES = """
<t name="client" logic_name="main" type="1">
  <statement><select>id,name,version</select><from>client</from></statement>
  <indexs><index name="id" type="1"/></indexs></t>
<t name="account" logic_name="main" type="0">
  <statement><select>id,client_id,version</select><from>account</from></statement>
  <indexs><index name="id" type="1"/></indexs></t>
"""
# An answer of the console ends with one of these lines.
ANSWER_END = re.compile(r"^(?:\d[\d,]* rows? · |(?:update|delete|insert|refresh): ok · |"
                        r"(?:update|delete|insert|refresh) failed \(|error|ok: |unknown command)")
LOG_LINE = host_process_test.LOG_LINE


def log(text):
    print(text, flush=True)


class NodeDown(Exception):
    """The node's process ended or did not answer in time."""


class Backend:
    """The shared back-end: an SQLite file, or a private PostgreSQL server."""

    def __init__(self, kind, work, scripts):
        self.kind, self.scripts = kind, scripts
        self.pg_dir = None
        if kind == "sqlite":
            self.path = os.path.join(work, "backend.db")
            db = sqlite3.connect(self.path)
            db.executescript(self.schema("INTEGER"))
            db.commit()
            db.close()
        else:
            # A server of our own: the checker stops it, which a shared one
            # must never be.
            self.pg_dir = tempfile.mkdtemp(prefix="qvmdb-pg.")
            out = subprocess.run([os.path.join(scripts, "pg.sh"), "start", self.pg_dir],
                                 stdout=subprocess.PIPE, check=True, timeout=180).stdout.decode()
            self.conninfo = re.search(r"^QVMDB_PG_CONNINFO=(.*)$", out, re.M).group(1)
            self.psql(self.schema("bigint"))

    @staticmethod
    def schema(integer):
        clients = ",".join(f"({i}, 'client {i}', 0)" for i in range(1, CLIENTS + 1))
        accounts = ",".join(f"({i}, {1 + i % CLIENTS}, 0)" for i in range(1, ACCOUNTS + 1))
        return (f"CREATE TABLE client (id integer PRIMARY KEY, name varchar(40), version {integer});"
                f"CREATE TABLE account (id integer PRIMARY KEY, client_id integer, "
                f"version {integer});"
                f"INSERT INTO client VALUES {clients}; INSERT INTO account VALUES {accounts};")

    def psql(self, sql):
        done = subprocess.run(["psql", "-X", "-q", "-At", "-F", ",", "-v", "ON_ERROR_STOP=1",
                               self.conninfo, "-c", sql], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True, timeout=60)
        return done.stdout.decode()

    def datasource(self):
        if self.kind == "sqlite":
            return f'<datasource name="main" driver="sqlite" path="{self.path}"/>'
        return f'<datasource name="main" driver="postgresql" conninfo="{self.conninfo}"/>'

    def rows(self, table):
        """{id: version} of the whole table."""
        sql = f"SELECT id, version FROM {table}"
        if self.kind == "sqlite":
            db = sqlite3.connect(self.path, timeout=30)
            try:
                return dict(db.execute(sql).fetchall())
            finally:
                db.close()
        lines = self.psql(sql).split()
        return {int(a): int(b) for a, b in (line.split(",") for line in lines)}

    def write(self, table, key, version):
        sql = f"UPDATE {table} SET version = {version} WHERE id = {key}"
        if self.kind == "postgresql":
            self.psql(sql)
            return
        db = sqlite3.connect(self.path, timeout=30)
        try:
            db.execute(sql)
            db.commit()
        finally:
            db.close()

    def sessions(self):
        """Back-end sessions of the nodes (PostgreSQL), else None."""
        if self.kind == "sqlite":
            return None
        return int(self.psql("SELECT count(*) FROM pg_stat_activity WHERE datname = 'qvtest' "
                             "AND pid <> pg_backend_pid()").strip())

    def stop(self):
        subprocess.run([os.path.join(self.scripts, "pg.sh"), "stop", self.pg_dir], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)

    def start(self):
        subprocess.run([os.path.join(self.scripts, "pg.sh"), "start", self.pg_dir], check=True,
                       stdout=subprocess.DEVNULL, timeout=180)

    def close(self):
        if self.pg_dir:
            subprocess.run([os.path.join(self.scripts, "pg.sh"), "stop", self.pg_dir],
                           stdout=subprocess.DEVNULL, timeout=120)
            shutil.rmtree(self.pg_dir, ignore_errors=True)


class Nats:
    """Three NATS servers with routes between them, from scripts/nats.sh."""

    def __init__(self, work, scripts, count=3, env=None):
        self.dir, self.script, self.env = os.path.join(work, "nats"), os.path.join(scripts, "nats.sh"), env
        out = self.run("start", str(count))
        self.urls = re.search(r"^QVMDB_NATS_URLS=(.*)$", out, re.M).group(1).split(",")
        with open(os.path.join(self.dir, "user")) as f:
            self.user = f.read().strip()

    def run(self, *args):
        return subprocess.run([self.script, args[0], self.dir] + list(args[1:]), check=True,
                              stdout=subprocess.PIPE, timeout=120, env=self.env).stdout.decode()

    def transport(self, first):
        """The transport of a node that tries server `first` (0-based) first
        (in the given order, not shuffled: a node beside its own server, as
        the partitions need)."""
        urls = ",".join(self.urls[first:] + self.urls[:first])
        return (f'<transport kind="nats" servers="{urls}" randomize="0">'
                f'<auth user="{self.user}" password_file="{self.dir}/password"/>'
                f'<tls ca="{self.dir}/ca.pem" cert="{self.dir}/client.pem" '
                f'key="{self.dir}/client.key"/>'
                f'<jetstream replicas="{len(self.urls)}"/></transport>')

    def stop(self, n=None):
        self.run("stop", *([str(n)] if n else []))

    def kill(self, n):
        """SIGKILL to server n, by the process id nats.sh keeps."""
        with open(os.path.join(self.dir, f"s{n}", "pid")) as f:
            os.kill(int(f.read().strip()), signal.SIGKILL)

    def start(self, n=None):
        self.run("restart" if n else "start", *([str(n)] if n else []))


def node_config(mode, n, backend, transport, extra_args=""):
    xml = host_process_test.config(
        TABLES, pub=f'AppName="shop" AppID="{n}" SvrName="cache" SvrID="{n}"',
        source=backend.datasource(),
        args=f'mc_sync="{1 if mode == "centre" else 0}" verify_interval="10" {extra_args}',
        transport=transport)
    # Every node tells shop#1..3 (a node skips its own key).
    return xml.replace('first="2" last="2"', 'first="1" last="3"')


class Node:
    """One qvmdb-host with its console on a pipe and its HTTP API on a
    loopback port; `prefix` runs it elsewhere (in a network namespace)."""

    def __init__(self, name, folder, xml, http=True, prefix=(), env=None):
        self.name, self.folder, self.http, self.prefix, self.env = name, folder, http, list(prefix), env
        os.makedirs(os.path.join(folder, "node"), exist_ok=True)
        with open(os.path.join(folder, "host.xml"), "w", encoding="utf-8") as f:
            f.write(xml)
        self.out = open(os.path.join(folder, "out.log"), "a", encoding="utf-8")
        self.lock = threading.Lock()  # one console command at a time
        self.changed = threading.Condition()
        self.process = None
        self.starts = 0

    def start(self, timeout=120):
        token = os.path.join(self.folder, "http.token")
        serve = ["--http", "0", "--token-file", token] if self.http else []
        with self.changed:
            self.process, self.lines, self.ended, self.url = None, [], False, None
        process = subprocess.Popen(
            self.prefix + [host_process_test.HOST, "--config", os.path.join(self.folder, "host.xml"),
                           "--workdir", os.path.join(self.folder, "node"), "--console"] + serve,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env)
        self.starts += 1
        with self.changed:
            self.process = process
            self.out.write(f"==== start {self.starts} (pid {process.pid})\n")
        threading.Thread(target=self.read, args=(process,), daemon=True).start()
        if self.http:
            self.url = self.wait_for(r"http: serving on (https?://[^ ]+) ", 0, timeout).group(1).rstrip("/")
            with open(token) as f:
                self.token = f.read().strip()
        self.wait_for(r"^console: ", 0, timeout)

    def read(self, process):
        for raw in process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.changed:
                if process is self.process:
                    self.lines.append(line)
                self.out.write(line + "\n")
                self.changed.notify_all()
        with self.changed:
            if process is self.process:
                self.ended = True
            self.changed.notify_all()

    def wait_for(self, pattern, after, timeout):
        """The first line at or after index `after` that matches."""
        pattern = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for i in range(after, len(self.lines)):
                    match = pattern.search(self.lines[i])
                    if match:
                        return match
                after = len(self.lines)
                left = deadline - time.monotonic()
                if self.ended or left <= 0:
                    raise NodeDown(f"{self.name}: no {pattern.pattern!r}")
                self.changed.wait(min(left, 1))

    def command(self, line, timeout=30):
        """Sends one console line; the lines of its answer, the last one
        saying how it ended. Raises NodeDown when no answer came."""
        with self.lock:
            with self.changed:
                start, process = len(self.lines), self.process
                if self.ended or process is None:
                    raise NodeDown(f"{self.name}: down")
            try:
                process.stdin.write((line + "\n").encode("utf-8"))
                process.stdin.flush()
            except (BrokenPipeError, OSError, ValueError) as error:
                raise NodeDown(f"{self.name}: {error}") from error
            deadline = time.monotonic() + timeout
            echo = "qvmdb> " + line
            with self.changed:
                while True:
                    lines = self.lines[start:]
                    if echo in lines:
                        answer = [x for x in lines[lines.index(echo) + 1:] if not LOG_LINE.match(x)]
                        for i, text in enumerate(answer):
                            if ANSWER_END.match(text):
                                return answer[:i + 1]
                    left = deadline - time.monotonic()
                    if self.ended or left <= 0:
                        raise NodeDown(f"{self.name}: no answer to {line!r}")
                    self.changed.wait(min(left, 1))

    def get(self, path, timeout=15):
        """The JSON answer of the HTTP API; raises NodeDown when none came."""
        return self.call(path, None, timeout)

    def post(self, path, body, timeout=30):
        return self.call(path, json.dumps(body).encode(), timeout)

    def call(self, path, data, timeout):
        if self.url is None:
            raise NodeDown(f"{self.name}: down")
        request = urllib.request.Request(self.url + path, data=data,
                                         headers={"Authorization": "Bearer " + self.token})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read().decode("utf-8"))
        except urllib.error.HTTPError as error:
            return json.loads(error.read().decode("utf-8") or "{}")
        except (OSError, ValueError) as error:
            raise NodeDown(f"{self.name}: {error}") from error

    def signal(self, number):
        os.kill(self.process.pid, number)

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=60)
        self.url = None
        self.process.stdin.close()

    def stop(self):
        """SIGTERM; the exit code ("hung" when it did not end within 60 s,
        and it is killed)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=60)
            code = "hung at its stop (killed)"
        self.process.stdin.close()
        time.sleep(0.2)
        self.out.close()
        return code

    def whole_table(self, table):
        """{id: version} of the local copy, or None when it is not local."""
        if self.http:
            page = self.get(f"/api/tables/{table}?limit=5000")
            if page.get("source") != "local copy":
                return None
            return {int(r["id"]): int(r["version"]) for r in page["rows"]}
        # The console shows 50 rows of an answer: the table 50 keys at a time.
        rows, first = {}, 0
        while True:
            answer = self.command(f"query {table} where id > {first} and id <= {first + 50}")
            if source_of(answer[-1]) != "local copy":
                return None
            part = console_rows(answer)
            if not part and not answer[-1].startswith("0 rows"):
                return None
            rows.update(part)
            if not part and first >= max(rows, default=0):
                return rows
            first += 50


REPAIRS = (("rows the verification repaired", "本地副本与后端不同的行, 按主键修复"),
           ("gaps in a peer's numbers", "同步通知序号不连续"),
           ("reloads after a lost link", "与消息中心的连接中断过"),
           ("notices left unsent at exit", "退出时仍有同步通知未发送"))


def repairs(node):
    """What the node's log says it repaired, over all its runs."""
    with open(os.path.join(node.folder, "out.log"), encoding="utf-8", errors="replace") as f:
        text = f.read()
    return {what: text.count(mark) for what, mark in REPAIRS}


def console_rows(answer):
    """{id: version} of an answer's rows (columns id, then version last)."""
    rows = {}
    for text in answer[:-1]:
        cells = text.split()
        if len(cells) >= 2 and cells[0].isdigit() and cells[-1].lstrip("-").isdigit():
            rows[int(cells[0])] = int(cells[-1])
    return rows


def source_of(last):
    for source in ("local copy", "missed", "from the back-end"):
        if f" · {source}" in last:
            return source
    return None


class History:
    """Every answer, and the checks over them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.version = 0
        self.acked = {}  # (node, table, key) -> ([ack times], [versions])
        self.reads = []  # (node, table, key, began, source, version)
        self.counts = {}
        self.touched = {"client": set(), "account": set()}

    def next_version(self):
        with self.lock:
            self.version += 1
            return self.version

    def count(self, what):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + 1

    def ack(self, node, table, key, version):
        with self.lock:
            times, versions = self.acked.setdefault((node, table, key), ([], []))
            times.append(time.monotonic())
            versions.append(version)
            self.touched[table].add(key)

    def read(self, node, table, key, began, source, version):
        with self.lock:
            self.reads.append((node, table, key, began, source, version))
            self.touched[table].add(key)

    def stale_reads(self):
        """Local answers older than the last write the same node
        acknowledged before the read began."""
        stale = []
        for node, table, key, began, source, version in self.reads:
            if source != "local copy" or (node, table, key) not in self.acked:
                continue
            times, versions = self.acked[(node, table, key)]
            before = bisect.bisect_left(times, began)
            if before and (version is None or version < versions[before - 1]):
                stale.append((node, table, key, version, versions[before - 1]))
        return stale


class Load:
    """Clients of every node: a console client writing the keys its node
    owns (so a key's versions grow in the order of their acknowledgements)
    and reading partial rows by key, and HTTP readers of the whole table."""

    def __init__(self, nodes, history, readers=2, console_reads=0.2, extra=None):
        self.nodes, self.history, self.readers = nodes, history, readers
        self.console_reads, self.extra = console_reads, extra
        self.stopping = threading.Event()
        self.threads = []

    def owned(self, i, total):
        return [k for k in range(1, total + 1) if k % len(self.nodes) == i]

    def start(self):
        for i, node in enumerate(self.nodes):
            self.threads.append(threading.Thread(target=self.console_client, args=(i, node)))
            for _ in range(self.readers):
                self.threads.append(threading.Thread(target=self.http_reader, args=(i, node)))
        for thread in self.threads:
            thread.start()

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=120)

    def console_client(self, i, node):
        rng = random.Random(i)
        clients, accounts = self.owned(i, CLIENTS), self.owned(i, ACCOUNTS)
        h = self.history
        while not self.stopping.is_set():
            pick = rng.random()
            try:
                if self.extra is not None and pick < 0.1:
                    self.extra(rng, node)
                elif pick < self.console_reads:
                    # Rows of the partial table by key, and of the whole one.
                    table, key = (("account", rng.randint(1, ACCOUNTS)) if rng.random() < 0.5
                                  else ("client", rng.randint(1, CLIENTS)))
                    began = time.monotonic()
                    answer = node.command(f"{'key' if table == 'account' else 'query'} {table} "
                                          f"where id = {key}")
                    source = source_of(answer[-1])
                    h.count(f"console read {table} " + (source or "failed"))
                    if source:
                        h.read(node.name, table, key, began, source,
                               console_rows(answer).get(key))
                else:
                    table, key = (("client", rng.choice(clients)) if pick < 0.75
                                  else ("account", rng.choice(accounts)))
                    version = h.next_version()
                    answer = node.command(f"update {table} set version = {version} where id = {key}")
                    if ": ok · " in answer[-1]:
                        h.count("write ok")
                        h.ack(node.name, table, key, version)
                    else:
                        h.count("write failed")
            except NodeDown:
                h.count("console unanswered")
                self.stopping.wait(0.2)

    def http_reader(self, i, node):
        rng = random.Random(100 + i)
        h = self.history
        while not self.stopping.is_set():
            key = rng.randint(1, CLIENTS)
            began = time.monotonic()
            try:
                page = node.get("/api/tables/client?where=" + urllib.parse.quote(f"id = {key}"))
            except NodeDown:
                h.count("http read unanswered")
                self.stopping.wait(0.2)
                continue
            source = page.get("source")
            if source is None:
                h.count("http read failed")
                continue
            h.count("http read " + source)
            rows = page.get("rows", [])
            h.read(node.name, "client", key, began, source,
                   int(rows[0]["version"]) if rows else None)


def converge(nodes, backend, history, bound):
    """Waits until every node's copy equals the back-end; per node the
    seconds it took, or None; and the rows compared."""
    started = time.monotonic()
    times, compared, differing = {}, 0, {}
    truth = backend.rows("client")
    accounts = backend.rows("account")
    keys = sorted(history.touched["account"])
    pending = list(nodes)
    while pending and time.monotonic() - started < bound:
        for node in list(pending):
            try:
                local = node.whole_table("client")
                wrong = (["not local"] if local is None else
                         [k for k in truth if local.get(k) != truth[k]] + [k for k in local if k not in truth])
                if not wrong:
                    # The partial table: every key it holds equals the back-end.
                    for chunk in range(0, len(keys), 50):
                        part = keys[chunk:chunk + 50]
                        answer = node.command("query account where id in (%s)" %
                                              ",".join(map(str, part)))
                        if source_of(answer[-1]) != "local copy":
                            # A partial table's query goes to the back-end:
                            # ask key by key for the rows held.
                            for key in part:
                                one = node.command(f"key account where id = {key}")
                                if source_of(one[-1]) == "local copy":
                                    got = console_rows(one).get(key)
                                    if got != accounts[key]:
                                        wrong.append(("account", key, got, accounts[key]))
                            continue
                        for key, got in console_rows(answer).items():
                            if got != accounts[key]:
                                wrong.append(("account", key, got, accounts[key]))
            except NodeDown as error:
                wrong = [str(error)]
            if wrong:
                if node.name not in differing:
                    log(f"  {node.name} at the first look: {len(wrong)} differ, such as {wrong[:5]}")
                differing[node.name] = wrong
                continue
            times[node.name] = time.monotonic() - started
            compared += len(truth) + len(keys)
            differing.pop(node.name, None)
            pending.remove(node)
        if pending:
            time.sleep(0.5)
    return times, compared, differing


class Schedule:
    """The faults, one after the other, cycling over the nodes and servers."""

    def __init__(self, nodes, nats, backend, history):
        self.nodes, self.nats, self.backend, self.history = nodes, nats, backend, history
        self.began = time.monotonic()
        self.done = []

    def note(self, text):
        line = f"  {time.monotonic() - self.began:6.1f} s  {text}"
        self.done.append(line)
        log(line)

    def steps(self, cycle):
        b = self.nodes[(cycle + 1) % 3]
        server = 1 + (cycle + 2) % 3
        steps = []
        # Each node in turn killed while every node writes.
        for node in self.nodes:
            steps += [(2, f"SIGKILL {node.name}", node.kill),
                      (1.5, f"{node.name} started again", node.start)]
        steps += [
            (3, f"SIGSTOP {b.name}", lambda: b.signal(signal.SIGSTOP)),
            (4, f"SIGCONT {b.name}", lambda: b.signal(signal.SIGCONT)),
            (2, f"SIGKILL NATS server {server}", lambda: self.nats.kill(server)),
            (4, f"NATS server {server} started again", lambda: self.nats.start(server)),
            (3, "every NATS server stopped", self.nats.stop),
            (5, "every NATS server started again", self.nats.start),
        ]
        if self.backend.kind == "postgresql":
            steps += [(3, "the back-end stopped", self.backend.stop),
                      (8, "the back-end started again", self.backend.start)]
        return steps + [(3, "quiet", lambda: None)]

    def run(self, seconds):
        cycle = 0
        while cycle == 0 or time.monotonic() - self.began < seconds:
            for wait, text, action in self.steps(cycle):
                time.sleep(wait)
                action()
                self.note(text)
            cycle += 1


def check(args):
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures = []
    backend = Backend(args.backend, work, args.scripts)
    nats = nodes = None
    try:
        nats = Nats(work, args.scripts, env=dict(os.environ, QVMDB_NATS_OWNER=str(os.getpid())))
        nodes = [Node(f"node{n}", os.path.join(work, f"node{n}"),
                      node_config(args.mode, n, backend, nats.transport(n - 1)))
                 for n in (1, 2, 3)]
        for node in nodes:
            node.start()
        log(f"== {args.mode} mode over {args.backend}: 3 nodes, 3 NATS servers; "
            f"{CLIENTS} whole rows, {ACCOUNTS} partial rows")
        history = History()
        load = Load(nodes, history)
        load.start()
        schedule = Schedule(nodes, nats, backend, history)
        try:
            schedule.run(args.seconds)
        finally:
            load.stop()
        # A change behind the cache's back: only the verification finds it.
        key = CLIENTS // 2
        backend.write("client", key, history.next_version())
        schedule.note(f"client {key} changed straight in the back-end")
        times, compared, differing = converge(nodes, backend, history, bound=90)
        report(nodes, history, times, compared, differing, failures)
    finally:
        codes = [node.stop() for node in nodes] if nodes else []
        if nats:
            nats.stop()
        backend.close()
    failures += ending_faults(nodes or [], codes)
    return verdict(failures, work)


def report(nodes, history, times, compared, differing, failures):
    """Prints the operations, the comparison, each node's time to converge
    and its repairs; adds what failed to `failures`."""
    log("== operations")
    for what, number in sorted(history.counts.items()):
        log(f"  {what:32} {number}")
    log(f"== rows compared with the back-end: {compared}")
    for node in nodes:
        took = times.get(node.name)
        log(f"  {node.name} converged "
            + (f"{took:.1f} s after the load stopped" if took is not None else "NEVER"))
    for name, wrong in differing.items():
        failures.append(f"{name} differs from the back-end 90 s after the load: {wrong[:10]}")
    log("== repairs the nodes logged")
    for node in nodes:
        log(f"  {node.name}: " + ", ".join(f"{what} {n}" for what, n in repairs(node).items()))
    stale = history.stale_reads()
    log(f"== local reads checked against the writes acknowledged before them: "
        f"{sum(1 for r in history.reads if r[4] == 'local copy')}, stale: {len(stale)}")
    for node, table, key, got, want in stale[:10]:
        failures.append(f"{node} answered {table} {key} from its local copy at version {got} "
                        f"after it had acknowledged version {want}")


def ending_faults(nodes, codes):
    """A node that did not end well, or whose sanitizers spoke."""
    failures = []
    for node, code in zip(nodes, codes):
        with open(os.path.join(node.folder, "out.log"), encoding="utf-8", errors="replace") as f:
            text = f.read()
        if code != 0:
            failures.append(f"{node.name} ended with {code}")
        for bad in ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"):
            if bad in text:
                failures.append(f"{node.name}: {bad} (see {node.folder}/out.log)")
    return failures


def verdict(failures, work):
    """Prints the failures; the folder stays for them (or when
    QVMDB_CHECK_KEEP is set), else it is removed."""
    if failures:
        log("== FAILED (the nodes' output is in %s)" % work)
        for failure in failures:
            log("  " + failure)
        return 1
    if not os.environ.get("QVMDB_CHECK_KEEP"):
        shutil.rmtree(work, ignore_errors=True)
    log("== every check held")
    return 0


def arguments():
    """The arguments every whole-cluster test takes, to which it adds its own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("plugin")
    parser.add_argument("work")
    parser.add_argument("scripts")
    parser.add_argument("--mode", choices=("centre", "transmit"), default="centre")
    return parser


def setup(args):
    host_process_test.HOST = os.path.abspath(args.host)
    host_process_test.PLUGIN = os.path.abspath(args.plugin)
    args.scripts = os.path.abspath(args.scripts)


def main():
    parser = arguments()
    # auto: PostgreSQL where the tests have it, else SQLite.
    parser.add_argument("--backend", choices=("sqlite", "postgresql", "auto"), default="sqlite")
    parser.add_argument("--seconds", type=float,
                        default=float(os.environ.get("QVMDB_CHECK_SECONDS", "0")))
    args = parser.parse_args()
    setup(args)
    if args.backend == "auto":
        args.backend = "postgresql" if os.environ.get("QVMDB_PG_CONNINFO") else "sqlite"
    if args.backend == "postgresql" and not os.environ.get("QVMDB_PG_CONNINFO"):
        log("SKIP: the tests have no PostgreSQL (QVMDB_PG_CONNINFO is not set)")
        return SKIP
    return check(args)


if __name__ == "__main__":
    sys.exit(main())
