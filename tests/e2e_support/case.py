"""A unittest base for cases that run their own daemon on a fake USB tree with a simulated
board: everything a case starts is ended in its cleanup, also when the case fails."""
import os
import subprocess
import time
import unittest

from .board import Board, fake_usb
from .daemon import CONFIG, ZARV, Daemon, Home
from .wire import FrameClient


class DaemonCase(unittest.TestCase):
    PREFIX = "zd"
    # A uid (ORDINARY_USER) to run the daemon, the boards' ptys and `zarv()` as; None runs
    # them as the suite's own user.
    USER = None
    _shared = None

    @classmethod
    def _shared_daemon(cls):
        if cls.__dict__.get("_shared") is None:
            h = Home(cls.PREFIX + "s")
            cls.addClassCleanup(h.remove)
            h.write_config()
            d = Daemon(h.env, os.path.join(h.tmp, "daemon.out"))
            cls.addClassCleanup(d.stop)
            if not d.started():
                raise AssertionError(d.log())
            cls._shared = (h, d)
        return cls._shared

    def use_shared_daemon(self):
        """The class's one daemon with CONFIG and no board, started by the first case that asks:
        for cases that leave nothing behind in it (refused handshakes and requests, dropped
        sessions). `human` and `agent` become its sockets; returns the Daemon."""
        h, d = self._shared_daemon()
        self.human, self.agent = h.human, h.agent
        return d

    def setUp(self):
        h = Home(self.PREFIX, user=self.USER)
        self.addCleanup(h.remove)
        self.state = h
        self.tmp, self.root, self.home, self.env = h.tmp, h.root, h.home, h.env
        self.human, self.agent = h.human, h.agent
        self.daemons = []
        self.board = None

    # --- fixtures -----------------------------------------------------------------------

    def start_board(self, **options):
        """The simulated board (the adapter BOARD), recording what it receives in tmp/rx."""
        b = Board(self.root, record=os.path.join(self.tmp, "rx"), **options)
        self.addCleanup(b.stop)
        self.state.give(b.pty)
        self.board = b.proc
        self.pty = b.pty
        return b

    def write_config(self, text=CONFIG):
        self.state.write_config(text)

    def start_daemon(self, wait=True):
        d = Daemon(self.env, os.path.join(self.tmp, "daemon-%d.out" % len(self.daemons)), user=self.USER)
        self.daemons.append(d)
        self.addCleanup(d.stop)
        if wait:
            self.assertTrue(d.started(), d.log())
        return d

    def zarv(self, *args, timeout=60):
        """`zarv ARGS` as the case's user in its environment: (status, stdout, stderr)."""
        r = subprocess.run(self.state.command(ZARV, *args), env=self.env, capture_output=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def client(self, path=None, hello="e2e"):
        c = FrameClient(path or self.human)
        self.addCleanup(c.close)
        if hello is not None:
            w = c.hello(hello)
            self.assertEqual(w["type"], "welcome", w)
        return c

    def attach(self, c, port="board", since=None):
        c.send_json({"type": "attach", "port": port, "from": since or {"kind": "start"}, "read_only": False})
        m = c.recv_json()
        self.assertEqual(m["type"], "attached", m)
        return m

    def read_until(self, c, needle, timeout=20, states=None):
        """Collects data frames until the bytes contain `needle`; JSON messages go to `states`."""
        got = b""
        deadline = time.monotonic() + timeout
        while needle not in got:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("no %r in %r" % (needle, got[-2000:]))
            f = c.recv(left)
            if f[0] == "data":
                got += f[2]
            elif states is not None:
                states.append(f[1])
        return got

    def wait_state(self, c, state, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("port never became " + state)
            f = c.recv(left)
            if f[0] == "json" and f[1]["type"] == "port_state" and f[1]["port"]["state"]["state"] == state:
                return f[1]

    def fake_usb(self, *args):
        fake_usb(*args)
