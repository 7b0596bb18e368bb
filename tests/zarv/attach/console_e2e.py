#!/usr/bin/env python3
"""End-to-end tests of the interactive console `zarv PORT`: the real program on an 80x24
pseudo-terminal (pexpect), TERM=xterm-256color, against the real daemon with a fake USB tree
and a simulated board. Every byte the console writes is kept, and the terminal's settings are
read before and after.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools /usr/bin/python3 console_e2e.py ConsoleE2E.test_name
"""
import json
import os
import re
import signal
import subprocess
import termios
import time
import unicodedata
import unittest

import pexpect

from e2e_support import ZARV, Board, Daemon, FrameClient, Home, fake_usb, wait_for, waiting_tickets
from e2e_support.console import Console, TmuxConsole
from e2e_support.mcp import Mcp, text as mcp_text

CONFIG = """[ports.board]
match = { serial = "ZB1" }
autostart = true
"""

AGENTS = """
[agents.k]
trust = "trusted"
"""

HELP = ("Ctrl-T then: q detach · b break · r reset (Ctrl-T r twice) · s status · u who · t timestamps · e local echo · "
        "y/a/n answer an agent (once/always/no) · ! take the console back · x freeze/thaw all agents · "
        "o observe/share · g let a waiting agent go · Ctrl-T sends Ctrl-T (holding Ctrl works too)")
RESET = b"\x1b[0m\x1b[?2004l\x1b[?1l\x1b>\x1b[?25h\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l"
NOTICE = rb"\x1b\[0;2m\[zarv \d\d:\d\d:\d\d\] "
QUESTION = rb"\x1b\[0;1m\[zarv \d\d:\d\d:\d\d\] "
DETACHED = b"[zarv] detached from board \xe2\x80\x94 it stays open and recording"
CTRL_T = "\x14"


def notice(text):
    """A notice line as a pattern (its time is any time)."""
    return NOTICE + re.escape(text.encode()) + rb"\x1b\[0m\r\n"


def columns(text):
    """Terminal columns of a text: two for East Asian wide characters, none for combining marks."""
    return sum(0 if unicodedata.combining(ch) else 2 if unicodedata.east_asian_width(ch) in "WF" else 1
               for ch in text)


class ConsoleE2E(unittest.TestCase):
    def setUp(self):
        h = Home("zc", TERM="xterm-256color")
        self.addCleanup(h.remove)
        self.tmp, self.root, self.home, self.env = h.tmp, h.root, h.home, h.env
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.tmp, "cfg")
        self.rx = os.path.join(self.tmp, "rx")
        self.board = None
        self.daemon = None
        self.env.pop("ZARV_HOST", None)
        # The settings a fresh terminal of this harness has, to compare with after each run.
        ref = pexpect.spawn("/bin/cat", dimensions=(24, 80))
        self.fresh = termios.tcgetattr(ref.child_fd)
        ref.close(force=True)

    def tearDown(self):
        # The case's own daemon ends on SIGTERM in its cleanup; one that a console or `zarv daemon start`
        # started goes through the command meant for it (nothing runs where nothing was started).
        if (not self.daemon or self.daemon.poll() is not None) and os.path.exists(os.path.join(self.home, "run")):
            subprocess.run([ZARV, "daemon", "stop"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # --- fixtures -----------------------------------------------------------------------

    def start_board(self, **options):
        b = Board(self.root, record=self.rx, **options)
        self.addCleanup(b.stop)
        self.board = b.proc
        self.board_proc = b
        self.pty = b.pty

    def script(self, steps):
        path = os.path.join(self.tmp, "script.json")
        with open(path, "w") as f:
            json.dump(steps, f)
        return path

    def write_config(self, text=CONFIG):
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "config.toml"), "w") as f:
            f.write(text)

    def start_daemon(self):
        """The case's own daemon; `self.daemon` is its process."""
        d = Daemon(self.env, os.path.join(self.tmp, "daemon.out"))
        self.addCleanup(d.stop)
        self.daemon = d.proc
        self.assertTrue(d.started(), d.log())

    def recording(self):
        """Every byte of the board's recording so far."""
        d = os.path.join(self.home, "ports", "board")
        data = b""
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            if name.startswith("seg-") and name.endswith(".raw"):
                with open(os.path.join(d, name), "rb") as f:
                    data += f.read()
        return data

    def received(self):
        if not os.path.exists(self.rx):
            return b""
        with open(self.rx, "rb") as f:
            return f.read()

    def console(self, *args):
        return Console(self, list(args), self.env)

    def agent(self, name="k"):
        """An agent connected to the daemon's agent socket; returns it and its hello's reply."""
        k = FrameClient(os.path.join(self.home, "run/agent/agent.sock"))
        self.addCleanup(k.close)
        return k, k.hello(name)

    def attached(self, c):
        """Waits for the attached notice; returns the bytes written before it."""
        c.expect(NOTICE + rb"attached to board \xc2\xb7 [^\x1b]*\xc2\xb7 115200 \xc2\xb7 Ctrl-T h for help\x1b\[0m\r\n")
        return c.raw[:c.raw.rfind(b"attached to board")]

    def shell_console_and_agent(self):
        """A board at its shell, the daemon, a console attached to it and an agent welcomed."""
        self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        c = self.console("board")
        self.attached(c)
        k, welcome = self.agent()
        self.assertEqual(welcome["type"], "welcome")
        return c, k

    def whole_notice(self, c, start, tail=b""):
        """Waits for a notice that begins with the pattern `start` and is shown whole, in rows
        that fit the terminal's 80 columns, the later ones under the first; `tail` follows it.
        Returns its text with the rows joined (a request's last row repeating its head left out)."""
        m = c.expect(NOTICE + rb"(" + start + rb"[^\x1b]*)\x1b\[0m\r\n" + tail)
        rows = m.group(1).decode().split("\r\n")
        # Taller than the screen, it ends with a row from the edge that says again what it is.
        if len(rows) + 1 > 24:
            self.assertFalse(rows[-1].startswith(" "), rows[-3:])
            self.assertTrue(rows[-1].startswith(rows[0][:rows[0].index("`")]), rows[-1])
            self.assertLessEqual(columns(rows[-1]), 80, rows[-1])
            rows = rows[:-1]
        for i, row in enumerate(rows):
            self.assertLessEqual(columns(row) + (16 if i == 0 else 0), 80, rows)
            if i:
                self.assertTrue(row.startswith(" " * 16), rows)
        return rows[0] + "".join(row[16:] for row in rows[1:])

    def answer(self, c, key):
        """Ctrl-T and `key`, then `key` again once the question is up: an answer confirmed. Returns
        the question's text, its rows joined."""
        c.send(CTRL_T + key)
        m = c.expect(QUESTION + rb"([^\x1b]*)\x1b\[0m\r\n")
        c.send(key)
        rows = m.group(1).decode().split("\r\n")
        return rows[0] + "".join(row[16:] for row in rows[1:])

    def tickets(self):
        """The requests waiting now, as a person's connection to the daemon sees them."""
        return waiting_tickets(self.home)

    def login(self, c):
        c.send("root\r")
        c.expect_exact("root@zboard:~# ")

    def assert_detached(self, c, raw_from=0):
        """The end of a console: the reset, the title put back, the detach line; exit 0, the
        terminal as it was."""
        status, sig, after = c.finish()
        self.assertEqual((status, sig), (0, None), c.raw[-500:])
        end = c.raw[raw_from:]
        self.assertRegex(end, re.escape(RESET) + rb"(\x1b\[\?1049l)?(\r\n)?\x1b\[23;0t" + re.escape(DETACHED) + rb"\r\n$")
        self.assertEqual(after, self.fresh)

    # --- tests --------------------------------------------------------------------------

    def test_backlog_then_live_output_title_and_typing(self):
        lines = "".join("line %d\r\n" % i for i in range(1, 121))
        self.start_board(script=self.script([
            {"send": lines}, {"send": "query \x1b[6n here\r\n"},
            {"expect": "go", "timeout": 60}, {"send": "live \x1b[6n there\r\n"}, {"stage": "shell"}]))
        self.write_config()
        self.start_daemon()
        self.assertTrue(wait_for(lambda: b"here" in self.recording(), 20))
        c = self.console("board")
        before = self.attached(c)
        # The window title is saved first, then set.
        self.assertTrue(before.startswith(b"\x1b[22;0t\x1b]2;zarv \xc2\xb7 board \xc2\xb7 115200 \xc2\xb7 open\x07"), before[:80])
        # The last 50 lines, the terminal query among them left out.
        shown = re.findall(rb"line (\d+)\r\n", before)
        self.assertEqual([int(n) for n in shown], list(range(72, 121)))
        self.assertIn(b"query  here\r\n", before)
        self.assertNotIn(b"\x1b[6n", before)
        # A live query reaches the terminal as it is.
        c.send("go")
        c.expect_exact(b"live \x1b[6n there\r\n")
        self.assertEqual(self.received(), b"go")
        c.send("\r")
        c.expect_exact("root@zboard:~# ")
        c.send("echo hi\r")
        c.expect_exact("echo hi\r\nhi\r\n")
        self.assertIn(b"echo hi\r", self.received())
        # Descriptor 0 is shared with the shell: the console reads its own non-blocking copy.
        with open("/proc/%d/fdinfo/0" % c.p.pid) as f:
            flags = int(re.search(r"flags:\s+([0-7]+)", f.read()).group(1), 8)
        self.assertFalse(flags & os.O_NONBLOCK)
        mark = len(c.raw)
        c.send(CTRL_T + "q")
        self.assert_detached(c, mark)

    def test_ctrl_t_commands(self):
        self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        c = self.console("board")
        self.attached(c)
        # Help, exactly.
        c.send(CTRL_T + "h")
        c.expect(notice(HELP))
        # Ctrl-T Ctrl-T sends one Ctrl-T; Ctrl-T then Ctrl-H is help too (the Ctrl-letter).
        c.send("ab" + CTRL_T + CTRL_T + "cd")
        self.assertTrue(wait_for(lambda: b"ab\x14cd" in self.received(), 10), self.received())
        c.send(CTRL_T + "\x08")
        c.expect(notice(HELP))
        # An unknown key names itself.
        c.send(CTRL_T + " ")
        c.expect(notice("unknown command Ctrl-T 0x20 — " + HELP))
        c.send(CTRL_T + "\x03")
        c.expect(notice("unknown command Ctrl-T c — " + HELP))
        # Status.
        c.send(CTRL_T + "s")
        c.expect(NOTICE + rb"board \xc2\xb7 FT232R[^\x1b]* \xc2\xb7 [^\x1b]*ttyUSB0 @ 115200 \xc2\xb7 open \xc2\xb7 "
                 rb"console: \w+ \xc2\xb7 shared \xc2\xb7 daemon connected \xc2\xb7 cursor \d+\x1b\[0m\r\n")
        # Break, and a reset that needs its second press: the port has no reset sequence, and
        # the daemon's answer says so.
        c.send(CTRL_T + "b")
        c.expect(notice("break sent"))
        c.send(CTRL_T + "r")
        c.expect(notice("Ctrl-T r again within 3 s resets the board"))
        c.send(CTRL_T + "r")
        c.expect(notice("resetting (the port's reset sequence)"))
        c.expect(notice("reset failed: no reset sequence configured for this port (`reset = …` in its config)"))
        # With one, the reset runs and is reported done.
        self.write_config(CONFIG + 'reset = "dtr-pulse"\n')
        reload = self.zarv("daemon", "reload")
        self.assertEqual(reload.returncode, 0, reload.stderr)
        c.send(CTRL_T + "r" + CTRL_T + "r")
        c.expect(notice("resetting (the port's reset sequence)"))
        c.expect(notice("reset done"))
        self.assertEqual(c.raw.count(b"reset failed"), 1)
        # Timestamps on the next lines.
        c.send(CTRL_T + "t")
        c.expect(notice("timestamps on"))
        c.send("\recho stamped\r")
        c.expect(rb"\x1b\[0;2m\[\d\d:\d\d:\d\d\.\d\d\d\]\x1b\[0m stamped\r\n")
        c.send(CTRL_T + "t")
        c.expect(notice("timestamps off"))
        # Local echo.
        c.send(CTRL_T + "e")
        c.expect(notice("local echo on"))
        c.send(CTRL_T + "e")
        c.expect(notice("local echo off"))
        mark = len(c.raw)
        c.send(CTRL_T + "Q")
        self.assert_detached(c, mark)

    def test_signals_end_the_console_like_a_detach(self):
        self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                c = self.console("board")
                self.attached(c)
                mark = len(c.raw)
                os.kill(c.p.pid, sig)
                self.assert_detached(c, mark)

    def test_fatal_signals_restore_the_terminal(self):
        self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        for sig in (signal.SIGABRT, signal.SIGSEGV):
            with self.subTest(sig=sig):
                c = self.console("board")
                self.attached(c)
                self.assertNotEqual(c.termios(), self.fresh)  # raw while attached
                os.kill(c.p.pid, sig)
                status, got, after = c.finish()
                self.assertEqual(got, sig)
                self.assertEqual(after, self.fresh)

    def test_the_board_leaving_the_alternate_screen_on_is_switched_back(self):
        self.start_board(script=self.script([{"send": "ready\r\n"}, {"expect": "x", "timeout": 60},
                                             {"send": "\x1b[?1049hfull screen"}]))
        self.write_config()
        self.start_daemon()
        c = self.console("board")
        self.attached(c)
        c.send("x")
        c.expect_exact("full screen")
        mark = len(c.raw)
        c.send(CTRL_T + "q")
        status, _, after = c.finish()
        self.assertEqual(status, 0)
        self.assertTrue(c.raw[mark:].startswith(RESET + b"\x1b[?1049l\r\n\x1b[23;0t" + DETACHED), c.raw[mark:])
        self.assertEqual(after, self.fresh)

    def test_refused_attach_leaves_the_terminal_alone(self):
        self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        c = self.console("nosuch")
        status, _, after = c.finish()
        self.assertEqual(status, 2)
        self.assertNotIn(b"\x1b", c.raw)
        self.assertIn(b"zarv: ", c.raw)
        self.assertIn(b"nosuch", c.raw)
        self.assertEqual(after, self.fresh)

    def test_attach_needs_a_terminal(self):
        r = subprocess.run([ZARV, "attach", "board"], env=self.env, stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(),
                         "zarv: `zarv attach` needs a terminal (for scripts, use `zarv log` or `zarv tail`)\n")
        self.assertFalse(os.path.exists(os.path.join(self.home, "run")))  # nothing was started

    def test_words_without_a_terminal(self):
        # A configured port needs the terminal; a word that is neither a command nor a port is
        # taken for a mistyped command. Nothing is started either way.
        self.write_config()
        for word, said in [
                ("board", "`zarv attach` needs a terminal (for scripts, use `zarv log` or `zarv tail`)"),
                ("lss", "`lss` is neither a command nor a port — did you mean `zarv ls`? (see `zarv --help`)"),
                ("stauts", "`stauts` is neither a command nor a port — did you mean `zarv daemon status`? "
                           "(see `zarv --help`)"),
                ("doctr", "`doctr` is neither a command nor a port — did you mean `zarv doctor`? (see `zarv --help`)"),
                # The configured ports are names to suggest too.
                ("bord", "`bord` is neither a command nor a port — did you mean `zarv board`? (see `zarv --help`)"),
                ("baord", "`baord` is neither a command nor a port — did you mean `zarv board`? (see `zarv --help`)"),
                ("tial board", "unknown command `tial board` — did you mean `zarv tail board`? (see `zarv --help`)"),
                ("uart extra", "unknown command `uart extra` (see `zarv --help`)")]:
            with self.subTest(word=word):
                r = subprocess.run([ZARV, *word.split()], env=self.env, stdin=subprocess.DEVNULL,
                                   capture_output=True)
                self.assertEqual((r.returncode, r.stderr.decode()), (2, "zarv: %s\n" % said))
        self.assertFalse(os.path.exists(os.path.join(self.home, "run")))

    def test_detach_after_the_daemon_went_away_says_so(self):
        self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        c = self.console("board")
        self.attached(c)
        self.daemon.terminate()
        self.daemon.wait(15)
        c.expect(notice("lost the connection to the daemon — reconnecting (input disabled)"))
        c.send(CTRL_T + "q")
        status, sig, after = c.finish()
        self.assertEqual((status, sig), (0, None), c.raw[-500:])
        self.assertTrue(c.raw.endswith("[zarv] detached from board — the daemon isn't answering, so it may not be "
                                       "recording (`zarv daemon start` brings it back)\r\n".encode()), c.raw[-300:])
        self.assertNotIn(DETACHED, c.raw)
        self.assertEqual(after, self.fresh)

    def test_read_only_console_refuses_typing_once_and_break(self):
        self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        c = self.console("attach", "--ro", "board")
        c.expect(NOTICE + rb"attached to board \xc2\xb7 [^\x1b]* \xc2\xb7 read-only \xc2\xb7 Ctrl-T h for help")
        c.send("echo no\r")
        c.expect(notice("read-only attach: input is not sent"))
        c.send("more\r")
        c.send(CTRL_T + "b")
        c.expect(notice("read-only attach: break is disabled"))
        c.send(CTRL_T + "r")
        c.expect(notice("read-only attach: reset is disabled"))
        self.assertEqual(c.raw.count(b"input is not sent"), 1)
        self.assertEqual(self.received(), b"")
        c.send(CTRL_T + "q")
        status, _, after = c.finish()
        self.assertEqual(status, 0)
        self.assertEqual(after, self.fresh)

    def plug(self):
        fake_usb("plug", self.root, "--name", "ttyUSB0", "--vid", "0403", "--pid", "6001", "--serial", "ZB1",
                 "--product", "FT232R USB UART", "--tty", self.pty)

    def unplug(self):
        fake_usb("unplug", self.root, "--name", "ttyUSB0")

    def zarv(self, *args):
        return subprocess.run([ZARV, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    def daemon_answers(self):
        try:
            c = FrameClient(os.path.join(self.home, "run/human/human.sock"), timeout=2)
        except OSError:
            return False
        c.close()
        return True

    def test_device_unplugged_and_back(self):
        self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        # Typed as the device's kernel name: notices and the title say it so.
        c = self.console("ttyUSB0")
        self.attached(c)
        self.unplug()
        c.expect(notice("ttyUSB0: device not present — waiting for it"))
        c.expect_exact(b"\x1b]2;zarv \xc2\xb7 ttyUSB0 \xc2\xb7 115200 \xc2\xb7 absent\x07")
        # Requests still reach the port: they name it as the daemon does, not by the device.
        c.send(CTRL_T + "u")
        c.expect(notice("ttyUSB0: 1 terminal(s) attached \u00b7 no agents recently \u00b7 shared"))
        c.send("lost\r")
        c.expect(notice("ttyUSB0 is not open: input discarded"))
        c.send("also lost\r")
        self.plug()
        c.expect(notice("ttyUSB0 is back"))
        c.expect_exact(b"\x1b]2;zarv \xc2\xb7 ttyUSB0 \xc2\xb7 115200 \xc2\xb7 open\x07")
        self.assertEqual(c.raw.count(b"input discarded"), 1)
        c.send("echo again\r")
        c.expect_exact("again\r\n")
        self.assertNotIn(b"lost", self.received())
        c.send(CTRL_T + "q")
        status, _, after = c.finish()
        self.assertEqual(status, 0)
        self.assertIn(b"[zarv] detached from ttyUSB0 \xe2\x80\x94 it stays open and recording", c.raw)
        self.assertEqual(after, self.fresh)

    def test_daemon_stopped_and_started_again(self):
        self.start_board(start="shell")
        self.write_config()
        # The first attach starts the daemon.
        c = self.console("ttyUSB0")
        self.attached(c)
        c.send("echo one\r")
        c.expect_exact("one\r\n")
        stop = self.zarv("daemon", "stop")
        self.assertEqual((stop.returncode, stop.stdout.decode()), (0, "daemon stopped\n"), stop.stderr)
        c.expect(notice("lost the connection to the daemon — reconnecting (input disabled)"))
        c.expect(notice("reconnect failed: the daemon isn't running — `zarv daemon start` brings it back (retrying)"))
        # The console does not bring the daemon back: the stop holds.
        time.sleep(3)
        self.assertFalse(self.daemon_answers())
        c.send("typed meanwhile\r")
        c.expect(notice("not connected to the daemon: input discarded"))
        c.send(CTRL_T + "b")
        c.expect(notice("not connected to the daemon right now"))
        # Unplugged while the daemon is away: the reconnect must name the port, not the device.
        self.unplug()
        start = self.zarv("daemon", "start")
        self.assertEqual(start.returncode, 0, start.stderr)
        c.expect(notice("reconnected — nothing was missed"))
        c.expect(notice("ttyUSB0: device not present — waiting for it"))
        self.plug()
        c.expect(notice("ttyUSB0 is back"))
        mark = len(c.raw)
        c.send("echo two\r")
        c.expect_exact("two\r\n")
        c.expect_exact("# ")
        for text in (b"lost the connection", b"reconnect failed", b"input discarded"):
            self.assertEqual(c.raw.count(text), 1, text)
        self.assertNotIn(b"typed meanwhile", self.received())
        # What was shown after the reconnect is what was recorded.
        shown = re.sub(NOTICE + rb"[^\x1b]*\x1b\[0m\r\n|\x1b\]2;[^\x07]*\x07", b"", c.raw[mark:])
        self.assertTrue(self.recording().endswith(shown), (shown, self.recording()[-200:]))
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)

    def test_an_agent_asks_and_the_person_answers(self):
        c, k = self.shell_console_and_agent()
        k.send_json({"type": "exec", "port": "board", "command": "echo asked; false", "timeout_ms": 20000,
                     "max_bytes": 4096, "exit_code": False})
        # The ticket line, then the bell, then the title naming who waits.
        text = self.whole_notice(c, rb"k#\d+ ", tail=b"\x07")
        m = re.fullmatch(r"(k#\d+) → board \(linux\): exec `echo asked; false` — Ctrl-T y once · a always · n no", text)
        self.assertTrue(m, text)
        who = m.group(1).encode()
        c.expect_exact(b"\xc2\xb7 \xe2\x9a\x91 " + who + b" waiting\x07")
        self.assertRegex(self.answer(c, "y"), r"^approve once\? #\d+ k#\d+ exec `echo asked; false` · y confirms · any "
                                              r"other key cancels$")
        # The answer names the request it answered.
        c.expect(NOTICE + rb"approved once: #\d+ " + re.escape(who) + rb" exec `echo asked; false`\x1b\[0m\r\n")
        got = k.recv_json(timeout=30)
        self.assertEqual((got["type"], got["status"]), ("txn", "done"), got)
        c.expect_exact("asked\r\n")
        c.send(CTRL_T + "y")
        c.expect(notice("no agent request is waiting"))
        # A request for the floor, declined with n.
        k.send_json({"type": "request_floor", "port": "board", "reason": "flash the board", "seconds": 60})
        self.assertEqual(self.whole_notice(c, re.escape(who)),
                         "%s asks to drive board for 1 min: flash the board \u2014 Ctrl-T y hand it over \u00b7 n no" % who.decode())
        c.expect_exact(b"\xe2\x9a\x91 " + who + b" waiting\x07")
        self.answer(c, "n")
        # The title says at once that nothing waits; "denied" comes on the daemon's word.
        c.expect_exact(b"\x1b]2;zarv \xc2\xb7 board \xc2\xb7 115200 \xc2\xb7 open\x07")
        c.expect(NOTICE + rb"denied: #\d+ " + re.escape(who) + rb" floor `drive board for 1 min: flash the board`\x1b\[0m\r\n")
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)

    def test_the_exit_status_marker_is_shown_as_zarvs(self):
        c, k = self.shell_console_and_agent()
        k.send_json({"type": "exec", "port": "board", "command": "echo marked; false", "timeout_ms": 20000,
                     "max_bytes": 4096, "exit_code": True})
        added = ' + `; echo "__ZARV_""XXXX_$?"` (added by zarv to read the exit status)'
        text = self.whole_notice(c, rb"k#\d+ ", tail=b"\x07")
        self.assertRegex(text, r"^k#\d+ → board \(linux\): exec `echo marked; false`" + re.escape(added) +
                         " — Ctrl-T y once · a always · n no$")
        self.assertIn("`echo marked; false`" + added + " · y confirms", self.answer(c, "y"))
        got = k.recv_json(timeout=30)
        self.assertEqual((got["status"], got.get("exit_code")), ("done", 1), got)
        self.assertRegex(self.received(), rb'echo marked; false; echo "__ZARV_""[0-9a-f]{4}_\$\?"\r')
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)

    def test_a_request_is_shown_though_the_board_leaves_a_sequence_open(self):
        # The board starts a window title and never ends it: everything after is inside it.
        self.start_board(script=self.script([{"expect": "open", "timeout": 60}, {"send": "\x1b]0;half a title"},
                                             {"stage": "shell"}]))
        self.write_config()
        self.start_daemon()
        c = self.console("board")
        self.attached(c)
        k, _ = self.agent()
        c.send("open\r")
        c.expect_exact("\x1b]0;half a title")
        c.expect_exact("root@zboard:~# ")
        mark = len(c.raw)
        k.send_json({"type": "exec", "port": "board", "command": "rm -rf /tmp/zz", "timeout_ms": 20000,
                     "max_bytes": 4096, "exit_code": False})
        waiting = wait_for(self.tickets, 30)
        self.assertEqual(len(waiting), 1, waiting)
        number = waiting[0]["id"]
        # Pressed as the request arrives, before its notice could be shown: nothing is answered.
        c.send(CTRL_T + "y")
        request = NOTICE + rb"(k#\d+) \xe2\x86\x92 board \(\w+\): exec `rm -rf /tmp/zz` \xe2\x80\x94 Ctrl-T y once"
        said = (NOTICE + rb"(no agent request is waiting|no agent request has been shown yet \xe2\x80\x94 nothing was "
                rb"answered)\x1b\[0m\r\n|" + QUESTION + rb"approve once\? #(\d+) k#\d+ exec `rm -rf /tmp/zz`")
        c.expect(said)
        if not re.search(request, c.raw[mark:]):
            c.expect(request)
        shown = c.raw[mark:]
        announced = re.search(request, shown)
        who = announced.group(1).decode()
        # The board's sequence is ended on the terminal first; its recording is left as it was.
        self.assertIn(b"\x1b\\", shown[:announced.start()])
        answer = re.search(said, shown)
        if answer.group(2):
            # Only on a machine so loaded that the key was read after the notice was out.
            self.assertEqual(int(answer.group(2)), number)
            self.assertLess(announced.start(), answer.start())
            c.send("y")
        else:
            self.assertEqual([t["id"] for t in self.tickets()], [number])
            self.answer(c, "y")
        c.expect(notice("approved once: #%d %s exec `rm -rf /tmp/zz`" % (number, who)))
        got = k.recv_json(timeout=30)
        self.assertEqual(got["type"], "txn", got)
        self.assertNotEqual(got["status"], "denied", got)
        self.assertEqual(c.raw.count(b"approved once"), 1)
        self.assertIn(b"rm -rf /tmp/zz\r", self.received(), (got, c.raw[mark:]))
        self.assertNotIn(b"\x1b\\", self.recording())
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)

    def test_hidden_characters_in_a_request_are_marked(self):
        c, k = self.shell_console_and_agent()
        # Drawn raw this reads "echo ok #;echo trojan-ran;x": the middle command looks commented out.
        k.send_json({"type": "exec", "port": "board",
                     "command": "\u2067x\u2066;echo trojan-ran;\u2069\u2066 echo ok #\u2069\u2069",
                     "timeout_ms": 20000, "max_bytes": 4096, "exit_code": False})
        marked = "\\u{2067}x\\u{2066};echo trojan-ran;\\u{2069}\\u{2066} echo ok #\\u{2069}\\u{2069}"
        text = self.whole_notice(c, rb"k#\d+ ")
        m = re.fullmatch(r"(k#\d+) → board \(linux\): exec `" + re.escape(marked) + "` — Ctrl-T y once · a always · n no", text)
        self.assertTrue(m, text)
        who = m.group(1)
        self.answer(c, "y")
        c.expect(NOTICE + rb"approved once: #\d+ " + re.escape(("%s exec `%s`" % (who, marked)).encode()) + rb"\x1b\[0m\r\n")
        got = k.recv_json(timeout=30)
        self.assertEqual((got["type"], got["status"]), ("txn", "done"), got)
        c.expect_exact("trojan-ran\r\n")
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)

    def test_a_long_request_is_shown_whole_before_it_is_approved(self):
        c, k = self.shell_console_and_agent()
        tail = "; echo long-request-ran; false"
        command = ("echo " + " ".join("w%03d" % i for i in range(400)))[:2000 - len(tail)] + tail
        self.assertEqual(len(command), 2000)
        k.send_json({"type": "exec", "port": "board", "command": command, "timeout_ms": 20000,
                     "max_bytes": 4096, "exit_code": False})
        # All of it, in rows of the terminal's width, before Ctrl-T y can approve it.
        text = self.whole_notice(c, rb"k#\d+ ", tail=b"\x07")
        m = re.fullmatch(r"(k#\d+) → board \(linux\): exec `(.*)` — Ctrl-T y once · a always · n no", text, re.S)
        self.assertTrue(m, text)
        self.assertEqual(m.group(2), command)
        self.assertNotIn(b"long-request-ran", self.received())
        self.answer(c, "y")
        c.expect(NOTICE + rb"approved once: #\d+ " + re.escape(m.group(1).encode()) + rb" exec `echo w000")
        got = k.recv_json(timeout=30)
        self.assertEqual((got["type"], got["status"]), ("txn", "done"), got)
        self.assertIn((command + "\r").encode(), self.received())
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)

    def test_a_request_taller_than_the_screen_ends_with_its_head(self):
        c, k = self.shell_console_and_agent()
        # 8 KiB with its line end: all an agent may write in a minute.
        command = ("rm -rf /tmp/zz; echo " + " ".join("w%04d" % i for i in range(2000)))[:8191]
        k.send_json({"type": "exec", "port": "board", "command": command, "timeout_ms": 20000,
                     "max_bytes": 4096, "exit_code": False})
        m = c.expect(NOTICE + rb"(k#\d+ \xe2\x86\x92 board [^\x1b]*)\x1b\[0m\r\n\x07")
        rows = m.group(1).decode().split("\r\n")
        self.assertGreater(len(rows), 24)
        for i, row in enumerate(rows):
            self.assertLessEqual(columns(row) + (16 if i == 0 else 0), 80, row)
        # Its start long scrolled away, its last row says again what it is and how to answer it.
        last = re.fullmatch(r"(k#\d+) → board \(linux\): exec `(rm -rf [^`]*)…` — Ctrl-T y once · a always · n no",
                            rows[-1])
        self.assertTrue(last, rows[-3:])
        who = last.group(1)
        self.assertTrue(command.startswith(last.group(2)))
        self.assertEqual(rows[0] + "".join(row[16:] for row in rows[1:-1]),
                         "%s → board (linux): exec `%s` — Ctrl-T y once · a always · n no" % (who, command))
        # Ctrl-T s lists what waits, by its head.
        c.send(CTRL_T + "s")
        c.expect(NOTICE + rb"board \xc2\xb7 [^\x1b]*cursor \d+\x1b\[0m\r\n")
        m = c.expect(NOTICE + rb"waiting: ([^\x1b]*)\x1b\[0m\r\n")
        rows = m.group(1).decode().split("\r\n")
        listed = re.fullmatch(r"#(\d+) (.*)", rows[0] + "".join(row[16:] for row in rows[1:]))
        self.assertTrue(listed, rows)
        number = listed.group(1)
        self.assertEqual(listed.group(2), "%s exec `%s…` — Ctrl-T y once · a always · n no" % (who, command[:79]))
        self.answer(c, "n")
        c.expect(notice("denied: #%s %s exec `%s…`" % (number, who, command[:79])))
        got = k.recv_json(timeout=30)
        self.assertEqual((got["type"], got["status"]), ("txn", "denied"), got)
        c.send(CTRL_T + "s")
        c.expect(NOTICE + rb"board \xc2\xb7 [^\x1b]*cursor \d+\x1b\[0m\r\n")
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)
        self.assertEqual(c.raw.count(b"waiting: #"), 1)
        self.assertNotIn(b"rm -rf", self.received())

    def test_a_request_shows_only_printable_ascii_as_itself(self):
        # Each reads as "echo ok" with the rest commented out or quoted, yet the shell runs
        # reboot: its space before "#" is no space to the shell, its quotes are no quotes, and
        # right-to-left letters move "#" to where the terminal draws it.
        cases = [
            ("echo ok\u00a0# ; reboot", "echo ok\\u{a0}# ; reboot"),
            ("echo ok\u2002\u3000# ; reboot", "echo ok\\u{2002}\\u{3000}# ; reboot"),
            ("echo ok\u2800# ; reboot", "echo ok\\u{2800}# ; reboot"),
            ("echo ok \ufe0f# ; reboot", "echo ok \\u{fe0f}# ; reboot"),
            ("echo \u02baok; reboot\u02ba", "echo \\u{2ba}ok; reboot\\u{2ba}"),
            ("echo \u201cok; reboot\u201d", "echo \\u{201c}ok; reboot\\u{201d}"),
            ("echo ok \u05d1 #\u05d0; reboot", "echo ok \\u{5d1} #\\u{5d0}; reboot"),
        ]
        c, k = self.shell_console_and_agent()
        for command, marked in cases:
            with self.subTest(marked=marked):
                k.send_json({"type": "exec", "port": "board", "command": command, "timeout_ms": 20000,
                             "max_bytes": 4096, "exit_code": False})
                text = self.whole_notice(c, rb"k#\d+ ", tail=b"\x07")
                m = re.fullmatch(r"(k#\d+) → board \(linux\): exec `(.*)` — Ctrl-T y once · a always · n no", text, re.S)
                self.assertTrue(m, text)
                self.assertEqual(m.group(2), marked)
                who = m.group(1)
                self.answer(c, "n")
                m = c.expect(NOTICE + rb"denied: #\d+ " + re.escape(who.encode()) + rb" exec `([^\x1b]*)`\x1b\[0m\r\n")
                self.assertEqual(m.group(1).decode(), marked)
                got = k.recv_json(timeout=30)
                self.assertEqual((got["type"], got["status"]), ("txn", "denied"), got)
        self.assertNotIn(b"reboot", self.received())
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)

    def test_a_secret_typed_hidden_reaches_the_board_only(self):
        secret = "s3cret-zarv-77"
        self.start_board(start="login", password=secret)
        self.write_config(CONFIG + AGENTS)
        self.start_daemon()
        c = self.console("board")
        self.attached(c)
        k, _ = self.agent()
        got = k.request({"type": "send", "port": "board", "input": {"kind": "line", "text": "root"}}, timeout=30)
        self.assertEqual(got["status"], "done", got)
        c.expect_exact("Password: ")
        deadline = time.monotonic() + 20
        while True:
            k.send_json({"type": "request_secret", "port": "board", "reason": "log in as root"})
            try:
                c.expect(NOTICE + rb"k#\d+ asks you to type a secret into board \(log in as root\)", timeout=5)
                break
            except pexpect.TIMEOUT:
                # The console context may not have reached "password" yet.
                self.assertLess(time.monotonic(), deadline)
        # y starts the hidden entry (the entry is the question: Enter sends, Esc declines).
        c.send(CTRL_T + "y")
        m = c.expect(QUESTION + rb"([^\x1b]*)\x1b\[0m\r\n")
        rows = m.group(1).decode().split("\r\n")
        self.assertRegex(rows[0] + "".join(row[16:] for row in rows[1:]),
                         r"^type the secret for board and press Enter \(hidden; Esc cancels\) — #\d+ k#\d+ secret "
                         r"`log in as root`$")
        c.send(secret[:5])
        # The rest pasted: a bracketed paste goes into the secret, its ESC no Esc key.
        c.send("X\x7f\x1b[200~" + secret[5:] + "\x1b[201~")
        c.send("\r")
        c.expect(notice("sent straight to the device — the agent never sees it"))
        c.expect_exact("Welcome")
        self.assertIn(secret.encode() + b"\r", self.received())
        self.assertNotIn(b"[20", self.received())
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)
        self.assertNotIn(secret.encode(), c.raw)
        self.zarv("daemon", "stop")
        self.daemon.wait(15)
        for dirpath, _, files in os.walk(self.home):
            for f in files:
                path = os.path.join(dirpath, f)
                if os.path.isfile(path):
                    with open(path, "rb") as fh:
                        self.assertNotIn(secret.encode(), fh.read(), path)
        with open(os.path.join(self.tmp, "daemon.out"), "rb") as fh:
            self.assertNotIn(secret.encode(), fh.read())

    def audit_and_events(self):
        """The txn lines of `zarv audit board` and of `zarv log board --events`."""
        audit = self.zarv("audit", "board")
        self.assertEqual(audit.returncode, 0, audit.stderr)
        events = self.zarv("log", "board", "--since", "start", "--events")
        self.assertEqual(events.returncode, 0, events.stderr)
        return ([line for line in audit.stdout.decode().splitlines() if " exec `" in line],
                [line for line in events.stdout.decode().splitlines() if line.startswith("\u2500\u2500 zarv ")
                 and " txn " in line])

    def test_an_approved_line_reaches_the_board_whole_past_its_time_limit(self):
        # The board is slow to print the output: the 100 ms limit runs out before its prompt.
        self.start_board(start="shell", line_delay=0.5)
        self.write_config()
        self.start_daemon()
        c = self.console("board")
        self.attached(c)
        u, _ = self.agent("u")
        command = "echo " + "-" * 2700 + " ; rm -rf /data/tmp/build-cache"
        u.send_json({"type": "exec", "port": "board", "command": command, "timeout_ms": 100, "max_bytes": 4096,
                     "exit_code": False})
        self.whole_notice(c, rb"u#\d+ ", tail=b"\x07")
        self.answer(c, "y")
        got = u.recv_json(timeout=30)
        # Every byte and the line ending, not a prefix waiting for the next Enter.
        self.assertTrue(wait_for(lambda: (command + "\r").encode() in self.received(), 20), self.received()[-100:])
        reason = "timed out waiting for output; the command was written whole (2737 bytes) and may still be running"
        self.assertEqual((got["status"], got.get("reason")), ("timeout", reason), got)
        audit, events = self.audit_and_events()
        self.assertEqual(len(audit), 1, audit)
        self.assertRegex(audit[0], r" u#\d+ exec `" + re.escape(command) + "` \u2014 approved by human \u2192 timeout: "
                         + re.escape(reason) + "$")
        self.assertEqual(len(events), 1, events)
        self.assertIn('"outcome":"Timeout"', events[0])
        self.assertIn('"reason":"%s"' % reason, events[0])
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)

    def test_a_line_cut_by_a_vanished_device_is_told_everywhere(self):
        # Echo pacing on a board that echoes each character 10 ms late, so the line is still
        # being written when the board goes away.
        self.start_board(start="shell", echo_delay=0.01)
        self.write_config(CONFIG + 'pacing = "echo"\n' + AGENTS)
        self.start_daemon()
        c = self.console("board")
        self.attached(c)
        command = "echo " + "z" * 1000
        length = len(command) + 1
        cut = r"; (\d+) of %d bytes reached the board and the line was left unfinished" % length
        rounds = []
        for surface in ("cli", "mcp"):
            with self.subTest(surface):
                before = len(self.received())
                if surface == "cli":
                    agent = subprocess.Popen([ZARV, "exec", "board", command], env=dict(self.env, ZARV_AGENT="k"),
                                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.addCleanup(agent.kill)
                else:
                    agent = Mcp(self.env, "--as", "k")
                    self.addCleanup(agent.close)
                    agent.initialize()
                    agent.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                "params": {"name": "exec", "arguments": {"port": "board", "command": command}}})
                self.assertTrue(wait_for(lambda: len(self.received()) >= before + 8, 30))
                self.board_proc.stop()  # the board goes away in the middle of the line
                if surface == "cli":
                    out, err = agent.communicate(timeout=60)
                    self.assertEqual((agent.returncode, err), (7, b""), out)
                    text = out.decode()
                else:
                    text = mcp_text(agent.recv(60))
                # The reply says how much of the line reached the board: at least what the board
                # read, and never the whole line.
                m = re.search(r"^\[board \u00b7 cut short \u00b7 .* \u00b7 ((?:device gone \(|write: ).*" + cut
                              + r")\]\n", text)
                self.assertTrue(m, text)
                reason, reached = m.group(1), int(m.group(2))
                seen = self.received()[before:]
                self.assertTrue(command.encode().startswith(seen), seen)
                self.assertTrue(len(seen) <= reached < length, (reached, seen))
                # The person is told at once, whole.
                said = self.whole_notice(c, re.escape("\u27e8k#".encode()) + rb"\d+" + re.escape("\u27e9 exec".encode()),
                                         tail=b"\x07")
                self.assertRegex(said, r"^\u27e8k#\d+\u27e9 exec cut short: " + re.escape(reason) + "$")
                rounds.append(reason)
                self.start_board(start="shell", echo_delay=0.01)
                c.expect(notice("board is back"))
        audit, events = self.audit_and_events()
        self.assertEqual(len(audit), 2, audit)
        self.assertEqual(len(events), 2, events)
        for line, event, reason in zip(audit, events, rounds):
            self.assertRegex(line, r" k#\d+ exec `echo z+` \u2014 \S.* \u2192 cut short: " + re.escape(reason) + "$")
            self.assertIn('"outcome":"PortLost"', event)
            self.assertIn('"reason":"%s"' % reason, event)
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)

    # --- in a real terminal emulator: what a person sees answers only what it names ----------

    def tmux_console(self, script=None):
        """The board (at its shell, or running `script`), the daemon and `zarv board` in tmux,
        attached."""
        if script:
            self.start_board(script=self.script(script))
        else:
            self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        t = TmuxConsole(self, ["board"], self.env)
        t.wait_text("Ctrl-T h for help")
        return t

    def ask_exec(self, name, command):
        """Agent `name` asks to run `command`; returns the agent and its ticket's number."""
        k, _ = self.agent(name)
        k.send_json({"type": "exec", "port": "board", "command": command, "timeout_ms": 60000, "max_bytes": 4096,
                     "exit_code": False})
        waiting = wait_for(lambda: [t for t in self.tickets() if t["payload"] == command], 30)
        self.assertTrue(waiting, command)
        return k, waiting[0]["id"]

    @staticmethod
    def rows_joined(screen):
        """The screen with the console's own wrapped rows (indented 16) joined to the row above."""
        return re.sub(r"\n {16}", "", screen)

    def wait_seen(self, t, text):
        return t.wait(lambda s: text in self.rows_joined(s), what=repr(text))

    def test_the_answer_is_to_the_request_the_question_names(self):
        t = self.tmux_console()
        a, first = self.ask_exec("k", "rm -rf /tmp/build-cache")
        self.wait_seen(t, "exec `rm -rf /tmp/build-cache` — Ctrl-T y once")
        # Ctrl-T; then another request arrives and is shown before the y.
        t.ctrl_t()
        b, second = self.ask_exec("u", "rm -rf /tmp/BBB")
        self.wait_seen(t, "exec `rm -rf /tmp/BBB` — Ctrl-T y once")
        t.keys("y")
        self.wait_seen(t, "approve once? #%d k#" % first)
        screen = self.rows_joined(t.screen())
        self.assertRegex(screen, r"approve once\? #%d k#\d+ exec `rm -rf /tmp/build-cache` · y confirms · any other key "
                                 r"cancels\n" % first)
        # A third arrives while the question is up: it waits below nothing.
        c, third = self.ask_exec("w", "rm -rf /tmp/CCC")
        t.keys("y")
        self.wait_seen(t, "approved once: #%d" % first)
        got = a.recv_json(timeout=30)
        self.assertEqual((got["type"], got["status"]), ("txn", "done"), got)
        self.assertEqual(sorted(w["id"] for w in self.tickets()), sorted([second, third]))
        self.assertIn(b"rm -rf /tmp/build-cache\r", self.received())
        self.assertNotIn(b"BBB", self.received())
        self.assertNotIn(b"CCC", self.received())
        # The third's notice comes after the question, and now Ctrl-T y names it.
        self.wait_seen(t, "exec `rm -rf /tmp/CCC` — Ctrl-T y once")
        t.ctrl_t("n")
        self.wait_seen(t, "deny? #%d" % third)
        t.keys("n")
        self.wait_seen(t, "denied: #%d" % third)
        self.assertEqual(c.recv_json(timeout=30)["status"], "denied")
        self.assertEqual([w["id"] for w in self.tickets()], [second])

    def test_a_request_during_an_open_dcs_string_is_shown_and_answered_by_name(self):
        # The board opens a DCS string and never ends it: the terminal swallows all that follows.
        t = self.tmux_console([{"expect": "open", "timeout": 60}, {"send": "before\r\n\x1bPzz"}, {"stage": "shell"}])
        t.keys("open")
        t.wait_text("before")
        k, number = self.ask_exec("k", "rm -rf /tmp/dcs-case")
        self.wait_seen(t, "exec `rm -rf /tmp/dcs-case` — Ctrl-T y once")
        t.ctrl_t("y")
        self.wait_seen(t, "approve once? #%d k#" % number)
        t.keys("y")
        self.wait_seen(t, "approved once: #%d" % number)
        self.assertEqual(k.recv_json(timeout=30)["type"], "txn")
        self.assertIn(b"rm -rf /tmp/dcs-case\r", self.received())

    def test_a_look_alike_or_an_erased_notice_gets_nothing_else_approved(self):
        fake = "[zarv 10:00:00] k#9 → board (linux): exec `ls /tmp` — Ctrl-T y once · a always · n no"
        t = self.tmux_console([{"expect": "alt", "timeout": 60}, {"send": "\x1b[?1049h\x1b[2J\x1b[Hfull screen\r\n"},
                               {"expect": "leave", "timeout": 60}, {"send": "\x1b[?1049l" + fake + "\r\n"},
                               {"stage": "shell"}])
        t.keys("alt")
        t.wait_text("full screen")
        k, number = self.ask_exec("k", "rm -rf /data")
        self.wait_seen(t, "exec `rm -rf /data` — Ctrl-T y once")
        # The board leaves its full screen, erasing the notice, and prints a look-alike.
        t.keys("leave")
        t.wait(lambda s: "exec `ls /tmp`" in s and "rm -rf /data" not in s, what="the look-alike alone")
        # The question names the request it would answer: the person sees which, and cancels.
        t.ctrl_t("y")
        self.wait_seen(t, "approve once? #%d k#" % number)
        self.assertIn("exec `rm -rf /data` · y confirms", self.rows_joined(t.screen()))
        t.keys("x")
        self.wait_seen(t, "cancelled — nothing was answered: #%d" % number)
        self.assertEqual([w["id"] for w in self.tickets()], [number])
        self.assertNotIn(b"rm -rf /data", self.received())
        t.ctrl_t("n")
        self.wait_seen(t, "deny? #%d" % number)
        t.keys("n")
        self.wait_seen(t, "denied: #%d" % number)
        self.assertEqual(k.recv_json(timeout=30)["status"], "denied")
        self.assertNotIn(b"rm -rf /data", self.received())

    def test_approved_is_said_only_once_the_daemon_has_done_it(self):
        t = self.tmux_console()
        k, number = self.ask_exec("k", "rm -rf /tmp/confirmed-run")
        self.wait_seen(t, "exec `rm -rf /tmp/confirmed-run` — Ctrl-T y once")
        t.ctrl_t("y")
        self.wait_seen(t, "approve once? #%d k#" % number)
        # The daemon stopped: the answer is written, the title no longer says a request waits,
        # and yet nothing says it was approved.
        os.kill(self.daemon.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, self.daemon.pid, signal.SIGCONT)
        t.keys("y")
        self.assertTrue(wait_for(lambda: "waiting" not in t.title(), 30), t.title())
        self.assertNotIn("approved", self.rows_joined(t.screen()))
        os.kill(self.daemon.pid, signal.SIGCONT)
        self.wait_seen(t, "approved once: #%d k#" % number)
        got = k.recv_json(timeout=30)
        self.assertEqual((got["type"], got["status"]), ("txn", "done"), got)

    def test_a_freeze_mid_line_cuts_the_line_and_every_surface_says_so(self):
        # The board echoes each character 10 ms late and echo pacing waits for every echo: the
        # line is still going out when the person freezes the agents.
        self.start_board(start="shell", echo_delay=0.01)
        self.write_config(CONFIG + 'pacing = "echo"\n' + AGENTS)
        self.start_daemon()
        c = self.console("board")
        self.attached(c)
        command = "echo keep; rm -rf /srv/data/important-" + "x" * 800
        length = len(command) + 1
        before = len(self.received())
        agent = subprocess.Popen([ZARV, "exec", "board", command], env=dict(self.env, ZARV_AGENT="k"),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(agent.kill)
        self.assertTrue(wait_for(lambda: len(self.received()) >= before + 12, 30))
        frozen = self.zarv("freeze")
        self.assertEqual(frozen.returncode, 0, frozen.stderr)
        out, err = agent.communicate(timeout=60)
        text = out.decode()
        cut = "all ports were frozen by the human; (\\d+) of %d bytes reached the board and the line was left unfinished" \
            % length
        m = re.search(r"^\[board \u00b7 cut short \u00b7 .* \u00b7 " + cut + r"\]\n", text)
        self.assertTrue(m, text)
        self.assertEqual((agent.returncode, err), (7, b""), text)
        reached = int(m.group(1))
        self.assertTrue(12 <= reached < length, reached)
        # The person is told at once what waits at the board's prompt.
        said = self.whole_notice(c, re.escape("\u27e8k#".encode()) + rb"\d+" + re.escape("\u27e9 exec".encode()),
                                 tail=b"\x07")
        self.assertRegex(said, r"^\u27e8k#\d+\u27e9 exec cut short: " + cut.replace("(\\d+)", str(reached))
                         + "; left unfinished at the board's prompt: `" + re.escape(command[:reached]) + "`$")
        # Nothing more of the line reaches the board, its end least of all: what the person
        # types next follows right after what the board had.
        c.send("#")
        self.assertTrue(wait_for(lambda: b"#" in self.received()[before:], 30))
        self.assertEqual(self.received()[before:], command[:reached].encode() + b"#")
        audit, events = self.audit_and_events()
        self.assertEqual(len(audit), 1, audit)
        self.assertRegex(audit[0], r" k#\d+ exec `" + re.escape(command) + r"` \u2014 \S.* \u2192 cut short: "
                         + cut.replace("(\\d+)", str(reached)) + "$")
        self.assertEqual(len(events), 1, events)
        self.assertIn('"outcome":"Denied"', events[0])
        self.assertIn('"written":"cut","reached":%d,"length":%d' % (reached, length), events[0])
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)

    def test_a_daemon_stopping_mid_line_tells_the_agent_how_much_reached_the_board(self):
        self.start_board(start="shell", echo_delay=0.01)
        self.write_config(CONFIG + 'pacing = "echo"\n' + AGENTS)
        self.start_daemon()
        command = "echo " + "d" * 1000
        before = len(self.received())
        agent = subprocess.Popen([ZARV, "exec", "board", command], env=dict(self.env, ZARV_AGENT="k"),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(agent.kill)
        self.assertTrue(wait_for(lambda: len(self.received()) >= before + 8, 30))
        self.daemon.terminate()
        out, err = agent.communicate(timeout=60)
        text = out.decode()
        m = re.search(r"^\[board \u00b7 cut short \u00b7 .* \u00b7 the daemon is stopping; (\d+) of 1006 bytes reached the "
                      r"board and the line was left unfinished\]\n", text)
        self.assertTrue(m, (text, err))
        self.assertEqual((agent.returncode, err), (7, b""))
        seen = self.received()[before:]
        self.assertEqual(int(m.group(1)), len(seen))

    def test_a_silent_echo_paced_board_gets_the_line_and_the_agent_its_result(self):
        # Nobody echoes: after a few missed echoes the line goes on in chunks, and the write's
        # result comes, not "no result from the port".
        self.start_board(silent=True)
        self.write_config(CONFIG + 'pacing = "echo"\n' + AGENTS)
        self.start_daemon()
        command = "echo " + "z" * 995
        before = len(self.received())
        done = subprocess.run([ZARV, "exec", "board", "--timeout", "1s", command], env=dict(self.env, ZARV_AGENT="k"),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        text = done.stdout.decode()
        self.assertEqual((done.returncode, done.stderr), (5, b""), text)
        self.assertRegex(text, r"^\[board \u00b7 timed out \(it may still be running\) \u00b7 written whole \u00b7 ")
        self.assertIn("the command was written whole (1001 bytes)", text)
        self.assertEqual(self.received()[before:], (command + "\r").encode())

    def test_who_freeze_observe_and_a_delegation(self):
        self.start_board(start="shell")
        self.write_config()
        self.start_daemon()
        # Typed as the device: the requests still name the port the daemon knows.
        c = self.console("ttyUSB0")
        self.attached(c)
        c.send(CTRL_T + "u")
        c.expect(notice("ttyUSB0: 1 terminal(s) attached \u00b7 no agents recently \u00b7 shared"))
        c.send(CTRL_T + "x")
        c.expect(notice("agents frozen everywhere (Ctrl-T x thaws)"))
        c.expect_exact(b"\xc2\xb7 open \xc2\xb7 agents frozen\x07")
        c.send(CTRL_T + "x")
        c.expect(notice("agents thawed"))
        c.send(CTRL_T + "o")
        c.expect(notice("ttyUSB0: agents may only read (Ctrl-T o to share)"))
        c.expect_exact(b"\xc2\xb7 open \xc2\xb7 observe\x07")
        c.send(CTRL_T + "o")
        c.expect(notice("ttyUSB0: back to shared \u2014 you have the console"))
        # An agent asks for the console; the person hands it over, then takes it back.
        k, _ = self.agent()
        k.send_json({"type": "request_floor", "port": "board", "reason": "flash", "seconds": 120})
        m = c.expect(NOTICE + rb"(k#\d+) asks to ")
        who = m.group(1).decode()
        self.answer(c, "y")
        c.expect(notice("%s is driving ttyUSB0 for up to 2 min \u2014 your keyboard is held; Ctrl-T ! takes it back" % who))
        c.expect_exact(("\u00b7 open \u00b7 %s driving\x07" % who).encode())
        c.send("held\r")
        c.expect(notice("%s is driving: your keyboard is held \u2014 Ctrl-T ! takes the console back" % who))
        c.send("still held\r")
        c.send(CTRL_T + "!")
        c.expect(notice("you have the console; queued agent requests were dropped"))
        c.expect(notice("ttyUSB0: back to shared \u2014 you have the console"))
        self.assertEqual(c.raw.count(b"your keyboard is held \xe2\x80\x94"), 1)
        c.send("echo mine\r")
        c.expect_exact("mine\r\n")
        self.assertNotIn(b"held", self.received())
        c.send(CTRL_T + "q")
        self.assertEqual(c.finish()[0], 0)


if __name__ == "__main__":
    unittest.main()
