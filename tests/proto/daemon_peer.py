#!/usr/bin/env python3
"""Plays the daemon's side of a short conversation on an inherited socket, from the wire
format alone: 4-byte big-endian length, kind byte (0 JSON, 1 data), body; a data body starts
with the 8-byte big-endian log position.

  daemon_peer.py FD
Exits 0 when the client said what a client should, else prints why and exits 1.
"""
import json, os, socket, struct, sys

sock = socket.socket(fileno=int(sys.argv[1]))
sock.settimeout(20)  # never outlive a test that gave up

def read_exact(n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("client closed")
        buf += chunk
    return buf

def read_request():
    (length,) = struct.unpack(">I", read_exact(4))
    body = read_exact(length)
    if body[0] != 0:
        fail("expected a JSON frame")
    return json.loads(body[1:].decode("utf-8"))

def send_json(obj):
    body = json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    sock.sendall(struct.pack(">IB", len(body) + 1, 0) + body)

def send_data(pos, data):
    sock.sendall(struct.pack(">IBQ", len(data) + 9, 1, pos) + data)

def fail(why):
    print(why)
    sys.exit(1)

hello = read_request()
if hello != {"type": "hello", "proto": 1, "client": "proto-test"}:
    fail("bad hello: %r" % hello)
send_json({"type": "welcome", "proto": 1, "version": "1.1.2", "pid": os.getpid()})

attach = read_request()
want = {"type": "attach", "port": "board", "from": {"kind": "tail_lines", "value": 50}, "read_only": False}
if attach != want:
    fail("bad attach: %r" % attach)
port = {"name": "board", "configured": True, "state": {"state": "open"}, "node": "/dev/ttyUSB0",
        "identity": "A1", "baud": 115200, "clients": 1, "head": 11, "context": "linux",
        "mode": {"kind": "shared"}, "frozen": False, "lent": False}
send_json({"type": "attached", "port": port, "from": 0, "head": 11})
send_data(0, b"login: ")
send_data(7, b"\xffok\r\n")

exe = read_request()
if exe != {"type": "exec", "port": "board", "command": "uname -a", "timeout_ms": 5000, "max_bytes": 4096,
           "exit_code": True}:
    fail("bad exec: %r" % exe)
send_json({"context": "linux", "type": "txn", "port": "board", "status": "done", "output": "Linux board\n",
           "exit_code": 0, "elapsed_ms": 42})
sock.close()
