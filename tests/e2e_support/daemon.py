"""A state home on a fake USB tree, and `zarv daemon run` in it."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

from .board import fake_usb
from .waiting import START_TIMEOUT, connectable

ZARV = os.environ.get("ZARV_BIN", "zarv")

CONFIG = """# test board
[ports.board]
match = { serial = "ZB1" }
autostart = true
"""

SPARE = """
[ports.spare]
match = { serial = "NOT-PLUGGED" }
"""

AGENTS = """
[agents.t]
trust = "trusted"

[agents.q]
trust = "trusted"

[agents.r]
trust = "read-only"
"""


class Home:
    """A scratch directory holding a fake USB tree (`root`) and a zarv state home (`home`), with
    the environment that points zarv at both. Removed by `remove()` (or leaving the `with`)."""

    def __init__(self, prefix="ze", **env):
        self.tmp = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        self.root = os.path.join(self.tmp, "usb")
        self.home = os.path.join(self.tmp, "h")
        self.dev = os.path.join(self.root, "dev")
        fake_usb("init", self.root)
        self.env = dict(os.environ)
        self.env.update(ZARV_HOME=self.home, ZARV_SYSFS_ROOT=os.path.join(self.root, "sys"), ZARV_DEV_ROOT=self.dev,
                        ZARV_LOG="debug")
        self.env.update(env)
        self.human = os.path.join(self.home, "run/human/human.sock")
        self.agent = os.path.join(self.home, "run/agent/agent.sock")

    def write_config(self, text=CONFIG):
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "config.toml"), "w") as f:
            f.write(text)

    def remove(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


class Daemon:
    """`zarv daemon run` with `env`, its output appended to `out_path` (further Popen arguments,
    such as preexec_fn, pass through)."""

    def __init__(self, env, out_path, **popen):
        self.env = env
        self.out_path = out_path
        self.out = open(out_path, "ab")
        self.proc = subprocess.Popen([ZARV, "daemon", "run"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.out, **popen)

    def log(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def socket_path(self):
        """The human socket where the environment names the home (else None: the log alone tells)."""
        home = self.env.get("ZARV_HOME")
        return os.path.join(home, "run/human/human.sock") if home else None

    def started(self, timeout=START_TIMEOUT):
        """True once the daemon serves: its socket takes connections and it has said so. False
        when it left first or the bound passed. The bound is generous: a loaded machine is slow,
        and a healthy start ends the wait at once."""
        deadline = time.monotonic() + timeout
        sock = self.socket_path()
        listening = sock is None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            # One probe connection is enough: more would only queue up unaccepted.
            listening = listening or connectable(sock)
            if listening and "zarv daemon started" in self.log():
                return True
            time.sleep(0.02)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
