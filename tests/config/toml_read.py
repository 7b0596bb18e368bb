#!/usr/bin/env python3
"""Reads TOML text on stdin with Python's tomllib and writes it back as JSON on stdout."""
import json
import sys
import tomllib

json.dump(tomllib.loads(sys.stdin.read()), sys.stdout, ensure_ascii=True, sort_keys=True)
