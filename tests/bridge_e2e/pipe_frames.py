"""Frames over a process's standard input and output, written from the wire format alone: a
4-byte big-endian length L (kind byte plus body), a kind byte (0 JSON, 1 data) and the body; a
data body starts with the 8-byte big-endian log position of its first byte."""
import json
import os
import select
import struct
import subprocess
import time


class Closed(Exception):
    pass


def end_piped(proc):
    """Ends a process at the other end of the pipes: its input closed, then killed if it has not
    left within 10 s; every pipe closed."""
    if proc.poll() is None:
        try:
            proc.stdin.close()
        except OSError:
            pass
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for f in (proc.stdin, proc.stdout, proc.stderr):
        try:
            f.close()
        except OSError:
            pass


class PipeFrames:
    def __init__(self, write_file, read_file):
        self.w = write_file
        self.fd = read_file.fileno()
        self.buf = b""

    def raw(self, data):
        self.w.write(data)
        self.w.flush()

    def send_json(self, obj):
        body = json.dumps(obj, separators=(",", ":")).encode()
        self.raw(struct.pack(">IB", len(body) + 1, 0) + body)

    def send_data(self, data, position=0):
        self.raw(struct.pack(">IBQ", len(data) + 9, 1, position) + data)

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame in time")
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.fd, 65536)
            if not chunk:
                raise Closed()
            self.buf += chunk

    def recv(self, timeout=10.0):
        """("json", object) or ("data", position, bytes); Closed at the end of the output."""
        deadline = time.monotonic() + timeout
        self._fill(4, deadline)
        (length,) = struct.unpack(">I", self.buf[:4])
        self._fill(4 + length, deadline)
        body = self.buf[4:4 + length]
        self.buf = self.buf[4 + length:]
        if body[0] == 0:
            return ("json", json.loads(body[1:]))
        (pos,) = struct.unpack(">Q", body[1:9])
        return ("data", pos, body[9:])

    def recv_json(self, timeout=10.0, skip=("port_state",)):
        """The next JSON message; data frames and the events named in `skip` are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            f = self.recv(max(0.01, deadline - time.monotonic()))
            if f[0] == "json" and f[1].get("type") not in skip:
                return f[1]

    def request(self, obj, timeout=10.0):
        self.send_json(obj)
        return self.recv_json(timeout)

    def console_until(self, needle, timeout=10.0):
        """Console bytes until `needle` has been seen; JSON frames in between are kept aside."""
        deadline = time.monotonic() + timeout
        seen = b""
        while needle not in seen:
            f = self.recv(max(0.01, deadline - time.monotonic()))
            if f[0] == "data":
                seen += f[2]
        return seen

    def quiet_for(self, seconds, needle):
        """True when no console bytes holding `needle` arrive for `seconds`."""
        deadline = time.monotonic() + seconds
        seen = b""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return needle not in seen
            try:
                f = self.recv(left)
            except TimeoutError:
                return needle not in seen
            if f[0] == "data":
                seen += f[2]

    def closed_within(self, seconds):
        """True when the output ends within `seconds` (frames before the end are skipped)."""
        deadline = time.monotonic() + seconds
        try:
            while True:
                self.recv(max(0.01, deadline - time.monotonic()))
        except Closed:
            return True
        except TimeoutError:
            return False
