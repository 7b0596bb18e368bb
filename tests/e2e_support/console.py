"""A zarv command on its own pseudo-terminal (pexpect), every byte it writes kept."""
import io
import termios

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
