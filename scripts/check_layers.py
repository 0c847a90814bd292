#!/usr/bin/env python3
"""Refuses includes that point from a lower layer to a higher one, includes
between folders that share a layer, top-level files of server/ipc/ that
include one listed after them, and modules that include each other (directly
or round a longer circle).

Every include is first resolved to the file it names, as the compiler finds
it: a quoted name beside the including file first, then in the include
directories (the project root); an angled name in the include directories
only. So "../dispatch/routes.hpp", "routes.hpp" from dispatch/ and
"server/ipc/dispatch/routes.hpp" are one include of one file. An include the
check cannot read (a macro) is refused.

Every project file belongs to the layer whose folder holds it; a file may
include files of its own folder and of the layers listed before it, never of
a later one. A module is a header and its source together (a.hpp + a.cpp).
Exits 1 and names each offending include, 0 when the tree keeps its shape.

    python3 scripts/check_layers.py [root]
"""
import functools
import os
import re
import sys

# The layers, lowest first; each is one folder, or several sibling folders
# that may not include each other. "dir/**" is the folder with everything
# below it, "dir/*" the files directly in it. Within server/ipc/ each folder
# is a layer of a request: the bytes of a connection, how they are cut into
# frames and lines, the secure session (its sealed framing with it), the
# checks every call passes, the JSON-RPC request and reply records, the
# JSON-RPC methods, the two protocols, and the files that assemble them.
LAYERS = [
    [("common", "common/**")],
    [("core", "core/**")],
    [("integrations", "integrations/**")],
    [("transport", "server/ipc/transport/**")],
    [("framing", "server/ipc/framing/**")],
    [("zarn", "server/ipc/zarn/**")],
    [("front", "server/ipc/front/**")],
    [("rpc", "server/ipc/rpc/**")],
    [("dispatch", "server/ipc/dispatch/**")],
    # The two protocols: neither knows the other.
    [("jsonrpc", "server/ipc/jsonrpc/**"), ("binrpc", "server/ipc/binrpc/**")],
    [("connections", "server/ipc/*")],
    [("process", "server/*")],
]

# The top-level modules of server/ipc/, lowest first: each includes only those
# listed before it.
TOP_LEVEL = "server/ipc/*"
TOP_LEVEL_ORDER = [
    "bind_mode",
    "ipc_env",
    "capability_link",
    "registration",
    "protocol_selection",
    "protocol_negotiation",
    "secure_session",
    "connections",
    "server",
]

# What a layer may never include, whatever the order says: the rules a
# reviewer states in words, kept even if the order above changes.
FORBIDDEN = [
    ("server/ipc/transport/**", ["core/**", "integrations/**", "server/**"], ["server/ipc/transport/**"]),
    ("server/ipc/framing/**", ["core/**", "integrations/**"], []),
    ("core/**", ["server/**", "integrations/**"], []),
    ("common/**", ["core/**", "integrations/**", "server/**"], []),
]

SOURCE_DIRS = ["common", "core", "integrations", "server"]
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".ipp", ".inc")
# Where the compiler looks after the including file's folder, relative to
# the root (CMake gives the project root, corvelin_base).
INCLUDE_DIRS = [""]
# Where modules must not include each other. (Below the server two pairs
# still do: common/log with common/log_limit, core/records with
# core/json_fields.)
CIRCLE_FREE = "server/**"
DIRECTIVE = re.compile(r"^[ \t]*(?:#|%:)[ \t]*include(?:_next)?\b[ \t]*(.*)$", re.M)
SPELLING = re.compile(r'"([^"]+)"|<([^>]+)>')


@functools.lru_cache(maxsize=None)
def pattern(glob):
    parts = re.split(r"(\*\*|\*)", glob)
    text = "".join(".*" if p == "**" else "[^/]*" if p == "*" else re.escape(p) for p in parts)
    return re.compile(text + r"\Z")


def matches(path, glob):
    return pattern(glob).match(path) is not None


def unit_of(path):
    """(layer index, folder index within the layer), or None."""
    for index, folders in enumerate(LAYERS):
        for position, (_, glob) in enumerate(folders):
            if matches(path, glob):
                return index, position
    return None


def unit_name(unit):
    return LAYERS[unit[0]][unit[1]][0]


def module_of(path):
    return os.path.splitext(path)[0]


def project_files(root):
    out = []
    for top in SOURCE_DIRS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    out.append(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    return sorted(out)


def resolve(real_root, path, spelling, angled, known):
    """The project file an include names, relative to the root, or None when
    it names none (a library header, or a file that is not there)."""
    bases = ([] if angled else [os.path.dirname(path)]) + INCLUDE_DIRS
    for base in bases:
        full = os.path.realpath(os.path.join(real_root, base, spelling))
        if not os.path.isfile(full):
            continue
        rel = os.path.relpath(full, real_root).replace(os.sep, "/")
        return rel if rel in known else None
    return None


def includes_of(root, path, known):
    """Each include as (spelling, the file it names or None); a directive
    that names no literal file has None as its spelling."""
    with open(os.path.join(root, path), encoding="utf-8") as f:
        text = f.read()
    out = []
    for rest in DIRECTIVE.findall(text):
        spelled = SPELLING.match(rest)
        if not spelled:
            out.append((rest.strip(), None, False))
            continue
        quoted, angled = spelled.groups()
        spelling = quoted if quoted is not None else angled
        out.append((spelling, resolve(root, path, spelling, angled is not None, known), True))
    return out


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


def top_level_rank(path):
    name = os.path.basename(module_of(path))
    return TOP_LEVEL_ORDER.index(name) if name in TOP_LEVEL_ORDER else None


def judge(path, inc, shown):
    """What is wrong with `path` including `inc` (spelt `shown`)."""
    problems = []
    mine, theirs = unit_of(path), unit_of(inc)
    written = inc if shown == inc else f"{inc} (as \"{shown}\")"
    if theirs is not None and theirs[0] > mine[0]:
        problems.append(f"{path}: includes {written}, of the higher layer "
                        f"'{unit_name(theirs)}' (it is in '{unit_name(mine)}')")
    elif theirs is not None and theirs[0] == mine[0] and theirs[1] != mine[1]:
        problems.append(f"{path}: includes {written}, of '{unit_name(theirs)}', which shares its layer "
                        f"with '{unit_name(mine)}': neither may include the other")
    if matches(path, TOP_LEVEL) and matches(inc, TOP_LEVEL) and module_of(inc) != module_of(path):
        mine_rank, their_rank = top_level_rank(path), top_level_rank(inc)
        if mine_rank is not None and their_rank is not None and their_rank > mine_rank:
            problems.append(f"{path}: includes {written}, a top-level module listed after it "
                            f"(TOP_LEVEL_ORDER in scripts/check_layers.py)")
    for where, refused, allowed in FORBIDDEN:
        if not matches(path, where) or any(matches(inc, p) for p in allowed):
            continue
        if any(matches(inc, p) for p in refused):
            folder = where.removesuffix("**")
            problems.append(f"{path}: includes {written}, which files under {folder} may not include")
    return problems


def check(root):
    real_root = os.path.realpath(root)
    files = project_files(real_root)
    known = set(files)
    problems = []
    edges = {}
    for path in files:
        if unit_of(path) is None:
            problems.append(f"{path}: belongs to no layer (add its folder to LAYERS in scripts/check_layers.py)")
            continue
        if matches(path, TOP_LEVEL) and top_level_rank(path) is None:
            problems.append(f"{path}: a top-level module missing from TOP_LEVEL_ORDER in scripts/check_layers.py")
        for shown, inc, literal in includes_of(real_root, path, known):
            if not literal:
                problems.append(f"{path}: #include {shown} names no file the check can read; spell it out")
                continue
            if inc is None:
                continue
            if module_of(inc) != module_of(path) and matches(path, CIRCLE_FREE):
                edges.setdefault(module_of(path), set()).add(module_of(inc))
            if unit_of(inc) is not None:
                problems.extend(judge(path, inc, shown))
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
    print("check_layers: every include points to its own folder or a lower layer; no module circles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
