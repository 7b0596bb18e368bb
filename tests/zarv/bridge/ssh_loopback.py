#!/usr/bin/env python3
"""A granted key over real OpenSSH on the loopback interface: a private sshd (its own host key,
a free port on 127.0.0.1), a throwaway user whose home holds the grant, that user's daemon, and a
frame client speaking through `ssh`. Needs root (the user and sshd); skipped otherwise.

  ZARV_BIN=/path/to/zarv ZARV_GRANT_KEY=/path/to/zarv_grant_key ssh_loopback.py SshLoopback.test_name

Keys are granted with `zarv remote grant` at a terminal; zarv_grant_key removes a grant without
ending its bridges, and ends a name's bridges without removing anything, so that the bridge's own
watch and kill_bridges are each seen at work.
"""
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import pexpect

from e2e_support import CONFIG, START_TIMEOUT, PipeFrames, end_piped, fake_usb, wait_for
from loopback_sshd import LoopbackSshd

ZARV = os.environ.get("ZARV_BIN", "zarv")
GRANT_KEY = os.environ.get("ZARV_GRANT_KEY", "zarv_grant_key")

# One request of a person at this machine, as the daemon's own user (the daemon answers only
# its user): hello, the request given as JSON, and the reply printed as JSON.
PERSON = r"""
import json, socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
def send(o):
    b = json.dumps(o).encode()
    s.sendall(struct.pack(">IB", len(b) + 1, 0) + b)
buf = b""
def recv():
    global buf
    while True:
        if len(buf) >= 4:
            (n,) = struct.unpack(">I", buf[:4])
            if len(buf) >= 4 + n:
                body, buf = buf[4:4 + n], buf[4 + n:]
                if body[0] == 0:
                    return json.loads(body[1:])
                continue
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("closed")
        buf += chunk
send({"type": "hello", "proto": 1, "client": "person"})
recv()
send(json.loads(sys.argv[2]))
print(json.dumps(recv()))
"""
VIEW_ONLY = "This connection is view-only."
SWITCHED_OFF = "remote access to this machine's zarv is switched off (`zarv remote on` there re-enables it)"


class Ssh:
    """One `ssh -T` to the throwaway user; frames over its standard streams."""

    def __init__(self, test):
        t = test
        self.proc = subprocess.Popen(["ssh", *t.sshd.ssh_args(), "-o", "BatchMode=yes", "-T", t.sshd.alias],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.frames = PipeFrames(self.proc.stdin, self.proc.stdout)

    def close(self):
        end_piped(self.proc)


class SshLoopback(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"):
            self.skipTest("needs root and /usr/sbin/sshd")
        self.tmp = tempfile.mkdtemp(prefix="zs", dir="/tmp")
        os.chmod(self.tmp, 0o755)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.user = "zarvt%d" % os.getpid()
        self.uhome = os.path.join(self.tmp, "u")
        subprocess.run(["useradd", "-M", "-d", self.uhome, "-s", "/bin/sh", "-p", "*", "-U", self.user], check=True)
        self.addCleanup(subprocess.run, ["userdel", self.user], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pw = pwd.getpwnam(self.user)
        self.uid, self.gid = pw.pw_uid, pw.pw_gid
        os.makedirs(self.uhome)
        os.chown(self.uhome, self.uid, self.gid)

        # The program where the user may run it.
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        self.zarv = os.path.join(bindir, "zarv")
        shutil.copy2(ZARV, self.zarv)
        self.grant_tool = os.path.join(bindir, "zarv_grant_key")
        shutil.copy2(GRANT_KEY, self.grant_tool)
        for p in (self.zarv, self.grant_tool):
            os.chmod(p, 0o755)

        # The user's daemon, on an empty fake USB tree: its port stays absent.
        usb = os.path.join(self.tmp, "usb")
        fake_usb("init", usb)
        subprocess.run(["chmod", "-R", "a+rX", usb], check=True)
        self.as_user(["mkdir", "-p", os.path.join(self.uhome, ".config/zarv")])
        config = os.path.join(self.uhome, ".config/zarv/config.toml")
        with open(config, "w") as f:
            f.write(CONFIG)
        os.chown(config, self.uid, self.gid)
        self.state = os.path.join(self.uhome, ".local/state/zarv")
        self.daemon_out = os.path.join(self.tmp, "daemon.out")
        env = self.user_env(ZARV_SYSFS_ROOT=os.path.join(usb, "sys"), ZARV_DEV_ROOT=os.path.join(usb, "dev"),
                            ZARV_LOG="debug")
        with open(self.daemon_out, "ab") as out:
            self.daemon = subprocess.Popen(self.user_cmd([self.zarv, "daemon", "run"]), env=env,
                                           stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.addCleanup(self.stop, self.daemon)
        self.assertTrue(wait_for(lambda: "zarv daemon started" in self.daemon_log() or self.daemon.poll() is not None,
                                 START_TIMEOUT), self.daemon_log())
        self.assertIsNone(self.daemon.poll(), self.daemon_log())

        # The private sshd: the throwaway user's own authorized_keys, nobody else let in.
        self.sshd = LoopbackSshd(os.path.join(self.tmp, "sshd"), authorized_keys=".ssh/authorized_keys",
                                 extra=["AllowUsers %s" % self.user], user=self.user)
        self.addCleanup(self.sshd.stop)
        self.key = self.sshd.client_key

    # --- helpers ------------------------------------------------------------------------

    def user_env(self, **extra):
        env = {"HOME": self.uhome, "USER": self.user, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        env.update(extra)
        return env

    def user_cmd(self, cmd):
        return ["setpriv", "--reuid", str(self.uid), "--regid", str(self.gid), "--init-groups", "--", *cmd]

    def as_user(self, cmd):
        r = subprocess.run(self.user_cmd(cmd), env=self.user_env(), capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout.decode()

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def daemon_log(self):
        with open(self.daemon_out, "rb") as f:
            return f.read().decode(errors="replace")

    def grant(self, name, role):
        self.cli_grant(name, role)

    def person(self, request):
        out = self.as_user([sys.executable, "-c", PERSON, os.path.join(self.state, "run/human/human.sock"),
                            json.dumps(request)])
        return json.loads(out)

    def ssh(self):
        s = Ssh(self)
        self.addCleanup(s.close)
        return s

    def login(self):
        s = self.ssh()
        f = s.frames
        welcome = f.request({"type": "hello", "proto": 1, "client": "laptop"}, timeout=30)
        self.assertEqual(welcome["type"], "welcome", welcome)
        return s, f

    # --- tests --------------------------------------------------------------------------

    def test_granted_viewer_over_ssh(self):
        self.grant("bob", "viewer")
        keys = os.path.join(self.uhome, ".ssh", "authorized_keys")
        self.assertEqual(os.stat(os.path.dirname(keys)).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(keys).st_mode & 0o777, 0o600)

        s, f = self.login()
        self.assertIn("principal=bob@127.0.0.1 (viewer)", self.daemon_log())
        attached = f.request({"type": "attach", "port": "board", "from": {"kind": "head"}, "read_only": False})
        self.assertEqual(attached["type"], "attached", attached)
        self.assertEqual(f.request({"type": "send", "port": "board", "input": {"kind": "line", "text": "x"}}),
                         {"type": "error", "message": VIEW_ONLY})
        self.assertEqual(f.request({"type": "exec", "port": "board", "command": "x", "timeout_ms": 1000,
                                    "max_bytes": 100, "exit_code": False}),
                         {"type": "error", "message": VIEW_ONLY})

        # Revoking the grant ends the live session within about a second.
        self.assertEqual(self.as_user([self.grant_tool, "remove", self.uhome, "bob"]), "1\n")
        gone = time.monotonic()
        self.assertTrue(f.closed_within(5))
        self.assertLess(time.monotonic() - gone, 3.5)
        # And sshd no longer lets the key in.
        s2 = self.ssh()
        self.assertEqual(s2.proc.wait(30), 255)
        self.assertIn("Permission denied", s2.proc.stderr.read().decode())

    def test_running_bridges_are_ended_by_name(self):
        self.grant("bob", "viewer")
        self.grant("eve", "human")
        _, f = self.login()
        # Ending someone else's bridges leaves this one.
        self.assertEqual(self.as_user([self.grant_tool, "kill", "eve"]), "0\n")
        self.assertEqual(f.request({"type": "ports"})["type"], "ports")
        # The grant still stands: only the signal ends the session.
        self.assertEqual(self.as_user([self.grant_tool, "kill", "bob"]), "1\n")
        self.assertTrue(f.closed_within(5))

    def test_switched_off_greets_a_new_login_with_the_refusal(self):
        self.grant("bob", "viewer")
        _, f = self.login()
        open(os.path.join(self.state, "remote-disabled"), "w").close()
        self.assertTrue(f.closed_within(5))
        s = self.ssh()
        self.assertEqual(s.frames.recv_json(timeout=30), {"type": "error", "message": SWITCHED_OFF})
        self.assertEqual(s.proc.wait(30), 1)

    def test_granted_revoked_and_switched_off_through_the_daemon(self):
        # The user's own daemon writes the grant and takes it back, as a person's requests ask.
        with open(self.key + ".pub") as f:
            public = f.read()
        r = self.person({"type": "grant_key", "name": "bob", "role": "viewer", "ports": None, "key": public})
        self.assertEqual(r["type"], "remote", r)
        self.assertEqual([g["name"] for g in r["remote"]["grants"]], ["bob"])

        _, f = self.login()
        self.assertIn("principal=bob@127.0.0.1 (viewer)", self.daemon_log())
        self.assertEqual(f.request({"type": "send", "port": "board", "input": {"kind": "line", "text": "x"}}),
                         {"type": "error", "message": VIEW_ONLY})
        r = self.person({"type": "revoke_access", "name": "bob"})
        self.assertEqual(r["type"], "remote", r)
        gone = time.monotonic()
        self.assertTrue(f.closed_within(5))
        self.assertLess(time.monotonic() - gone, 3.5)

        self.assertEqual(self.person({"type": "grant_key", "name": "bob", "role": "viewer", "ports": None,
                                      "key": public})["type"], "remote")
        _, f = self.login()
        self.assertEqual(self.person({"type": "switch_remote", "on": False})["type"], "remote")
        self.assertTrue(f.closed_within(5))
        s = self.ssh()
        self.assertEqual(s.frames.recv_json(timeout=30), {"type": "error", "message": SWITCHED_OFF})
        self.assertEqual(s.proc.wait(30), 1)

    def cli(self, *args):
        """`zarv ARGS` as the user, without a terminal: (status, output, errors)."""
        r = subprocess.run(self.user_cmd([self.zarv, *args]), env=self.user_env(), capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def cli_grant(self, name, role):
        """`zarv remote grant` as the user at a terminal, answering yes."""
        cmd = self.user_cmd([self.zarv, "remote", "grant", name, "--role", role, "--pubkey", self.key + ".pub"])
        p = pexpect.spawn(cmd[0], cmd[1:], env=self.user_env(), timeout=60)
        p.expect_exact("Add it? [y/N] ")
        p.sendline("y")
        p.expect_exact("Granted. The SSH server (sshd) must be running for SSH access.")
        p.expect(pexpect.EOF)
        p.close()
        self.assertEqual(p.exitstatus, 0)

    def test_remote_commands_grant_revoke_and_switch_off(self):
        self.cli_grant("bob", "viewer")
        _, f = self.login()
        self.assertIn("principal=bob@127.0.0.1 (viewer)", self.daemon_log())
        self.assertEqual(f.request({"type": "send", "port": "board", "input": {"kind": "line", "text": "x"}}),
                         {"type": "error", "message": VIEW_ONLY})
        self.assertEqual(self.cli("remote", "revoke", "bob"), (0, "removed 1 SSH grant(s) for bob\n", ""))
        gone = time.monotonic()
        self.assertTrue(f.closed_within(5))
        self.assertLess(time.monotonic() - gone, 3.5)

        self.cli_grant("bob", "viewer")
        _, f = self.login()
        status, out, err = self.cli("remote", "off")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("remote access OFF: "), out)
        self.assertTrue(f.closed_within(5))
        s = self.ssh()
        self.assertEqual(s.frames.recv_json(timeout=30), {"type": "error", "message": SWITCHED_OFF})
        self.assertEqual(s.proc.wait(30), 1)


if __name__ == "__main__":
    unittest.main()
