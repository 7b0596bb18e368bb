"""What the end-to-end suites share: a state home on a fake USB tree, the simulated board, the
daemon, frame clients over a socket or a pipe, `zarv mcp` and console processes, and waiting.
Each fixture ends what it started, also when a case fails: as a context manager, or through
the case's cleanups (DaemonCase, McpCase).

The suites find this package, and tools/ beside it, through PYTHONPATH, which their CTest
registration sets; by hand: PYTHONPATH=tests:tools python3 tests/zarv/ls/ls_e2e.py Class.test_y
"""
from .board import BOARD, TOOLS, Board, fake_usb, stop_process
from .case import DaemonCase
from .daemon import AGENTS, CONFIG, ORDINARY_USER, SPARE, ZARV, Daemon, Home, as_user
from .waiting import START_TIMEOUT, connectable, wait_for
from .wire import Closed, FrameClient, PipeFrames, end_piped, waiting_tickets

__all__ = ["AGENTS", "BOARD", "CONFIG", "ORDINARY_USER", "SPARE", "START_TIMEOUT", "TOOLS", "ZARV", "Board", "Closed",
           "Daemon", "DaemonCase", "FrameClient", "Home", "PipeFrames", "as_user", "connectable", "end_piped",
           "fake_usb", "stop_process", "wait_for", "waiting_tickets"]
