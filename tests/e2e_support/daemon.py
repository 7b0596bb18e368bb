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

# The ordinary user the suites run the daemon as when they run as root: root ignores file
# permissions and tty exclusivity (TIOCEXCL), which an ordinary user meets.
ORDINARY_USER = 65534


def as_user(user, argv):
    """`argv` run as `user` (no supplementary groups) when one is given, else as it is."""
    if user is None:
        return list(argv)
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", *argv]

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
    the environment that points zarv at both. Removed by `remove()` (or leaving the `with`).

    With `user` (a uid, e.g. ORDINARY_USER) the scratch directory and everything written
    through this object belong to that user, who also gets a HOME of its own: `command()` runs
    zarv as that user and `give()` hands it a device node (a board's pty) to open."""

    def __init__(self, prefix="ze", user=None, **env):
        self.user = user
        self.tmp = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        self.root = os.path.join(self.tmp, "usb")
        self.home = os.path.join(self.tmp, "h")
        self.dev = os.path.join(self.root, "dev")
        fake_usb("init", self.root)
        self.env = dict(os.environ)
        self.env.update(ZARV_HOME=self.home, ZARV_SYSFS_ROOT=os.path.join(self.root, "sys"), ZARV_DEV_ROOT=self.dev,
                        ZARV_LOG="debug")
        if user is not None:
            self.env["HOME"] = os.path.join(self.tmp, "user")
            os.makedirs(self.env["HOME"])
            self._own(self.tmp)
        self.env.update(env)
        self.human = os.path.join(self.home, "run/human/human.sock")
        self.agent = os.path.join(self.home, "run/agent/agent.sock")

    def _own(self, top):
        """Everything under `top` (which is inside tmp) becomes the user's."""
        if self.user is None:
            return
        os.chown(top, self.user, self.user)
        for d, dirs, files in os.walk(top):
            for name in dirs + files:
                os.chown(os.path.join(d, name), self.user, self.user, follow_symlinks=False)

    def give(self, path):
        """The device node at `path` (its target, when a link) becomes the user's to open."""
        if self.user is not None:
            os.chown(os.path.realpath(path), self.user, self.user)

    def command(self, *argv):
        """The command line that runs `argv` as the home's user."""
        return as_user(self.user, argv)

    def write_config(self, text=CONFIG):
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "config.toml"), "w") as f:
            f.write(text)
        self._own(self.home)

    def remove(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


class Daemon:
    """`zarv daemon run` with `env`, its output appended to `out_path`, as `user` when given
    (further Popen arguments, such as preexec_fn, pass through)."""

    def __init__(self, env, out_path, user=None, **popen):
        self.env = env
        self.out_path = out_path
        self.out = open(out_path, "ab")
        # setpriv executes the daemon in its own place: the process is the daemon's.
        self.proc = subprocess.Popen(as_user(user, [ZARV, "daemon", "run"]), env=env, stdin=subprocess.DEVNULL,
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
