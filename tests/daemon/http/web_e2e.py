#!/usr/bin/env python3
"""The web console end to end: HTTP clients against the real `zarv daemon run` with
`[remote] http_port`, with the simulated board in a fake USB tree. Tokens are written into
tokens.json here, from known texts, independently of the program's own writer.

  ZARV_BIN=/path/to/zarv PYTHONPATH=tests:tools ZARV_ASSETS=/path/to/assets web_e2e.py WebE2E.test_name
"""
import hashlib
import http.client
import json
import os
import shutil
import socket
import tempfile
import time
import struct
import subprocess
import sys
import threading
import unittest

import websocket

from e2e_support import CONFIG, TOOLS, Daemon, DaemonCase, wait_for
from e2e_support.page import next_message

ASSETS = os.environ.get("ZARV_ASSETS", os.path.join(os.path.dirname(__file__), "../../../assets"))
HINT = "sign in: open the link printed by `zarv remote token NAME --role owner` (\u2026/?token=\u2026)\n".encode()
PRIVATE = [("Cache-Control", "no-store"), ("Referrer-Policy", "no-referrer")]
NOSNIFF = [("X-Content-Type-Options", "nosniff")]

OWNER = "a" * 64
VIEWER = "b" * 64
AGENT = "c" * 64
SCOPED = "d" * 64

# The fake Tailscale's own addresses, and another node of the tailnet. Tailscale's proxy names the
# connecting node in X-Forwarded-For.
SELF_V4 = "100.101.102.103"
SELF_V6 = "fd7a:115c:a1e0::6565:6667"
PEER = "100.64.0.7"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def entry(name, role, token, ports=None, expires=None):
    return {"name": name, "role": role, "hash": hashlib.sha256(token.encode()).hexdigest(),
            "ports": ports, "expires": expires, "created": 1}


class WebE2E(DaemonCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()

    def write_tokens(self, entries):
        os.makedirs(self.home, exist_ok=True)
        path = os.path.join(self.home, "tokens.json")
        with open(path + ".new", "w") as f:
            json.dump(entries, f, indent=2)
        os.rename(path + ".new", path)

    def start_web(self, tokens=None, extra="", remote=""):
        self.write_tokens(tokens if tokens is not None else [
            entry("alice", "owner", OWNER), entry("bob", "viewer", VIEWER),
            entry("ci", "agent", AGENT), entry("sc", "owner", SCOPED, ports=["nothing"])])
        self.start_board()
        self.write_config(CONFIG + extra + "\n[remote]\nhttp_port = %d\n" % self.port + remote)
        d = self.start_daemon()
        self.assertTrue(wait_for(lambda: "http listening" in d.log(), 10), d.log())
        return d

    def request(self, method, target, headers=None, body=None, conn=None):
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r.status, r.getheaders(), data

    def fields(self, headers):
        return [(k, v) for k, v in headers if k.lower() not in ("content-length", "date")]

    def ws(self, token=None, origin=None, cookie=True):
        headers = []
        if token is not None:
            headers.append(("Cookie: zarv_token=%s" % token) if cookie else ("Authorization: Bearer %s" % token))
        kw = {"header": headers, "timeout": 10}
        if origin is not None:
            kw["origin"] = origin
        else:
            kw["suppress_origin"] = True
        w = websocket.create_connection("ws://127.0.0.1:%d/ws" % self.port, **kw)
        self.addCleanup(w.close)
        return w

    def recv_json(self, w, want=None, timeout=10):
        m = next_message(w, want, timeout)
        if m is None:
            self.fail("no %s message" % want)
        return m

    def attach(self, w, read_only=False):
        w.send(json.dumps({"type": "attach", "port": "board", "from": {"kind": "tail_lines", "value": 200},
                           "read_only": read_only}))
        return self.recv_json(w, "attached")

    def output_until(self, w, needle, timeout=20):
        got, positions = b"", []
        deadline = time.monotonic() + timeout
        while needle not in got:
            self.assertLess(time.monotonic(), deadline, got[-500:])
            op, data = w.recv_data()
            if op == websocket.ABNF.OPCODE_BINARY:
                self.assertGreaterEqual(len(data), 8)
                positions.append(struct.unpack(">Q", data[:8])[0])
                got += data[8:]
        return got, positions

    def ends_within(self, w, seconds):
        """Seconds until the server drops the session (reading and discarding meanwhile)."""
        t0 = time.monotonic()
        w.settimeout(seconds)
        try:
            while True:
                op, data = w.recv_data()
                if op == websocket.ABNF.OPCODE_CLOSE or not data and op == 0:
                    break
        except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
            pass
        except websocket.WebSocketTimeoutException:
            self.fail("the session is still open after %s s" % seconds)
        return time.monotonic() - t0

    # --- tests --------------------------------------------------------------------------

    def test_routes_statuses_and_headers(self):
        d = self.start_web()
        status, headers, body = self.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertEqual(self.fields(headers)[:3], [
            ("Content-Type", "text/html; charset=utf-8"),
            ("Content-Security-Policy", "default-src 'self'; script-src 'self'; style-src 'self' "
             "'unsafe-inline'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'"),
            ("X-Frame-Options", "DENY")])
        self.assertEqual(self.fields(headers)[3:], PRIVATE + NOSNIFF)
        self.assertEqual(body, open(os.path.join(ASSETS, "index.html"), "rb").read())

        for name, path, ctype in [
                ("xterm.js", "node_modules/@xterm/xterm/lib/xterm.js", "text/javascript"),
                ("addon-fit.js", "node_modules/@xterm/addon-fit/lib/addon-fit.js", "text/javascript"),
                ("xterm.css", "node_modules/@xterm/xterm/css/xterm.css", "text/css")]:
            status, headers, body = self.request("GET", "/assets/" + name)
            self.assertEqual(status, 200, name)
            self.assertEqual(self.fields(headers),
                             [("Content-Type", ctype), ("Cache-Control", "max-age=86400")] + NOSNIFF)
            self.assertEqual(body, open(os.path.join(ASSETS, path), "rb").read(), name)
        self.assertEqual(len(self.request("GET", "/assets/xterm.js")[2]), 289441)
        status, headers, body = self.request("GET", "/assets/console.js")
        self.assertEqual((status, self.fields(headers)), (200, [("Content-Type", "text/javascript"),
                                                                ("Cache-Control", "no-store")] + NOSNIFF))
        self.assertEqual(body, open(os.path.join(ASSETS, "console.js"), "rb").read())

        for method, target, want in [("GET", "/assets/xterm.JS", 404), ("GET", "/assets/xterm.js.map", 404),
                                     ("GET", "/nothing", 404), ("POST", "/", 405), ("PUT", "/api/ports", 405),
                                     ("GET", "/assets/a/b", 404)]:
            status, headers, body = self.request(method, target)
            self.assertEqual((status, body), (want, b""), target)
            self.assertEqual(self.fields(headers), NOSNIFF, target)

        # whoami: keys in order; agents 403 empty; nobody the hint; all private.
        status, headers, body = self.request("GET", "/api/whoami", {"Authorization": "Bearer " + OWNER})
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"name":"alice","role":"owner","scoped":false,"frozen":false}')
        self.assertEqual(self.fields(headers), [("Content-Type", "application/json")] + PRIVATE + NOSNIFF)
        status, headers, body = self.request("GET", "/api/whoami", {"Cookie": "zarv_token=" + AGENT})
        self.assertEqual((status, body), (403, b""))
        self.assertEqual(self.fields(headers), PRIVATE + NOSNIFF)
        status, headers, body = self.request("GET", "/api/whoami")
        self.assertEqual((status, body), (401, HINT))
        self.assertEqual(self.fields(headers), [("Content-Type", "text/plain; charset=utf-8")] + PRIVATE + NOSNIFF)

        # ports: every port for an unscoped caller (agents too), the scoped caller's only.
        status, headers, body = self.request("GET", "/api/ports", {"Authorization": "Bearer " + AGENT})
        self.assertEqual(status, 200)
        self.assertEqual([p["name"] for p in json.loads(body)["ports"]], ["board"])
        self.assertEqual(self.fields(headers), [("Content-Type", "application/json")] + PRIVATE + NOSNIFF)
        status, headers, body = self.request("GET", "/api/ports", {"Authorization": "Bearer " + SCOPED})
        self.assertEqual(json.loads(body), {"ports": []})
        status, headers, body = self.request("GET", "/api/ports")
        self.assertEqual((status, body), (401, HINT))
        self.assertEqual(self.fields(headers), [("Content-Type", "text/plain; charset=utf-8")] + NOSNIFF)

    def test_sign_in_sets_the_cookie_and_no_token_reaches_the_log(self):
        d = self.start_web()
        status, headers, body = self.request("GET", "/?token=" + VIEWER, {"Host": "127.0.0.1:%d" % self.port})
        self.assertEqual((status, body), (303, b""))
        self.assertEqual(self.fields(headers), [
            ("Location", "/"),
            ("Set-Cookie", "zarv_token=%s; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000" % VIEWER)] + PRIVATE
            + NOSNIFF)
        status, headers, body = self.request("GET", "/?token=" + OWNER, {"Host": "box.tail1.ts.net"})
        self.assertTrue(dict(headers)["Set-Cookie"].endswith("; Secure"))
        for bad in ["", AGENT, "nope", "a b"]:
            status, headers, body = self.request("GET", "/?token=" + bad.replace(" ", "%20"))
            self.assertEqual((status, body), (401, HINT), bad)
            self.assertEqual(self.fields(headers), [("Content-Type", "text/plain; charset=utf-8")] + NOSNIFF)
        # The cookie then identifies the browser.
        status, headers, body = self.request("GET", "/api/whoami", {"Cookie": "x=1; zarv_token=" + VIEWER})
        self.assertEqual(json.loads(body)["name"], "bob")
        log = d.log()
        for t in [OWNER, VIEWER, AGENT]:
            self.assertNotIn(t, log)

    def test_revoking_a_token_takes_effect_at_the_next_request(self):
        self.start_web()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.addCleanup(conn.close)
        auth = {"Authorization": "Bearer " + OWNER}
        self.assertEqual(self.request("GET", "/api/whoami", auth, conn=conn)[0], 200)
        self.write_tokens([entry("bob", "viewer", VIEWER)])
        self.assertEqual(self.request("GET", "/api/whoami", auth, conn=conn)[0], 401)
        open(os.path.join(self.home, "remote-disabled"), "w").close()
        self.assertEqual(self.request("GET", "/api/whoami", {"Authorization": "Bearer " + VIEWER}, conn=conn)[0], 401)

    def fake_tailscale(self, proxy, forward=None, **env):
        """Puts a tailscale on PATH that says it runs as box.tail1234.ts.net at SELF_V4 and
        SELF_V6 and serves `proxy` and, given `forward`, forwards raw TCP to it (alone, or on
        another port beside the site); more FAKE_TAILSCALE_ settings from `env` (lower case,
        without the prefix); returns the file its calls are recorded in."""
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir, exist_ok=True)
        script = os.path.join(bindir, "tailscale")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nexec %s %s "$@"\n' % (sys.executable, os.path.join(TOOLS, "fake_tailscale.py")))
        os.chmod(script, 0o755)
        log = os.path.join(self.tmp, "tailscale.log")
        self.env["PATH"] = bindir + ":" + self.env.get("PATH", "/usr/bin:/bin")
        self.env["FAKE_TAILSCALE_LOG"] = log
        self.env["FAKE_TAILSCALE_NAME"] = "box.tail1234.ts.net"
        if proxy is not None:
            self.env["FAKE_TAILSCALE_PROXY"] = proxy
        if forward is not None:
            self.env["FAKE_TAILSCALE_FORWARD"] = forward
        for k, v in env.items():
            self.env["FAKE_TAILSCALE_" + k.upper()] = v
        return log

    @staticmethod
    def calls(log):
        if not os.path.exists(log):
            return ""
        with open(log) as f:
            return f.read()

    @property
    def web_sock(self):
        return os.path.join(self.home, "run", "web", "web.sock")

    def via_socket(self, data, timeout=10, path=None):
        """Sends `data` as Tailscale's proxy does, on a new connection to the web console's
        socket (or `path`), and reads until the server closes it."""
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.settimeout(timeout)
        try:
            c.connect(path or self.web_sock)
            c.sendall(data)
            got = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                got += chunk
            return got
        finally:
            c.close()

    @staticmethod
    def proxied(login, site="box.tail1234.ts.net", forwarded_for=PEER, target="/api/whoami", extra=b""):
        """A request as Tailscale's proxy sends it to a socket: Host localhost, the site in
        X-Forwarded-Host, the caller's node in X-Forwarded-For."""
        head = b"GET " + target.encode() + b" HTTP/1.1\r\nHost: localhost\r\n"
        if site is not None:
            head += b"X-Forwarded-Host: " + site.encode() + b"\r\n"
        head += b"X-Forwarded-Proto: https\r\nTailscale-User-Login: " + login.encode() + b"\r\n"
        if forwarded_for is not None:
            head += b"X-Forwarded-For: " + forwarded_for.encode() + b"\r\n"
        return head + extra + b"Connection: close\r\n\r\n"

    @staticmethod
    def role_of(answer):
        if not answer.startswith(b"HTTP/1.1 200 "):
            return int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else answer[:200]
        return json.loads(answer.split(b"\r\n\r\n", 1)[1])["role"]

    def whoami_of(self, login, site="box.tail1234.ts.net", forwarded_for=PEER):
        """The role Tailscale's proxy would get for `login` through the socket, else the status."""
        return self.role_of(self.via_socket(self.proxied(login, site, forwarded_for)))

    def forged_on_port(self, login, host="box.tail1234.ts.net", port=None):
        """What a tailnet peer writing straight to the TCP port (tailscaled's raw forward in
        userspace networking) gets with a forged login."""
        headers = {"Tailscale-User-Login": login, "Host": host, "X-Forwarded-For": PEER,
                   "X-Forwarded-Host": host}
        c = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=10)
        c.request("GET", "/api/whoami", headers=headers)
        r = c.getresponse()
        body = r.read()
        c.close()
        return json.loads(body)["role"] if r.status == 200 else r.status

    def start_tailscale_owner(self, viewers=""):
        """The daemon with ann@example.com an owner, behind a Tailscale that serves its socket;
        returns once ann is an owner through it."""
        log = self.fake_tailscale("unix:" + self.web_sock)
        d = self.start_web(remote="owners = [\"ann@example.com\"]\n" + viewers)
        self.assertTrue(wait_for(lambda: self.whoami_of("ann@example.com") == "owner", 20),
                        self.calls(log) or "tailscale never ran")
        return d, log

    def relay_to_port(self):
        """A stand-in for tailscaled's raw forward in userspace networking: a process of root that
        passes every connection's bytes, as they are, to the web port; returns its port."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        self.addCleanup(listener.close)

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            finally:
                for s in (a, b):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        def serve():
            while True:
                try:
                    peer, _ = listener.accept()
                except OSError:
                    return
                up = socket.create_connection(("127.0.0.1", self.port))
                threading.Thread(target=pump, args=(peer, up), daemon=True).start()
                threading.Thread(target=pump, args=(up, peer), daemon=True).start()

        threading.Thread(target=serve, daemon=True).start()
        return listener.getsockname()[1]

    def test_tailscale_login_counts_only_through_the_socket(self):
        self.start_tailscale_owner(viewers="viewers = [\"vic@example.com\"]\n")
        self.assertEqual(self.whoami_of("ann@example.com", "BOX.tail1234.ts.net:443"), "owner")
        self.assertEqual(self.whoami_of("vic@example.com"), "viewer")
        self.assertEqual(self.whoami_of("eve@example.com"), 401)
        # Only the site Tailscale serves, named where its proxy names it.
        self.assertEqual(self.whoami_of("ann@example.com", "other.tail1234.ts.net"), 401)
        self.assertEqual(self.whoami_of("ann@example.com", None), 401)
        # The same forged login through a raw forward to the TCP port, or straight to it: tokens
        # only there.
        relay = self.relay_to_port()
        self.assertEqual(self.forged_on_port("ann@example.com", port=relay), 401)
        self.assertEqual(self.forged_on_port("ann@example.com"), 401)
        self.assertEqual(self.forged_on_port("ann@example.com", host="localhost"), 401)
        # A token counts on both.
        status, _, body = self.request("GET", "/api/whoami", {"Authorization": "Bearer " + OWNER})
        self.assertEqual((status, json.loads(body)["name"]), (200, "alice"))
        answer = self.via_socket(b"GET /api/whoami HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                 OWNER.encode() + b"\r\nConnection: close\r\n\r\n")
        self.assertEqual(self.role_of(answer), "owner")

    def test_the_console_opens_through_the_socket_for_the_site_origin(self):
        self.start_tailscale_owner()
        upgrade = (b"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
        for origin, want in [(b"https://box.tail1234.ts.net", b"HTTP/1.1 101 "), (b"https://evil.example", b"HTTP/1.1 403 "),
                             (b"http://localhost", b"HTTP/1.1 403 ")]:
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.settimeout(10)
            c.connect(self.web_sock)
            request = self.proxied("ann@example.com", target="/ws", extra=upgrade + b"Origin: " + origin + b"\r\n")
            c.sendall(request.replace(b"Connection: close\r\n", b""))
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = c.recv(65536)
                if not chunk:
                    break
                got += chunk
            c.close()
            self.assertTrue(got.startswith(want), (origin, got[:300]))

    def test_the_socket_is_private(self):
        self.start_tailscale_owner()
        st = os.stat(self.web_sock)
        self.assertEqual(st.st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(self.web_sock)).st_mode & 0o777, 0o700)

    @unittest.skipUnless(os.geteuid() == 0, "another user's client needs root to switch users")
    def test_another_user_cannot_use_the_socket(self):
        self.start_tailscale_owner()
        script = ("import socket, sys\n"
                  "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                  "s.settimeout(20)\n"
                  "try:\n"
                  "    s.connect(sys.argv[1])\n"
                  "except OSError as e:\n"
                  "    print('refused', e.errno); sys.exit(0)\n"
                  "got = b''\n"
                  "try:\n"
                  "    s.sendall(sys.argv[2].encode('latin-1'))\n"
                  "    while True:\n"
                  "        b = s.recv(65536)\n"
                  "        if not b: break\n"
                  "        got += b\n"
                  "except OSError:\n"
                  "    pass\n"
                  "print('answered' if got else 'closed', got[:40])\n")

        def as_nobody():
            p = subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", sys.executable,
                                "-c", script, self.web_sock, self.proxied("ann@example.com").decode("latin-1")],
                               capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            return p.stdout.decode()

        # The private directories keep it out.
        self.assertTrue(as_nobody().startswith("refused"))
        # With every mode on the way loosened, the daemon itself refuses the connection.
        path = self.web_sock
        while path != "/tmp":
            os.chmod(path, 0o777)
            path = os.path.dirname(path)
        self.assertTrue(as_nobody().startswith("closed"))
        # This user (as Tailscale's daemon is, here) still gets in.
        self.assertEqual(self.whoami_of("ann@example.com"), "owner")

    @unittest.skipUnless(os.geteuid() == 0, "a daemon of another user needs root to start")
    def test_a_daemon_of_an_ordinary_user_takes_root_and_itself_on_its_socket(self):
        # The daemon as an ordinary user with a home of its own; this test's process is root,
        # as Tailscale's daemon is, and a third account stands for any other local user.
        user, other = 65534, 65533
        home = tempfile.mkdtemp(prefix="zw", dir="/tmp")
        self.addCleanup(shutil.rmtree, home, True)
        os.chown(home, user, user)
        os.chmod(home, 0o755)
        state, bindir = os.path.join(home, "state"), os.path.join(home, "bin")
        os.makedirs(bindir)
        script = os.path.join(bindir, "tailscale")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nexec /usr/bin/python3 %s "$@"\n' % os.path.join(TOOLS, "fake_tailscale.py"))
        os.chmod(script, 0o755)
        sock = os.path.join(state, "run/web/web.sock")
        for tree in ("dev", "sys"):
            os.makedirs(os.path.join(home, tree))
            os.chown(os.path.join(home, tree), user, user)
        env = dict(self.env, ZARV_HOME=state, HOME=home, PATH=bindir + ":/usr/bin:/bin",
                   ZARV_DEV_ROOT=os.path.join(home, "dev"), ZARV_SYSFS_ROOT=os.path.join(home, "sys"),
                   FAKE_TAILSCALE_NAME="box.tail1234.ts.net", FAKE_TAILSCALE_PROXY="unix:" + sock)
        env.pop("FAKE_TAILSCALE_LOG", None)
        os.makedirs(state, mode=0o700)
        with open(os.path.join(state, "config.toml"), "w") as f:
            f.write("[remote]\nhttp_port = %d\nowners = [\"ann@example.com\"]\n" % self.port)
        for path in (state, os.path.join(state, "config.toml")):
            os.chown(path, user, user)
        d = Daemon(env, os.path.join(home, "daemon.out"), user=user, group=user, extra_groups=[])
        self.addCleanup(d.stop)
        self.assertTrue(wait_for(lambda: "tailscale logins on" in d.log(), 30), d.log())
        self.assertEqual(os.stat(sock).st_uid, user)
        # Root gets the login's role through the socket.
        self.assertEqual(self.role_of(self.via_socket(self.proxied("ann@example.com"), path=sock)), "owner")
        # Another account does not, even with the socket's directory opened to it.
        os.chmod(os.path.dirname(sock), 0o777)
        os.chmod(sock, 0o777)
        os.chmod(os.path.dirname(os.path.dirname(sock)), 0o755)
        os.chmod(state, 0o755)
        p = subprocess.run(["setpriv", "--reuid", str(other), "--regid", str(other), "--clear-groups", "/usr/bin/python3",
                            "-c", "import socket, sys\n"
                            "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                            "s.settimeout(20)\n"
                            "s.connect(sys.argv[1])\n"
                            "got = b''\n"
                            "try:\n"
                            "    s.sendall(sys.argv[2].encode('latin-1'))\n"
                            "    got = s.recv(100)\n"
                            "except OSError:\n"
                            "    pass\n"
                            "print(repr(got))\n", sock, self.proxied("ann@example.com").decode("latin-1")],
                           capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout.strip()), (0, b"b''"), p.stderr)

    def test_a_login_from_this_machine_itself_does_not_count(self):
        # Tailscale also proxies connections from this machine to its own tailnet address, with
        # the login of the node's owner: only another node's address in X-Forwarded-For counts.
        self.start_tailscale_owner()
        for forwarded_for, want in [
                (PEER, "owner"),
                ("fd7a:115c:a1e0::9", "owner"),
                (" %s " % PEER, "owner"),
                (None, 401),
                (SELF_V4, 401),
                (SELF_V6, 401),
                ("FD7A:115C:A1E0:0:0:0:6565:6667", 401),
                ("::ffff:" + SELF_V4, 401),
                ("127.0.0.1", 401),
                ("::1", 401),
                ("", 401),
                ("%s, %s" % (PEER, PEER), 401),
                ("%s,%s" % (SELF_V4, PEER), 401),
                ("%s:41000" % PEER, 401),
                ("box", 401)]:
            self.assertEqual(self.whoami_of("ann@example.com", forwarded_for=forwarded_for), want, forwarded_for)
        # Two fields, even of a peer's address, say nothing sure.
        twice = self.proxied("ann@example.com", extra=b"X-Forwarded-For: " + PEER.encode() + b"\r\n")
        self.assertEqual(self.role_of(self.via_socket(twice)), 401)

    def test_a_trailer_says_nothing_about_who_calls(self):
        self.start_tailscale_owner()
        chunked = (b"GET /api/whoami HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-Host: box.tail1234.ts.net\r\n"
                   b"X-Forwarded-For: " + PEER.encode() + b"\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n")
        for trailer in [b"Tailscale-User-Login: ann@example.com", b"Authorization: Bearer " + OWNER.encode(),
                        b"Cookie: zarv_token=" + OWNER.encode()]:
            answer = self.via_socket(chunked + trailer + b"\r\nConnection: close\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 401 "), (trailer, answer[:300]))
        # In the header, each of them identifies.
        for field in [b"Tailscale-User-Login: ann@example.com", b"Authorization: Bearer " + OWNER.encode(),
                      b"Cookie: zarv_token=" + OWNER.encode()]:
            answer = self.via_socket(b"GET /api/whoami HTTP/1.1\r\nHost: localhost\r\n"
                                     b"X-Forwarded-Host: box.tail1234.ts.net\r\nX-Forwarded-For: " +
                                     PEER.encode() + b"\r\n" + field + b"\r\nConnection: close\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), (field, answer[:300]))

    def test_tailscale_serving_the_tcp_port_vouches_for_nobody(self):
        log = self.fake_tailscale("http://127.0.0.1:%d" % self.port)
        d = self.start_web(remote="owners = [\"ann@example.com\"]\n")
        self.assertTrue(wait_for(lambda: "tailscale logins off: Tailscale serves the web console's TCP port" in d.log(),
                                 20), d.log())
        self.assertEqual(self.whoami_of("ann@example.com"), 401)
        self.assertEqual(self.forged_on_port("ann@example.com"), 401)
        self.assertIn("serve status --json", self.calls(log))

    def raw_forward_switches_logins_off(self, proxy):
        # A raw forward passes the caller's bytes unchanged, its headers included.
        self.fake_tailscale(proxy, forward="unix:" + self.web_sock)
        d = self.start_web(remote="owners = [\"ann@example.com\"]\n")
        self.assertTrue(wait_for(lambda: "tailscale logins off: a raw TCP forward" in d.log(), 20), d.log())
        self.assertEqual(self.whoami_of("ann@example.com"), 401)
        # Tokens still count.
        status, _, body = self.request("GET", "/api/whoami", {"Authorization": "Bearer " + OWNER})
        self.assertEqual((status, json.loads(body)["name"]), (200, "alice"))

    def test_a_raw_forward_to_the_socket_switches_logins_off(self):
        self.raw_forward_switches_logins_off(None)

    def test_a_raw_forward_beside_the_site_switches_logins_off(self):
        # The site would vouch for its callers, but the forward takes whatever a peer writes.
        self.raw_forward_switches_logins_off("unix:" + self.web_sock)

    def test_repeated_initialized_notices_log_one_line(self):
        d = self.start_web()
        status, headers, body = self.mcp_post({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "e2e", "version": "1"}}})
        self.assertEqual(status, 200, body)
        session = headers.get("mcp-session-id")
        for _ in range(50):
            self.assertEqual(self.mcp_post({"jsonrpc": "2.0", "method": "notifications/initialized"}, session)[0], 202)
        self.assertEqual(d.log().count("the MCP client is initialized"), 1, d.log()[-3000:])

    def test_taken_port_is_reported_and_the_daemon_runs_on(self):
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", self.port))
        blocker.listen()
        self.write_tokens([])
        self.start_board()
        self.write_config(CONFIG + "\n[remote]\nhttp_port = %d\n" % self.port)
        d = self.start_daemon()
        self.assertTrue(wait_for(lambda: "http on 127.0.0.1:%d: " % self.port in d.log(), 10), d.log())
        self.assertIn("in use", d.log())
        self.client()  # the daemon still serves its sockets

    def test_marker_starts_no_listener(self):
        os.makedirs(self.home, exist_ok=True)
        open(os.path.join(self.home, "remote-disabled"), "w").close()
        self.write_tokens([])
        self.start_board()
        self.write_config(CONFIG + "\n[remote]\nhttp_port = %d\n" % self.port)
        d = self.start_daemon()
        self.client()
        self.assertNotIn("http listening", d.log())
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2)

    def test_owner_console_streams_output_and_types_to_the_board(self):
        self.start_web()
        w = self.ws(OWNER, origin="http://127.0.0.1:%d" % self.port)
        self.assertEqual(w.getheaders().get("x-content-type-options"), "nosniff")
        welcome = self.recv_json(w)
        self.assertEqual(welcome["type"], "welcome")
        # Keystrokes before the attachment are dropped.
        w.send_binary(b"\0" * 8 + b"early\r")
        attached = self.attach(w)
        self.assertEqual(attached["port"]["name"], "board")
        boot, positions = self.output_until(w, b"login:")
        self.assertIn(b"U-Boot", boot)
        self.assertEqual(positions, sorted(positions))
        # The first eight bytes are skipped whatever they hold.
        w.send_binary(b"\xff" * 8 + b"root\r")
        self.output_until(w, b"# ")
        w.send_binary(b"12345678" + b"echo web-$?\r")
        self.output_until(w, b"web-0")
        rx = open(os.path.join(self.tmp, "rx"), "rb").read()
        self.assertIn(b"root\r", rx)
        self.assertNotIn(b"early", rx)
        self.assertNotIn(b"\xff", rx)
        # Text that is no request is answered and the session goes on.
        w.send("{\"type\":\"no_such\"}")
        self.assertTrue(self.recv_json(w, "error")["message"].startswith("bad message: "))
        w.send("not json")
        self.assertTrue(self.recv_json(w, "error")["message"].startswith("bad message: "))
        w.send(json.dumps({"type": "hello", "proto": 1, "client": "x"}))
        w.send(json.dumps({"type": "detach"}))
        self.assertEqual(self.recv_json(w)["type"], "ok")

    def test_viewer_is_read_only(self):
        self.start_web()
        w = self.ws(VIEWER)
        self.recv_json(w, "welcome")
        self.attach(w)
        self.output_until(w, b"login:")
        w.send(json.dumps({"type": "decide", "ticket": 1, "decision": "once"}))
        self.assertEqual(self.recv_json(w, "error"), {"type": "error", "message": "view only"})
        w.send(json.dumps({"type": "break"}))
        self.assertEqual(self.recv_json(w, "error"), {"type": "error", "message": "view only"})
        w.send_binary(b"\0" * 8 + b"viewer-typed\r")
        # A port-limited owner gets the access check's refusal for other ports.
        s = self.ws(SCOPED, cookie=False)
        self.recv_json(s, "welcome")
        s.send(json.dumps({"type": "attach", "port": "board", "from": {"kind": "tail_lines", "value": 1},
                           "read_only": False}))
        self.assertEqual(self.recv_json(s, "error")["message"], "This connection is limited to its assigned ports.")
        s.send(json.dumps({"type": "decide", "ticket": 7, "decision": "deny"}))
        self.assertEqual(self.recv_json(s, "error")["message"], "this sign-in is limited to other ports")
        time.sleep(0.5)
        self.assertNotIn(b"viewer-typed", open(os.path.join(self.tmp, "rx"), "rb").read())

    def test_upgrade_refusals(self):
        self.start_web()
        for token, origin, status in [(None, None, 401), (AGENT, None, 401), ("nope", None, 401),
                                      (OWNER, "http://evil.example", 403), (OWNER, "http://localhost:1", 403)]:
            with self.assertRaises(websocket.WebSocketBadStatusException) as e:
                self.ws(token, origin=origin)
            self.assertEqual(e.exception.status_code, status, (token, origin))
        status, headers, body = self.request("GET", "/ws", {"Authorization": "Bearer " + OWNER})
        self.assertEqual(status // 100, 4)

    def mcp_post(self, message, session=None):
        headers = {"Authorization": "Bearer " + AGENT, "Content-Type": "application/json",
                   "Accept": "application/json, text/event-stream"}
        if session:
            headers["Mcp-Session-Id"] = session
        status, got, body = self.request("POST", "/mcp", headers, json.dumps(message))
        return status, dict((k.lower(), v) for k, v in got), body

    def test_consoles_and_mcp_are_served_inside_the_daemon(self):
        d = self.start_web()
        self.client().close()
        fds = lambda: len(os.listdir("/proc/%d/fd" % d.proc.pid))
        before = fds()
        consoles = []
        for _ in range(4):
            w = self.ws(OWNER)
            self.recv_json(w, "welcome")
            consoles.append(w)
        self.attach(consoles[0])
        self.output_until(consoles[0], b"login:")
        # One descriptor per console: no connection to the daemon's own socket beside it.
        self.assertLessEqual(fds() - before, len(consoles) + 1)
        for w in consoles:
            w.close()

        # With both sockets gone from the file system, nothing here can dial the daemon.
        os.unlink(self.human)
        os.unlink(self.agent)
        w = self.ws(OWNER)
        self.recv_json(w, "welcome")
        self.assertEqual(self.attach(w)["port"]["name"], "board")
        self.output_until(w, b"login:")
        status, headers, body = self.mcp_post({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "e2e", "version": "1"}}})
        self.assertEqual(status, 200, body)
        session = headers.get("mcp-session-id")
        self.mcp_post({"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
        status, _, body = self.mcp_post({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                                         "params": {"name": "ports", "arguments": {}}}, session)
        self.assertEqual(status, 200, body)
        text = body.decode()
        self.assertIn("board", text)
        self.assertNotIn("isn't reachable", text)

    def test_oversized_message_ends_the_session(self):
        self.start_web()
        w = self.ws(OWNER)
        self.recv_json(w, "welcome")
        # Exactly the limit is taken (and dropped: nothing is attached to type into).
        w.send_binary(b"\0" * (1024 * 1024))
        w.send(json.dumps({"type": "ports"}))
        self.assertEqual(self.recv_json(w, "ports")["type"], "ports")
        try:
            w.send_binary(b"\0" * (1024 * 1024 + 1))
        except (BrokenPipeError, ConnectionResetError):
            # The server may close as soon as the frame's header announces too much, before
            # the client has written the rest: that is the session ending.
            return
        self.ends_within(w, 30)

    def test_one_sign_in_cannot_take_every_session_from_the_owner(self):
        # 64 viewer tokens of at most 4 consoles each fill the web service's 256 connections.
        viewers = ["%064x" % i for i in range(64)]
        self.start_web(tokens=[entry("v%d" % i, "viewer", t) for i, t in enumerate(viewers)],
                       remote="sessions_per_token = 4\n")

        def opened(token):
            w = self.ws(token)
            self.assertEqual(self.recv_json(w)["type"], "welcome")
            return w

        first = [opened(viewers[0]) for _ in range(4)]
        with self.assertRaises(websocket.WebSocketBadStatusException) as e:
            self.ws(viewers[0])
        self.assertEqual(e.exception.status_code, 429)
        status, headers, body = self.request("GET", "/ws", {
            "Cookie": "zarv_token=" + viewers[0], "Connection": "Upgrade", "Upgrade": "websocket",
            "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
        self.assertEqual((status, body),
                         (429, b"too many open console sessions for this sign-in (at most 4); close one first\n"))
        # Like the other refusals for want of a place, it says when to try again.
        self.assertIn(("retry-after", "1"), [(k.lower(), v) for k, v in headers])
        # The limit is per sign-in: the next token has places of its own; a closed session
        # gives its place back.
        second = opened(viewers[1])
        first.pop().close()

        def reopened():
            try:
                first.append(opened(viewers[0]))
                return True
            except websocket.WebSocketBadStatusException:
                return False
        self.assertTrue(wait_for(reopened, 30))
        second.close()

        # Every relay also holds a session on the daemon's socket: 256 of them must not lock
        # out a console on this machine.
        held = list(first)
        for token in viewers[1:]:
            for _ in range(4):
                def one_more():
                    try:
                        held.append(opened(token))
                        return True
                    except (websocket.WebSocketBadStatusException, ConnectionError, OSError):
                        return False
                self.assertTrue(wait_for(one_more, 30), len(held))
        self.assertEqual(len(held), 256)
        c = self.client()
        DaemonCase.attach(self, c)  # the frame client's attach, not the WebSocket one
        self.client(self.agent, hello="bot")
        # The relays still work.
        held[-1].send(json.dumps({"type": "ports"}))
        self.assertEqual(self.recv_json(held[-1], "ports")["type"], "ports")

    def test_revoking_the_token_or_switching_off_ends_sessions(self):
        self.start_web()
        a = self.ws(OWNER)
        self.recv_json(a, "welcome")
        b = self.ws(VIEWER)
        self.recv_json(b, "welcome")
        # The daemon looks again every second; the limit is only a safety net for a busy machine.
        self.write_tokens([entry("bob", "viewer", VIEWER)])
        self.ends_within(a, 30)
        open(os.path.join(self.home, "remote-disabled"), "w").close()
        self.ends_within(b, 30)

    # --- hostile requests ----------------------------------------------------------------

    def raw(self, data, timeout=10):
        """Sends `data` on a new connection and reads until the server closes it."""
        c = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            try:
                c.sendall(data)
                c.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError):
                pass
            got = b""
            try:
                while True:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except ConnectionResetError:
                pass
            return got
        finally:
            c.close()

    def assert_stops_cleanly(self, d):
        """The daemon ends on SIGTERM with status 0 and without a sanitizer's report."""
        self.assertIsNone(d.proc.poll(), d.log())
        status = d.stop()
        log = d.log()
        self.assertEqual(status, 0, log[-4000:])
        for bad in ["AddressSanitizer", "LeakSanitizer", "runtime error:", "internal error"]:
            self.assertNotIn(bad, log)

    def test_oversized_header_or_trailer_ends_only_its_connection(self):
        d = self.start_web()
        chunked = b"GET %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
        for name, data in [
                ("trailer value", chunked % b"/" + b"X: " + b"a" * 65536 + b"\r\n\r\n"),
                ("trailer name", chunked % b"/mcp" + b"X" * 70000 + b": 1\r\n\r\n"),
                ("trailer fields", chunked % b"/api/ports" + b"".join(b"X%d: %s\r\n" % (i, b"b" * 1000)
                                                                       for i in range(80)) + b"\r\n"),
                ("header value", b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 70000 + b"\r\n\r\n"),
                ("header name", b"GET / HTTP/1.1\r\n" + b"X" * 70000 + b": 1\r\n\r\n")]:
            answer = self.raw(data)
            self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 431 "), (name, answer[:200]))
            # The daemon serves on: the page and its console socket.
            self.assertEqual(self.request("GET", "/")[0], 200, name)
            self.assertIsNone(d.proc.poll(), d.log()[-4000:])
        self.assertEqual(self.client().request({"type": "ports"})["type"], "ports")
        # A trailer within bounds is still taken.
        answer = self.raw(chunked % b"/nothing" + b"X: 1\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 404 "), answer)
        self.assert_stops_cleanly(d)

    def half_open(self, count):
        crowd = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            crowd.append(s)
        self.addCleanup(lambda: [s.close() for s in crowd])
        return crowd

    def test_half_sent_requests_do_not_keep_good_ones_out(self):
        # More than the connection cap, each sending the start of a header and stopping: a good
        # request gets in at once, long before the header limit (5 s) would clear the crowd.
        d = self.start_web()
        self.half_open(300)
        t0 = time.monotonic()
        for _ in range(5):
            self.assertEqual(self.request("GET", "/")[0], 200)
        self.assertLess(time.monotonic() - t0, 3.0)
        self.assertIsNone(d.proc.poll())

    def crowd(self, count, data, rcvbuf=None):
        """`count` connections that each send `data` and then neither send nor read."""
        crowd = []
        self.addCleanup(lambda: [s.close() for s in crowd])
        for _ in range(count):
            s = socket.socket()
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.settimeout(10)
            s.connect(("127.0.0.1", self.port))
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed at once for want of room: that is the crowd's share
            crowd.append(s)
        return crowd

    def owner_answer(self):
        """The status of an owner's whoami on a new connection, or the error that ended it."""
        try:
            return self.request("GET", "/api/whoami", {"Authorization": "Bearer " + OWNER})[0]
        except (OSError, http.client.HTTPException) as e:
            return type(e).__name__

    def anonymous_refused(self):
        try:
            return self.request("GET", "/")[0] != 200
        except (OSError, http.client.HTTPException):
            return True

    def owner_is_served_past(self, data, rcvbuf=None):
        """With 300 connections that sent `data` and then neither send nor read, an owner is served."""
        d = self.start_web()
        self.crowd(300, data, rcvbuf)
        # Connections that came too fast to be read make room for later ones; more come until
        # the crowd holds what it may, and a request without a sign-in finds no room...
        self.assertTrue(wait_for(lambda: self.anonymous_refused() or self.crowd(10, data, rcvbuf) and False, 30))
        # ...and the owner is served all the same.
        for _ in range(5):
            self.assertEqual(self.owner_answer(), 200, d.log()[-4000:])
        self.assertIsNone(d.proc.poll(), d.log()[-4000:])

    def test_owner_is_served_while_300_bodies_never_come(self):
        self.owner_is_served_past(b"POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")

    def test_owner_is_served_while_300_connections_never_read_their_answers(self):
        # More answers than the kernel would buffer for them.
        self.owner_is_served_past(b"GET /assets/xterm.js HTTP/1.1\r\nHost: x\r\n\r\n" * 16, rcvbuf=4096)

    def test_owner_is_served_while_one_agent_token_holds_300_waits(self):
        self.start_web()
        status, headers, body = self.mcp_post({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "e2e", "version": "1"}}})
        self.assertEqual(status, 200, body)
        session = headers["mcp-session-id"]
        self.mcp_post({"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
        calls = []
        for i in range(300):
            call = json.dumps({"jsonrpc": "2.0", "id": 10 + i, "method": "tools/call", "params": {
                "name": "wait", "arguments": {"port": "board", "pattern": "never-printed", "timeout_s": 80},
                "_meta": {"progressToken": i}}}).encode()
            calls.append(b"POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                         b"Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                         b"Mcp-Session-Id: %s\r\nContent-Length: %d\r\n\r\n%s"
                         % (AGENT.encode(), session.encode(), len(call), call))
        crowd = [self.crowd(1, c)[0] for c in calls]
        # Each call has begun its answer, been refused, or been closed.
        firsts = []
        for s in crowd:
            try:
                firsts.append(s.recv(4096))
            except ConnectionResetError:
                firsts.append(b"")
        refused = [f for f in firsts if f.startswith(b"HTTP/1.1 429 ")]
        for _ in range(5):
            self.assertEqual(self.owner_answer(), 200)
        # The calls beyond the token's share were told why.
        self.assertTrue(refused, set(f[:12] for f in firsts))
        self.assertEqual(json.loads(refused[0].split(b"\r\n\r\n", 1)[1])["error"]["message"],
                         "too many requests in flight for this sign-in (at most 16); wait for one to end")

    def test_body_or_answer_not_taken_in_time_ends_the_connection(self):
        self.env["ZARV_REQUEST_LIMIT"] = "1"
        self.start_web()
        body_less = self.crowd(1, b"POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")[0]
        never_reading = self.crowd(1, b"GET /assets/xterm.js HTTP/1.1\r\nHost: x\r\n\r\n" * 16, 4096)[0]
        body_less.settimeout(10)
        self.assertEqual(body_less.recv(100), b"")
        # The unread answers are given up: the server's side of the connection leaves ESTABLISHED
        # although most of them were never taken.
        local = never_reading.getsockname()[1]

        def server_side_closed():
            with open("/proc/net/tcp") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if (int(fields[1].split(":")[1], 16) == self.port and int(fields[2].split(":")[1], 16) == local):
                        return fields[3] != "01"
            return True
        self.assertTrue(wait_for(server_side_closed, 10))
        never_reading.settimeout(10)
        got = 0
        try:
            while True:
                chunk = never_reading.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
        except ConnectionResetError:
            pass
        self.assertLess(got, 16 * 289441)

    def test_header_not_finished_in_time_ends_the_connection(self):
        self.env["ZARV_HEADER_LIMIT"] = "1"
        self.start_web()
        crowd = self.half_open(3)
        idle = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(idle.close)
        t0 = time.monotonic()
        for s in crowd:
            s.settimeout(10)
            self.assertEqual(s.recv(100), b"")
        self.assertLess(time.monotonic() - t0, 5.0)
        # A connection that has sent nothing yet has the idle limit, not the header limit.
        idle.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            idle.recv(100)
        idle.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
        idle.settimeout(10)
        self.assertTrue(idle.recv(100).startswith(b"HTTP/1.1 404 "))


if __name__ == "__main__":
    unittest.main()
