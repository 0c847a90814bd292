#!/usr/bin/env python3
"""The JSON library reaches every source through the one header that replaces
its destruction of a container (common/json_library_destroy.hpp): a source
that included the library alone and let a value go would instantiate the
library's own destruction, which allocates, and the linker could keep that
copy for the whole program."""
import os
import re
import unittest

PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
THE_HEADER = os.path.join("common", "json_library_destroy.hpp")
LIBRARY = re.compile(r'^\s*#\s*include\s*[<"]nlohmann/json\.hpp[>"]', re.M)
SOURCES = (".cpp", ".hpp", ".h", ".cc")
FOLDERS = ("common", "core", "integrations", "server", "tests", "bench", "fuzz")


class JsonLibraryIncludeTest(unittest.TestCase):
    def test_only_the_replacing_header_includes_the_library(self):
        offenders = []
        for folder in FOLDERS:
            for root, _, files in os.walk(os.path.join(PROJECT, folder)):
                for name in files:
                    if not name.endswith(SOURCES):
                        continue
                    path = os.path.relpath(os.path.join(root, name), PROJECT)
                    with open(os.path.join(PROJECT, path), encoding="utf-8", errors="replace") as f:
                        if LIBRARY.search(f.read()) and path != THE_HEADER:
                            offenders.append(path)
        self.assertEqual(offenders, [], "include common/json_write.hpp (or json_library_destroy.hpp) instead")

    def test_the_precompiled_headers_take_the_replacing_header(self):
        with open(os.path.join(PROJECT, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
        self.assertNotRegex(text, r"<nlohmann/json\.hpp>")
        self.assertIn("common/json_library_destroy.hpp", text)


if __name__ == "__main__":
    unittest.main()
