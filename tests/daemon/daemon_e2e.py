#!/usr/bin/env python3
"""End-to-end tests of `zarv daemon run`: the real program against a fake USB tree holding a
simulated board, spoken to by an independent frame client.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools daemon_e2e.py DaemonE2E.test_name
"""
import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import time
import unittest

from e2e_support import (AGENTS, BOARD, CONFIG, ORDINARY_USER, SPARE, START_TIMEOUT, ZARV, Board, Daemon, DaemonCase,
                         FrameClient, wait_for)


class DaemonE2E(DaemonCase):
    def start_second_board(self, name, serial, **options):
        b = Board(self.root, name=name, serial=serial, **options)
        self.addCleanup(b.stop)
        return b.proc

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

    def test_a_removed_lock_file_leaves_the_sockets_to_the_running_daemon(self):
        # Without daemon.lock a second daemon takes a fresh lock: the sockets still belong to the
        # daemon serving them.
        self.write_config()
        first = self.start_daemon()
        os.remove(os.path.join(self.home, "daemon.lock"))
        r = subprocess.run([ZARV, "daemon", "run"], env=self.env, capture_output=True, timeout=30,
                           stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stderr.decode()), (0, "zarv: the zarv daemon is already running\n"))
        for sock in (self.human, self.agent):
            c = FrameClient(sock)
            self.addCleanup(c.close)
            self.assertEqual(c.hello("e2e")["pid"], first.proc.pid)

    def test_regular_file_at_socket_path_refuses_start(self):
        self.write_config()
        os.makedirs(os.path.dirname(self.human))
        open(self.human, "w").close()
        r = subprocess.run([ZARV, "daemon", "run"], env=self.env, capture_output=True, timeout=30,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 2)
        self.assertIn("zarv: socket path is not an owned socket\n", r.stderr.decode())

    def test_failed_start_stops_what_it_started(self):
        # A start that fails after a port has started ends the process with the one error line,
        # leaves no socket behind, and a following start on the same directory works.
        two = CONFIG + """
[ports.second]
match = { serial = "ZB2" }
autostart = true
"""
        self.write_config(two)
        # (A port's odd recording directory no longer fails the start: that port alone stops
        # recording, which ls_e2e checks.)
        missing_dev = dict(self.env, ZARV_DEV_ROOT=os.path.join(self.tmp, "no-dev"))
        cases = [
            ("the device watch cannot start", missing_dev, "cannot watch"),
        ]
        for what, env, needle in cases:
            with self.subTest(what):
                # Before the fix the process never ended: the time-out is the failure.
                r = subprocess.run([ZARV, "daemon", "run"], env=env, capture_output=True, timeout=60,
                                   stdin=subprocess.DEVNULL)
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 2, err)
                lines = [l for l in err.splitlines() if l.startswith("zarv: ")]
                self.assertEqual(len(lines), 1, err)
                self.assertIn(needle, lines[0])
                for sock in (self.human, self.agent):
                    self.assertFalse(os.path.lexists(sock), sock)
        self.write_config()
        self.start_daemon()
        self.client()

    def test_start_errors_name_the_file_and_the_step(self):
        # A start refused by a broken file says which file and what was being done with it.
        board = os.path.join(self.home, "ports", "board")
        elsewhere = os.path.join(self.tmp, "elsewhere")
        open(elsewhere, "w").close()
        config = os.path.join(self.home, "config.toml")
        lock = os.path.join(self.home, "daemon.lock")
        unusable_lock = ("zarv: daemon lock must be an owned regular file: %s %s; remove it (with no daemon running) "
                         "and start again\n")
        cases = [
            ("configuration directory", lambda: (os.remove(config), os.mkdir(config)),
             "zarv: the configuration file %s is a directory; it must be a regular file\n" % config),
            ("linked lock", lambda: os.symlink(elsewhere, lock), unusable_lock % (lock, "is a symbolic link")),
            # A copy of the state directory made with `cp -al` shares it.
            ("hard-linked lock", lambda: (open(lock, "w").close(), os.link(lock, os.path.join(self.tmp, "copy.lock"))),
             unusable_lock % (lock, "has 2 hard links")),
            ("lock directory", lambda: os.mkdir(lock), unusable_lock % (lock, "is not a regular file")),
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

    def test_odd_entries_named_like_segment_files_are_passed_over(self):
        # A FIFO, a directory and a link given the names of a recording's files: the daemon
        # starts, records past them and says so; `zarv log` reads the recording.
        board = os.path.join(self.home, "ports", "board")
        os.makedirs(board, mode=0o700)
        odd = {
            "seg-00000000000000000000.raw": lambda p: os.mkfifo(p),  # where the writer would begin
            "seg-00000000000000000001.idx": lambda p: os.mkdir(p),
            "seg-00000000000000009000.raw": lambda p: os.symlink(os.path.join(self.tmp, "elsewhere"), p),
        }
        for name, make in odd.items():
            make(os.path.join(board, name))
        self.start_board()
        self.write_config()
        d = self.start_daemon()
        c = self.client()
        self.attach(c)
        self.read_until(c, b"login:")
        for name in odd:
            self.assertIn("skipping %s: named like a recording file, but not a regular file" %
                          os.path.join(board, name), d.log())
            self.assertFalse(stat.S_ISREG(os.lstat(os.path.join(board, name)).st_mode), name)
        self.assertIsNone(d.proc.poll())
        for args in (["log", "board", "--since", "start"], ["log", "--all", "--since", "start"]):
            r = subprocess.run([ZARV, *args], env=self.env, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"U-Boot", r.stdout, args)
            self.assertNotIn(b"skipping", r.stdout, args)
            self.assertIn(b"named like a recording file, but not a regular file", r.stderr, args)

    def test_odd_journal_or_shared_newest_segment_leaves_the_port_recording(self):
        # What a copy of the state directory made with `cp -al` shares (the newest segment, the
        # journal), or a journal replaced by a link or a FIFO: the daemon starts and leaves the
        # file as it is, the port goes on in a fresh one and says once which file and why, and
        # readers still show the old recording where it is safe to read.
        board = os.path.join(self.home, "ports", "board")
        segment = os.path.join(board, "seg-00000000000000000000.raw")
        index = os.path.join(board, "seg-00000000000000000000.idx")
        journal = os.path.join(board, "events.jsonl")
        fresh_segment = os.path.join(board, "seg-00000000000000000016.raw")  # at the head
        fresh_journal = os.path.join(board, "events-1.jsonl")
        copy = os.path.join(self.tmp, "copy")
        elsewhere = os.path.join(self.tmp, "elsewhere")
        before = b"before the copy\n"
        event = b'{"t":1700000000000000000,"cursor":0,"kind":"note","detail":"journaled before"}\n'

        def share(*paths):
            for p in paths:
                os.link(p, os.path.join(copy, os.path.basename(p)))

        def replace(make):
            os.remove(journal)
            make(journal)

        cases = [
            # what, spoil, the file left as it is, why, the fresh file, whether the old journal is read
            ("newest segment shared", lambda: share(segment, index), segment, "has 2 hard links", fresh_segment, True),
            ("journal shared", lambda: share(journal), journal, "has 2 hard links", fresh_journal, True),
            ("journal symlink", lambda: replace(lambda p: os.symlink(elsewhere, p)), journal, "is a symbolic link",
             fresh_journal, False),
            ("journal fifo", lambda: replace(os.mkfifo), journal, "is not a regular file", fresh_journal, False),
        ]
        self.write_config()
        for what, spoil, left, why, fresh, old_events in cases:
            with self.subTest(what):
                shutil.rmtree(os.path.join(self.home, "ports"), ignore_errors=True)
                shutil.rmtree(copy, ignore_errors=True)
                os.makedirs(board, mode=0o700)
                os.makedirs(copy)
                for path, data in ((segment, before), (index, b""), (journal, event)):
                    with open(path, "wb") as f:
                        f.write(data)
                spoil()
                kind = os.lstat(left).st_mode
                b = self.start_board(wait_open=True)
                d = self.start_daemon()
                c = self.client()
                self.attach(c)
                self.read_until(c, b"login:")
                c.close()

                with open(fresh, "rb") as f:
                    self.assertIn(b"login:" if fresh == fresh_segment else b'"open"', f.read())
                self.assertEqual(os.lstat(left).st_mode, kind)
                if stat.S_ISREG(kind):
                    self.assertEqual(os.lstat(left).st_nlink, 2)
                    with open(left, "rb") as f:
                        self.assertEqual(f.read(), before if left == segment else event)
                self.assertFalse(os.path.lexists(elsewhere))
                self.assertEqual(d.log().count("%s %s: " % (left, why)), 1, d.log())

                r = subprocess.run([ZARV, "log", "board", "--since", "start", "--events"], env=self.env,
                                   capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(before, r.stdout)
                self.assertIn(b"U-Boot", r.stdout)
                self.assertIn(b" open ", r.stdout)
                self.assertEqual(b"journaled before" in r.stdout, old_events, r.stdout)
                d.stop()
                b.stop()

    def test_start_takes_the_hard_file_limit_and_removes_stale_temporaries(self):
        import resource
        os.makedirs(os.path.join(self.home, "skills", "s"), mode=0o700)
        old = time.time() - 3600
        stale = [os.path.join(self.home, ".zarv-AbC123"), os.path.join(self.home, "skills", "s", ".zarv-x1y2z3")]
        kept = [os.path.join(self.home, ".zarv-young1"), os.path.join(self.home, "notes.zarv-AbC123")]
        for p in stale + kept:
            open(p, "w").close()
        for p in stale + kept[1:]:
            os.utime(p, (old, old))
        self.write_config()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        low = min(256, hard)
        d = Daemon(self.env, os.path.join(self.tmp, "daemon-limit.out"),
                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard)))
        self.daemons.append(d)
        self.addCleanup(d.stop)
        self.assertTrue(d.started(), d.log())
        with open("/proc/%d/limits" % d.proc.pid) as f:
            line = [l for l in f if l.startswith("Max open files")][0].split()
        self.assertEqual((line[3], line[4]), (str(hard), str(hard)), line)
        for p in stale:
            self.assertFalse(os.path.exists(p), p)
        for p in kept:
            self.assertTrue(os.path.exists(p), p)
        self.assertIn("removed 2 temporary files left by interrupted writes", d.log())

    def test_stale_socket_replaced(self):
        self.write_config()
        os.makedirs(os.path.dirname(self.human))
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.human)
        s.close()
        self.start_daemon()
        self.client()

    def test_unplug_turns_absent_and_replug_reopens(self):
        self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        c = self.client()
        self.attach(c)
        self.wait_state(c, "open")
        self.fake_usb("unplug", self.root, "--name", BOARD["name"])
        self.wait_state(c, "absent", timeout=30)
        self.fake_usb("plug", self.root, "--name", BOARD["name"], "--vid", BOARD["vid"], "--pid", BOARD["pid"],
                      "--serial", BOARD["serial"], "--tty", self.pty)
        self.wait_state(c, "open", timeout=30)
        c.send_data(b"echo back-$?\r")
        self.read_until(c, b"back-0")

    def test_sighup_with_broken_file_keeps_configuration(self):
        self.start_board(start="shell")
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

    def test_signal_as_soon_as_the_socket_appears(self):
        # A supervisor (or a script) may reload the daemon the moment its socket exists; the
        # signal must reach the daemon's handler, not the default action that kills it.
        self.start_board(start="shell")
        self.write_config()
        d = self.start_daemon(wait=False)
        self.assertTrue(wait_for(lambda: os.path.exists(self.human) or d.proc.poll() is not None, 20, step=0.0005))
        d.proc.send_signal(signal.SIGHUP)
        self.assertTrue(d.started(), d.log())
        time.sleep(0.2)
        self.assertIsNone(d.proc.poll(), d.log())
        ports = self.client().request({"type": "ports"})
        self.assertEqual([p["name"] for p in ports["ports"]], ["board"])
        self.assertEqual(d.stop(), 0, d.log())
        self.assertFalse(os.path.exists(self.human))

    def test_sighup_rename_moves_recording(self):
        self.start_board(start="shell")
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
        self.start_board(start="shell")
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

    def test_concurrent_binds_of_one_device_let_one_through(self):
        self.start_board()
        self.write_config("")
        self.start_daemon()
        clients = [self.client() for _ in range(6)]
        self.assertTrue(wait_for(lambda: any(d["name"].endswith("/ttyUSB0") for d in
                                             clients[0].request({"type": "devices", "holders": False})["devices"]), 10))
        names = ["p%d" % i for i in range(len(clients))]
        for c, name in zip(clients, names):
            c.send_json({"type": "set_port", "name": name, "bind": "ttyUSB0", "fields": {"autostart": False,
                                                                                        "redact": []}})
        replies = [c.recv_json(timeout=30) for c in clients]
        winners = [n for n, r in zip(names, replies) if r == {"type": "ok"}]
        self.assertEqual(len(winners), 1, replies)
        for r in replies:
            if r["type"] != "ok":
                self.assertRegex(r["message"], r"ttyUSB0 is already configured as `%s`$" % winners[0])
        self.assertEqual([p["name"] for p in clients[0].request({"type": "get_config"})["ports"]], winners)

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
        d = self.use_shared_daemon()
        c = FrameClient(self.human, timeout=30)
        self.addCleanup(c.close)
        t0 = time.monotonic()
        self.assertTrue(c.is_closed(20))
        self.assertGreater(time.monotonic() - t0, 9.0, d.log())

    def test_client_stalled_in_a_frame_is_dropped(self):
        # A frame once started must be whole within the limit (1 s here): a client that
        # announces a large frame and stops sending ends its session, the others go on.
        self.env["ZARV_FRAME_LIMIT"] = "1"
        self.write_config()
        self.start_daemon()
        for path in (self.human, self.agent):
            c = self.client(path)
            c.sock.sendall(struct.pack(">I", 1 << 20) + b"\x00{")
            self.assertTrue(c.is_closed(15), self.daemons[0].log())
        self.assertIn("frame not completed within 1 s", self.daemons[0].log())
        c = self.client()
        self.assertEqual(c.request({"type": "ports"})["type"], "ports")

    def test_handshake_refusals(self):
        self.use_shared_daemon()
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
        # A name that hides or reorders characters would disguise NAME#PID on every approval, and
        # so would any other character an approval marks: right-to-left letters move the #PID,
        # look-alikes and other blanks pass for another name.
        for name in ["", "a\tb", "x" * 257, "k\u202eedualc", "k\u200b\u200dx", "\u05d0\u05d1", "k \u05d0",
                     "cl\u0430ude", "claude\u00a0", "k\u2800", "k\ufe0f", "\u02bak\u02ba", "caf\u00e9", "k\u3000x"]:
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
        self.use_shared_daemon()
        c = self.client(self.agent, hello="bot")
        c.send_json({"type": "attach", "port": "board", "from": {"kind": "start"}, "read_only": False})
        self.assertEqual(c.recv_json(), {"type": "error",
                                         "message": "not available on the agent socket — that's for the human"})
        self.assertEqual([p["name"] for p in c.request({"type": "ports"})["ports"]], ["board"])

    def pipeline(self, c, first_ms, count):
        """Sends, in one write, a `wait` that runs for `first_ms` and then `count` `ports`
        requests behind it: while the wait runs the session takes no frame, so they queue."""
        def frame(obj):
            body = json.dumps(obj).encode()
            return struct.pack(">IB", len(body) + 1, 0) + body
        first = {"type": "wait", "port": "board", "pattern": "never", "since": {"kind": "head"},
                 "timeout_ms": first_ms, "max_bytes": 1000}
        c.sock.sendall(frame(first) + frame({"type": "ports"}) * count)

    def test_agent_that_overfills_its_queue_is_cut_off_human_is_slowed(self):
        self.write_config()
        self.start_daemon()
        # Ten requests behind one that is still running overfill the queue of 8: the agent is
        # cut off, its running wait abandoned, nothing answered. The wait's own limit is far
        # beyond the deadline, so only the cut-off can close the connection in time.
        a = self.client(self.agent, hello="bot")
        self.pipeline(a, 120000, 10)
        self.assertTrue(a.is_closed(timeout=30))

        # A person doing the same is only slowed down: every request is answered, in order.
        h = self.client()
        self.pipeline(h, 300, 50)
        r = h.recv_json(timeout=60)
        self.assertEqual((r["type"], r["matched"]), ("waited", False), r)
        for _ in range(50):
            self.assertEqual(h.recv_json(timeout=60)["type"], "ports")

    # --- log reads ----------------------------------------------------------------------

    def shell(self, c, command, needle):
        """Types a command on an attached console and waits for `needle` in the output."""
        c.send_data(command.encode() + b"\r")
        self.read_until(c, needle.encode())

    def read_all(self, a, port, max_bytes):
        """Pages through a port's log with `read` from the start; returns the pages."""
        pages = []
        since = {"kind": "start"}
        while True:
            r = a.request({"type": "read", "port": port, "since": since, "max_bytes": max_bytes, "ts": False})
            self.assertEqual(r["type"], "text", r)
            pages.append(r)
            if r["next"] >= r["head"]:
                return pages
            self.assertGreater(r["next"], r["from"] if r["lines"] else -1, r)
            since = {"kind": "cursor", "value": r["next"]}

    def test_read_pages_rebuild_the_log_and_search_gives_context(self):
        self.start_board()
        self.write_config()
        self.start_daemon()
        h = self.client()
        self.attach(h)
        self.read_until(h, b"login:")
        h.send_data(b"root\r")
        self.read_until(h, b"# ")
        self.shell(h, "echo marker-$?", "marker-0")
        a = self.client(self.agent, hello="bot")

        whole = a.request({"type": "read", "port": "board", "since": {"kind": "start"}, "max_bytes": 131072,
                           "ts": False})
        self.assertEqual(whole["type"], "text", whole)
        self.assertEqual(whole["next"], whole["head"])
        self.assertIn("marker-0\n", whole["text"])
        self.assertIn("Booting Linux on physical CPU 0x0\n", whole["text"])
        # Small pages, each starting where the last one ended, add up to the same text.
        pages = self.read_all(a, "board", 10)
        self.assertGreater(len(pages), 5)
        for before, after in zip(pages, pages[1:]):
            self.assertEqual(after["from"], before["next"])
            self.assertLessEqual(len(before["text"].encode()), 256)
        self.assertEqual("".join(p["text"] for p in pages), whole["text"])
        self.assertEqual(sum(p["lines"] for p in pages), whole["lines"])
        # The same newest lines through tail, with the older ones counted as left out.
        t = a.request({"type": "tail", "port": "board", "lines": 3, "max_bytes": 131072, "ts": False})
        lines = whole["text"].splitlines(keepends=True)
        self.assertEqual(t["text"], "".join(lines[-3:]))
        self.assertEqual((t["next"], t["head"]), (whole["head"], whole["head"]))
        t0 = a.request({"type": "tail", "port": "board", "lines": 0, "max_bytes": 1000, "ts": False})
        self.assertEqual((t0["text"], t0["lines"], t0["from"], t0["next"]), ("", 0, t0["head"], t0["head"]))
        small = a.request({"type": "tail", "port": "board", "lines": 10000, "max_bytes": 10, "ts": True})
        self.assertLessEqual(len(small["text"].encode()), 256 + 200)
        self.assertTrue(small["omitted"]["lines"] > 0, small)
        self.assertTrue(small["text"].startswith("[… "), small["text"])

        # search: the match with its neighbours, as read shows them.
        full = whole["text"].split("\n")
        i = next(k for k, l in enumerate(full) if "Creating 4 MTD partitions" in l)
        m = a.request({"type": "search", "port": "board", "pattern": "Creating \\d MTD", "since": {"kind": "start"},
                       "limit": 5, "context": 2})
        self.assertEqual(m["type"], "matches", m)
        self.assertFalse(m["truncated"])
        self.assertEqual(len(m["matches"]), 1)
        hit = m["matches"][0]
        self.assertEqual((hit["line"], hit["before"], hit["after"]), (full[i], full[i - 2:i], full[i + 1:i + 3]))
        self.assertRegex(hit["time"], r"^\d\d:\d\d:\d\d\.\d\d\d$")
        self.assertGreater(hit["time_ms"], 1_600_000_000_000)
        self.assertEqual((m["from"], m["head"]), (0, whole["head"]))
        # Limits: at least one, at most 100 newest (oldest first); context at most 10.
        one = a.request({"type": "search", "port": "board", "pattern": ":", "since": {"kind": "start"}, "limit": 0,
                         "context": 50})
        self.assertEqual(len(one["matches"]), 1)
        self.assertTrue(one["truncated"])
        self.assertLessEqual(len(one["matches"][0]["before"]), 10)
        many = a.request({"type": "search", "port": "board", "pattern": ".", "since": {"kind": "start"},
                          "limit": 500, "context": 0})
        self.assertEqual(len(many["matches"]), min(100, len([l for l in full if l])))
        cursors = [x["cursor"] for x in many["matches"]]
        self.assertEqual(cursors, sorted(cursors))
        for pattern, message in [("(", "bad pattern: "), ("x" * 8193, "pattern exceeds 8192 bytes")]:
            r = a.request({"type": "search", "port": "board", "pattern": pattern, "since": {"kind": "start"},
                           "limit": 1, "context": 0})
            self.assertEqual(r["type"], "error")
            self.assertTrue(r["message"].startswith(message), r)
        r = a.request({"type": "tail", "port": "nothing", "lines": 1, "max_bytes": 1, "ts": False})
        self.assertEqual(r, {"type": "error", "message": "no port `nothing`; ports: board"})

    def test_wait_wakes_for_a_prompt_without_newline(self):
        self.start_board(start="shell")
        self.write_config()
        d = self.start_daemon()
        h = self.client()
        self.attach(h)
        self.shell(h, "echo up-$?", "up-0")
        a = self.client(self.agent, hello="bot")
        # Nothing comes: the wait gives up at its time limit with what it saw.
        t0 = time.monotonic()
        r = a.request({"type": "wait", "port": "board", "pattern": "never", "since": {"kind": "tail_lines", "value": 2},
                       "timeout_ms": 300, "max_bytes": 1000}, timeout=10)
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)
        self.assertEqual(r["type"], "waited", r)
        self.assertFalse(r["matched"])
        self.assertEqual((r["line"], r["at"]), (None, None))
        self.assertIn("up-0", r["text"])

        # The prompt is printed 2 s after the request, without a newline; the echoed command
        # line spells it differently, so only the output can match.
        a.send_json({"type": "wait", "port": "board", "pattern": "ready-now:", "since": {"kind": "head"},
                     "timeout_ms": 20000, "max_bytes": 4096})
        time.sleep(0.2)
        t0 = time.monotonic()
        h.send_data(b"sleep 2; echo -n rea''dy-now:\r")
        r = a.recv_json(timeout=20)
        waited = time.monotonic() - t0
        self.assertEqual(r["type"], "waited", r)
        self.assertTrue(r["matched"], r)
        self.assertTrue(r["line"].startswith("ready-now:"), r)
        self.assertGreater(waited, 1.5)
        self.assertLess(waited, 10)
        self.assertIn("rea''dy-now:", r["text"])
        self.assertTrue(r["text"].endswith(r["line"]), r)
        self.assertGreater(r["next"], r["at"])

        # A wait whose port goes away while it runs.
        a.send_json({"type": "wait", "port": "board", "pattern": "never", "since": {"kind": "head"},
                     "timeout_ms": 20000, "max_bytes": 4096})
        time.sleep(0.3)
        self.write_config("")
        d.proc.send_signal(signal.SIGHUP)
        self.assertEqual(a.recv_json(timeout=15), {"type": "error", "message": "port was removed"})

    def test_reads_of_a_long_log_stay_within_their_windows(self):
        # 2.3 MB of output, in pieces that a slow reader takes in well within the simulator's
        # patience.
        lines = ["line %06d %s" % (i, "y" * 90) for i in range(22000)]
        script = os.path.join(self.tmp, "long.json")
        with open(script, "w") as f:
            steps = [{"sleep": 0.5}]
            for k in range(0, len(lines), 200):
                steps += [{"send": "\r\n".join(lines[k:k + 200]) + "\r\n"}, {"sleep": 0.01}]
            json.dump(steps, f)
        self.start_board(wait_open=True, script=script)
        self.write_config()
        self.start_daemon()
        a = self.client(self.agent, hello="bot")

        def tail():
            return a.request({"type": "tail", "port": "board", "lines": 10000, "max_bytes": 131072, "ts": False})
        t = wait_for(lambda: (lambda t: t if t["text"].endswith("line 021999 " + "y" * 90 + "\n") else None)(tail()),
                     40, step=0.5)
        self.assertTrue(t)
        self.assertGreater(t["head"], 2097152 + 65536)
        # The newest lines within the budget, of the newest 2 MiB.
        marker, kept = t["text"].split("\n", 1)
        self.assertTrue(marker.startswith("[… %d lines omitted" % t["omitted"]["lines"]), marker)
        self.assertTrue(131072 - 200 < len(kept.encode()) <= 131072, len(kept))
        self.assertEqual(t["lines"], kept.count("\n"))
        self.assertEqual(t["omitted"]["lines"] + t["lines"], 10000)
        r = a.request({"type": "wait", "port": "board", "pattern": "x", "since": {"kind": "start"},
                       "timeout_ms": 5000, "max_bytes": 1000})
        self.assertEqual(r, {"type": "error",
                             "message": "wait history exceeds 2 MiB; read it in pages or wait from a newer cursor"})
        r = a.request({"type": "wait", "port": "board", "pattern": "never", "since": {"kind": "tail_lines", "value": 50},
                       "timeout_ms": 100, "max_bytes": 1000})
        self.assertEqual((r["type"], r["matched"]), ("waited", False), r)
        # Both ends of what it saw, the middle left out.
        self.assertTrue(r["text"].startswith("line 021950 "), r["text"][:100])
        self.assertTrue(r["text"].endswith("line 021999 " + "y" * 90 + "\n"), r["text"][-100:])
        self.assertEqual(r["omitted"]["lines"], 50 - r["text"].count("\n") + 1)
        self.assertEqual(r["next"], t["head"])

    def test_timeline_over_two_boards_and_over_none(self):
        self.start_board(start="shell")
        self.start_second_board("ttyUSB1", "ZB2", start="shell", hostname="other")
        self.write_config(CONFIG + '[ports.bench]\nmatch = { serial = "ZB2" }\nautostart = true\n')
        self.start_daemon()
        h1, h2 = self.client(), self.client()
        self.attach(h1, "board")
        self.attach(h2, "bench")
        self.shell(h1, "echo one-$?", "one-0")
        time.sleep(0.05)
        self.shell(h2, "echo two-$?", "two-0")
        time.sleep(0.05)
        self.shell(h1, "echo three-$?", "three-0")
        a = self.client(self.agent, hello="bot")
        t = a.request({"type": "timeline", "ports": [], "since": {"kind": "start"}, "grep": "^(one|two|three)-0",
                       "max_bytes": 4096})
        self.assertEqual(t["type"], "timeline", t)
        rows = t["text"].splitlines()
        self.assertEqual([r[13:] for r in rows], ["board │ one-0", "bench │ two-0", "board │ three-0"], t)
        for r in rows:
            self.assertRegex(r, r"^\d\d:\d\d:\d\d\.\d\d\d ")
        self.assertEqual((t["lines"], t["omitted"]), (3, 0))
        # Named twice counts once; names are padded to the longest.
        t = a.request({"type": "timeline", "ports": ["board", "board"], "since": {"kind": "start"},
                       "grep": "three-0$", "max_bytes": 4096})
        self.assertEqual([r[13:] for r in t["text"].splitlines()], ["board │ three-0"])
        self.assertEqual(a.request({"type": "timeline", "ports": ["board", "nothing"], "since": {"kind": "start"},
                                    "max_bytes": 4096}),
                         {"type": "error", "message": "no port `nothing`; ports: bench, board"})
        t = a.request({"type": "timeline", "ports": [], "since": {"kind": "start"}, "max_bytes": 300})
        self.assertTrue(t["text"].startswith("[… %d earlier lines omitted …]\n" % t["omitted"]), t)
        self.assertGreater(t["omitted"], 0)

        # A daemon without ports answers with an empty timeline.
        self.write_config("")
        self.assertEqual(h1.request({"type": "reload"}), {"type": "ok"})
        for c in (a, h1):
            while True:
                r = c.request({"type": "timeline", "ports": [], "since": {"kind": "start"}, "max_bytes": 4096})
                if r["type"] != "error":
                    break
            self.assertEqual(r, {"type": "timeline", "text": "", "lines": 0, "omitted": 0})

    def test_timeline_takes_at_most_32_ports(self):
        names = ["p%02d" % i for i in range(33)]
        self.write_config("".join('[ports.%s]\nmatch = { serial = "S%s" }\n' % (n, n) for n in names))
        # 33 recordings to open: the start is given longer than usual.
        d = self.start_daemon(wait=False)
        self.assertTrue(d.started(max(60, START_TIMEOUT)), d.log())
        a = self.client(self.agent, hello="bot")
        too_many = {"type": "error", "message": "timeline accepts at most 32 ports at once"}
        for ports in ([], names, names + names[:3]):
            self.assertEqual(a.request({"type": "timeline", "ports": ports, "since": {"kind": "start"},
                                        "max_bytes": 4096}), too_many)
        r = a.request({"type": "timeline", "ports": names[:32] + names[:5], "since": {"kind": "start"},
                       "max_bytes": 4096})
        self.assertEqual(r, {"type": "timeline", "text": "", "lines": 0, "omitted": 0})

    def test_agent_patterns_cannot_find_redacted_text(self):
        self.start_board(start="shell")
        self.write_config(CONFIG + 'redact = ["password: \\\\S+"]\n')
        self.start_daemon()
        h = self.client()
        self.attach(h)
        self.shell(h, "echo password: hunter2; echo done-$?", "done-0")
        a = self.client(self.agent, hello="bot")

        def search(c, pattern):
            r = c.request({"type": "search", "port": "board", "pattern": pattern, "since": {"kind": "start"},
                           "limit": 10, "context": 1})
            self.assertEqual(r["type"], "matches", r)
            return r["matches"]
        # A person's search sees the recorded text; an agent's probe finds nothing.
        self.assertTrue(any(m["line"] == "password: hunter2" for m in search(h, "password: h")))
        for probe in ["password: h", "password: hunter2", "hunter", "password: [a-z]+\\d"]:
            self.assertEqual(search(a, probe), [], probe)
        # What the agent can find is what it is shown.
        shown = search(a, "^\\[redacted\\]$")
        self.assertEqual([m["line"] for m in shown], ["[redacted]"])
        for m in search(a, "."):
            self.assertNotIn("hunter2", json.dumps(m))
        r = a.request({"type": "wait", "port": "board", "pattern": "hunter", "since": {"kind": "start"},
                       "timeout_ms": 200, "max_bytes": 4096})
        self.assertEqual(r["type"], "waited", r)
        self.assertFalse(r["matched"], r)
        self.assertNotIn("hunter2", r["text"])
        self.assertIn("\n[redacted]\n", r["text"])
        r = a.request({"type": "wait", "port": "board", "pattern": "^\\[redacted\\]$", "since": {"kind": "start"},
                       "timeout_ms": 200, "max_bytes": 4096})
        self.assertTrue(r["matched"], r)
        self.assertEqual(r["line"], "[redacted]")
        t = a.request({"type": "timeline", "ports": ["board"], "since": {"kind": "start"}, "grep": "hunter",
                       "max_bytes": 4096})
        self.assertEqual((t["text"], t["lines"]), ("", 0))
        t = h.request({"type": "timeline", "ports": ["board"], "since": {"kind": "start"}, "grep": "hunter",
                       "max_bytes": 4096})
        self.assertEqual(t["lines"], 2)

    # --- agents, writes and approvals ---------------------------------------------------

    def agent_client(self, name):
        return self.client(self.agent, hello=name)

    def port_info(self, c, port="board"):
        for p in c.request({"type": "ports"})["ports"]:
            if p["name"] == port:
                return p
        return None

    def wait_port(self, c, state="open", context=None, port="board", timeout=20):
        def ready():
            p = self.port_info(c, port)
            return p and p["state"]["state"] == state and (context is None or p["context"] == context)
        self.assertTrue(wait_for(ready, timeout, step=0.1), self.port_info(c, port))

    def txn_records(self, port="board"):
        """The details of the port's "txn" journal records, each a list of (key, value) pairs."""
        import json as _j
        path = os.path.join(self.home, "ports", port, "events.jsonl")
        out = []
        if not os.path.exists(path):
            return out
        with open(path) as f:
            for line in f:
                rec = _j.loads(line)
                if rec.get("kind") == "txn":
                    out.append(_j.loads(rec["detail"], object_pairs_hook=list))
        return out

    def wait_record(self, payload, port="board", timeout=10):
        def found():
            for r in self.txn_records(port):
                if dict(r)["payload"] == payload:
                    return r
            return None
        r = wait_for(found, timeout)
        self.assertTrue(r, self.txn_records(port))
        return r

    def fake_notify_send(self):
        """Puts a notify-send on PATH that records its arguments; returns the record's path."""
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir, exist_ok=True)
        record = os.path.join(self.tmp, "notes")
        script = os.path.join(bindir, "notify-send")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record + "'\n"
                    "echo --- >> '" + record + "'\n")
        os.chmod(script, 0o755)
        self.env["PATH"] = bindir + ":" + self.env.get("PATH", "/usr/bin:/bin")
        return record

    def next_of(self, c, kind, timeout=20):
        """The next JSON message of this type (others, overviews and data included, are skipped)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("no %s message" % kind)
            f = c.recv(left)
            if f[0] == "json" and f[1]["type"] == kind:
                return f[1]

    def said(self, c, request, kind="ok"):
        """The reply of this type to a request from a watching console (overviews come between)."""
        c.send_json(request)
        return self.next_of(c, kind)

    def person(self, watch=True, notifications=True, attach=True):
        h = self.client(hello="me@laptop")
        if attach:
            self.attach(h)
        if watch:
            h.send_json({"type": "watch", "notifications": notifications})
        return h

    def test_trusted_agent_exec_runs_and_is_journaled(self):
        self.start_board(start="shell")
        self.write_config(CONFIG + AGENTS)
        self.start_daemon()
        a = self.agent_client("t")
        self.wait_port(a)
        r = a.request({"type": "exec", "port": "board", "command": "echo hi; false", "timeout_ms": 10000,
                       "max_bytes": 4096, "exit_code": True}, timeout=30)
        self.assertEqual(r["type"], "txn", r)
        self.assertEqual(r["status"], "done", r)
        self.assertEqual(r["output"].strip(), "hi", r)
        self.assertEqual(r["exit_code"], 1, r)
        rec = self.wait_record("echo hi; false")
        # The record's first keys in their order, then what became of the line's bytes (added later).
        self.assertEqual([k for k, _ in rec], ["principal", "kind", "payload", "decision", "outcome", "exit_code",
                                               "from", "to", "written", "reached", "length"])
        d = dict(rec)
        self.assertEqual(d["principal"], "t#%d" % os.getpid())
        self.assertEqual((d["kind"], d["decision"], d["outcome"], d["exit_code"]),
                         ("exec", "t is trusted here", "Done", 1))
        self.assertEqual((d["written"], d["reached"], d["length"]), ("whole", d["length"], d["length"]))

    def test_agent_write_refusals_are_replied_and_journaled(self):
        self.start_board(start="shell")
        self.write_config(CONFIG + SPARE + AGENTS + "[policy]\nrate = { txn_per_min = 3, bytes_per_min = 8192 }\n")
        self.start_daemon()
        t = self.agent_client("t")
        r = self.agent_client("r")
        q = self.agent_client("q")
        self.wait_port(t)

        def exec_(c, command, port="board"):
            return c.request({"type": "exec", "port": port, "command": command, "timeout_ms": 5000, "max_bytes": 4096,
                              "exit_code": False}, timeout=30)

        got = exec_(t, "rm -rf /")
        self.assertEqual((got["type"], got["status"]), ("txn", "denied"), got)
        self.assertEqual(dict(self.wait_record("rm -rf /"))["decision"], got["reason"])
        got = exec_(r, "uname")
        self.assertEqual((got["status"], got["reason"]), ("denied", "r may only read (its trust level)"))
        got = exec_(t, "uname", port="spare")
        self.assertEqual((got["status"], got["reason"]), ("not_open", "the port is absent"))
        self.assertEqual(dict(self.wait_record("uname", port="spare"))["outcome"], "NotOpen")
        got = exec_(t, "uname", port="nothing")
        self.assertEqual(got, {"type": "error", "message": "no port `nothing`; ports: board, spare"})
        got = t.request({"type": "send", "port": "board", "input": {"kind": "ctrl", "key": "1"}})
        self.assertEqual(got, {"type": "error", "message": "`1` isn't a control key"})
        # The write rate is charged before the policy: denied writes count.
        for _ in range(3):
            self.assertEqual(exec_(q, "rm -rf /etc")["status"], "denied")
        got = exec_(q, "rm -rf /etc")
        self.assertEqual((got["status"], got["reason"]), ("throttled", "more than 3 writes in a minute; slow down"))
        outcomes = [dict(x)["outcome"] for x in self.txn_records() if dict(x)["principal"].startswith("q#")]
        self.assertEqual(outcomes, ["Denied", "Denied", "Denied", "Throttled"])

    def test_login_prompt_and_unattended_observe_refuse_agents(self):
        self.start_board(start="login")
        self.write_config(CONFIG + AGENTS + "[ports.board.policy]\nunattended = \"observe\"\n")
        self.start_daemon()
        t = self.agent_client("t")
        self.wait_port(t, context="login")
        got = t.request({"type": "exec", "port": "board", "command": "uname", "timeout_ms": 5000, "max_bytes": 4096,
                         "exit_code": False})
        self.assertEqual((got["status"], got["reason"]), (
            "needs_login", "the console is at a login prompt: ask the human with request_secret (or have them log in)"))
        got = t.request({"type": "send", "port": "board", "input": {"kind": "line", "text": "root"}})
        self.assertEqual((got["status"], got["reason"]),
                         ("denied", "no human is attached and this port is read-only for agents then"))
        self.assertEqual([dict(x)["outcome"] for x in self.txn_records()], ["NeedsLogin", "Denied"])

    def test_floor_held_by_another_agent(self):
        self.start_board(start="shell")
        self.write_config(CONFIG + AGENTS)
        self.start_daemon()
        h = self.person()
        a = self.agent_client("t")
        b = self.agent_client("q")
        self.wait_port(a)
        r = self.agent_client("r")
        floor = {"type": "request_floor", "port": "board", "reason": "x", "seconds": 60}
        got = r.request(floor)
        self.assertEqual((got["status"], got["reason"]), ("denied", "r may only read (its trust level)"))
        bad = "reason must be at most 2048 bytes without control characters"
        for reason in ["x" * 2049, "a\tb", "a\nb"]:
            self.assertEqual(a.request(dict(floor, reason=reason)), {"type": "error", "message": bad})
        a.send_json({"type": "request_floor", "port": "board", "reason": "flash <it>", "seconds": 0})
        ticket = self.next_of(h, "ticket")["ticket"]
        self.assertEqual((ticket["kind"], ticket["payload"], ticket["principal"]),
                         ("floor", "drive board for 1 min: flash <it>", "t#%d" % os.getpid()))
        self.assertEqual(self.said(h, {"type": "decide", "ticket": ticket["id"], "decision": "once"}), {"type": "ok"})
        got = a.recv_json(timeout=10)
        self.assertEqual((got["status"], got["reason"]), ("done", "me@laptop handed you the console for 1 min"))
        got = b.request({"type": "exec", "port": "board", "command": "uname", "timeout_ms": 5000, "max_bytes": 4096,
                         "exit_code": False})
        self.assertEqual((got["status"], got["reason"]), ("busy_human", "t#%d has the floor" % os.getpid()))
        got = a.request({"type": "release_floor", "port": "board"})
        self.assertEqual((got["status"], got["reason"]), ("done", "floor released"))

    def test_asked_write_answered_by_a_person_or_pending(self):
        notes = self.fake_notify_send()
        self.start_board(start="shell")
        self.write_config(CONFIG)
        self.start_daemon()
        h = self.person()
        k = self.agent_client("k")
        self.wait_port(k)
        exec_ = {"type": "exec", "port": "board", "command": "echo hi; false", "timeout_ms": 10000,
                 "max_bytes": 4096, "exit_code": True}
        k.send_json(exec_)
        ticket = self.next_of(h, "ticket")["ticket"]
        self.assertEqual((ticket["kind"], ticket["payload"], ticket["context"]), ("exec", "echo hi; false", "linux"))
        self.assertEqual(self.said(h, {"type": "approvals"}, "tickets"), {"type": "tickets", "tickets": [ticket]})
        self.assertEqual(self.said(h, {"type": "decide", "ticket": ticket["id"], "decision": "once"}), {"type": "ok"})
        self.assertEqual(self.next_of(h, "ticket_closed"), {"type": "ticket_closed", "ticket": ticket["id"],
                                                            "outcome": "approved"})
        got = k.recv_json(timeout=30)
        self.assertEqual((got["status"], got["ticket"], got["exit_code"]), ("done", ticket["id"], 1), got)
        self.assertEqual(dict(self.wait_record("echo hi; false"))["decision"], "approved by me@laptop")

        k.send_json(exec_)
        ticket = self.next_of(h, "ticket")["ticket"]
        self.assertEqual(self.said(h, {"type": "decide", "ticket": ticket["id"], "decision": "deny"}), {"type": "ok"})
        got = k.recv_json(timeout=10)
        self.assertEqual((got["status"], got["reason"], got["ticket"]), ("denied", "me@laptop said no", ticket["id"]))
        self.assertFalse(os.path.exists(notes))  # a person was there all along

        # Nobody attached, nobody watching: the desktop is told, the agent hears "pending".
        h.close()
        self.assertTrue(wait_for(lambda: self.port_info(k)["clients"] == 0, 20), self.port_info(k))
        # Every character of the agent's beyond printable ASCII is marked; the body's own arrow stays.
        k.send_json(dict(exec_, command="echo <b>&\u202e;x\u00a0# \u05d0"))
        self.assertTrue(wait_for(lambda: os.path.exists(notes) and "---" in open(notes).read(), 10))
        self.assertEqual(open(notes).read().splitlines(),
                         ["--app-name=Zarv", "--", "Zarv: approval needed",
                          "k#%d → board: echo &lt;b&gt;&amp;\\u{202e};x\\u{a0}# \\u{5d0}" % os.getpid(), "---"])
        got = k.recv_json(timeout=75)
        self.assertEqual((got["status"], got["reason"]), ("pending", "waiting for the human; poll txn_status"))
        number = got["ticket"]
        self.assertEqual(k.request({"type": "txn_status", "ticket": number, "wait_ms": 0})["reason"], "still waiting")
        # A console that starts watching now first hears of the ticket opened before.
        p = self.person(attach=False)
        self.assertEqual(self.next_of(p, "ticket")["ticket"]["id"], number)
        p.send_json({"type": "approvals"})
        self.assertEqual([x["id"] for x in self.next_of(p, "tickets")["tickets"]], [number])
        p.send_json({"type": "decide", "ticket": number, "decision": "once"})
        self.next_of(p, "ok")
        got = k.request({"type": "txn_status", "ticket": number, "wait_ms": 20000}, timeout=30)
        self.assertEqual((got["type"], got["status"], got["ticket"]), ("txn", "done", number), got)
        other = self.agent_client("other")  # another agent (the same process: the name differs)
        self.assertEqual(other.request({"type": "txn_status", "ticket": number, "wait_ms": 0}),
                         {"type": "error", "message": "unknown ticket %d" % number})

    def test_secret_typed_by_a_person_logs_in_and_is_kept_nowhere(self):
        secret = "zarv-s3cret-42"
        self.start_board(start="login", password=secret)
        self.write_config(CONFIG + AGENTS)
        d = self.start_daemon()
        h = self.person()
        t = self.agent_client("t")
        self.wait_port(t, context="login")
        got = t.request({"type": "send", "port": "board", "input": {"kind": "line", "text": "root"}}, timeout=30)
        self.assertEqual(got["status"], "done", got)
        self.wait_port(t, context="password")
        t.send_json({"type": "request_secret", "port": "board", "reason": "log in as root"})
        ticket = self.next_of(h, "ticket")["ticket"]
        self.assertEqual((ticket["kind"], ticket["payload"], ticket["context"]),
                         ("secret", "log in as root", "password"))
        self.assertEqual(self.said(h, {"type": "decide", "ticket": ticket["id"], "decision": "once"}, "error"),
                         {"type": "error", "message": "ticket %d requires secret input or denial" % ticket["id"]})
        self.assertEqual(self.said(h, {"type": "secret_input", "ticket": ticket["id"], "data": secret + "\r\n"}),
                         {"type": "ok"})
        got = t.recv_json(timeout=30)
        self.assertEqual((got["status"], got["reason"]),
                         ("done", "me@laptop typed input is withheld; device output may still contain an echo"), got)
        self.assertNotIn("output", got)
        self.read_until(h, b"Welcome")
        self.assertIn(secret.encode() + b"\r", open(os.path.join(self.tmp, "rx"), "rb").read())
        rec = self.wait_record("(hidden)")
        self.assertEqual(dict(rec)["decision"], "typed by me@laptop")
        self.wait_port(t, context="linux")
        got = t.request({"type": "request_secret", "port": "board", "reason": "again"})
        self.assertEqual((got["status"], got["reason"]), ("denied", "secret input requires a recognized login or "
                                                          "password prompt; use the human console for other prompts"))
        d.stop()
        for dirpath, _, files in os.walk(self.home):
            for f in files:
                path = os.path.join(dirpath, f)
                if os.path.isfile(path):
                    self.assertNotIn(secret.encode(), open(path, "rb").read(), path)
        self.assertNotIn(secret, d.log())

    # --- a person's control of the ports ------------------------------------------------

    def agent_exec(self, c, command, timeout_ms=10000, port="board", timeout=30):
        return c.request({"type": "exec", "port": port, "command": command, "timeout_ms": timeout_ms,
                          "max_bytes": 4096, "exit_code": False}, timeout=timeout)

    def who(self, c, port="board"):
        return self.said(c, {"type": "who", "port": port}, "who")

    def test_freeze_observe_and_share_gate_agent_writes(self):
        self.start_board(start="shell")
        self.write_config(CONFIG + AGENTS)
        self.start_daemon()
        h = self.person()
        t = self.agent_client("t")
        self.wait_port(t)
        w = self.client()  # asks who is on the port; a console that is not watching

        self.assertEqual(self.said(h, {"type": "freeze"}), {"type": "ok"})
        floor = self.next_of(h, "floor")
        self.assertEqual((floor["port"], floor["frozen"]), ("board", True), floor)
        got = self.agent_exec(t, "echo frozen")
        self.assertEqual((got["status"], got["reason"]), ("denied", "all ports are frozen by the human (Ctrl-T x)"))
        rec = dict(self.wait_record("echo frozen"))
        self.assertEqual((rec["decision"], rec["outcome"]), ("all ports are frozen by the human (Ctrl-T x)", "Denied"))
        got = t.request({"type": "request_floor", "port": "board", "reason": "x", "seconds": 60})
        self.assertEqual((got["status"], got["reason"]), ("denied", "all ports are frozen by the human"))
        self.assertTrue(self.who(w)["frozen"])
        self.assertEqual(self.said(h, {"type": "thaw"}), {"type": "ok"})
        self.assertEqual(self.next_of(h, "floor")["frozen"], False)
        self.assertEqual(self.agent_exec(t, "echo thawed")["status"], "done")

        self.assertEqual(self.said(h, {"type": "observe", "port": "board"}), {"type": "ok"})
        self.assertEqual(self.next_of(h, "floor")["mode"], {"kind": "observe"})
        got = self.agent_exec(t, "echo observed")
        self.assertEqual((got["status"], got["reason"]), ("denied", "the port is in observe mode: agents may only read"))
        self.assertEqual(self.said(h, {"type": "share", "port": "board"}), {"type": "ok"})
        self.assertEqual(self.next_of(h, "floor")["mode"], {"kind": "shared"})
        self.assertEqual(self.agent_exec(t, "echo shared")["status"], "done")

        # A name that is no port: the lookup's text, and nothing changes.
        for request in [{"type": "observe"}, {"type": "share"}, {"type": "take_back"}, {"type": "let_go"},
                        {"type": "who"}, {"type": "delegate", "agent": "t", "seconds": 60}]:
            got = self.said(h, dict(request, port="nothing"), "error")
            self.assertEqual(got["message"], "no port `nothing`; ports: board", request)
        self.assertEqual(self.who(w)["mode"], {"kind": "shared"})

    def test_freeze_and_thaw_without_ports(self):
        self.write_config("")
        self.start_daemon()
        h = self.client()
        self.assertEqual(h.request({"type": "freeze"}), {"type": "ok"})
        self.assertEqual(h.request({"type": "thaw"}), {"type": "ok"})

    def test_delegate_by_name_or_principal_until_it_ends(self):
        self.start_board(start="shell")
        self.write_config(CONFIG)  # t and u are unknown agents: their commands ask a person
        self.start_daemon()
        h = self.person()
        t = self.agent_client("t")
        u = self.agent_client("u")
        self.wait_port(t)
        me = "t#%d" % os.getpid()
        w = self.client()  # asks who is on the port; a console that is not watching
        # Nobody checks that the agent ever connected.
        self.assertEqual(self.said(h, {"type": "delegate", "port": "board", "agent": "nobody", "seconds": 60}),
                         {"type": "ok"})
        self.assertEqual(self.said(h, {"type": "take_back", "port": "board"}), {"type": "ok"})

        for n, agent in enumerate(["t", me]):
            before = time.time()
            self.assertEqual(self.said(h, {"type": "delegate", "port": "board", "agent": agent, "seconds": 0}),
                             {"type": "ok"})
            mode = self.who(w)["mode"]
            while mode["kind"] != "delegated":
                mode = self.who(w)["mode"]
            self.assertEqual(mode["agent"], agent)
            self.assertTrue(int(before) + 30 <= mode["until"] <= int(time.time()) + 30, (before, mode))
            command = "echo delegated-%d; false" % n  # a command that asks a person
            got = self.agent_exec(t, command)
            self.assertEqual(got["status"], "done", got)
            self.assertEqual(dict(self.wait_record(command))["decision"], "delegated")
            got = self.agent_exec(u, "echo not-mine")
            self.assertEqual((got["status"], got["reason"]), ("busy_human", agent + " has the floor"))
            if n == 0:
                self.assertEqual(self.said(h, {"type": "take_back", "port": "board"}), {"type": "ok"})
                self.assertTrue(wait_for(lambda: self.who(w)["mode"] == {"kind": "shared"}, 10))

        # The delegation ends by itself when its 30 s are over.
        self.assertTrue(wait_for(lambda: self.who(w)["mode"] == {"kind": "shared"}, 40, step=0.5))
        self.assertGreaterEqual(time.time(), before + 29)

    def test_let_go_starts_a_write_waiting_behind_an_unfinished_line(self):
        self.start_board(start="shell")
        self.write_config(CONFIG + AGENTS)
        self.start_daemon()
        h = self.person(watch=False)
        t = self.agent_client("t")
        self.wait_port(t)
        self.read_until(h, b"# ")
        h.send_data(b"echo ")  # a line the person has begun and not finished
        t.send_json({"type": "exec", "port": "board", "command": "echo let-go", "timeout_ms": 10000,
                     "max_bytes": 4096, "exit_code": False})
        with self.assertRaises(TimeoutError):  # it would wait up to 30 s for the person
            t.recv_json(timeout=3)
        self.assertEqual(h.request({"type": "let_go", "port": "board"}), {"type": "ok"})
        got = t.recv_json(timeout=10)
        self.assertEqual(got["status"], "done", got)
        self.assertIn("let-go", got["output"])

    def test_who_counts_consoles_and_lists_recent_agents(self):
        self.start_board(start="shell")
        self.write_config(CONFIG + SPARE + AGENTS)
        self.start_daemon()
        h = self.person()
        t = self.agent_client("t")
        r = self.agent_client("r")
        q = self.agent_client("q")
        self.wait_port(t)
        for c in (t, r, q):
            self.agent_exec(c, "uname")
        pid = os.getpid()
        agents = ["q#%d" % pid, "r#%d" % pid, "t#%d" % pid]
        self.assertEqual(self.who(h, "@zarv:board"), {"type": "who", "port": "board", "humans": 1, "agents": agents,
                                                     "mode": {"kind": "shared"}, "frozen": False})
        self.person(watch=False)
        got = t.request({"type": "who", "port": "board"})
        self.assertEqual((got["humans"], got["agents"]), (2, agents))
        # The agents are the daemon's, not the port's.
        self.assertEqual(t.request({"type": "who", "port": "spare"})["agents"], agents)
        self.assertEqual(t.request({"type": "who", "port": "@zarv:boar"}),
                         {"type": "error", "message": "No assigned port with that exact name is available."})

    # --- lent ports -----------------------------------------------------------------------

    def talk_to_device(self, name, line, needle, timeout=10):
        """Opens the device node itself, as a flashing tool would, types a line and reads until `needle`."""
        import tty
        fd = os.open(os.path.join(self.root, "dev", name), os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            os.write(fd, line)
            got = b""
            deadline = time.monotonic() + timeout
            while needle not in got and time.monotonic() < deadline:
                import select
                if select.select([fd], [], [], 0.1)[0]:
                    got += os.read(fd, 4096)
            self.assertIn(needle, got)
        finally:
            os.close(fd)

    def test_yield_lends_the_device_until_the_session_ends(self):
        self.start_board(start="shell")
        self.start_second_board("ttyUSB1", "ZB2", start="shell", hostname="other")
        self.write_config(CONFIG + AGENTS + '[ports.bench]\nmatch = { serial = "ZB2" }\nautostart = true\n')
        self.start_daemon()
        h = self.person(watch=False)
        t = self.agent_client("t")
        self.wait_port(t)
        self.wait_port(t, port="bench")
        self.assertEqual(self.client().request({"type": "yield", "port": "nothing"}),
                         {"type": "error", "message": "no port `nothing`; ports: bench, board"})

        y = self.client()
        self.assertEqual(y.request({"type": "yield", "port": "board"}), {"type": "ok"})
        self.wait_port(t, state="idle")
        self.assertTrue(self.port_info(t)["lent"])
        got = self.agent_exec(t, "echo lent")
        self.assertEqual((got["status"], got["reason"]), ("not_open", "the port is currently lent to another program"))
        self.talk_to_device("ttyUSB0", b"echo from-the-tool\r", b"from-the-tool\r\n")
        # The session goes: the port is opened again and recording goes on.
        y.close()
        self.wait_port(t)
        self.assertEqual(self.agent_exec(t, "echo back-again")["status"], "done")
        self.read_until(h, b"back-again")

        # Two loans in one session both go back when it ends.
        y = self.client()
        self.assertEqual(y.request({"type": "yield", "port": "board"}), {"type": "ok"})
        self.assertEqual(y.request({"type": "yield", "port": "@zarv:bench"}), {"type": "ok"})
        self.wait_port(t, state="idle")
        self.wait_port(t, state="idle", port="bench")
        self.assertEqual(self.agent_exec(t, "echo lent", port="bench")["reason"],
                         "the port is currently lent to another program")
        y.close()
        self.wait_port(t)
        self.wait_port(t, port="bench")
        self.assertEqual(self.agent_exec(t, "echo bench-back", port="bench")["status"], "done")
        events = open(os.path.join(self.home, "ports", "bench", "events.jsonl")).read()
        self.assertIn('"zarv yield (@zarv:bench)"', events)

    # --- remote agents ----------------------------------------------------------------------

    def test_remote_agent_that_drops_its_link_is_revoked_at_once(self):
        self.start_board(start="shell")
        self.write_config(CONFIG)  # x@ssh is an unknown agent: its commands ask a person
        self.start_daemon()
        h = self.person()
        x = self.agent_client("x@ssh")
        self.wait_port(x)
        command = "echo remote; false"
        x.send_json({"type": "exec", "port": "board", "command": command, "timeout_ms": 10000, "max_bytes": 4096,
                     "exit_code": False})
        ticket = self.next_of(h, "ticket")["ticket"]
        self.assertEqual(ticket["principal"], "x@ssh#%d" % os.getpid())
        dropped = time.monotonic()
        x.close()
        closed = self.next_of(h, "ticket_closed", timeout=10)
        self.assertEqual(closed, {"type": "ticket_closed", "ticket": ticket["id"], "outcome": "cancelled",
                                  "reason": "the agent's access was revoked"})
        self.assertLess(time.monotonic() - dropped, 5)  # at once, not when the ticket expires
        rec = dict(self.wait_record(command))
        self.assertEqual((rec["decision"], rec["outcome"]), ("withdrawn: the agent's access was revoked", "Denied"))

        # The same principal stays refused: its next request ends the connection unanswered.
        again = self.agent_client("x@ssh")
        again.send_json({"type": "ports"})
        self.assertTrue(again.is_closed(10))
        # Reconnecting from another process is another principal.
        script = ("from e2e_support import FrameClient\n"
                  "c = FrameClient(%r); c.hello('x@ssh'); print(c.request({'type': 'ports'})['type'])\n"
                  % self.agent)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=30)
        self.assertEqual(out.stdout.decode().strip(), "ports", out.stderr.decode())


class OrdinaryUserE2E(DaemonCase):
    """The daemon, its commands and a borrower as an ordinary user, who (unlike root) meets the
    exclusive mode a closed pseudo-terminal keeps while its other side is open."""
    PREFIX = "zu"
    USER = ORDINARY_USER

    def board_state(self):
        status, out, err = self.zarv("ls", "--json")
        if status != 0:
            return "ls failed: " + err
        for node in json.loads(out)["nodes"]:
            if node.get("port") and node["port"]["name"] == "board":
                return node["port"]["state"]
        return None

    def wait_open(self, after):
        state = wait_for(lambda: self.board_state() == {"state": "open"}, 30)
        self.assertTrue(state, "after %s the port is %r" % (after, self.board_state()))

    def test_a_pty_port_reopens_after_restart_reload_and_yield(self):
        self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        # Whatever daemon the commands below leave goes the way a person would end it.
        self.addCleanup(self.zarv, "daemon", "stop")
        self.wait_open("the start")

        self.assertEqual(self.zarv("daemon", "restart"), (0, "daemon restarted\n", ""))
        self.wait_open("a restart")

        # A changed match retires the port and opens it again under the new one.
        self.write_config(CONFIG.replace('{ serial = "ZB1" }', '{ vid = 0x0403, serial = "ZB1" }'))
        self.assertEqual(self.zarv("daemon", "reload"), (0, "config reloaded\n", ""))
        self.wait_open("a reload")

        # The borrower opens the device the daemon lent it.
        node = os.path.join(self.state.dev, "ttyUSB0")
        borrower = ("import os, sys\n"
                    "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                    "print('opened')\n")
        # The system interpreter: the suite's own may sit where an ordinary user cannot reach.
        status, out, err = self.zarv("yield", "board", "--", "/usr/bin/python3", "-c", borrower, node)
        self.assertEqual((status, out), (0, "opened\n"), err)
        self.wait_open("a loan")

if __name__ == "__main__":
    unittest.main()
