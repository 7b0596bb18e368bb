#!/usr/bin/env python3
"""A person's typing in the interactive console `zarv PORT` is never dropped without a word: the
real program on an 80x24 pseudo-terminal (pexpect) against the real daemon, a fake USB tree and
a simulated board that records every byte it receives. Keys typed while an agent's line is
written wait behind it; keys a device has no room for wait for room (the console is read no
further meanwhile), and what the device never takes is told in the console.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools /usr/bin/python3 input_e2e.py InputE2E.test_name
"""
import os
import re
import signal
import threading
import unittest

import pexpect

from e2e_support import Board, Daemon, FrameClient, Home, wait_for
from e2e_support.console import Console

CONFIG = """[ports.board]
match = { serial = "ZB1" }
autostart = true
"""
AGENTS = """
[agents.k]
trust = "trusted"
"""
NOTICE = rb"\x1b\[0;2m\[zarv \d\d:\d\d:\d\d\] "
CTRL_T = "\x14"


class InputE2E(unittest.TestCase):
    def setUp(self):
        h = Home("zi", TERM="xterm-256color")
        self.addCleanup(h.remove)
        self.tmp, self.root, self.home, self.env = h.tmp, h.root, h.home, h.env
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.tmp, "cfg")
        self.env.pop("ZARV_HOST", None)
        self.rx = os.path.join(self.tmp, "rx")

    def start(self, config, **board):
        b = Board(self.root, record=self.rx, **board)
        self.addCleanup(b.stop)
        self.board = b
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "config.toml"), "w") as f:
            f.write(config)
        d = Daemon(self.env, os.path.join(self.tmp, "daemon.out"))
        self.addCleanup(d.stop)
        self.assertTrue(d.started(), d.log())
        c = Console(self, ["board"], self.env)
        c.expect(NOTICE + rb"attached to board \xc2\xb7 [^\x1b]*Ctrl-T h for help\x1b\[0m\r\n")
        return c

    def received(self):
        if not os.path.exists(self.rx):
            return b""
        with open(self.rx, "rb") as f:
            return f.read()

    def test_a_paste_during_an_agents_line_arrives_at_the_board_whole_and_in_order(self):
        # Echo pacing on a board that echoes: the agent's line is written a byte at a time.
        c = self.start(CONFIG + 'pacing = "echo"\n' + AGENTS, start="shell")
        k = FrameClient(os.path.join(self.home, "run/agent/agent.sock"))
        self.addCleanup(k.close)
        self.assertEqual(k.hello("k")["type"], "welcome")
        command = "echo " + "z" * 3000
        k.send_json({"type": "exec", "port": "board", "command": command, "timeout_ms": 60000, "max_bytes": 4096,
                     "exit_code": False})
        self.assertTrue(wait_for(lambda: b"echo zzzzzzzz" in self.received(), 30), self.received()[-200:])
        paste = "".join("# pasted line %04d\r" % i for i in range(400))[:6000]
        c.send(paste)
        whole = (command + "\r" + paste).encode()
        self.assertTrue(wait_for(lambda: whole in self.received(), 60),
                        (len(self.received()), self.received()[-300:]))
        got = k.recv_json(timeout=60)
        self.assertEqual(got["type"], "txn", got)
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)

    def test_typing_into_a_device_that_stopped_reading_waits_and_what_is_refused_is_told(self):
        c = self.start(CONFIG, start="shell")
        c.send("echo ready\r")
        c.expect_exact("ready\r\n")
        # The board stops reading (and everything else) until it is continued.
        os.kill(self.board.proc.pid, signal.SIGSTOP)
        continued = [False]

        def cont():
            if not continued[0]:
                continued[0] = True
                os.kill(self.board.proc.pid, signal.SIGCONT)
        self.addCleanup(cont)
        before = len(self.received())
        typed = 256 * 1024
        # The console's terminal takes the typing only as fast as the daemon lets it through.
        writer = threading.Thread(target=lambda: c.send("x" * typed), daemon=True)
        writer.start()
        told = rb"(\d+) bytes you typed were not sent to board: the device took nothing for 10 s"
        m = c.expect(NOTICE + told, timeout=60)
        self.assertIsNotNone(m)
        # While the board stays stopped, whatever else finds no room is refused too, and told.
        writer.join(120)
        self.assertFalse(writer.is_alive(), "the typing never got through the console")
        cont()

        def refused():
            try:  # what the console wrote meanwhile
                c.p.read_nonblocking(size=1 << 20, timeout=0.05)
            except (pexpect.TIMEOUT, pexpect.EOF):
                pass
            return sum(int(n) for n in re.findall(told, c.raw))
        # Everything not refused reaches the board, in order: nothing else went missing.
        self.assertTrue(wait_for(lambda: len(self.received()) - before + refused() == typed, 60),
                        (len(self.received()) - before, refused(), typed))
        self.assertGreater(refused(), 0)
        self.assertEqual(self.received()[before:], b"x" * (typed - refused()))
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)


if __name__ == "__main__":
    unittest.main()
