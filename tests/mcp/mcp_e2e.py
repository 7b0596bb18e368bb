#!/usr/bin/env python3
"""`zarv mcp` spoken to in raw JSON-RPC lines (what an SDK client would never write) against
the real daemon and a simulated board.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools mcp_e2e.py McpE2E.test_name
"""
import collections
import json
import os
import signal
import subprocess
import threading
import time
import unittest

from e2e_support import ZARV, FrameClient, wait_for
from e2e_support.mcp import Mcp, McpCase, text


class McpE2E(McpCase):
    # --- tests --------------------------------------------------------------------------

    def test_agent_runs_exec_and_reads_the_console(self):
        self.start()
        m = self.mcp("--as", "t")
        init = m.initialize()
        self.assertEqual(init["result"]["protocolVersion"], "2025-06-18")
        tools = m.request("tools/list")["result"]["tools"]
        self.assertEqual(len(tools), 15)
        r = m.call("exec", {"port": "board", "command": "echo hi; false", "exit_code": True, "timeout_s": 20})
        self.assertFalse(r["result"]["isError"], r)
        out = text(r)
        self.assertTrue(out.startswith("[board · done · exit 1 · "), out)
        self.assertTrue(out.endswith("]\nhi\n"), out)
        ports = text(m.call("ports"))
        self.assertTrue(ports.startswith("board — open · console: "), ports)
        tail = m.call("tail", {"port": "board", "lines": 20})
        self.assertIn("echo hi; false", text(tail))
        # The daemon speaks to it under its name.
        self.assertNotIn("isError\": true", json.dumps(tail))
        # Nothing but JSON-RPC lines on the output; the log line went to standard error.
        m.close()
        self.assertEqual(m.proc.returncode, 0)

    def test_raw_protocol_edges(self):
        self.start()
        for asked, answered in [("2024-11-05", "2024-11-05"), ("2025-03-26", "2025-03-26"),
                                ("2025-06-18", "2025-06-18"), ("2025-11-25", "2025-11-25"),
                                ("2026-07-28", "2026-07-28"), ("2030-01-01", "2026-07-28")]:
            m = Mcp(self.env, "--as", "t")
            try:
                r = m.initialize(asked)
                self.assertEqual(r["result"]["protocolVersion"], answered, asked)
                self.assertEqual(r["result"]["capabilities"], {"tools": {}})
            finally:
                m.close()
        m = self.mcp("--as", "t")
        m.initialize()
        # 30.0 is a floating-point number, not an integer; nothing reaches the daemon.
        r = m.call("exec", {"port": "board", "command": "echo nope", "timeout_s": 30.0})
        self.assertTrue(r["result"]["isError"])
        self.assertEqual(text(r), "failed to deserialize parameters: invalid type: floating point `30.0`, expected u32")
        # A repeated key counts once with its last value (the SDK cannot write this).
        m.raw(b'{"jsonrpc":"2.0","id":"dup","method":"tools/call","params":{"name":"tail","arguments":'
              b'{"port":"nope","lines":"x","port":"board","lines":3}}}\n')
        r = m.recv()
        self.assertEqual(r["id"], "dup")
        self.assertFalse(r["result"]["isError"], r)
        self.assertTrue(text(r).startswith("[board · open · "), r)
        # A broken line is answered and the server goes on.
        m.raw(b'{"jsonrpc":"2.0","id":5,"method":\n')
        r = m.recv()
        self.assertEqual(r["error"]["code"], -32700, r)
        self.assertIsNone(r["id"])
        # A line over 4 MiB is refused; the next one is served.
        m.raw(b'{"x":"' + b"a" * (4 * 1024 * 1024 + 10) + b'"}\n')
        r = m.recv()
        self.assertEqual(r["error"]["code"], -32700, r)
        self.assertEqual(m.request("ping")["result"], {})
        # A wait still in flight when the input ends is answered before the process leaves.
        m.send({"jsonrpc": "2.0", "id": "w", "method": "tools/call",
                            "params": {"name": "wait", "arguments": {"port": "board", "pattern": "never-seen", "timeout_s": 1}}})
        m.proc.stdin.close()
        r = m.recv()
        self.assertEqual(r["id"], "w", r)
        self.assertIn("no match", text(r))
        self.assertEqual(m.lines.get(timeout=60), None)
        self.assertEqual(m.proc.wait(60), 0)

    def test_a_client_that_does_not_read_is_not_read_either(self):
        """Requests whose answers nobody reads stop being taken: memory stays flat, and once the
        client reads, every answer arrives, in order."""
        env = dict(self.env)
        # AddressSanitizer keeps freed memory aside; a small quarantine lets the resident size
        # show what the program holds.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        proc = subprocess.Popen([ZARV, "mcp", "--as", "t"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        # Each ping is answered with its id: 1 MiB of answer per request, 384 MiB asked for.
        pad = b"x" * (1 << 20)
        sent, stop = [0], threading.Event()

        def write():
            try:
                for i in range(384):
                    if stop.is_set():
                        break
                    proc.stdin.write(b'{"jsonrpc":"2.0","id":"%d-%s","method":"ping"}\n' % (i, pad))
                    proc.stdin.flush()
                    sent[0] += 1
            except OSError:
                pass

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        # Until the writing stops: all written, or held up because nothing is read.
        last, still = -1, 0
        while writer.is_alive() and still < 10:
            still = still + 1 if sent[0] == last else 0
            last = sent[0]
            time.sleep(0.2)
        stop.set()

        def peak_mib():
            with open("/proc/%d/status" % proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1]) // 1024

        self.assertLess(peak_mib(), 256, "after %d MiB of answers asked for" % sent[0])
        got = 0
        while True:
            if got == sent[0]:
                # All answers so far are read: the write held up, if any, goes through now.
                writer.join(30)
                self.assertFalse(writer.is_alive())
                if got == sent[0]:
                    self.assertLess(peak_mib(), 256)
                    proc.stdin.close()
            line = proc.stdout.readline()
            if not line:
                break
            self.assertTrue(line.startswith(b'{"jsonrpc":"2.0","id":"%d-x' % got), line[:40])
            got += 1
        self.assertEqual(got, sent[0])
        self.assertEqual(proc.wait(10), 0)

    def test_calls_asked_faster_than_answered_are_not_all_taken(self):
        """A client that writes tool calls and never reads: small calls, and waits that hold a
        daemon connection until their time is up. What is read but not answered stays bounded,
        so the memory does too, and once the input ends every call read is answered."""
        self.start()
        env = dict(self.env)
        # AddressSanitizer keeps freed memory aside; a small quarantine lets the resident size
        # show what the program holds.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        proc = subprocess.Popen([ZARV, "mcp", "--as", "t"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        os.set_blocking(proc.stdin.fileno(), False)

        def call(i, name, arguments):
            return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                               "params": {"name": name, "arguments": arguments}}).encode() + b"\n"
        batch = b"".join(call(i, "ports", {}) if i % 2 else
                         call(i, "wait", {"port": "board", "pattern": "never-seen", "timeout_s": 1})
                         for i in range(200))
        stop = threading.Event()
        sent = [0]

        def write():
            pending = b""
            while not stop.is_set():
                if not pending:
                    pending = batch
                try:
                    n = os.write(proc.stdin.fileno(), pending)
                    pending = pending[n:]
                    sent[0] += n
                except BlockingIOError:
                    time.sleep(0.01)
                except OSError:
                    return

        def rss_mib():
            with open("/proc/%d/status" % proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) // 1024

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        peak, end = 0, time.monotonic() + 5
        while time.monotonic() < end:
            peak = max(peak, rss_mib())
            time.sleep(0.1)
        stop.set()
        writer.join(10)
        peak = max(peak, rss_mib())
        self.assertLess(peak, 64, "resident MiB after %d KiB of calls written" % (sent[0] // 1024))
        # Once the input ends, everything written is read and answered, then the process leaves.
        proc.stdin.close()
        answers = collections.Counter(json.loads(line).get("id") for line in proc.stdout)
        self.assertEqual(proc.wait(60), 0)
        whole, rest = divmod(sent[0], len(batch))
        asked = collections.Counter()
        for _ in range(whole):
            asked.update(range(200))
        lines = batch[:rest].split(b"\n")
        asked.update(json.loads(line)["id"] for line in lines[:-1])
        if lines[-1]:
            # The last line, without its line feed: whole, or cut and answered as a parse error.
            try:
                asked[json.loads(lines[-1])["id"]] += 1
            except ValueError:
                asked[None] += 1
        self.assertEqual(answers, asked)

    def test_piped_calls_are_all_answered_and_the_status_tells_the_rest(self):
        """Requests piped in at once, the input closing behind them: each one is answered before
        the process leaves, and the exit status says whether each one got through."""
        self.start()

        def line(i, method, params):
            return json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}).encode() + b"\n"
        hello = line("init", "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                            "clientInfo": {"name": "pipe", "version": "0"}})
        hello += b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
        many = b"".join(line(i, "tools/call", {"name": "ports" if i % 2 else "tail", "arguments":
                                               {} if i % 2 else {"port": "board"}}) for i in range(200))
        # A wait still running when the input ends.
        wait = line("w", "tools/call", {"name": "wait", "arguments": {"port": "board", "pattern": "never-seen",
                                                                       "timeout_s": 1}})
        for daemon, calls, status, complaint in [
                (True, many + wait, 0, None),
                (False, many[:2000].rsplit(b"\n", 1)[0] + b"\n", 2, "tool calls got no reply from the daemon")]:
            if not daemon:
                self.daemon.stop()
            done = subprocess.run([ZARV, "mcp", "--as", "t"], env=self.env, input=hello + calls, capture_output=True,
                                  timeout=120)
            asked = [json.loads(c)["id"] for c in calls.splitlines()]
            answers = {a["id"]: a for a in map(json.loads, done.stdout.splitlines())}
            self.assertEqual(sorted(answers, key=str), sorted(["init"] + asked, key=str), daemon)
            self.assertEqual(done.returncode, status, done.stderr[-300:])
            for i in asked:
                self.assertEqual(answers[i]["result"]["isError"], not daemon, answers[i])
            if complaint:
                last = done.stderr.decode().splitlines()[-1]
                self.assertRegex(last, r"^zarv: \d+ " + complaint + "$")
            else:
                self.assertIn("no match", text(answers["w"]))

    def test_cancellation_reaches_calls_while_as_many_run_as_may(self):
        """With as many tool calls in flight as run at once, the input is still read: a ping is
        answered at once, and cancellations reach the calls, so that a call asked after them runs."""
        self.start()
        m = self.mcp("--as", "t")
        m.initialize()
        # The waits last the longest a wait may; the safety limits below stay short of it.
        for i in range(64):
            m.send({"jsonrpc": "2.0", "id": "w%d" % i, "method": "tools/call",
                    "params": {"name": "wait", "arguments": {"port": "board", "pattern": "never-seen", "timeout_s": 90}}})
        self.assertEqual(m.request("ping", timeout=75)["result"], {})
        m.send({"jsonrpc": "2.0", "id": "p", "method": "tools/call", "params": {"name": "ports", "arguments": {}}})
        for i in range(64):
            m.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": "w%d" % i}})
        r = m.recv(timeout=75)
        self.assertEqual(r["id"], "p", r)
        self.assertTrue(text(r).startswith("board — open"), r)
        self.assertTrue(wait_for(lambda: m.sockets() == 0, 60), "the daemon connections close")
        # The cancelled waits are never answered.
        m.proc.stdin.close()
        self.assertIsNone(m.lines.get(timeout=60))
        self.assertEqual(m.proc.wait(60), 0)

    def test_all_long_calls_run_and_a_quick_one_is_answered_beside_them(self):
        """As many long waits as a server runs at once each hold a daemon connection, and a tail
        asked meanwhile is answered long before any of them ends."""
        self.start()
        m = self.mcp("--as", "t")
        m.initialize()
        for i in range(64):
            m.send({"jsonrpc": "2.0", "id": "w%d" % i, "method": "tools/call",
                    "params": {"name": "wait", "arguments": {"port": "board", "pattern": "never-seen", "timeout_s": 90}}})
        self.assertTrue(wait_for(lambda: m.sockets() == 64, 60), "%d daemon connections" % m.sockets())
        r = m.call("tail", {"port": "board"}, timeout=60)
        self.assertFalse(r["result"]["isError"], r)

    def test_a_refused_agent_name_is_the_daemons_answer(self):
        """The daemon refuses an empty agent name: each call says why, and since every call got
        the daemon's answer, the server ends with success."""
        self.start()
        calls = b"".join(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                     "params": {"name": "ports", "arguments": {}}}).encode() + b"\n" for i in range(2))
        done = subprocess.run([ZARV, "mcp", "--as", ""], env=self.env, input=calls, capture_output=True, timeout=60)
        answers = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual([a["id"] for a in answers], [0, 1])
        for a in answers:
            self.assertTrue(a["result"]["isError"], a)
        self.assertEqual((done.returncode, done.stderr.decode()), (0, ""))

    def test_a_client_that_closes_the_output_is_gone(self):
        """Closing the server's output ends it at once, its input still open; the exit status
        says whether a request was left without its answer."""
        self.start()
        init = (b'{"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18",'
                b'"capabilities":{},"clientInfo":{"name":"raw","version":"0"}}}\n')
        wait = (b'{"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait","arguments":'
                b'{"port":"board","pattern":"never-seen","timeout_s":90}}}\n')
        ping = b'{"jsonrpc":"2.0","id":"ping","method":"ping"}\n'
        for asked, answers, status in [(init, ["init"], 0), (init + wait + ping, ["init", "ping"], 2)]:
            proc = subprocess.Popen([ZARV, "mcp", "--as", "t"], env=self.env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.addCleanup(lambda p=proc: (p.kill(), p.wait(), p.stdin.close(), p.stderr.close()))
            proc.stdin.write(asked)
            proc.stdin.flush()
            # Requests are taken in order: once the ping is answered, the wait runs.
            self.assertEqual([json.loads(proc.stdout.readline())["id"] for _ in answers], answers)
            proc.stdout.close()
            # The wait would go on for 90 s.
            self.assertEqual(proc.wait(60), status)
            if status:
                self.assertEqual(proc.stderr.read().decode().splitlines()[-1],
                                 "zarv: standard output closed before every request was answered")

    def test_wait_sees_the_prompt_on_screen_and_a_reset_without_sequence_asks_nobody(self):
        self.start()
        # A person watches, so that an untrusted agent's write would be put to them.
        human = FrameClient(os.path.join(self.home, "run/human/human.sock"))
        self.addCleanup(human.close)
        human.hello("person")
        human.send_json({"type": "attach", "port": "board", "from": {"kind": "head"}, "read_only": False})
        self.assertEqual(human.recv_json()["type"], "attached")
        m = self.mcp("--as", "t")
        m.initialize()
        r = m.call("exec", {"port": "board", "command": "echo old-line", "timeout_s": 20})
        self.assertFalse(r["result"]["isError"], r)
        # The prompt is already on screen: the default start tests the line being written first.
        r = m.call("wait", {"port": "board", "pattern": "# $", "timeout_s": 20})
        self.assertFalse(r["result"]["isError"], r)
        self.assertIn("matched", text(r).split("\n", 1)[0])
        self.assertTrue(text(r).endswith("root@zboard:~# "), text(r))
        # Finished lines before it stay out.
        r = m.call("wait", {"port": "board", "pattern": "old-line", "timeout_s": 1})
        self.assertNotIn("old-line", text(r))
        self.assertNotIn("matched", text(r).split("\n", 1)[0])

        # No reset sequence: the trusted agent and the untrusted one hear the same, at once,
        # and nobody is asked.
        said = []
        for name in ("t", "stranger"):
            a = self.mcp("--as", name)
            a.initialize()
            r = a.call("reset", {"port": "board"}, timeout=30)
            said.append((r["result"]["isError"], text(r)))
        self.assertEqual(said[0], said[1])
        self.assertIn("no reset sequence configured for this port (`reset = …` in its config)", said[0][1])
        while True:
            try:
                msg = human.recv_json(timeout=1.5)
            except TimeoutError:
                break
            self.assertNotEqual(msg.get("type"), "ticket", msg)

    def test_cancelled_wait_leaves_no_connection_and_no_answer(self):
        self.start()
        m = self.mcp("--as", "t")
        m.initialize()
        m.send({"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                "params": {"name": "wait", "arguments": {"port": "board", "pattern": "never-seen", "timeout_s": 60}}})
        self.assertTrue(wait_for(lambda: m.sockets() == 1, 10))
        m.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 7}})
        self.assertTrue(wait_for(lambda: m.sockets() == 0, 5), "the daemon connection closes")
        self.assertTrue(m.nothing_within(1.5))
        self.assertEqual(m.request("tools/list")["result"]["tools"][0]["name"], "exec")

    def test_scope_read_only_and_unreachable_daemon(self):
        # No daemon at all: every call says so, at once.
        m = self.mcp("--as", "t")
        m.initialize()
        r = m.call("ports")
        self.assertTrue(r["result"]["isError"])
        self.assertRegex(text(r), r"^the zarv daemon isn't reachable \(.+\); the human can start it with "
                                  r"`zarv daemon start`$")
        m.close()
        self.start()
        m = self.mcp("--as", "t", "--readonly", "--ports", "zz", "--ports", "board")
        m.initialize()
        r = m.call("exec", {"port": "board", "command": "echo x"})
        self.assertEqual((text(r), r["result"]["isError"]), ("this MCP server was started read-only (--readonly)", True))
        r = m.call("tail", {"port": "other"})
        self.assertEqual((text(r), r["result"]["isError"]), ("this server is limited to ports: zz, board", True))
        r = m.call("tail", {"port": "board"})
        self.assertFalse(r["result"]["isError"], r)
        r = m.call("read", {"port": "board", "since": "yesterday"})
        self.assertEqual(r["error"]["code"], -32602)
        self.assertEqual(r["error"]["message"], "bad position `yesterday` (try 10m, 30s, start, now, c:1234, 50l)")

    def test_host_road_once_lost_stays_lost(self):
        self.start()
        # The ssh program of this test is a bridge to the local agent socket.
        ssh = os.path.join(self.tmp, "ssh")
        pid_file = os.path.join(self.tmp, "ssh.pid")
        with open(ssh, "w") as f:
            f.write("#!/bin/sh\necho $$ > %s\nexec socat - UNIX-CONNECT:%s\n" % (pid_file, self.agent))
        os.chmod(ssh, 0o755)
        self.env["ZARV_SSH"] = ssh
        self.env["HOME"] = self.tmp
        m = self.mcp("--as", "t", "--host", "bench")
        m.initialize()
        r = m.call("ports")
        self.assertFalse(r["result"]["isError"], r)
        self.assertTrue(text(r).startswith("board — open"), r)
        r = m.call("exec", {"port": "board", "command": "echo over-ssh"})
        self.assertTrue(text(r).endswith("]\nover-ssh\n"), r)
        with open(pid_file) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        lost = ("the SSH MCP session was lost; a previous request may have executed. Restart the MCP server to "
                "establish a new session. Pending tickets from the previous session cannot be resumed")
        self.assertEqual(len(lost.encode()), 178)
        r = m.call("ports")
        self.assertTrue(r["result"]["isError"], r)
        self.assertTrue(text(r).startswith(lost + ": "), r)
        self.assertGreater(len(text(r)), len(lost) + 2)
        r = m.call("tail", {"port": "board"})
        self.assertEqual((text(r), r["result"]["isError"]), (lost, True))


if __name__ == "__main__":
    unittest.main()
