#!/usr/bin/env python3
"""`cmake --install` of the build into a temporary prefix: the program and its man page land
there, the page renders, and the installed program points agents at itself.

  ZARV_BUILD_DIR=/path/to/build ZARV_MAN=ON install_e2e.py InstallE2E.test_name
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["ZARV_BUILD_DIR"]
MAN = os.environ.get("ZARV_MAN") == "ON"


class InstallE2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zi", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_install_puts_the_program_and_its_man_page_under_the_prefix(self):
        prefix = os.path.join(self.tmp, "usr")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        zarv = os.path.join(prefix, "bin", "zarv")
        self.assertTrue(os.access(zarv, os.X_OK))
        version = subprocess.run([zarv, "--version"], capture_output=True, text=True, timeout=60)
        self.assertRegex(version.stdout, r"^zarv \d+\.\d+\.\d+\n$")

        page = os.path.join(prefix, "share", "man", "man1", "zarv.1")
        if not MAN:
            self.assertFalse(os.path.exists(page))
        else:
            env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", MANWIDTH="100", MAN_KEEP_FORMATTING="")
            shown = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=env, timeout=60)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            text = shown.stdout
            self.assertIn("zarv - serial console broker for people and AI agents", text)
            # Made from the program's own help: every command is in it.
            for word in ("attach", "doctor", "remote", "agents", "ZARV_HOME"):
                self.assertIn(word, text)
            # Its characters beyond ASCII (the em dash of the first line) come through, not as
            # one "?" for each of their bytes.
            flat = " ".join(text.split())
            help_text = subprocess.run([zarv, "--help"], capture_output=True, text=True, timeout=60).stdout
            others = [(i, c) for i, c in enumerate(help_text) if ord(c) > 127]
            self.assertTrue(others)
            for i, c in others:
                self.assertIn(c, flat)
                prefix = help_text[max(0, i - 12):i]
                gap = " " if prefix[-1:].isspace() else ""
                self.assertNotIn(" ".join(prefix.split()[1:]) + gap + "?" * len(c.encode()), flat)

        # The installed program hands agents its own path, not the build tree's.
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "ZARV_"))}
        env.update(HOME=home, ZARV_HOME=os.path.join(self.tmp, "state"))
        r = subprocess.run([zarv, "agents", "connect", "claude-code"], capture_output=True, text=True, env=env,
                           stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(home, ".claude", "skills", "zarv", ".mcp.json")) as f:
            server = json.load(f)["mcpServers"]["zarv"]
        self.assertEqual(server["command"], zarv)


if __name__ == "__main__":
    unittest.main()
