#!/usr/bin/env python3
"""End-to-end tests of the local commands `zarv ls` (and bare `zarv`), `zarv unstick` and
`zarv doctor`: the real program against a fake USB tree, a simulated board and, where a case
needs one, the real daemon.

  ZARV_BIN=/path/to/zarv ZARV_TOOLS=/path/to/tools /usr/bin/python3 ls_e2e.py LsE2E.test_name
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon_e2e"))
from daemon_e2e import BOARD, CONFIG, SPARE, Daemon, wait_for  # noqa: E402

ZARV = os.environ.get("ZARV_BIN", "zarv")
TOOLS = os.environ.get("ZARV_TOOLS", os.path.join(HERE, "../../tools"))
GOLDEN = os.path.join(HERE, "golden")
# The temporary directory's name has a fixed length, so a mask of the same length keeps the
# table's columns where they were.
MASK = "/tmp/zlXXXXXXXX"


def golden(name, got=None):
    """The golden file's text; ZARV_UPDATE_GOLDEN=1 writes `got` there first (then read the diff)."""
    path = os.path.join(GOLDEN, name)
    if got is not None and os.environ.get("ZARV_UPDATE_GOLDEN"):
        with open(path, "w", encoding="utf-8") as f:
            f.write(got)
    with open(path, encoding="utf-8") as f:
        return f.read()


class LsE2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zl", dir="/tmp")
        self.assertEqual(len(self.tmp), len(MASK))
        self.root = os.path.join(self.tmp, "usb")
        self.home = os.path.join(self.tmp, "h")
        self.dev = os.path.join(self.root, "dev")
        self.daemon = None
        self.board = None
        self.children = []
        self.ptys = []
        self.fake_usb("init", self.root)
        self.env = dict(os.environ)
        self.env.update(ZARV_HOME=self.home, ZARV_SYSFS_ROOT=os.path.join(self.root, "sys"), ZARV_DEV_ROOT=self.dev,
                        XDG_CONFIG_HOME=os.path.join(self.tmp, "cfg"), ZARV_LOG="debug", LC_ALL="C.UTF-8")
        self.env.pop("ZARV_AGENT", None)

    def tearDown(self):
        for c in self.children:
            if c.poll() is None:
                c.kill()
            c.wait()
        if self.daemon:
            self.daemon.stop()
        if self.board and self.board.poll() is None:
            self.board.terminate()
            try:
                self.board.wait(10)
            except subprocess.TimeoutExpired:
                self.board.kill()
                self.board.wait()
        for fd in self.ptys:
            os.close(fd)
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- fixtures -----------------------------------------------------------------------

    def fake_usb(self, *args):
        subprocess.run([sys.executable, os.path.join(TOOLS, "fake_usb.py"), *args], check=True)

    def start_board(self):
        args = [sys.executable, os.path.join(TOOLS, "board_sim.py"), "--fake-root", self.root,
                "--name", BOARD["name"], "--vid", BOARD["vid"], "--pid", BOARD["pid"], "--serial", BOARD["serial"],
                "--product", BOARD["product"], "--location", "0x01100000", "--tick", "0.05", "--line-delay", "0",
                "--start", "shell"]
        self.board = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.board.stdout.readline().decode()
        self.assertTrue(line.startswith("PTY "), line)

    def plug_adapter(self, name, serial, *extra):
        """A second adapter on a pseudo-terminal of its own (nobody plays a board on it)."""
        master, slave = os.openpty()
        tty = os.ttyname(slave)
        os.close(slave)
        self.ptys.append(master)
        self.fake_usb("plug", self.root, "--name", name, "--vid", "10c4", "--pid", "ea60", "--serial", serial,
                      "--location", "0x01200000", "--tty", tty, *extra)
        return os.path.join(self.dev, name)

    def hold(self, path, *command):
        """A child process that keeps `path` open on its standard input."""
        with open(path, "rb", buffering=0) as f:
            c = subprocess.Popen(list(command or ("sleep", "600")), stdin=f, stdout=subprocess.DEVNULL,
                                 start_new_session=True)
        self.children.append(c)
        return c

    def write_config(self, text):
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "config.toml"), "w") as f:
            f.write(text)

    def start_daemon(self):
        self.daemon = Daemon(self.env, os.path.join(self.tmp, "daemon.out"))
        ok = wait_for(lambda: "zarv daemon started" in self.daemon.log() or self.daemon.proc.poll() is not None, 20)
        self.assertTrue(ok and self.daemon.proc.poll() is None, self.daemon.log())

    def zarv(self, *args, env=None, stdin=subprocess.DEVNULL, timeout=60, pre=None):
        p = subprocess.run([*(pre or []), ZARV, *args], env=env or self.env, stdin=stdin, capture_output=True,
                           timeout=timeout)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def masked(self, text):
        return re.sub(r"\[\d+\]", "[PID]", text.replace(self.tmp, MASK))

    def masked_json(self, text):
        doc = json.loads(text.replace(self.tmp, MASK))

        def walk(v):
            if isinstance(v, dict):
                for k in list(v):
                    if k in ("pid", "ppid", "started", "uid") and isinstance(v[k], int) and "fds" in v:
                        v[k] = k.upper()
                    elif k in ("head", "context") and "clients" in v:
                        v[k] = k.upper()  # what the daemon has read of the board so far
                    else:
                        walk(v[k])
            elif isinstance(v, list):
                for x in v:
                    walk(x)
        walk(doc)
        return doc

    # --- ls ------------------------------------------------------------------------------

    def test_ls_table_and_json_with_the_daemon(self):
        self.write_config(CONFIG + SPARE)
        self.start_board()
        other = self.plug_adapter("ttyUSB1", "CP1")
        holder = self.hold(other)
        self.start_daemon()

        def listing():
            status, out, err = self.zarv("ls")
            self.assertEqual((status, err), (0, ""))
            return out if "  open" in out and "sleep[%d]" % holder.pid in out else None
        out = wait_for(listing, 20) or self.zarv("ls")[1]
        self.assertEqual(self.masked(out), golden("ls_daemon.txt", self.masked(out)))
        # The bare command is the listing.
        self.assertEqual(self.masked(self.zarv()[1]), golden("ls_daemon.txt"))

        status, out, err = self.zarv("ls", "--json")
        self.assertEqual((status, err), (0, ""))
        got = json.dumps(self.masked_json(out), indent=2, ensure_ascii=False) + "\n"
        self.assertEqual(self.masked_json(out), json.loads(golden("ls_daemon.json", got)))
        self.assertTrue(out.startswith('{\n  "nodes": [\n    {\n      "registry_id": '), out[:80])
        doc = json.loads(out)
        # The daemon's own hold shows as nobody's.
        self.assertEqual([h["pid"] for h in doc["nodes"][0]["holders"]], [])
        self.assertEqual([h["pid"] for h in doc["nodes"][1]["holders"]], [holder.pid])

    def test_ls_orphan_of_an_unplugged_node(self):
        if os.geteuid() != 0:
            self.skipTest("making a device node needs root")
        node = os.path.join(self.dev, "ttyUSB5")
        os.mknod(node, 0o600 | 0o020000, os.stat("/dev/null").st_rdev)
        holder = self.hold(node, "sleep", "600")
        os.unlink(node)
        status, out, err = self.zarv("ls")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "No USB serial devices.\n"
                              "! %s is gone but still held by sleep[%d]\n"
                              "Ports held by other programs can be freed with `zarv unstick`.\n"
                              "(running as root \u2014 daemon port details are skipped)\n" % (node, holder.pid))
        status, out, err = self.zarv("ls", "--json")
        doc = json.loads(out)
        self.assertEqual((doc["nodes"], doc["absent_ports"]), ([], []))
        self.assertEqual([(h["pid"], h["path"], h["fds"]) for h in doc["orphaned"]], [(holder.pid, node, [0])])

    def test_ls_without_a_daemon_as_root_and_as_another_user(self):
        self.start_board()
        status, out, err = self.zarv("ls")
        self.assertEqual((status, err), (0, ""))
        table = ("PORT  NODE                             DEVICE            IDENTITY    DRIVER    STATE  HELD BY\n"
                 "\u2014     %s/usb/dev/ttyUSB0  FT232R 0403:6001  serial ZB1  ftdi_sio  \u2014      \u2014\n" % MASK)
        root_line = "(running as root \u2014 daemon port details are skipped)\n"
        user_line = "(daemon not running \u2014 `zarv attach PORT` starts it)\n"
        self.assertEqual(self.masked(out), table + (root_line if os.geteuid() == 0 else user_line))
        status, out, err = self.zarv("ls", "--json")
        self.assertEqual(status, 0)
        doc = json.loads(out)
        self.assertEqual((doc["nodes"][0]["port"], doc["absent_ports"], doc["orphaned"]), (None, [], []))
        if os.geteuid() != 0:
            return
        # Another user: the tree must be readable by them.
        for d in (self.tmp, self.root):
            os.chmod(d, 0o755)
        status, out, err = self.zarv("ls", pre=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.masked(out), table + user_line)
        # No serial device at all: the board unplugs as it ends.
        self.board.terminate()
        self.board.wait(10)
        status, out, err = self.zarv("ls", pre=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
        self.assertEqual((status, out, err), (0, "No USB serial devices.\n" + user_line, ""))

    def test_ls_fails_when_discovery_fails(self):
        env = dict(self.env, ZARV_SYSFS_ROOT=os.path.join(self.tmp, "none"))
        status, out, err = self.zarv("ls", env=env)
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("zarv: ") and err.endswith("\n") and err.count("\n") == 1, err)
        status, out, err = self.zarv("ls", "--json", env=env)
        self.assertEqual((status, err), (2, ""))
        self.assertEqual(list(json.loads(out)), ["error"])

if __name__ == "__main__":
    unittest.main()
