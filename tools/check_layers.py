#!/usr/bin/env python3
"""Checks the include graph of src/: every include points to the same folder or one below it
(the direction in which the CMake targets link), no two folders include each other, however
indirectly, and no chain of includes comes back to the file it started from.

Two tables say what is below what: the top-level folders of src/, and the daemon's own layers
inside src/daemon. Each folder names the folders it uses directly; what those use, it may use too.

    tools/check_layers.py [SOURCE_ROOT]     exit status 0 when clean, 1 with a list otherwise
"""
import os
import re
import sys

# src/<folder>, from the ground up.
TOP = {
    "base": [],
    "rt": ["base"],
    "proto": ["base"],
    "serial": ["proto"],
    "store": ["proto"],
    "text": ["store"],
    "policy": ["proto"],
    "toml_edit": ["base"],
    "config": ["toml_edit", "policy", "serial", "store"],
    "state": ["config"],
    "access": ["config"],
    "skills": ["config"],
    "mcp": ["rt", "proto"],
    "daemon": ["access", "skills", "mcp", "text", "rt", "state"],
    "zarv": ["daemon"],
}

# src/daemon/<folder>, from the ground up; core/ is the daemon itself (the port table, the
# listeners) and main/ the one place that wires everything together.
DAEMON = {
    "capture": [],
    "actor": ["capture"],
    "edit": [],
    "approvals": [],
    "learn": ["actor"],
    "skills": ["learn"],
    "core": ["actor", "approvals", "skills"],
    "reads": ["core"],
    "writes": ["core"],
    "remote_access": ["core", "edit"],
    "session": ["reads", "writes", "remote_access"],
    "rfc2217": ["core"],
    "http": ["session"],
    "main": ["http", "rfc2217"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def closure(table):
    """Each layer → every layer it may include, or None with the cycle the table itself has."""
    below = {}

    def walk(name, path):
        if name in path:
            return None, path[path.index(name):] + [name]
        if name not in below:
            found = set()
            for used in table[name]:
                under, cycle = walk(used, path + [name])
                if cycle:
                    return None, cycle
                found |= {used} | under
            below[name] = found
        return below[name], None

    for name in table:
        _, cycle = walk(name, [])
        if cycle:
            return None, cycle
    return below, None


def layer_of(rel):
    """src-relative path → (table, layer), e.g. daemon/http/server.h → (DAEMON, http)."""
    parts = rel.split("/")
    if parts[0] == "daemon" and len(parts) > 2:
        return "daemon", parts[1]
    return "top", parts[0]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    problems = []
    tables = {}
    for name, table in (("top", TOP), ("daemon", DAEMON)):
        unknown = sorted({u for uses in table.values() for u in uses} - set(table))
        if unknown:
            problems.append(f"{name} table: uses {', '.join(unknown)}, which it does not list")
            continue
        below, cycle = closure(table)
        if cycle:
            problems.append(f"{name} table: layers in a circle: {' -> '.join(cycle)}")
            continue
        tables[name] = below
    if problems:
        print("\n".join(problems))
        return 1

    graph = {}
    for dirpath, _, files in os.walk(src):
        for f in files:
            if f.endswith((".h", ".cpp", ".inc")):
                rel = os.path.relpath(os.path.join(dirpath, f), src)
                with open(os.path.join(dirpath, f), encoding="utf-8") as fh:
                    graph[rel] = [inc for inc in INCLUDE.findall(fh.read()) if inc.split("/")[0] in TOP]

    folder_edges = {}
    for rel, includes in sorted(graph.items()):
        table, mine = layer_of(rel)
        if mine not in tables[table]:
            problems.append(f"src/{rel}: folder has no layer in tools/check_layers.py")
            continue
        for inc in includes:
            if inc not in graph:
                problems.append(f"src/{rel}: includes {inc}, which does not exist")
                continue
            edge = (table, mine, *layer_of(inc))
            if edge[0] != edge[2]:
                # Between a daemon layer and another folder of src/, the top-level table decides.
                edge = ("top", rel.split("/")[0], "top", inc.split("/")[0])
            table_, a, _, b = edge
            if a == b:
                continue
            folder_edges.setdefault((table_, a), set()).add((table_, b))
            if b not in tables[table_][a]:
                problems.append(f"src/{rel} ({a}) includes {inc} ({b}): against the layer direction")

    # Folders that reach each other through their includes, whatever the tables say.
    state, stack = {}, []

    def visit_folder(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(folder_edges.get(node, ())):
            if state.get(nxt) == "open":
                loop = stack[stack.index(nxt):] + [nxt]
                problems.append("folder cycle: " + " -> ".join(name for _, name in loop))
            elif nxt not in state:
                visit_folder(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(folder_edges):
        if node not in state:
            visit_folder(node)

    # Cycles among the files, by depth-first search.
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
