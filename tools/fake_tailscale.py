#!/usr/bin/env python3
"""A stand-in for the `tailscale` program, for tests: answers `status --json` and
`serve status --json` from the environment, as Tailscale itself prints them.

Called through a wrapper named tailscale on PATH.
  FAKE_TAILSCALE_LOG    each call's arguments are appended here, one line per call, after its answer
  FAKE_TAILSCALE_STATE  BackendState ("Running" unless set)
  FAKE_TAILSCALE_NAME   this machine's DNS name in the tailnet (printed with Tailscale's trailing dot)
  FAKE_TAILSCALE_IPS    this node's own Tailscale addresses, separated by spaces (100.101.102.103
                        and fd7a:115c:a1e0::6565:6667 unless set; set empty, the status lists none)
  FAKE_TAILSCALE_VERSION  the version the status names (1.94.1 unless set)
  FAKE_TAILSCALE_PEERS  how many other nodes the status lists (none unless set; each takes about 1 KiB,
                        as Tailscale's own entries do)
  FAKE_TAILSCALE_PROXY  what the served site proxies to: a web server, e.g. http://127.0.0.1:8080, or a
                        Unix socket, e.g. unix:/home/me/.local/state/zarv/run/web/web.sock (as
                        `tailscale serve --bg unix:PATH` leaves it); unset serves nothing
  FAKE_TAILSCALE_FORWARD  where a raw TCP forward sends its bytes, e.g. 127.0.0.1:8080 or unix:PATH: on
                          port 443 alone, or on port 8443 beside the site of FAKE_TAILSCALE_PROXY
"""
import json
import os
import sys

SELF_IPS = "100.101.102.103 fd7a:115c:a1e0::6565:6667"

args = sys.argv[1:]
name = os.environ.get("FAKE_TAILSCALE_NAME", "box.tail1234.ts.net")
if args == ["status", "--json"]:
    ips = os.environ.get("FAKE_TAILSCALE_IPS", SELF_IPS).split()
    out = {"Version": os.environ.get("FAKE_TAILSCALE_VERSION", "1.94.1"),
           "BackendState": os.environ.get("FAKE_TAILSCALE_STATE", "Running"),
           "TailscaleIPs": ips,
           "Self": {"HostName": name.split(".")[0], "DNSName": name + ".", "TailscaleIPs": ips, "Online": True},
           "Peer": {}}
    for n in range(int(os.environ.get("FAKE_TAILSCALE_PEERS", "0"))):
        host = "node%05d" % n
        out["Peer"]["nodekey:%064x" % n] = {
            "ID": "n%016x" % n, "PublicKey": "nodekey:%064x" % n, "HostName": host,
            "DNSName": "%s.tail1234.ts.net." % host, "OS": "linux", "UserID": 1000 + n,
            "TailscaleIPs": ["100.64.%d.%d" % (n // 250, n % 250 + 1), "fd7a:115c:a1e0::%x" % (n + 1)],
            "AllowedIPs": ["100.64.%d.%d/32" % (n // 250, n % 250 + 1), "fd7a:115c:a1e0::%x/128" % (n + 1)],
            "Addrs": ["192.0.2.%d:41641" % (n % 250 + 1)], "CurAddr": "", "Relay": "fra",
            "RxBytes": 0, "TxBytes": 0, "Created": "2026-01-01T00:00:00Z", "LastWrite": "0001-01-01T00:00:00Z",
            "LastSeen": "2026-12-01T00:00:00Z", "LastHandshake": "0001-01-01T00:00:00Z", "Online": False,
            "ExitNode": False, "ExitNodeOption": False, "Active": False, "PeerAPIURL": [
                "http://100.64.%d.%d:41234" % (n // 250, n % 250 + 1)],
            "Capabilities": ["https://tailscale.com/cap/file-sharing", "https://tailscale.com/cap/ssh"],
            "InNetworkMap": True, "InMagicSock": True, "InEngine": False, "KeyExpiry": "2027-06-01T00:00:00Z"}
elif args == ["serve", "status", "--json"]:
    proxy = os.environ.get("FAKE_TAILSCALE_PROXY")
    out = {}
    forward = os.environ.get("FAKE_TAILSCALE_FORWARD")
    if proxy:
        out = {"TCP": {"443": {"HTTPS": True}},
               "Web": {name + ":443": {"Handlers": {"/": {"Proxy": proxy}}}}}
        if forward:
            out["TCP"]["8443"] = {"TCPForward": forward}
    elif forward:
        out = {"TCP": {"443": {"TCPForward": forward}}}
else:
    sys.stderr.write("fake tailscale: unexpected arguments %r\n" % (args,))
    sys.exit(2)
sys.stdout.write(json.dumps(out, indent=2) + "\n")
sys.stdout.flush()
log = os.environ.get("FAKE_TAILSCALE_LOG")
if log:
    with open(log, "a") as f:
        f.write(" ".join(args) + "\n")
