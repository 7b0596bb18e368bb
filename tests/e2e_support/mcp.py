"""`zarv mcp` spoken to in raw JSON-RPC lines, and a base for cases that need a daemon with the
simulated board open before they start it."""
import json
import os
import queue
import subprocess
import threading
import unittest

from .board import Board
from .daemon import AGENTS, CONFIG, ZARV, Daemon, Home
from .waiting import wait_for
from .wire import FrameClient


class Mcp:
    """One `zarv mcp` process: lines written to its input, lines read from its output."""

    def __init__(self, env, *args):
        self.proc = subprocess.Popen([ZARV, "mcp", *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.err = b""
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        self.next_id = 100

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            self.err += line

    def raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj):
        self.raw(json.dumps(obj, ensure_ascii=False).encode() + b"\n")

    def recv(self, timeout=30):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise EOFError("zarv mcp closed its output")
        return json.loads(line)

    def nothing_within(self, seconds):
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return True
        raise AssertionError("unexpected output: %r" % line)

    def request(self, method, params=None, timeout=30):
        self.next_id += 1
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        r = self.recv(timeout)
        assert r.get("id") == self.next_id, r
        return r

    def initialize(self, version="2025-06-18"):
        r = self.request("initialize", {"protocolVersion": version, "capabilities": {},
                                        "clientInfo": {"name": "raw", "version": "0"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return r

    def call(self, name, arguments=None, timeout=60, **extra):
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        params.update(extra)
        return self.request("tools/call", params, timeout)

    def sockets(self):
        """Socket descriptors the process holds (its daemon connections)."""
        fd_dir = "/proc/%d/fd" % self.proc.pid
        n = 0
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)).startswith("socket:"):
                    n += 1
            except OSError:
                pass
        return n

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


def text(result):
    content = result["result"]["content"]
    assert len(content) == 1 and content[0]["type"] == "text", result
    return content[0]["text"]


class McpCase(unittest.TestCase):
    """A daemon with the simulated board open, and `zarv mcp` processes cleaned up after."""

    PREFIX = "zm"

    def setUp(self):
        h = Home(self.PREFIX)
        self.addCleanup(h.remove)
        self.state = h
        self.tmp, self.root, self.home, self.env, self.agent = h.tmp, h.root, h.home, h.env, h.agent
        self.daemon = None
        self.board = None

    def start(self, config=CONFIG + AGENTS, board=None):
        """The board (options by name, as Board takes them; a shell by default), the config and
        the daemon; returns once the daemon has the board open."""
        b = Board(self.root, **(board if board is not None else dict(start="shell")))
        self.addCleanup(b.stop)
        self.board = b.proc
        self.state.write_config(config)
        self.daemon = Daemon(self.env, os.path.join(self.tmp, "daemon.out"))
        self.addCleanup(self.daemon.stop)
        self.assertTrue(self.daemon.started(), self.daemon.log())
        c = FrameClient(self.agent)
        self.addCleanup(c.close)
        c.hello("probe")

        def board_open():
            ports = c.request({"type": "ports"})["ports"]
            return any(p["name"] == "board" and p["state"]["state"] == "open" for p in ports)
        self.assertTrue(wait_for(board_open, 20, step=0.1))

    def mcp(self, *args):
        m = Mcp(self.env, *args)
        self.addCleanup(m.close)
        return m
