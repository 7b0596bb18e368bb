#!/usr/bin/env python3
# Independent check of our JSON writers: reads NUL-separated JSON texts from the file named
# by argv[1] and writes, for each, Python's compact and indented dumps, NUL-separated, to the
# file named by argv[2].
import json
import sys

with open(sys.argv[1], "rb") as f:
    chunks = f.read().split(b"\0")
out = []
for chunk in chunks:
    if not chunk:
        continue
    obj = json.loads(chunk.decode("utf-8"))
    out.append(json.dumps(obj, ensure_ascii=False, separators=(",", ":")))
    out.append(json.dumps(obj, ensure_ascii=False, indent=2))
with open(sys.argv[2], "wb") as f:
    f.write("\0".join(out).encode("utf-8"))
