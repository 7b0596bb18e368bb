#!/usr/bin/env python3
"""End-to-end tests of remote access as a person at this machine manages it: the real daemon's
remote-access requests on the human socket, bench hosts probed over a private OpenSSH server
on 127.0.0.1, and `zarv --host NAME` run at a bench host through an ssh stand-in.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools remote_e2e.py RemoteE2E.test_name
"""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

from e2e_support import CONFIG, TOOLS, ZARV, Daemon, FrameClient, Home, wait_for
from loopback_sshd import LoopbackSshd, free_port

REMOTE_REFUSAL = "remote access is managed at the machine itself"


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class RemoteE2E(unittest.TestCase):
    def setUp(self):
        h = Home("zr", LC_ALL="C.UTF-8")
        self.addCleanup(h.remove)
        self.tmp, self.root, self.home, self.env = h.tmp, h.root, h.home, h.env
        os.makedirs(self.home, mode=0o700)
        self.config = os.path.join(self.home, "config.toml")
        self.daemon = None
        self.sshd = None
        self.env.pop("ZARV_AGENT", None)
        self.env.pop("ZARV_SSH", None)
        self.env["HOME"] = os.path.join(self.tmp, "nohome")  # never the real user's keys
        self.state = self.home

    def use_default_state(self):
        """The daemon of a user's own home: no ZARV_HOME, the state directory where it goes by default."""
        self.user_home = os.path.join(self.tmp, "home")
        os.makedirs(self.user_home)
        for var in ("ZARV_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"):
            self.env.pop(var, None)
        self.env["HOME"] = self.user_home
        self.state = os.path.join(self.user_home, ".local/state/zarv")

    def tearDown(self):
        if self.sshd:
            self.sshd.stop()

    def write_config(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.home, name), "rb") as f:
            return f.read()

    def start_daemon(self):
        self.daemon = Daemon(self.env, os.path.join(self.tmp, "daemon.out"))
        self.addCleanup(self.daemon.stop)
        self.assertTrue(self.daemon.started(), self.daemon.log())

    def client(self, hello="e2e"):
        c = FrameClient(os.path.join(self.state, "run/human/human.sock"))
        self.addCleanup(c.close)
        self.assertEqual(c.hello(hello)["type"], "welcome")
        return c

    def remote(self, c, request, timeout=30):
        m = c.request(request, timeout)
        self.assertEqual(m["type"], "remote", m)
        return m["remote"]

    def error(self, c, request, timeout=30):
        m = c.request(request, timeout)
        self.assertEqual(m["type"], "error", m)
        return m["message"]

    def test_overview_is_for_people_at_this_machine(self):
        self.start_daemon()
        c = self.client()
        s = self.remote(c, {"type": "get_remote"})
        self.assertTrue(s["enabled"])
        self.assertIsNone(s["http"])
        self.assertEqual((s["tokens"], s["grants"], s["macs"], s["rfc2217"]), ([], [], [], {}))
        self.assertEqual(s["command"], os.path.realpath(ZARV))
        self.assertIn(s["remote_login"], (True, False))
        if not (shutil.which("tailscale") or any(os.access(p, os.X_OK) for p in ("/usr/bin/tailscale",
                                                                                   "/usr/local/bin/tailscale"))):
            self.assertIsNone(s["tailscale"])
        # Someone from another machine may not even read it, nor change anything.
        far = self.client("bob@laptop")
        for kind in ({"type": "get_remote"}, {"type": "switch_remote", "on": False},
                     {"type": "create_token", "name": "x", "role": "owner"},
                     {"type": "remove_bench_mac", "name": "x"}):
            self.assertEqual(self.error(far, kind), REMOTE_REFUSAL)
        self.assertFalse(os.path.exists(os.path.join(self.home, "remote-disabled")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "tokens.json")))
        # A daemon under ZARV_HOME is not the user's own: it leaves their ssh keys alone.
        self.assertEqual(self.error(c, {"type": "grant_key", "name": "ci", "role": "agent", "key": "ssh-ed25519 AAAA"}),
                         "this daemon doesn't manage SSH keys (it runs under ZARV_HOME)")

    def fake_bridge(self, name):
        """A process that looks like a granted key's bridge to the process listing."""
        program = os.path.join(self.tmp, "bin", "zarv")
        os.makedirs(os.path.dirname(program), exist_ok=True)
        with open(program, "w") as f:
            f.write("#!/usr/bin/python3\nimport time\ntime.sleep(120)\n")
        os.chmod(program, 0o755)
        p = subprocess.Popen([program, "bridge", "--role", "viewer", "--as", name], stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
        self.assertTrue(wait_for(lambda: os.path.exists("/proc/%d/cmdline" % p.pid) and
                                 b"bridge" in open("/proc/%d/cmdline" % p.pid, "rb").read(), 30))
        return p

    def test_key_grants_of_the_users_own_daemon(self):
        self.use_default_state()
        self.start_daemon()
        c = self.client()
        key = os.path.join(self.tmp, "key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ci@laptop", "-f", key], check=True)
        public = open(key + ".pub").read()
        # Names no other test's bridges carry: revoking ends this user's bridges of that name.
        tag = os.path.basename(self.tmp)
        mine, other = "e2e-" + tag, "e2e-other-" + tag
        s = self.remote(c, {"type": "grant_key", "name": " %s " % mine, "role": "viewer", "ports": ["board"],
                            "key": "\n" + public})
        [g] = s["grants"]
        self.assertEqual((g["name"], g["role"], g["ports"], g["comment"]), (mine, "viewer", ["board"], "ci@laptop"))
        keys = os.path.join(self.user_home, ".ssh/authorized_keys")
        self.assertEqual(open(keys).read(), 'command="%s bridge --role viewer --as %s --ports board",restrict %s'
                         % (os.path.realpath(ZARV), mine, public))
        self.error(c, {"type": "grant_key", "name": "x", "role": "viewer", "key": "hello"})
        self.assertEqual(open(keys).read().count("\n"), 1)
        self.assertEqual(len(self.remote(c, {"type": "get_remote"})["grants"]), 1)

        doomed, spared = self.fake_bridge(mine), self.fake_bridge(other)
        s = self.remote(c, {"type": "revoke_access", "name": mine})
        self.assertEqual(s["grants"], [])
        self.assertEqual(open(keys).read(), "")
        self.assertTrue(wait_for(lambda: doomed.poll() is not None, 30))
        self.assertIsNone(spared.poll())
        self.assertEqual(self.error(c, {"type": "revoke_access", "name": mine}), "nothing named `%s`" % mine)

    def test_switch_off_and_on(self):
        port = free_port()
        self.write_config(CONFIG + "\n[remote]\nhttp_port = %d\n" % port)
        self.start_daemon()
        c = self.client()
        s = self.remote(c, {"type": "get_remote"})
        self.assertEqual(s["http"], {"up": True, "error": None})
        self.assertTrue(accepts(port))

        s = self.remote(c, {"type": "switch_remote", "on": False})
        self.assertFalse(s["enabled"])
        self.assertEqual(s["http"], {"up": False, "error": "remote access is switched off"})
        self.assertEqual(self.read("remote-disabled"), b"remote access switched off\n")
        self.assertFalse(accepts(port))
        # Off twice is still off, and a reload keeps the web server down.
        self.remote(c, {"type": "switch_remote", "on": False})
        self.assertEqual(c.request({"type": "reload"})["type"], "ok")
        self.assertFalse(accepts(port))

        s = self.remote(c, {"type": "switch_remote", "on": True})
        self.assertTrue(s["enabled"])
        self.assertEqual(s["http"], {"up": True, "error": None})
        self.assertFalse(os.path.exists(os.path.join(self.home, "remote-disabled")))
        self.assertTrue(accepts(port))
        self.assertTrue(self.remote(c, {"type": "switch_remote", "on": True})["enabled"])

    def test_settings_edit_keeps_the_file_and_restarts_listeners(self):
        port = free_port()
        self.write_config(CONFIG + "\n# remote access\n[remote]  # keep me\nowners = [\"me@example.com\"]  # me\n")
        self.start_daemon()
        c = self.client()
        fields = {"http_port": port, "owners": ["me@example.com"], "viewers": [], "rfc2217": {},
                  "rfc2217_bind": None}
        s = self.remote(c, {"type": "set_remote", "fields": fields})
        self.assertEqual(s["fields"]["http_port"], port)
        self.assertEqual(s["http"], {"up": True, "error": None})
        self.assertTrue(accepts(port))
        with open(self.config) as f:
            self.assertEqual(f.read(), CONFIG + "\n# remote access\n[remote]  # keep me\nowners = [\"me@example.com\"]  # me\n"
                                                "http_port = %d\n" % port)
        before = open(self.config).read()
        bad = dict(fields, http_port=80)
        self.assertEqual(self.error(c, {"type": "set_remote", "fields": bad}), "web port 80: use 1024 or above")
        bad = dict(fields, rfc2217={"nope": 4000})
        self.assertEqual(self.error(c, {"type": "set_remote", "fields": bad}), "no port named nope")
        self.assertEqual(open(self.config).read(), before)
        # Nothing left to store: the table goes, and so does the web server.
        empty = {"http_port": None, "owners": [], "viewers": [], "rfc2217": {}, "rfc2217_bind": "  "}
        s = self.remote(c, {"type": "set_remote", "fields": empty})
        self.assertIsNone(s["http"])
        self.assertEqual(open(self.config).read(), CONFIG)
        self.assertFalse(accepts(port))

    def test_tokens_are_created_and_revoked(self):
        self.start_daemon()
        c = self.client()
        before = int(time.time())
        m = c.request({"type": "create_token", "name": "  ci  ", "role": "agent", "ports": ["board"],
                       "expires_s": 3600})
        after = int(time.time())
        self.assertEqual(m["type"], "token_created", m)
        self.assertEqual(m["name"], "ci")
        secret = m["secret"]
        self.assertRegex(secret, r"^[0-9a-f]{64}$")
        [info] = m["remote"]["tokens"]
        self.assertEqual((info["name"], info["role"], info["ports"], info["expired"]), ("ci", "agent", ["board"], False))
        self.assertTrue(before + 3600 <= info["expires"] <= after + 3600, info)
        stored = self.read("tokens.json").decode()
        self.assertIn(hashlib.sha256(secret.encode()).hexdigest(), stored)
        self.assertNotIn(secret, stored)
        self.assertNotIn(secret, self.daemon.log())
        # Already expired when it lasts no time at all.
        m = c.request({"type": "create_token", "name": "gone", "role": "viewer", "expires_s": 0})
        self.assertTrue(m["remote"]["tokens"][1]["expired"])

        self.assertEqual(self.error(c, {"type": "create_token", "name": "x", "role": "owner",
                                        "expires_s": 2 ** 64 - 1}), "token expiry is too far in the future")
        self.assertEqual(self.error(c, {"type": "create_token", "name": "x", "role": "admin"}),
                         "role must be owner, viewer, or agent")
        self.assertEqual(len(json.loads(self.read("tokens.json"))), 2)

        # The name is taken as sent when revoking.
        self.assertEqual(self.error(c, {"type": "revoke_access", "name": " ci"}), "nothing named ` ci`")
        s = self.remote(c, {"type": "revoke_access", "name": "ci"})
        self.assertEqual([t["name"] for t in s["tokens"]], ["gone"])
        self.assertEqual(self.error(c, {"type": "revoke_access", "name": "ci"}), "nothing named `ci`")

    def bench_sshd(self):
        """The other machine, "bench": a private sshd whose sessions find a zarv on their search
        path; "closed" names a port where nothing listens. Returns the folder holding that zarv and
        a folder of wrappers that run the real `ssh` told where the server is."""
        there = os.path.join(self.tmp, "there")
        os.makedirs(there)
        with open(os.path.join(there, "zarv"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(there, "zarv"), 0o755)
        self.sshd = LoopbackSshd(os.path.join(self.tmp, "sshd"), alias="bench",
                                 extra=["SetEnv PATH=%s:/usr/bin:/bin" % there])
        with open(self.sshd.client_config, "a") as f:
            f.write("Host closed\n  HostName 127.0.0.1\n  Port %d\n" % free_port())
        wrappers = os.path.join(self.tmp, "wrap")
        self.sshd.wrapper(wrappers)
        return there, wrappers

    def test_bench_hosts_are_probed_over_ssh(self):
        # The daemon runs `ssh` from its search path.
        there, wrappers = self.bench_sshd()
        self.env["PATH"] = wrappers + ":" + self.env.get("PATH", "/usr/bin:/bin")
        self.start_daemon()
        c = self.client()

        s = self.remote(c, {"type": "add_bench_mac", "name": " lab ", "ssh": " bench "})
        self.assertEqual(s["macs"], [{"name": "lab", "ssh": "bench", "zarv": os.path.join(there, "zarv")}])
        self.assertEqual(self.read("remotes.toml").decode(),
                         '[remotes.lab]\nssh = "bench"\nzarv = "%s"\n' % os.path.join(there, "zarv"))

        # Unreachable, or not a destination at all: nothing is stored.
        message = self.error(c, {"type": "add_bench_mac", "name": "dead", "ssh": "closed"})
        self.assertTrue(message.startswith("ssh closed failed: "), message)
        self.assertIn("Connection refused", message)
        for bad in ("-oProxyCommand=touch /tmp/x", "a b", ""):
            self.assertEqual(self.error(c, {"type": "add_bench_mac", "name": "x", "ssh": bad}),
                             "give an SSH host: an alias from ~/.ssh/config or user@host")
        self.assertEqual(self.error(c, {"type": "add_bench_mac", "name": "a/b", "ssh": "bench"}),
                         "name `a/b`: use letters, digits, `-`, `_`, `.`")
        self.assertEqual([m["name"] for m in self.remote(c, {"type": "get_remote"})["macs"]], ["lab"])

        self.assertEqual(self.error(c, {"type": "remove_bench_mac", "name": " lab"}), "no bench host named  lab")
        s = self.remote(c, {"type": "remove_bench_mac", "name": "lab"})
        self.assertEqual(s["macs"], [])
        self.assertEqual(self.read("remotes.toml"), b"[remotes]\n")

    def test_host_option_runs_at_a_bench_host(self):
        log = os.path.join(self.tmp, "ssh.log")
        with open(os.path.join(self.home, "remotes.toml"), "w") as f:
            f.write('[remotes.lab]\nssh = "pi@lab.local"\nzarv = "%s"\n' % os.path.realpath(ZARV))
        env = dict(self.env, ZARV_SSH=os.path.join(TOOLS, "fake_ssh.py"), FAKE_SSH_LOG=log)
        here = subprocess.run([ZARV, "ls", "--all"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60)
        there = subprocess.run([ZARV, "--host", "lab", "ls", "--all"], env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60)
        self.assertEqual((there.returncode, there.stdout, there.stderr), (here.returncode, here.stdout, here.stderr))
        with open(log) as f:
            calls = [json.loads(line) for line in f]
        self.assertEqual(calls, [["-T", "--", "pi@lab.local", "%s 'ls' '--all'" % os.path.realpath(ZARV)]])
        # A name that is not a bench host is the destination itself, and is checked.
        bad = subprocess.run([ZARV, "--host", "-oProxyCommand=x", "ls"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=60)
        self.assertEqual((bad.returncode, bad.stderr.decode()),
                         (2, "zarv: SSH destination must be a host alias, hostname, IP address, or user@host\n"))

    # --- the command line -------------------------------------------------------------------

    def zarv(self, *args, env=None, user=None, stdin=subprocess.DEVNULL):
        cmd = [ZARV, *args]
        if user is not None:
            cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups", *cmd]
        p = subprocess.run(cmd, env=env or self.env, stdin=stdin, capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_switch_from_the_command_line(self):
        # Everything as an unprivileged user of its own, so that switching off ends only the
        # bridges this test started.
        nobody = 65534
        port = free_port()
        self.write_config(CONFIG + "\n[remote]\nhttp_port = %d\n" % port)
        subprocess.run(["chmod", "-R", "a+rX", self.root], check=True)
        os.chmod(self.tmp, 0o755)
        subprocess.run(["chown", "-R", "%d:%d" % (nobody, nobody), self.home], check=True)
        self.env["HOME"] = self.home
        out = open(os.path.join(self.tmp, "daemon.out"), "ab")
        proc = subprocess.Popen(["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups",
                                 ZARV, "daemon", "run"], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=out)
        self.addCleanup(lambda: (proc.terminate(), proc.wait(15), out.close()))
        self.assertTrue(wait_for(lambda: accepts(port), 20))

        bridge = os.path.join(self.tmp, "zarv")
        with open(bridge, "w") as f:
            f.write("#!/usr/bin/python3\nimport time\ntime.sleep(120)\n")
        os.chmod(bridge, 0o755)
        fake = subprocess.Popen(["setpriv", "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups",
                                 bridge, "bridge", "--role", "viewer", "--as", "bob"], stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (fake.poll() is None and fake.kill(), fake.wait()))
        self.assertTrue(wait_for(lambda: b" bridge " in open("/proc/%d/cmdline" % fake.pid, "rb").read()
                                 .replace(b"\0", b" "), 30))

        self.assertEqual(self.zarv("remote", "off", user=nobody),
                         (0, "remote access OFF: 1 SSH session(s) dropped, HTTP and RFC 2217 listeners closed. "
                             "`zarv remote on` re-enables.\n", ""))
        self.assertEqual(self.read("remote-disabled"), b"remote access disabled by `zarv remote off`\n")
        self.assertTrue(wait_for(lambda: fake.poll() is not None, 30))
        self.assertFalse(accepts(port))
        self.assertEqual(self.zarv("remote", "list", user=nobody)[1].splitlines()[0],
                         "remote access: OFF (`zarv remote on` to allow)")

        self.assertEqual(self.zarv("remote", "on", user=nobody), (0, "remote access on\n", ""))
        self.assertFalse(os.path.exists(os.path.join(self.home, "remote-disabled")))
        self.assertTrue(accepts(port))
        self.assertEqual(self.zarv("remote", "on", user=nobody), (0, "remote access on\n", ""))

    def test_add_a_bench_host_from_the_command_line(self):
        there, wrappers = self.bench_sshd()
        # `remote add` runs the system's ssh even when ZARV_SSH names another program.
        env = dict(self.env, PATH=wrappers + ":" + self.env.get("PATH", "/usr/bin:/bin"), ZARV_SSH="/bin/false")

        self.assertEqual(self.zarv("remote", "add", "lab", "--ssh", "bench", env=env),
                         (0, "lab → bench (zarv at %s). Try: zarv attach lab:PORT\n" % os.path.join(there, "zarv"),
                          ""))
        status, out, err = self.zarv("remote", "add", "dead", "--ssh", "closed", env=env)
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("zarv: ssh closed failed: ") and "Connection refused" in err, err)
        self.assertEqual(self.zarv("remote", "add", "x", "--ssh", "-oProxyCommand=x", env=env),
                         (2, "", "zarv: SSH destination must be a host alias, hostname, IP address, or user@host\n"))
        self.assertEqual(self.read("remotes.toml").decode(),
                         '[remotes.lab]\nssh = "bench"\nzarv = "%s"\n' % os.path.join(there, "zarv"))
        out = self.zarv("remote", "list", env=env)[1]
        self.assertIn("\nbench hosts you reach (remotes.toml):\n  lab          ssh bench  (%s)\n"
                      % os.path.join(there, "zarv"), out)

    def test_grant_token_and_revoke_from_the_command_line(self):
        import pexpect
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        env = dict(self.env, HOME=home)
        key = os.path.join(self.tmp, "ci")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ci@laptop", "-f", key], check=True)
        public = open(key + ".pub").read()
        keys = os.path.join(home, ".ssh/authorized_keys")
        name = "e2e-" + os.path.basename(self.tmp)
        os.symlink(key + ".pub", os.path.join(self.tmp, "linked.pub"))  # a key file may be a link
        args = ["remote", "grant", name, "--role", "viewer", "--pubkey", os.path.join(self.tmp, "linked.pub"),
                "--ports", "board"]

        # Nobody at a terminal: nothing is added.
        status, out, err = self.zarv(*args, env=env)
        self.assertEqual((status, err), (2, "zarv: this needs a person at a terminal to confirm\n"))
        self.assertIn("Whoever holds that key can then reach only the viewer API for board of this machine's zarv"
                      " — no shell.\n", out)
        self.assertFalse(os.path.exists(keys))

        def answer(text):
            child = pexpect.spawn(ZARV, args, env=env, encoding="utf-8", timeout=30)
            child.expect_exact("Add it? [y/N] ")
            child.sendline(text)
            child.expect(pexpect.EOF)
            child.close()
            return child.exitstatus, child.before

        self.assertEqual(answer("YES")[0], 1)
        self.assertFalse(os.path.exists(keys))
        status, said = answer("y")
        self.assertEqual(status, 0, said)
        self.assertIn("Granted. The SSH server (sshd) must be running for SSH access.", said)
        self.assertEqual(open(keys).read(), 'command="%s bridge --role viewer --as %s --ports board",restrict %s'
                         % (os.path.realpath(ZARV), name, public))

        status, secret, err = self.zarv("remote", "token", name, "--role", "owner", "--expires", "7d", env=env)
        self.assertEqual(status, 0, err)
        self.assertRegex(secret, r"^[0-9a-f]{64}\n$")
        # The web terminal is off: the hint says how to turn it on.
        self.assertEqual(err, "token `%s` (owner) created — shown once. The web terminal is off: set `http_port = "
                              "7340` under [remote] in %s, run `zarv daemon reload`, then open "
                              "http://127.0.0.1:7340/?token=… once to sign in.\n" % (name, self.config))
        # On, into a pipe: standard output holds the token alone (`T=$(zarv remote token …)`), and
        # the sign-in link comes first on standard error.
        self.write_config(CONFIG + "\n[remote]\nhttp_port = 7399\n")
        status, out, err = self.zarv("remote", "token", name + "-v", "--role", "viewer", env=env)
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"^[0-9a-f]{64}\n$")
        viewer = out[:-1]
        self.assertEqual(err, "http://127.0.0.1:7399/?token=%s\ntoken `%s-v` (viewer) created — shown once. Open the "
                              "link above once to sign in to the web terminal.\n" % (viewer, name))
        self.assertEqual(self.zarv("remote", "revoke", name + "-v", env=env)[0], 0)
        # At a terminal, the link follows the token on standard output.
        child = pexpect.spawn(ZARV, ["remote", "token", name + "-v", "--role", "viewer"], env=env, encoding="utf-8",
                              timeout=30)
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0, child.before)
        shown = child.before.split("\r\n")
        self.assertRegex(shown[0], r"^[0-9a-f]{64}$")
        self.assertEqual(shown[1], "http://127.0.0.1:7399/?token=%s" % shown[0])
        status, out, err = self.zarv("remote", "token", name + "-a", "--role", "agent", env=env)
        self.assertRegex(out, r"^[0-9a-f]{64}\n$")
        self.assertEqual(err, "token `%s-a` (agent) created — shown once. Use it as `Authorization: Bearer …` for"
                              " /mcp.\n" % name)
        # The same name again replaces that token, and says so.
        status, again, err = self.zarv("remote", "token", name + "-a", "--role", "agent", env=env)
        self.assertEqual(status, 0, err)
        self.assertNotEqual(again, out)
        self.assertEqual(err, "token `%s-a` (agent) created — shown once. It replaced the earlier token `%s-a`, which "
                              "stops working: its links no longer sign in. Use it as `Authorization: Bearer …` for"
                              " /mcp.\n" % (name, name))
        for extra in ("-v", "-a"):
            self.assertEqual(self.zarv("remote", "revoke", name + extra, env=env)[0], 0)
        listed = self.zarv("remote", "list", env=env)[1]
        self.assertIn("\nSSH keys granted on this machine (1):\n  %s viewer · ports board  [ssh-ed25519 " % name,
                      listed)
        self.assertIn("\nHTTP tokens (1):\n  %s owner · expires in 168h\n" % name, listed)

        self.assertEqual(self.zarv("remote", "revoke", name, env=env),
                         (0, "removed 1 SSH grant(s) for %s\nremoved HTTP token %s\n" % (name, name), ""))
        self.assertEqual(open(keys).read(), "")
        self.assertEqual(self.zarv("remote", "revoke", name, env=env),
                         (2, "", "zarv: nothing named `%s` (see `zarv remote list`)\n" % name))


    def fake_tailscale(self, **settings):
        """A tailscale on PATH (tools/fake_tailscale.py) answering from FAKE_TAILSCALE_ settings
        (lower case, without the prefix); `None` leaves one unset. Returns the environment."""
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir, exist_ok=True)
        script = os.path.join(bindir, "tailscale")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nexec %s %s "$@"\n' % (sys.executable, os.path.join(TOOLS, "fake_tailscale.py")))
        os.chmod(script, 0o755)
        env = {k: v for k, v in self.env.items() if not k.startswith("FAKE_TAILSCALE_")}
        env["PATH"] = bindir + ":/usr/bin:/bin"
        self.tailscales = getattr(self, "tailscales", 0) + 1
        env["FAKE_TAILSCALE_LOG"] = os.path.join(self.tmp, "tailscale-%d.log" % self.tailscales)
        for k, v in settings.items():
            if v is not None:
                env["FAKE_TAILSCALE_" + k.upper()] = v
        return env

    def test_every_view_says_whether_tailscale_logins_count_and_why_not(self):
        port = free_port()
        self.write_config(CONFIG + "\n[remote]\nhttp_port = %d\nowners = [\"ann@example.com\"]\n" % port)
        sock = os.path.join(self.home, "run/web/web.sock")
        serve = "`tailscale serve --bg unix:%s`" % sock
        bare = dict(self.env, PATH="/usr/bin:/bin")
        cases = [
            # (what, environment, why logins are off, what to do; none: they are on)
            ("not installed", bare, "Tailscale is not installed",
             "install Tailscale 1.94 or later and run " + serve),
            ("not running", self.fake_tailscale(state="Stopped"), "Tailscale is not running (Stopped)",
             "start it with `tailscale up`"),
            ("too old for a socket", self.fake_tailscale(version="1.76.1", proxy="http://127.0.0.1:%d" % port),
             "Tailscale 1.76.1 cannot proxy to a Unix socket", "update it to 1.94 or later, then run " + serve),
            ("serving the TCP port", self.fake_tailscale(proxy="http://127.0.0.1:%d" % port),
             "Tailscale serves the web console's TCP port, where logins never count", "run %s instead" % serve),
            ("serving nothing", self.fake_tailscale(), "Tailscale does not serve the web console", "run " + serve),
            ("a raw forward", self.fake_tailscale(proxy="unix:" + sock, forward="unix:" + sock),
             "a raw TCP forward of `tailscale serve` leads to %s, passing whatever a tailnet peer writes" % sock,
             "remove it (`tailscale serve status` lists it)"),
            ("own addresses unknown", self.fake_tailscale(proxy="unix:" + sock, ips=""),
             "Tailscale's status names none of this node's own addresses, so a request from this machine itself "
             "could not be told from another node's", "check `tailscale ip`"),
            # A status above the old 4 MiB limit (5,000 peers) is read.
            ("a large tailnet", self.fake_tailscale(proxy="unix:" + sock, peers="5000"), None, None),
        ]
        if shutil.which("tailscale", path="/usr/bin:/bin"):
            cases = cases[1:]
        for what, env, why, fix in cases:
            with self.subTest(what):
                log = os.path.join(self.tmp, "daemon-%s.out" % what.replace(" ", "-"))
                d = Daemon(env, log)
                self.addCleanup(d.stop)
                self.assertTrue(d.started(), d.log())
                line = "tailscale logins on" if why is None else "tailscale logins off: %s: %s" % (why, fix)
                self.assertTrue(wait_for(lambda: line in d.log(), 30), d.log()[-3000:])
                rc, out, err = self.zarv("remote", "list", env=env)
                self.assertEqual(rc, 0, err)
                if why is None:
                    self.assertIn("  Tailscale logins: on at https://box.tail1234.ts.net\n", out)
                else:
                    self.assertIn("  Tailscale logins: off: %s: %s\n" % (why, fix), out)
                rc, out, err = self.zarv("doctor", env=env)
                if why is None:
                    self.assertIn("Tailscale logins on at https://box.tail1234.ts.net", out)
                else:
                    self.assertIn("Tailscale logins off: %s" % why, out)
                    self.assertIn(fix, out)
                rc, out, err = self.zarv("doctor", "--json", env=env)
                found = [c for c in json.loads(out) if c["text"].startswith("Tailscale logins")]
                if why is None:
                    self.assertEqual([(c["level"], c["text"]) for c in found],
                                     [("ok", "Tailscale logins on at https://box.tail1234.ts.net")])
                else:
                    self.assertEqual([(c["level"], c["text"], c.get("fix")) for c in found],
                                     [("warn", "Tailscale logins off: " + why, fix)])
                if what not in ("not installed", "not running"):
                    # Tailscale has been asked again since: the line is not written per probe.
                    asked = len(self.serve_calls(env))
                    self.assertTrue(wait_for(lambda: len(self.serve_calls(env)) >= asked + 2, 30))
                self.assertEqual(d.log().count("tailscale logins"), 1, d.log()[-3000:])
                d.stop()

    @staticmethod
    def serve_calls(env):
        path = env.get("FAKE_TAILSCALE_LOG")
        if not path or not os.path.exists(path):
            return []
        with open(path) as f:
            return [l for l in f if l.startswith("serve status")]

    def test_key_comments_cannot_reorder_what_people_read(self):
        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(home, ".ssh"))
        env = dict(self.env, HOME=home)
        key = os.path.join(self.tmp, "ci")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ci@laptop", "-f", key], check=True)
        with open(key + ".pub") as f:
            kind, data, _ = f.read().split()
        keys = os.path.join(home, ".ssh/authorized_keys")
        # Drawn raw, each makes the rest of the line read backwards or moves it elsewhere.
        cases = [("pot\u202epal@ic", "pot\\u{202e}pal@ic"), ("ci@\u2066laptop", "ci@\\u{2066}laptop"),
                 ("ci\u2069 x", "ci\\u{2069} x"), ("a\u2067b\u200fc", "a\\u{2067}b\\u{200f}c")]
        for comment, marked in cases:
            with self.subTest(comment=marked):
                path = os.path.join(self.tmp, "bidi.pub")
                with open(path, "w") as f:
                    f.write("%s %s %s\n" % (kind, data, comment))
                self.assertEqual(self.zarv("remote", "grant", "ci", "--role", "viewer", "--pubkey", path, env=env),
                                 (2, "", "zarv: that public key's comment must be printable UTF-8\n"))
                self.assertFalse(os.path.exists(keys))
        # A line written by hand is listed with those characters marked.
        with open(keys, "w") as f:
            for i, (comment, _) in enumerate(cases):
                f.write('command="/usr/bin/zarv bridge --role viewer --as k%d",restrict %s %s %s\n'
                        % (i, kind, data, comment))
        status, out, err = self.zarv("remote", "list", env=env)
        self.assertEqual((status, err), (0, ""))
        for i, (_, marked) in enumerate(cases):
            self.assertIn("  k%d           viewer  [%s …%s %s]\n" % (i, kind, data[-8:], marked), out)
        self.assertNotRegex(out, "[\u2066-\u2069\u202a-\u202e\u200e\u200f]")

if __name__ == "__main__":
    unittest.main()
