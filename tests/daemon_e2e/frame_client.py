"""A daemon client written from the wire format alone: each frame is a 4-byte big-endian
length L (kind byte plus body), a kind byte (0 JSON, 1 data) and the body; a data body
starts with the 8-byte big-endian log position of its first byte."""
import json
import socket
import struct
import time


class Closed(Exception):
    pass


class FrameClient:
    def __init__(self, path, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send_json(self, obj):
        body = json.dumps(obj, separators=(",", ":")).encode()
        self.sock.sendall(struct.pack(">IB", len(body) + 1, 0) + body)

    def send_data(self, data, position=0):
        self.sock.sendall(struct.pack(">IBQ", len(data) + 9, 1, position) + data)

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame in time")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                raise Closed()
            if not chunk:
                raise Closed()
            self.buf += chunk

    def recv(self, timeout=10.0):
        """("json", object) or ("data", position, bytes); Closed at end of stream."""
        deadline = time.monotonic() + timeout
        self._fill(4, deadline)
        (length,) = struct.unpack(">I", self.buf[:4])
        self._fill(4 + length, deadline)
        body = self.buf[4 : 4 + length]
        self.buf = self.buf[4 + length :]
        if body[0] == 0:
            return ("json", json.loads(body[1:]))
        (pos,) = struct.unpack(">Q", body[1:9])
        return ("data", pos, body[9:])

    def recv_json(self, timeout=10.0, skip_data=True):
        """The next JSON message (data frames are skipped)."""
        deadline = time.monotonic() + timeout
        while True:
            f = self.recv(max(0.01, deadline - time.monotonic()))
            if f[0] == "json":
                return f[1]
            if not skip_data:
                raise AssertionError("unexpected data frame")

    def hello(self, client="e2e"):
        self.send_json({"type": "hello", "proto": 1, "client": client})
        return self.recv_json()

    def request(self, obj, timeout=10.0):
        self.send_json(obj)
        return self.recv_json(timeout)

    def is_closed(self, timeout=5.0):
        """True when the daemon closes the connection (without sending anything) in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            if not chunk:
                return self.buf == b""
            self.buf += chunk
        return False
