#!/usr/bin/env python3
"""A waiting request voided by a change of who may write, against the real daemon and a
simulated board: the change closes its ticket at once with the true reason, which the agent, a
person's connection, the console and `zarv audit` all get; answering it later says it was
withdrawn and why; a revoked agent's request is told as revoked, not as unanswered.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools /usr/bin/python3 withdrawn_e2e.py WithdrawnE2E.test_name
"""
import re
import subprocess
import unittest

from e2e_support import CONFIG, ZARV, FrameClient, wait_for
from e2e_support.console import Console
from e2e_support.mcp import McpCase

NOTICE = rb"\x1b\[0;2m\[zarv \d\d:\d\d:\d\d\] "
EVENTS = ("ticket", "ticket_closed", "floor", "port_state", "agent_activity", "skipped")


def next_of(client, kind, timeout=30):
    """The next JSON message of type `kind`, the others passed over."""
    import time
    deadline = time.monotonic() + timeout
    while True:
        m = client.recv_json(timeout=max(0.01, deadline - time.monotonic()))
        if m["type"] == kind:
            return m


def ask(client, request):
    """A request's answer, the events that come before it passed over."""
    client.send_json(request)
    return client.recv_json(timeout=30, skip=EVENTS)


class WithdrawnE2E(McpCase):
    PREFIX = "zw"

    def human(self):
        h = FrameClient(self.state.human)
        self.addCleanup(h.close)
        self.assertEqual(h.hello("e2e")["type"], "welcome")
        h.send_json({"type": "attach", "port": "board", "from": {"kind": "head"}, "read_only": False})
        self.assertEqual(h.recv_json(timeout=30)["type"], "attached")
        return h

    def agent_asks(self, name, command):
        """An agent whose exec waits for a person; returns it and its ticket."""
        k = FrameClient(self.agent)
        self.addCleanup(k.close)
        self.assertEqual(k.hello(name)["type"], "welcome")
        k.send_json({"type": "exec", "port": "board", "command": command, "timeout_ms": 20000, "max_bytes": 4096,
                     "exit_code": False, "ticket_notice": True})
        told = k.recv_json(timeout=30)
        self.assertEqual(told["type"], "ticket", told)
        return k, told["ticket"]

    def audit(self):
        r = subprocess.run([ZARV, "audit", "board"], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [line for line in r.stdout.decode().splitlines() if " exec `" in line]

    def test_a_mode_flip_withdraws_the_waiting_request_and_says_why(self):
        self.start(CONFIG)
        person = self.human()
        console = Console(self, ["board"], self.env)
        console.expect(NOTICE + rb"attached to board")
        k, ticket = self.agent_asks("k", "rm -rf /tmp/build-cache")
        console.expect(NOTICE + rb"k#\d+ \xe2\x86\x92 board")

        # Ctrl-T o, as the console sends it.
        self.assertEqual(ask(person, {"type": "observe", "port": "board"})["type"], "ok")
        why = "the port's mode changed to observe"
        # The agent learns at once, with the true reason.
        got = k.recv_json(timeout=30)
        self.assertEqual((got["type"], got["status"], got.get("reason")), ("txn", "denied", "withdrawn: " + why), got)
        # The person's connections see the ticket closed with it.
        closed = next_of(person, "ticket_closed")
        self.assertEqual(closed, {"type": "ticket_closed", "ticket": ticket["id"], "outcome": "withdrawn",
                                  "reason": why})
        console.expect(NOTICE + rb"k#\d+'s request was withdrawn: " + re.escape(why.encode()))
        self.assertEqual(ask(person, {"type": "approvals"})["tickets"], [])
        # Approving it now approves nothing, and says why.
        answer = ask(person, {"type": "decide", "ticket": ticket["id"], "decision": "once"})
        self.assertEqual(answer, {"type": "error", "message": "ticket %d was withdrawn: %s" % (ticket["id"], why)})
        self.assertTrue(wait_for(lambda: len(self.audit()) == 1, 20), self.audit())
        self.assertRegex(self.audit()[0], r" k#\d+ exec `rm -rf /tmp/build-cache` \u2014 withdrawn: "
                         + re.escape(why) + " \u2192 denied$")

    def test_a_revoked_agents_waiting_request_is_recorded_as_revoked(self):
        self.start(CONFIG)
        person = self.human()
        # A remote agent: its session's end revokes it.
        k, ticket = self.agent_asks("k@bench@ssh", "reboot")
        k.close()
        closed = next_of(person, "ticket_closed")
        why = "the agent's access was revoked"
        self.assertEqual(closed, {"type": "ticket_closed", "ticket": ticket["id"], "outcome": "cancelled",
                                  "reason": why})
        self.assertTrue(wait_for(lambda: len(self.audit()) == 1, 20), self.audit())
        self.assertRegex(self.audit()[0], r" k@bench@ssh#\d+ exec `reboot` \u2014 withdrawn: " + re.escape(why)
                         + " \u2192 denied$")
        answer = ask(person, {"type": "decide", "ticket": ticket["id"], "decision": "once"})
        self.assertEqual(answer, {"type": "error", "message": "ticket %d was withdrawn: %s" % (ticket["id"], why)})


if __name__ == "__main__":
    unittest.main()
