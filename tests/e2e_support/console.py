"""A zarv command on its own pseudo-terminal (pexpect), every byte it writes kept; or in a real
terminal emulator (a private tmux server), read back as a person sees it."""
import io
import itertools
import os
import shlex
import shutil
import subprocess
import termios
import time

import pexpect

from .daemon import ZARV


class Console:
    """`zarv ARGS` on its own pseudo-terminal; `raw` holds every byte it wrote."""

    def __init__(self, test, args, env):
        self.log = io.BytesIO()
        self.p = pexpect.spawn(ZARV, args, env=env, dimensions=(24, 80), timeout=30)
        self.p.logfile_read = self.log
        test.addCleanup(self.close)

    @property
    def raw(self):
        return self.log.getvalue()

    def expect(self, pattern, timeout=30):
        """Waits for a byte pattern (a regular expression over bytes)."""
        try:
            self.p.expect(pattern, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            raise AssertionError("no %r in ...%r" % (pattern, self.raw[-800:])) from e
        return self.p.match

    def expect_exact(self, text, timeout=30):
        text = text.encode() if isinstance(text, str) else text
        try:
            self.p.expect_exact(text, timeout=timeout)
        except (pexpect.TIMEOUT, pexpect.EOF) as e:
            raise AssertionError("no %r in ...%r" % (text, self.raw[-800:])) from e

    def send(self, text):
        self.p.send(text.encode() if isinstance(text, str) else text)

    def termios(self):
        return termios.tcgetattr(self.p.child_fd)

    def finish(self, timeout=20):
        """Waits for the end; returns (exit status, signal, terminal settings after)."""
        self.p.expect(pexpect.EOF, timeout=timeout)
        after = self.termios()
        self.p.close()
        return self.p.exitstatus, self.p.signalstatus, after

    def close(self):
        if self.p.isalive():
            self.p.terminate(force=True)
        self.p.close(force=True)


class TmuxConsole:
    """`zarv ARGS` in a real terminal emulator: a private tmux server (`tmux -L NAME`) with one
    80x24 pane. `screen()` is what a person sees there now (capture-pane), `title()` the pane's
    window title; keys go in as the terminal would send them."""

    _numbers = itertools.count()

    def __init__(self, test, args, env, width=80, height=24):
        if not shutil.which("tmux"):
            raise AssertionError("tmux is needed for the terminal-emulator cases (scripts/install-deps)")
        self.name = "zarv-e2e-%d-%d" % (os.getpid(), next(TmuxConsole._numbers))
        self.env = dict(env)
        self.env.pop("TMUX", None)  # a server of its own, also when the suite runs inside tmux
        # No configuration of the person running the suite; the pane stays after the program ends.
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "c", "-x", str(width), "-y", str(height),
                  "exec " + " ".join(shlex.quote(a) for a in [ZARV] + list(args)))
        self.tmux("set-option", "-t", "c", "remain-on-exit", "on")
        test.addCleanup(self.close)

    def tmux(self, *args):
        r = subprocess.run(["tmux", "-L", self.name] + list(args), env=self.env, capture_output=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("tmux %s: %s" % (" ".join(args[:2]), r.stderr.decode(errors="replace")))
        return r.stdout.decode(errors="replace")

    def screen(self):
        """The visible rows, wrapped rows joined, trailing blanks cut."""
        return self.tmux("capture-pane", "-p", "-J", "-t", "c")

    def title(self):
        return self.tmux("display-message", "-p", "-t", "c", "#{pane_title}").rstrip("\n")

    def keys(self, text):
        """Types `text` (literally: each character is a key)."""
        self.tmux("send-keys", "-t", "c", "-l", text)

    def ctrl_t(self, then=""):
        self.tmux("send-keys", "-t", "c", "C-t")
        if then:
            self.keys(then)

    def wait(self, pred, timeout=30, what=None):
        """Waits until pred(screen) is true; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            shown = self.screen()
            got = pred(shown)
            if got:
                return got
            if time.monotonic() > deadline:
                raise AssertionError("never on the screen: %s\n%s" % (what or pred, shown))
            time.sleep(0.05)

    def wait_text(self, text, timeout=30):
        return self.wait(lambda s: text in s, timeout, repr(text))

    def close(self):
        subprocess.run(["tmux", "-L", self.name, "kill-server"], env=self.env, capture_output=True, timeout=60)
