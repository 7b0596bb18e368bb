#!/usr/bin/env python3
"""A stand-in for `systemctl --user` that runs the zarv user unit itself, for tests.

Called as `systemctl --user VERB [ARGS]` through a wrapper named systemctl on PATH.
  FAKE_SYSTEMCTL_LOG    each call's arguments are appended here, one line per call
  FAKE_SYSTEMCTL_STATE  a directory for the pid of the service it started
  FAKE_SYSTEMCTL_MODE   "unreachable": every call fails as with no user manager
The unit is read from $XDG_CONFIG_HOME/systemd/user/zarv.service (or ~/.config/...): its
ExecStart, Environment= and StandardOutput=append: lines are honoured.
"""
import os
import signal
import subprocess
import sys
import time

args = sys.argv[1:]
with open(os.environ["FAKE_SYSTEMCTL_LOG"], "a") as f:
    f.write(" ".join(args) + "\n")

if os.environ.get("FAKE_SYSTEMCTL_MODE") == "unreachable":
    sys.stderr.write("Failed to connect to bus: No medium found\n\nmore\n")
    sys.exit(1)
if not args or args[0] != "--user":
    sys.exit(2)
verb = args[1] if len(args) > 1 else ""
pid_file = os.path.join(os.environ["FAKE_SYSTEMCTL_STATE"], "service.pid")


def unit_path():
    cfg = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.environ["HOME"], ".config")
    return os.path.join(cfg, "systemd/user/zarv.service")


def words(value, dollars):
    """Splits a unit setting into words, undoing the quoting and specifier escapes."""
    out, cur, i, quoted, started = [], "", 0, False, False
    while i < len(value):
        c = value[i]
        if c == "%" and value[i + 1:i + 2] == "%":
            cur += "%"; i += 2; started = True; continue
        if dollars and c == "$" and value[i + 1:i + 2] == "$":
            cur += "$"; i += 2; started = True; continue
        if quoted and c == "\\":
            cur += value[i + 1]; i += 2; continue
        if c == '"':
            quoted = not quoted; started = True; i += 1; continue
        if c == " " and not quoted:
            if started:
                out.append(cur)
            cur, started = "", False
            i += 1
            continue
        cur += c; started = True; i += 1
    if started:
        out.append(cur)
    return out


def running():
    try:
        pid = int(open(pid_file).read())
        os.kill(pid, 0)
        with open("/proc/%d/stat" % pid) as f:
            if f.read().split(") ")[1].startswith("Z"):
                return None
        return pid
    except (OSError, ValueError, IndexError):
        return None


def start():
    if running():
        return 0
    exec_start, env, log = None, dict(os.environ), None
    for line in open(unit_path()).read().splitlines():
        key, _, value = line.partition("=")
        if key == "ExecStart":
            exec_start = words(value, True)
        elif key == "Environment":
            k, _, v = words(value, False)[0].partition("=")
            env[k] = v
        elif key == "StandardOutput":
            log = value[len("append:"):].replace("%%", "%")
    out = open(log, "ab")
    p = subprocess.Popen(exec_start, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                         start_new_session=True)
    with open(pid_file, "w") as f:
        f.write(str(p.pid))
    return 0


def stop():
    pid = running()
    if pid:
        os.kill(pid, signal.SIGTERM)
        for _ in range(200):
            if not running():
                break
            time.sleep(0.05)
    return 0


if verb in ("show-environment", "daemon-reload", "enable"):
    sys.exit(0)
if verb == "start":
    sys.exit(start())
if verb == "stop":
    sys.exit(stop())
if verb == "restart":
    stop()
    sys.exit(start())
if verb == "disable":
    if "--now" in args:
        stop()
    sys.exit(0)
sys.stderr.write("fake systemctl: unknown verb %s\n" % verb)
sys.exit(1)
