#!/usr/bin/env python3
"""Refuses includes that point from a lower layer to a higher one, includes
between folders that share a layer, top-level files of server/ipc/ that
include one listed after them, and modules that include each other (directly
or round a longer circle).

It judges what the build compiles: CMake configures each of the builds into
a scratch folder and generates what they generate (build_flags.py), and each
compile command's flags say where its includes are looked up, which files it
forces in and whether it reads trigraphs; a flag the check does not know is
refused. The include directives of each file are read as the compiler reads
them (include_directives.py: line splices, comments, literals, `%:`,
`include_next`, in every conditional branch); a file it cannot read to the
end, and an include that names no literal file (a macro), are refused.
Every include is then resolved to the file it names, as the compiler finds
it with each command's flags: a quoted name beside the including file first
(beside the link, when the file was reached through one), then in the
-iquote folders, then where an angled name is looked up: -I, -isystem, the
compiler's own folders, -idirafter. So "../dispatch/routes.hpp", "routes.hpp"
from dispatch/ and "server/ipc/dispatch/routes.hpp" are one include of one
file, and a link is judged by the file it leads to. An include that names no
file there is refused: the build would fail, or find a file the check never
saw (generated after it ran).

Every project file belongs to the layer whose folder holds it; a file may
include files of its own folder and of the layers listed before it, never of
a later one. A file that is included is read and judged in turn, whatever
its suffix; one that no layer holds (another folder, the build tree, a link
out of them, a file outside the project that no system folder holds) may
not be included at all. A module is a header and its source together (a.hpp
+ a.cpp). Exits 1 and names each offending include, 0 when the tree keeps
its shape.

    python3 scripts/check_layers.py [root] [--build-dir DIR]
        configures into DIR (default: root/build-layers)
    python3 scripts/check_layers.py [root] --compile-commands FILE...
        takes the compile commands of a build already configured
"""
import argparse
import functools
import os
import re
import sys

import build_flags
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
# What the build compiles besides the layers: the programs that use them
# from outside, whose own includes are not judged.
USERS = ["tests/**", "bench/**", "fuzz/**"]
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


@functools.lru_cache(maxsize=None)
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


@functools.lru_cache(maxsize=None)
def reached(path):
    """What the compiler reads when it opens `path`: the file, through any
    links, and the folder it looks in for the file's quoted includes, which
    is the folder of the link, not of the file it leads to."""
    return os.path.realpath(path), os.path.realpath(os.path.dirname(path))


@functools.lru_cache(maxsize=None)
def inside(real_root, full):
    """`full` relative to the root, or None when it is outside."""
    rel = os.path.relpath(full, real_root)
    if rel == os.pardir or rel.startswith(os.pardir + os.sep) or os.path.isabs(rel):
        return None
    return rel.replace(os.sep, "/")


@functools.lru_cache(maxsize=None)
def read(full, trigraphs):
    with open(full, "rb") as f:
        return Reading(f.read(), trigraphs)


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


def judge(path, at, inc, shown):
    """What is wrong with `path` including `inc` (spelt `shown`) where `at` says."""
    problems = []
    mine, theirs = unit_of(path), unit_of(inc)
    named = written(inc, shown)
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


class Tree:
    """The project at `root` as the build's compile commands (`units`) see it."""

    def __init__(self, root, units):
        self.real_root = os.path.realpath(root)
        self.units = units
        self.builds = {os.path.realpath(unit.directory) for unit in units}
        self.problems = {}  # as keys: a file reached through two links would repeat its problems
        self.edges = {}

    def in_build(self, real):
        return any(inside(build, real) is not None for build in self.builds)

    @functools.lru_cache(maxsize=None)
    def resolve(self, folder, spelling, angled, every, search):
        """Each file an include may name, as (reached(), whether it is a
        library's): the first the compiler finds beside the including file
        (`folder`; a quoted name only), in the -iquote folders (a quoted name
        only) and in those of an angled name. An include_next goes on after
        the folder the including file was found in, which depends on how it
        was reached: every file its name reaches in those folders counts."""
        name = os.fsdecode(spelling.encode("latin-1"))
        if os.path.isabs(name):
            return [(reached(name), False)] if os.path.isfile(name) else []
        chain = ([] if angled else [folder]) + ([] if angled and not every else list(search.quote))
        out = []
        for base in chain + list(search.angled):
            full = os.path.join(base, name)
            if os.path.isfile(full):
                hit = reached(full)
                library = (base in search.system and inside(self.real_root, hit[0]) is None
                           and not self.in_build(hit[0]))
                if (hit, library) not in out:
                    out.append((hit, library))
                if not every:
                    break
        return out

    def place(self, full):
        """The file at `full` relative to the root (or as it is, when outside),
        and why no layer holds it, or None when one does."""
        if self.in_build(full):
            return inside(self.real_root, full) or full, "is generated into the build tree (no layer holds it)"
        rel = inside(self.real_root, full)
        if rel is None:
            return full, "is outside the project"
        if unit_of(rel) is None:
            return rel, "belongs to no layer"
        return rel, None

    def take(self, path, at, spelling, angled, found):
        """Judges `path` including what `found` holds (spelt `spelling`, where
        `at` says); returns the files to read next, as reached()."""
        if not found:
            shown = f"<{spelling}>" if angled else f'"{spelling}"'
            self.problems[f"{at}: includes {shown}, which names no file where the build looks for it "
                          f"(one generated later, or a folder the build does not give)"] = None
        out = []
        for (inc_full, inc_folder), library in found:
            if library:
                continue
            inc, why = self.place(inc_full)
            if why:
                self.problems[f"{at}: includes {written(inc, spelling)}, which {why}"] = None
                continue
            if module_of(inc) != module_of(path) and matches(path, CIRCLE_FREE):
                self.edges.setdefault(module_of(path), set()).add(module_of(inc))
            self.problems.update(dict.fromkeys(judge(path, at, inc, spelling)))
            out.append((inc_full, inc_folder))
        return out

    def judge_file(self, full, folder, search):
        """Reads the file at `full` (its quoted includes looked up in `folder`,
        then as `search` says), judges its includes and returns the files they
        reach, as reached()."""
        path = inside(self.real_root, full)
        if matches(path, TOP_LEVEL) and top_level_rank(path) is None:
            self.problems[f"{path}: a top-level module missing from TOP_LEVEL_ORDER in scripts/check_layers.py"] = None
        reading = read(full, search.trigraphs)
        if reading.problem:
            line, what = reading.problem
            self.problems[f"{path}:{line}: {what}; the check cannot read its includes past here"] = None
        out = []
        for line, directive, spelling, angled in reading.includes:
            at = f"{path}:{line}"
            if spelling is None:
                self.problems[f"{at}: #{directive} names no file the check can read; spell it out"] = None
                continue
            found = self.resolve(folder, spelling, angled, directive == "include_next", search)
            out.extend((*file, search) for file in self.take(path, at, spelling, angled, found))
        return out

    def compiled(self):
        """Judges what each compile command compiles and forces in; returns
        the files to read, with the search they are read under."""
        out = []
        for unit in self.units:
            full, folder = reached(unit.source)
            path = inside(self.real_root, full)
            if not os.path.isfile(full):
                self.problems[f"{path or full}: the build compiles it, but it is not there"] = None
            elif path is None or (unit_of(path) is None and not any(matches(path, g) for g in USERS)):
                self.problems[f"{path or full}: the build compiles it, but no layer holds it "
                              f"(add its folder to LAYERS in scripts/check_layers.py)"] = None
            elif unit_of(path) is not None:
                out.append((full, folder, unit.search))
                for flag, spelling in unit.forced:
                    # The compiler looks for a forced file in its working
                    # folder first, then as for a quoted include.
                    found = self.resolve(unit.directory, spelling, False, False, unit.search)
                    at = f"{path} ({flag} in its compile command)"
                    out.extend((*file, unit.search) for file in self.take(path, at, spelling, False, found))
        return out

    def walk(self, queue, seen):
        while queue:
            file = queue.pop()
            if file not in seen:
                seen.add(file)
                queue.extend(self.judge_file(*file))

    def check(self):
        if not self.units:
            return ["the build compiles nothing: there is no compile command to judge"]
        # A compiled source is judged with the search of each compile of it,
        # and what it includes with the same; every other file (the headers,
        # which the tests' and the fuzz targets' compiles reach too) with each
        # search a compile uses.
        seen = set()
        self.walk(self.compiled(), seen)
        sources = {reached(unit.source)[0] for unit in self.units}
        searches = list(dict.fromkeys(unit.search for unit in self.units))
        queue = []
        for path in project_files(self.real_root):
            full, folder = reached(os.path.join(self.real_root, path))
            rel, why = self.place(full)
            if why:
                link = "" if rel == path else f" (a link to {rel})"
                self.problems[f"{path}{link}: {why} (add its folder to LAYERS in scripts/check_layers.py)"] = None
            elif full not in sources:
                queue.extend((full, folder, search) for search in searches)
        self.walk(queue, seen)
        circles = ["modules that include each other: " + " -> ".join(circle) for circle in find_circles(self.edges)]
        return sorted(self.problems) + circles


def units_of(root, build_dir, compile_commands):
    """The build's compile commands, as build_flags.Unit, and what stopped
    the check from reading them."""
    problems = []
    if not compile_commands:
        compile_commands, problems = build_flags.configure(root, build_dir)
    units, refused = [], {}
    real_root = os.path.realpath(root)
    for entry in build_flags.load(compile_commands):
        unit, flag = build_flags.read_unit(entry)
        if unit:
            units.append(unit)
        else:
            refused.setdefault(flag, inside(real_root, os.path.realpath(entry["file"])) or entry["file"])
    problems += [f"{file}: the build compiles it with {flag}, which the check does not know how to read "
                 f"(what it does to where includes are found or how lines read); teach scripts/build_flags.py"
                 for flag, file in refused.items()]
    return units, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--build-dir", help="where the builds are configured (default: root/build-layers)")
    parser.add_argument("--compile-commands", nargs="+", help="compile_commands.json of builds already configured")
    args = parser.parse_args()
    build_dir = args.build_dir or os.path.join(args.root, "build-layers")
    units, problems = units_of(os.path.abspath(args.root), os.path.abspath(build_dir), args.compile_commands)
    if units or not problems:
        problems += Tree(args.root, units).check()
    for line in problems:
        print(line)
    if problems:
        print(f"check_layers: {len(problems)} problem(s)")
        return 1
    print("check_layers: every include points to its own folder or a lower layer; no module circles")
    return 0


if __name__ == "__main__":
    sys.exit(main())
