#!/usr/bin/env python3
"""The layering check refuses what it must on small trees of its own (every
spelling of an include the compiler takes, files included whatever their
name, folder or link, the search each compile's flags give) and on a copy of
the project with bad includes and build settings added, and passes the
project's shape as the build configures it."""
import glob
import json
import os
import shutil
import sys
import tempfile
import unittest

PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(PROJECT, "scripts", "check_layers.py")
sys.path.insert(0, os.path.dirname(SCRIPT))
import check_layers  # noqa: E402  (found through the line above)

# The compiles a small tree gets unless a case gives its own, as the
# project's build makes them: the libraries' (the root as include folder)
# and the tests' (tests/ ahead of the root). {root} is the tree's root.
PLAIN = ["-I{root}"]
TESTS = ["-I{root}/tests", "-I{root}"]
COMPILES = [("tests/probe_test.cpp", PLAIN), ("tests/probe_test.cpp", TESTS)]


def write(root, path, *includes):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write("#pragma once\n" + "".join(f'#include "{inc}"\n' for inc in includes))


def run(root, compiles=COMPILES):
    """The check's verdict on the tree at `root`, built by `compiles`: (the
    source, its flags) each, the source created empty when it is not there.
    The build tree is root/build."""
    entries = []
    for source, flags in compiles:
        full = os.path.join(root, source)
        if not os.path.exists(full):
            os.makedirs(os.path.dirname(full), exist_ok=True)
            open(full, "w", encoding="utf-8").close()
        args = ["c++", *(flag.format(root=root) for flag in flags), "-o", "probe.o", "-c", full]
        entries.append({"directory": os.path.join(root, "build"), "file": full, "arguments": args})
    with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8") as commands:
        json.dump(entries, commands)
        commands.flush()
        return check(root, "--compile-commands", commands.name)


def check(*args):
    """The script's exit code and output, run in a child of this process: a
    new interpreter for each of the many runs would cost more than the check,
    and a child starts with nothing cached."""
    sys.stdout.flush()
    sys.stderr.flush()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 2
        try:
            os.close(read_end)
            os.dup2(write_end, 1)
            sys.argv = [SCRIPT, *args]
            code = check_layers.main()
        finally:
            sys.stdout.flush()
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, encoding="utf-8") as f:
        out = f.read()
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), out


LINE = "server/ipc/framing/line.hpp"
ROUTES = "server/ipc/dispatch/routes.hpp"
UPWARD = "of the higher layer 'dispatch'"


def run_tree(files, links=None, compiles=COMPILES):
    """The check's verdict on a tree holding dispatch/routes.hpp, `files`
    (path: text, written as it is) and `links` (path: where it points), built
    by `compiles`; the tree's root has a parent of its own, for files outside
    the project."""
    with tempfile.TemporaryDirectory() as parent:
        root = os.path.join(parent, "root")
        for path, text in {ROUTES: "#pragma once\n", **files}.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8", newline="") as f:
                f.write(text)
        for path, target in (links or {}).items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            os.symlink(target, full)
        return run(root, compiles)


class CheckLayersTest(unittest.TestCase):
    def test_a_tree_that_keeps_its_layers_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "common/a.hpp")
            write(root, "server/ipc/transport/stream.hpp", "common/a.hpp")
            write(root, "server/ipc/framing/line.hpp", "server/ipc/transport/stream.hpp")
            write(root, "server/ipc/server.hpp", "server/ipc/framing/line.hpp")
            code, out = run(root)
            self.assertEqual(code, 0, out)

    def test_each_kind_of_violation_is_named(self):
        cases = [
            # (file, includes, what the line must say)
            ("server/ipc/transport/stream.hpp", ["server/ipc/framing/line.hpp"], "of the higher layer 'framing'"),
            ("server/ipc/transport/peer.hpp", ["integrations/endpoints.hpp"], "may not include"),
            ("server/ipc/framing/sealed.hpp", ["server/ipc/zarn/session_registry.hpp"], "of the higher layer 'zarn'"),
            ("core/engine.hpp", ["server/ipc/server.hpp"], "which files under core/ may not include"),
            ("server/ipc/nowhere/x.hpp", [], None),
        ]
        for path, includes, said in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                for known in ["server/ipc/framing/line.hpp", "integrations/endpoints.hpp",
                              "server/ipc/zarn/session_registry.hpp", "server/ipc/server.hpp"]:
                    write(root, known)
                write(root, path, *includes)
                code, out = run(root)
                self.assertEqual(code, 1, out)
                self.assertIn(path, out)
                if said:
                    self.assertIn(said, out)

    def test_modules_that_include_each_other_are_refused_through_their_sources(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "server/ipc/dispatch/routes.hpp")
            write(root, "server/ipc/dispatch/routes.cpp", "server/ipc/dispatch/baseline.hpp")
            write(root, "server/ipc/dispatch/baseline.hpp", "server/ipc/dispatch/routes.hpp")
            code, out = run(root)
            self.assertEqual(code, 1, out)
            self.assertIn("server/ipc/dispatch/baseline -> server/ipc/dispatch/routes", out)

    def test_each_spelling_is_read_as_the_compiler_reads_it(self):
        up = '"../dispatch/routes.hpp"'
        cases = [
            # (what, the text of line.hpp, whether the compiler takes the include)
            ("a comment before the #", f"/**/#include {up}\n", True),
            ("a comment after the #", f"#/**/include {up}\n", True),
            ("a comment over two lines before the #", f"/* note\n*/ #include {up}\n", True),
            ("a comment over two lines before the name", f"#include /*\n*/ {up}\n", True),
            ("a line splice", f"#inc\\\nlude {up}\n", True),
            ("a line splice with blanks after the backslash", f"#inc\\ \t\nlude {up}\n", True),
            ("a byte-order mark", f"\ufeff#include {up}\n", True),
            ("lines ended by CR alone", f"// note\r#include {up}\r", True),
            ("the digraph %:", f"%:include {up}\n", True),
            ("include_next", f"#include_next {up}\n", True),
            ("#import", f"#import {up}\n", True),
            ("a header unit's import (with modules on)", f"import {up};\n", True),
            # What only looks as if it opened a comment hides nothing.
            ("after a string holding /*", f'auto s = "/*";\n#include {up}\n', True),
            ("after a raw string holding a quote and /*", f'auto s = R"(")/*)";\n#include {up}\n', True),
            ("after a number with digit separators", f"int n = 1'0'/*';\n#include {up}\n", True),
            ("in a line comment", f"// #include {up}\n", False),
            ("in a line comment continued by a splice", f"// note \\\n#include {up}\n", False),
            ("in a comment over lines", f"/*\n#include {up}\n*/\n", False),
            ("in a string", 'auto s = "#include \\"../dispatch/routes.hpp\\"";\n', False),
            ("in a raw string", f'auto s = R"x(\n#include {up}\n)x";\n', False),
        ]
        for what, text, taken in cases:
            with self.subTest(what):
                code, out = run_tree({LINE: text})
                if taken:
                    self.assertEqual(code, 1, out)
                    self.assertIn(f"{LINE}:", out)
                    self.assertIn(UPWARD, out)
                else:
                    self.assertEqual(code, 0, out)

    def test_what_the_check_cannot_read_as_the_compiler_does_is_refused(self):
        cases = [
            ("a splice inside a raw string", 'auto s = R"(a\\\n)";\n'),
            ("a raw string that never ends", 'auto s = R"(\n'),
            ("a comment that never ends", "/* note\n"),
            ("a NUL byte in a header name (the compiler stops there)", '#include "../dispatch/routes.hpp\0x"\n'),
            ("a byte outside ASCII in code", "int caf\u00e9 = 0;\n"),
            ("a raw string's prefix after a literal (a suffix, or a macro)", 'auto s = "a"R"(b)";\n'),
            ("__has_include(<...>) holding a comment opener", "#if __has_include(<a/*b>)\n#endif\n// */\n"),
        ]
        for what, text in cases:
            with self.subTest(what):
                code, out = run_tree({LINE: text + '#include "../transport/peer.hpp"\n'})
                self.assertEqual(code, 1, out)
                self.assertIn(f"{LINE}:1: ", out)
                self.assertIn("the check cannot read its includes past here", out)

    def test_an_included_file_is_judged_whatever_its_name_or_folder(self):
        bridge = '#include "server/ipc/dispatch/routes.hpp"\n'
        cases = [
            # (what, files besides line.hpp, what line.hpp includes, what the report must say)
            ("a .tpp bridge", {"server/ipc/framing/bridge.tpp": bridge}, "bridge.tpp",
             f"server/ipc/framing/bridge.tpp:1: includes {ROUTES}"),
            ("a .hh bridge", {"server/ipc/framing/bridge.hh": bridge}, "bridge.hh",
             f"server/ipc/framing/bridge.hh:1: includes {ROUTES}"),
            ("a bridge with no suffix", {"server/ipc/framing/bridge": bridge}, "bridge",
             f"server/ipc/framing/bridge:1: includes {ROUTES}"),
            ("a bridge in tests/", {"tests/bridge.hpp": bridge}, "tests/bridge.hpp",
             "includes tests/bridge.hpp, which belongs to no layer"),
            ("a bridge in shared/", {"shared/bridge.hpp": bridge}, "../../../shared/bridge.hpp",
             "includes shared/bridge.hpp (as \"../../../shared/bridge.hpp\"), which belongs to no layer"),
            ("a bridge found through the tests' include folder", {"tests/bridge.hpp": bridge}, "bridge.hpp",
             "includes tests/bridge.hpp (as \"bridge.hpp\"), which belongs to no layer"),
            ("a file outside the project", {"../outside.hpp": bridge}, "../../../../outside.hpp",
             "which is outside the project"),
        ]
        for what, files, included, said in cases:
            with self.subTest(what):
                code, out = run_tree({LINE: f'#include "{included}"\n', **files})
                self.assertEqual(code, 1, out)
                self.assertIn(said, out)

    def test_a_link_is_judged_by_the_file_it_leads_to(self):
        cases = [
            # (what, files, links, what the report must say)
            ("a link to a file", {LINE: '#include "alias.hpp"\n'},
             {"server/ipc/framing/alias.hpp": "../dispatch/routes.hpp"}, f'includes {ROUTES} (as "alias.hpp"), {UPWARD}'),
            ("a link to a folder", {LINE: '#include "up/routes.hpp"\n'},
             {"server/ipc/framing/up": "../dispatch"}, f'includes {ROUTES} (as "up/routes.hpp"), {UPWARD}'),
            ("a link to a folder no layer holds", {LINE: '#include "t/bridge.hpp"\n', "tests/bridge.hpp": ""},
             {"server/ipc/framing/t": "../../../tests"}, "includes tests/bridge.hpp"),
            ("a source that links out of the layers", {"tests/bridge.hpp": ""},
             {"server/ipc/framing/bridge.hpp": "../../../tests/bridge.hpp"},
             "server/ipc/framing/bridge.hpp (a link to tests/bridge.hpp): belongs to no layer"),
            # The compiler looks beside the link for a linked file's quoted
            # includes, so common/x.hpp reached as framing/x.hpp includes framing.
            ("a linked file's includes, found beside the link",
             {"common/x.hpp": '#include "line.hpp"\n', LINE: ""},
             {"server/ipc/framing/x.hpp": "../../../common/x.hpp"},
             f"common/x.hpp:1: includes {LINE} (as \"line.hpp\"), of the higher layer 'framing'"),
        ]
        for what, files, links, said in cases:
            with self.subTest(what):
                code, out = run_tree(files, links)
                self.assertEqual(code, 1, out)
                self.assertIn(said, out)

    def test_the_build_flags_decide_where_an_include_is_found(self):
        up = f'"../dispatch/routes.hpp"'
        cases = [
            # (what, files besides routes.hpp, the compiles, what the report must say)
            ("an include folder given with -I", {LINE: '#include "dispatch/routes.hpp"\n'},
             [("tests/probe_test.cpp", ["-I{root}", "-I{root}/server/ipc"])],
             f'{LINE}:1: includes {ROUTES} (as "dispatch/routes.hpp"), {UPWARD}'),
            ("a folder given with -iquote", {LINE: '#include "routes.hpp"\n'},
             [("tests/probe_test.cpp", ["-iquote", "{root}/server/ipc/dispatch", "-I{root}"])],
             f'{LINE}:1: includes {ROUTES} (as "routes.hpp"), {UPWARD}'),
            ("a folder given with -isystem, inside the project", {LINE: "#include <dispatch/routes.hpp>\n"},
             [("tests/probe_test.cpp", ["-I{root}", "-isystem", "{root}/server/ipc"])],
             f'{LINE}:1: includes {ROUTES} (as "dispatch/routes.hpp"), {UPWARD}'),
            ("a higher header forced in with -include", {},
             [("server/ipc/framing/line.cpp", ["-I{root}", "-include", ROUTES])],
             f"server/ipc/framing/line.cpp (-include in its compile command): includes {ROUTES}, {UPWARD}"),
            ("a higher header forced in with -imacros", {},
             [("server/ipc/framing/line.cpp", ["-I{root}", f"-imacros{ROUTES}"])],
             f"server/ipc/framing/line.cpp (-imacros in its compile command): includes {ROUTES}, {UPWARD}"),
            ("a header generated into the build tree", {LINE: '#include "made.hpp"\n', "build/gen/made.hpp": ""},
             [("tests/probe_test.cpp", ["-I{root}", "-I{root}/build/gen"])],
             f'{LINE}:1: includes build/gen/made.hpp (as "made.hpp"), which is generated into the build tree'),
            ("a quoted include of a file that is not there (yet)", {LINE: '#include "made_later.hpp"\n'}, COMPILES,
             f'{LINE}:1: includes "made_later.hpp", which names no file where the build looks for it'),
            ("an angled one", {LINE: "#include <server/ipc/framing/made_later.hpp>\n"}, COMPILES,
             f"{LINE}:1: includes <server/ipc/framing/made_later.hpp>, which names no file"),
            ("a trigraph, where the build reads them", {LINE: f"??=include {up}\n"},
             [("tests/probe_test.cpp", ["-I{root}", "-trigraphs"])],
             f"{LINE}:1: a trigraph (??=), which this build reads as another character"),
            # An include_next may name a file in any folder of the search: not
            # only the first, and not the one beside when there is one.
            ("include_next, past the first folder that has the name",
             {LINE: '#include_next "peer.hpp"\n', "server/ipc/transport/peer.hpp": "",
              "server/ipc/dispatch/peer.hpp": ""},
             [("tests/probe_test.cpp", ["-I{root}/server/ipc/transport", "-I{root}/server/ipc/dispatch"])],
             f"includes server/ipc/dispatch/peer.hpp (as \"peer.hpp\"), {UPWARD}"),
            ("include_next, past the file beside",
             {LINE: '#include_next "common.hpp"\n', "server/ipc/framing/common.hpp": "",
              "server/ipc/dispatch/common.hpp": ""},
             [("tests/probe_test.cpp", ["-I{root}", "-I{root}/server/ipc/dispatch"])],
             f"includes server/ipc/dispatch/common.hpp (as \"common.hpp\"), {UPWARD}"),
            ("a source the build compiles that no layer holds", {}, [("build/unity_0.cpp", PLAIN)],
             "build/unity_0.cpp: the build compiles it, but no layer holds it"),
        ]
        for what, files, compiles, said in cases:
            with self.subTest(what):
                code, out = run_tree(files, compiles=compiles)
                self.assertEqual(code, 1, out)
                self.assertIn(said, out)

    def test_a_flag_the_check_does_not_know_is_refused(self):
        cases = [
            # (the flags, as the report names them)
            (["-fpreprocessed"], "-fpreprocessed"),
            (["-nostdinc"], "-nostdinc"),
            (["-iprefix", "/opt"], "-iprefix"),
            (["-I-"], "-I-"),
            (["-Wp,-I/opt"], "-Wp,-I/opt"),
            (["-std=c++14"], "-std=c++14"),
            (["-x", "c"], "-x c"),
            (["--sysroot=/opt"], "--sysroot=/opt"),
            (["-finput-charset=latin1"], "-finput-charset=latin1"),
            (["@flags.rsp"], "a second input, @flags.rsp"),
        ]
        for flags, named in cases:
            with self.subTest(named):
                code, out = run_tree({}, compiles=[("tests/probe_test.cpp", ["-I{root}", *flags])])
                self.assertEqual(code, 1, out)
                self.assertIn(f"tests/probe_test.cpp: the build compiles it with {named}, which the check does not know",
                              out)

    def test_the_flags_the_builds_use_pass(self):
        flags = ["-I{root}", "-DASIO_STANDALONE", "-D", "X=1", "-U__cpp_concepts", "-isystem", "/usr/include",
                 "-O2", "-g1", "-gline-tables-only", "-std=c++23", "-std=gnu++20", "-Wall", "-Wno-subobject-linkage",
                 "-Werror", "-fsanitize=address,undefined", "-fno-sanitize=vptr", "-fno-sanitize-recover=all",
                 "-fno-omit-frame-pointer", "-MD", "-MT", "x.o", "-MF", "x.o.d", "-pthread"]
        files = {LINE: '#include "../transport/peer.hpp"\n#include <vector>\n??=include "../dispatch/routes.hpp"\n',
                 "server/ipc/transport/peer.hpp": ""}
        code, out = run_tree(files, compiles=[("server/ipc/framing/line.cpp", flags)])
        self.assertEqual(code, 0, out)


# Build settings added to the copy's CMakeLists.txt, each for a source of
# framing/ of its own: an include folder, -iquote, -include, -trigraphs and a
# flag the check does not know; headers generated while the build runs into
# the build tree and into the sources, both from TEMPLATE.
SETTINGS = """
foreach(probe folder iquote forced trigraphs flag built here)
  target_sources(corvelin_server_lib PRIVATE ${CMAKE_SOURCE_DIR}/server/ipc/framing/probe_${probe}.cpp)
endforeach()
set(probe ${CMAKE_SOURCE_DIR}/server/ipc/framing/probe_)
set_source_files_properties(${probe}folder.cpp PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/server/ipc)
set_source_files_properties(${probe}iquote.cpp PROPERTIES COMPILE_OPTIONS "-iquote;${CMAKE_SOURCE_DIR}/server/ipc/dispatch")
set_source_files_properties(${probe}forced.cpp PROPERTIES COMPILE_OPTIONS "-include;server/ipc/dispatch/routes.hpp")
set_source_files_properties(${probe}trigraphs.cpp PROPERTIES COMPILE_OPTIONS -trigraphs)
set_source_files_properties(${probe}flag.cpp PROPERTIES COMPILE_OPTIONS -fpreprocessed)
set_source_files_properties(${probe}built.cpp PROPERTIES INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated)
foreach(made ${CMAKE_BINARY_DIR}/generated/made.hpp ${CMAKE_SOURCE_DIR}/server/ipc/framing/made_here.hpp)
  add_custom_command(OUTPUT ${made} COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/template.hpp ${made})
  target_sources(corvelin_server_lib PRIVATE ${made})
endforeach()
"""
TEMPLATE = '#pragma once\n#include "server/ipc/dispatch/routes.hpp"\n'
PROBES = {
    "folder": '#include "dispatch/routes.hpp"\n',
    "iquote": '#include "routes.hpp"\n',
    "forced": "",
    "trigraphs": '??=include "../dispatch/routes.hpp"\n',
    "flag": "",
    "built": '#include "made.hpp"\n',
    "here": '#include "made_here.hpp"\n',
}


class CheckLayersOnACopyTest(unittest.TestCase):
    """A copy of the project, configured once, by the check itself, with
    build settings added that break the layers; then includes added to its
    sources, judged with the compile commands of that configure (less those
    of the added settings)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "root")
        for top in ["common", "core", "integrations", "server", "tests", "bench", "fuzz"]:
            shutil.copytree(os.path.join(PROJECT, top), os.path.join(cls.root, top),
                            ignore=shutil.ignore_patterns("corpus", "__pycache__"))
        framing = os.path.join(cls.root, "server/ipc/framing")
        with open(os.path.join(PROJECT, "CMakeLists.txt"), encoding="utf-8") as f:
            cmake = f.read()
        files = {"CMakeLists.txt": cmake + SETTINGS, "template.hpp": TEMPLATE}
        files.update({f"server/ipc/framing/probe_{name}.cpp": text for name, text in PROBES.items()})
        for path, text in files.items():
            with open(os.path.join(cls.root, path), "w", encoding="utf-8") as f:
                f.write(text)
        build = os.path.join(cls.tmp.name, "build")
        cls.configured = check(cls.root, "--build-dir", build)
        # The copy as the project has it: the added sources gone, and one
        # compile command for each search (which is all the copy's cases need).
        for added in glob.glob(os.path.join(framing, "probe_*")) + glob.glob(os.path.join(framing, "made_here.hpp")):
            os.remove(added)
        searches = {}
        for path in glob.glob(os.path.join(build, "*", "compile_commands.json")):
            with open(path, encoding="utf-8") as f:
                for entry in json.load(f):
                    if "/probe_" not in entry["file"]:
                        words = entry["command"].split(" -o ")[0]
                        searches.setdefault(words, entry)
        cls.commands = os.path.join(cls.tmp.name, "compile_commands.json")
        with open(cls.commands, "w", encoding="utf-8") as f:
            json.dump(list(searches.values()), f)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_build_settings_that_break_the_layers_are_refused(self):
        code, out = self.configured
        probe = "server/ipc/framing/probe_"
        cases = [
            ("an include folder added in CMakeLists",
             f'{probe}folder.cpp:1: includes {ROUTES} (as "dispatch/routes.hpp"), {UPWARD}'),
            ("-iquote", f'{probe}iquote.cpp:1: includes {ROUTES} (as "routes.hpp"), {UPWARD}'),
            ("-include", f"{probe}forced.cpp (-include in its compile command): includes {ROUTES}, {UPWARD}"),
            ("-trigraphs", f"{probe}trigraphs.cpp:1: a trigraph (??=)"),
            ("a flag the check does not know", f"{probe}flag.cpp: the build compiles it with -fpreprocessed"),
            ("a header generated into the build tree",
             '(as "made.hpp"), which is generated into the build tree (no layer holds it)'),
            ("a header generated into the sources while the build runs",
             f'server/ipc/framing/made_here.hpp:2: includes {ROUTES}, {UPWARD}'),
        ]
        for what, said in cases:
            with self.subTest(what):
                self.assertEqual(code, 1, out)
                self.assertIn(said, out)

    def test_the_copy_as_the_project_has_it_passes(self):
        code, out = check(self.root, "--compile-commands", self.commands)
        self.assertEqual(code, 0, out)

    def run_with(self, path, line):
        """The check's verdict with `line` added to `path` (a new file when
        there is none); the copy is put back afterwards."""
        full = os.path.join(self.root, path)
        before = None
        if os.path.exists(full):
            with open(full, encoding="utf-8") as f:
                before = f.read()
        else:
            os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write((before or "#pragma once\n") + line + "\n")
        try:
            return check(self.root, "--compile-commands", self.commands)
        finally:
            if before is None:
                os.remove(full)
            else:
                with open(full, "w", encoding="utf-8") as f:
                    f.write(before)

    def test_each_spelling_of_a_bad_include_is_refused(self):
        cases = [
            # (what, file, the added line, what the report must say)
            ("upward, from the root", "server/ipc/framing/line.hpp",
             '#include "server/ipc/dispatch/routes.hpp"', "of the higher layer 'dispatch'"),
            ("upward, relative with ../", "server/ipc/front/call_front.hpp",
             '#include "../dispatch/routes.hpp"', "of the higher layer 'dispatch'"),
            ("upward, through a detour", "server/ipc/transport/peer.hpp",
             '#include "server/ipc/transport/../framing/line.hpp"', "of the higher layer 'framing'"),
            ("upward, angled", "server/ipc/transport/peer.hpp",
             "#include <server/ipc/framing/line.hpp>", "of the higher layer 'framing'"),
            ("upward, from a lower folder", "server/ipc/framing/frame_buffer.hpp",
             '#include "../zarn/keys.hpp"', "of the higher layer 'zarn'"),
            ("the records, upward", "server/ipc/rpc/messages.hpp",
             '#include "../dispatch/method_call.hpp"', "of the higher layer 'dispatch'"),
            ("a circle, same-folder bare name", "server/ipc/jsonrpc/negotiate_method.hpp",
             '#include "line_handler.hpp"',
             "modules that include each other: server/ipc/jsonrpc/line_handler -> server/ipc/jsonrpc/negotiate_method"),
            ("a circle in dispatch, bare name", "server/ipc/dispatch/method_call.hpp",
             '#include "routes.hpp"', "modules that include each other"),
            ("binrpc to jsonrpc", "server/ipc/binrpc/channel.cpp",
             '#include "server/ipc/jsonrpc/connection_loop.hpp"', "of 'jsonrpc', which shares its layer"),
            ("jsonrpc to binrpc", "server/ipc/jsonrpc/connection_loop.cpp",
             '#include "../binrpc/codec.hpp"', "of 'binrpc', which shares its layer"),
            ("a top-level circle", "server/ipc/protocol_selection.hpp",
             '#include "connections.hpp"', "a top-level module listed after it"),
            ("a top-level include upward, no circle", "server/ipc/capability_link.hpp",
             '#include "registration.hpp"', "a top-level module listed after it"),
            ("a library below the server", "core/corvelin.hpp",
             '#include "../server/ipc/server.hpp"', "which files under core/ may not include"),
            ("the transport, the core", "server/ipc/transport/peer.hpp",
             '#include "../../../core/corvelin.hpp"', "which files under server/ipc/transport/ may not include"),
            ("an include the check cannot read", "server/ipc/framing/line.hpp",
             "#include ROUTES_HEADER", "names no file the check can read"),
            ("a top-level module the order leaves out", "server/ipc/extra.hpp",
             '#include "server.hpp"', "missing from TOP_LEVEL_ORDER"),
            ("a folder no layer lists", "server/ipc/extra/x.hpp", '#include "../transport/peer.hpp"',
             "belongs to no layer"),
        ]
        for what, path, line, said in cases:
            with self.subTest(what):
                code, out = self.run_with(path, line)
                self.assertEqual(code, 1, out)
                self.assertIn(said, out)
                self.assertIn(os.path.splitext(path)[0], out)

    def test_good_includes_pass_in_every_spelling(self):
        cases = [
            ("downward, relative", "server/ipc/framing/line.hpp", '#include "../transport/peer.hpp"'),
            ("same folder, bare", "server/ipc/framing/length_prefixed.hpp", '#include "frame_header.hpp"'),
            ("downward, angled", "server/ipc/dispatch/routes.hpp", "#include <server/ipc/rpc/messages.hpp>"),
            ("a top-level module listed before", "server/ipc/server.hpp", '#include "protocol_selection.hpp"'),
            ("a library header", "server/ipc/framing/line.hpp", "#include <vector>"),
        ]
        for what, path, line in cases:
            with self.subTest(what):
                code, out = self.run_with(path, line)
                self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
