#!/usr/bin/env python3
"""Refuses includes that point from a lower layer to a higher one, includes
between folders that share a layer, top-level files of server/ipc/ that
include one listed after them, and modules that include each other (directly
or round a longer circle).

The include directives of each file are read as the compiler reads them
(include_directives.py: line splices, comments, literals, `%:`,
`include_next`, in every conditional branch); a file it cannot read to the
end, and an include that names no literal file (a macro), are refused.
Every include is then resolved to the file it names, as the compiler finds
it: a quoted name beside the including file first (beside the link, when the
file was reached through one), then in the include directories (the project
root, and for the tests' and fuzz targets' builds their own folders); an
angled name in the include directories only. So "../dispatch/routes.hpp",
"routes.hpp" from dispatch/ and "server/ipc/dispatch/routes.hpp" are one
include of one file, and a link is judged by the file it leads to.

Every project file belongs to the layer whose folder holds it; a file may
include files of its own folder and of the layers listed before it, never of
a later one. A file that is included is read and judged in turn, whatever
its suffix; one that no layer holds (another folder, a link out of them, a
file outside the project) may not be included at all. A module is a header
and its source together (a.hpp + a.cpp). Exits 1 and names each offending
include, 0 when the tree keeps its shape.

    python3 scripts/check_layers.py [root]
"""
import functools
import os
import re
import sys

from include_directives import Reading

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

# Where the sources are, and which files there are read even when nothing
# includes them (an included file is read whatever its name).
SOURCE_DIRS = ["common", "core", "integrations", "server"]
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".ipp", ".inc")
# Where the compiler looks after the including file's folder, relative to
# the root: the project root (corvelin_base), and tests/ and fuzz/, which
# their binaries add, ahead of the root, when they compile the sources'
# headers. A name found in several is judged in each.
INCLUDE_DIRS = ["", "tests", "fuzz"]
# Where modules must not include each other. (Below the server two pairs
# still do: common/log with common/log_limit, core/records with
# core/json_fields.)
CIRCLE_FREE = "server/**"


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
    """The sources, as paths below the root (a link keeps its own path)."""
    out = []
    for top in SOURCE_DIRS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                # A link that leads nowhere holds nothing to read (and fails the build).
                if name.endswith(SOURCE_SUFFIXES) and os.path.isfile(os.path.join(dirpath, name)):
                    out.append(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    return sorted(out)


def reached(path):
    """What the compiler reads when it opens `path`: the file, through any
    links, and the folder it looks in for the file's quoted includes, which
    is the folder of the link, not of the file it leads to."""
    return os.path.realpath(path), os.path.realpath(os.path.dirname(path))


def inside(real_root, full):
    """`full` relative to the root, or None when it is outside."""
    rel = os.path.relpath(full, real_root)
    if rel == os.pardir or rel.startswith(os.pardir + os.sep) or os.path.isabs(rel):
        return None
    return rel.replace(os.sep, "/")


def resolve(real_root, folder, spelling, angled, every):
    """Each file an include may name, as reached(): beside the including file
    (`folder`) first for a quoted name, then in each include directory.
    The file beside wins when it is there; otherwise the include directories'
    order depends on the binary, so every one that has the name counts, and
    `every` (include_next) counts the file beside too."""
    name = os.fsdecode(spelling.encode("latin-1"))
    out = []
    if not angled and os.path.isfile(os.path.join(folder, name)):
        out.append(reached(os.path.join(folder, name)))
        if not every:
            return out
    for base in INCLUDE_DIRS:
        full = os.path.join(real_root, base, name)
        if os.path.isfile(full) and reached(full) not in out:
            out.append(reached(full))
    return out


@functools.lru_cache(maxsize=None)
def read(full):
    with open(full, "rb") as f:
        return Reading(f.read())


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


def written(inc, shown):
    return inc if shown == inc else f"{inc} (as \"{shown}\")"


def judge(path, line, inc, shown):
    """What is wrong with `path` including `inc` (spelt `shown`) on `line`."""
    problems = []
    mine, theirs = unit_of(path), unit_of(inc)
    at, named = f"{path}:{line}", written(inc, shown)
    if theirs[0] > mine[0]:
        problems.append(f"{at}: includes {named}, of the higher layer "
                        f"'{unit_name(theirs)}' (it is in '{unit_name(mine)}')")
    elif theirs[0] == mine[0] and theirs[1] != mine[1]:
        problems.append(f"{at}: includes {named}, of '{unit_name(theirs)}', which shares its layer "
                        f"with '{unit_name(mine)}': neither may include the other")
    if matches(path, TOP_LEVEL) and matches(inc, TOP_LEVEL) and module_of(inc) != module_of(path):
        mine_rank, their_rank = top_level_rank(path), top_level_rank(inc)
        if mine_rank is not None and their_rank is not None and their_rank > mine_rank:
            problems.append(f"{at}: includes {named}, a top-level module listed after it "
                            f"(TOP_LEVEL_ORDER in scripts/check_layers.py)")
    for where, refused, allowed in FORBIDDEN:
        if not matches(path, where) or any(matches(inc, p) for p in allowed):
            continue
        if any(matches(inc, p) for p in refused):
            folder = where.removesuffix("**")
            problems.append(f"{at}: includes {named}, which files under {folder} may not include")
    return problems


def place(real_root, full):
    """The file at `full` relative to the root (or as it is, when outside),
    and why no layer holds it, or None when one does."""
    rel = inside(real_root, full)
    if rel is None:
        return full, "is outside the project"
    if unit_of(rel) is None:
        return rel, "belongs to no layer"
    return rel, None


def judge_file(real_root, full, folder, problems, edges):
    """Reads the file at `full` (its quoted includes looked up in `folder`),
    adds what is wrong with its includes to `problems` and its module's
    edges to `edges`, and returns the files it includes, as reached()."""
    path = inside(real_root, full)
    if matches(path, TOP_LEVEL) and top_level_rank(path) is None:
        problems[f"{path}: a top-level module missing from TOP_LEVEL_ORDER in scripts/check_layers.py"] = None
    reading = read(full)
    if reading.problem:
        line, what = reading.problem
        problems[f"{path}:{line}: {what}; the check cannot read its includes past here"] = None
    out = []
    for line, directive, spelling, angled in reading.includes:
        if spelling is None:
            problems[f"{path}:{line}: #{directive} names no file the check can read; spell it out"] = None
            continue
        for inc_full, inc_folder in resolve(real_root, folder, spelling, angled, directive == "include_next"):
            inc, why = place(real_root, inc_full)
            if why:
                problems[f"{path}:{line}: includes {written(inc, spelling)}, which {why}"] = None
                continue
            if module_of(inc) != module_of(path) and matches(path, CIRCLE_FREE):
                edges.setdefault(module_of(path), set()).add(module_of(inc))
            problems.update(dict.fromkeys(judge(path, line, inc, spelling)))
            out.append((inc_full, inc_folder))
    return out


def check(root):
    real_root = os.path.realpath(root)
    problems = {}  # as keys: a file reached through two links would repeat its problems
    edges = {}
    queue = []
    for path in project_files(real_root):
        full, folder = reached(os.path.join(real_root, path))
        rel, why = place(real_root, full)
        if why:
            link = "" if rel == path else f" (a link to {rel})"
            problems[f"{path}{link}: {why} (add its folder to LAYERS in scripts/check_layers.py)"] = None
        else:
            queue.append((full, folder))
    seen = set()
    while queue:
        file = queue.pop()
        if file not in seen:
            seen.add(file)
            queue.extend(judge_file(real_root, *file, problems, edges))
    circles = ["modules that include each other: " + " -> ".join(circle) for circle in find_circles(edges)]
    return sorted(problems) + circles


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
