#!/usr/bin/env python3
"""Reloads against the network listeners of the real `zarv daemon run`: a web console
(python3-websocket), an HTTP MCP session and an RFC 2217 client (pyserial) stay connected
through configuration edits that leave their own settings alone, an owner's edit over /ws gets
its answer, and a listener whose own setting changed is restarted.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools reload_e2e.py ReloadE2E.test_name
"""
import hashlib
import http.client
import json
import os
import socket
import subprocess
import time
import unittest

import serial
import websocket

from e2e_support import CONFIG, SPARE, ZARV, DaemonCase, wait_for
from e2e_support.page import next_message

OWNER = "a" * 64
AGENT = "c" * 64


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


def entry(name, role, token):
    return {"name": name, "role": role, "hash": hashlib.sha256(token.encode()).hexdigest(),
            "ports": None, "expires": None, "created": 1}


class ReloadE2E(DaemonCase):
    def setUp(self):
        super().setUp()
        self.web = free_port()
        self.rfc = free_port()

    def remote_table(self, web=None, rfc=None):
        return "\n[remote]\nhttp_port = %d\nrfc2217 = { board = %d }\n" % (web or self.web, rfc or self.rfc)

    def start(self):
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "tokens.json"), "w") as f:
            json.dump([entry("alice", "owner", OWNER), entry("ci", "agent", AGENT)], f)
        self.start_board(start="shell")
        self.write_config(CONFIG + self.remote_table())
        d = self.start_daemon()
        self.assertTrue(wait_for(lambda: "http listening" in d.log() and "rfc2217 listening" in d.log(), 10),
                        d.log())
        return d

    # --- the three kinds of remote connection --------------------------------------------

    def console(self, port=None):
        w = websocket.create_connection("ws://127.0.0.1:%d/ws" % (port or self.web),
                                        header=["Cookie: zarv_token=%s" % OWNER], suppress_origin=True, timeout=10)
        self.addCleanup(w.close)
        self.assertEqual(self.recv_json(w)["type"], "welcome")
        return w

    def recv_json(self, w, want=None, timeout=20):
        m = next_message(w, want, timeout)
        if m is None:
            self.fail("no %s message" % want)
        return m

    def page_request(self, w, request):
        """A request of the web console and its answer (an `ok` or an `error`)."""
        w.send(json.dumps(request))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            m = self.recv_json(w, timeout=30)
            if m["type"] in ("ok", "error", "ports"):
                return m
        self.fail("no answer to %s" % request)

    def mcp(self, message, session=None, port=None):
        headers = {"Authorization": "Bearer " + AGENT, "Content-Type": "application/json",
                   "Accept": "application/json, text/event-stream"}
        if session:
            headers["Mcp-Session-Id"] = session
        c = http.client.HTTPConnection("127.0.0.1", port or self.web, timeout=10)
        try:
            c.request("POST", "/mcp", body=json.dumps(message), headers=headers)
            r = c.getresponse()
            return r.status, r.getheader("Mcp-Session-Id"), r.read()
        finally:
            c.close()

    def mcp_session(self, port=None):
        status, session, body = self.mcp({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "e2e", "version": "1"}}},
            port=port)
        self.assertEqual(status, 200, body)
        self.mcp({"jsonrpc": "2.0", "method": "notifications/initialized"}, session, port)
        return session

    def mcp_ports(self, session, port=None):
        status, _, body = self.mcp({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                                    "params": {"name": "ports", "arguments": {}}}, session, port)
        return status, body

    def serial_client(self, port=None):
        s = serial.serial_for_url("rfc2217://127.0.0.1:%d" % (port or self.rfc), timeout=1)
        self.addCleanup(s.close)
        return s

    def shell_answers(self, s, word):
        """Whether the board's shell, typed at through `s`, answers `echo word-$?`."""
        s.write(b"echo %s-$?\r" % word.encode())
        got = b""
        deadline = time.monotonic() + 15
        while b"%s-0" % word.encode() not in got and time.monotonic() < deadline:
            got += s.read(64)
        return b"%s-0" % word.encode() in got

    def page_serves(self, port=None):
        c = http.client.HTTPConnection("127.0.0.1", port or self.web, timeout=10)
        try:
            c.request("GET", "/", headers={"Cookie": "zarv_token=" + OWNER})
            r = c.getresponse()
            r.read()
            return r.status
        finally:
            c.close()

    def assert_stops_cleanly(self, d):
        """The daemon ends on SIGTERM with status 0 and without a sanitizer's report."""
        status = d.stop()
        log = d.log()
        self.assertEqual(status, 0, log[-4000:])
        for bad in ["AddressSanitizer", "LeakSanitizer", "runtime error:", "internal error"]:
            self.assertNotIn(bad, log)

    def reload_lines(self, d):
        return [line for line in d.log().splitlines() if "config reloaded" in line]

    # --- tests ---------------------------------------------------------------------------

    def test_local_edits_keep_every_remote_connection(self):
        d = self.start()
        s = self.serial_client()
        self.assertTrue(self.shell_answers(s, "before"))
        w = self.console()
        session = self.mcp_session()
        c = self.client()

        # Each edit from the local console changes something other than `[remote]`.
        edits = [
            {"type": "set_agent", "name": "bot", "trust": "trusted", "ports": ["board"]},
            {"type": "set_policy", "port": None, "policy": {"default": "ask", "allow": [], "ask": [], "deny": []}},
            {"type": "reload"},
        ]
        for n, edit in enumerate(edits):
            with self.subTest(edit=edit["type"]):
                self.assertEqual(c.request(edit), {"type": "ok"})
                self.assertTrue(self.shell_answers(s, "kept%d" % n))
                self.assertEqual(self.page_request(w, {"type": "ports"})["type"], "ports")
                status, body = self.mcp_ports(session)
                self.assertEqual(status, 200, body)
                self.assertIn("board", body.decode())
        self.assertEqual(d.log().count("http listening"), 1, d.log())
        self.assertEqual(d.log().count("rfc2217 listening"), 1, d.log())
        # What each reload did is said: the table that changed and the new settings, then nothing.
        lines = self.reload_lines(d)
        self.assertEqual(len(lines), 3, d.log())
        self.assertIn("config reloaded: tables changed: agents; new settings for board", lines[0])
        self.assertIn("config reloaded: tables changed: policy; new settings for board", lines[1])
        self.assertIn("config reloaded: nothing changed", lines[2])
        self.assert_stops_cleanly(d)

    def test_an_owners_edits_over_the_web_console_are_answered(self):
        d = self.start()
        s = self.serial_client()
        w = self.console()
        requests = [
            {"type": "reload"},
            {"type": "set_policy", "port": None, "policy": {"default": "ask", "allow": [], "ask": [], "deny": []}},
            {"type": "set_agent", "name": "bot", "trust": "trusted", "ports": ["board"]},
        ]
        for n, request in enumerate(requests):
            with self.subTest(request=request["type"]):
                self.assertEqual(self.page_request(w, request), {"type": "ok"})
                # Everything still serves: this console, a new one, the page, /mcp, RFC 2217.
                self.assertEqual(self.page_request(w, {"type": "ports"})["type"], "ports")
                self.console().close()
                self.assertEqual(self.page_serves(), 200)
                status, body = self.mcp_ports(self.mcp_session())
                self.assertEqual(status, 200, body)
                self.assertTrue(self.shell_answers(s, "web%d" % n))
        self.assertEqual(len(self.reload_lines(d)), 3, d.log())

    def test_a_listener_whose_setting_changed_is_restarted(self):
        d = self.start()
        s = self.serial_client()
        self.assertTrue(self.shell_answers(s, "first"))
        w = self.console()
        session = self.mcp_session()
        c = self.client()

        # A new RFC 2217 port: its client is dropped and the port lent again at the new one;
        # the web console is untouched.
        moved = free_port()
        self.write_config(CONFIG + self.remote_table(rfc=moved))
        self.assertEqual(c.request({"type": "reload"}), {"type": "ok"})
        self.assertTrue(wait_for(lambda: not s._thread.is_alive(), 10))  # the server closed it
        self.assertFalse(accepts(self.rfc))
        self.assertTrue(self.shell_answers(self.serial_client(moved), "moved"))
        self.assertEqual(self.page_request(w, {"type": "ports"})["type"], "ports")
        self.assertEqual(self.mcp_ports(session)[0], 200)
        self.assertIn("config reloaded: tables changed: remote; listeners restarted: rfc2217:board",
                      self.reload_lines(d)[-1])

        # A new web port: the old one's console ends, the new port serves the page.
        web = free_port()
        self.write_config(CONFIG + self.remote_table(web=web, rfc=moved))
        self.assertEqual(c.request({"type": "reload"}), {"type": "ok"})
        w.settimeout(10)
        with self.assertRaises((websocket.WebSocketConnectionClosedException, ConnectionError, OSError)):
            while True:
                if w.recv_data()[0] == websocket.ABNF.OPCODE_CLOSE:
                    raise ConnectionError("closed")
        self.assertFalse(accepts(self.web))
        self.assertEqual(self.page_serves(web), 200)
        self.console(web).close()
        self.assertIn("config reloaded: tables changed: remote; listeners restarted: http",
                      self.reload_lines(d)[-1])
        self.assertIn("http stopped addr=127.0.0.1:%d" % self.web, d.log())

    def test_a_web_reload_that_moves_the_web_port_completes(self):
        # The owner's console runs on the very listener its reload replaces: the console ends
        # with it, and the reload still brings up every listener.
        d = self.start()
        w = self.console()
        web, rfc = free_port(), free_port()
        self.write_config(CONFIG + self.remote_table(web=web, rfc=rfc))
        w.send(json.dumps({"type": "reload"}))
        self.assertTrue(wait_for(lambda: self.reload_lines(d), 20), d.log())
        self.assertIn("config reloaded: tables changed: remote; listeners restarted: http, rfc2217:board",
                      self.reload_lines(d)[0])
        self.assertEqual(self.page_serves(web), 200)
        self.assertEqual(self.mcp_ports(self.mcp_session(web), web)[0], 200)
        self.assertTrue(self.shell_answers(self.serial_client(rfc), "after"))
        self.assertFalse(accepts(self.web))
        self.assertFalse(accepts(self.rfc))
        self.assert_stops_cleanly(d)

    def test_a_file_whose_listeners_cannot_all_bind_is_refused_and_changes_nothing(self):
        d = self.start()
        s = self.serial_client()
        self.assertTrue(self.shell_answers(s, "before"))
        # Both ports on the RFC 2217 port the board listens on now.
        text = CONFIG + SPARE + "\n[remote]\nhttp_port = %d\nrfc2217 = { board = %d, spare = %d }\n" % (
            self.web, self.rfc, self.rfc)
        self.write_config(text)
        lines = text.split("\n")
        line = next(n for n, t in enumerate(lines, 1) if t.startswith("rfc2217 = "))
        column = lines[line - 1].rindex(str(self.rfc)) + 1
        place = "invalid configuration at line %d, column %d" % (line, column)
        config = os.path.join(self.home, "config.toml")
        for command in ("reload", "restart"):
            with self.subTest(command=command):
                r = subprocess.run([ZARV, "daemon", command], env=self.env, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120)
                err = r.stderr.decode()
                self.assertEqual((r.returncode, r.stdout.decode()), (2, ""), err)
                self.assertTrue(err.startswith("zarv: %s: %s\n" % (config, place)), err)
                self.assertTrue(err.endswith("\nboard and spare both use TCP port %d\n" % self.rfc), err)
        # The daemon runs on as it was: the same process, its listeners, its RFC 2217 client.
        self.assertIsNone(d.proc.poll())
        self.assertEqual(d.log().count("zarv daemon started"), 1, d.log())
        self.assertEqual(self.reload_lines(d), [])
        self.assertTrue(self.shell_answers(s, "kept"))
        s.close()
        c = self.client()
        self.assertTrue(wait_for(lambda: not c.request({"type": "ports"})["ports"][0]["lent"], 20))
        self.assertTrue(self.shell_answers(self.serial_client(), "again"))
        self.assertEqual(self.page_serves(), 200)
        self.assert_stops_cleanly(d)


if __name__ == "__main__":
    unittest.main()
