#!/usr/bin/env python3
"""A stand-in daemon on a Unix socket, for the client's greeting and identity checks.

  fake_daemon.py SOCKET MODE [RECORD]

Answers each connection's first frame according to MODE:
  welcome      a proper welcome with this process's id; then `status` and `reload` answered
  proto2       a welcome speaking protocol 2
  pid0         a welcome with process id 0
  otherpid     a welcome with a process id that is not this process's
  error        an error reply "go away"
  ok           an ok reply (not a greeting)
  silent       reads and never answers
  close        reads the hello and closes without answering
  data-first   a data frame, then a proper welcome
With RECORD, the number of bytes each connection sent is appended there, one line each.
SIGTERM ends it (its socket file stays, as a dead daemon's would).

Playing a daemon whose shutdown takes long (ports slow to close):
  FAKE_DAEMON_LOCK    a lock file it holds (flock LOCK_EX) until it ends, as a daemon's lock
  FAKE_DAEMON_LINGER  seconds it takes to end after SIGTERM, with its socket no longer answering
"""
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

path, mode = sys.argv[1], sys.argv[2]
record = sys.argv[3] if len(sys.argv) > 3 else None


def frame(obj):
    body = b"\0" + json.dumps(obj).encode()
    return struct.pack(">I", len(body)) + body


def read_frame(conn, got):
    head = b""
    while len(head) < 4:
        b = conn.recv(4 - len(head))
        if not b:
            return None
        head += b
        got[0] += len(b)
    n = struct.unpack(">I", head)[0]
    body = b""
    while len(body) < n:
        b = conn.recv(n - len(body))
        if not b:
            return None
        body += b
        got[0] += len(b)
    return json.loads(body[1:])


def serve(conn):
    got = [0]
    try:
        if mode == "silent":
            while conn.recv(4096):
                pass
            return
        hello = read_frame(conn, got)
        if hello is None or mode == "close":
            return
        pid = os.getpid()
        if mode == "data-first":
            data = b"\1" + struct.pack(">Q", 0) + b"console"
            conn.sendall(struct.pack(">I", len(data)) + data)
        answers = {
            "proto2": {"type": "welcome", "proto": 2, "version": "9", "pid": pid},
            "pid0": {"type": "welcome", "proto": 1, "version": "9", "pid": 0},
            "otherpid": {"type": "welcome", "proto": 1, "version": "9", "pid": pid + 100000},
            "error": {"type": "error", "message": "go away"},
            "ok": {"type": "ok"},
        }
        conn.sendall(frame(answers.get(mode, {"type": "welcome", "proto": 1, "version": "9", "pid": pid})))
        while True:
            req = read_frame(conn, got)
            if req is None:
                return
            if req.get("type") == "status":
                conn.sendall(frame({"type": "status", "version": "9", "pid": pid, "started": 0, "ports": 1}))
            else:
                conn.sendall(frame({"type": "ok"}))
    except OSError:
        pass
    finally:
        conn.close()
        if record:
            with open(record, "a") as f:
                f.write("%d\n" % got[0])


class Stop(Exception):
    pass


def stop(*_):
    raise Stop()


lock = os.environ.get("FAKE_DAEMON_LOCK")
if lock:
    import fcntl
    lock_fd = os.open(lock, os.O_WRONLY | os.O_CREAT, 0o600)
    fcntl.flock(lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
linger = float(os.environ.get("FAKE_DAEMON_LINGER", "0"))
signal.signal(signal.SIGTERM, stop)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen(16)
print("ready", flush=True)
try:
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
except Stop:
    s.close()
    if linger:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        time.sleep(linger)
    os._exit(0)
