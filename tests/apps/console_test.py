#!/usr/bin/python3
"""qvmdb-host's console as a person meets it: on a terminal (a pseudo
terminal), typed at from a terminal while the output goes to a file, and fed
from a pipe.

usage: console_test.py HOST PLUGIN WORKDIR
"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_process_test import HOST, TABLES, WORK, RunningNode, config, make_node  # noqa: E402

UP = b"\x1b[A"
CTRL_C = b"\x03"
CTRL_D = b"\x04"


def take_terminal():
    import fcntl
    import termios
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Node(RunningNode):
    """The host with --console, its standard input a pseudo terminal; its
    output the same terminal, or a file when `out_path` is given. Its output
    is read as bytes, escape codes and all."""

    def __init__(self, folder, home, out_path=None):
        self.master, slave = pty.openpty()
        self.out_path = out_path
        self.out = open(out_path, "wb") if out_path else None
        self.seen = b""
        env = dict(os.environ, HOME=home, TERM="xterm")
        self.process = subprocess.Popen(
            [HOST, "--config", os.path.join(folder, "host.xml"), "--workdir",
             os.path.join(folder, "node"), "--console"],
            stdin=slave, stdout=self.out or slave, stderr=subprocess.STDOUT if self.out else slave,
            env=env, start_new_session=True, preexec_fn=take_terminal)
        os.close(slave)
        self.wait_for(rb"console: type help")

    def text(self):
        if self.out_path:
            with open(self.out_path, "rb") as f:
                return f.read()
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # the terminal's far end closed
                break
            if not chunk:
                break
            self.seen += chunk
        return self.seen

    def type(self, keys, expect):
        start = len(self.text())
        os.write(self.master, keys)
        return self.wait_for(expect, start)

    def end(self, keys=None, sig=None):
        if keys:
            os.write(self.master, keys)
        if sig:
            self.process.send_signal(sig)
        code = self.process.wait(timeout=60)
        text = self.text()
        os.close(self.master)
        if self.out:
            self.out.close()
        return code, text


class Console(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(WORK, "console")
        make_node(cls.folder, config(TABLES))

    def home(self, name):
        path = os.path.join(self.folder, name)
        os.makedirs(path, exist_ok=True)
        history = os.path.join(path, ".qvmdb_history")
        if os.path.exists(history):
            os.remove(history)
        return path

    def test_terminal_ctrl_c_history_and_stops(self):
        home = self.home("home")
        node = Node(self.folder, home)
        node.wait_for(rb"qvmdb> ")
        node.type(b"tables\r", rb"3 rows")
        # Ctrl-C drops the half-typed line and leaves the node running: the
        # next line is a command of its own, not the rest of the first.
        node.type(b"query nosuch", rb"nosuch")
        node.type(CTRL_C, rb"\^C")
        answer = node.type(b"query region\r", rb"2 rows \xc2\xb7 local copy")
        self.assertIsNone(node.process.poll())
        # Ctrl-D ends the input only once the line editor reads again: typed
        # before its prompt, the terminal's own line discipline takes it.
        node.wait_for(rb"qvmdb> ", answer.end())
        code, text = node.end(CTRL_D)
        self.assertEqual(code, 0, text)
        self.assertRegex(text, rb"stopped\s*$")
        with open(os.path.join(home, ".qvmdb_history"), encoding="utf-8") as f:
            self.assertEqual(f.read().split("\n")[:2], ["tables", "query region"])
        self.assertEqual(os.stat(os.path.join(home, ".qvmdb_history")).st_mode & 0o777, 0o600)

        # The next session recalls the last command; SIGTERM still stops it.
        node = Node(self.folder, home)
        node.wait_for(rb"qvmdb> ")
        node.type(UP + b"\r", rb"2 rows \xc2\xb7 local copy")
        code, text = node.end(sig=signal.SIGTERM)
        self.assertEqual(code, 0, text)
        self.assertIn(b"stopping on SIGTERM", text)

    def test_output_not_a_terminal(self):
        # Typed at a terminal, shown in a file: no escape codes, each command
        # written before its answer, and Ctrl-C still only clears the line.
        home = self.home("home-file")
        out_path = os.path.join(self.folder, "typed.log")
        node = Node(self.folder, home, out_path)
        os.write(node.master, b"query nosuch")
        time.sleep(0.2)
        os.write(node.master, CTRL_C)
        node.type(b"tables\n", rb"^qvmdb> tables\n(.*\n)*3 rows")
        self.assertIsNone(node.process.poll())
        code, text = node.end(b"quit\n")
        self.assertEqual(code, 0, text)
        self.assertNotIn(b"\x1b", text)
        self.assertNotIn(b"nosuch", text)

        # From a pipe: the same, and the end of the input stops the node.
        done = subprocess.run(
            [HOST, "--config", os.path.join(self.folder, "host.xml"), "--workdir",
             os.path.join(self.folder, "node"), "--console"],
            input=b"tables\n# a note; kept\nquery region\n", stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, env=dict(os.environ, HOME=home, TERM="xterm"), timeout=120)
        text = done.stdout
        self.assertEqual(done.returncode, 0, text)
        self.assertRegex(text, rb"qvmdb> tables\n(.*\n)*3 rows(.*\n)*# a note; kept\n"
                               rb"qvmdb> query region\n(.*\n)*2 rows")
        self.assertNotIn(b"\x1b", text)
        self.assertFalse(os.path.exists(os.path.join(home, ".qvmdb_history")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
