#!/usr/bin/python3
"""qvmdb-host as a separate process over an SQLite back-end: driven through
its console (standard input) and its HTTP API, stopped by SIGTERM; its log
and standard output go to one file, as `> out.log 2>&1` does.

usage: host_process_test.py HOST PLUGIN WORKDIR
"""
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HOST, PLUGIN, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[\d+\] ")


def config(tables_xml, pub='AppName="shop" AppID="1" SvrName="cache" SvrID="1"',
           source='<datasource name="main" driver="sqlite" path="data/backend.db"/>', args="",
           transport=""):
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<host>
  {transport}
  <datasources>{source}</datasources>
  <pub><AppInfo {pub}/></pub>
  <plugin library="{PLUGIN}">
    <args size="16" extend="4" {args}>
      <qvmdb>{tables_xml}</qvmdb>
      <syncs><sync as_group_name="shop" first="2" last="2"/></syncs>
    </args>
  </plugin>
</host>
"""


TABLES = """
<t name="region" logic_name="main" type="1">
  <statement><select>code,name</select><from>region</from></statement>
  <indexs><index name="code" type="1"/></indexs></t>
<t name="client" logic_name="main" type="1">
  <statement><select>*</select><from>client</from></statement>
  <indexs><index name="id" type="1"/></indexs></t>
<t name="account" logic_name="main" type="0">
  <statement><select>*</select><from>account</from></statement>
  <indexs><index name="id" type="1"/></indexs></t>
"""


def make_backend(path):
    db = sqlite3.connect(path)
    db.executescript("""
      CREATE TABLE region (code CHAR(2), name VARCHAR(20));
      INSERT INTO region VALUES ('NE', '东北'), ('NC', '华北');
      CREATE TABLE client (id INTEGER, name VARCHAR(40), credit NUMERIC(10,2));
      CREATE TABLE account (id INTEGER, client_id INTEGER, balance NUMERIC(10,2));
    """)
    db.executemany("INSERT INTO client VALUES (?, ?, ?)",
                   [(i, f"Client {i}", i * 1.5) for i in range(1, 1001)])
    db.executemany("INSERT INTO account VALUES (?, ?, ?)",
                   [(i, i, i * 10.0) for i in range(1, 2001)])
    db.commit()
    db.close()


def make_node(folder, xml, backend=True):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "data"))
    os.makedirs(os.path.join(folder, "node"))
    if backend:
        make_backend(os.path.join(folder, "data", "backend.db"))
    path = os.path.join(folder, "host.xml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(xml)
    return path


def run_once(args, cwd=None, timeout=120):
    """Runs the host to its end; (exit code, output)."""
    done = subprocess.run([HOST] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace")


class RunningNode:
    """The host with --console and --http, its output in one file."""

    def __init__(self, folder, extra=(), http=True, address="0", context=None, env=None):
        self.folder = folder
        self.context = context
        self.out_path = os.path.join(folder, "out.log")
        self.token_path = os.path.join(folder, "secret", "http.token")
        os.makedirs(os.path.dirname(self.token_path), exist_ok=True)
        self.out = open(self.out_path, "w")
        serve = ["--http", address, "--token-file", self.token_path] if http else []
        self.process = subprocess.Popen(
            [HOST, "--config", os.path.join(folder, "host.xml"), "--workdir",
             os.path.join(folder, "node"), "--console"] + serve + list(extra),
            stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        if http:
            match = self.wait_for(r"http: serving on (https?://[^ ]+) ")
            self.url = match.group(1).rstrip("/")
        self.wait_for(r"^console: ")

    def text(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, after=0, timeout=90):
        deadline = time.time() + timeout
        while time.time() < deadline:
            match = re.compile(pattern, re.M).search(self.text(), after)
            if match:
                return match
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no {pattern!r} in the output:\n{self.text()}")

    def command(self, line, expect):
        """Sends one console line and waits for `expect` after it."""
        start = len(self.text())
        self.process.stdin.write((line + "\n").encode("utf-8"))
        self.process.stdin.flush()
        return self.wait_for(expect, start)

    def request(self, method, path, token=None, body=None):
        headers = {}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=30, context=self.context) as response:
                return response.status, response.read().decode("utf-8")
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode("utf-8")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=60)
        self.process.stdin.close()
        self.out.close()
        return code


class HostProcess(unittest.TestCase):
    def test_console_http_and_sigterm(self):
        folder = os.path.join(WORK, "node")
        make_node(folder, config(TABLES, args='mc_sync="1"'))
        node = RunningNode(folder, ["--lang", "en"])
        try:
            with open(node.token_path) as f:
                token = f.read().strip()
            self.assertEqual(os.stat(node.token_path).st_mode & 0o777, 0o600)
            self.assertNotIn(token, node.text(), "the token is never printed")
            self.assertIn("all 3 tables loaded", node.text())
            self.assertRegex(node.text(), r"client\s+loaded\s+1,000\s+整表 \(whole table\)\s+main: client")

            # The console: a list, a local query, a key missed then hit, a
            # write re-read locally, a reload with a UTF-8 condition.
            node.command("tables", r"^3 rows · ")
            node.command("query region", r"^2 rows · local copy · ")
            node.command("key account where id = 7", r"^1 row · missed: fetched from the back-end")
            node.command("key account where id = 7", r"^1 row · local copy · ")
            node.command("update client set credit = 99 where id in (5, 6)",
                         r"^update: ok · .* · done on the back-end: 2 rows changed; the local "
                         r"copy is refreshed\n")
            node.command("update client set credit = 1 where id < 0",
                         r"^update: ok · .* · done on the back-end: 0 rows changed;")
            node.command("query client where id = 5", r"Client 5\s+99\.00\n1 row · local copy")
            node.command("reload region where name = '华北'", r"^ok: succeed! · ")
            self.assertIn("缓存表[region]满足条件[name = '华北']的记录开始同步更新成功", node.text())
            node.command("reload nosuch", r"^error -3: 该表未被缓存 · .*\n  en: this table is not cached")
            node.command("bogus", r'^unknown command "bogus"')
            node.command("ranges", r"^status\s+msg_in_queue")

            # Refused: no token, a wrong one; nothing runs.
            for token_given in (None, "wrong", token + "x", ""):
                for method, path, body in (("GET", "/api/tables", None),
                                           ("POST", "/api/reload", {}),
                                           ("GET", "/metrics", None)):
                    status, _ = node.request(method, path, token_given, body)
                    self.assertEqual(status, 401, (token_given, path))
            self.assertNotIn("mf_UpDateMDB", node.text(), "a refused reload ran")

            # Accepted.
            status, body = node.request("GET", "/api/tables", token)
            self.assertEqual(status, 200)
            tables = json.loads(body)
            self.assertEqual([r["table_name"] for r in tables["rows"]], ["account", "client", "region"])
            self.assertEqual(tables["rows"][1]["recored_count"], "1000")
            self.assertEqual(tables["english"][1]["cache_policy"], "whole table")
            # Each reload and sync, of all tables and of one, answers twice
            # in a row: the second call is the one a dangling handler kills.
            region = {"table_name": "region", "where": "code = 'NE'"}
            for path, body, function, info in (
                    ("/api/reload", {}, "UpDateMDB", "succeed!"),
                    ("/api/sync", {}, "SyncMDB", "succeed!"),
                    ("/api/reload", region, "UpDateTable", "succeed!"),
                    ("/api/sync", region, "SyncTable", "同步本地内存数据库表成功!")):
                for attempt in (1, 2):
                    status, reply = node.request("POST", path, token, body)
                    self.assertEqual(status, 200, (path, body, attempt, reply))
                    reply = json.loads(reply)
                    self.assertEqual((reply["function"], reply["status"]["error_no"],
                                      reply["status"]["error_info"]), (function, 0, info),
                                     (path, body, attempt))
            self.assertIn("[14514] CMDBMgr::mf_UpDateMDB | all tables", node.text())
            status, body = node.request("POST", "/api/reload", token,
                                        {"table_name": "nosuch", "where": ""})
            self.assertEqual(json.loads(body)["status"]["error_info"], "该表未被缓存")
            status, body = node.request("GET", "/api/tables/region?where=code%3D%27NE%27", token)
            self.assertEqual(json.loads(body)["rows"], [{"code": "NE", "name": "东北"}])
            status, body = node.request("GET", "/metrics", token)
            self.assertRegex(body, r'qvmdb_table_rows\{table="client",policy="whole"\} 1000')

            status, metrics = node.request("GET", "/metrics", token)
            entries = int(re.search(r"^qvmdb_log_entries_total (\d+)$", metrics, re.M).group(1))
            local = int(re.search(r'^qvmdb_queries_total\{answered="local"\} (\d+)$', metrics, re.M).group(1))
            self.assertGreaterEqual(local, 3)
        finally:
            code = node.stop()
        text = node.text()
        self.assertEqual(code, 0, text)
        self.assertIn("stopping on SIGTERM", text)
        self.assertRegex(text, r"sync worker after the stop event: 线程退出 \(thread ended\)")
        self.assertTrue(text.rstrip().endswith("stopped"), text[-300:])
        # Every log entry is in the file, whole, among the console's lines.
        log_lines = [line for line in text.splitlines() if LOG_LINE.match(line)]
        self.assertGreaterEqual(len(log_lines), entries)
        self.assertNotIn("\0", text)
        self.assertEqual(text.count("[14514] CMDBMgr::mf_UpDateMDB | all tables"), 2)

    def test_views_show_whole_texts(self):
        """Values longer in bytes than their column's declared width come back
        whole through the console and the HTTP API: an SQLite VARCHAR(4) holds
        any length, and four Chinese characters are twelve bytes of UTF-8 in
        a PostgreSQL varchar(4) as well (when the tests have a server)."""
        folder = os.path.join(WORK, "whole")
        name = "中文名字"
        tables = """
<t name="label" logic_name="main" type="1">
  <statement><select>*</select><from>label</from></statement></t>
<t name="label_key" logic_name="main" type="0">
  <statement><select>*</select><from>label</from></statement></t>"""
        sources = '<datasource name="main" driver="sqlite" path="data/backend.db"/>'
        conninfo, psql = os.environ.get("QVMDB_PG_CONNINFO"), shutil.which("psql")
        pg_table = f"whole_label_{os.getpid()}"
        if conninfo and psql:
            subprocess.run([psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", conninfo, "-c",
                            f"DROP TABLE IF EXISTS {pg_table}; "
                            f"CREATE TABLE {pg_table} (id integer, name varchar(4)); "
                            f"INSERT INTO {pg_table} VALUES (1, '{name}')"],
                           check=True, env=dict(os.environ, PGCLIENTENCODING="UTF8"))
            sources += f'<datasource name="pg" driver="postgresql" conninfo="{conninfo}"/>'
            tables += f"""
<t name="pg_label" logic_name="pg" type="1">
  <statement><select>*</select><from>{pg_table}</from></statement></t>"""
        make_node(folder, config(tables, source=sources))
        db = sqlite3.connect(os.path.join(folder, "data", "backend.db"))
        db.executescript(f"""
          CREATE TABLE label (id INTEGER, code VARCHAR(4), name VARCHAR(4));
          INSERT INTO label VALUES (1, 'abcdefgh', '{name}');""")
        db.commit()
        db.close()
        node = RunningNode(folder)
        try:
            with open(node.token_path) as f:
                token = f.read().strip()
            whole = {"id": "1", "code": "abcdefgh", "name": name}
            views = [("label", whole, "local copy"), ("label_key", whole, "from the back-end")]
            if conninfo and psql:
                views.append(("pg_label", {"id": "1", "name": name}, "local copy"))
            for table, row, source in views:
                with self.subTest(table):
                    shown = " +".join(re.escape(row[k]) for k in row)
                    node.command(f"show {table}", shown + r" *\n1 row · " + source)
                    status, body = node.request("GET", "/api/tables/" + table, token)
                    self.assertEqual(status, 200, body)
                    self.assertEqual(json.loads(body)["rows"], [row])
        finally:
            code = node.stop()
            if conninfo and psql:
                subprocess.run([psql, "-X", "-q", conninfo, "-c", f"DROP TABLE IF EXISTS {pg_table}"])
        self.assertEqual(code, 0, node.text())

    # A back-end query that never ends: a recursive subquery in its condition.
    ENDLESS = ("query account where id in (with recursive r(x) as (select 1 union all "
               "select x + 1 from r) select x from r where x < 0)")

    def test_a_back_end_statement_ends_at_its_time_out_or_at_sigterm(self):
        folder = os.path.join(WORK, "endless")
        source = ('<datasource name="main" driver="sqlite" path="data/backend.db" '
                  'statement_timeout_ms="300"/>')
        path = make_node(folder, config(TABLES, source=source))
        code, output = run_once(["--config", path, "--exec", self.ENDLESS], timeout=60)
        self.assertEqual(code, 3, output)  # the command failed, at the time-out
        self.assertIn("interrupted", output)

        # With the default time-out (30 s) the statement is still running
        # when SIGTERM comes: the node stops at once all the same.
        make_node(folder, config(TABLES))
        node = RunningNode(folder, http=False)
        node.process.stdin.write((self.ENDLESS + "\n").encode("utf-8"))
        node.process.stdin.flush()
        time.sleep(1)
        started = time.time()
        code = node.stop()
        took = time.time() - started
        print(f"stopped {took:.2f} s after SIGTERM with a statement running", file=sys.stderr)
        self.assertLess(took, 3, node.text())
        self.assertEqual(code, 0, node.text())
        self.assertIn("stopping on SIGTERM", node.text())
        self.assertTrue(node.text().rstrip().endswith("stopped"), node.text()[-300:])

    def test_start_up_failures(self):
        folder = os.path.join(WORK, "failures")
        path = make_node(folder, config(TABLES))
        with open(os.path.join(folder, "broken.xml"), "w") as f:
            f.write("<plugin>\n<args></plugin>\n")
        cases = [
            ("a missing SQLite file",
             config(TABLES, source='<datasource name="main" driver="sqlite" path="data/nosuch.db"/>'),
             r"data source main: the SQLite file .*/data/nosuch\.db does not exist"),
            ("a service the host cannot give",
             config(TABLES, pub='SvrName="cache" SvrID="1"'),
             r'needs the service "rtransmit", which this host does not provide'),
            ("a failed initialisation",
             config(TABLES, pub='AppName="shop" AppID="1" SvrName="cache"'),
             r"the initialisation of com.marovek.tulda.mdb failed \(-1\): <AppInfo> lacks the attribute SvrID"),
            ("no plug-in library", config(TABLES).replace(PLUGIN, "/nonexistent/libnothing.so"),
             r"cannot load the plug-in /nonexistent/libnothing\.so"),
            ("a wrong entry-point stem", config(TABLES).replace('library=', 'entry="XYZ" library='),
             r"lacks one of the entry points GetXYZInfo"),
            ("a bare library name found nowhere",
             config(TABLES).replace(PLUGIN, "libnothing.so"),
             r"cannot load the plug-in libnothing\.so: .*\(looked for .*/failures/libnothing\.so, "
             r".*/libnothing\.so, then in the system's library path\)"),
            # Settings that can never work stop the host before anything loads.
            ("an unknown driver",
             config(TABLES, source='<datasource name="main" driver="oracle" path="x"/>'),
             r'data source main: driver="oracle": unknown driver'),
            ("a password written inline",
             config(TABLES, source='<datasource name="main" driver="sqlite" path="data/backend.db" '
                                   'password="secret"/>'),
             r"data source main: password= is not accepted"),
            ("a password inside the conninfo",
             config(TABLES, source='<datasource name="main" driver="postgresql" '
                                   'conninfo="host=localhost password=secret"/>'),
             r"data source main: driver=\"postgresql\": .*(conninfo holds a password|not part of this build)"),
            ("an unsupported table type", config(TABLES.replace('type="0"', 'type="2"')),
             r'cached table account: type="2" is no cache policy'),
            ("a table of no data source", config(TABLES.replace('logic_name="main" type="0"',
                                                                'logic_name="crm" type="0"')),
             r'cached table account: logic_name="crm" names no data source of <datasources> \(main\)'),
            ("malformed XML", config(TABLES).replace("</pub>", "</pubb>"),
             r"is no well-formed XML file: line 5, column \d+: "),
            ("a malformed config_file", config(TABLES, args='config_file="broken.xml"'),
             r'config_file="broken.xml" \(.*/failures/broken\.xml\) line 2, column \d+: '),
        ]
        for name, xml, message in cases:
            with self.subTest(name):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(xml)
                code, output = run_once(["--config", path, "--exec", "tables"])
                self.assertEqual(code, 1, output)
                self.assertRegex(output, message)
                self.assertNotIn("secret", output)

        # What the HTTP side needs is checked before any table loads.
        with open(path, "w", encoding="utf-8") as f:
            f.write(config(TABLES))
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        loose = os.path.join(folder, "loose.token")
        with open(loose, "w") as f:
            f.write("0123456789abcdef0123456789abcdef\n")
        os.chmod(loose, 0o644)
        blocker = os.path.join(folder, "afile")
        open(blocker, "w").close()
        try:
            for name, args, message in (
                    ("a port in use", ["--http", str(busy.getsockname()[1])],
                     r"cannot listen on \d+: the port is in use"),
                    ("a port out of range", ["--http", "70000"], r'not an address to serve on: "70000"'),
                    ("a token file others may read", ["--http", "0", "--token-file", loose],
                     r"loose\.token may be read by others"),
                    ("a token folder that cannot be made",
                     ["--http", "0", "--token-file", os.path.join(blocker, "t", "http.token")],
                     r"cannot create the folder .*/afile/t: .*create it, or name another"),
                    ("plain HTTP beyond loopback", ["--http", "0.0.0.0:0"],
                     r"serving on 0\.0\.0\.0 beyond loopback needs TLS"),
                    ("a certificate that cannot be read",
                     ["--http", "0", "--http-cert", blocker, "--http-key", blocker],
                     r"cannot use the TLS certificate file .*/afile")):
                with self.subTest(name):
                    code, output = run_once(["--config", path] + args)
                    self.assertEqual(code, 1, output)
                    self.assertRegex(output, message)
                    self.assertNotIn("loading the cached tables", output)
        finally:
            busy.close()
        # Missing folders of the token and the log are made.
        with open(path, "w", encoding="utf-8") as f:
            f.write(config(TABLES).replace("<datasources>", '<log file="logs/a/node.log"/><datasources>'))
        token = os.path.join(folder, "secrets", "new", "http.token")
        shutil.rmtree(os.path.join(folder, "secrets"), ignore_errors=True)
        shutil.rmtree(os.path.join(folder, "logs"), ignore_errors=True)
        code, output = run_once(["--config", path, "--http", "0", "--token-file", token,
                                 "--exec", "tables; quit"])
        self.assertEqual(code, 0, output)
        self.assertEqual(os.stat(token).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(token)).st_mode & 0o777, 0o700)
        self.assertTrue(os.path.exists(os.path.join(folder, "logs", "a", "node.log")))
        # A file the data source may create is created.
        with open(path, "w", encoding="utf-8") as f:
            f.write(config(TABLES, source='<datasource name="main" driver="sqlite" '
                                          'path="data/fresh.db" create="true"/>'))
        code, output = run_once(["--config", path, "--exec", "tables"])
        self.assertEqual(code, 4, output)
        self.assertIn("3 of 3 tables failed and are served from the back-end", output)
        self.assertIn("stopped; 3 tables were not loaded", output)
        self.assertTrue(os.path.exists(os.path.join(folder, "data", "fresh.db")))

    def test_a_source_down_at_start_keeps_its_tables_until_it_returns(self):
        # The back-end's folder is missing at start: no connection can be had,
        # as with a server that is down; it appears later.
        folder = os.path.join(WORK, "down")
        make_node(folder, config(TABLES, source='<datasource name="main" driver="sqlite" '
                                                'path="later/backend.db" create="true"/>'))
        node = RunningNode(folder)
        try:
            with open(node.token_path) as f:
                token = f.read().strip()
            text = node.text()
            self.assertIn("数据源暂不可连接,表保留", text)
            self.assertNotIn("QVDB无配置的logic_name!", text)
            self.assertRegex(text, r"client\s+FAILED\s+0\s+整表\s+main: client")
            self.assertIn("3 of 3 tables failed", text)
            _, metrics = node.request("GET", "/metrics", token)
            self.assertRegex(metrics, r"(?m)^qvmdb_tables_failed 3$")
            node.command("query client where id = 1",
                         r"error: no answer for client: .*取数据库连接失败")
            status, reply = node.request("GET", "/api/tables/client", token)
            self.assertEqual(status, 502, reply)
            self.assertIn("取数据库连接失败", json.loads(reply)["reasons"])

            os.makedirs(os.path.join(folder, "later"))
            make_backend(os.path.join(folder, "later", "backend.db"))
            node.command("reload client", r"^ok: succeed! · ")
            node.command("query client where id = 1", r"Client 1\s+1\.50\n1 row · local copy")
            _, metrics = node.request("GET", "/metrics", token)
            self.assertRegex(metrics, r"(?m)^qvmdb_tables_failed 2$")
            node.command("reload all", r"^ok: succeed! · ")
            node.command("tables", r"^3 rows · ")
        finally:
            code = node.stop()
        self.assertEqual(code, 0, node.text())

    def test_a_postgresql_server_down_at_start(self):
        pg = os.path.join(SCRIPTS, "pg.sh")
        data = tempfile.mkdtemp(prefix="qvmdb-pg.")
        try:
            started = subprocess.run([pg, "start", data], capture_output=True, text=True)
            if started.returncode != 0:
                self.skipTest("no PostgreSQL server: " + started.stderr[-300:])
            conninfo = re.search(r"QVMDB_PG_CONNINFO=(.*)", started.stdout).group(1)
            subprocess.run(["psql", conninfo, "-q", "-v", "ON_ERROR_STOP=1", "-c",
                            "CREATE TABLE region (code CHAR(2), name VARCHAR(20));"
                            "INSERT INTO region VALUES ('NE', 'North-east');"],
                           check=True, capture_output=True)
            subprocess.run([pg, "stop", data], check=True, capture_output=True)

            folder = os.path.join(WORK, "pgdown")
            tables = TABLES.split("<t name=\"client\"")[0]
            make_node(folder, config(tables, source=f'<datasource name="main" driver="postgresql" '
                                                    f'conninfo="{conninfo}"/>'), backend=False)
            node = RunningNode(folder, http=False)
            try:
                self.assertRegex(node.text(), r"region\s+FAILED\s+0")
                self.assertIn("数据源暂不可连接,表保留", node.text())
                subprocess.run([pg, "start", data], check=True, capture_output=True)
                node.command("reload region", r"^ok: succeed! · ")
                node.command("query region", r"North-east\n1 row · local copy")
            finally:
                code = node.stop()
            self.assertEqual(code, 0, node.text())
        finally:
            subprocess.run([pg, "stop", data], capture_output=True)
            shutil.rmtree(data, ignore_errors=True)

    def test_nats_down_at_start_is_one_warning(self):
        folder = os.path.join(WORK, "natsdown")
        path = make_node(folder, config(TABLES, transport='<transport kind="nats" '
                                                          'servers="nats://127.0.0.1:1" '
                                                          'connect_timeout_ms="200"/>'))
        code, output = run_once(["--config", path, "--workdir", os.path.join(folder, "node"),
                                 "--exec", "tables; update client set credit = 1 where id = 2; "
                                           "ranges"])
        self.assertEqual(code, 0, output)
        warnings = [line for line in output.splitlines() if line.startswith("qvmdb-host: warning")]
        self.assertEqual(len(warnings), 1, output)
        self.assertIn("the NATS servers nats://127.0.0.1:1 cannot be reached now", warnings[0])
        self.assertIn("all 3 tables loaded", output)
        # The link and the notice held for a server are in view, not only in the metrics.
        self.assertRegex(output, r"(?m)^link: NATS NOT connected \(nats://127\.0\.0\.1:1\)")
        self.assertRegex(output, r"(?m)^notices: 1 sent, 0 received, 0 not sent; "
                                 r"1 of those sent wait for a server$")

    def test_check_reports_without_loading(self):
        folder = os.path.join(WORK, "check")
        path = make_node(folder, config(TABLES))
        code, output = run_once(["--config", path, "--http", "0", "--check"])
        self.assertEqual(code, 0, output)
        for line in (r"ok +plug-in .*libqvmdb\.so: loads",
                     r"ok +data source main \(sqlite\): connected",
                     r"ok +table client \(whole, main: client\): id I, name S, credit D",
                     r"ok +table account \(partial, main: account\): id I, client_id I, balance D",
                     r"ok +http 0: can listen", r"(?m)^check passed$"):
            self.assertRegex(output, line)
        self.assertFalse([f for f in os.listdir(folder) if f.endswith("_qvmdb.db")],
                         "a check makes no local database")

        with open(path, "w", encoding="utf-8") as f:
            f.write(config(TABLES.replace("<from>client</from>", "<from>nosuch</from>"),
                           source='<datasource name="main" driver="sqlite" path="data/backend.db"/>'
                                  '<datasource name="gone" driver="sqlite" path="none/x.db" '
                                  'create="true"/>',
                           transport='<transport kind="nats" servers="nats://127.0.0.1:1" '
                                     'connect_timeout_ms="200"/>'))
        code, output = run_once(["--config", path, "--check"])
        self.assertEqual(code, 1, output)
        self.assertRegex(output, r"FAILED +data source gone \(sqlite\): no connection: .*unable to open")
        self.assertRegex(output, r"FAILED +message servers nats://127\.0\.0\.1:1: ")
        self.assertRegex(output, r"FAILED +table client .*: the back-end refused select \* from nosuch")
        self.assertRegex(output, r"ok +table region ")
        self.assertRegex(output, r"(?m)^check failed: 3 items$")

    def test_http_status_codes_and_pages(self):
        folder = os.path.join(WORK, "http")
        make_node(folder, config(TABLES))
        node = RunningNode(folder)
        try:
            with open(node.token_path) as f:
                token = f.read().strip()
            for method, path, body, status, field, pattern in (
                    ("GET", "/api/nothing", None, 404, "error", r"no such path: /api/nothing"),
                    ("GET", "/api/tables/nosuch", None, 404, "error", r"table nosuch is not cached"),
                    ("GET", "/api/tables/client?where=nosuch%3D1", None, 400, "reasons",
                     r"本地查询语句出错 \| client \| nosuch=1 \| -5"),
                    ("GET", "/api/tables/client?limit=0", None, 400, "error", r"limit must be from 1"),
                    ("GET", "/api/tables/client?offset=x", None, 400, "error", r"offset must be a number"),
                    ("POST", "/api/reload", {"table_name": "nosuch"}, 404, "status", r"该表未被缓存"),
                    ("POST", "/api/sync", {"table_name": 5}, 400, "error", r"must be texts"),
                    ("POST", "/api/functions/NoSuch", {}, 404, "error", r"no management function"),
                    ("POST", "/api/functions/UpDateTable", {"table_name": "nosuch", "where": ""},
                     404, "status", r"该表未被缓存"),
                    ("POST", "/api/reload", {"table_name": "region", "where": ""}, 200, "status",
                     r"succeed!")):
                with self.subTest(path=path, body=body):
                    got, reply = node.request(method, path, token, body)
                    self.assertEqual(got, status, reply)
                    self.assertRegex(json.dumps(json.loads(reply)[field], ensure_ascii=False), pattern)

            # A table comes a page at a time; the pages add up to the table.
            seen, offset, pages = [], 0, 0
            while offset is not None:
                status, reply = node.request("GET", f"/api/tables/client?limit=300&offset={offset}",
                                             token)
                self.assertEqual(status, 200, reply)
                page = json.loads(reply)
                self.assertEqual((page["offset"], page["limit"], page["source"]),
                                 (offset, 300, "local copy"))
                seen += [int(row["id"]) for row in page["rows"]]
                offset = page.get("next_offset")
                self.assertEqual(page["more"], offset is not None)
                pages += 1
            self.assertEqual((pages, sorted(seen)), (4, list(range(1, 1001))))
            # Without a limit a page holds the default number of rows.
            _, reply = node.request("GET", "/api/tables/account", token)
            page = json.loads(reply)
            self.assertEqual((len(page["rows"]), page["more"], page["next_offset"]),
                             (1000, True, 1000))
            _, reply = node.request("GET", "/api/tables/account?offset=1990&limit=50", token)
            page = json.loads(reply)
            self.assertEqual(([r["id"] for r in page["rows"]][:1], len(page["rows"]), page["more"]),
                             (["1991"], 10, False))
        finally:
            code = node.stop()
        self.assertEqual(code, 0, node.text())

    def test_http_holds_up_against_slow_and_greedy_clients(self):
        folder = os.path.join(WORK, "slow")
        make_node(folder, config(TABLES))
        node = RunningNode(folder)
        address = node.url.split("//")[1].split(":")
        address = (address[0], int(address[1]))
        slow = []
        try:
            with open(node.token_path) as f:
                token = f.read().strip()
            # Fourteen clients send one header byte every 4 s.
            slow = [socket.create_connection(address) for _ in range(14)]
            started, sent, worst = time.time(), 0, 0.0
            while time.time() - started < 13:
                if time.time() - started >= sent * 4:
                    for client in slow:
                        try:
                            client.sendall(b"GET /api/node HTTP/1.1\r\n"[sent:sent + 1])
                        except OSError:
                            pass
                    sent += 1
                before = time.time()
                status, _ = node.request("GET", "/api/node", token)
                worst = max(worst, time.time() - before)
                self.assertEqual(status, 200)
                time.sleep(0.2)
            print(f"slowest answer beside 14 slow clients: {worst * 1000:.0f} ms", file=sys.stderr)
            # A client held up behind the slow ones waits for their next byte,
            # 4 s; a loaded 2-core machine answers within 1 s or so anyway.
            self.assertLess(worst, 3.0, "another client waited for the slow ones")
            # By now (their last byte a second ago) the server has given up on
            # each of them: a request must arrive whole within its deadline.
            for client in slow:
                client.settimeout(2)
                self.assertEqual(client.recv(100), b"")

            # One address holds a bounded number of connections at once.
            greedy = [socket.create_connection(address) for _ in range(16)]
            try:
                time.sleep(0.5)
                status, _ = node.request("GET", "/api/node", token)
                self.assertEqual(status, 503)
            finally:
                for client in greedy:
                    client.close()
            deadline = time.time() + 10
            while node.request("GET", "/api/node", token)[0] != 200:
                self.assertLess(time.time(), deadline, "the freed places never came back")
                time.sleep(0.1)
            # A silent client does not hold up the stop for its deadline (10 s).
            for client in slow:
                client.close()
            slow = [socket.create_connection(address)]
            time.sleep(0.3)
        finally:
            stopping = time.time()
            code = node.stop()
            for client in slow:
                client.close()
        self.assertEqual(code, 0, node.text())
        self.assertLess(time.time() - stopping, 5, "the stop waited for a silent client")

    def test_https_beyond_loopback(self):
        folder = os.path.join(WORK, "https")
        make_node(folder, config(TABLES))
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=qvmdb-test", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        context = ssl.create_default_context(cafile=cert)
        node = RunningNode(folder, ["--http-cert", cert, "--http-key", key],
                           address="0.0.0.0:0", context=context)
        try:
            self.assertTrue(node.url.startswith("https://0.0.0.0:"), node.url)
            node.url = node.url.replace("0.0.0.0", "127.0.0.1")
            with open(node.token_path) as f:
                token = f.read().strip()
            status, page = node.request("GET", "/", token)
            self.assertEqual(status, 200)
            self.assertIn("<html", page.lower())
            status, body = node.request("GET", "/api/tables/region?limit=1", token)
            self.assertEqual(status, 200, body)
            self.assertEqual(len(json.loads(body)["rows"]), 1)
            self.assertEqual(node.request("GET", "/api/tables", "0" * 64)[0], 401)
            # Plain HTTP on the TLS port gets no answer, and breaks nothing.
            port = int(node.url.rsplit(":", 1)[1])
            with socket.create_connection(("127.0.0.1", port), timeout=5) as plain:
                plain.sendall(b"GET /api/tables HTTP/1.1\r\nHost: x\r\n\r\n")
                try:
                    answer = plain.recv(4096)
                except ConnectionResetError:
                    answer = b""
                self.assertNotIn(b"200 OK", answer)
            self.assertEqual(node.request("GET", "/api/tables", token)[0], 200)
        finally:
            code = node.stop()
        self.assertEqual(code, 0, node.text())
        self.assertNotIn("warning", node.text())

        # Plain HTTP beyond loopback when asked for, with a warning.
        code, output = run_once(["--config", os.path.join(folder, "host.xml"), "--http",
                                 "0.0.0.0:0", "--http-insecure", "--token-file",
                                 node.token_path, "--exec", "quit"])
        self.assertEqual(code, 0, output)
        self.assertRegex(output, r"http: serving on http://0\.0\.0\.0:\d+/")
        self.assertIn("warning: plain HTTP on 0.0.0.0 beyond loopback", output)

    def test_the_empty_cache_warning_only_for_an_empty_table_and_in_order(self):
        folder = os.path.join(WORK, "empty")
        path = make_node(folder, config(TABLES + """
<t name="nothing" logic_name="main" type="1">
  <statement><select>*</select><from>account</from><where>id &lt; 0</where></statement>
  <indexs><index name="id" type="1"/></indexs></t>"""))
        # A miss and a refresh that find no row leave loaded tables as they are.
        code, output = run_once(["--config", path, "--workdir", os.path.join(folder, "node"),
                                 "--exec", "key account where id = 99999; "
                                           "refresh region where code = 'XX'; tables"])
        self.assertEqual(code, 0, output)
        lines = output.splitlines()
        warned = [i for i, line in enumerate(lines) if "CACHE IS EMPTY" in line]
        self.assertEqual([lines[i] for i in warned], ["WARNNING:MDB [nothing]CACHE IS EMPTY!!!"],
                         output)
        self.assertRegex(lines[warned[0] + 1], r"\[14502\] .*EMPTY WARNNING \| nothing \|")
        # The progress names the tables' loads only, not the plug-in's other statements.
        self.assertEqual(sorted(re.findall(r"(?m)^  loading (.*)$", output)),
                         ["account", "account", "client", "region"], output)

    def test_large_table_answers_keep_memory(self):
        folder = os.path.join(WORK, "big")
        make_node(folder, config("""
<t name="big" logic_name="main" type="1">
  <statement><select>*</select><from>big</from></statement>
  <indexs><index name="id" type="1"/></indexs></t>"""))
        db = sqlite3.connect(os.path.join(folder, "data", "backend.db"))
        db.execute("CREATE TABLE big (id INTEGER, name VARCHAR(40), note VARCHAR(60))")
        db.executemany("INSERT INTO big VALUES (?, ?, ?)",
                       ((i, f"name {i}", f"a note of some length for row {i}")
                        for i in range(200000)))
        db.commit()
        db.close()
        # AddressSanitizer holds freed memory and stack frames back from reuse,
        # which would read as growth; without that, freed memory is reused as
        # the plain allocator reuses it.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") +
                               ":quarantine_size_mb=0:detect_stack_use_after_return=0")
        node = RunningNode(folder, env=env)

        def rss_kb():
            with open(f"/proc/{node.process.pid}/status") as f:
                return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1))

        try:
            node.wait_for(r"all 1 table loaded")
            with open(node.token_path) as f:
                token = f.read().strip()
            asks = (("GET", "/api/tables/big", None, 1000),
                    ("GET", "/api/tables/big?limit=10000&offset=150000", None, 10000),
                    ("POST", "/api/functions/QueryTable", {"table_name": "big"}, 1000),
                    ("POST", "/api/functions/QueryTable",
                     {"table_name": "big", "where": "id >= 199990", "limit": "5"}, 5))
            # What a worker keeps once it has served a request (its stack, its
            # allocator's caches) stays: each of the 32 serves each kind first.
            for _ in range(12):
                for method, path, body, _ in asks:
                    node.request(method, path, token, body)
            node.command("show big", r"200,000 rows · local copy")
            before = rss_kb()
            for _ in range(3):
                for method, path, body, rows in asks:
                    with self.subTest(path=path, body=body):
                        status, text = node.request(method, path, token, body)
                        self.assertEqual(status, 200, text[:300])
                        self.assertEqual(len(json.loads(text)["rows"]), rows)
                node.command("show big", r"\(50 of 200,000 rows shown\)\n200,000 rows · local copy")
            after = rss_kb()
            self.assertLess(after, before * 1.1, f"RSS {before} kB before, {after} kB after")
        finally:
            code = node.stop()
        self.assertEqual(code, 0, node.text())

    def test_paths_resolve_from_the_configuration_folder(self):
        folder = os.path.join(WORK, "paths")
        make_node(folder, config(TABLES))
        elsewhere = os.path.join(WORK, "elsewhere")
        os.makedirs(elsewhere, exist_ok=True)
        for args, cwd in ((["--config", "host.xml"], folder),
                          (["--config", "paths/host.xml", "--workdir", "paths/node"], WORK),
                          (["--config", "../paths/host.xml", "--workdir", "../paths/node"], elsewhere)):
            with self.subTest(args=args):
                code, output = run_once(args + ["--exec", "query client where id = 1"], cwd=cwd)
                self.assertEqual(code, 0, output)
                self.assertIn("all 3 tables loaded", output)
                self.assertIn("1 row · local copy", output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
