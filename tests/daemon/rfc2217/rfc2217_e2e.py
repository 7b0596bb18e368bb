#!/usr/bin/env python3
"""RFC 2217 end to end: pyserial's rfc2217:// client and raw sockets against the real
`zarv daemon run`, with the simulated board in a fake USB tree.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools rfc2217_e2e.py Rfc2217E2E.test_name
"""
import json
import os
import signal
import socket
import subprocess
import sys
import termios
import time
import unittest

import serial

from e2e_support import CONFIG, DaemonCase, wait_for

REFUSAL = b"\r\nZarv: this port is unavailable or already lent\r\n"
ALL_BYTES = bytes(range(256))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pty_speed(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)[5]  # ospeed
    finally:
        os.close(fd)


def raw_until_closed(port, timeout=10):
    """Connects, returns (everything the server sent, seconds until it closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    t0 = time.monotonic()
    got = b""
    try:
        while True:
            b = s.recv(4096)
            if not b:
                return got, time.monotonic() - t0
            got += b
    finally:
        s.close()


class Rfc2217E2E(DaemonCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()

    def config(self, extra_ports="", entries=None):
        entries = entries or {"board": self.port}
        remote = ", ".join("%s = %d" % kv for kv in entries.items())
        return CONFIG + extra_ports + "\n[remote]\nrfc2217 = { %s }\n" % remote

    def open_client(self, **kw):
        t0 = time.monotonic()
        s = serial.serial_for_url("rfc2217://127.0.0.1:%d" % self.port, timeout=5, **kw)
        self.addCleanup(s.close)
        return s, time.monotonic() - t0

    def read_exactly(self, s, n, timeout=10):
        got = b""
        deadline = time.monotonic() + timeout
        while len(got) < n and time.monotonic() < deadline:
            got += s.read(n - len(got))
        return got

    def journal(self):
        with open(os.path.join(self.home, "ports", "board", "events.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]

    def board_rx(self):
        with open(os.path.join(self.tmp, "rx"), "rb") as f:
            return f.read()

    def start(self, config_text, **board):
        self.start_board(**board)
        self.write_config(config_text)
        d = self.start_daemon()
        self.assertTrue(wait_for(lambda: "rfc2217 listening" in d.log(), 10), d.log())
        return d

    # --- tests --------------------------------------------------------------------------

    def test_pyserial_session_reaches_the_board(self):
        script = os.path.join(self.tmp, "script.json")
        # The board echoes nothing on its own: it answers "go" with all 256 byte values.
        with open(script, "w") as f:
            json.dump([{"expect": "go", "timeout": 60},
                       {"send": "".join(chr(b) if b < 128 else chr(0xDC00 + b) for b in range(256))}], f)
        d = self.start(self.config(), script=script)
        self.assertTrue(wait_for(lambda: pty_speed(self.pty) == termios.B115200, 10))
        s, took = self.open_client()
        self.assertLess(took, 3.0)

        # Both ways, every byte value (the Telnet escapes and CR included).
        s.write(ALL_BYTES)
        self.assertTrue(wait_for(lambda: ALL_BYTES in self.board_rx(), 10), self.board_rx())
        s.write(b"go")
        self.assertEqual(self.read_exactly(s, 256), ALL_BYTES)

        # The speed reaches the device.
        s.baudrate = 9600
        self.assertTrue(wait_for(lambda: pty_speed(self.pty) == termios.B9600, 30))

        # Line control and the modem lines every client is told.
        s.send_break(0.05)
        s.reset_input_buffer()
        s.reset_output_buffer()
        s.dtr = False
        s.rts = False
        s.dtr = True
        s.rts = True
        self.assertEqual((s.cts, s.dsr, s.cd, s.ri), (True, True, True, False))

        # What the device cannot do is refused, in pyserial's words.
        for name, value in [("bytesize", 7), ("parity", serial.PARITY_EVEN), ("stopbits", 2),
                            ("rtscts", True), ("xonxoff", True)]:
            with self.subTest(name):
                with self.assertRaisesRegex(ValueError, "remote rejected value"):
                    setattr(s, name, value)
                setattr(s, name, {"bytesize": 8, "parity": serial.PARITY_NONE, "stopbits": 1,
                                  "rtscts": False, "xonxoff": False}[name])

        # While lent: the port shows it, and a person's keystrokes go nowhere.
        c = self.client()
        ports = c.request({"type": "ports"})["ports"]
        self.assertTrue(ports[0]["lent"], ports)
        self.attach(c)
        c.send_data(b"person-typed")
        # The accepted connection is kept alive by probes while the port is quiet.
        ss = subprocess.run(["ss", "-tnoH", "state", "established", "( sport = :%d )" % self.port],
                            capture_output=True, text=True).stdout
        self.assertIn("keepalive", ss)

        local = s._socket.getsockname()
        borrower = "rfc2217 client 127.0.0.1:%d" % local[1]
        self.assertIn("rfc2217 client connected port=board peer=127.0.0.1:%d" % local[1], d.log())
        s.close()
        self.assertTrue(wait_for(lambda: any(e.get("kind") == "returned" for e in self.journal()), 10))
        kinds = [(e.get("kind"), e.get("detail")) for e in self.journal()]
        self.assertIn(("lent", borrower), kinds)
        self.assertIn(("returned", borrower), kinds)
        self.assertNotIn(b"person-typed", self.board_rx())
        # The configured speed is back once the client has gone.
        self.assertTrue(wait_for(lambda: pty_speed(self.pty) == termios.B115200, 30))

    def test_second_client_is_refused_and_the_first_goes_on(self):
        self.start(self.config(), start="shell")
        s, _ = self.open_client()
        got, _ = raw_until_closed(self.port)
        self.assertEqual(got, REFUSAL)
        self.assertEqual(len(REFUSAL), 50)
        s.write(b"echo still-$?\r")
        got = b""
        deadline = time.monotonic() + 10
        while b"still-0" not in got and time.monotonic() < deadline:
            got += s.read(1)
        self.assertIn(b"still-0", got)

    def test_a_client_that_reconnects_at_once_gets_the_port(self):
        self.start(self.config(), start="shell")
        # What a served client gets first: the greeting, ending with the modem state.
        greeting_end = bytes([255, 250, 44, 107, 176, 255, 240])
        set_baud = bytes([255, 250, 44, 1, 0, 1, 194, 0, 255, 240])  # SET-BAUDRATE 115200

        def connect(ask=b""):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            s.sendall(ask)
            got = b""
            while greeting_end not in got and REFUSAL not in got:
                b = s.recv(4096)
                if not b:
                    break
                got += b
            return s, got

        for attempt in range(10):
            with self.subTest(attempt=attempt):
                # A command keeps the old session busy with the port while the client leaves.
                s, got = connect(set_baud)
                s.close()  # and at once the next connection
                self.assertNotIn(REFUSAL, got)
                self.assertIn(greeting_end, got)
                # A client that leaves before it is even served does not keep the port either.
                socket.create_connection(("127.0.0.1", self.port), timeout=10).close()
        s, got = connect()
        self.addCleanup(s.close)
        self.assertIn(greeting_end, got)
        self.assertNotIn(REFUSAL, got)
        # A client that stays still keeps the port: the next one is refused.
        got, _ = raw_until_closed(self.port)
        self.assertEqual(got, REFUSAL)

    def as_nobody(self, connections):
        """What each of `connections` connections from the account nobody reads until the server
        closes it (the same connection and read as raw_until_closed), one after the other."""
        other = ("import socket, sys\n"
                 "for _ in range(%d):\n"
                 "    s = socket.create_connection(('127.0.0.1', %d), timeout=10)\n"
                 "    got = b''\n"
                 "    try:\n"
                 "        while True:\n"
                 "            b = s.recv(4096)\n"
                 "            if not b: break\n"
                 "            got += b\n"
                 "    except socket.timeout:\n"
                 "        got += b' (still open)'\n"
                 "    s.close()\n"
                 "    print(got.hex())\n" % (connections, self.port))
        p = subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", sys.executable,
                            "-c", other], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        return [bytes.fromhex(line) for line in p.stdout.decode().split()]

    def test_another_users_connection_is_closed_unserved(self):
        d = self.start(self.config(), start="shell")
        self.assertEqual(self.as_nobody(20), [REFUSAL] * 20)
        # Every refusal was decided before its answer went out: one line says so, not twenty.
        refused = [line for line in d.log().splitlines() if "rfc2217 refused a connection of another user" in line]
        self.assertEqual(len(refused), 1, d.log()[-3000:])
        self.assertIn("uid=65534", refused[0])
        self.assertFalse(any(e.get("kind") == "lent" for e in self.journal()))
        # This user's own client still gets the port.
        s, _ = self.open_client()
        s.write(b"echo mine-$?\r")
        got = b""
        deadline = time.monotonic() + 10
        while b"mine-0" not in got and time.monotonic() < deadline:
            got += s.read(1)
        self.assertIn(b"mine-0", got)

    def test_a_connection_whose_owner_cannot_be_learned_is_refused_saying_so(self):
        d = self.start(self.config(), start="shell")
        # The client has connected and left before the daemon looks: its socket belongs to no
        # process any more. The daemon is stopped meanwhile, so the kernel alone takes the
        # connection, and the daemon meets it already closed.
        os.kill(d.proc.pid, signal.SIGSTOP)
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            s.close()
        finally:
            os.kill(d.proc.pid, signal.SIGCONT)
        said = "rfc2217 refused a connection whose owner could not be looked up"
        self.assertTrue(wait_for(lambda: said in d.log(), 20), d.log()[-3000:])
        line = [line for line in d.log().splitlines() if said in line][0]
        self.assertIn("error=the connecting socket is gone", line)
        self.assertNotIn("another user", d.log())
        self.assertFalse(any(e.get("kind") == "lent" for e in self.journal()))

    def test_an_ipv4_mapped_loopback_bind_checks_the_owner(self):
        d = self.start(self.config() + 'rfc2217_bind = "::ffff:127.0.0.1"\n', start="shell")
        self.assertEqual(self.as_nobody(1), [REFUSAL])
        self.assertNotIn("anyone who can reach that address", d.log())
        # This user's own client gets the port.
        s, _ = self.open_client()
        s.write(b"echo mapped-$?\r")
        got = b""
        deadline = time.monotonic() + 10
        while b"mapped-0" not in got and time.monotonic() < deadline:
            got += s.read(1)
        self.assertIn(b"mapped-0", got)

    def test_an_entry_without_a_lendable_port(self):
        # (An entry naming no configured port is refused with the configuration.)
        ghost = free_port()
        extra = '[ports.ghost]\nmatch = { serial = "NOPE" }\n'
        self.start(self.config(extra, {"board": self.port, "ghost": ghost}))
        # A port without its device: refused once the wait for the device gives up.
        got, took = raw_until_closed(ghost)
        self.assertEqual(got, REFUSAL)
        self.assertGreater(took, 1.3)
        self.assertLess(took, 5.0)

    def test_reload_that_moves_the_listener_ends_the_session_and_returns_the_port(self):
        d = self.start(self.config(), start="shell")
        s, _ = self.open_client()
        s.write(b"x")
        self.port = free_port()
        self.write_config(self.config())
        d.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: any(e.get("kind") == "returned" for e in self.journal()), 10))
        self.assertTrue(wait_for(lambda: not s._thread.is_alive(), 10))  # the server closed the connection
        s2, took = self.open_client()
        self.assertLess(took, 3.0)

    def test_remote_disabled_starts_no_listener(self):
        os.makedirs(self.home, exist_ok=True)
        open(os.path.join(self.home, "remote-disabled"), "w").close()
        self.start_board(start="shell")
        self.write_config(self.config())
        self.start_daemon()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=5)


if __name__ == "__main__":
    unittest.main()
