#!/usr/bin/env python3
"""End-to-end tests of `zarv config add` and `zarv config show`: the real program against a
fake USB tree, with the real daemon where a case needs one.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools /usr/bin/python3 config_e2e.py ConfigE2E.test_name
"""
import os
import subprocess
import unittest

from e2e_support import CONFIG, ZARV, Board, Daemon, Home, fake_usb, wait_for


class ConfigE2E(unittest.TestCase):
    def setUp(self):
        h = Home("zc", LC_ALL="C.UTF-8")
        self.addCleanup(h.remove)
        self.tmp, self.root, self.home, self.env = h.tmp, h.root, h.home, h.env
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.tmp, "cfg")
        self.env.pop("ZARV_AGENT", None)
        self.config = os.path.join(self.home, "config.toml")
        self.daemon = None
        self.board = None
        self.ptys = []
        self.addCleanup(lambda: [os.close(fd) for fd in self.ptys])

    def fake_usb(self, *args):
        fake_usb(*args)

    def plug(self, name, *extra):
        master, slave = os.openpty()
        tty = os.ttyname(slave)
        os.close(slave)
        self.ptys.append(master)
        self.fake_usb("plug", self.root, "--name", name, "--vid", "10c4", "--pid", "ea60", "--tty", tty, *extra)

    def start_board(self):
        b = Board(self.root, location="0x01100000", start="shell")
        self.addCleanup(b.stop)
        self.board = b.proc

    def start_daemon(self):
        self.daemon = Daemon(self.env, os.path.join(self.tmp, "daemon.out"))
        self.addCleanup(self.daemon.stop)
        self.assertTrue(self.daemon.started(), self.daemon.log())

    def zarv(self, *args):
        p = subprocess.run([ZARV, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def file_text(self):
        with open(self.config, encoding="utf-8") as f:
            return f.read()

    def test_add_creates_the_file_and_show_prints_it(self):
        self.plug("ttyUSB1", "--serial", "CP1", "--location", "0x01200000")
        self.assertEqual(self.zarv("config", "show"),
                         (0, "# %s\n# (no config yet \u2014 `zarv config add NAME --from NODE`)\n" % self.config, ""))
        self.assertEqual(self.zarv("config", "add", "gw", "--from", "/dev/ttyUSB1"),
                         (0, "gw \u2192 CP210x 10C4:EA60 \u00b7 serial CP1 @ 115200, always recording\n", ""))
        block = '\n[ports.\"gw\"]\nmatch = { vid = 0x10c4, pid = 0xea60, serial = "CP1" }\nbaud = 115200\nautostart = true\n'
        self.assertEqual(self.file_text(), block)
        self.assertEqual(self.zarv("config", "show"), (0, "# %s\n%s" % (self.config, block), ""))

    def test_adapter_without_serial_number(self):
        self.plug("ttyUSB2", "--location", "0x01300000", "--interface", "2")
        status, out, err = self.zarv("config", "add", "dbg", "--from", "ttyUSB2", "--no-autostart", "--baud", "921600")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines()[1],
                         "  this adapter has no serial number: it is identified by the USB socket it's plugged into")
        self.assertNotIn("always recording", out)
        text = self.file_text()
        self.assertIn("location = 0x01300000", text)
        self.assertIn("interface = 2", text)
        self.assertTrue(text.endswith("baud = 921600\nautostart = false\n"), text)

    def test_with_a_running_daemon(self):
        with_spacing = CONFIG + "# keep this comment\n"
        os.makedirs(self.home, mode=0o700)
        with open(self.config, "w") as f:
            f.write(with_spacing)
        self.start_board()
        self.start_daemon()
        self.plug("ttyUSB1", "--serial", "CP1", "--location", "0x01200000")
        status, out, err = self.zarv("config", "add", "gw", "--from", "ttyUSB1", "--baud", "9600")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "gw \u2192 CP210x 10C4:EA60 \u00b7 serial CP1 @ 9600, always recording\n"
                              "  the daemon picked it up\n")
        self.assertEqual(self.file_text(), with_spacing + '\n[ports.\"gw\"]\nmatch = { vid = 0x10c4, pid = 0xea60, '
                                                          'serial = "CP1" }\nbaud = 9600\nautostart = true\n')
        # The daemon runs the new port.
        self.assertTrue(wait_for(lambda: "gw" in self.zarv("ls")[1].split("\n", 1)[-1], 20), self.zarv("ls")[1])

    def test_refusals_leave_the_file_alone(self):
        self.start_board()
        self.plug("ttyUSB1", "--serial", "CP1", "--location", "0x01200000")
        os.makedirs(self.home, mode=0o700)
        cases = [
            (CONFIG, ("bad name", "--from", "ttyUSB1"), "port name `bad name`: use letters, digits, `-`, `_`, `.`"),
            (CONFIG, ("a/b", "--from", "nothing"), "port name `a/b`: use letters, digits, `-`, `_`, `.`"),
            (CONFIG, ("gw", "--from", "ttyUSB9"), "no serial device `ttyUSB9` is plugged in (see `zarv ls`)"),
            (CONFIG, ("board", "--from", "ttyUSB1"), "`board` is already configured in %s" % self.config),
            (CONFIG, ("gw", "--from", "/dev/ttyUSB0"), "ttyUSB0 is already configured as `board`"),
            (CONFIG + "[broken\n", ("gw", "--from", "ttyUSB1"), None),
            (CONFIG, ("gw", "--from", "ttyUSB1", "--baud", "1200"), None),
            ('ports = { board = { match = { serial = "ZB1" } } }\n', ("gw", "--from", "ttyUSB1"), None),
        ]
        for text, args, message in cases:
            with open(self.config, "w") as f:
                f.write(text)
            status, out, err = self.zarv("config", "add", *args)
            self.assertEqual((status, out), (2, ""), args)
            if message:
                self.assertEqual(err, "zarv: %s\n" % message, args)
            else:
                self.assertTrue(err.startswith("zarv: ") and len(err.splitlines()) >= 1, err)
            self.assertEqual(self.file_text(), text, args)


if __name__ == "__main__":
    unittest.main()
