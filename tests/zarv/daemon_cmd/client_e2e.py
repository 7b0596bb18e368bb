#!/usr/bin/env python3
"""The real `zarv` binary managing a real daemon in a temporary HOME with XDG directories.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools client_e2e.py ClientE2E.test_name
"""
import fcntl
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ZARV = os.environ.get("ZARV_BIN", "zarv")
from e2e_support import TOOLS, fake_usb


class ClientE2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zc", dir="/tmp")
        self.home = os.path.join(self.tmp, "h")
        os.makedirs(self.home)
        root = os.path.join(self.tmp, "usb")
        fake_usb("init", root)
        self.env = {k: v for k, v in os.environ.items() if k not in ("ZARV_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME")}
        self.env.update(HOME=self.home, XDG_STATE_HOME=os.path.join(self.tmp, "s"),
                        XDG_CONFIG_HOME=os.path.join(self.tmp, "c"),
                        ZARV_SYSFS_ROOT=os.path.join(root, "sys"), ZARV_DEV_ROOT=os.path.join(root, "dev"))
        self.state = os.path.join(self.tmp, "s", "zarv")

    def tearDown(self):
        # Whatever the test left running goes through the command meant for it.
        self.zarv("daemon", "stop")
        shutil.rmtree(self.tmp, ignore_errors=True)

    def zarv(self, *args, env=None):
        r = subprocess.run([ZARV, *args], env=env or self.env, capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def write_config(self, text):
        d = os.path.join(self.tmp, "c", "zarv")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "config.toml"), "w") as f:
            f.write(text)

    def status_pid(self):
        code, out, err = self.zarv("daemon", "status")
        self.assertEqual(code, 0, err)
        return int(re.search(r"pid (\d+)", out).group(1))

    def test_unmanaged_daemon_commands_in_the_xdg_places(self):
        self.write_config("")
        log = os.path.join(self.state, "logs", "daemon.log")
        self.assertEqual(self.zarv("daemon", "status"), (1, "daemon not running (no systemd user unit)\n", ""))
        self.assertEqual(self.zarv("daemon", "reload"),
                         (0, "daemon not running; the config is read when it starts\n", ""))
        self.assertEqual(self.zarv("daemon", "stop"), (0, "daemon not running\n", ""))

        self.assertEqual(self.zarv("daemon", "start"), (0, "daemon started\n", ""))
        sock = os.path.join(self.state, "run/human/human.sock")
        self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(log)).st_mode), 0o700)
        self.assertEqual(self.zarv("daemon", "start"), (0, "daemon already running\n", ""))

        code, out, err = self.zarv("daemon", "status")
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"^daemon running · pid \d+ · v\S+ · up \d+s · 0 ports · no systemd user unit\n"
                              r"log: " + re.escape(log) + r"\n$")
        first = self.status_pid()

        self.assertEqual(self.zarv("daemon", "reload"), (0, "config reloaded\n", ""))
        # The configuration is read from XDG_CONFIG_HOME: a broken one is refused.
        self.write_config("[ports\n")
        code, out, err = self.zarv("daemon", "reload")
        self.assertEqual((code, out), (2, ""))
        self.assertTrue(err.startswith("zarv: ") and "config" in err, err)
        self.write_config("")

        self.assertEqual(self.zarv("daemon", "restart"), (0, "daemon restarted\n", ""))
        self.assertNotEqual(self.status_pid(), first)
        self.assertEqual(self.zarv("daemon", "stop"), (0, "daemon stopped\n", ""))
        self.assertEqual(self.zarv("daemon", "status")[0], 1)
        # The log kept what the daemons said.
        with open(log) as f:
            self.assertIn("daemon", f.read())

    def test_started_daemon_is_named_zarv(self):
        # Named after the file it runs: `pgrep zarv`, ps and another user's holder lists see it.
        self.write_config("")
        for start in ("start", "restart"):
            self.assertEqual(self.zarv("daemon", start)[0], 0)
            with open("/proc/%d/comm" % self.status_pid()) as f:
                self.assertEqual(f.read(), "zarv\n", start)

    def lock_taken(self):
        """Whether a process holds the daemon lock of the state directory."""
        fd = os.open(os.path.join(self.state, "daemon.lock"), os.O_RDONLY | os.O_CLOEXEC)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)

    def slow_daemon(self, linger):
        """A stand-in daemon on the state directory's socket, holding its lock, that stops
        answering at once when told to stop but takes `linger` s to end (ports slow to close)."""
        sock = os.path.join(self.state, "run/human/human.sock")
        os.makedirs(os.path.dirname(sock), mode=0o700, exist_ok=True)
        env = dict(self.env, FAKE_DAEMON_LOCK=os.path.join(self.state, "daemon.lock"), FAKE_DAEMON_LINGER=str(linger))
        p = subprocess.Popen([sys.executable, os.path.join(TOOLS, "fake_daemon.py"), sock, "welcome"], env=env,
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.addCleanup(p.stdout.close)
        self.assertEqual(p.stdout.readline(), b"ready\n")
        return p

    def test_stop_and_restart_wait_for_a_slow_shutdown_to_end(self):
        # A daemon whose shutdown takes seconds holds the lock until it has ended, long after
        # its socket stopped answering: restart starts the new daemon only then, and stop
        # returns only once it has ended.
        self.write_config("")
        slow = self.slow_daemon(2)
        self.assertEqual(self.status_pid(), slow.pid)
        self.assertEqual(self.zarv("daemon", "restart"), (0, "daemon restarted\n", ""))
        self.assertIsNotNone(slow.poll())
        self.assertNotEqual(self.status_pid(), slow.pid)
        self.assertEqual(self.zarv("daemon", "stop"), (0, "daemon stopped\n", ""))
        slow = self.slow_daemon(2)
        self.assertEqual(self.zarv("daemon", "stop"), (0, "daemon stopped\n", ""))
        self.assertIsNotNone(slow.poll())
        self.assertFalse(self.lock_taken())

    def test_a_restart_that_stops_waiting_still_leaves_a_daemon(self):
        # The old daemon takes longer to end than restart waits: restart says so, and the new
        # daemon it started comes up once the old one has ended.
        self.write_config("")
        slow = self.slow_daemon(8)
        self.assertEqual(self.zarv("daemon", "restart"),
                         (2, "", "zarv: the daemon (process %d) is still shutting down after 5 s; a new daemon starts "
                                 "as soon as it has ended\n" % slow.pid))
        slow.wait(30)
        deadline = time.monotonic() + 30
        while self.zarv("daemon", "status")[0] != 0:
            self.assertLess(time.monotonic(), deadline, "no daemon after the old one ended")
            time.sleep(0.1)
        self.assertNotEqual(self.status_pid(), slow.pid)

    def test_a_lock_file_shared_with_a_copy_is_refused_before_anything_stops(self):
        # A copy of the state directory made with `cp -al` shares daemon.lock, which no daemon
        # may take: restart and start name the file and the fix before they stop or start
        # anything, and the fix works.
        self.write_config("")
        self.assertEqual(self.zarv("daemon", "start"), (0, "daemon started\n", ""))
        running = self.status_pid()
        lock = os.path.join(self.state, "daemon.lock")
        os.link(lock, os.path.join(self.tmp, "copy.lock"))
        refused = ("daemon lock must be an owned regular file: %s has 2 hard links; remove it (with no daemon "
                   "running) and start again\n" % lock)
        self.assertEqual(self.zarv("daemon", "restart"), (2, "", "zarv: " + refused))
        self.assertEqual(self.status_pid(), running)
        self.assertEqual(self.zarv("daemon", "start"), (0, "daemon already running; restarting it would fail: " + refused,
                                                        ""))
        self.assertEqual(self.zarv("daemon", "stop"), (0, "daemon stopped\n", ""))
        self.assertEqual(self.zarv("daemon", "start"), (2, "", "zarv: " + refused))
        self.assertEqual(self.zarv("daemon", "status")[0], 1)
        os.remove(lock)
        self.assertEqual(self.zarv("daemon", "start"), (0, "daemon started\n", ""))

    def test_a_broken_config_leaves_the_running_daemon(self):
        self.write_config("")
        self.assertEqual(self.zarv("daemon", "start"), (0, "daemon started\n", ""))
        running = self.status_pid()
        self.write_config("[remote]\nhttp_port = 7340\n[ports\n")
        code, out, refused = self.zarv("daemon", "reload")
        self.assertEqual((code, out), (2, ""))
        self.assertIn("config.toml: ", refused)
        # Restart says what reload says, before stopping anything.
        self.assertEqual(self.zarv("daemon", "restart"), (2, "", refused))
        self.assertEqual(self.status_pid(), running)
        # Start finds the daemon running, and says what keeps a new one from starting.
        self.assertEqual(self.zarv("daemon", "start"),
                         (0, "daemon already running; restarting it would fail: " + refused[len("zarv: "):], ""))
        self.assertEqual(self.status_pid(), running)
        # So does start, with no daemon running, and none is started.
        self.assertEqual(self.zarv("daemon", "stop"), (0, "daemon stopped\n", ""))
        self.assertEqual(self.zarv("daemon", "start"), (2, "", refused))
        self.assertEqual(self.zarv("daemon", "status")[0], 1)

    def test_a_state_directory_a_daemon_cannot_take_leaves_the_running_daemon(self):
        # The ports directory moved to another disk behind a link: no daemon could start with it,
        # so restart says why before it stops anything; put back, restart works.
        self.write_config("")
        self.assertEqual(self.zarv("daemon", "start"), (0, "daemon started\n", ""))
        running = self.status_pid()
        ports = os.path.join(self.state, "ports")
        os.rename(ports, ports + ".moved")
        os.symlink(ports + ".moved", ports)
        self.assertEqual(self.zarv("daemon", "restart"),
                         (2, "", "zarv: preparing the private directory %s: Not a directory (os error 20)\n" % ports))
        self.assertEqual(self.status_pid(), running)
        os.remove(ports)
        os.rename(ports + ".moved", ports)
        self.assertEqual(self.zarv("daemon", "restart"), (0, "daemon restarted\n", ""))

    def test_status_of_a_daemon_in_the_foreground_names_no_log_file(self):
        # Its messages go to its standard error (a pipe here), not to logs/daemon.log.
        d = subprocess.Popen([ZARV, "daemon", "run"], env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(d.wait, 15)
        self.addCleanup(d.stderr.close)
        self.addCleanup(d.terminate)
        deadline = time.monotonic() + 20
        while self.zarv("daemon", "status")[0] != 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        code, out, err = self.zarv("daemon", "status")
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"\nlog: none — this daemon runs in the foreground \(`zarv daemon run`\) and writes to "
                              r"its standard error, pipe:\[\d+\]\n$")
        self.assertNotIn("daemon.log", out)

    def test_restart_of_a_stopped_daemon_starts_one(self):
        self.assertEqual(self.zarv("daemon", "restart"), (0, "daemon restarted\n", ""))
        self.status_pid()

    def test_relative_xdg_state_home_falls_back_to_the_home_default(self):
        env = dict(self.env, XDG_STATE_HOME="rel/state")
        self.env = env
        self.assertEqual(self.zarv("daemon", "start"), (0, "daemon started\n", ""))
        sock = os.path.join(self.home, ".local/state/zarv/run/human/human.sock")
        self.assertTrue(stat.S_ISSOCK(os.stat(sock).st_mode))
        self.assertFalse(os.path.exists(os.path.join(self.home, "rel")))
        self.assertEqual(self.zarv("daemon", "stop"), (0, "daemon stopped\n", ""))

    def test_zarv_home_still_wins(self):
        zh = os.path.join(self.tmp, "z")
        env = dict(self.env, ZARV_HOME=zh)
        self.env = env
        self.assertEqual(self.zarv("daemon", "start"), (0, "daemon started\n", ""))
        self.assertTrue(os.path.exists(os.path.join(zh, "run/human/human.sock")))
        self.assertTrue(os.path.exists(os.path.join(zh, "logs/daemon.log")))
        self.assertFalse(os.path.exists(self.state))


class SystemdE2E(unittest.TestCase):
    """`zarv daemon install|uninstall|start|stop|restart|status` with a fake systemctl on PATH."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zs", dir="/tmp")
        self.home = os.path.join(self.tmp, "h")
        os.makedirs(self.home)
        root = os.path.join(self.tmp, "usb")
        fake_usb("init", root)
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "systemctl"), "w") as f:
            f.write('#!/bin/sh\nexec %s %s "$@"\n' % (sys.executable, os.path.join(TOOLS, "fake_systemctl.py")))
        os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
        # The program as installed: a path with a space, a percent sign and a dollar sign.
        prog_dir = os.path.join(self.tmp, "my tools %i $HOME")
        os.makedirs(prog_dir)
        self.program = os.path.join(prog_dir, "zarv")
        try:
            os.link(os.path.realpath(ZARV), self.program)  # a second name, not a symbolic link
        except OSError:
            shutil.copy(ZARV, self.program)
        self.log = os.path.join(self.tmp, "systemctl.log")
        self.env = {k: v for k, v in os.environ.items() if k not in ("ZARV_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME")}
        self.env.update(HOME=self.home, XDG_STATE_HOME=os.path.join(self.tmp, "s"),
                        XDG_CONFIG_HOME=os.path.join(self.tmp, "c"), PATH=bin_dir + ":" + os.environ["PATH"],
                        FAKE_SYSTEMCTL_LOG=self.log, FAKE_SYSTEMCTL_STATE=self.tmp,
                        ZARV_SYSFS_ROOT=os.path.join(root, "sys"), ZARV_DEV_ROOT=os.path.join(root, "dev"))
        self.unit = os.path.join(self.tmp, "c", "systemd/user/zarv.service")
        self.state = os.path.join(self.tmp, "s", "zarv")

    def tearDown(self):
        self.zarv("daemon", "uninstall")
        self.zarv("daemon", "stop")
        shutil.rmtree(self.tmp, ignore_errors=True)

    def zarv(self, *args, env=None):
        r = subprocess.run([self.program, *args], env=env or self.env, capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            lines = f.read().splitlines()
        os.remove(self.log)
        return lines

    def test_install_writes_the_unit_and_manages_the_daemon_through_systemctl(self):
        log = os.path.join(self.state, "logs", "daemon.log")
        code, out, err = self.zarv("daemon", "install")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, "installed %s → %s\nthe daemon starts at login and is restarted if it fails; log: %s\n"
                         % (self.unit, self.program, log))
        s, c = os.path.join(self.tmp, "s"), os.path.join(self.tmp, "c")
        esc = self.program.replace("%", "%%").replace("$", "$$")
        with open(self.unit) as f:
            self.assertEqual(f.read(),
                             "[Unit]\nDescription=Zarv serial port daemon\n\n[Service]\n"
                             'ExecStart="%s" daemon run\n'
                             'Environment="XDG_STATE_HOME=%s"\nEnvironment="XDG_CONFIG_HOME=%s"\n'
                             "Restart=on-failure\nRestartSec=2\n"
                             "StandardOutput=append:%s\nStandardError=append:%s\n\n"
                             "[Install]\nWantedBy=default.target\n" % (esc, s, c, log, log))
        self.assertEqual(self.calls(), ["--user show-environment", "--user daemon-reload", "--user enable zarv.service",
                                        "--user restart zarv.service"])
        code, out, _ = self.zarv("daemon", "status")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"· systemd user unit installed(, lingering: runs from boot)?\n")
        self.calls()

        self.assertEqual(self.zarv("daemon", "stop"), (0, "daemon stopped (until next login or `zarv daemon start`)\n", ""))
        self.assertEqual(self.calls(), ["--user stop zarv.service"])
        self.assertEqual(self.zarv("daemon", "status")[1][:len("daemon not running (systemd user unit installed")],
                         "daemon not running (systemd user unit installed")
        self.calls()
        self.assertEqual(self.zarv("daemon", "start"), (0, "daemon started\n", ""))
        self.assertEqual(self.calls(), ["--user start zarv.service"])
        self.assertEqual(self.zarv("daemon", "restart"), (0, "daemon restarted\n", ""))
        self.assertEqual(self.calls(), ["--user restart zarv.service"])
        # Installing again replaces the unit and restarts, without stopping anything itself.
        self.assertEqual(self.zarv("daemon", "install")[0], 0)
        self.assertEqual(self.calls(), ["--user show-environment", "--user daemon-reload", "--user enable zarv.service",
                                        "--user restart zarv.service"])

        self.assertEqual(self.zarv("daemon", "uninstall"), (0, "removed %s and stopped the daemon\n" % self.unit, ""))
        self.assertEqual(self.calls(), ["--user disable --now zarv.service", "--user daemon-reload"])
        self.assertFalse(os.path.exists(self.unit))
        self.assertEqual(self.zarv("daemon", "status")[0:2], (1, "daemon not running (no systemd user unit)\n"))
        self.assertEqual(self.zarv("daemon", "uninstall"), (0, "no systemd user unit installed\n", ""))
        self.assertEqual(self.calls(), [])

    def test_install_stops_an_unmanaged_daemon_first(self):
        self.assertEqual(self.zarv("daemon", "start"), (0, "daemon started\n", ""))
        self.assertEqual(self.calls(), [])  # no unit: spawned directly
        first = int(re.search(r"pid (\d+)", self.zarv("daemon", "status")[1]).group(1))
        self.assertEqual(self.zarv("daemon", "install")[0], 0)
        second = int(re.search(r"pid (\d+)", self.zarv("daemon", "status")[1]).group(1))
        self.assertNotEqual(first, second)
        with open(os.path.join(self.tmp, "service.pid")) as f:
            self.assertEqual(int(f.read()), second)

    def status_pid(self):
        code, out, err = self.zarv("daemon", "status")
        self.assertEqual(code, 0, err)
        return int(re.search(r"pid (\d+)", out).group(1))

    def service_pid(self):
        with open(os.path.join(self.tmp, "service.pid")) as f:
            return int(f.read())

    def test_restart_and_stop_end_a_daemon_started_outside_the_unit(self):
        # As troubleshooting goes: the unit installed, its daemon stopped, one run by hand.
        self.assertEqual(self.zarv("daemon", "install")[0], 0)
        for verb in ("restart", "stop"):
            self.assertEqual(self.zarv("daemon", "stop")[0], 0)
            outside = subprocess.Popen([self.program, "daemon", "run"], env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            self.addCleanup(outside.wait)
            self.addCleanup(outside.kill)
            deadline = time.monotonic() + 30
            while self.zarv("daemon", "status")[0] != 0:
                self.assertLess(time.monotonic(), deadline, "the outside daemon never answered")
                time.sleep(0.05)
            self.assertEqual(self.status_pid(), outside.pid)
            self.calls()
            code, out, err = self.zarv("daemon", verb)
            self.assertIsNotNone(outside.poll(), verb)
            if verb == "restart":
                self.assertEqual((code, out, err), (0, "stopped the daemon that ran outside the systemd unit (process "
                                                       "%d)\ndaemon restarted\n" % outside.pid, ""))
                self.assertEqual(self.calls(), ["--user restart zarv.service", "--user start zarv.service"])
                # The unit's daemon serves now.
                self.assertEqual(self.status_pid(), self.service_pid())
            else:
                self.assertEqual((code, out, err), (0, "stopped the daemon that ran outside the systemd unit\n"
                                                       "daemon stopped (until next login or `zarv daemon start`)\n",
                                                       ""))
                self.assertEqual(self.zarv("daemon", "status")[0], 1)

    def test_unreachable_user_manager_writes_nothing(self):
        env = dict(self.env, FAKE_SYSTEMCTL_MODE="unreachable")
        self.assertEqual(self.zarv("daemon", "install", env=env),
                         (2, "", "zarv: systemd's user manager isn't reachable (Failed to connect to bus: No medium "
                                 "found); run `zarv daemon run` from your service manager\n"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "c")))
        self.assertFalse(os.path.exists(self.state))
        self.assertEqual(self.calls(), ["--user show-environment"])
        env["PATH"] = "/nonexistent"
        code, _, err = self.zarv("daemon", "install", env=env)
        self.assertEqual(code, 2)
        self.assertTrue(err.startswith("zarv: systemd's user manager isn't reachable ("), err)

    def test_zarv_home_refuses_the_unit_and_ignores_one_installed(self):
        self.assertEqual(self.zarv("daemon", "install")[0], 0)
        env = dict(self.env, ZARV_HOME="")
        self.calls()
        self.assertEqual(self.zarv("daemon", "install", env=env),
                         (2, "", "zarv: ZARV_HOME is set: the systemd user unit is only for the default location\n"))
        self.assertEqual(self.calls(), [])
        env["ZARV_HOME"] = os.path.join(self.tmp, "z")
        self.assertEqual(self.zarv("daemon", "status", env=env), (1, "daemon not running (no systemd user unit)\n", ""))


if __name__ == "__main__":
    unittest.main()
