#!/usr/bin/env python3
"""The policy through the real `zarv daemon run`: a person's policy test request judges lines
that hide destructive commands behind wrappers as the engine does, for each agent's trust.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools policy_e2e.py PolicyE2E.test_name
"""
import os
import unittest

from e2e_support import Daemon, FrameClient, Home

CONFIG = """[ports.board]
match = { serial = "ZB1" }

[agents.claude]
trust = "trusted"

[agents.codex]
trust = "ask"
"""


class PolicyE2E(unittest.TestCase):
    def setUp(self):
        h = Home("zp")
        self.addCleanup(h.remove)
        self.tmp = h.tmp
        h.write_config(CONFIG)
        d = Daemon(h.env, os.path.join(self.tmp, "daemon.out"))
        self.addCleanup(d.stop)
        self.assertTrue(d.started(), d.log())
        self.client = FrameClient(h.human)
        self.addCleanup(self.client.close)
        self.assertEqual(self.client.hello("me")["type"], "welcome")

    def judge(self, agent, command, kind=None):
        req = {"type": "test_policy", "port": "board", "agent": agent, "command": command, "context": "linux"}
        if kind:
            req["kind"] = kind
        r = self.client.request(req)
        self.assertEqual(r["type"], "policy_test", r)
        return r["action"], r["why"]

    def test_wrapped_destructive_commands_are_denied_for_every_trust(self):
        rule1 = "denied by pack linux-destructive rule 1 (`mtd erase firmware`)"
        rule5 = "denied by pack linux-destructive rule 5 (`> /dev/mtd0`)"
        for agent in ["claude", "codex"]:
            for kind, command, why in [
                (None, "sudo mtd erase firmware", rule1),
                (None, "bash -ec 'true; sh -c \"/sbin/mtd erase firmware\"'", rule1),
                (None, "cat fw.bin | tee /dev/mtd0", rule5),
                ("send_raw", "sudo mtd erase firmware\\r", rule1),
            ]:
                action, text = self.judge(agent, command, kind)
                self.assertEqual(action, "deny", (agent, command, text))
                self.assertIn(why, text, (agent, command))
        # What merely looks alike keeps its verdict: the trusted agent may, the other asks.
        self.assertEqual(self.judge("claude", "sudo cat /proc/mtd")[0], "allow")
        self.assertEqual(self.judge("codex", "sudo cat /proc/mtd")[0], "ask")


if __name__ == "__main__":
    unittest.main()
