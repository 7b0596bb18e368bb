#!/usr/bin/env python3
"""`zarv skills` against the real daemon and a simulated board: agents propose notes (MCP
`propose_skill`, `zarv skill --propose`), a person at a terminal (pexpect) lists, reads a
proposal beside the current notes, publishes it as it is or edited, drops one, withdraws and
publishes again; agents and tokens are refused.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools /usr/bin/python3 skills_e2e.py SkillsReviewE2E.test_name
"""
import json
import os
import socket
import subprocess
import unittest

import websocket

from e2e_support import AGENTS, CONFIG, ZARV, FrameClient, wait_for
from e2e_support.console import Console
from e2e_support.mcp import McpCase, text

REFUSED = "zarv: reviewing skills needs a person at a terminal\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SkillsReviewE2E(McpCase):
    def at_terminal(self, *args, env=None):
        """`zarv ARGS` on a pseudo-terminal: (exit status, what it wrote, with plain line feeds)."""
        e = dict(self.env)
        e.pop("ZARV_AGENT", None)
        e.update(env or {})
        c = Console(self, list(args), e)
        status, _, _ = c.finish(timeout=60)
        return status, c.raw.decode().replace("\r\n", "\n")

    def piped(self, *args, env=None):
        """`zarv ARGS` with standard input from /dev/null, as an agent's tool runs it."""
        e = dict(self.env)
        e.update(env or {})
        r = subprocess.run([ZARV, *args], env=e, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def skill(self):
        h = FrameClient(self.state.human)
        self.addCleanup(h.close)
        h.hello("e2e")
        return h.request({"type": "get_skill", "port": "board"}, timeout=60)["skill"]

    def propose_over_mcp(self, agent, notes, description=None):
        m = self.mcp("--as", agent)
        m.initialize()
        arguments = {"port": "board", "notes": notes}
        if description:
            arguments["description"] = description
        return text(m.call("propose_skill", arguments))

    def test_a_person_reviews_publishes_and_drops_what_agents_propose(self):
        self.start()
        said = self.propose_over_mcp("t", "Log in as root.\n\nFlash with `sf probe`.", "The lab gateway")
        # The agent is told where its notes wait.
        self.assertEqual(said, "Thanks: your notes for board wait for the person's review (`zarv skills show board`). "
                               "Nothing changes for other agents until they publish them.\n")

        status, out = self.at_terminal("skills")
        self.assertEqual(status, 0, out)
        self.assertIn("board  not published · notes from t wait for review\n", out)
        self.assertIn("`zarv skills show PORT` shows proposed notes beside the current ones.\n", out)

        # The proposal beside the current notes, and how to settle it.
        status, out = self.at_terminal("skills", "show", "board")
        self.assertEqual(status, 0, out)
        self.assertTrue(out.startswith("board · skill `"), out)
        self.assertIn("\n── current notes ──\n(none)\n", out)
        self.assertRegex(out, r"\n── notes proposed by t on \d{4}-\d\d-\d\d \d\d:\d\d ──\n"
                              r"description: The lab gateway\nLog in as root.\n\nFlash with `sf probe`.\n")
        self.assertIn("Publish them as they are:  zarv skills publish board\n", out)
        self.assertIn("Drop them:                 zarv skills drop board\n", out)

        # The person takes the proposed notes into a file, edits them and publishes the edit.
        status, out = self.at_terminal("skills", "show", "board", "--proposal")
        self.assertEqual((status, out), (0, "Log in as root.\n\nFlash with `sf probe`.\n"))
        notes = os.path.join(self.tmp, "notes.md")
        with open(notes, "w") as f:
            f.write(out.replace("root.", "root (no password)."))
        status, out = self.at_terminal("skills", "publish", "board", "--notes", notes)
        self.assertEqual((status, out), (0, "board: published v1, your edit of t's notes\n"))
        got = self.skill()
        self.assertEqual((got["info"]["published"], got["info"]["version"]), (True, 1))
        self.assertEqual(got["notes"], "Log in as root (no password).\n\nFlash with `sf probe`.")
        self.assertEqual(got["description"], "The lab gateway")
        self.assertIsNone(got["proposal"])  # settled by the edit made of it
        self.assertIn("Log in as root (no password).", got["text"])

        # Another agent's proposal, from the command line; the person drops it.
        with open(os.path.join(self.tmp, "other.md"), "w") as f:
            f.write("Never flash mtd0.\n")
        status, out, err = self.piped("skill", "board", "--propose", os.path.join(self.tmp, "other.md"),
                                      env={"ZARV_AGENT": "q"})
        self.assertEqual(status, 0, err)
        self.assertIn("(`zarv skills show board`)", out)
        status, out = self.at_terminal("skills")
        self.assertIn("board  published v1 · notes from q wait for review\n", out)
        status, out = self.at_terminal("skills", "drop", "board")
        self.assertEqual((status, out), (0, "board: dropped the notes q proposed\n"))
        got = self.skill()
        self.assertIsNone(got["proposal"])
        self.assertEqual((got["info"]["version"], got["notes"]), (1, "Log in as root (no password).\n\nFlash with `sf probe`."))
        self.assertEqual(self.at_terminal("skills", "drop", "board"), (2, "zarv: no proposed notes wait for board\n"))

        # Withdrawn from agents, then published again; a proposal published as it is.
        self.assertEqual(self.at_terminal("skills", "withdraw", "board"),
                         (0, "board: taken from agents (v1 kept; `zarv skills publish board` publishes it again)\n"))
        self.assertFalse(self.skill()["info"]["published"])
        self.assertEqual(self.at_terminal("skills", "withdraw", "board"),
                         (2, "zarv: board's skill is not published to agents\n"))
        self.assertEqual(self.at_terminal("skills", "publish", "board"), (0, "board: published v2\n"))
        self.propose_over_mcp("t", "Baud 115200.")
        self.assertEqual(self.at_terminal("skills", "publish", "board"),
                         (0, "board: published v3, the notes t proposed\n"))
        got = self.skill()
        self.assertEqual((got["info"]["version"], got["notes"], got["proposal"]), (3, "Baud 115200.", None))
        self.assertEqual(self.at_terminal("skills", "show", "nope")[0], 2)

    def test_agents_and_tokens_are_refused(self):
        web = free_port()
        self.start(CONFIG + AGENTS + "\n[remote]\nhttp_port = %d\n" % web)
        self.propose_over_mcp("t", "Log in as root.")
        notes = os.path.join(self.tmp, "mine.md")
        with open(notes, "w") as f:
            f.write("an agent's own notes\n")
        # Without a terminal (an agent's tool) and with $ZARV_AGENT at one: nothing is asked of the daemon.
        for args in (["skills"], ["skills", "show", "board"], ["skills", "publish", "board"],
                     ["skills", "publish", "board", "--notes", notes], ["skills", "drop", "board"],
                     ["skills", "withdraw", "board"]):
            with self.subTest(args=args):
                self.assertEqual(self.piped(*args), (2, "", REFUSED))
                status, out = self.at_terminal(*args, env={"ZARV_AGENT": "t"})
                self.assertEqual((status, out), (2, "zarv: reviewing skills is for a person, not an agent ($ZARV_AGENT is "
                                                    "set); agents propose notes with `zarv skill PORT --propose FILE`\n"))
        got = self.skill()
        self.assertEqual((got["info"]["published"], got["proposal"]["notes"]), (False, "Log in as root."))

        # The agent socket never reaches the person's requests.
        a = FrameClient(self.agent)
        self.addCleanup(a.close)
        a.hello("t")
        for request in ({"type": "skills"}, {"type": "get_skill", "port": "board"},
                        {"type": "save_skill", "port": "board", "notes": "x", "publish": True},
                        {"type": "drop_proposal", "port": "board"}):
            self.assertEqual(a.request(request, timeout=60),
                             {"type": "error", "message": "not available on the agent socket — that's for the human"})
        # Nor does a viewer's token on the web socket.
        status, token, err = self.piped("remote", "token", "bob", "--role", "viewer")
        self.assertEqual(status, 0, err)
        self.assertTrue(wait_for(lambda: "http listening" in self.daemon.log(), 20), self.daemon.log())
        w = websocket.create_connection("ws://127.0.0.1:%d/ws" % web, header=["Cookie: zarv_token=%s" % token.strip()],
                                        timeout=20, suppress_origin=True)
        self.addCleanup(w.close)
        w.send(json.dumps({"type": "drop_proposal", "port": "board"}))
        while True:
            m = json.loads(w.recv())
            if m.get("type") == "error":
                break
        got = self.skill()
        self.assertEqual((got["info"]["published"], got["proposal"]["notes"]), (False, "Log in as root."))


if __name__ == "__main__":
    unittest.main()
