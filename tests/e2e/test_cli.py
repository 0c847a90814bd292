#!/usr/bin/env python3
"""End-to-end tests of the executable's entry: command line, help and version,
usage errors, the environment guard and the guard's log line."""
import os
import re
import subprocess
import sys
import termios
import unittest

BINARY = None
GUARD_TEXT = "config: FAMILY_ID and TESSALINE_INSECURE=1 cannot both be set"
TS = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"


def clean_env(env_extra=None, drop=()):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("CORVELIN_", "VANTYL_", "FAMILY_", "TESSALINE_", "NO_COLOR"))}
    for k in drop:
        env.pop(k, None)
    env.update(env_extra or {})
    return env


def run(args, env_extra=None, drop=(), **kw):
    argv = [BINARY.encode(), *args] if args and isinstance(args[0], bytes) else [BINARY, *args]
    return subprocess.run(argv, env=clean_env(env_extra, drop), capture_output=True, timeout=30, **kw)


def run_on_terminal(args, env_extra=None):
    """Runs with standard output on a pseudo-terminal (output processing off,
    so lines end in a bare line feed); the exit status and what it printed."""
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    proc = subprocess.Popen([BINARY, *args], env=clean_env(env_extra), stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.DEVNULL)
    os.close(slave)
    out = b""
    try:
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: the child's side is closed
                break
            if not chunk:
                break
            out += chunk
    finally:
        os.close(master)
    return proc.wait(timeout=30), out


class VersionAndHelp(unittest.TestCase):
    def test_version(self):
        for flag in ("--version", "-V"):
            r = run([flag])
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"corvelin-server 0.2.18\n", b""))

    def test_help_forms(self):
        cases = [
            (["-h"], b"Corvelin \xe2\x80\x94 Reconnaissance & Automated Defense\n"),
            (["--help"], b"(Solvane server)"),
            (["help"], b"(Solvane server)"),
            (["help", "server"], b"Reads from `VANTYL_BIND_MODE` env var if not passed."),
            (["server", "-h"], b"TCP port (used when bind-mode includes TCP) [default: 9750]"),
            (["server", "--help"], b"Example: `--socket /run/tarnith/corvelin.sock`"),
            (["health", "--help"], b"One-shot health check (exits 0 if healthy)"),
        ]
        for args, needle in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 0)
                self.assertIn(needle, r.stdout)
                self.assertEqual(r.stderr, b"")

    def test_no_argument_prints_help_on_stderr_with_status_2(self):
        r = run([])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"Usage: corvelin-server <COMMAND>", r.stderr)

    def test_defaults_shown_in_help_come_from_environment(self):
        cases = [
            ({"VANTYL_BIND_MODE": "TCP_ONLY"}, b"[default: tcp-only]"),
            ({"VANTYL_BIND_MODE": "sideways"}, b"[default: uds-only]"),
            ({"CORVELIN_PORT": "+8080"}, b"[default: 8080]"),
            ({"CORVELIN_PORT": "65536"}, b"[default: 9750]"),
            ({"CORVELIN_PORT": " 80"}, b"[default: 9750]"),
            ({"CORVELIN_PORT": "0"}, b"[default: 0]"),
            ({"CORVELIN_LISTEN_ADDR": ""}, b"[default: ]"),
        ]
        for env, needle in cases:
            with self.subTest(env=env):
                r = run(["server", "-h"], env)
                self.assertEqual(r.returncode, 0)
                self.assertIn(needle, r.stdout)


class UsageErrors(unittest.TestCase):
    def test_usage_errors_exit_2_on_stderr(self):
        cases = [
            (["bogus"], "unrecognized subcommand 'bogus'"),
            (["--bogus"], "unexpected argument '--bogus' found"),
            (["server", "--port", "70000"], "70000 is not in 0..=65535"),
            (["server", "--port=abc"], "invalid value 'abc' for '--port <PORT>'"),
            (["server", "--bind-mode", "sideways"],
             "unknown bind mode: sideways (expected: uds-only, tcp-only, fallback)"),
            (["server", "--port", "1", "--port", "2"], "cannot be used multiple times"),
            (["server", "--socket"], "a value is required for '--socket <SOCKET>'"),
            (["server", "--version"], "unexpected argument '--version' found"),
            (["health", "--port", "80"], "unexpected argument '--port' found"),
            (["help", "bogus"], "unrecognized subcommand 'bogus'"),
        ]
        for args, needle in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                self.assertTrue(r.stderr.startswith(b"error: "), r.stderr)
                self.assertIn(needle.encode(), r.stderr)
                self.assertIn(b"For more information, try '--help'.", r.stderr)

    def test_invalid_utf8_argument(self):
        r = run([b"server", b"--socket", b"\xff"])
        self.assertEqual(r.returncode, 2)


class EnvironmentGuard(unittest.TestCase):
    CONFLICT = {"FAMILY_ID": "alpha", "TESSALINE_INSECURE": "1"}

    def test_conflict_refused_before_any_parsing(self):
        line = re.compile((TS + " ERROR corvelin: " + re.escape(GUARD_TEXT) + "\n").encode())
        for args in ([], ["--help"], ["--version"], ["--bogus"], ["health"], ["server", "--port", "x"]):
            with self.subTest(args=args):
                r = run(args, {**self.CONFLICT, "NO_COLOR": "1"})
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, b"")
                self.assertRegex(r.stdout, line)
                self.assertEqual(r.stdout.count(b"\n"), 1)

    def test_conflict_line_in_colour_on_a_terminal(self):
        for no_color in (None, ""):
            env = dict(self.CONFLICT)
            if no_color is not None:
                env["NO_COLOR"] = no_color
            status, out = run_on_terminal(["health"], env)
            self.assertEqual(status, 1)
            expected = ("^\x1b\\[2m" + TS + "\x1b\\[0m \x1b\\[31mERROR\x1b\\[0m \x1b\\[2mcorvelin:\x1b\\[0m "
                        + re.escape(GUARD_TEXT) + "\n$")
            self.assertRegex(out.decode(), expected)
        status, out = run_on_terminal(["health"], {**self.CONFLICT, "NO_COLOR": "1"})
        self.assertEqual(status, 1)
        self.assertRegex(out.decode(), "^" + TS + " ERROR corvelin: " + re.escape(GUARD_TEXT) + "\n$")

    def test_conflict_line_plain_in_a_pipe(self):
        for no_color in (None, ""):
            env = dict(self.CONFLICT)
            if no_color is not None:
                env["NO_COLOR"] = no_color
            r = run(["health"], env)
            self.assertEqual(r.returncode, 1)
            self.assertRegex(r.stdout.decode(), "^" + TS + " ERROR corvelin: " + re.escape(GUARD_TEXT) + "\n$")

    def test_filter_decides_whether_the_guard_line_is_written(self):
        cases = [
            ("", False), ("off", False), ("warn", True), ("corvelin=error", True),
            ("corvelin_core=debug", False), ("debug,corvelin=loud", True), ("error,corvelin=off", False),
        ]
        for value, shown in cases:
            with self.subTest(filter=value):
                r = run(["health"], {**self.CONFLICT, "NO_COLOR": "1", "CORVELIN_LOG": value})
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(GUARD_TEXT.encode() in r.stdout, shown)
                if not shown:
                    self.assertEqual(r.stdout, b"")

    def test_no_conflict(self):
        cases = [
            {"FAMILY_ID": "default", "TESSALINE_INSECURE": "1"},
            {"FAMILY_ID": "", "TESSALINE_INSECURE": "1"},
            {"FAMILY_ID": "alpha", "TESSALINE_INSECURE": "true"},
            {"FAMILY_ID": "alpha", "TESSALINE_INSECURE": " 1"},
        ]
        for env in cases:
            with self.subTest(env=env):
                r = run(["--version"], env)
                self.assertEqual((r.returncode, r.stdout), (0, b"corvelin-server 0.2.18\n"))

    def test_family_id_is_case_sensitive(self):
        r = run(["--version"], {"FAMILY_ID": "Default", "TESSALINE_INSECURE": "1", "NO_COLOR": "1"})
        self.assertEqual(r.returncode, 1)


class ProcessEntry(unittest.TestCase):
    def test_closed_stdout_is_reopened_on_dev_null(self):
        r = run(["--version"], preexec_fn=lambda: os.close(1))
        self.assertEqual(r.returncode, 0)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=1)
