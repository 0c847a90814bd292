#!/usr/bin/env python3
"""The layering check refuses what it must on small trees of its own (every
spelling of an include the compiler takes, files included whatever their
name, folder or link) and on a copy of the project's sources with bad
includes added, in each spelling, and passes the real tree's shape."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SCRIPT = os.path.join(PROJECT, "scripts", "check_layers.py")


def write(root, path, *includes):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write("#pragma once\n" + "".join(f'#include "{inc}"\n' for inc in includes))


def run(root):
    done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
    return done.returncode, done.stdout


LINE = "server/ipc/framing/line.hpp"
ROUTES = "server/ipc/dispatch/routes.hpp"
UPWARD = "of the higher layer 'dispatch'"


def run_tree(files, links=None):
    """The check's verdict on a tree holding dispatch/routes.hpp, `files`
    (path: text, written as it is) and `links` (path: where it points); the
    tree's root has a parent of its own, for files outside the project."""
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
        return run(root)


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

    def test_the_project_tree_passes(self):
        code, out = run(PROJECT)
        self.assertEqual(code, 0, out)


class CheckLayersOnACopyTest(unittest.TestCase):
    """Includes added to a copy of the project's own sources: the check judges
    the file an include names, however it is spelt."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = cls.tmp.name
        for top in ["common", "core", "integrations", "server"]:
            shutil.copytree(os.path.join(PROJECT, top), os.path.join(cls.root, top))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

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
            return run(self.root)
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
