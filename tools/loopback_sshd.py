#!/usr/bin/env python3
"""A private OpenSSH server on 127.0.0.1 for tests: its own host key, a free port, a client key
whose public half is the only authorized key, and an ssh client configuration with one host
alias that reaches it. Nothing outside the given folder is used but sshd's privilege
separation directory (/run/sshd), created when missing.

    sshd = LoopbackSshd(folder, alias="bench", extra=["SetEnv PATH=/x:/usr/bin:/bin"])
    sshd.ssh_args()     # ["-F", config]: then `ssh -F config bench COMMAND` logs in
    sshd.wrapper(dir)   # an `ssh` program in dir that always passes -F config
    sshd.stop()
"""
import os
import socket
import stat
import subprocess
import time

SSHD = "/usr/sbin/sshd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zarv-test", "-f", path], check=True,
                   stdin=subprocess.DEVNULL)


class LoopbackSshd:
    def __init__(self, folder, alias="bench", extra=(), authorized_keys=None, user=None):
        self.folder = folder
        self.alias = alias
        os.makedirs(folder, exist_ok=True)
        if not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.host_key = os.path.join(folder, "host_key")
        self.client_key = os.path.join(folder, "client_key")
        keygen(self.host_key)
        keygen(self.client_key)
        self.authorized_keys = authorized_keys or os.path.join(folder, "authorized_keys")
        if authorized_keys is None:
            with open(self.client_key + ".pub") as src, open(self.authorized_keys, "w") as dst:
                dst.write(src.read())
        self.port = free_port()
        self.config = os.path.join(folder, "sshd_config")
        with open(self.config, "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1",
                "Port %d" % self.port,
                "HostKey %s" % self.host_key,
                "PidFile %s" % os.path.join(folder, "sshd.pid"),
                "AuthorizedKeysFile %s" % self.authorized_keys,
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password",
                "StrictModes no",
                "UsePAM no",
                "PrintMotd no",
                "LogLevel ERROR",
                *extra,
            ]) + "\n")
        self.log = os.path.join(folder, "sshd.log")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", self.config], stdin=subprocess.DEVNULL,
                                     stdout=open(self.log, "ab"), stderr=subprocess.STDOUT)
        self.client_config = os.path.join(folder, "ssh_config")
        with open(self.client_config, "w") as f:
            f.write("\n".join([
                "Host %s" % alias,
                "  HostName 127.0.0.1",
                "  Port %d" % self.port,
                "  User %s" % (user or os.environ.get("USER") or "root"),
                "  IdentityFile %s" % self.client_key,
                "  IdentitiesOnly yes",
                "  UserKnownHostsFile %s" % os.path.join(folder, "known_hosts"),
                "  StrictHostKeyChecking no",
                "  LogLevel ERROR",
            ]) + "\n")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("sshd ended: " + open(self.log).read())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("sshd did not start: " + open(self.log).read())

    def ssh_args(self):
        return ["-F", self.client_config]

    def wrapper(self, directory, name="ssh"):
        """An ssh program in `directory` that reaches this server's alias (and only knows it)."""
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            f.write('#!/bin/sh\nexec /usr/bin/ssh -F %s "$@"\n' % self.client_config)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
