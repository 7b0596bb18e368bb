#!/usr/bin/env python3
"""The README's quick start, as written: scripts/demo runs against the built program
(ZARV_DEMO_BIN, no build), the block it prints is pasted into a second shell, and each
command of the quick start runs there on a terminal of its own; the printed link signs in
to the web console, and `zarv mcp --as me` serves the tools.

  ZARV_BIN=/path/to/zarv ZARV_REPO=/path/to/checkout quickstart_e2e.py QuickstartE2E.test_name
"""
import http.cookiejar
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import pexpect

ZARV = os.environ.get("ZARV_BIN", "zarv")
REPO = os.environ.get("ZARV_REPO", os.path.join(os.path.dirname(__file__), "../.."))


def quick_start_commands():
    """The command lines of the README's quick start, but the demo itself."""
    with open(os.path.join(REPO, "README.md")) as f:
        text = f.read()
    section = text.split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    lines = []
    for block in re.findall(r"```sh\n(.*?)```", section, re.S):
        lines += [line for line in block.splitlines() if line.strip() and not line.startswith("scripts/demo")]
    return lines


def alive(pid):
    """Running, not a zombie waiting for its parent."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


class QuickstartE2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zq", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # A person's shell: nothing of this test run's zarv settings.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("ZARV_", "XDG_"))}
        self.env.update(HOME=self.tmp, TERM="xterm-256color", ZARV_DEMO_BIN=ZARV)
        self.demo = subprocess.Popen([os.path.join(REPO, "scripts/demo")], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self.end_demo)
        said = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = self.demo.stdout.readline()
            if not line:
                break
            said.append(line)
            if line.startswith("web console"):
                break
        self.said = "".join(said)
        self.assertIn("web console", self.said)
        self.paste = "".join(line for line in said if line.startswith("export "))
        self.link = re.search(r"web console \(owner \"me\"\): (http://\S+)", self.said).group(1)
        self.demo_dir = re.search(r"removes (/tmp/zarv-demo\.\w+)\)", self.said).group(1)
        # What the demo says later, line by line.
        self.later = queue.Queue()

        def read_on(out, lines):
            try:
                for line in out:
                    lines.put(line)
            except (OSError, ValueError):
                pass
        threading.Thread(target=read_on, args=(self.demo.stdout, self.later), daemon=True).start()

    def demo_says(self, timeout=60):
        """The demo's next line of its own (not its daemon's log), within `timeout` s."""
        while True:
            line = self.later.get(timeout=timeout)
            if line.startswith("zarv demo:"):
                return line

    def end_demo(self):
        if self.demo.poll() is None:
            self.demo.send_signal(signal.SIGTERM)
            try:
                self.demo.wait(30)
            except subprocess.TimeoutExpired:
                self.demo.kill()
                self.demo.wait()
        self.demo.stdout.close()

    def shell(self, line):
        """One command line in the second terminal, after the pasted block."""
        return pexpect.spawn("bash", ["--norc", "--noprofile", "-c", self.paste + line], env=self.env,
                             dimensions=(24, 80), timeout=60, encoding="utf-8", codec_errors="replace")

    def test_the_quick_start_runs_as_written(self):
        commands = quick_start_commands()
        self.assertGreaterEqual(len(commands), 3, commands)
        for line in commands:
            with self.subTest(line=line):
                p = self.shell(line)
                if line.startswith("zarv board"):
                    p.expect("attached to board")
                    p.send("\x14q")
                    p.expect("detached from board — it stays open and recording")
                p.expect(pexpect.EOF)
                p.close()
                self.assertEqual(p.exitstatus, 0, p.before)
                if line.startswith("zarv exec board 'uname -a'"):
                    self.assertIn("Linux zboard", p.before)

    def test_the_agent_and_the_web_console(self):
        # The MCP server of the printed block lists its tools.
        mcp = subprocess.Popen(["bash", "--norc", "-c", self.paste + "exec zarv mcp --as me"], env=self.env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for msg in ({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                     "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                "clientInfo": {"name": "quickstart", "version": "0"}}},
                    {"jsonrpc": "2.0", "method": "notifications/initialized"},
                    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"}):
            mcp.stdin.write(json.dumps(msg) + "\n")
        mcp.stdin.flush()
        self.assertEqual(json.loads(mcp.stdout.readline())["id"], 1)
        tools = json.loads(mcp.stdout.readline())["result"]["tools"]
        self.assertIn("exec", [t["name"] for t in tools])
        mcp.stdin.close()
        self.assertEqual(mcp.wait(30), 0)
        mcp.stdout.close()
        mcp.stderr.close()

        # The link signs in: a cookie, then the page's own API knows the owner.
        jar = http.cookiejar.CookieJar()
        opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPCookieProcessor(jar))
        with self.assertRaises(urllib.error.HTTPError) as redirect:
            opener.open(self.link, timeout=10)
        self.assertIn(redirect.exception.code, (302, 303))
        base = self.link.split("/?", 1)[0]
        with opener.open(base + "/api/whoami", timeout=10) as r:
            who = json.loads(r.read())
        self.assertEqual((who.get("name"), who.get("role")), ("me", "owner"), who)

        # Restarting, stopping and starting the daemon from the second terminal leaves the demo
        # running with its directory, and it tells which happened; ending the demo stops the
        # daemon started last too.
        for line, said, told in (("zarv daemon restart", "daemon restarted", r"the daemon was restarted from another "
                                  r"terminal \(pid \d+\); Ctrl-C ends the demo and stops it\.$"),
                                 ("zarv daemon stop", "daemon stopped", r"the daemon was stopped from another terminal; "
                                  r"`zarv daemon start` there brings it back\. Ctrl-C ends the demo\.$"),
                                 ("zarv daemon restart", "daemon restarted", r"the daemon was started from another "
                                  r"terminal \(pid \d+\); Ctrl-C ends the demo and stops it\.$")):
            p = self.shell(line)
            p.expect(said)
            p.expect(pexpect.EOF)
            p.close()
            self.assertEqual(p.exitstatus, 0, p.before)
            self.assertRegex(self.demo_says(), "^zarv demo: " + told)
        self.assertIsNone(self.demo.poll())
        p = self.shell("zarv daemon status")
        p.expect(r"pid (\d+)")
        pid = int(p.match.group(1))
        p.expect(pexpect.EOF)
        self.end_demo()
        self.assertEqual(self.demo.returncode, 143)
        self.assertFalse(os.path.exists(self.demo_dir))
        # `zarv daemon stop` returns once the daemon stops answering; its process may take a
        # moment more to finish exiting on a busy machine.
        deadline = time.monotonic() + 20
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(pid), "the restarted daemon is still running")


if __name__ == "__main__":
    unittest.main()
