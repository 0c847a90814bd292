#!/usr/bin/env python3
"""The layering check refuses what it must on a small tree of its own, and
passes the real tree's shape."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")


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
        code, out = run(os.path.join(os.path.dirname(SCRIPT), ".."))
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
