"""Where each compile of the build looks for an include, read from the
build's own configuration, not from a list kept by hand.

CMake configures each of the builds CI makes into a scratch folder of its
own (compile_commands.json), and the custom commands whose outputs the
compiles wait for (a header written into the build tree or the sources) are
run first. Each compile command then gives the
folders a quoted and an angled include are looked up in, in the compiler's
order, the files it forces in (`-include`, `-imacros`) and whether it reads
trigraphs. A flag whose effect on that is not known here is refused, not
guessed at.
"""
import concurrent.futures
import functools
import json
import os
import re
import shlex
import subprocess
import sys
from typing import NamedTuple

# The builds the Makefile and fuzz/run.sh make, each configured as they do,
# but without batching (each source is a compile command of its own). The
# fuzz targets are built with clang, which may not be installed yet: their
# project is configured with the compiler at hand, only to read its flags.
CONFIGURATIONS = [
    ("release", ".", ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"]),
    ("asan", ".", ["-DCMAKE_BUILD_TYPE=Debug", "-DCORVELIN_BENCH=OFF", "-DCORVELIN_SANITIZE=ON"]),
    ("tsan", ".", ["-DCMAKE_BUILD_TYPE=Debug", "-DCORVELIN_BENCH=OFF", "-DCORVELIN_TSAN=ON"]),
    ("fuzz", "fuzz", ["-DCORVELIN_FUZZ_FLAGS_ONLY=ON"]),
]
# Python3_EXECUTABLE spares CMake's own search for an interpreter (most of a
# configure's time).
CMAKE_ARGUMENTS = ["-G", "Ninja", "-DCORVELIN_UNITY=OFF", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                   f"-DPython3_EXECUTABLE={sys.executable}", "--no-warn-unused-cli"]
# What a target's compiles wait for (custom commands' outputs among them)
# hangs off one step per target in Ninja's graph.
GENERATE_STEP = re.compile(r"^(cmake_object_order_depends_target_[^:\s]+):", re.M)

# Flags that take a value, joined (-Ifoo) or as the next argument: those that
# say where includes are looked up or which files are forced in, and those
# that cannot change either.
SEARCH_FLAGS = ("-iquote", "-isystem", "-idirafter", "-include", "-imacros", "-I")
INERT_VALUE_FLAGS = ("-D", "-U", "-o", "-MF", "-MT", "-MQ", "-x")
INERT_FLAGS = {"-c", "-MD", "-MMD", "-MP", "-pthread", "-pipe", "-w", "-pedantic", "-pedantic-errors", "-trigraphs"}
# Warnings (but -Wp, which hands flags to the preprocessor), optimisation,
# debug information, the target machine, and the code-generation flags the
# builds use: none changes which file an include names or how a line reads.
INERT_FLAG = re.compile(r"-W(?!p,).*|-O.*|-g.*|-m.*"
                        r"|-f(?:no-)?(?:sanitize(?:-recover)?=.*|omit-frame-pointer|PIC|PIE|pic|pie"
                        r"|diagnostics-color(?:=.*)?|exceptions|rtti|visibility=.*|stack-protector.*)")
# The standards whose reading include_directives.py follows (raw strings, no
# trigraphs unless -trigraphs turns them on).
STANDARD = re.compile(r"-std=(?:c|gnu)\+\+(?:17|1z|20|2a|23|2b|26|2c)")


class Search(NamedTuple):
    """How one compile looks for an include: a quoted name beside the
    including file, then in `quote`, then in `angled`; an angled name in
    `angled` only. `system` holds the folders of `angled` that libraries come
    from (-isystem, -idirafter, the compiler's own)."""
    quote: tuple
    angled: tuple
    system: frozenset
    trigraphs: bool


class Unit(NamedTuple):
    """One compile command: its source, its working folder, its search, and
    the files it forces in ahead of the source, as (flag, name)."""
    source: str
    directory: str
    search: Search
    forced: tuple


def configure(root, build_dir):
    """Configures each build into `build_dir`/<name> and generates what it
    generates; returns the compile_commands.json files, and what failed."""
    def one(name, source, arguments):
        folder = os.path.join(build_dir, name)
        try:
            done = subprocess.run(["cmake", "-S", os.path.join(root, source), "-B", folder, *CMAKE_ARGUMENTS,
                                   *arguments], capture_output=True, text=True)
        except OSError as failed:
            return None, f"configuring the {name} build failed: {failed} (make setup installs CMake and Ninja)"
        if done.returncode != 0:
            return None, f"configuring the {name} build failed:\n{done.stdout}{done.stderr}"
        why = generate(folder)
        if why:
            return None, f"generating the {name} build's sources failed: {why}"
        return os.path.join(folder, "compile_commands.json"), None

    with concurrent.futures.ThreadPoolExecutor(len(CONFIGURATIONS)) as pool:
        results = list(pool.map(lambda c: one(*c), CONFIGURATIONS))
    return [path for path, _ in results if path], [why for _, why in results if why]


def ninja(folder, *args):
    return subprocess.run(["ninja", "-C", folder, *args], capture_output=True, text=True, check=True).stdout


def query(folder, names):
    """{name: (the rule that makes it, what it waits for)} from Ninja's graph."""
    out, name = {}, None
    for line in ninja(folder, "-t", "query", *names).splitlines():
        if not line.startswith(" "):
            name = line.removesuffix(":")
            out[name] = (None, [])
        elif line.startswith("  input: "):
            out[name] = (line.split(": ", 1)[1], out[name][1])
        elif line.startswith("    || "):
            out[name][1].append(line[len("    || "):])
    return out


def generate(folder):
    """Runs the custom commands whose outputs the build's compiles wait for,
    each alone: the build runs them after the libraries their target links
    to, which the check does not build. Returns what failed, or None."""
    try:
        steps = GENERATE_STEP.findall(ninja(folder, "-t", "targets", "all"))
        waited = sorted({w for _, names in query(folder, steps).values() for w in names}) if steps else []
        made = [w for w, (rule, _) in query(folder, waited).items() if rule == "CUSTOM_COMMAND"] if waited else []
        commands = dict.fromkeys(ninja(folder, "-t", "commands", "-s", m).strip() for m in made)
        for command in commands:
            subprocess.run(command, shell=True, capture_output=True, text=True, check=True)
    except subprocess.CalledProcessError as failed:
        return f"{failed.cmd}:\n{failed.stdout}{failed.stderr}"
    except OSError as failed:
        return str(failed)
    return None


def load(paths):
    entries = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            entries.extend(json.load(f))
    return entries


@functools.lru_cache(maxsize=None)
def compiler_dirs(compiler):
    """The folders `compiler` looks in after those the flags give, or None
    when it cannot be asked."""
    try:
        done = subprocess.run([compiler, "-xc++", "-E", "-v", "-"], input="", capture_output=True, text=True)
        listed = done.stderr.split("#include <...> search starts here:\n", 1)[1].split("End of search list.", 1)[0]
    except (OSError, IndexError):
        return None
    return tuple(line.strip() for line in listed.splitlines() if line.strip())


def split_flags(args):
    """(flag, value) for each argument, value None for a flag without one, a
    flag of None for a file name."""
    pending = None
    for arg in args:
        if pending is not None:
            yield pending, arg
            pending = None
        elif not arg.startswith("-") or arg == "-":
            yield None, arg
        elif arg in INERT_FLAGS or arg == "-I-":
            yield arg, None
        else:
            named = next((f for f in SEARCH_FLAGS + INERT_VALUE_FLAGS if arg.startswith(f)), None)
            if named is None:
                yield arg, None
            elif arg == named:
                pending = named
            else:
                yield named, arg[len(named):]
    if pending is not None:
        yield pending, ""


def read_unit(entry):
    """The Unit of one compile_commands.json entry, or (None, the first
    argument the check does not understand)."""
    directory = entry["directory"]
    args = entry.get("arguments") or command_words(entry["command"])
    source = os.path.normpath(os.path.join(directory, entry["file"]))
    where = lambda value: os.path.normpath(os.path.join(directory, value))
    dirs = {flag: [] for flag in ("-iquote", "-I", "-isystem", "-idirafter")}
    forced, trigraphs = [], False
    for flag, value in split_flags(args[1:]):
        if flag is None:
            if where(value) != source:
                return None, f"a second input, {value}"
        elif flag in dirs:
            dirs[flag].append(where(value))
        elif flag in ("-include", "-imacros"):
            forced.append((flag, value))
        elif flag == "-x" and value != "c++":
            return None, f"-x {value}"
        elif flag == "-trigraphs":
            trigraphs = True
        elif not (flag in INERT_FLAGS or flag in INERT_VALUE_FLAGS or INERT_FLAG.fullmatch(flag)
                  or STANDARD.fullmatch(flag)):
            return None, flag
    builtin = compiler_dirs(args[0])
    if builtin is None:
        return None, f"its compiler {args[0]}, which does not say where it looks for headers"
    system = dirs["-isystem"] + list(builtin) + dirs["-idirafter"]
    search = make_search(tuple(dirs["-iquote"]), tuple(dirs["-I"]), tuple(system), trigraphs)
    return Unit(source, directory, search, tuple(forced)), None


@functools.lru_cache(maxsize=None)
def make_search(quote, plain, system, trigraphs):
    # As the compiler does: a folder given twice counts where it comes first,
    # and a plain folder that is also a system one counts as the system one.
    real_system = {os.path.realpath(d) for d in system}
    plain = [d for d in plain if os.path.realpath(d) not in real_system]
    return Search(tuple(dict.fromkeys(quote)), tuple(dict.fromkeys(plain + list(system))), frozenset(system), trigraphs)


def command_words(command):
    # Most commands hold nothing a shell would unquote; splitting those at
    # blanks is many times quicker.
    return command.split() if not re.search(r"[\"'\\$`]", command) else shlex.split(command)
