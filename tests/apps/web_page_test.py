#!/usr/bin/python3
"""The operators' web page in headless Chromium, driven through the DevTools
protocol: a wrong token is refused, the table list shows, each reload and
sync button answers, pressed twice. Leaves a screenshot (web_page.png) in the work folder.

usage: web_page_test.py HOST PLUGIN WORKDIR
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import websocket  # Debian python3-websocket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_process_test import TABLES, RunningNode, config, make_node  # noqa: E402
import host_process_test  # noqa: E402

HOST, PLUGIN, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
host_process_test.HOST, host_process_test.PLUGIN = HOST, PLUGIN
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


class Browser:
    """Headless Chromium with one page, spoken to over its DevTools socket."""

    def __init__(self, profile):
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile,
                 "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                 "--window-size=1200,900"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        self.process = subprocess.Popen([CHROMIUM] + flags + ["about:blank"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.time() + 60
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if time.time() > deadline or self.process.poll() is not None:
                raise AssertionError("Chromium did not open its DevTools port")
            time.sleep(0.1)
        with open(port_file) as f:
            port = int(f.readline())
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
        page = next(t for t in targets if t["type"] == "page")
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=30,
                                                  suppress_origin=True)
        self.next_id = 0

    def send(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        return result.get("result", {}).get("value")

    def wait_for(self, expression, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.evaluate(expression):
                return
            time.sleep(0.1)
        raise AssertionError("the page never showed: " + expression + "\n" +
                             str(self.evaluate("document.body.innerText")))

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.socket.close()
        finally:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class WebPage(unittest.TestCase):
    def test_tables_reload_and_refused_token(self):
        folder = os.path.join(WORK, "node")
        os.makedirs(WORK, exist_ok=True)
        make_node(folder, config(TABLES))
        node = RunningNode(folder)
        profile = tempfile.mkdtemp(prefix="chromium-", dir=WORK)
        browser = None
        try:
            with open(node.token_path) as f:
                token = f.read().strip()
            browser = Browser(profile)
            browser.send("Page.enable")
            browser.send("Page.navigate", url=node.url + "/")
            browser.wait_for("document.readyState === 'complete' && !!document.getElementById('token')")

            def enter(text):
                browser.evaluate(
                    "document.getElementById('token').value = " + json.dumps(text) + ";"
                    "document.getElementById('token-save').click(); true")

            # A wrong token: refused, nothing shown, nothing run.
            enter("not-the-token")
            browser.wait_for("document.body.dataset.auth === 'refused'")
            self.assertIn("Token refused", browser.evaluate("document.getElementById('message').textContent"))
            self.assertEqual(browser.evaluate("document.querySelectorAll('#tables tbody tr').length"), 0)

            # The right one: the table list shows.
            enter(token)
            browser.wait_for("document.body.dataset.loaded === 'yes'")
            names = browser.evaluate(
                "[...document.querySelectorAll('#tables tbody tr')].map(r => r.dataset.table)")
            self.assertEqual(names, ["account", "client", "region"])
            row = browser.evaluate(
                "[...document.querySelector('#tables tr[data-table=client]').cells].map(c => c.textContent)")
            self.assertEqual(row[:5], ["client", "local copy", "1,000", "整表 (whole table)", "main: client"])
            self.assertRegex(row[5], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$", "the last load")
            self.assertEqual(row[6:10], ["0 / 0", "0", "0", "0"])
            self.assertEqual(browser.evaluate("document.getElementById('sync').textContent"),
                             "Sync: 可靠传送 (reliable transmit), 正常工作 (working). Outbox: 0 waiting, "
                             "0 overflows. Gaps 0, duplicates 0, new senders 0, unreadable 0, repairs 0.")
            self.assertEqual(browser.evaluate("document.querySelectorAll('#peers tbody tr').length"), 0)
            self.assertEqual(browser.evaluate("document.getElementById('link').textContent"),
                             "Notices: 0 sent, 0 received, 0 not sent.")

            def press(selector, answer):
                # The page says "Working..." as the click starts, and takes
                # the next click once its own refresh after the answer ends.
                browser.evaluate("document.querySelector(" + json.dumps(selector) + ").click(); true")
                browser.wait_for("document.getElementById('message').textContent.startsWith(" +
                                 json.dumps("Done: " + answer) + ") && !state.busy")

            # A reload button reloads its table.
            before = node.text().count("缓存表[region]满足条件[]的记录开始同步更新成功")
            press("#tables tr[data-table=region] button.reload", "succeed!")
            node.wait_for(r"缓存表\[region\]满足条件\[\]的记录开始同步更新成功")
            self.assertEqual(node.text().count("缓存表[region]满足条件[]的记录开始同步更新成功"), before + 1)
            # Every button answers, and answers again when pressed twice.
            for selector, answer in (
                    ("#tables tr[data-table=region] button.reload", "succeed!"),
                    ("#tables tr[data-table=region] button.sync", "同步本地内存数据库表成功!"),
                    ("#reload-all", "succeed!"),
                    ("#sync-all", "succeed!")):
                for _ in (1, 2):
                    press(selector, answer)
            # The page refreshes itself: the reload's entries reach its log view.
            browser.wait_for("document.getElementById('log').textContent.includes('缓存表[region]')")
            browser.screenshot(os.path.join(WORK, "web_page.png"))
        finally:
            if browser is not None:
                browser.close()
            code = node.stop()
            shutil.rmtree(profile, ignore_errors=True)
        self.assertEqual(code, 0, node.text())
        self.assertTrue(os.path.getsize(os.path.join(WORK, "web_page.png")) > 1000)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
