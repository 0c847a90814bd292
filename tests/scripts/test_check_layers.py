#!/usr/bin/env python3
"""The layering check refuses what it must on a small tree of its own and on
a copy of the project's sources with bad includes added, in each spelling, and
passes the real tree's shape."""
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
