#!/usr/bin/env python3
"""Skills against the real daemon and a simulated board: an agent reads what Zarv learned from
the console, proposes notes; the person lists, saves, publishes into agents' folders and drops.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools /usr/bin/python3 skills_e2e.py SkillsE2E.test_name
"""
import json
import os
import subprocess
import time
import unittest

from e2e_support import AGENTS, CONFIG, ZARV, Daemon, FrameClient, wait_for
from e2e_support.mcp import McpCase

MARKER = "Zarv keeps this skill; edit it in Zarv \u2192 Skills.\n"


class SkillsE2E(McpCase):
    def human(self):
        c = FrameClient(os.path.join(self.home, "run/human/human.sock"))
        self.addCleanup(c.close)
        c.hello("e2e")
        return c

    def as_agent(self, name):
        c = FrameClient(self.agent)
        self.addCleanup(c.close)
        c.hello(name)
        return c

    def ask(self, client, request, timeout=60):
        return client.request(request, timeout=timeout)

    def learned(self):
        with open(os.path.join(self.home, "skills/board/learned.json")) as f:
            return json.load(f)

    def read(self, *path):
        with open(os.path.join(*path)) as f:
            return f.read()

    def restart(self):
        self.daemon.stop()
        self.daemon = Daemon(self.env, os.path.join(self.tmp, "daemon2.out"))
        self.addCleanup(self.daemon.stop)
        self.assertTrue(self.daemon.started(), self.daemon.log())

    def boot_and_list_mtd(self):
        """The board boots from its boot loader to the shell; an agent lists /proc/mtd."""
        self.start(board=dict(start="uboot", countdown="1"))
        t = self.as_agent("t")
        # A command typed while the kernel still boots would be read as the login name: wait
        # for the login prompt first.
        seen = self.ask(t, {"type": "wait", "port": "board", "pattern": "login: $",
                            "since": {"kind": "tail_lines", "value": 200}, "timeout_ms": 60000, "max_bytes": 4096})
        self.assertTrue(seen.get("matched"), seen)
        deadline = time.monotonic() + 60
        while True:
            got = self.ask(t, {"type": "exec", "port": "board", "command": "cat /proc/mtd", "timeout_ms": 30000,
                               "max_bytes": 65536, "exit_code": False})
            if got["status"] == "done":
                return t
            self.assertLess(time.monotonic(), deadline, got)
            if got["status"] == "needs_login":
                sent = self.ask(t, {"type": "send", "port": "board", "input": {"kind": "line", "text": "root"}})
                self.assertEqual(sent["status"], "done", sent)
            time.sleep(0.2)

    def test_an_agent_reads_what_was_learned_and_a_restart_counts_nothing_twice(self):
        t = self.boot_and_list_mtd()
        got = self.ask(t, {"type": "read_skill", "port": "board"})
        self.assertEqual(got["type"], "skill_text", got)
        text = got["text"]
        self.assertTrue(text.startswith("_A draft from board's history: nobody has reviewed it yet."), text)
        for piece in ["U-Boot 2024.01", "Linux 6.1.0-zarv", "Zarv Simulated Board", "SPI NOR w25q128, 16 MiB",
                      "| mtd0 | u-boot |", "| mtd1 | u-boot-env |", "| mtd2 | kernel |", "| mtd3 | rootfs |",
                      "- **Login:** `zboard login:`", "- **Shell:** `root@zboard:~#`", "Zarv saw 1 boot"]:
            self.assertIn(piece, text)
        self.assertNotIn("---\nname:", text)

        h = self.human()
        before = self.ask(h, {"type": "get_skill", "port": "board"})["skill"]
        self.assertEqual(before["info"]["version"], 0)
        self.assertTrue(before["info"]["learned"])
        self.assertIsNone(before.get("text"))
        learned = self.learned()
        self.assertEqual(learned["version"], 3)
        lines = learned["facts"]["lines"]
        self.assertGreater(lines, 10)

        # A restart resumes from learned.json: nothing is learned twice.
        self.restart()
        h = self.human()
        after = self.ask(h, {"type": "get_skill", "port": "board"})["skill"]
        self.assertIn("Zarv saw 1 boot,", after["facts"])
        again = self.learned()
        self.assertEqual(again["facts"]["boots"], 1)
        self.assertGreaterEqual(again["facts"]["lines"], lines)
        self.assertLess(again["facts"]["lines"], 2 * lines)

    def test_proposals_saves_and_refusals(self):
        self.start()
        h = self.human()
        t = self.as_agent("t")
        listed = self.ask(h, {"type": "skills"})
        self.assertEqual([s["port"] for s in listed["skills"]], ["board"])
        self.assertEqual(listed["agents"], [])  # a daemon under ZARV_HOME serves no agents' folders
        self.assertTrue(listed["console"].startswith("---\nname: zarv-console\n"))

        # A read-only agent may not propose; a trusted one may, and people hear of it.
        r = self.as_agent("r")
        self.assertEqual(self.ask(r, {"type": "propose_skill", "port": "board", "notes": "x"}),
                         {"type": "error", "message": "r may only read (its trust level)"})
        self.assertEqual(self.ask(t, {"type": "propose_skill", "port": "board", "notes": "  \n "})["message"],
                         "the notes are empty")
        self.assertEqual(self.ask(t, {"type": "propose_skill", "port": "nope", "notes": "x"})["message"],
                         "no port named nope")
        self.assertEqual(self.ask(t, {"type": "propose_skill", "port": "a/b", "notes": "x"})["message"],
                         "invalid port name")
        watcher = self.human()
        watcher.send_json({"type": "watch", "notifications": False})
        self.assertEqual(watcher.recv_json(timeout=20)["type"], "overview")  # listening from here on
        got = self.ask(t, {"type": "propose_skill", "port": "board", "notes": " Log in as root. ",
                           "description": "  The   lab gateway "})
        self.assertEqual(got, {"type": "skill_proposed", "port": "board", "principal": "t"})
        deadline = time.monotonic() + 20
        while True:
            heard = watcher.recv_json(timeout=max(0.1, deadline - time.monotonic()))
            if heard["type"] == "skill_proposed":
                break
        self.assertEqual(heard, got)
        detail = self.ask(h, {"type": "get_skill", "port": "board"})["skill"]
        self.assertEqual(detail["proposal"]["notes"], "Log in as root.")
        self.assertEqual(detail["proposal"]["description"], "The lab gateway")
        self.assertEqual(detail["info"]["proposal"], "t")

        # Notes up to 64 KiB.
        self.assertEqual(self.ask(h, {"type": "save_skill", "port": "board", "notes": "x" * 65537,
                                      "publish": True})["message"], "the notes are longer than 64 KiB")
        # Publishing twice: versions 1 and 2, two history lines; the adopted proposal is consumed.
        one = self.ask(h, {"type": "save_skill", "port": "board", "notes": "Log in as root.", "publish": True})
        self.assertEqual(one["skill"]["info"]["version"], 1, one)
        self.assertIsNone(one["skill"].get("proposal"))
        self.assertTrue(one["skill"]["text"].startswith("---\nname: board-board\n"))
        two = self.ask(h, {"type": "save_skill", "port": "board", "notes": "x" * 65536, "publish": True})["skill"]
        self.assertEqual(two["info"]["version"], 2)
        self.assertEqual([v["version"] for v in two["history"]], [2, 1])
        self.assertEqual(self.ask(t, {"type": "read_skill", "port": "board"})["text"][:15], "# board\n\nThis d")

        # Taken from agents: the version stays; agents read that it was taken away.
        off = self.ask(h, {"type": "save_skill", "port": "board", "notes": "n", "publish": False})["skill"]
        self.assertEqual((off["info"]["version"], off["info"]["published"]), (2, False))
        self.assertEqual(self.ask(t, {"type": "read_skill", "port": "board"})["text"],
                         "The person took board's skill away from agents. Work from the console itself "
                         "(`tail`, `search`).\n")
        journal = os.path.join(self.home, "ports/board/events.jsonl")

        def journaled():
            with open(journal) as f:
                kinds = [json.loads(line) for line in f]
            return [e.get("detail") for e in kinds if e.get("kind") == "skill"]
        wanted = ["t suggested notes", "published v1 by human", "published v2 by human", "taken from agents by human"]
        self.assertTrue(wait_for(lambda: journaled() == wanted, 20), journaled())

        # The command line's agent commands speak the same requests.
        e = dict(self.env, ZARV_AGENT="t")
        r = subprocess.run([ZARV, "skill", "board"], env=e, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("The person took board's skill away from agents.", r.stdout.decode())
        notes = os.path.join(self.tmp, "notes.md")
        with open(notes, "w") as f:
            f.write("Flash with care.\n")
        r = subprocess.run([ZARV, "skill", "board", "--propose", notes], env=e, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.ask(h, {"type": "get_skill", "port": "board"})["skill"]["proposal"]["notes"],
                         "Flash with care.")

        # A proposal the person drops is gone.
        self.ask(t, {"type": "propose_skill", "port": "board", "notes": "other"})
        dropped = self.ask(h, {"type": "drop_proposal", "port": "board"})["skill"]
        self.assertIsNone(dropped.get("proposal"))

        # Frozen agents cannot propose.
        self.assertEqual(self.ask(h, {"type": "freeze"})["type"], "ok")
        self.assertEqual(self.ask(t, {"type": "propose_skill", "port": "board", "notes": "x"})["message"],
                         "all ports are frozen by the human")

    def test_publishing_into_agents_folders(self):
        # The default state directory under a private HOME: agents' folders are served.
        user = os.path.join(self.tmp, "u")
        claude = os.path.join(user, ".claude/skills/zarv/skills")
        codex = os.path.join(user, ".codex/skills")
        os.makedirs(os.path.join(claude, "zarv-console"))
        with open(os.path.join(claude, "zarv-console/SKILL.md"), "w") as f:
            f.write("an old console skill")
        os.makedirs(os.path.join(claude, "board-x"))  # made by hand: never touched
        os.makedirs(os.path.join(self.tmp, "elsewhere"))
        with open(os.path.join(self.tmp, "elsewhere/.zarv-skill"), "w") as f:
            f.write("m")
        os.symlink(os.path.join(self.tmp, "elsewhere"), os.path.join(claude, "board-y"))
        os.makedirs(codex)
        self.env.pop("ZARV_HOME")
        self.env.update(HOME=user, XDG_STATE_HOME=os.path.join(self.tmp, "s"),
                        XDG_CONFIG_HOME=os.path.join(self.tmp, "c"))
        self.home = os.path.join(self.tmp, "s/zarv")
        self.agent = os.path.join(self.home, "run/agent/agent.sock")
        os.makedirs(os.path.join(self.tmp, "c/zarv"))
        with open(os.path.join(self.tmp, "c/zarv/config.toml"), "w") as f:
            f.write(CONFIG + AGENTS)
        self.start()
        # Start-up refreshed the console skill where it was installed, and only there.
        console = self.read(claude, "zarv-console/SKILL.md")
        self.assertTrue(console.startswith("---\nname: zarv-console\n"), console)
        self.assertFalse(os.path.exists(os.path.join(codex, "zarv-console")))

        h = self.human()
        self.assertEqual(self.ask(h, {"type": "skills"})["agents"], ["Claude Code"])
        one = self.ask(h, {"type": "save_skill", "port": "board", "notes": "token=abc123", "publish": True})["skill"]
        self.assertEqual(one["info"]["agents"], ["Claude Code"])
        published = os.path.join(claude, "board-board")
        self.assertEqual(self.read(published, "SKILL.md"), one["text"])
        self.assertEqual(self.read(published, ".zarv-skill"), MARKER)
        self.assertFalse(os.path.exists(os.path.join(codex, "board-board")))
        two = self.ask(h, {"type": "save_skill", "port": "board", "notes": "token=abc123", "publish": True})["skill"]
        self.assertEqual(two["info"]["version"], 2)
        with open(os.path.join(self.home, "skills/board/history.jsonl")) as f:
            self.assertEqual(len(f.read().splitlines()), 2)

        # A redaction rule added after publishing reaches the agents' copy at the next publication.
        text = (CONFIG + AGENTS).replace("autostart = true", "autostart = true\nredact = [\"abc\\\\d+\"]")
        with open(os.path.join(self.tmp, "c/zarv/config.toml"), "w") as f:
            f.write(text)
        self.restart()  # publishing at start-up
        copy = self.read(published, "SKILL.md")
        self.assertIn("token=[redacted]", copy)
        self.assertNotIn("abc123", copy)

        h = self.human()
        off = self.ask(h, {"type": "save_skill", "port": "board", "notes": "n", "publish": False})["skill"]
        self.assertEqual(off["info"]["agents"], [])
        self.assertFalse(os.path.exists(published))
        self.assertTrue(os.path.isdir(os.path.join(claude, "board-x")))
        self.assertTrue(os.path.islink(os.path.join(claude, "board-y")))
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "elsewhere/.zarv-skill")))


if __name__ == "__main__":
    unittest.main()
