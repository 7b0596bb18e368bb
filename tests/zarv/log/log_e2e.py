#!/usr/bin/env python3
"""End-to-end tests of `zarv log`: the real program over recordings that the store wrote at
fixed times (TZ=UTC), one port and every port merged, once and following.

  ZARV_BIN=/path/to/zarv ZARV_WRITE_RECORDING=/path/to/zarv_write_recording \
    /usr/bin/python3 log_e2e.py LogE2E.test_name
"""
import hashlib
import os
import random
import pty
import shutil
import subprocess
import tempfile
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ZARV = os.environ.get("ZARV_BIN", "zarv")
WRITE = os.environ.get("ZARV_WRITE_RECORDING", "zarv_write_recording")
GOLDEN = os.path.join(HERE, "golden")

T0 = 1699963200 * 10**9  # 2023-11-14 12:00:00 UTC


def ms(n):
    return T0 + n * 10**6


def golden(name, got=None):
    """The golden file's text; ZARV_UPDATE_GOLDEN=1 writes `got` there first (then read the diff)."""
    path = os.path.join(GOLDEN, name)
    if got is not None and os.environ.get("ZARV_UPDATE_GOLDEN"):
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(got)
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


BOARD = [
    f"data {ms(0)} U-Boot 2023.04\\r\\n",
    f"event {ms(1)} open",
    f"data {ms(100)} Hit any key to stop autoboot: \\e[1m3\\e[0m\\b\\b2\\r\\n",
    f"data {ms(2000)} Starting kernel ...\\r\\n\\r\\n",
    f"data {ms(3000)} [    0.000000] Booting Linux\\r\\nbuildroot login: ",
    f"event {ms(3500)} human root",
    f"data {ms(4000)} root\\r\\n\\e]0;root@buildroot\\a# ",
    f"event {ms(4200)} mode observe",
]
GW = [
    f"data {ms(0)} gw ready\\n",
    f"data {ms(2000)} gw \\e[32mlink up\\e[0m\\r\\n",
    f"data {ms(5000)} gw half a line",
]


class LogE2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zlog", dir="/tmp")
        self.home = os.path.join(self.tmp, "h")
        self.ports = os.path.join(self.home, "ports")
        os.makedirs(self.ports, mode=0o700)
        self.env = dict(os.environ, ZARV_HOME=self.home, TZ="UTC", LC_ALL="C.UTF-8")
        self.env.pop("ZARV_AGENT", None)
        self.children = []

    def tearDown(self):
        for c in self.children:
            if c.poll() is None:
                c.kill()
            c.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def record(self, port, lines):
        script = "".join(line + "\n" for line in lines)
        subprocess.run([WRITE, os.path.join(self.ports, port)], input=script.encode(), check=True)

    def zarv(self, *args):
        return subprocess.run([ZARV, *args], env=self.env, capture_output=True, timeout=60)

    def ok(self, *args):
        r = self.zarv(*args)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(r.stderr, b"")
        return r.stdout.decode("utf-8", errors="surrogateescape")

    def transcript(self, runs):
        """Each command line and what it printed, escapes made visible."""
        out = ""
        for args in runs:
            got = self.ok(*args)
            out += "$ zarv " + " ".join(args) + "\n"
            out += got.replace("\x1b", "<ESC>").replace("\r", "<CR>").replace("\b", "<BS>").replace("\a", "<BEL>")
            out += "\n<EOF>\n"
        return out

    def wait_output(self, proc, want, timeout=20):
        """Reads `proc`'s stdout until `want` has appeared; returns all read."""
        os.set_blocking(proc.stdout.fileno(), False)
        got = b""
        deadline = time.monotonic() + timeout
        while want not in got:
            self.assertLess(time.monotonic(), deadline, f"waited for {want!r}, got {got!r}")
            chunk = proc.stdout.read()
            if chunk:
                got += chunk
            else:
                time.sleep(0.05)
        return got

    def test_one_port_golden(self):
        self.record("board", BOARD)
        got = self.transcript([
            ("log", "board", "--since", "start"),
            ("log", "board", "--since", "start", "--ts"),
            ("log", "board", "--since", "start", "--strip"),
            ("log", "board", "--since", "start", "--events"),
            ("log", "/dev/cu.board", "--since", "start", "--ts", "--strip", "--events"),
            ("log", "tty.board", "-n", "2", "--ts"),
            ("log", "board", "--lines", "0"),
            ("log", "board", "--lines", "0", "--events"),
            ("log", "board", "--since", "c:+20", "--ts"),
            ("log", "board", "--since", "c:42", "--events", "--strip"),
            ("log", "board", "--since", "100000d", "--strip"),
            ("log", "board", "--since", "90"),
        ])
        self.assertEqual(got, golden("one_port.txt", got))

    def test_all_ports_golden(self):
        self.record("board", BOARD)
        self.record("gw", GW)
        got = self.transcript([
            ("log", "--all", "--since", "start"),
            ("log", "--all", "--since", "start", "--ts", "--strip"),
            ("log", "--all", "--since", "100000d"),
            ("log", "--all"),
        ])
        self.assertEqual(got, golden("all_ports.txt", got))

    def test_all_ports_long_and_short_lines_plain_and_on_a_terminal(self):
        # Lines of every length around the point where a text is gathered rather than copied,
        # more of them than one write takes, interleaved and tied in time across two ports.
        a, bb, want = [], [], []
        for i in range(3000):
            text = "".join(chr(ord("a") + (i + k) % 26) for k in range(i % 131))
            a.append(f"data {ms(i)} {text}\\r\\n")
            want.append((i, 0, text))
            if i % 3 == 0:
                other = "b" * (i % 97)
                bb.append(f"data {ms(i)} {other}\\n")
                want.append((i, 1, other))
        self.record("a", a)
        self.record("bb", bb)
        names = ["a ", "bb"]
        want.sort(key=lambda w: (w[0], w[1]))

        def expected(dim):
            out = ""
            for t, port, text in want:
                clock = "12:%02d:%02d.%03d" % (t // 60000, t // 1000 % 60, t % 1000)
                out += (f"\x1b[2m{clock}\x1b[0m" if dim else clock) + f" {names[port]} │ {text}\n"
            return out

        self.assertEqual(self.ok("log", "--all", "--since", "start"), expected(False))
        master, slave = pty.openpty()
        tty.setraw(slave)
        p = subprocess.Popen([ZARV, "log", "--all", "--since", "start"], env=self.env, stdin=subprocess.DEVNULL,
                             stdout=slave, stderr=subprocess.PIPE)
        self.children.append(p)
        os.close(slave)
        got = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other side closed
                break
            if not chunk:
                break
            got += chunk
        os.close(master)
        self.assertEqual(p.wait(timeout=60), 0)
        self.assertEqual(got.decode(), expected(True))

    def test_all_ports_mixed_recording_prints_as_before(self):
        # What `--all` prints is fixed by its golden digest, whatever way the recordings are
        # read: plain, escaped and backspaced lines, lines longer than a read, several
        # segments, times tied across ports, and one line that never ends.
        rnd = random.Random(7)
        scripts = {"a": [], "bb": [], "c": []}
        t = 0
        for i in range(6000):
            t += rnd.choice((0, 0, 1, 3))
            port = rnd.choice(("a", "bb", "c"))
            n = rnd.choice((0, 5, 63, 64, 65, 100, 300))
            text = "".join(rnd.choice("abcdefxyz 0123") for _ in range(n))
            kind = rnd.random()
            if kind < 0.1:
                text = "\\e[1m" + text + "\\e[0m\\b\\bok"
            elif kind < 0.15:
                text = text + "\\rover"
            elif kind < 0.18:
                text = "\\e]0;title\\a" + text
            end = "\\r\\n" if rnd.random() < 0.5 else "\\n"
            if i % 1500 == 700:
                text = "long" + "0123456789abcdef" * (90 << 10)  # 1.4 MiB, more than one read
            if rnd.random() < 0.05:
                # A line whose end comes in a later piece of output.
                scripts[port].append(f"data {ms(t)} {text[:len(text) // 2]}")
                t += 1
                scripts[port].append(f"data {ms(t)} {text[len(text) // 2:]}{end}")
            else:
                scripts[port].append(f"data {ms(t)} {text}{end}")
        scripts["c"].append(f"data {ms(t + 1)} the last line, never ended")
        for port, lines in scripts.items():
            script = "".join(line + "\n" for line in lines)
            limit = ["128000"] if port == "bb" else []
            subprocess.run([WRITE, os.path.join(self.ports, port), *limit], input=script.encode(), check=True)
        self.assertGreater(len([f for f in os.listdir(os.path.join(self.ports, "bb")) if f.endswith(".raw")]), 2)
        r = self.zarv("log", "--all", "--since", "start")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        got = "%d %s\n" % (len(r.stdout), hashlib.sha256(r.stdout).hexdigest())
        self.assertEqual(got, golden("all_ports_mixed.sha256", got))

    def test_refusals(self):
        def refused(args, message):
            r = self.zarv(*args)
            self.assertEqual((r.returncode, r.stdout), (2, b""), args)
            self.assertEqual(r.stderr.decode(), "zarv: " + message + "\n", args)

        refused(("log", "board"), "nothing recorded yet — attach to a port first (`zarv attach PORT`)")
        refused(("log", "--all"), "nothing recorded yet")
        self.record("board", BOARD)
        self.record("gw", GW)
        bad_since = "bad --since `{}` (try 30s, 10m, 2h, start, c:1234)"
        for args, message in [
            (("log", ".."), "invalid port name `..`"),
            (("log", "/dev/cu.uart"), "no recording for `/dev/cu.uart`; recorded ports: board, gw"),
            (("log", "board", "--since", "1h30m"), bad_since.format("1h30m")),
            (("log", "board", "--since", "now"), bad_since.format("now")),
            (("log", "board", "--since", "5l"), bad_since.format("5l")),
            (("log", "board", "--since", "9223372037"), "--since duration `9223372037` is too large"),
            (("log", "board", "--since", "c:x"), "invalid digit found in string"),
            (("log", "--all", "--since", "c:5"),
             "--since c:CURSOR applies to one port; with --all use a duration (e.g. 10m) or `start`"),
            (("log", "--all", "--since", "soon"), bad_since.format("soon")),
            (("log", "--all", "uart", "--lines", "5"), "cannot combine a port name with --all"),
            (("log", "--all", "--lines", "5"),
             "--lines cannot be combined with --all (use --since instead, e.g. --since 10m or --since start)"),
            (("log", "--all", "--events"), "--events is only supported for a single port (omit --all)"),
            (("log",), "which port? (`zarv log PORT`, or `zarv log --all`)"),
        ]:
            refused(args, message)

    def test_follow_prints_what_comes_later(self):
        self.record("board", BOARD[:2])
        p = subprocess.Popen([ZARV, "log", "board", "-f", "--since", "start", "--ts", "--events"], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.children.append(p)
        self.wait_output(p, b"U-Boot 2023.04")
        self.record("board", [f"data {ms(7000)} later\\n", f"event {ms(7001)} closed"])
        got = self.wait_output(p, b"closed")
        self.assertIn(b"[12:00:07.000] later\n\xe2\x94\x80\xe2\x94\x80 zarv 12:00:07.001 closed", got)
        self.assertIsNone(p.poll())

    def test_follow_all_merges_later_output(self):
        self.record("board", [f"data {ms(0)} one\\n"])
        self.record("gw", [f"data {ms(0)} uno\\n", f"data {ms(10)} unfinished "])
        p = subprocess.Popen([ZARV, "log", "--all", "-f", "--since", "start"], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.children.append(p)
        got = self.wait_output(p, b"uno\n")
        self.assertEqual(got, "12:00:00.000 board │ one\n12:00:00.000 gw    │ uno\n".encode())
        self.record("gw", [f"data {ms(20)} line\\n"])
        self.record("board", [f"data {ms(30)} two\\n"])
        got = self.wait_output(p, b"two\n")
        self.assertIn("12:00:00.010 gw    │ unfinished line\n".encode(), got)
        self.assertIsNone(p.poll())

    def peak_rss(self, *args):
        """How many bytes the command printed, their first and last 64, and its peak resident
        memory in KiB. The output is not kept: this process stays as small as it was, and
        with it what a child counts before it runs the program."""
        p = subprocess.Popen([ZARV, *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL)
        size, first, last = 0, b"", b""
        while chunk := p.stdout.read(1 << 16):
            size += len(chunk)
            first = (first + chunk[:64])[:64] if len(first) < 64 else first
            last = (last + chunk)[-64:]
        p.stdout.close()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(p.returncode, 0, args)
        return size, first, last, usage.ru_maxrss

    def test_all_ports_stream_a_line_that_never_ends(self):
        # One port's only line is 64 MiB with no newline: printable bytes, then as many zeros
        # of a sparse file. The merge hands it over in pieces rather than holding it whole.
        big = 64 << 20
        self.record("p", [f"data {ms(0)} start"])
        self.record("q", [f"data {ms(5)} other\\n"])
        *_, small = self.peak_rss("log", "--all", "--since", "start")
        raw = os.path.join(self.ports, "p", "seg-00000000000000000000.raw")
        with open(raw, "ab") as f:
            for _ in range(big >> 20):
                f.write(b"0123456789abcdef" * (1 << 16))
        head = "12:00:00.000 p │ start0123456789abcdef".encode()
        tail = "0123456789abcdef\n12:00:00.005 q │ other\n".encode()
        whole = len("12:00:00.000 p │ start\n12:00:00.005 q │ other\n".encode()) + big
        size, first, last, printable = self.peak_rss("log", "--all", "--since", "start")
        self.assertEqual((size, first[:len(head)], last[-len(tail):]), (whole, head, tail))
        # The zeros print as nothing.
        os.truncate(raw, len("start") + 2 * big)
        size, first, last, sparse = self.peak_rss("log", "--all", "--since", "start")
        self.assertEqual((size, first[:len(head)], last[-len(tail):]), (whole, head, tail))
        # Generous: a few reads and pieces on top of a run over a tiny recording.
        for rss in (printable, sparse):
            self.assertLess(rss - small, 48 << 10, (small, printable, sparse))

if __name__ == "__main__":
    unittest.main()
