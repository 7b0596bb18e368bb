#!/usr/bin/env python3
"""The policy through the real `zarv daemon run`: a person's policy test request judges lines
that hide destructive commands behind wrappers as the engine does, for each agent's trust.

  ZARV_BIN=/path/to/zarv ZARV_TOOLS=/path/to/tools policy_e2e.py PolicyE2E.test_name
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon_e2e"))
from frame_client import FrameClient  # noqa: E402

ZARV = os.environ.get("ZARV_BIN", "zarv")
TOOLS = os.environ.get("ZARV_TOOLS", os.path.join(HERE, "../../tools"))
sys.path.insert(0, TOOLS)
import fake_usb  # noqa: E402 - run in this process rather than as a command: no interpreter to start

CONFIG = """[ports.board]
match = { serial = "ZB1" }

[agents.claude]
trust = "trusted"

[agents.codex]
trust = "ask"
"""


class PolicyE2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zp", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        root = os.path.join(self.tmp, "usb")
        home = os.path.join(self.tmp, "h")
        fake_usb.main(["init", root])
        os.makedirs(home)
        with open(os.path.join(home, "config.toml"), "w") as f:
            f.write(CONFIG)
        env = dict(os.environ, ZARV_HOME=home, ZARV_SYSFS_ROOT=os.path.join(root, "sys"),
                   ZARV_DEV_ROOT=os.path.join(root, "dev"), ZARV_LOG="debug")
        self.out_path = os.path.join(self.tmp, "daemon.out")
        out = open(self.out_path, "ab")
        self.addCleanup(out.close)
        self.proc = subprocess.Popen([ZARV, "daemon", "run"], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=out)
        self.addCleanup(self.stop)
        deadline = time.monotonic() + 60  # a sanitizer build starts slowly on a busy machine
        while "zarv daemon started" not in self.log() and self.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue("zarv daemon started" in self.log() and self.proc.poll() is None, self.log())
        self.client = FrameClient(os.path.join(home, "run/human/human.sock"))
        self.addCleanup(self.client.close)
        self.assertEqual(self.client.hello("me")["type"], "welcome")

    def log(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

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
