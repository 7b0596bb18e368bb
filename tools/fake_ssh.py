#!/usr/bin/env python3
"""A stand-in for ssh, for tests: `fake_ssh.py [OPTIONS] -- DESTINATION COMMAND`.

  FAKE_SSH_LOG     each call's arguments are appended here as one JSON list per line
  FAKE_SSH_SOCKET  a remote command running `bridge` becomes `socat STDIO UNIX-CONNECT:` to it
  FAKE_SSH_MODE    "denied": says "Permission denied (publickey)." on standard error, exits 255
Any other remote command runs under `sh -c` here.
"""
import json
import os
import sys

args = sys.argv[1:]
with open(os.environ["FAKE_SSH_LOG"], "a") as f:
    f.write(json.dumps(args) + "\n")
if os.environ.get("FAKE_SSH_MODE") == "denied":
    sys.stderr.write("\n  Permission denied (publickey).\nmore\n")
    sys.exit(255)
command = args[args.index("--") + 2]
if " bridge " in " " + command + " ":
    os.execvp("socat", ["socat", "STDIO", "UNIX-CONNECT:" + os.environ["FAKE_SSH_SOCKET"]])
os.execvp("sh", ["sh", "-c", command])
