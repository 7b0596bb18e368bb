"""The simulated board (tools/board_sim.py) on a fake USB tree."""
import os
import subprocess
import sys

TOOLS = os.environ.get("ZARV_TOOLS", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools"))

# The adapter the suites' boards sit behind, and the config that opens it.
BOARD = dict(name="ttyUSB0", vid="0403", pid="6001", serial="ZB1", product="FT232R USB UART")


def fake_usb(*args):
    """A fake_usb.py command (`init ROOT`, `plug ROOT --name ...`), run in this process: the same
    code as the tool, without starting an interpreter for it."""
    import fake_usb as tool  # tools/ is on the path beside this package
    tool.main([str(a) for a in args])


def stop_process(proc, timeout=10):
    """SIGTERM, then SIGKILL if it has not left within `timeout` s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Board:
    """One board_sim.py process. Options are its command-line options by name (line_delay=0 is
    --line-delay 0; silent=True is --silent). The board's defaults for tests: the adapter BOARD,
    fast ticks and no delay between lines. `pty` is the pseudo-terminal it plays on."""

    def __init__(self, fake_root, **options):
        opts = dict(BOARD, tick=0.05, line_delay=0)
        opts.update(options)
        args = [sys.executable, os.path.join(TOOLS, "board_sim.py"), "--fake-root", str(fake_root)]
        for key, value in opts.items():
            if value is None or value is False:
                continue
            args.append("--" + key.replace("_", "-"))
            if value is not True:
                args.append(str(value))
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PTY "):
            self.stop()
            raise AssertionError("the simulated board didn't start: %r" % line)
        self.pty = line.split()[1]

    def stop(self):
        stop_process(self.proc)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
