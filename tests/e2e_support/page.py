"""What a test reads from the web console's WebSocket, as the page would."""

import json
import time

import websocket


def next_message(w, want=None, timeout=10):
    """The next text message of `w` as JSON, of type `want` when given (others and binary
    console output are passed over); None when none came within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        op, data = w.recv_data()
        if op == websocket.ABNF.OPCODE_TEXT:
            m = json.loads(data)
            if want is None or m["type"] == want:
                return m
    return None
