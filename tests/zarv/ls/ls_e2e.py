#!/usr/bin/env python3
"""End-to-end tests of the local commands `zarv ls` (and bare `zarv`), `zarv unstick` and
`zarv doctor`: the real program against a fake USB tree, a simulated board and, where a case
needs one, the real daemon.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools /usr/bin/python3 ls_e2e.py LsE2E.test_name
"""
import ctypes
import errno
import json
import os
import re
import time
import shutil
import signal
import socket
import subprocess
import threading
import unittest

from e2e_support import CONFIG, SPARE, ZARV, Board, Daemon, FrameClient, Home, fake_usb, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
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


def small_tmpfs_at(path, size):
    """A preexec_fn that gives the child a mount namespace of its own (nothing it mounts is seen
    outside) with a tmpfs of `size` bytes over `path`: a disk that fills up at once."""
    libc = ctypes.CDLL(None, use_errno=True)
    CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x20000, 0x4000, 0x40000

    def enter():
        if (libc.unshare(CLONE_NEWNS) != 0 or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0
                or libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, b"size=%d,mode=0700" % size) != 0):
            raise OSError(ctypes.get_errno(), "no tmpfs of its own")
    return enter


NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


def as_nobody():
    """A preexec_fn that runs the child as an ordinary user: the suite runs as root, which file
    permissions do not stop."""
    def enter():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    return enter


def give_to_nobody(path):
    """The tree at `path` (links themselves, not what they lead to) becomes the ordinary user's."""
    os.lchown(path, NOBODY, NOBODY)
    for top, dirs, files in os.walk(path):
        for name in dirs + files:
            os.lchown(os.path.join(top, name), NOBODY, NOBODY)


def segment_name(start):
    return "seg-%020d.raw" % start


def read_file(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


class Tmux:
    """A command on a private tmux server's one window, as a person sees it; with `pre`
    (setpriv to another user), the server and the command run as that user."""

    def __init__(self, test, args, env, pre=()):
        self.pre = list(pre)
        self.socket = os.path.join(test.tmp, "tmux-%d" % id(self))
        # The window stays when the command ends, so that its last words can be read.
        conf = self.socket + ".conf"
        with open(conf, "w") as f:
            f.write("set -g remain-on-exit on\n")
        os.chmod(conf, 0o644)
        subprocess.run(self.tmux("-f", conf, "new-session", "-d", "-x", "160", "-y", "50", "--", *args), env=env,
                       check=True)
        test.addCleanup(lambda: subprocess.run(self.tmux("kill-server"), capture_output=True))

    def tmux(self, *args):
        return [*self.pre, "tmux", "-S", self.socket, *args]

    def screen(self):
        return subprocess.run(self.tmux("capture-pane", "-p", "-J", "-S", "-2000"), capture_output=True,
                              text=True).stdout

    def type(self, line):
        subprocess.run(self.tmux("send-keys", "-l", line), check=True)
        subprocess.run(self.tmux("send-keys", "Enter"), check=True)

    def shows(self, text, timeout=30):
        return wait_for(lambda: text in self.screen(), timeout)


class LsE2E(unittest.TestCase):
    def setUp(self):
        h = Home("zl", LC_ALL="C.UTF-8")
        self.addCleanup(h.remove)
        self.tmp, self.root, self.home, self.dev, self.env = h.tmp, h.root, h.home, h.dev, h.env
        self.assertEqual(len(self.tmp), len(MASK))
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.tmp, "cfg")
        self.env.pop("ZARV_AGENT", None)
        self.daemon = None
        self.board = None
        self.children = []
        self.ptys = []
        self.addCleanup(lambda: [os.close(fd) for fd in self.ptys])
        self.addCleanup(self.end_children)

    def end_children(self):
        # Each child leads a session of its own: the whole group goes, so that a process forked
        # under it (unshare --fork) does not outlive the test holding its output open.
        for c in self.children:
            try:
                os.killpg(c.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            c.wait()

    # --- fixtures -----------------------------------------------------------------------

    def fake_usb(self, *args):
        fake_usb(*args)

    def start_board(self):
        b = Board(self.root, location="0x01100000", start="shell")
        self.addCleanup(b.stop)
        self.board = b.proc

    def plug_adapter(self, name, serial, *extra):
        """A second adapter on a pseudo-terminal of its own (nobody plays a board on it)."""
        master, slave = os.openpty()
        tty = os.ttyname(slave)
        os.close(slave)
        self.ptys.append(master)
        self.fake_usb("plug", self.root, "--name", name, "--vid", "10c4", "--pid", "ea60", "--serial", serial,
                      "--location", "0x01200000", "--tty", tty, *extra)
        return os.path.join(self.dev, name)

    def hold(self, path, *command, stdout=subprocess.DEVNULL):
        """A child process that keeps `path` open on its standard input."""
        with open(path, "rb", buffering=0) as f:
            c = subprocess.Popen(list(command or ("sleep", "600")), stdin=f, stdout=stdout,
                                 start_new_session=True)
        self.children.append(c)
        return c

    def hold_in_own_devpts(self, tty):
        """A child process in a mount namespace of its own, with a devpts instance of its own
        over /dev/pts, that holds that instance's terminal of the same number as `tty` (so its
        descriptor reads the same path); its process id. Skips the test where the namespace or
        the mount is not permitted."""
        number = int(tty.rsplit("/", 1)[1])
        script = ("import os, sys, time\n"
                  "want = '/dev/pts/%d'\n"
                  "held = []\n"
                  "while True:\n"
                  "    m, s = os.openpty()\n"
                  "    held.append((m, s))\n"
                  "    if os.ttyname(s) == want: break\n"
                  "    if len(held) > %d: sys.exit(3)\n"
                  "print(os.getpid(), s, flush=True)\n"
                  "time.sleep(600)\n" % (number, number + 64))
        mount = "mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts"
        probe = subprocess.run(["unshare", "--mount", "--fork", "sh", "-c", mount], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace with a devpts instance of its own here: %s" % probe.stderr.decode())
        c = subprocess.Popen(["unshare", "--mount", "--fork", "sh", "-c",
                              mount + ' && exec /usr/bin/python3 -c "$0"', script],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, start_new_session=True)
        self.children.append(c)
        self.addCleanup(c.stdout.close)
        words = c.stdout.readline().decode().split()
        self.assertEqual(len(words), 2, "the namespace's holder did not start")
        pid, fd = int(words[0]), int(words[1])
        # Its descriptor reads as the adapter's terminal, and is another device.
        self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), tty)
        self.assertNotEqual(os.stat("/proc/%d/fd/%d" % (pid, fd)).st_dev, os.stat(tty).st_dev)
        return pid

    def write_config(self, text):
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "config.toml"), "w") as f:
            f.write(text)

    def start_daemon(self):
        self.daemon = Daemon(self.env, os.path.join(self.tmp, "daemon.out"))
        self.addCleanup(self.daemon.stop)
        self.assertTrue(self.daemon.started(), self.daemon.log())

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
                              "(daemon not running \u2014 `zarv attach PORT` starts it)\n" % (node, holder.pid))
        status, out, err = self.zarv("ls", "--json")
        doc = json.loads(out)
        self.assertEqual((doc["nodes"], doc["absent_ports"]), ([], []))
        self.assertEqual([(h["pid"], h["path"], h["fds"]) for h in doc["orphaned"]], [(holder.pid, node, [0])])

    def test_a_terminal_of_another_devpts_instance_is_not_this_machines(self):
        # A container's terminal reads /dev/pts/N like the adapter's, but it is another device.
        node = self.plug_adapter("ttyUSB1", "CP1")
        tty = os.path.realpath(node)
        holder = self.hold(node)
        stranger = self.hold_in_own_devpts(tty)
        status, out, err = self.zarv("ls", "--json")
        self.assertEqual((status, err), (0, ""))
        doc = json.loads(out)
        self.assertEqual([h["pid"] for h in doc["nodes"][0]["holders"]], [holder.pid])
        self.assertEqual(doc["orphaned"], [])
        status, out, err = self.zarv("ls")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("sleep[%d]" % holder.pid, out)
        self.assertNotIn("[%d]" % stranger, out)
        for args in (["unstick", "--json"], ["unstick", "ttyUSB1", "--json"]):
            status, out, err = self.zarv(*args)
            self.assertEqual((status, err), (1, ""))
            self.assertEqual([h["pid"] for h in json.loads(out)["holders"]], [holder.pid], args)

    def test_ls_without_a_daemon_as_root_and_as_another_user(self):
        self.start_board()
        status, out, err = self.zarv("ls")
        self.assertEqual((status, err), (0, ""))
        table = ("PORT  NODE                             DEVICE            IDENTITY    DRIVER    STATE  HELD BY\n"
                 "\u2014     %s/usb/dev/ttyUSB0  FT232R 0403:6001  serial ZB1  ftdi_sio  \u2014      \u2014\n" % MASK)
        root_line = "(running as root \u2014 daemon port details are skipped)\n"
        user_line = "(daemon not running \u2014 `zarv attach PORT` starts it)\n"
        # Nothing listens: not running, whoever asks.
        self.assertEqual(self.masked(out), table + user_line)
        status, out, err = self.zarv("ls", "--json")
        self.assertEqual(status, 0)
        doc = json.loads(out)
        self.assertEqual((doc["nodes"][0]["port"], doc["absent_ports"], doc["orphaned"]), (None, [], []))
        if os.geteuid() != 0:
            return
        # Something root cannot talk to answers on the socket (it hangs up at once): the
        # listing goes on without the daemon's details, and says so.
        sock_path = os.path.join(self.home, "run/human/human.sock")
        os.makedirs(os.path.dirname(sock_path), mode=0o700, exist_ok=True)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(sock_path)
        listener.listen(8)

        def hang_up():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                conn.close()
        threading.Thread(target=hang_up, daemon=True).start()
        status, out, err = self.zarv("ls")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.masked(out), table + root_line)
        listener.close()
        shutil.rmtree(os.path.join(self.home, "run"))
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

    # --- unstick ---------------------------------------------------------------------------

    def stubborn(self, path):
        """A holder that ignores SIGTERM, returned once it does (it says so on its output)."""
        c = self.hold(path, "/usr/bin/python3", "-c",
                      "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print(flush=True); "
                      "time.sleep(600)", stdout=subprocess.PIPE)
        self.assertEqual(c.stdout.readline(), b"\n")
        c.stdout.close()
        return c

    def gone(self, child, timeout=10):
        """Reaps a stopped child: it is this test's, so it stays a zombie until then."""
        return wait_for(lambda: child.poll() is not None, timeout)

    def test_unstick_yes_stops_each_process_once(self):
        node = self.plug_adapter("ttyUSB1", "CP1")
        polite = self.hold(node)
        stubborn = self.stubborn(node)
        started = time.monotonic()
        status, out, err = self.zarv("unstick", "ttyUSB1", "--yes")
        took = time.monotonic() - started
        self.assertEqual((status, err), (0, ""), out)
        first, second = sorted([polite, stubborn], key=lambda c: c.pid)
        line = {polite.pid: "  stopped.", stubborn.pid: "  didn't exit on SIGTERM; killed."}
        command = {polite.pid: "  $ sleep 600", stubborn.pid: "  $ /usr/bin/python3 -c import signal"}
        lines = out.splitlines()
        self.assertEqual(len(lines), 7, out)
        for i, c in ((0, first), (3, second)):
            name = "sleep" if c is polite else "python3"
            self.assertRegex(lines[i], r"^%s \u2190 %s\[%d\], up \d+s$" % (re.escape(node), name, c.pid))
            self.assertTrue(lines[i + 1].startswith(command[c.pid]), lines[i + 1])
            self.assertEqual(lines[i + 2], line[c.pid])
        self.assertEqual(lines[6], "All requested ports are free.")
        self.assertGreater(took, 1.9)
        self.assertTrue(self.gone(polite) and self.gone(stubborn))
        self.assertEqual(stubborn.returncode, -signal.SIGKILL)

        status, out, err = self.zarv("unstick", "--yes")
        self.assertEqual((status, out, err), (0, "Nothing else holds a serial port.\n", ""))

    def test_unstick_without_a_terminal_stops_nothing(self):
        node = self.plug_adapter("ttyUSB1", "CP1")
        holder = self.hold(node)
        status, out, err = self.zarv("unstick")
        self.assertEqual((status, err), (1, ""))
        self.assertRegex(out, r"^%s \u2190 sleep\[%d\], up \d+s\n  \$ sleep 600\n"
                              r"Not stopping anything without a terminal; re-run with --yes\.\n$"
                         % (re.escape(node), holder.pid))
        # --json alone neither asks nor stops, at a terminal or not.
        status, out, err = self.zarv("unstick", "--json")
        self.assertEqual((status, err), (1, ""))
        doc = json.loads(out)
        self.assertEqual(list(doc), ["holders", "stopped", "still_held"])
        self.assertEqual([h["pid"] for h in doc["holders"]], [holder.pid])
        self.assertEqual((doc["stopped"], doc["still_held"]), ([], doc["holders"]))
        self.assertIsNone(holder.poll())
        # With --yes it stops, and the JSON says so.
        status, out, err = self.zarv("unstick", "ttyUSB1", "--yes", "--json")
        self.assertEqual((status, err), (0, ""))
        doc = json.loads(out)
        self.assertEqual((doc["stopped"], doc["still_held"]), ([[holder.pid, "terminated"]], []))
        self.assertTrue(self.gone(holder))

    def test_unstick_asks_at_a_terminal(self):
        import pexpect
        node = self.plug_adapter("ttyUSB1", "CP1")
        holder = self.hold(node)
        prompt = "  Stop sleep[%d]? [y/N] " % holder.pid
        for answer, stops in (("Yes", False), ("", False), ("y", True)):
            p = pexpect.spawn(ZARV, ["unstick", "ttyUSB1"], env=self.env, timeout=30, encoding="utf-8")
            p.expect_exact(prompt)
            p.sendline(answer)
            p.expect(pexpect.EOF)
            p.close()
            if stops:
                self.assertIn("  stopped.\r\nAll requested ports are free.\r\n", p.before)
                self.assertEqual(p.exitstatus, 0)
                self.assertTrue(self.gone(holder))
            else:
                self.assertIn("still held: %s by sleep[%d]\r\n" % (node, holder.pid), p.before)
                self.assertEqual(p.exitstatus, 1)
                self.assertIsNone(holder.poll())

    def test_unstick_leaves_the_daemon_alone(self):
        self.write_config(CONFIG)
        self.start_board()
        self.start_daemon()
        node = os.path.join(self.dev, "ttyUSB0")
        left_alone = "%s \u2190 the zarv daemon (that's Zarv holding it for you; left alone)\n" % node

        def unstick():
            r = self.zarv("unstick", "board", "--yes")
            return r if r[1].startswith(left_alone) else None
        status, out, err = wait_for(unstick, 20) or self.zarv("unstick", "board", "--yes")
        self.assertEqual((status, out, err), (0, left_alone + "Nothing else holds those ports.\n", ""))
        status, out, err = self.zarv("unstick", "board", "--json")
        self.assertEqual((status, json.loads(out)), (0, {"holders": [], "stopped": [], "still_held": []}))
        self.assertIsNone(self.daemon.proc.poll())

    def test_unstick_names(self):
        node = self.plug_adapter("ttyUSB1", "CP1")
        # Not a device, nor an adapter's node.
        for name in ("nope", "/dev/tty", os.path.join(self.dev, "tty1")):
            status, out, err = self.zarv("unstick", name, "--yes")
            self.assertEqual((status, out, err), (2, "", "zarv: no serial device matches `%s` (see `zarv ls`)\n" % name))
        # A port only the configuration knows, while no daemon runs.
        self.write_config('[ports.lab]\nmatch = { serial = "CP1" }\n')
        holder = self.hold(node)
        status, out, err = self.zarv("unstick", "lab", "--yes")
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(out.endswith("  stopped.\nAll requested ports are free.\n"), out)
        self.assertTrue(self.gone(holder))
        # A configuration that does not load resolves nothing.
        self.write_config("[ports.lab\n")
        status, out, err = self.zarv("unstick", "lab")
        self.assertEqual((status, err), (2, "zarv: no serial device matches `lab` (see `zarv ls`)\n"))

    def test_unstick_reaches_a_holder_of_an_unplugged_node(self):
        if os.geteuid() != 0:
            self.skipTest("making a device node needs root")
        node = os.path.join(self.dev, "ttyUSB5")
        os.mknod(node, 0o600 | 0o020000, os.stat("/dev/null").st_rdev)
        holder = self.hold(node)
        os.unlink(node)
        status, out, err = self.zarv("unstick", node, "--yes")
        self.assertEqual((status, err), (0, ""), out)
        self.assertRegex(out, r"^%s \u2190 sleep\[%d\], up \d+s\n  \$ sleep 600\n  stopped\.\n"
                              r"All requested ports are free\.\n$" % (re.escape(node), holder.pid))
        self.assertTrue(self.gone(holder))


    # --- doctor ----------------------------------------------------------------------------

    def doctor_env(self):
        """Claude Code's settings, authorized_keys and the user unit all under the test's directory."""
        return dict(self.env, HOME=os.path.join(self.tmp, "home"), CLAUDE_CONFIG_DIR=os.path.join(self.tmp, "claude"))

    def install_unit(self):
        unit = os.path.join(self.tmp, "cfg", "systemd", "user", "zarv.service")
        os.makedirs(os.path.dirname(unit))
        with open(unit, "w") as f:
            f.write("[Service]\nExecStart=\"%s\" daemon run\n" % os.path.realpath(ZARV))

    def doctor_masked(self, text):
        text = self.masked(text)
        text = re.sub(r"running \(pid \d+,", "running (pid PID,", text)
        # Whether this machine runs an SSH server is not the test's to decide.
        text = re.sub(r"  (\u2713 SSH server is on \u00b7 0 zarv key grant\(s\)|"
                      r"\u00b7 SSH server is off: others can't `zarv attach this-machine:PORT`)\n", "  SSH\n", text)
        return text

    def test_doctor_all_good(self):
        self.write_config(CONFIG)
        self.start_board()
        self.start_daemon()
        # Under ZARV_HOME the user unit is not this daemon's: the doctor says nothing about it.
        self.install_unit()
        env = self.doctor_env()

        def settled():
            r = self.zarv("doctor", env=env)
            return r if "no other program holds a serial port" in r[1] else None
        status, out, err = wait_for(settled, 20) or self.zarv("doctor", env=env)
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(self.doctor_masked(out), golden("doctor_all_good.txt", self.doctor_masked(out)))

        status, out, err = self.zarv("doctor", "--json", env=env)
        self.assertEqual((status, err), (0, ""))
        checks = json.loads(out)
        self.assertTrue(out.startswith('[\n  {\n    "section": "daemon",\n    "level": "ok",\n'), out[:100])
        text = "".join("%s|%s|%s|%s\n" % (c["section"], c["level"], c["text"], c.get("fix", "-")) for c in checks)
        self.assertEqual(self.doctor_masked(text), golden("doctor_all_good.json.txt", self.doctor_masked(text)))
        self.assertTrue(all(list(c) in (["section", "level", "text"], ["section", "level", "text", "fix"])
                            for c in checks), checks)

    def test_doctor_findings(self):
        env = self.doctor_env()
        # Under ZARV_HOME the doctor never asks systemd about the user unit.
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir, exist_ok=True)
        with open(os.path.join(bindir, "systemctl"), "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "%s"\nexit 1\n' % os.path.join(self.tmp, "systemctl.log"))
        os.chmod(os.path.join(bindir, "systemctl"), 0o755)
        env["PATH"] = bindir + ":" + env.get("PATH", "/usr/bin:/bin")
        two = 'match = { vid = 0x0403 }\n'
        self.write_config("[ports.board]\n" + two)
        self.start_board()
        self.plug_adapter("ttyUSB2", "F2", "--vid", "0403", "--pid", "6015", "--location", "0x01300000")
        status, out, err = self.zarv("doctor", env=env)
        self.assertEqual((status, err), (1, ""))
        self.assertIn("daemon\n  ! not running\n    \u2192 zarv daemon start (or zarv daemon install)\n", out)
        self.assertIn("  ! board: 2 devices match \u2014 ambiguous\n"
                      "    \u2192 make `match` more specific (serial number or location)\n", out)
        self.assertTrue(re.search(r"\n\d+ thing\(s\) to look at\.\n$", out), out)

        # A USB device that no serial driver took: no tty, so no node.
        self.write_config('[ports.lab]\nmatch = { serial = "NN1" }\n')
        self.fake_usb("plug", self.root, "--name", "ttyUSB3", "--vid", "10c4", "--pid", "ea60", "--serial", "NN1",
                      "--location", "0x01400000", "--no-tty")
        status, out, err = self.zarv("doctor", "--json", env=env)
        self.assertEqual((status, err), (1, ""))
        checks = json.loads(out)
        self.assertIn({"section": "config (%s/h/config.toml)" % self.tmp, "level": "warn",
                       "text": "lab: 1 matching USB device(s) present, but no serial node matches (serial NN1)",
                       "fix": "check the serial driver and match.path/interface settings; the USB device itself is "
                              "still enumerated"}, checks)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "systemctl.log")))

    def test_doctor_with_a_config_that_does_not_load(self):
        # What the file would set is unknown: no settings are reported as if read.
        env = self.doctor_env()
        self.write_config("[remote]\nhttp_port = 7340\n[ports\n")
        status, out, err = self.zarv("doctor", env=env)
        self.assertEqual((status, err), (1, ""))
        self.assertIn("  ! doesn't load: %s/h/config.toml: " % self.tmp, out)
        self.assertIn("remote access\n", out)
        self.assertIn("  \u00b7 web terminal, remote MCP and RFC 2217: unknown \u2014 the config file doesn't load "
                      "(above)\n", out)
        self.assertNotIn("web terminal / remote MCP off", out)

    def test_doctor_with_listeners_the_daemon_cannot_bind(self):
        # The daemon would refuse such a file at start or reload: the doctor says why, and where.
        env = self.doctor_env()
        cases = [
            ("rfc2217 = { board = 4000, spare = 4000 }\n", 3, 35, "board and spare both use TCP port 4000"),
            ("http_port = 7340\nrfc2217 = { board = 7340 }\n", 4, 21, "board: TCP port 7340 is the web port"),
            ("rfc2217 = { board = 4000 }\nrfc2217_bind = \"lab.local\"\n", 4, 16, "`lab.local` isn't an IP address"),
        ]
        for remote, line, column, message in cases:
            with self.subTest(message=message):
                self.write_config("[remote]\n# listeners\n" + remote + CONFIG + SPARE)
                status, out, err = self.zarv("doctor", "--json", env=env)
                self.assertEqual((status, err), (1, ""))
                config = [c for c in json.loads(out) if c["section"].startswith("config")]
                self.assertEqual(config[0]["level"], "warn", config)
                head = "doesn't load: %s/h/config.toml: invalid configuration at line %d, column %d\n" % (
                    self.tmp, line, column)
                self.assertTrue(config[0]["text"].startswith(head), config[0]["text"])
                self.assertTrue(config[0]["text"].endswith("\n" + message), config[0]["text"])

    def fill_daemons_disk(self, ports):
        """Fills the daemon's private tmpfs over `ports` until it refuses another byte."""
        with open("/proc/%d/root%s/filler" % (self.daemon.proc.pid, ports), "wb") as f:
            with self.assertRaises(OSError) as full:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
        self.assertEqual(full.exception.errno, errno.ENOSPC)

    def typed_until(self, type_once, said):
        """Types (`type_once`) again until the daemon's log says `said`: what is left of the
        segment's last page takes a few lines more."""
        for _ in range(60):
            type_once()
            if wait_for(lambda: said in self.daemon.log(), 1):
                return True
        return False

    def test_doctor_says_a_full_disk_stopped_the_recording(self):
        ports = os.path.join(self.home, "ports")
        os.makedirs(ports, mode=0o700)
        full_disk = small_tmpfs_at(ports, 1 << 20)
        try:
            subprocess.run(["true"], preexec_fn=full_disk, check=True)
        except (subprocess.SubprocessError, OSError) as e:
            self.skipTest("no mount namespace with a tmpfs of its own here: %s" % e)
        self.write_config(CONFIG)
        self.start_board()
        self.daemon = Daemon(self.env, os.path.join(self.tmp, "daemon.out"), preexec_fn=full_disk)
        self.addCleanup(self.daemon.stop)
        self.assertTrue(self.daemon.started(), self.daemon.log())
        c = FrameClient(os.path.join(self.home, "run/human/human.sock"))
        self.addCleanup(c.close)
        c.hello("e2e")
        c.send_json({"type": "attach", "port": "board", "from": {"kind": "start"}, "read_only": False})
        self.assertEqual(c.recv_json()["type"], "attached")
        c.send_data(b"echo up-$?\r")
        c.console_until(b"up-0", 20)
        env = self.doctor_env()

        def storage():
            status, out, err = self.zarv("doctor", "--json", env=env)
            self.assertEqual(err, "")
            return [(k["level"], k["text"], k.get("fix")) for k in json.loads(out) if k["section"] == "storage"]
        recordings = "recordings: 0.0 MiB in %s" % ports  # the tmpfs is the daemon's alone
        self.assertEqual(storage(), [("ok", recordings, None)])

        # The daemon's disk fills up; what the board prints next cannot be recorded.
        self.fill_daemons_disk(ports)
        log = self.daemon.log

        self.assertTrue(self.typed_until(lambda: c.send_data(b"dmesg\r"), "board: log append failed"), log())
        found = storage()
        self.assertEqual(len(found), 2, found)
        level, text, fix = found[0]
        self.assertEqual(level, "warn")
        self.assertTrue(text.startswith("board: recording stopped: "), text)
        self.assertIn("No space left on device", text)
        self.assertEqual(fix, "free space on the disk of %s (or mend what the reason names); recording resumes by "
                              "itself, what the port printed meanwhile is lost" % ports)
        self.assertEqual(found[1], ("note", recordings, None))

        # Room again: the recording resumes with the next output, and so does the doctor's ✓.
        os.remove("/proc/%d/root%s/filler" % (self.daemon.proc.pid, ports))
        self.assertTrue(self.typed_until(lambda: c.send_data(b"echo again\r"), "board: recording resumed"), log())
        self.assertEqual(storage(), [("ok", recordings, None)])

    # --- one port's storage -----------------------------------------------------------

    def board_with_pty(self, **options):
        b = Board(self.root, location="0x01100000", start="shell", **options)
        self.addCleanup(b.stop)
        self.board = b.proc
        return b

    def log_text(self, *args, pre=None):
        status, out, err = self.zarv("log", "board", "--since", "start", *args, pre=pre)
        self.assertEqual((status, err), (0, ""), out)
        return out

    def test_a_ports_odd_files_stop_only_that_port_for_an_ordinary_user(self):
        # A read-only newest segment and journal (the owner took the write permission away), and
        # a port directory that is a link to a directory of another user: the daemon starts,
        # the board records on in fresh files, and the spare port says why it records nothing.
        ports = os.path.join(self.home, "ports")
        board = os.path.join(ports, "board")
        os.makedirs(board, mode=0o700)
        history = b"history before\r\n"
        with open(os.path.join(board, segment_name(0)), "wb") as f:
            f.write(history)
        with open(os.path.join(board, "events.jsonl"), "w") as f:
            f.write('{"t":1000000000,"cursor":0,"kind":"note","detail":"journal before"}\n')
        for name in (segment_name(0), "events.jsonl"):
            os.chmod(os.path.join(board, name), 0o444)
        self.write_config(CONFIG + SPARE)
        b = self.board_with_pty()
        give_to_nobody(self.tmp)
        os.chown(b.pty, NOBODY, NOBODY)
        theirs = os.path.join(self.tmp, "theirs")
        os.makedirs(theirs)
        os.symlink(theirs, os.path.join(ports, "spare"))

        self.daemon = Daemon(self.env, os.path.join(self.tmp, "daemon.out"), preexec_fn=as_nobody())
        self.addCleanup(self.daemon.stop)
        self.assertTrue(self.daemon.started(), self.daemon.log())
        console = Tmux(self, [ZARV, "board"], self.env, pre=AS_NOBODY)
        self.assertTrue(console.shows("attached to board"), console.screen())
        console.type('echo up""-42')
        self.assertTrue(console.shows("up-42\n"), console.screen())

        # The history is read, the new output is in a fresh segment after it, the files left
        # as they were.
        self.assertTrue(wait_for(lambda: "up-42" in self.log_text(pre=AS_NOBODY), 20), self.log_text(pre=AS_NOBODY))
        text = self.log_text(pre=AS_NOBODY)
        self.assertLess(text.index("history before"), text.index("up-42"))
        with open(os.path.join(board, segment_name(0)), "rb") as f:
            self.assertEqual(f.read(), history)
        self.assertIn("up-42", read_file(os.path.join(board, segment_name(len(history)))))
        self.assertTrue(os.path.exists(os.path.join(board, "events-1.jsonl")))
        events = self.log_text("--events", pre=AS_NOBODY)
        self.assertIn("journal before", events)
        self.assertIn("open", events)
        self.assertEqual(os.listdir(theirs), [])

        why = ("opening the recording directory of port spare at %s: log directory must not be a symlink"
               % os.path.join(ports, "spare"))
        status, out, err = self.zarv("ls", pre=AS_NOBODY)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("! spare: recording stopped: %s\n" % why, out)
        status, out, err = self.zarv("ls", "--json", pre=AS_NOBODY)
        spare = [p for p in json.loads(out)["absent_ports"] if p["name"] == "spare"]
        self.assertEqual(spare[0].get("recording_stopped"), why, out)
        status, out, err = self.zarv("doctor", "--json", env=self.doctor_env(), pre=AS_NOBODY)
        self.assertEqual(err, "")
        storage = [(k["level"], k["text"]) for k in json.loads(out) if k["section"] == "storage"]
        self.assertIn(("warn", "port spare: %s is a link to something that is not a directory of yours: the port "
                               "cannot record there" % os.path.join(ports, "spare")), storage)
        self.assertIn(("warn", "spare: recording stopped: " + why), storage)
        self.assertNotIn("board", str(storage))
        # A console on the port says so as it attaches.
        spare_console = Tmux(self, [ZARV, "spare"], self.env, pre=AS_NOBODY)
        self.assertTrue(spare_console.shows("spare: recording stopped: opening the recording directory of port spare"),
                        spare_console.screen())

    def test_a_linked_port_directory_and_segment_keep_the_history_and_cursors(self):
        # The port moved to a bigger disk and linked back, its newest segment moved on again.
        bigger = os.path.join(self.tmp, "bigger", "board")
        moved = os.path.join(self.tmp, "moved")
        os.makedirs(bigger, mode=0o700)
        os.makedirs(moved)
        history = b"history before\r\n"
        with open(os.path.join(moved, "old.raw"), "wb") as f:
            f.write(history)
        os.symlink(os.path.join(moved, "old.raw"), os.path.join(bigger, segment_name(0)))
        with open(os.path.join(bigger, "events.jsonl"), "w") as f:
            f.write('{"t":1000000000,"cursor":0,"kind":"note","detail":"journal before"}\n')
        os.makedirs(os.path.join(self.home, "ports"), mode=0o700)
        os.symlink(bigger, os.path.join(self.home, "ports", "board"))
        self.write_config(CONFIG)
        self.board_with_pty()
        self.start_daemon()
        c = FrameClient(os.path.join(self.home, "run/human/human.sock"))
        self.addCleanup(c.close)
        c.hello("e2e")
        c.send_json({"type": "attach", "port": "board", "from": {"kind": "start"}, "read_only": False})
        attached = c.recv_json()
        self.assertEqual(attached["type"], "attached", attached)
        self.assertGreaterEqual(attached["head"], len(history), attached)
        c.send_data(b'echo up""-42\r')
        c.console_until(b"up-42", 20)

        self.assertTrue(wait_for(lambda: "up-42" in self.log_text(), 20), self.log_text())
        text = self.log_text()
        self.assertLess(text.index("history before"), text.index("up-42"))
        self.assertIn("up-42", read_file(os.path.join(bigger, segment_name(len(history)))))
        self.assertTrue(os.path.islink(os.path.join(self.home, "ports", "board")))
        self.assertTrue(os.path.islink(os.path.join(bigger, segment_name(0))))
        with open(os.path.join(moved, "old.raw"), "rb") as f:
            self.assertEqual(f.read(), history)
        self.assertIn("journal before", self.log_text("--events"))

    def test_a_segment_and_journal_replaced_under_the_daemon_are_noticed(self):
        self.write_config(CONFIG)
        self.board_with_pty()
        self.start_daemon()
        c = FrameClient(os.path.join(self.home, "run/human/human.sock"))
        self.addCleanup(c.close)
        c.hello("e2e")
        c.send_json({"type": "attach", "port": "board", "from": {"kind": "start"}, "read_only": False})
        self.assertEqual(c.recv_json()["type"], "attached")
        c.send_data(b'echo one""-42\r')
        c.console_until(b"one-42", 20)
        self.assertTrue(wait_for(lambda: "one-42" in self.log_text(), 20), self.log_text())

        # Copied and renamed over, as an editor or a backup tool does.
        board = os.path.join(self.home, "ports", "board")
        for name in (segment_name(0), "events.jsonl"):
            path = os.path.join(board, name)
            shutil.copy(path, path + ".tmp")
            os.rename(path + ".tmp", path)
        c.send_data(b'echo two""-42\r')
        c.console_until(b"two-42", 20)
        self.assertTrue(wait_for(lambda: "two-42" in self.log_text(), 20), self.log_text())
        text = self.log_text()
        self.assertLess(text.index("one-42"), text.index("two-42"))
        self.assertEqual(self.daemon_log_count("was replaced while the port recorded into it"), 1)

        # The journal goes on too: a state change after the replacement is read back.
        c.send_json({"type": "observe", "port": "board"})
        self.assertTrue(wait_for(lambda: "observe" in self.log_text("--events"), 20), self.log_text("--events"))
        self.assertTrue(os.path.exists(os.path.join(board, "events-1.jsonl")))

    def daemon_log_count(self, text):
        return sum(d.log().count(text) for d in [self.daemon] if d)

    def test_a_full_disk_still_shows_output_in_the_console_and_tail(self):
        ports = os.path.join(self.home, "ports")
        os.makedirs(ports, mode=0o700)
        full_disk = small_tmpfs_at(ports, 1 << 20)
        try:
            subprocess.run(["true"], preexec_fn=full_disk, check=True)
        except (subprocess.SubprocessError, OSError) as e:
            self.skipTest("no mount namespace with a tmpfs of its own here: %s" % e)
        self.write_config(CONFIG)
        self.board_with_pty()
        self.daemon = Daemon(self.env, os.path.join(self.tmp, "daemon.out"), preexec_fn=full_disk)
        self.addCleanup(self.daemon.stop)
        self.assertTrue(self.daemon.started(), self.daemon.log())
        console = Tmux(self, [ZARV, "board"], self.env)
        self.assertTrue(console.shows("attached to board"), console.screen())
        console.type('echo up""-42')
        self.assertTrue(console.shows("up-42\n"), console.screen())

        # The daemon's disk fills up: what the board prints is shown all the same.
        self.fill_daemons_disk(ports)
        log = self.daemon.log
        self.assertTrue(self.typed_until(lambda: console.type("dmesg"), "board: log append failed"), log())
        console.type('echo full""-42')
        self.assertTrue(console.shows("full-42\n"), console.screen())
        self.assertTrue(console.shows("board: recording stopped: writing the recording of port board at "),
                        console.screen())
        self.assertIn("No space left on device", console.screen())
        self.assertIn("output still shows here, but is not saved", console.screen())
        status, out, err = self.zarv("tail", "board", "-n", "5")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("full-42", out)

        # Room again: the console says the recording resumed.
        os.remove("/proc/%d/root%s/filler" % (self.daemon.proc.pid, ports))

        def resumed():
            console.type("echo again")
            return wait_for(lambda: "board: recording resumed" in console.screen(), 1)
        self.assertTrue(wait_for(resumed, 60, step=0), console.screen())
        # Read where the daemon wrote it (its tmpfs is seen in its mount namespace only): what
        # came before the disk filled, and after it had room again.
        inside = dict(self.env, ZARV_HOME="/proc/%d/root%s" % (self.daemon.proc.pid, self.home))
        status, out, err = self.zarv("log", "board", "--since", "start", env=inside)
        self.assertEqual((status, err), (0, ""), out)
        self.assertLess(out.index("up-42"), out.rindex("again"))

    def test_doctor_into_a_closed_pipe_ends_quietly(self):
        # `head` stops reading after the first line; the rest of the report has nowhere to go.
        self.write_config(CONFIG)
        r = subprocess.run(["bash", "-o", "pipefail", "-c", '"$0" doctor | head -1', ZARV], env=self.doctor_env(),
                           capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "daemon\n", ""))

    def test_doctor_claude_sandbox(self):
        env = self.doctor_env()
        for args in (["doctor", "--claude-sandbox"], ["doctor", "--claude-sandbox", "--json"]):
            status, out, err = self.zarv(*args, env=env)
            self.assertEqual((status, err), (0, ""))
            comments, _, doc = out.partition("\n{")
            self.assertEqual(len(comments.splitlines()), 3, out)
            settings = json.loads("{" + doc)
            self.assertEqual(settings["sandbox"]["network"]["allowUnixSockets"],
                             [os.path.join(self.home, "run/agent/agent.sock")])
        # Put in place, the settings are what the doctor accepts.
        os.makedirs(env["CLAUDE_CONFIG_DIR"])
        with open(os.path.join(env["CLAUDE_CONFIG_DIR"], "settings.json"), "w") as f:
            f.write("{" + doc)
        status, out, err = self.zarv("doctor", "--json", env=env)
        self.assertIn({"section": "AI agents", "level": "ok",
                       "text": "Claude Code's sandbox lets Bash reach only the agent socket \u2014 a hard boundary"},
                      json.loads(out))


if __name__ == "__main__":
    unittest.main()
