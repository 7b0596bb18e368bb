#!/usr/bin/env python3
"""The command line's agent commands (`zarv exec`, `wait`, `tail` ...) against the real daemon
and a simulated board.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools agent_cmd_e2e.py AgentCmdE2E.test_name
"""
import json
import os
import subprocess
import time
import unittest

from e2e_support import AGENTS, CONFIG, ZARV, FrameClient
from e2e_support.mcp import McpCase

CLI_TRUSTED = CONFIG + AGENTS + """
[agents.cli]
trust = "trusted"
"""


class AgentCmdE2E(McpCase):
    def zarv(self, *args, env=None, timeout=60):
        e = dict(self.env)
        e.pop("ZARV_AGENT", None)
        e.update(env or {})
        return subprocess.run([ZARV, *args], env=e, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)

    def test_exec_without_a_terminal_runs_as_an_agent(self):
        self.start(CLI_TRUSTED)
        r = self.zarv("exec", "board", "--exit-code", "--", "echo", "hi;", "false")
        self.assertEqual(r.returncode, 1, r)
        out = r.stdout.decode()
        self.assertTrue(out.startswith("[board · done · exit 1 · "), out)
        self.assertTrue(out.endswith("]\nhi\n"), out)
        # Under another agent's name the policy is that agent's: r may only read.
        r = self.zarv("exec", "board", "--", "echo hi", env={"ZARV_AGENT": "r"})
        self.assertEqual(r.returncode, 3, r)
        self.assertTrue(r.stdout.decode().startswith("[board · denied"), r)
        # A name an approval would have to mark is refused at hello, with one line saying so.
        for name in ["k\u05d0", "cl\u0430ude", "k\u00a0x"]:
            r = self.zarv("exec", "board", "--", "echo hi", env={"ZARV_AGENT": name})
            self.assertEqual((r.returncode, r.stdout, r.stderr), (2, b"", b"zarv: invalid agent name\n"), name)
        # The journal names the agent that ran it.
        path = os.path.join(self.home, "ports", "board", "events.jsonl")
        with open(path) as f:
            journal = f.read()
        self.assertIn('"cli#', journal)

    def test_wait_timeout_json_and_refusals(self):
        self.start(CLI_TRUSTED)
        r = self.zarv("wait", "board", "never-seen-text", "--timeout", "1s")
        self.assertEqual(r.returncode, 1, r)
        self.assertIn("· no match before the timeout · port open · continue with since c:", r.stdout.decode())
        r = self.zarv("tail", "board", "-n", "3", "--json")
        self.assertEqual(r.returncode, 0, r)
        out = r.stdout.decode()
        self.assertTrue(out.startswith('{\n  "type": "text",\n'), out)
        self.assertTrue(out.endswith("}\n") and not out.endswith("\n\n"), out)
        self.assertEqual(json.loads(out)["port"], "board")
        # Nothing is sent when a duration or a position does not parse.
        r = self.zarv("wait", "board", "x", "--timeout", "1.5s")
        self.assertEqual((r.returncode, r.stderr.decode()), (2, "zarv: bad duration `1.5s` (try 30s, 2m)\n"))
        r = self.zarv("read", "board", "--since", "yesterday")
        self.assertEqual(r.returncode, 2)
        self.assertIn("bad position `yesterday`", r.stderr.decode())
        # A daemon error reply is printed and exits 2.
        r = self.zarv("tail", "nope")
        self.assertEqual(r.returncode, 2, r)
        self.assertTrue(r.stdout.decode().startswith("error: "), r)

    def test_a_write_waiting_for_a_person_names_its_ticket_at_once(self):
        # cli is no agent the configuration knows: a write beyond the plainly harmless waits for a
        # person.
        self.start(CONFIG)
        e = dict(self.env)
        e.pop("ZARV_AGENT", None)
        p = subprocess.Popen([ZARV, "exec", "board", "--", "echo asked-first; false"], env=e, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(p.kill)
        # Standard error says so before anything is answered (the line is awaited, not a time).
        said = p.stderr.readline().decode()
        self.assertIsNone(p.poll(), "the command waits for the person's answer")
        person = FrameClient(self.state.human)
        self.addCleanup(person.close)
        person.hello("person")
        tickets = person.request({"type": "approvals"})["tickets"]
        self.assertEqual(len(tickets), 1, tickets)
        ticket = tickets[0]
        until = time.strftime("%H:%M:%S", time.localtime(ticket["expires"]))
        self.assertEqual(said, "ticket %d: this write to board waits for a person's answer until %s — `zarv "
                               "approvals`, or Ctrl-T y / n in the console\n" % (ticket["id"], until))
        self.assertEqual(ticket["payload"], "echo asked-first; false")
        # The person says no: the command ends with the denial, exit status 3.
        self.assertEqual(person.request({"type": "decide", "ticket": ticket["id"], "decision": "deny"})["type"], "ok")
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 3, (out, err))
        self.assertTrue(out.decode().startswith("[board · denied"), out)
        self.assertEqual(err, b"")

    def test_send_and_skill_proposals(self):
        self.start(CLI_TRUSTED)
        r = self.zarv("send", "board", "--line", "echo typed-by-cli")
        self.assertEqual(r.returncode, 0, r)
        self.assertTrue(r.stdout.decode().startswith("[board · done"), r)
        r = self.zarv("wait", "board", "^typed-by-cli", "--since", "1m", "--timeout", "10s")
        self.assertEqual(r.returncode, 0, r)
        # An unreadable notes file stops the command before anything is sent.
        missing = os.path.join(self.tmp, "no-such-notes.md")
        r = self.zarv("skill", "board", "--propose", missing)
        self.assertEqual(r.returncode, 2, r)
        self.assertEqual(r.stderr.decode(),
                         "zarv: reading %s: No such file or directory (os error 2)\n" % missing)


if __name__ == "__main__":
    unittest.main()
