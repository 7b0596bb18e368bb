#!/usr/bin/env python3
"""Checks the include graph of src/daemon: every include points to the same layer or one it
may use (the direction the CMake targets in src/daemon/CMakeLists.txt link), and no chain of
includes comes back to where it started.

    tools/check_layers.py [SOURCE_ROOT]     exit status 0 when clean, 1 with a list otherwise
"""
import os
import re
import sys

# Folder (or single file) under src/daemon → its layer; a layer may include itself and the
# layers listed for it.
LAYERS = {
    "toml_edit": [],
    "config": ["toml_edit"],
    "capture": [],
    "actor": ["config", "capture", "toml_edit"],
    "edit": ["config", "toml_edit"],
    "remote": ["config", "toml_edit"],
    "approvals": [],
    "tokens": ["config", "toml_edit"],
    "learn": ["actor", "config", "capture", "toml_edit"],
    "skills": ["learn", "actor", "config", "capture", "toml_edit"],
    "core": ["actor", "config", "capture", "toml_edit", "approvals", "skills", "learn"],
    "reads": ["core", "skills", "learn", "approvals", "actor", "config", "capture", "toml_edit"],
    "writes": ["core", "skills", "learn", "approvals", "actor", "config", "capture", "toml_edit"],
    "remote_access": ["core", "tokens", "edit", "remote", "skills", "learn", "approvals", "actor", "config", "capture",
                      "toml_edit"],
    "session": ["remote_access", "remote", "tokens", "core", "skills", "learn", "reads", "writes", "approvals", "edit", "actor", "config", "capture", "toml_edit"],
    "rfc2217": ["core", "skills", "learn", "approvals", "actor", "config", "capture", "toml_edit"],
    "http": ["session", "reads", "writes", "remote_access", "remote", "edit", "core", "tokens", "skills", "learn", "approvals", "actor", "config", "capture", "toml_edit"],
    "wiring": ["remote_access", "remote", "http", "tokens", "session", "reads", "writes", "rfc2217", "approvals", "core", "skills", "learn", "edit", "actor", "config", "toml_edit",
               "capture"],
}
FOLDER_LAYER = {"daemon": "core", "main": "wiring"}
FILE_LAYER = {}
INCLUDE = re.compile(r'^\s*#\s*include\s+"daemon/([^"]+)"', re.M)


def layer_of(rel):
    if rel in FILE_LAYER:
        return FILE_LAYER[rel]
    parts = rel.split("/")
    if len(parts) > 2 and "/".join(parts[:2]) in FOLDER_LAYER:
        return FOLDER_LAYER["/".join(parts[:2])]
    return FOLDER_LAYER.get(parts[0], parts[0])


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    base = os.path.join(root, "src", "daemon")
    graph = {}
    for dirpath, _, files in os.walk(base):
        for f in files:
            if f.endswith((".h", ".cpp")):
                rel = os.path.relpath(os.path.join(dirpath, f), base)
                with open(os.path.join(dirpath, f), encoding="utf-8") as fh:
                    graph[rel] = INCLUDE.findall(fh.read())

    problems = []
    for rel, includes in sorted(graph.items()):
        mine = layer_of(rel)
        if mine not in LAYERS:
            problems.append(f"{rel}: folder has no layer in tools/check_layers.py")
            continue
        for inc in includes:
            theirs = layer_of(inc)
            if inc not in graph:
                problems.append(f"{rel}: includes daemon/{inc}, which does not exist")
            elif theirs != mine and theirs not in LAYERS[mine]:
                problems.append(f"{rel} ({mine}) includes daemon/{inc} ({theirs}): against the layer direction")

    # Cycles among the headers, by depth-first search.
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in graph.get(node, []):
            if nxt not in graph:
                continue
            if state.get(nxt) == "open":
                problems.append("include cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
