#!/usr/bin/env python3
"""`zarv bridge` run as ssh runs a granted key's forced command, its standard streams being pipes,
against the real daemon and a simulated board.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools bridge_e2e.py BridgeE2E.test_name
"""
import os
import subprocess
import time
import unittest

from e2e_support import AGENTS, CONFIG, ZARV, PipeFrames, end_piped
from e2e_support.mcp import McpCase

KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx7pQ bob@laptop"
KEY2 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBb0b2 bob@phone"
CLIENT = "192.0.2.4 52144 22"
VIEW_ONLY = "This connection is view-only."
MANAGED = "remote access is managed at the machine itself"
SWITCHED_OFF = "remote access to this machine's zarv is switched off (`zarv remote on` there re-enables it)"


def grant_line(name, role, ports=None, key=KEY):
    command = "%s bridge --role %s --as %s" % (os.path.realpath(ZARV), role, name)
    if ports:
        command += " --ports " + ",".join(ports)
    return 'command="%s",restrict %s\n' % (command, key)


class Bridge:
    """One `zarv bridge` process whose standard input and output carry frames."""

    def __init__(self, env, *args):
        self.proc = subprocess.Popen([ZARV, "bridge", *args], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.frames = PipeFrames(self.proc.stdin, self.proc.stdout)

    def finish(self, timeout=10):
        """(exit status, standard error) once it has ended."""
        status = self.proc.wait(timeout)
        err = self.proc.stderr.read().decode()
        return status, err

    def close(self):
        end_piped(self.proc)


class BridgeE2E(McpCase):
    def setUp(self):
        super().setUp()
        self.user_home = os.path.join(self.tmp, "user")
        os.makedirs(os.path.join(self.user_home, ".ssh"), mode=0o700)
        self.keys = os.path.join(self.user_home, ".ssh", "authorized_keys")
        self.rx = os.path.join(self.tmp, "rx")

    def start_board(self):
        self.start(CONFIG + AGENTS, board=dict(start="shell", record=self.rx))

    def write_keys(self, text):
        with open(self.keys, "w") as f:
            f.write(text)

    def bridge(self, *args, ssh=True, forced=False, env=None):
        """A bridge as sshd starts it for a key (ssh=True), or by hand."""
        e = dict(self.env)
        e["HOME"] = self.user_home
        for v in ("SSH_CLIENT", "SSH_CONNECTION", "SSH_ORIGINAL_COMMAND"):
            e.pop(v, None)
        if ssh:
            e["SSH_CLIENT"] = CLIENT
            e["SSH_CONNECTION"] = CLIENT + " 127.0.0.1 22"
        if forced:
            e["SSH_ORIGINAL_COMMAND"] = "zarv ls"
        e.update(env or {})
        b = Bridge(e, *args)
        self.addCleanup(b.close)
        return b

    def zarv(self, *args, env):
        """(exit status, standard output, standard error) of a command run to its end."""
        p = subprocess.run([ZARV, *args], env=env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def board_got(self):
        try:
            with open(self.rx, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    # --- tests --------------------------------------------------------------------------

    def test_viewer_watches_and_ends_when_its_line_goes(self):
        self.start_board()
        other = grant_line("alice", "human")
        self.write_keys("ssh-rsa AAAAB3 mine\n" + grant_line("bob", "viewer") + other)
        b = self.bridge("--role", "viewer", "--as", "bob")
        f = b.frames
        self.assertEqual(f.request({"type": "hello", "proto": 1, "client": "laptop"})["type"], "welcome")
        self.assertIn("principal=bob@192.0.2.4 (viewer)", self.daemon.log())
        attached = f.request({"type": "attach", "port": "board", "from": {"kind": "tail_lines", "value": 50}, "read_only": False})
        self.assertEqual(attached["type"], "attached", attached)
        self.assertEqual(f.request({"type": "send", "port": "board", "input": {"kind": "line", "text": "echo no"}}),
                         {"type": "error", "message": VIEW_ONLY})
        self.assertEqual(f.request({"type": "get_remote"}), {"type": "error", "message": VIEW_ONLY})
        # Keystrokes never reach the board; the console keeps flowing.
        f.send_data(b"echo viewer-typed\r")
        self.assertTrue(f.quiet_for(1.0, b"viewer-typed"))
        self.assertNotIn(b"viewer-typed", self.board_got())

        # Other lines changing leave it, and so does a second grant of bob's going; the last of
        # its lines found at the start going ends it within about a second.
        self.write_keys(grant_line("bob", "viewer") + grant_line("bob", "viewer", key=KEY2) + other)
        time.sleep(1.5)
        self.assertEqual(f.request({"type": "ports"})["type"], "ports")
        self.write_keys(grant_line("bob", "viewer", key=KEY2) + grant_line("bob", "viewer") + other)
        time.sleep(1.5)
        self.assertEqual(f.request({"type": "ports"})["type"], "ports")
        self.write_keys(grant_line("bob", "viewer", key=KEY2) + other)
        self.assertTrue(f.closed_within(30))
        self.assertEqual(b.finish(), (0, ""))

    def test_human_types_and_remote_settings_stay_at_the_machine(self):
        self.start_board()
        self.write_keys(grant_line("alice", "human", ["board"]))
        b = self.bridge("--role", "human", "--as", "alice", "--ports", "board", forced=True)
        f = b.frames
        self.assertEqual(f.request({"type": "hello", "proto": 1, "client": "laptop"})["type"], "welcome")
        self.assertIn("principal=alice@192.0.2.4", self.daemon.log())
        self.assertEqual(f.request({"type": "get_remote"}),
                         {"type": "error", "message": "This connection is limited to its assigned ports."})
        self.assertEqual(f.request({"type": "attach", "port": "other", "from": {"kind": "head"}, "read_only": False}),
                         {"type": "error", "message": "This connection is limited to its assigned ports."})
        self.assertEqual(f.request({"type": "attach", "port": "board", "from": {"kind": "head"}, "read_only": False})["type"],
                         "attached")
        f.send_data(b"echo typed-by-alice\r")
        self.assertIn(b"typed-by-alice\r\n", f.console_until(b"typed-by-alice\r\n"))
        self.assertIn(b"echo typed-by-alice\r", self.board_got())

        # Switching remote access off ends it within about a second.
        open(os.path.join(self.home, "remote-disabled"), "w").close()
        self.assertTrue(f.closed_within(30))
        self.assertEqual(b.finish(), (0, ""))

    def test_remote_settings_are_refused_to_every_remote_caller(self):
        self.start_board()
        self.write_keys(grant_line("alice", "human"))
        b = self.bridge("--role", "owner", "--as", "alice")
        f = b.frames
        f.request({"type": "hello", "proto": 1, "client": "laptop"})
        for req in ({"type": "get_remote"}, {"type": "switch_remote", "on": False}):
            self.assertEqual(f.request(req), {"type": "error", "message": MANAGED}, req)
        # A request that does not read is answered, and the relay goes on.
        self.assertEqual(f.request({"type": "no_such_kind"})["type"], "error")
        self.assertEqual(f.request({"type": "ports"})["type"], "ports")

    def test_agent_principal_without_a_name_or_client(self):
        self.start_board()
        b = self.bridge("--role", "agent", ssh=False)
        f = b.frames
        self.assertEqual(f.request({"type": "hello", "proto": 1, "client": "laptop"})["type"], "welcome")
        self.assertIn("principal=laptop@local@ssh", self.daemon.log())
        b.proc.stdin.close()
        self.assertTrue(f.closed_within(5))
        self.assertEqual(b.finish(), (0, ""))

    def test_switched_off_answers_one_error_frame(self):
        os.makedirs(self.home, exist_ok=True)
        open(os.path.join(self.home, "remote-disabled"), "w").close()
        b = self.bridge("--role", "viewer", "--as", "bob")
        self.assertEqual(b.frames.recv_json(), {"type": "error", "message": SWITCHED_OFF})
        self.assertTrue(b.frames.closed_within(5))
        self.assertEqual(b.finish(), (1, ""))
        self.assertFalse(os.path.exists(os.path.join(self.home, "run")))

    def test_no_grant_under_ssh_is_refused(self):
        os.makedirs(self.home, exist_ok=True)
        self.write_keys(grant_line("bob", "agent") + grant_line("bob", "viewer", ["board"]))
        refused = "zarv: the SSH grant is no longer available\n"
        # With or without a command of the client's own, and whatever else the file grants bob.
        for forced in (True, False):
            b = self.bridge("--role", "viewer", "--as", "bob", forced=forced)
            self.assertEqual(b.finish(), (2, refused), forced)
        self.assertFalse(os.path.exists(os.path.join(self.home, "run")))
        # A bad role fails before anything is read.
        b = self.bridge("--role", "root", "--as", "bob")
        self.assertEqual(b.finish(), (2, "zarv: role must be human, viewer, or agent\n"))

    def test_a_stopped_daemon_is_started(self):
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "config.toml"), "w") as f:
            f.write(CONFIG)
        b = self.bridge("--role", "agent", ssh=False)
        try:
            started = time.monotonic()
            self.assertEqual(b.frames.request({"type": "hello", "proto": 1, "client": "ci"}, timeout=30)["type"],
                             "welcome")
            self.assertLess(time.monotonic() - started, 10)
        finally:
            # Here, not in a cleanup: tearDown removes the home, and with it the way to the
            # daemon. The bridge goes first, or it would start the daemon again.
            b.close()
            subprocess.run([ZARV, "daemon", "stop"], env=self.env, capture_output=True, timeout=60)

    def test_a_bad_frame_on_input_ends_the_relay(self):
        self.start_board()
        for bad in (b"\0\0\0\0", b"\0\x10\0\x01" + b"x" * 16, b"\0\0\0\x02\x07x"):
            b = self.bridge("--role", "human", ssh=False)
            f = b.frames
            self.assertEqual(f.request({"type": "hello", "proto": 1, "client": "laptop"})["type"], "welcome")
            f.raw(bad)
            self.assertTrue(f.closed_within(5), bad)
            self.assertEqual(b.finish(), (0, ""), bad)

    def test_revoke_removes_every_grant_the_bridge_admits(self):
        """Whatever else authorized_keys holds, `zarv remote revoke` ends what the bridge admits,
        or says plainly that it could not."""
        self.start_board()
        name = "rv-" + os.path.basename(self.tmp).lower().replace("_", "-")  # only this test's bridges are ended
        env = dict(self.env, HOME=self.user_home)
        latin1 = b"ssh-rsa AAAAB3NzaC1yc2E caf\xe9@m\xfcnchen \xff\xfe\n"
        filler = b"# " + b"x" * 1000 + b"\n"
        refused = "zarv: the SSH grant is no longer available\n"
        for what, before, after in (("a Latin-1 line", latin1, b""),
                                    ("a file past 1 MiB", latin1 + filler * 1500, latin1)):
            with open(self.keys, "wb") as f:
                f.write(before + grant_line(name, "viewer").encode() + after)
            b = self.bridge("--role", "viewer", "--as", name)
            self.assertEqual(b.frames.request({"type": "hello", "proto": 1, "client": "laptop"})["type"], "welcome", what)
            status, out, err = self.zarv("remote", "revoke", name, env=env)
            self.assertEqual((status, out, err), (0, "removed 1 SSH grant(s) for %s\n" % name, ""), what)
            with open(self.keys, "rb") as f:
                self.assertEqual(f.read(), before + after, what)
            self.assertTrue(b.frames.closed_within(5), what)
            self.assertEqual(self.bridge("--role", "viewer", "--as", name).finish(), (2, refused), what)

        # A file no reader takes: the bridge refuses it, and the revoke says the line stays.
        huge = grant_line(name, "viewer").encode() + filler * (17 * 1024)
        with open(self.keys, "wb") as f:
            f.write(huge)
        self.assertEqual(self.bridge("--role", "viewer", "--as", name).finish(),
                         (2, "zarv: SSH grant file is too large\n"))
        status, out, err = self.zarv("remote", "revoke", name, env=env)
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, "zarv: %s's key can still connect: edit %s by hand (SSH grant file is too large)\n"
                         % (name, self.keys))
        self.assertEqual(os.path.getsize(self.keys), len(huge))

    def test_by_hand_a_name_without_grant_runs_unwatched(self):
        self.start_board()
        b = self.bridge("--role", "viewer", "--as", "nobody", ssh=False)
        f = b.frames
        self.assertEqual(f.request({"type": "hello", "proto": 1, "client": "laptop"})["type"], "welcome")
        self.assertIn("principal=nobody@local (viewer)", self.daemon.log())
        time.sleep(1.5)
        self.assertEqual(f.request({"type": "ports"})["type"], "ports")


if __name__ == "__main__":
    unittest.main()
