#!/usr/bin/env python3
"""Runs every example of docs/jsonrpc.md against the real server and holds
each reply to the documented one.

An example is a fenced block opened with ```jsonrpc-example. Inside it:
- `--> ` starts a line the client sends, exactly as written, followed by a
  line feed;
- `<-- ` starts the reply line expected for the request above it. A request
  with no `<-- ` line must get no reply (a notification): the test sends a
  liveness request behind it and the next line must be that one's reply. A
  `<-- ` line before any `--> ` is the answer to the connection's first bytes.
- Blank lines are skipped; any other line is a mistake in the example.
- Header lines, before the first `--> ` or `<-- `:
  `# server: WORDS` runs the block on a server of its own: each NAME=VALUE
  word is an environment variable, every other word a command-line option
  after `server` (the test adds `--port=<a free port>`). Blocks with the same
  header share one server, in document order; blocks without one share the
  default server. Every server also gets BASE_ENV, which the document names.
  `# client: unix` (the default) or `# client: tcp HOST` (the server's TCP
  port at HOST), optionally followed by `, first bytes XX XX` (hexadecimal;
  the default is EC 01, plain JSON-RPC) or `, no first bytes`. Each block is
  one connection.

A reply is compared as JSON: objects by key whatever the order, every value
exactly, except the placeholder "…" (a JSON string), which matches any value,
and a string holding "…" among other text, in which "…" stands for any run of
characters. A reply that is not JSON (the negotiation's answer) is compared
as text with the same rule for "…". A failure names the document line of the
example and shows the expected and the received reply.

Run alone: python3 tests/e2e/test_doc_jsonrpc.py <path to corvelin-server>"""
import json
import os
import re
import socket
import unittest

import server_harness as harness
from doc_examples import fenced_blocks
from server_harness import Conn, Server, free_port

DOC = "docs/jsonrpc.md"
KIND = "jsonrpc-example"
PLACEHOLDER = "…"
# Keeps detection to one predictable finding: a named lineage that no
# verifier can confirm, and thresholds that the host's load and process churn
# never pass.
BASE_ENV = {"CORVELIN_LINEAGE_ID": "alpha", "CORVELIN_DOS_LOAD_THRESHOLD": "1.0",
            "CORVELIN_SPAWN_RATE_THRESHOLD": "1000000000"}
SENTINEL_METHOD = "health.liveness"
CLIENT = re.compile(r"(unix|tcp (\S+))(?:, (no first bytes|first bytes ((?:[0-9A-Fa-f]{2} ?)+)))?")
PROBE = b"\xec\x00"


class ExampleError(Exception):
    pass


class Example:
    """One block: its server setup, its client and its steps, each a request
    line (None for the first bytes' answer) with its document line and the
    reply lines expected, each with its own document line."""

    def __init__(self, fence_line, text):
        self.fence_line = fence_line
        self.server_words = None
        self.client = "unix"
        self.host = None
        self.first_bytes = b"\xec\x01"
        self.steps = []
        started = False
        for offset, line in enumerate(text.split("\n"), start=1):
            number = fence_line + offset
            if not line.strip():
                continue
            if line.startswith("--> "):
                started = True
                self.steps.append([number, line[4:], []])
            elif line.startswith("<-- "):
                if not self.steps:
                    self.steps.append([number, None, []])
                started = True
                self.steps[-1][2].append((number, line[4:]))
            elif line.startswith("# server: ") and not started:
                self.server_words = line[len("# server: "):].split()
            elif line.startswith("# client: ") and not started:
                self.read_client(number, line[len("# client: "):])
            else:
                raise ExampleError(f"{DOC}:{number}: not a request, reply or header line: {line!r}")
        if not self.steps:
            raise ExampleError(f"{DOC}:{fence_line}: example without requests or replies")

    def read_client(self, number, text):
        match = CLIENT.fullmatch(text.strip())
        if not match:
            raise ExampleError(f"{DOC}:{number}: unreadable client line: {text!r}")
        self.client = "tcp" if match.group(2) else "unix"
        self.host = match.group(2)
        if match.group(3) == "no first bytes":
            self.first_bytes = b""
        elif match.group(4):
            self.first_bytes = bytes.fromhex(match.group(4))

    def setup_key(self):
        return tuple(self.server_words or ())


def matches(expected, got):
    """Whether a received JSON value matches the documented one."""
    if isinstance(expected, str):
        if expected == PLACEHOLDER:
            return True
        return isinstance(got, str) and text_matches(expected, got)
    if isinstance(expected, dict):
        return (isinstance(got, dict) and expected.keys() == got.keys()
                and all(matches(expected[k], got[k]) for k in expected))
    if isinstance(expected, list):
        return (isinstance(got, list) and len(expected) == len(got)
                and all(matches(e, g) for e, g in zip(expected, got)))
    if isinstance(expected, bool) or isinstance(got, bool):
        return expected is got
    if expected is None:
        return got is None
    # 1 and 1.0 are told apart: the server writes integers and floats apart.
    return type(expected) is type(got) and expected == got


def text_matches(expected, got):
    if PLACEHOLDER not in expected:
        return expected == got
    pattern = ".*".join(re.escape(piece) for piece in expected.split(PLACEHOLDER))
    return re.fullmatch(pattern, got, re.DOTALL) is not None


class MatchTest(unittest.TestCase):
    """The comparison itself: a matcher that let everything through would
    pass every example."""

    def test_matches(self):
        rows = [
            ({"a": 1, "b": [True, None]}, {"b": [True, None], "a": 1}, True),
            ({"a": 1}, {"a": 1, "b": 2}, False),
            ({"a": 1}, {"a": 1.0}, False),
            ({"a": 1}, {"a": True}, False),
            ({"a": False}, {"a": 0}, False),
            ([1, 2], [1, 2, 3], False),
            ({"t": PLACEHOLDER}, {"t": {"secs_since_epoch": 5}}, True),
            ({"t": PLACEHOLDER}, {}, False),
            ("genetic-degraded-…", "genetic-degraded-17", True),
            ("genetic-degraded-…", "dos-17", False),
            ("port …, of …", "port 4, of 9", True),
            ("exact", "exact ", False),
        ]
        for expected, got, result in rows:
            with self.subTest(expected=expected, got=got):
                self.assertIs(matches(expected, got), result)


class DocExamplesTest(unittest.TestCase):
    def setUp(self):
        self.servers = {}
        self.ports = {}
        self.sentinels = 0

    def tearDown(self):
        for server in self.servers.values():
            server.close()

    def server_for(self, example):
        key = example.setup_key()
        if key not in self.servers:
            env = dict(BASE_ENV)
            args = []
            for word in key:
                name, eq, value = word.partition("=")
                if eq and re.fullmatch(r"[A-Z_][A-Z0-9_]*", name):
                    env[name] = value
                else:
                    args.append(word)
            port = free_port()
            self.servers[key] = Server([*args, f"--port={port}"], env=env)
            self.ports[key] = port
        return self.servers[key], self.ports[key]

    def connect(self, example):
        server, port = self.server_for(example)
        if example.client == "unix":
            conn = server.connect()
        else:
            sock = socket.create_connection((example.host, port), timeout=5 * harness.TIME_SCALE)
            sock.settimeout(5 * harness.TIME_SCALE)
            conn = Conn(sock)
        if example.first_bytes:
            conn.send(example.first_bytes)
        return conn

    def reply_line(self, conn, where, expected):
        try:
            return conn.line().decode("utf-8")
        except (EOFError, OSError) as error:
            self.fail(f"{where}: no reply ({type(error).__name__})\nexpected: {expected}")

    def check_reply(self, where, expected_text, got_text):
        try:
            expected = json.loads(expected_text)
        except ValueError:
            if not text_matches(expected_text, got_text):
                self.fail(f"{where}: reply differs\nexpected: {expected_text}\ngot:      {got_text}")
            return
        try:
            got = json.loads(got_text)
        except ValueError:
            self.fail(f"{where}: reply is not JSON\nexpected: {expected_text}\ngot:      {got_text}")
        if not matches(expected, got):
            self.fail(f"{where}: reply differs\nexpected: {expected_text}\ngot:      {got_text}")

    def expect_silence(self, conn, where):
        """Nothing is answered before the sentinel request sent now."""
        self.sentinels += 1
        sentinel = {"jsonrpc": "2.0", "method": SENTINEL_METHOD, "id": f"doc-sentinel-{self.sentinels}"}
        conn.send(json.dumps(sentinel).encode() + b"\n")
        got = self.reply_line(conn, where, "no reply")
        reply = json.loads(got)
        self.assertEqual(reply.get("id"), sentinel["id"],
                         f"{where}: expected no reply, got: {got}")

    def run_example(self, example):
        conn = self.connect(example)
        try:
            for number, request, replies in example.steps:
                where = f"{DOC}:{number}"
                if request is not None:
                    conn.send(request.encode("utf-8") + b"\n")
                if not replies:
                    self.expect_silence(conn, where + " (request without a documented reply)")
                for reply_number, expected in replies:
                    got = self.reply_line(conn, f"{DOC}:{reply_number}", expected)
                    self.check_reply(f"{DOC}:{reply_number}", expected, got)
            if example.first_bytes == PROBE:
                with self.assertRaises(EOFError, msg=f"{DOC}:{example.fence_line}: the probe's connection stays open"):
                    conn.line()
            else:
                self.expect_silence(conn, f"{DOC}:{example.fence_line} (end of the example)")
        finally:
            conn.close()

    def test_every_example_answers_as_documented(self):
        blocks = fenced_blocks(DOC, KIND)
        # An empty list means a broken reader or a renamed kind, not a
        # document without examples.
        self.assertGreaterEqual(len(blocks), 10, f"{DOC}: found only {len(blocks)} {KIND} blocks")
        examples = [Example(line, text) for line, text in blocks]
        with open(os.path.join(harness_root(), DOC), encoding="utf-8") as f:
            doc = f.read()
        for name, value in BASE_ENV.items():
            self.assertIn(f"{name}={value}", doc, f"{DOC} must name the setting the examples run with")
        for example in examples:
            with self.subTest(example=f"{DOC}:{example.fence_line}"):
                self.run_example(example)


def harness_root():
    return os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


if __name__ == "__main__":
    harness.main()
