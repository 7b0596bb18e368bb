#!/usr/bin/env python3
"""The control commands against the real daemon and a simulated board: from a pipe, and from a
pseudo-terminal (pexpect) where a person must be at one.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools /usr/bin/python3 control_e2e.py ControlE2E.test_name
"""
import json
import os
import re
import signal
import subprocess
import termios
import time
import unittest

from e2e_support import AGENTS, CONFIG, ZARV, FrameClient, waiting_tickets
from e2e_support.console import Console
from e2e_support.mcp import McpCase

ORDINARY = "  [y] once \u00b7 [a] always this session \u00b7 [n] no \u00b7 [Enter] skip: "
SECRET = "zarv-s3cret-91"
NOT_RUNNING = "zarv: the zarv daemon isn't running (start it with `zarv daemon start`)\n"


class ControlE2E(McpCase):
    def zarv(self, *args, env=None, timeout=60):
        """`zarv ARGS` with standard input from /dev/null: no person at a terminal."""
        e = dict(self.env)
        e.pop("ZARV_AGENT", None)
        e.update(env or {})
        r = subprocess.run([ZARV, *args], env=e, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def at_terminal(self, *args):
        """`zarv ARGS` on a pseudo-terminal: (exit status, everything it wrote)."""
        e = dict(self.env)
        e.pop("ZARV_AGENT", None)
        c = Console(self, list(args), e)
        status, _, _ = c.finish(timeout=60)
        return status, c.raw.decode()

    def who(self):
        return self.zarv("who", "board")

    def assert_who_ends(self, tail):
        """`zarv who board` ends with `tail`; one run serves the check and its message."""
        status, out, err = self.who()
        self.assertTrue(out.endswith(tail), (status, out, err))

    def test_mode_freeze_thaw_and_who(self):
        self.start(CONFIG + AGENTS)
        self.assertEqual(self.who(), (0, "board: 0 human terminal(s) · agents active recently: none · shared\n", ""))
        # Terminal first: not even the word is looked at without one.
        for args in (["mode", "board", "observe"], ["mode", "board", "Shared"], ["thaw"]):
            what = "thawing agents" if args == ["thaw"] else "changing who may write"
            self.assertEqual(self.zarv(*args), (2, "", "zarv: %s needs a person at a terminal\n" % what), args)

        # AGENT and --for are ignored for observe.
        self.assertEqual(self.at_terminal("mode", "board", "observe", "t", "--for", "5"), (0, "board: observe\r\n"))
        self.assert_who_ends("· observe\n")
        self.assertEqual(self.at_terminal("mode", "board", "delegate", "t", "--for", "30"), (0, "board: delegate\r\n"))
        self.assert_who_ends("· delegated to t\n")
        self.assertEqual(self.at_terminal("mode", "board", "share"), (0, "board: share\r\n"))
        self.assert_who_ends("· shared\n")

        refusals = [
            (["Observe"], "mode is shared, observe, or delegate"),
            (["delegate"], "delegate to whom? (`zarv mode PORT delegate claude#1234`; see `zarv who PORT`)"),
            (["delegate", "t", "--for", "71582789"], "--for duration is too large"),
        ]
        for words, message in refusals:
            self.assertEqual(self.at_terminal("mode", "board", *words), (2, "zarv: %s\r\n" % message), words)
        # The daemon's refusal is the message alone.
        status, out = self.at_terminal("mode", "nope", "observe")
        self.assertEqual(status, 2)
        self.assertTrue(out.startswith("zarv: ") and "nope" in out and "unexpected" not in out, out)

        # The panic button works from a script; thawing takes a person.
        self.assertEqual(self.zarv("freeze"), (0, "agents frozen on every port (`zarv thaw` to undo)\n", ""))
        self.assert_who_ends("· shared · agents FROZEN\n")
        self.assertEqual(self.at_terminal("thaw"), (0, "agents thawed\r\n"))
        self.assert_who_ends("· shared\n")

        # A daemon's error answer to who goes to standard output, exit status 2.
        status, out, err = self.zarv("who", "nope")
        self.assertEqual((status, err), (2, ""))
        self.assertTrue(out.startswith("error: ") and out.endswith("\n") and "nope" in out, out)
        # From a terminal who asks as the person: the same line.
        status, out = self.at_terminal("who", "board")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("board: ") and out.endswith("· shared\r\n"), out)

    def test_a_stopped_daemon_is_not_started(self):
        os.makedirs(self.home, exist_ok=True)
        self.assertEqual(self.zarv("freeze"), (2, "", NOT_RUNNING))
        self.assertEqual(self.at_terminal("mode", "board", "observe"), (2, NOT_RUNNING.replace("\n", "\r\n")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "run")), os.listdir(self.home))

    # --- approvals ------------------------------------------------------------------------

    def frames(self, path, hello):
        c = FrameClient(path)
        self.addCleanup(c.close)
        c.hello(hello)
        return c

    def tickets(self):
        """The tickets waiting now, as a person's connection sees them."""
        return waiting_tickets(self.home)

    def wait_tickets(self, n):
        deadline = time.monotonic() + 30
        while len(self.tickets()) < n:
            self.assertLess(time.monotonic(), deadline, self.tickets())
            time.sleep(0.1)
        return self.tickets()

    def approvals(self):
        e = dict(self.env)
        e.pop("ZARV_AGENT", None)
        return Console(self, ["approvals"], e)

    def exec_asking(self, name, command):
        """An unknown agent's exec, waiting for a person; returns (agent, ticket)."""
        a = self.frames(self.agent, name)
        a.send_json({"type": "exec", "port": "board", "command": command, "timeout_ms": 20000, "max_bytes": 4096,
                     "exit_code": False})
        return a, self.wait_tickets(1)[0]

    def heading(self, ticket):
        return "\r\n#%d %s \u2192 board (%s): exec\r\n  %s\r\n" % (
            ticket["id"], ticket["principal"], ticket["context"], ticket["payload"])

    def test_approvals_answers_an_agents_exec(self):
        # u and v are unknown agents: their commands wait for a person.
        self.start(CONFIG)
        self.assertEqual(self.zarv("approvals"),
                         (2, "", "zarv: approving agent requests needs a person at a terminal\n"))
        self.assertEqual(self.at_terminal("approvals"), (0, "No agent requests are waiting.\r\n"))
        u, ticket = self.exec_asking("u", "echo approved-by-a-person; false")

        # More than one character is no answer: the ticket stays open.
        c = self.approvals()
        c.expect_exact(self.heading(ticket))
        c.expect_exact(ORDINARY)
        c.send(" yes \r")
        self.assertEqual(c.finish()[0], 0)
        self.assertEqual([t["id"] for t in self.tickets()], [ticket["id"]])

        # A y with blanks around it is y.
        c = self.approvals()
        c.expect_exact(self.heading(ticket) + ORDINARY)
        c.send("  y \r")
        c.expect_exact("  done\r\n")
        self.assertEqual(c.finish()[0], 0)
        got = u.recv_json(timeout=30)
        self.assertEqual(got["status"], "done", got)
        self.assertIn("approved-by-a-person", got["output"])

        v, ticket = self.exec_asking("v", "echo v-ran; false")
        c = self.approvals()
        c.expect_exact(self.heading(ticket) + ORDINARY)
        c.send("n\r")
        c.expect_exact("  done\r\n")
        self.assertEqual(c.finish()[0], 0)
        self.assertEqual(v.recv_json(timeout=30)["status"], "denied")
        self.assertEqual(self.at_terminal("approvals"), (0, "No agent requests are waiting.\r\n"))

    def test_hidden_characters_are_marked_for_people_and_sent_unchanged(self):
        # Drawn raw this reads "echo ok #;echo trojan-ran;x": the middle command looks commented out.
        trojan = "\u2067x\u2066;echo trojan-ran;\u2069\u2066 echo ok #\u2069\u2069"
        marked = "\\u{2067}x\\u{2066};echo trojan-ran;\\u{2069}\\u{2066} echo ok #\\u{2069}\\u{2069}"
        hidden = re.compile("[\u2066-\u2069]")
        rx = os.path.join(self.tmp, "rx")
        self.start(CONFIG, board=dict(start="shell", record=rx))
        u, ticket = self.exec_asking("u", trojan)
        self.assertEqual(ticket["payload"], trojan)
        c = self.approvals()
        c.expect_exact(self.heading(dict(ticket, payload=marked)) + ORDINARY)
        c.send("y\r")
        c.expect_exact("  done\r\n")
        self.assertEqual(c.finish()[0], 0)
        got = u.recv_json(timeout=30)
        self.assertEqual(got["status"], "done", got)
        self.assertIn("trojan-ran", got["output"])
        # The marks are for the eye: the board got the command byte for byte.
        with open(rx, "rb") as f:
            self.assertIn(trojan.encode() + b"\r", f.read())
        deadline = time.monotonic() + 20
        while self.journal_kinds(("txn",)) != ["txn"]:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)

        status, out, err = self.zarv("audit", "board")
        self.assertEqual((status, err), (0, ""))
        self.assertIn(" exec `%s` — " % marked, out)
        self.assertNotRegex(out, hidden)
        status, out, err = self.zarv("log", "board", "--since", "start", "--events")
        self.assertEqual((status, err), (0, ""))
        events = [line for line in out.splitlines() if line.startswith("\u2500\u2500 zarv ")]
        self.assertTrue(any(marked in line for line in events), events)
        for line in events:
            self.assertNotRegex(line, hidden)

    def test_requests_show_only_printable_ascii_as_itself(self):
        # Each reads as "echo ok" with the rest commented out or quoted, yet the shell runs
        # reboot: its space before "#" is no space to the shell, its quotes are no quotes, and
        # right-to-left letters move "#" to where the terminal draws it.
        cases = [
            ("echo ok\u00a0# ; reboot", "echo ok\\u{a0}# ; reboot"),
            ("echo ok\u2000\u200a\u202f\u205f\u3000# ; reboot",
             "echo ok\\u{2000}\\u{200a}\\u{202f}\\u{205f}\\u{3000}# ; reboot"),
            ("echo ok\u2800# ; reboot", "echo ok\\u{2800}# ; reboot"),
            ("echo ok \ufe0f# ; reboot", "echo ok \\u{fe0f}# ; reboot"),
            ("echo \u02baok; reboot\u02ba \u201cx; reboot\u201d", "echo \\u{2ba}ok; reboot\\u{2ba} \\u{201c}x; reboot\\u{201d}"),
            ("echo ok \u05d1 #\u05d0; reboot", "echo ok \\u{5d1} #\\u{5d0}; reboot"),
        ]
        rx = os.path.join(self.tmp, "rx")
        self.start(CONFIG, board=dict(start="shell", record=rx))
        for command, marked in cases:
            with self.subTest(marked=marked):
                u, ticket = self.exec_asking("u", command)
                self.assertEqual(ticket["payload"], command)
                c = self.approvals()
                c.expect_exact(self.heading(dict(ticket, payload=marked)) + ORDINARY)
                c.send("n\r")
                c.expect_exact("  done\r\n")
                self.assertEqual(c.finish()[0], 0)
                self.assertEqual(u.recv_json(timeout=30)["status"], "denied")
                u.close()
        deadline = time.monotonic() + 20
        while len(self.journal_kinds(("txn",))) < len(cases):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)

        # The audit trail and the journal's events read as the approvals did.
        status, out, err = self.zarv("audit", "board")
        self.assertEqual((status, err), (0, ""))
        for _, marked in cases:
            self.assertIn(" exec `%s` \u2014 " % marked, out)
        status, out, err = self.zarv("log", "board", "--since", "start", "--events")
        self.assertEqual((status, err), (0, ""))
        txns = [line for line in out.splitlines() if line.startswith("\u2500\u2500 zarv ") and " txn " in line]
        self.assertEqual(len(txns), len(cases), out)
        for line, (_, marked) in zip(txns, cases):
            self.assertIn(marked, line)
            self.assertRegex(line[len("\u2500\u2500 zarv "):-len(" \u2500\u2500")], r"^[\x20-\x7e]*$")

    def test_audit_lists_who_wrote_what(self):
        self.start(CONFIG + AGENTS)
        t = self.frames(self.agent, "t")
        t.send_json({"type": "exec", "port": "board", "command": "echo audited", "timeout_ms": 20000,
                     "max_bytes": 4096, "exit_code": True})
        self.assertEqual(t.recv_json(timeout=30)["status"], "done")
        self.assertEqual(self.at_terminal("mode", "board", "observe"), (0, "board: observe\r\n"))
        self.assertEqual(self.zarv("yield", "board", "--", "true")[0], 0)
        self.wait_journal(["lent", "returned"])

        status, out, err = self.zarv("audit", "board")
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        for line in lines:
            self.assertRegex(line, r"^\d\d:\d\d:\d\d c:\d+ +\S")
        texts = [re.sub(r"^\d\d:\d\d:\d\d c:\d+ +", "", line) for line in lines]
        self.assertEqual(len([x for x in texts if re.fullmatch(r"t#\d+ exec `echo audited` — \S+ → done exit 0", x)]),
                         1, texts)
        self.assertIn("mode observe", texts)
        self.assertEqual([x.split(" ")[0] for x in texts if x.split(" ")[0] in ("lent", "returned")],
                         ["lent", "returned"])
        self.assertTrue(texts[0].startswith("open"), texts)
        # A cutoff in the future of every event leaves nothing; forms other than an age are refused.
        self.assertEqual(self.zarv("audit", "board", "--since", "0s"), (0, "", ""))
        self.assertEqual(self.zarv("audit", "board", "--since", "1h")[1], out)
        self.assertEqual(self.zarv("audit", "board", "--since", "50l"), (2, "", "zarv: --since takes a duration like 1h\n"))
        status, out, err = self.zarv("audit", "board", "--since", "soon")
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("zarv: bad position `soon`"), err)
        self.assertEqual(self.zarv("audit", "/dev/cu.nope"),
                         (2, "", "zarv: no recording for `/dev/cu.nope`; recorded ports: board\n"))

    def ask_secret(self, agent):
        """A secret request from the agent, once the board's context is a password prompt."""
        deadline = time.monotonic() + 30
        while True:
            agent.send_json({"type": "request_secret", "port": "board", "reason": "log in as root"})
            # Refused while the context is not a password prompt yet; else a ticket waits for the
            # person and the agent hears nothing until then.
            got = None
            while got is None:
                try:
                    got = agent.recv_json(timeout=0.2)
                except TimeoutError:
                    if self.tickets():
                        return self.wait_tickets(1)[0]
                    self.assertLess(time.monotonic(), deadline)
            self.assertEqual(got["status"], "denied", got)
            self.assertLess(time.monotonic(), deadline, got)
            time.sleep(0.2)

    def test_a_secret_typed_unechoed_reaches_the_board(self):
        rx = os.path.join(self.tmp, "rx")
        self.start(CONFIG + AGENTS, board=dict(start="login", password=SECRET, record=rx))
        t = self.frames(self.agent, "t")
        got = t.request({"type": "send", "port": "board", "input": {"kind": "line", "text": "root"}}, timeout=30)
        self.assertEqual(got["status"], "done", got)

        # Anything but y or Y denies a secret request: it cannot be skipped.
        ticket = self.ask_secret(t)
        self.assertEqual((ticket["kind"], ticket["payload"]), ("secret", "log in as root"))
        c = self.approvals()
        c.expect_exact("  type it now? [y/N] ")
        c.send("yes\r")
        self.assertEqual(c.finish()[0], 0)
        self.assertEqual(t.recv_json(timeout=30)["status"], "denied")
        self.assertEqual(self.tickets(), [])

        self.ask_secret(t)
        c = self.approvals()
        c.expect_exact("  type it now? [y/N] ")
        c.send("Y\r")
        c.expect_exact("  secret (hidden): ")
        # A typing slip: a two-byte character and DEL take nothing of the secret along.
        c.send(SECRET[:4] + "\u00e9\x7f" + SECRET[4:] + "\r")
        c.expect_exact("\r\n  sent straight to the device\r\n")
        self.assertEqual(c.finish()[0], 0)
        self.assertNotIn(SECRET.encode(), c.raw)
        self.assertEqual(t.recv_json(timeout=30)["status"], "done")
        deadline = time.monotonic() + 20
        while not (os.path.exists(rx) and (SECRET + "\r").encode() in open(rx, "rb").read()):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)

    def test_a_cancelled_secret_ends_the_command(self):
        self.start(CONFIG + AGENTS, board=dict(start="login", password=SECRET))
        t = self.frames(self.agent, "t")
        t.request({"type": "send", "port": "board", "input": {"kind": "line", "text": "root"}}, timeout=30)
        ticket = self.ask_secret(t)
        c = self.approvals()
        c.expect_exact("  type it now? [y/N] ")
        c.send("y\r")
        c.expect_exact("  secret (hidden): ")
        c.send("ab\x03")
        c.expect_exact("\r\nzarv: cancelled\r\n")
        status, _, after = c.finish()
        self.assertEqual(status, 2)
        # The terminal is back in its own (cooked, echoing) settings.
        self.assertTrue(after[3] & termios.ICANON and after[3] & termios.ECHO, after)
        # Nothing was sent for it: the ticket still waits.
        self.assertEqual([x["id"] for x in self.tickets()], [ticket["id"]])

    # --- yield ------------------------------------------------------------------------------

    def journal_kinds(self, kinds=("lent", "returned")):
        path = os.path.join(self.home, "ports", "board", "events.jsonl")
        if not os.path.exists(path):
            return []
        out = []
        with open(path) as f:
            for line in f:
                kind = json.loads(line).get("kind")
                if kind in kinds:
                    out.append(kind)
        return out

    def wait_journal(self, expected):
        deadline = time.monotonic() + 20
        while self.journal_kinds() != expected:
            self.assertLess(time.monotonic(), deadline, self.journal_kinds())
            time.sleep(0.1)

    def lent_lines(self, program):
        return ("[zarv] board closed and lent to `%s`; it comes back when that exits\n" % program,
                "[zarv] board is back\n")

    def test_yield_runs_the_program_and_returns_the_port(self):
        self.start()
        status, out, err = self.zarv("yield", "board", "--", "sh", "-c", "echo from-the-program --port; exit 3")
        self.assertEqual((status, out, err), (3, "from-the-program --port\n", "".join(self.lent_lines("sh"))))
        self.wait_journal(["lent", "returned"])
        # A program that cannot start: both lines, then the reason.
        status, out, err = self.zarv("yield", "board", "--", "no-such-flasher-zq", "-v")
        self.assertEqual(status, 2)
        self.assertEqual(err, "".join(self.lent_lines("no-such-flasher-zq")) +
                         "zarv: running no-such-flasher-zq: No such file or directory (os error 2)\n")
        self.wait_journal(["lent", "returned"] * 2)
        # The daemon's refusal: nothing runs.
        status, out, err = self.zarv("yield", "nope", "--", "sh", "-c", "echo ran")
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("zarv: ") and "nope" in err and "lent" not in err, err)

    def test_ctrl_c_reaches_the_program_alone(self):
        self.start()
        e = dict(self.env)
        # The program ignores SIGINT, as a flasher in the middle of a write may: the loan lasts
        # until it ends on its own.
        c = Console(self, ["yield", "board", "--", "sh", "-c", "trap '' INT QUIT; echo ready; read line; exit 5"], e)
        c.expect_exact("ready")
        self.wait_journal(["lent"])
        c.send("\x03")
        c.send("\x1c")  # Ctrl-\\ (SIGQUIT) too
        time.sleep(1)
        self.assertTrue(c.p.isalive())
        self.assertEqual(self.journal_kinds(), ["lent"])
        c.send("done\r")
        c.expect_exact("[zarv] board is back\r\n")
        self.assertEqual(c.finish()[0], 5)
        self.wait_journal(["lent", "returned"])

        # A program with the default dispositions ends on Ctrl-C; zarv reports it and exits 1.
        c = Console(self, ["yield", "board", "--", "sh", "-c", "echo ready; read line"], e)
        c.expect_exact("ready")
        c.send("\x03")
        c.expect_exact("[zarv] board is back\r\n")
        self.assertEqual(c.finish()[0], 1)
        self.wait_journal(["lent", "returned"] * 2)

    def test_sigterm_is_passed_on_to_the_program(self):
        self.start()
        e = dict(self.env)
        p = subprocess.Popen([ZARV, "yield", "board", "--", "sh", "-c", "echo ready; exec sleep 60"], env=e,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(p.kill)
        self.assertEqual(p.stdout.readline(), b"ready\n")
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(err.decode(), "".join(self.lent_lines("sh")))
        self.wait_journal(["lent", "returned"])


if __name__ == "__main__":
    unittest.main()
