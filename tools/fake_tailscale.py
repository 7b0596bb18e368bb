#!/usr/bin/env python3
"""A stand-in for the `tailscale` program, for tests: answers `status --json` and
`serve status --json` from the environment, as Tailscale itself prints them.

Called through a wrapper named tailscale on PATH.
  FAKE_TAILSCALE_LOG    each call's arguments are appended here, one line per call, after its answer
  FAKE_TAILSCALE_STATE  BackendState ("Running" unless set)
  FAKE_TAILSCALE_NAME   this machine's DNS name in the tailnet (printed with Tailscale's trailing dot)
  FAKE_TAILSCALE_IPS    this node's own Tailscale addresses, separated by spaces (100.101.102.103
                        and fd7a:115c:a1e0::6565:6667 unless set; set empty, the status lists none)
  FAKE_TAILSCALE_PROXY  what the served site forwards to, e.g. http://127.0.0.1:8080; unset serves nothing
  FAKE_TAILSCALE_FORWARD  where a raw TCP forward sends its bytes, e.g. 127.0.0.1:8080: on port 443
                          alone, or on port 8443 beside the site of FAKE_TAILSCALE_PROXY
"""
import json
import os
import sys

SELF_IPS = "100.101.102.103 fd7a:115c:a1e0::6565:6667"

args = sys.argv[1:]
name = os.environ.get("FAKE_TAILSCALE_NAME", "box.tail1234.ts.net")
if args == ["status", "--json"]:
    ips = os.environ.get("FAKE_TAILSCALE_IPS", SELF_IPS).split()
    out = {"Version": "1.76.1", "BackendState": os.environ.get("FAKE_TAILSCALE_STATE", "Running"),
           "TailscaleIPs": ips,
           "Self": {"HostName": name.split(".")[0], "DNSName": name + ".", "TailscaleIPs": ips, "Online": True}}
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
