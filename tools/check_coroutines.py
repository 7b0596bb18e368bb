#!/usr/bin/env python3
"""Finds a coroutine pitfall of g++ 12 in src/: the result of `cond ? co_await a : co_await b`
is destroyed twice (a use after free when it owns memory, as an error with a context chain
does). Write it as if/else.

    tools/check_coroutines.py [SOURCE_ROOT]     exit status 0 when clean, 1 with a list otherwise
"""
import os
import re
import sys

# A conditional whose branches both await; the statement may run over a few lines.
PITFALL = re.compile(r"\?\s*co_await\b[^;]*?:\s*co_await\b", re.S)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = []
    for dirpath, _, files in os.walk(os.path.join(root, "src")):
        for f in files:
            if not f.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, f)
            with open(path, encoding="utf-8") as fh:
                text = fh.read()
            for m in PITFALL.finditer(text):
                # Comments that name the pattern are fine.
                line_start = text.rfind("\n", 0, m.start()) + 1
                if text[line_start:m.start()].lstrip().startswith("//"):
                    continue
                line = text.count("\n", 0, m.start()) + 1
                found.append(f"{os.path.relpath(path, root)}:{line}: `cond ? co_await a : co_await b` (use if/else)")
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
