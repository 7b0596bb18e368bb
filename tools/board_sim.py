#!/usr/bin/env python3
"""Board simulator: plays an embedded board's serial console on a pseudo-terminal.

It opens a pseudo-terminal pair, keeps the master and offers the slave as the board's
serial device; whoever opens the slave (zarv, picocom, a test) talks to the board. The board
boots like a typical Linux board: a boot loader banner with an autoboot countdown (any key
stops it at a "=> " prompt), kernel boot lines, a login prompt, then a shell that echoes what
is typed, runs a few commands and keeps the exit status of the last one for `echo $?`.

Usage:
  board_sim.py [options]

Where the device appears:
  --link PATH             also make PATH a symlink to the slave (removed on exit)
  --fake-root ROOT --name ttyUSB0 [--vid 0403 --pid 6001 --serial S --product P
          --manufacturer M --location 0x01120000 --interface N]
                          plug the board into a fake USB tree (tools/fake_usb.py) with its
                          node pointing at the slave; unplugged on exit
  Once the device is in place the simulator prints one line "PTY <slave path>" on its
  standard output and flushes it: wait for that line before opening the device.

What it plays:
  --start STAGE           uboot (default), kernel, login or shell
  --countdown N           autoboot seconds (default 3)
  --tick SECONDS          length of one countdown second (default 1.0; tests use 0.05)
  --line-delay SECONDS    pause after each printed line (default 0.002)
  --hostname NAME         (default zboard)   --user NAME (default root)
  --password TEXT         ask for a password after the user name (default: none asked)
  --garbage N             print N bytes of line noise first (seeded by --seed, default 1)
  --silent                print nothing at all; only record what arrives
  --wait-open             start only once the device has been opened
  --script FILE           a JSON list of steps instead of the built-in board:
                            {"send": "text"}       print the text (no line-ending mapping)
                            {"sleep": 0.5}         pause
                            {"expect": "text", "timeout": 5}
                                                   wait until the text arrives (counted
                                                   from the previous expect); on time-out
                                                   the simulator exits with status 3
                            {"garbage": 64}        print line noise
                            {"stage": "shell"}     continue as the built-in board from there
                          after the last step the board stays silent and keeps recording
  --record FILE           append every byte received to FILE (flushed at once)
  --echo-delay SECONDS    wait this long before echoing each typed character (a slow board)

The shell knows: echo [-n], uname [-a -r -s -n -m], cat /proc/mtd, cat /proc/version,
true, false, exit [N] (logs out), (exit N) and sh -c '...' (a subshell), sleep N, pwd,
whoami, hostname, ls, cd, dmesg, reboot; commands are separated by ';', '&&' and '||';
"$?" expands to the last status; anything else is "-sh: NAME: not found" with status 127.
Ctrl-C cancels the line (status 130). The process ends on SIGTERM or SIGINT, and when its
parent dies.

Example:
  board_sim.py --link /tmp/board0 --tick 0.05 --record /tmp/board0.rx &
  picocom /tmp/board0
"""

import argparse
import ctypes
import json
import os
import random
import select
import shlex
import signal
import sys
import time
import tty

STAGES = ("uboot", "kernel", "login", "shell")

KERNEL_LINES = [
    "Booting Linux on physical CPU 0x0",
    "Linux version 6.1.0-zarv (builder@zarv) (gcc 12.2.0) #1 SMP PREEMPT Tue Jan 2 00:00:00 UTC 2024",
    "CPU: ARMv7 Processor [410fc075] revision 5 (ARMv7), cr=10c5387d",
    "OF: fdt: Machine model: Zarv Simulated Board",
    "Memory: 245760K/262144K available (8192K kernel code, 512K rwdata, 2048K rodata)",
    "Kernel command line: console=ttyS0,115200 root=/dev/mtdblock3 rootfstype=squashfs",
    "spi-nor spi0.0: w25q128 (16384 Kbytes)",
    "4 fixed-partitions partitions found on MTD device spi0.0",
    "Creating 4 MTD partitions on \"spi0.0\":",
    "0x000000000000-0x000000040000 : \"u-boot\"",
    "0x000000040000-0x000000050000 : \"u-boot-env\"",
    "0x000000050000-0x000000350000 : \"kernel\"",
    "0x000000350000-0x000001000000 : \"rootfs\"",
    "VFS: Mounted root (squashfs filesystem) readonly on device 31:3.",
    "Freeing unused kernel image (initmem) memory: 1024K",
    "Run /sbin/init as init process",
]

PROC_MTD = [
    "dev:    size   erasesize  name",
    "mtd0: 00040000 00010000 \"u-boot\"",
    "mtd1: 00010000 00010000 \"u-boot-env\"",
    "mtd2: 00300000 00010000 \"kernel\"",
    "mtd3: 00cb0000 00010000 \"rootfs\"",
]


class Timeout(Exception):
    pass


class Interrupt(Exception):
    """Ctrl-C typed at the console."""


class Console:
    """The master side of the pty: output with pacing, input with recording."""

    def __init__(self, master, record, line_delay, echo_delay=0.0):
        self.master = master
        self.record = record
        self.line_delay = line_delay
        self.echo_delay = echo_delay
        self.pending = bytearray()
        self.seen = bytearray()  # everything received since the last script "expect"
        os.set_blocking(master, False)

    def _read_some(self, timeout):
        """Reads what arrives within `timeout` seconds into `pending`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            ready = select.select([self.master], [], [], max(0.0, min(left, 0.05)))[0]
            if ready:
                try:
                    data = os.read(self.master, 4096)
                except BlockingIOError:
                    data = b""
                except OSError:
                    # Nobody has the device open: nothing can arrive.
                    time.sleep(min(0.05, max(0.0, left)))
                    data = b""
                if data:
                    if self.record:
                        self.record.write(data)
                        self.record.flush()
                    self.pending += data
                    self.seen += data
                    return
            if time.monotonic() >= deadline:
                return

    def opened(self):
        """Whether someone has the slave open (the master then stops reporting a hang-up)."""
        p = select.poll()
        p.register(self.master, select.POLLIN)
        return not any(ev & select.POLLHUP for _, ev in p.poll(0))

    def write(self, data):
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        view = memoryview(data)
        give_up = time.monotonic() + 1.0
        while view:
            try:
                n = os.write(self.master, view)
                view = view[n:]
            except BlockingIOError:
                # Nobody reads: like a UART with no one listening, drop after a while.
                if time.monotonic() > give_up:
                    return
                self._read_some(0.01)
            except OSError:
                return

    def line(self, text=""):
        self.write(text + "\r\n")
        if self.line_delay:
            self.idle(self.line_delay)

    def idle(self, seconds):
        """Waits, still recording what arrives."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._read_some(deadline - time.monotonic())

    def key(self, timeout):
        """One byte, or None after `timeout` seconds."""
        if not self.pending:
            self._read_some(timeout)
        if not self.pending:
            return None
        b = self.pending[:1]
        del self.pending[:1]
        return bytes(b)

    def readline(self, echo=True, timeout=None):
        """A line typed at the console, echoed as a terminal would."""
        buf = bytearray()
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = 3600.0 if deadline is None else deadline - time.monotonic()
            if left <= 0:
                raise Timeout()
            b = self.key(min(left, 0.5))
            if b is None:
                continue
            c = b[0]
            if c in (0x0D, 0x0A):
                if c == 0x0D and self.pending[:1] == b"\n":
                    del self.pending[:1]
                self.write("\r\n")
                return buf.decode("utf-8", "replace")
            if c == 0x03:
                self.write("^C\r\n")
                raise Interrupt()
            if c in (0x7F, 0x08):
                if buf:
                    buf.pop()
                    if echo:
                        self.write("\b \b")
                continue
            if c == 0x15:  # Ctrl-U: kill the line
                if echo:
                    self.write("\b \b" * len(buf))
                buf.clear()
                continue
            buf.append(c)
            if echo:
                if self.echo_delay:
                    self.idle(self.echo_delay)
                self.write(b)

    def expect(self, text, timeout):
        want = text.encode("utf-8")
        deadline = time.monotonic() + timeout
        while want not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout()
            self._read_some(left)
        self.seen.clear()
        self.pending.clear()


class Board:
    def __init__(self, console, args):
        self.c = console
        self.a = args
        self.status = 0
        self.rng = random.Random(args.seed)

    # ---- stages ---------------------------------------------------------------------

    def run(self, stage):
        while stage:
            stage = getattr(self, "stage_" + stage)()

    def garbage(self, n):
        noise = bytes(self.rng.choice(b"\x00\xff\xfe\x80\x1b?~@#\x7f\x81\xc3") for _ in range(n))
        self.c.write(noise)

    def stage_uboot(self):
        c = self.c
        c.line()
        c.line("U-Boot 2024.01 (Jan 02 2024 - 00:00:00 +0000)")
        c.line()
        c.line("CPU:   ARMv7 Processor rev 5")
        c.line("Model: Zarv Simulated Board")
        c.line("DRAM:  256 MiB")
        c.line("SF: Detected w25q128 with page size 256 Bytes, erase size 64 KiB, total 16 MiB")
        c.line("In:    serial")
        c.line("Out:   serial")
        c.line("Err:   serial")
        c.line("Net:   eth0: ethernet@10000000")
        n = self.a.countdown
        c.write("Hit any key to stop autoboot: %2d " % n)
        while n > 0:
            if c.key(self.a.tick) is not None:
                c.write("\b\b\b 0 \r\n")
                return self.uboot_prompt()
            n -= 1
            c.write("\b\b\b%2d " % n)
        c.line()
        c.line("SF: 3145728 bytes @ 0x50000 Read: OK")
        c.line("## Booting kernel from Legacy Image at 82000000 ...")
        c.line("Starting kernel ...")
        c.line()
        return "kernel"

    def uboot_prompt(self):
        c = self.c
        while True:
            c.write("=> ")
            try:
                line = c.readline().strip()
            except Interrupt:
                continue
            cmd = line.split()[0] if line else ""
            if cmd == "":
                continue
            if cmd in ("boot", "bootm") or line == "run bootcmd":
                c.line("## Booting kernel from Legacy Image at 82000000 ...")
                c.line("Starting kernel ...")
                c.line()
                return "kernel"
            if cmd == "reset":
                c.line("resetting ...")
                return "uboot"
            if cmd == "version":
                c.line("U-Boot 2024.01 (Jan 02 2024 - 00:00:00 +0000)")
                c.line("arm-linux-gnueabihf-gcc (GCC) 12.2.0")
            elif cmd == "printenv":
                for kv in ("baudrate=115200", "bootcmd=sf probe; sf read 82000000 50000 300000; bootm 82000000",
                           "bootdelay=%d" % self.a.countdown, "ipaddr=192.168.1.1", "serverip=192.168.1.2"):
                    c.line(kv)
            elif cmd in ("help", "?"):
                for h in ("boot      - boot default, i.e., run 'bootcmd'", "printenv  - print environment variables",
                          "reset     - Perform RESET of the CPU", "version   - print monitor, compiler and linker version"):
                    c.line(h)
            else:
                c.line("Unknown command '%s' - try 'help'" % cmd)

    def stage_kernel(self):
        t = 0.0
        for text in KERNEL_LINES:
            self.c.line("[%5d.%06d] %s" % (int(t), int((t - int(t)) * 1e6), text))
            t += 0.137
        self.c.line()
        return "login"

    def stage_login(self):
        c = self.c
        while True:
            c.line()
            c.write("%s login: " % self.a.hostname)
            try:
                user = c.readline().strip()
            except Interrupt:
                continue
            password_ok = True
            if self.a.password is not None:
                c.write("Password: ")
                try:
                    password = c.readline(echo=False)
                except Interrupt:
                    continue
                password_ok = password == self.a.password
            if user == self.a.user and password_ok:
                c.line("Welcome to the Zarv simulated board")
                self.status = 0
                return "shell"
            c.idle(0.2)
            c.line("Login incorrect")

    def prompt(self):
        return "%s@%s:~%s " % (self.a.user, self.a.hostname, "#" if self.a.user == "root" else "$")

    def stage_shell(self):
        c = self.c
        while True:
            c.write(self.prompt())
            try:
                line = c.readline()
            except Interrupt:
                self.status = 130
                continue
            try:
                self.run_line(line, subshell=False)
            except LogOut as e:
                self.status = e.status
                return "login"
            except Reboot:
                return "uboot"

    # ---- the shell ------------------------------------------------------------------

    def run_line(self, line, subshell):
        try:
            tokens = tokenize(line)
        except ValueError:
            self.c.line("-sh: syntax error: unterminated quoted string")
            self.status = 2
            return
        # Commands joined by ; && ||, with ( ... ) subshells. Operators are Op tokens, so a
        # quoted ";" stays an argument.
        op = ";"
        i = 0
        while i < len(tokens):
            cmd = []
            sub = None
            if tokens[i] == Op("("):
                depth, j = 1, i + 1
                while j < len(tokens) and depth:
                    if tokens[j] == Op("("):
                        depth += 1
                    elif tokens[j] == Op(")"):
                        depth -= 1
                    j += 1
                sub = tokens[i + 1:j - 1]
                i = j
            while i < len(tokens) and tokens[i] not in (Op(";"), Op("&&"), Op("||")):
                if not isinstance(tokens[i], Op):
                    cmd.append(tokens[i])
                i += 1
            run = op == ";" or (op == "&&" and self.status == 0) or (op == "||" and self.status != 0)
            if run:
                if sub is not None:
                    self.run_tokens(sub)
                elif cmd:
                    self.run_command([str(t).replace("$?", str(self.status)) for t in cmd], subshell)
            if i < len(tokens):
                op = str(tokens[i])
                i += 1

    def run_tokens(self, tokens):
        """Runs already split tokens as a subshell: `exit` ends only the subshell."""
        self.run_line(" ".join(str(t) if isinstance(t, Op) else shlex.quote(str(t)) for t in tokens),
                      subshell=True)

    def run_command(self, argv, subshell):
        c = self.c
        name, args = argv[0], argv[1:]
        status = 0
        if name == "echo":
            newline = True
            if args[:1] == ["-n"]:
                newline, args = False, args[1:]
            c.write(" ".join(args) + ("\r\n" if newline else ""))
        elif name == "uname":
            parts = {"-s": "Linux", "-n": self.a.hostname, "-r": "6.1.0-zarv", "-m": "armv7l"}
            if not args or args == ["-s"]:
                c.line("Linux")
            elif "-a" in args:
                c.line("Linux %s 6.1.0-zarv #1 SMP PREEMPT Tue Jan 2 00:00:00 UTC 2024 armv7l GNU/Linux"
                       % self.a.hostname)
            else:
                c.line(" ".join(parts.get(a, "") for a in args).strip())
        elif name == "cat":
            for path in args:
                if path == "/proc/mtd":
                    for l in PROC_MTD:
                        c.line(l)
                elif path == "/proc/version":
                    c.line("Linux version 6.1.0-zarv (builder@zarv) (gcc 12.2.0) #1 SMP PREEMPT")
                else:
                    c.line("cat: can't open '%s': No such file or directory" % path)
                    status = 1
        elif name == "true":
            status = 0
        elif name == "false":
            status = 1
        elif name == "exit":
            status = _int(args[0]) if args else self.status
            if not subshell:
                raise LogOut(status)
        elif name == "sh" and args[:1] == ["-c"] and len(args) >= 2:
            saved = self.status
            self.status = 0
            self.run_line(args[1], subshell=True)
            status = self.status
            self.status = saved
        elif name == "sleep":
            try:
                seconds = float(args[0]) if args else 0.0
            except ValueError:
                c.line("sleep: invalid number '%s'" % args[0])
                seconds, status = 0.0, 1
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                b = c.key(min(0.05, max(0.0, end - time.monotonic())))
                if b == b"\x03":
                    c.write("^C\r\n")
                    status = 130
                    break
        elif name == "pwd":
            c.line("/root")
        elif name == "whoami":
            c.line(self.a.user)
        elif name == "hostname":
            c.line(self.a.hostname)
        elif name == "ls":
            c.line("bin   dev   etc   lib   proc  root  sbin  sys   tmp   usr   var")
        elif name == "cd":
            status = 0
        elif name == "dmesg":
            for i, text in enumerate(KERNEL_LINES):
                c.line("[%5d.%06d] %s" % (0, i * 137000 % 1000000, text))
        elif name == "reboot":
            c.line("reboot: Restarting system")
            raise Reboot()
        else:
            c.line("-sh: %s: not found" % name)
            status = 127
        self.status = status


class Op(str):
    """An operator token of the shell (; && || ( ) & |), unlike a quoted word."""

    def __eq__(self, other):
        return isinstance(other, Op) and str.__eq__(self, other)

    def __hash__(self):
        return str.__hash__(self)


def tokenize(line):
    """Words and operators of a shell line: quotes and backslashes as sh has them."""
    tokens, word, in_word = [], [], False
    i, n = 0, len(line)
    while i < n:
        ch = line[i]
        if ch in " \t":
            if in_word:
                tokens.append("".join(word))
                word, in_word = [], False
            i += 1
        elif ch in ";&|()":
            if in_word:
                tokens.append("".join(word))
                word, in_word = [], False
            if ch in "&|" and line[i:i + 2] == ch * 2:
                tokens.append(Op(ch * 2))
                i += 2
            else:
                tokens.append(Op(ch))
                i += 1
        elif ch == "'":
            end = line.find("'", i + 1)
            if end < 0:
                raise ValueError("unterminated quote")
            word.append(line[i + 1:end])
            in_word, i = True, end + 1
        elif ch == '"':
            i += 1
            while i < n and line[i] != '"':
                if line[i] == "\\" and i + 1 < n and line[i + 1] in '"\\$`':
                    i += 1
                word.append(line[i])
                i += 1
            if i >= n:
                raise ValueError("unterminated quote")
            in_word, i = True, i + 1
        elif ch == "\\" and i + 1 < n:
            word.append(line[i + 1])
            in_word, i = True, i + 2
        else:
            word.append(ch)
            in_word, i = True, i + 1
    if in_word:
        tokens.append("".join(word))
    return tokens


class LogOut(Exception):
    def __init__(self, status):
        super().__init__()
        self.status = status


class Reboot(Exception):
    pass


def _int(text):
    try:
        return int(text, 0) & 0xFF
    except ValueError:
        return 2


def run_script(board, console, steps):
    for step in steps:
        if "send" in step:
            console.write(step["send"])
        elif "sleep" in step:
            console.idle(float(step["sleep"]))
        elif "expect" in step:
            console.expect(step["expect"], float(step.get("timeout", 10)))
        elif "garbage" in step:
            board.garbage(int(step["garbage"]))
        elif "stage" in step:
            board.run(step["stage"])
            return
        else:
            raise SystemExit("board_sim: unknown script step %r" % (step,))


def parent_death_signal():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def main(argv):
    ap = argparse.ArgumentParser(description="Simulated board on a pseudo-terminal",
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--link")
    ap.add_argument("--fake-root")
    ap.add_argument("--name")
    ap.add_argument("--vid", default="0403")
    ap.add_argument("--pid", default="6001")
    ap.add_argument("--serial")
    ap.add_argument("--product")
    ap.add_argument("--manufacturer")
    ap.add_argument("--location", type=lambda t: int(t, 0))
    ap.add_argument("--interface", type=int, default=0)
    ap.add_argument("--start", choices=STAGES, default="uboot")
    ap.add_argument("--countdown", type=int, default=3)
    ap.add_argument("--tick", type=float, default=1.0)
    ap.add_argument("--line-delay", type=float, default=0.002)
    ap.add_argument("--hostname", default="zboard")
    ap.add_argument("--user", default="root")
    ap.add_argument("--password")
    ap.add_argument("--garbage", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--wait-open", action="store_true")
    ap.add_argument("--script")
    ap.add_argument("--record")
    ap.add_argument("--echo-delay", type=float, default=0.0)
    a = ap.parse_args(argv)
    if a.fake_root and not a.name:
        ap.error("--fake-root needs --name")

    parent_death_signal()
    master, slave = os.openpty()
    slave_path = os.ttyname(slave)
    tty.setraw(slave)  # no echo or line editing before the device is first configured
    os.close(slave)

    cleanup = []

    def finish(*_):
        for fn in reversed(cleanup):
            try:
                fn()
            except Exception:  # noqa: BLE001 - best effort on the way out
                pass
        os._exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    signal.signal(signal.SIGHUP, finish)

    if a.link:
        tmp = a.link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(slave_path, tmp)
        os.rename(tmp, a.link)
        cleanup.append(lambda: os.unlink(a.link))
    if a.fake_root:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import fake_usb  # noqa: E402 - next to this file

        fake_usb.plug(os.path.abspath(a.fake_root), a.name, int(a.vid, 16), int(a.pid, 16), a.serial, a.product,
                      a.manufacturer, a.location, a.interface, tty=slave_path)
        cleanup.append(lambda: fake_usb.unplug(os.path.abspath(a.fake_root), a.name))

    record = open(a.record, "ab") if a.record else None
    console = Console(master, record, a.line_delay, a.echo_delay)
    print("PTY %s" % slave_path, flush=True)

    try:
        if a.wait_open:
            while not console.opened():
                time.sleep(0.02)
        board = Board(console, a)
        if not a.silent:
            if a.garbage:
                board.garbage(a.garbage)
            if a.script:
                with open(a.script, encoding="utf-8") as f:
                    run_script(board, console, json.load(f))
            else:
                board.run(a.start)
        while True:
            console.idle(3600)
    except Timeout:
        for fn in reversed(cleanup):
            fn()
        return 3
    finally:
        if record:
            record.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
