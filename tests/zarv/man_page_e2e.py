#!/usr/bin/env python3
"""The man page as a person reads it: each command line of its EXAMPLES runs as written, in
order, on a terminal of its own, against a demo's state (a fresh home with the simulated board
plugged in and the daemon running), and succeeds; its EXIT STATUS says what the writes' own
statuses mean.

  ZARV_BIN=/path/to/zarv ZARV_MAN_PAGE=/path/to/build/src/zarv/zarv.1 \
  ZARV_MAN_SOURCE=src/zarv/zarv.h2m man_page_e2e.py ManPageE2E.test_name

Without help2man no page is made (ZARV_MAN_PAGE empty): its hand-written part is read instead,
which the page carries unchanged.
"""
import os
import re
import shlex
import unittest

import pexpect

from e2e_support import BOARD, ZARV, Board, Daemon, Home

PAGE = os.environ.get("ZARV_MAN_PAGE", "")
SOURCE = os.environ["ZARV_MAN_SOURCE"]


def sections():
    """The page's sections by title, as troff text."""
    if PAGE:
        with open(PAGE, encoding="utf-8") as f:
            parts = re.split(r'^\.SH "?([^"\n]*)"?\n', f.read(), flags=re.M)
    else:
        with open(SOURCE, encoding="utf-8") as f:
            parts = re.split(r"^\[([^\]\n]*)\]\n", f.read(), flags=re.M)
    return {parts[i].strip(): parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def examples():
    """The command lines of EXAMPLES: each `.B zarv ...` that opens an entry."""
    lines = []
    for line in sections()["EXAMPLES"].splitlines():
        if line.startswith(".B zarv"):
            lines.append(line[3:].replace("\\-", "-").strip())
    return lines


def plain(troff):
    """The words of troff text as the page shows them: font requests give their words (the
    alternating ones, .BR and the like, without spaces between), other requests nothing."""
    words = []
    for line in troff.replace("\\-", "-").splitlines():
        if line.startswith("."):
            request, _, rest = line[1:].partition(" ")
            args = shlex.split(rest)
            if request in ("B", "I"):
                line = " ".join(args)
            elif len(request) == 2 and set(request) <= set("BIR"):
                line = "".join(args)
            else:
                line = ""
        words.append(line)
    return " ".join(" ".join(words).split())


class ManPageE2E(unittest.TestCase):
    def setUp(self):
        state = Home("zp")
        self.addCleanup(state.remove)
        self.tmp = state.tmp
        # A person's shell: nothing of this test run's own zarv settings but where the state and
        # the fake USB tree are, and the program first on the search path.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("ZARV_", "XDG_"))}
        self.env.update(HOME=self.tmp, TERM="xterm-256color", ZARV_HOME=state.home,
                        ZARV_SYSFS_ROOT=state.env["ZARV_SYSFS_ROOT"], ZARV_DEV_ROOT=state.env["ZARV_DEV_ROOT"],
                        PATH=os.path.dirname(os.path.abspath(ZARV)) + os.pathsep + os.environ.get("PATH", ""))
        board = Board(state.root, **dict(BOARD, serial="DEMO1"))
        self.addCleanup(board.stop)
        os.makedirs(state.home, exist_ok=True)
        daemon = Daemon(self.env, os.path.join(self.tmp, "daemon.out"))
        self.addCleanup(daemon.stop)
        self.assertTrue(daemon.started(), daemon.log())

    def run_line(self, line):
        """One command line in a terminal; a console it opens is left with Ctrl-T q. The exit
        status and what the terminal showed."""
        p = pexpect.spawn("bash", ["--norc", "--noprofile", "-c", line], env=self.env, dimensions=(24, 100),
                          timeout=60, encoding="utf-8", codec_errors="replace")
        if p.expect([pexpect.EOF, r"attached to \S+"]) == 1:
            p.send("\x14q")
            p.expect(pexpect.EOF)
        p.close()
        return p.exitstatus, p.before

    def test_every_example_runs_as_written(self):
        lines = examples()
        self.assertIn("zarv", lines)
        for line in lines:
            with self.subTest(line=line):
                status, shown = self.run_line(line)
                self.assertEqual(status, 0, shown)

    def test_exit_status_says_what_denied_and_pending_mean(self):
        page = sections()
        self.assertIn("EXIT STATUS", page)
        text = plain(page["EXIT STATUS"])
        for said in ("3 exec, send, reset: denied", "4 exec, send, reset: pending",
                     "the ticket stays open until the time printed", "zarv approvals",
                     # Nothing written apart from what may have run.
                     "nothing of it was written", "7 exec, send: cut", "8 exec, send: written whole, and it may have run"):
            self.assertIn(said, text)


if __name__ == "__main__":
    unittest.main()
