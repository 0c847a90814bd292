#!/usr/bin/env python3
"""Refuses includes that point from a lower layer to a higher one, and modules
that include each other (directly or round a longer circle).

Every project file belongs to the first layer below whose patterns match its
path; a file may include files of its own layer and of layers listed before
it, never of a later one. A module is a header and its source together
(a.hpp + a.cpp); an include circle between modules of the server is refused.
Exits 1 and names each offending include, 0 when the tree keeps its shape.

    python3 scripts/check_layers.py [root]
"""
import functools
import os
import re
import sys

# Patterns: "*" stands for any text within one path component, "**" for any
# text across them. Lowest first. Within server/ipc/ the folders are the layers of a request:
# the bytes of a connection, how they are cut into messages, the secure
# session, the checks every call passes, the JSON-RPC methods, the two
# protocols' loops, and the files that assemble them.
LAYERS = [
    ("common", ["common/**"]),
    ("core", ["core/**"]),
    ("integrations", ["integrations/**"]),
    ("transport", ["server/ipc/transport/**"]),
    # Frames and lines as such, whatever protocol they carry.
    ("framing", ["server/ipc/framing/**"]),
    # The session's cipher, messages and frame limits, which the sealed
    # framing uses.
    ("zarn cipher", ["server/ipc/zarn/keys.*", "server/ipc/zarn/sealed_frame.*", "server/ipc/zarn/frame_limits.*"]),
    ("sealed framing", ["server/ipc/zarn/sealed_framing.*"]),
    ("zarn", ["server/ipc/zarn/**"]),
    ("front", ["server/ipc/front/**"]),
    # The JSON-RPC request and reply records, which the method handlers take
    # and return, below the loop that reads them.
    ("jsonrpc messages", ["server/ipc/rpc/**"]),
    ("dispatch", ["server/ipc/dispatch/**"]),
    ("protocols", ["server/ipc/jsonrpc/**", "server/ipc/binrpc/**"]),
    ("connections", ["server/ipc/*"]),
    ("process", ["server/*"]),
]

# What a layer may never include, whatever the order says: the rules a
# reviewer states in words, kept even if the order above changes.
FORBIDDEN = [
    ("server/ipc/transport/**", ["core/**", "integrations/**", "server/**"], ["server/ipc/transport/**"]),
    ("server/ipc/framing/**",
     ["server/ipc/jsonrpc/**", "server/ipc/dispatch/**", "server/ipc/front/**", "server/ipc/binrpc/**",
      "server/ipc/zarn/handshake*", "server/ipc/zarn/session_registry.*", "server/ipc/zarn/provider.*"], []),
    ("server/ipc/zarn/**", ["server/ipc/jsonrpc/**", "server/ipc/dispatch/**"], []),
    ("core/**", ["server/**", "integrations/**"], []),
    ("common/**", ["core/**", "integrations/**", "server/**"], []),
]

SOURCE_DIRS = ["common", "core", "integrations", "server"]
# Where modules must not include each other. (Below the server two pairs
# still do: common/log with common/log_limit, core/records with
# core/json_fields.)
CIRCLE_FREE = "server/**"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


@functools.lru_cache(maxsize=None)
def pattern(glob):
    parts = re.split(r"(\*\*|\*)", glob)
    text = "".join(".*" if p == "**" else "[^/]*" if p == "*" else re.escape(p) for p in parts)
    return re.compile(text + r"\Z")


def matches(path, glob):
    return pattern(glob).match(path) is not None


def layer_of(path):
    for index, (_, patterns) in enumerate(LAYERS):
        if any(matches(path, p) for p in patterns):
            return index
    return None


def module_of(path):
    return os.path.splitext(path)[0]


def project_files(root):
    out = []
    for top in SOURCE_DIRS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith((".hpp", ".cpp")):
                    out.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(out)


def includes_of(root, path, known):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        text = f.read()
    return [inc for inc in INCLUDE.findall(text) if inc in known]


def find_circles(edges):
    """Strongly connected components of more than one module (Tarjan)."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == node:
                    break
            if len(component) > 1:
                out.append(sorted(component))

    sys.setrecursionlimit(10000)
    for node in sorted(edges):
        if node not in index:
            visit(node)
    return out


def check(root):
    files = project_files(root)
    known = set(files)
    problems = []
    edges = {}
    for path in files:
        mine = layer_of(path)
        if mine is None:
            problems.append(f"{path}: belongs to no layer (add it to LAYERS in scripts/check_layers.py)")
            continue
        for inc in includes_of(root, path, known):
            if module_of(inc) != module_of(path) and matches(path, CIRCLE_FREE):
                edges.setdefault(module_of(path), set()).add(module_of(inc))
            theirs = layer_of(inc)
            if theirs is not None and theirs > mine:
                problems.append(f"{path}: includes {inc}, of the higher layer "
                                f"'{LAYERS[theirs][0]}' (it is in '{LAYERS[mine][0]}')")
            for where, refused, allowed in FORBIDDEN:
                if not matches(path, where):
                    continue
                if any(matches(inc, p) for p in allowed):
                    continue
                if any(matches(inc, p) for p in refused):
                    folder = where.removesuffix("**")
                    problems.append(f"{path}: includes {inc}, which files under {folder} may not include")
    for circle in find_circles(edges):
        problems.append("modules that include each other: " + " -> ".join(circle))
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(root)
    for line in problems:
        print(line)
    if problems:
        print(f"check_layers: {len(problems)} problem(s)")
        return 1
    print("check_layers: every include points to its own layer or a lower one; no module circles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
