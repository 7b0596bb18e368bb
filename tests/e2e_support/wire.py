"""The daemon's frames written from the wire format alone: each frame is a 4-byte big-endian
length L (kind byte plus body), a kind byte (0 JSON, 1 data) and the body; a data body starts
with the 8-byte big-endian log position of its first byte. One reader, two transports: a Unix
socket (`FrameClient`) and a process's standard input and output (`PipeFrames`)."""
import json
import os
import select
import socket
import struct
import subprocess
import time


class Closed(Exception):
    pass


class Frames:
    """Frame encoding and decoding over a transport that supplies `_write(bytes)` and
    `_chunk(seconds)` (some bytes, b"" at the end, TimeoutError when none came in time)."""

    # JSON messages that recv_json passes over unless asked for.
    SKIP = ()

    def __init__(self):
        self.buf = b""

    def raw(self, data):
        self._write(data)

    def send_json(self, obj):
        body = json.dumps(obj, separators=(",", ":")).encode()
        self._write(struct.pack(">IB", len(body) + 1, 0) + body)

    def send_data(self, data, position=0):
        self._write(struct.pack(">IBQ", len(data) + 9, 1, position) + data)

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame in time")
            try:
                chunk = self._chunk(left)
            except ConnectionResetError:
                raise Closed()
            if not chunk:
                raise Closed()
            self.buf += chunk

    def recv(self, timeout=10.0):
        """("json", object) or ("data", position, bytes); Closed at the end of the stream."""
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

    def recv_json(self, timeout=10.0, skip_data=True, skip=None):
        """The next JSON message; data frames (unless skip_data is false: then one is an error)
        and the events named in `skip` are passed over."""
        skip = self.SKIP if skip is None else skip
        deadline = time.monotonic() + timeout
        while True:
            f = self.recv(max(0.01, deadline - time.monotonic()))
            if f[0] == "json":
                if f[1].get("type") not in skip:
                    return f[1]
            elif not skip_data:
                raise AssertionError("unexpected data frame")

    def hello(self, client="e2e"):
        self.send_json({"type": "hello", "proto": 1, "client": client})
        return self.recv_json()

    def request(self, obj, timeout=10.0):
        self.send_json(obj)
        return self.recv_json(timeout)

    def console_until(self, needle, timeout=10.0):
        """Console bytes until `needle` has been seen; JSON frames in between are dropped."""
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
        """True when the stream ends within `seconds` (frames before the end are skipped)."""
        deadline = time.monotonic() + seconds
        try:
            while True:
                self.recv(max(0.01, deadline - time.monotonic()))
        except Closed:
            return True
        except TimeoutError:
            return False

    def is_closed(self, timeout=5.0):
        """True when the peer closes the stream (without sending anything) in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = self._chunk(max(0.01, deadline - time.monotonic()))
            except TimeoutError:
                return False
            except ConnectionResetError:
                return True
            if not chunk:
                return self.buf == b""
            self.buf += chunk
        return False


class FrameClient(Frames):
    """Frames over a connection to one of the daemon's Unix sockets."""

    def __init__(self, path, timeout=10.0):
        super().__init__()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _write(self, data):
        self.sock.sendall(data)

    def _chunk(self, seconds):
        self.sock.settimeout(seconds)
        return self.sock.recv(65536)  # socket.timeout is TimeoutError


def waiting_tickets(home):
    """The approval tickets waiting now, as a person's connection to the daemon of `home` sees them."""
    c = FrameClient(os.path.join(home, "run/human/human.sock"))
    try:
        c.hello("probe")
        return c.request({"type": "approvals"})["tickets"]
    finally:
        c.close()


class PipeFrames(Frames):
    """Frames over a process's standard input and output (a bridge or an ssh session)."""

    SKIP = ("port_state",)

    def __init__(self, write_file, read_file):
        super().__init__()
        self.w = write_file
        self.fd = read_file.fileno()

    def _write(self, data):
        self.w.write(data)
        self.w.flush()

    def _chunk(self, seconds):
        ready, _, _ = select.select([self.fd], [], [], seconds)
        if not ready:
            raise TimeoutError("nothing to read in time")
        return os.read(self.fd, 65536)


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
