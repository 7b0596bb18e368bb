#!/usr/bin/env python3
"""What the program says when something is off, run as the built program: mistyped commands,
`--json` failures, `remote token --expires`, `reset` without a sequence, `audit`'s warnings,
configuration files that are no regular file or do not fit, and the doctor's remote-access and
agent lines.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools /usr/bin/python3 cli_texts_e2e.py CliTextsE2E.test_name
"""
import json
import os
import socket
import subprocess
import unittest

from e2e_support import AGENTS, CONFIG, ZARV, FrameClient, Home, wait_for
from e2e_support.mcp import McpCase


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CliTextsE2E(McpCase):
    def zarv(self, *args, env=None):
        """`zarv ARGS` with standard input from /dev/null: (status, stdout, stderr)."""
        e = dict(self.env)
        e.update(env or {})
        r = subprocess.run([ZARV, *args], env=e, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_words_and_arguments_refused_before_anything_runs(self):
        self.state.write_config(CONFIG)
        config = os.path.join(self.home, "config.toml")
        tokens = os.path.join(self.home, "tokens.json")
        cases = [
            # A mistyped word: a suggestion only when it is near, and only one that runs.
            (["xyzzy"], "`xyzzy` is neither a command nor a port (see `zarv --help`)"),
            (["ttyUSB9"], "`ttyUSB9` is neither a command nor a port (see `zarv --help`)"),
            (["bord"], "`bord` is neither a command nor a port — did you mean `zarv board`? (see `zarv --help`)"),
            (["bord", "--ro"], "unknown command `bord --ro` — did you mean `zarv attach board --ro`? (see `zarv --help`)"),
            (["stauts", "now"], "unknown command `stauts now` (see `zarv --help`)"),
            (["tial", "board"], "unknown command `tial board` — did you mean `zarv tail board`? (see `zarv --help`)"),
            # Token lifetimes: ahead of now, at least a second, without a sign.
            (["remote", "token", "t", "--role", "viewer", "--expires", "0s"],
             "--expires must be at least 1s: `0s` makes a token that never works"),
            (["remote", "token", "t", "--role", "viewer", "--expires", "-5m"],
             "--expires takes a duration like 7d or 12h, without a sign: `-5m`"),
            (["remote", "token", "t", "--role", "viewer", "--expires", "0"],
             "--expires takes a duration like 7d or 12h, not `0`"),
            # A port without the sequence asked for: said before anything is sent.
            (["reset", "board"], "board has no reset sequence: set `reset = …` under [ports.board] in %s" % config),
            (["reset", "board", "--bootloader", "--json"],
             "board has no bootloader sequence: set `bootloader = …` under [ports.board] in %s" % config),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                status, out, err = self.zarv(*args)
                if "--json" in args:
                    self.assertEqual((status, out, err), (2, json.dumps({"error": said}, ensure_ascii=False,
                                                                         separators=(",", ":")) + "\n", ""))
                else:
                    self.assertEqual((status, out, err), (2, "", "zarv: %s\n" % said))
        self.assertFalse(os.path.exists(tokens))  # no token was made
        self.assertFalse(os.path.exists(os.path.join(self.home, "run")))  # nothing was started

        # `audit`'s output is the audit alone; what it says about the journal's files goes to stderr.
        port = os.path.join(self.home, "ports/board")
        os.makedirs(port)
        open(os.path.join(port, "events.jsonl"), "w").close()
        os.mkfifo(os.path.join(port, "events-1.jsonl"))
        status, out, err = self.zarv("audit", "board")
        self.assertEqual((status, out), (0, ""))
        self.assertIn("skipping %s/events-1.jsonl: named like a recording file, but not a regular file" % port, err)

    def test_configuration_files_are_named_for_what_they_are(self):
        config = os.path.join(self.home, "config.toml")
        real = os.path.join(self.tmp, "real.toml")
        with open(real, "w") as f:
            f.write(CONFIG)

        def doctor_config():
            status, out, err = self.zarv("doctor", "--json")
            rows = [c for c in json.loads(out) if c["section"].startswith("config")]
            return rows[0]["text"]

        os.makedirs(self.home)
        os.symlink(real, config)
        self.assertEqual(doctor_config(), "doesn't load: the configuration file %s is a symbolic link; it must be a "
                                          "regular file" % config)
        os.unlink(config)
        os.mkfifo(config)
        self.assertEqual(doctor_config(), "doesn't load: the configuration file %s is a FIFO; it must be a regular "
                                          "file" % config)
        os.unlink(config)
        # A document that parses but does not fit, and one that is no TOML at all.
        self.state.write_config("[defaults]\nbaud = true\n")
        self.assertTrue(doctor_config().startswith("doesn't load: %s: invalid configuration at line 2, column 8\n"
                                                   % config), doctor_config())
        self.state.write_config("[defaults\n")
        self.assertTrue(doctor_config().startswith("doesn't load: %s: TOML parse error at line 1, column "
                                                   % config), doctor_config())

    def test_with_a_daemon_json_failures_and_the_doctor(self):
        web = free_port()
        self.start(CONFIG + AGENTS + "\n[remote]\nhttp_port = %d\n" % web)
        self.assertTrue(wait_for(lambda: "http listening" in self.daemon.log(), 20), self.daemon.log())
        # Under --json every failure is one line of one shape: the daemon's and the program's own.
        for args in (["tail", "nope", "--json"], ["skill", "nope", "--json"],
                     ["skill", "board", "--propose", os.path.join(self.tmp, "missing.md"), "--json"]):
            with self.subTest(args=args):
                status, out, err = self.zarv(*args, env={"ZARV_AGENT": "t"})
                self.assertEqual((status, err), (2, ""))
                self.assertEqual(out.count("\n"), 1, out)
                self.assertEqual(list(json.loads(out)), ["error"], out)

        def remote_rows():
            status, out, err = self.zarv("doctor", "--json")
            return [(c["level"], c["text"]) for c in json.loads(out) if c["section"] == "remote access"]

        self.assertIn(("ok", "web terminal + MCP on http://127.0.0.1:%d" % web), remote_rows())
        # Switched off: nothing listens on purpose, and a restart would change nothing.
        h = FrameClient(self.state.human)
        self.addCleanup(h.close)
        h.hello("e2e")
        self.assertEqual(h.request({"type": "switch_remote", "on": False}, timeout=60)["type"], "remote")
        rows = remote_rows()
        self.assertIn(("note", "switched OFF (`zarv remote on`)"), rows)
        self.assertIn(("note", "web terminal + MCP (http_port = %d) closed while remote access is off" % web), rows)
        self.assertEqual([r for r in rows if r[0] == "warn"], [], rows)


if __name__ == "__main__":
    unittest.main()
