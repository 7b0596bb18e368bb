#!/usr/bin/env python3
"""End-to-end tests of `zarv daemon run`: the real program against a fake USB tree holding a
simulated board, spoken to by an independent frame client.

  ZARV_BIN=/path/to/zarv ZARV_TOOLS=/path/to/tools daemon_e2e.py DaemonE2E.test_name
"""
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frame_client import Closed, FrameClient  # noqa: E402

ZARV = os.environ.get("ZARV_BIN", "zarv")
TOOLS = os.environ.get("ZARV_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))

BOARD = dict(name="ttyUSB0", vid="0403", pid="6001", serial="ZB1", product="FT232R USB UART")

CONFIG = """# test board
[ports.board]
match = { serial = "ZB1" }
autostart = true
"""


def wait_for(pred, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class Daemon:
    def __init__(self, env, out_path):
        self.out_path = out_path
        self.out = open(out_path, "ab")
        self.proc = subprocess.Popen([ZARV, "daemon", "run"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.out)

    def log(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        return self.proc.returncode


class DaemonE2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zd", dir="/tmp")
        self.root = os.path.join(self.tmp, "usb")
        self.home = os.path.join(self.tmp, "h")
        self.daemons = []
        self.board = None
        subprocess.run([sys.executable, os.path.join(TOOLS, "fake_usb.py"), "init", self.root], check=True)
        self.env = dict(os.environ)
        self.env.update(ZARV_HOME=self.home, ZARV_SYSFS_ROOT=os.path.join(self.root, "sys"),
                        ZARV_DEV_ROOT=os.path.join(self.root, "dev"), ZARV_LOG="debug")
        self.human = os.path.join(self.home, "run/human/human.sock")
        self.agent = os.path.join(self.home, "run/agent/agent.sock")

    def tearDown(self):
        for d in self.daemons:
            d.stop(signal.SIGKILL if d.proc.poll() is None and False else signal.SIGTERM)
        if self.board and self.board.poll() is None:
            self.board.terminate()
            try:
                self.board.wait(10)
            except subprocess.TimeoutExpired:
                self.board.kill()
                self.board.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- fixtures -----------------------------------------------------------------------

    def start_board(self, *extra):
        args = [sys.executable, os.path.join(TOOLS, "board_sim.py"), "--fake-root", self.root,
                "--name", BOARD["name"], "--vid", BOARD["vid"], "--pid", BOARD["pid"], "--serial", BOARD["serial"],
                "--product", BOARD["product"], "--tick", "0.05", "--line-delay", "0",
                "--record", os.path.join(self.tmp, "rx"), *extra]
        self.board = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.board.stdout.readline().decode()
        self.assertTrue(line.startswith("PTY "), line)
        self.pty = line.split()[1]

    def write_config(self, text=CONFIG):
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "config.toml"), "w") as f:
            f.write(text)

    def start_daemon(self, wait=True):
        d = Daemon(self.env, os.path.join(self.tmp, "daemon-%d.out" % len(self.daemons)))
        self.daemons.append(d)
        if wait:
            ok = wait_for(lambda: "zarv daemon started" in d.log() or d.proc.poll() is not None, 20)
            self.assertTrue(ok and d.proc.poll() is None, d.log())
        return d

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
        subprocess.run([sys.executable, os.path.join(TOOLS, "fake_usb.py"), *args], check=True)

    # --- tests --------------------------------------------------------------------------

    def test_attach_streams_boot_output_and_input_reaches_board(self):
        self.start_board()
        self.write_config()
        d = self.start_daemon()
        c = FrameClient(self.human)
        self.addCleanup(c.close)
        w = c.hello("e2e")
        self.assertEqual(w, {"type": "welcome", "proto": 1, "version": "1.1.2", "pid": d.proc.pid})
        a = self.attach(c)
        self.assertEqual(a["port"]["name"], "board")
        self.assertEqual(a["from"], 0)
        boot = self.read_until(c, b"login:")
        self.assertIn(b"U-Boot", boot)
        c.send_data(b"root\r")
        self.read_until(c, b"# ")
        c.send_data(b"echo zarv-e2e-$?\r")
        self.read_until(c, b"zarv-e2e-0")
        rx = open(os.path.join(self.tmp, "rx"), "rb").read()
        self.assertIn(b"echo zarv-e2e-$?", rx)

        port_dir = os.path.join(self.home, "ports", "board")
        names = os.listdir(port_dir)
        self.assertIn("seg-00000000000000000000.raw", names)
        events = open(os.path.join(port_dir, "events.jsonl")).read()
        self.assertIn('"open"', events)

    def test_second_daemon_refused_and_private_modes(self):
        self.write_config()
        self.start_daemon()
        r = subprocess.run([ZARV, "daemon", "run"], env=self.env, capture_output=True, timeout=30,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr.decode(), "zarv: the zarv daemon is already running\n")
        for rel in ["", "ports", "run", "run/human", "run/agent"]:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.home, rel)).st_mode), 0o700, rel)
        for rel in ["daemon.lock", "run/human/human.sock", "run/agent/agent.sock"]:
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.home, rel)).st_mode), 0o600, rel)
        # The first daemon still answers.
        self.client()

    def test_regular_file_at_socket_path_refuses_start(self):
        self.write_config()
        os.makedirs(os.path.dirname(self.human))
        open(self.human, "w").close()
        r = subprocess.run([ZARV, "daemon", "run"], env=self.env, capture_output=True, timeout=30,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2)
        self.assertIn("zarv: socket path is not an owned socket\n", r.stderr.decode())

    def test_start_errors_name_the_file_and_the_step(self):
        # A start refused by a broken file says which file and what was being done with it.
        board = os.path.join(self.home, "ports", "board")
        elsewhere = os.path.join(self.tmp, "elsewhere")
        open(elsewhere, "w").close()
        loop = "Too many levels of symbolic links (os error 40)"
        journal = os.path.join(board, "events.jsonl")
        config = os.path.join(self.home, "config.toml")
        lock = os.path.join(self.home, "daemon.lock")
        cases = [
            ("linked journal", lambda: os.symlink(elsewhere, journal),
             "zarv: opening the journal of port board at %s: %s\n" % (journal, loop)),
            ("journal fifo", lambda: os.mkfifo(journal),
             "zarv: opening the journal of port board at %s: log entry is not a regular file\n" % journal),
            ("configuration directory", lambda: (os.remove(config), os.mkdir(config)),
             "zarv: reading the configuration file %s: log entry is not a regular file\n" % config),
            ("linked lock", lambda: os.symlink(elsewhere, lock),
             "zarv: taking the daemon lock %s: %s\n" % (lock, loop)),
        ]
        for what, spoil, expect in cases:
            with self.subTest(what):
                shutil.rmtree(self.home, ignore_errors=True)
                self.write_config()
                os.makedirs(board)
                spoil()
                r = subprocess.run([ZARV, "daemon", "run"], env=self.env, capture_output=True, timeout=30,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.decode().splitlines(keepends=True)[-1:], [expect])

    def test_stale_socket_replaced(self):
        self.write_config()
        os.makedirs(os.path.dirname(self.human))
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.human)
        s.close()
        self.start_daemon()
        self.client()

    def test_unplug_turns_absent_and_replug_reopens(self):
        self.start_board("--start", "shell")
        self.write_config()
        self.start_daemon()
        c = self.client()
        self.attach(c)
        self.wait_state(c, "open")
        self.fake_usb("unplug", self.root, "--name", BOARD["name"])
        t0 = time.monotonic()
        self.wait_state(c, "absent", timeout=5)
        self.assertLess(time.monotonic() - t0, 3.0)
        self.fake_usb("plug", self.root, "--name", BOARD["name"], "--vid", BOARD["vid"], "--pid", BOARD["pid"],
                      "--serial", BOARD["serial"], "--tty", self.pty)
        self.wait_state(c, "open", timeout=8)
        c.send_data(b"echo back-$?\r")
        self.read_until(c, b"back-0")

    def test_sighup_with_broken_file_keeps_configuration(self):
        self.start_board("--start", "shell")
        self.write_config()
        d = self.start_daemon()
        self.write_config("[ports.board\nmatch = ")
        d.proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: "config reload failed: " in d.log(), 10), d.log())
        c = self.client()
        ports = c.request({"type": "ports"})
        self.assertEqual([p["name"] for p in ports["ports"]], ["board"])
        self.attach(c)
        c.send_data(b"echo still-$?\r")
        self.read_until(c, b"still-0")

    def test_sighup_rename_moves_recording(self):
        self.start_board("--start", "shell")
        self.write_config()
        d = self.start_daemon()
        c = self.client()
        self.attach(c)
        c.send_data(b"echo first-$?\r")
        self.read_until(c, b"first-0")
        self.write_config(CONFIG.replace("[ports.board]", "[ports.bench]"))
        d.proc.send_signal(signal.SIGHUP)
        while True:
            m = c.recv_json(timeout=10)
            if m["type"] == "error":
                break
        self.assertEqual(m, {"type": "error", "message": "port was removed"})

        def renamed():
            p = c.request({"type": "ports"})
            return [x["name"] for x in p["ports"]] == ["bench"]
        self.assertTrue(wait_for(renamed, 10))
        self.assertFalse(os.path.exists(os.path.join(self.home, "ports", "board")))
        self.attach(c, "bench")
        got = self.read_until(c, b"first-0")
        self.assertIn(b"echo first-$?", got)
        c.send_data(b"echo second-$?\r")
        self.read_until(c, b"second-0")

    def test_adhoc_port_by_device_name_handed_to_a_new_configured_port(self):
        self.start_board("--start", "shell")
        self.write_config("")
        d = self.start_daemon()
        c = self.client()
        c.send_json({"type": "attach", "port": "nothing", "from": {"kind": "start"}, "read_only": False})
        self.assertEqual(c.recv_json(), {"type": "error",
                                         "message": "no port or serial device named `nothing` (see `zarv ls`)"})
        c.send_json({"type": "attach", "port": "@zarv:ttyUSB0", "from": {"kind": "start"}, "read_only": False})
        self.assertEqual(c.recv_json(), {"type": "error",
                                         "message": "No assigned port with that exact name is available."})

        def device_known():
            c.send_json({"type": "attach", "port": "/dev/ttyUSB0", "from": {"kind": "start"}, "read_only": False})
            m = c.recv_json()
            return m if m["type"] == "attached" else None
        a = wait_for(device_known, 10, step=0.3)
        self.assertTrue(a)
        self.assertEqual(a["port"]["name"], "ttyUSB0")
        self.assertFalse(a["port"]["configured"])
        c.send_data(b"echo adhoc-$?\r")
        self.read_until(c, b"adhoc-0")
        # A second console reaches the same port by its bare name.
        c2 = self.client()
        self.assertEqual(self.attach(c2, "ttyUSB0")["port"]["clients"], 2)
        c2.close()

        self.write_config(CONFIG)
        d.proc.send_signal(signal.SIGHUP)

        def handed_over():
            h = self.client()
            names = [(x["name"], x["configured"]) for x in h.request({"type": "ports"})["ports"]]
            h.close()
            return names == [("board", True)]
        self.assertTrue(wait_for(handed_over, 10, step=0.2))
        self.assertFalse(os.path.exists(os.path.join(self.home, "ports", "ttyUSB0")))
        h = self.client()
        self.attach(h, "board")
        self.read_until(h, b"adhoc-0")

    def test_configuration_requests_edit_the_file_and_reload(self):
        self.write_config()
        self.start_daemon()
        c = self.client()
        cfg = c.request({"type": "get_config"})
        self.assertEqual(cfg["type"], "config", cfg)
        self.assertEqual([p["name"] for p in cfg["ports"]], ["board"])
        self.assertEqual(c.request({"type": "remove_port", "name": "board"}), {"type": "ok"})
        self.assertEqual(c.request({"type": "ports"})["ports"], [])
        with open(os.path.join(self.home, "config.toml")) as f:
            text = f.read()
        self.assertIn("# test board", text)
        self.assertNotIn("[ports.board]", text)
        self.assertEqual(c.request({"type": "reload"}), {"type": "ok"})

    def test_sigterm_removes_sockets_and_keeps_lock(self):
        self.write_config()
        d = self.start_daemon()
        c = self.client()
        self.assertEqual(d.stop(signal.SIGTERM), 0)
        self.assertIn("stopping", d.log())
        self.assertFalse(os.path.exists(self.human))
        self.assertFalse(os.path.exists(self.agent))
        self.assertTrue(os.path.exists(os.path.join(self.home, "daemon.lock")))
        self.assertTrue(c.is_closed(1))
        # The lock is free again: a new daemon starts at once.
        self.start_daemon()
        self.client()

    def test_257th_connection_closed_and_agent_socket_unaffected(self):
        self.write_config()
        self.start_daemon()
        held = []
        try:
            for _ in range(256):
                held.append(FrameClient(self.human))
            # Every one of them is admitted: the last still gets its welcome.
            self.assertEqual(held[-1].hello()["type"], "welcome")
            extra = FrameClient(self.human)
            held.append(extra)
            self.assertTrue(extra.is_closed(3))
            self.client(self.agent, hello="bot")
        finally:
            for h in held:
                h.close()

    def test_silent_client_dropped_after_10s(self):
        self.write_config()
        self.start_daemon()
        c = FrameClient(self.human, timeout=30)
        self.addCleanup(c.close)
        t0 = time.monotonic()
        self.assertTrue(c.is_closed(20))
        self.assertGreater(time.monotonic() - t0, 9.0, self.daemons[0].log())

    def test_handshake_refusals(self):
        self.write_config()
        self.start_daemon()
        c = FrameClient(self.human)
        self.addCleanup(c.close)
        c.send_json({"type": "ports"})
        self.assertTrue(c.is_closed(3))
        c = FrameClient(self.human)
        self.addCleanup(c.close)
        c.send_json({"type": "hello", "proto": 2, "client": "x"})
        self.assertEqual(c.recv_json(), {"type": "error",
                                         "message": "protocol 2 not supported (daemon speaks 1); restart the daemon"})
        self.assertTrue(c.is_closed(3))
        for name in ["", "a\tb", "x" * 257]:
            c = FrameClient(self.agent)
            self.addCleanup(c.close)
            c.send_json({"type": "hello", "proto": 1, "client": name})
            self.assertEqual(c.recv_json(), {"type": "error", "message": "invalid agent name"})
        self.client(self.agent, hello="x" * 256)
        h = self.client(hello="me@laptop")
        self.assertEqual(h.request({"type": "hello", "proto": 1, "client": "again"}),
                         {"type": "error", "message": "already said hello"})
        self.assertEqual(h.request({"type": "request_floor", "port": "board", "reason": "x", "seconds": 60})["message"],
                         "that's for agents; humans have the keyboard")
        self.assertEqual(h.request({"type": "get_remote"})["message"], "remote access is managed at the machine itself")

    def test_agent_attach_refused_then_reads_go_on(self):
        self.write_config()
        self.start_daemon()
        c = self.client(self.agent, hello="bot")
        c.send_json({"type": "attach", "port": "board", "from": {"kind": "start"}, "read_only": False})
        self.assertEqual(c.recv_json(), {"type": "error",
                                         "message": "not available on the agent socket — that's for the human"})
        self.assertEqual([p["name"] for p in c.request({"type": "ports"})["ports"]], ["board"])

    def flood(self, c, kind, count):
        """Sends `count` requests from a thread without waiting for replies."""
        import json as _j
        import struct as _s
        import threading
        body = _j.dumps({"type": kind}).encode()
        burst = (_s.pack(">IB", len(body) + 1, 0) + body) * count

        def send():
            try:
                c.sock.sendall(burst)
            except OSError:
                pass
        t = threading.Thread(target=send, daemon=True)
        t.start()
        self.addCleanup(t.join, 5)
        return t

    def test_agent_that_overfills_its_queue_is_cut_off_human_is_slowed(self):
        self.write_config()
        self.start_daemon()
        count = 3000
        a = self.client(self.agent, hello="bot")
        a.sock.settimeout(None)
        self.flood(a, "ports", count)
        time.sleep(1.0)  # replies pile up unread: the daemon's writes stall, its queue fills
        answered = 0
        try:
            while True:
                self.assertEqual(a.recv_json(timeout=10)["type"], "ports")
                answered += 1
        except Closed:
            pass
        self.assertLess(answered, count)

        h = self.client()
        self.flood(h, "ports", count)
        time.sleep(1.0)
        for _ in range(count):
            self.assertEqual(h.recv_json(timeout=10)["type"], "ports")

if __name__ == "__main__":
    unittest.main()
