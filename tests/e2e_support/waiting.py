"""Waiting for a condition with short polls and a bound, never a fixed sleep."""
import os
import socket
import time

# How long a daemon may take to come up: a sanitized build on a loaded machine can take many
# seconds; a healthy one is ready in well under one. ZARV_E2E_START_TIMEOUT overrides it.
START_TIMEOUT = float(os.environ.get("ZARV_E2E_START_TIMEOUT", "60"))


def wait_for(pred, timeout, step=0.05):
    """The first true value of pred() within `timeout` seconds, else its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def connectable(path):
    """True when something accepts connections on the Unix socket at `path` (the connection is
    closed again at once, before saying anything)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()
