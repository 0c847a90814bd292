#!/usr/bin/env python3
"""The worked examples of docs/binary-rpc.md, run against the real server.

Each ```binrpc-example block is a conversation in hex: consecutive "--> "
lines are sent in one write, the "<-- " lines after them are the bytes that
must come back, where ".." stands for any one byte. Each block runs on a
fresh connection to the binary RPC socket, and once its last reply is read
nothing more may arrive. A document with no example fails: the examples are
the point of the test."""
import os
import socket
import unittest

import server_harness as harness
from doc_examples import fenced_blocks
from server_harness import Server

DOC = "docs/binary-rpc.md"
KIND = "binrpc-example"
ANY = None  # a byte the example leaves open


def parse_hex(text, where):
    out = []
    for token in text.split():
        if token == "..":
            out.append(ANY)
            continue
        if len(token) != 2:
            raise ValueError(f"{where}: {token!r} is not one byte in hex")
        try:
            out.append(int(token, 16))
        except ValueError:
            raise ValueError(f"{where}: {token!r} is not one byte in hex") from None
    return out


def parse_block(opened_at, body):
    """The block as steps ("send" or "expect", [(doc line, byte or ANY)]),
    consecutive lines of one direction merged into one step."""
    steps = []
    for offset, line in enumerate(body.split("\n"), start=1):
        number = opened_at + offset
        where = f"{DOC}:{number}"
        if not line.strip():
            continue
        if line.startswith("--> "):
            step = "send"
        elif line.startswith("<-- "):
            step = "expect"
        else:
            raise ValueError(f"{where}: a line must start with '--> ' or '<-- ': {line!r}")
        data = [(number, b) for b in parse_hex(line[4:], where)]
        if not data:
            raise ValueError(f"{where}: no bytes on the line")
        if ANY in (b for _, b in data) and step == "send":
            raise ValueError(f"{where}: bytes sent cannot vary")
        if steps and steps[-1][0] == step:
            steps[-1][1].extend(data)
        else:
            steps.append((step, data))
    if not any(step == "send" for step, _ in steps):
        raise ValueError(f"{DOC}:{opened_at}: the example sends nothing")
    return steps


def show(expected, got):
    return " ".join(".." if b is ANY else f"{b:02x}" for b in expected), got.hex(" ")


def mismatch(expected, got):
    """None when `got` matches; else the doc line of the first byte that
    differs (or is missing) and the message to fail with."""
    for i, (number, want) in enumerate(expected):
        if i >= len(got) or (want is not ANY and got[i] != want):
            what = "missing" if i >= len(got) else f"{got[i]:02x}, documented {want:02x}"
            want_text, got_text = show([b for _, b in expected], got)
            return number, (f"{DOC}:{number}: reply byte {i} differs ({what})\n"
                            f"  documented: {want_text}\n  got:        {got_text}")
    return None


def receive(sock, n):
    """Up to n bytes: fewer only when the connection ends or goes quiet."""
    out = b""
    while len(out) < n:
        try:
            chunk = sock.recv(n - len(out))
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        out += chunk
    return out


class MatchingTest(unittest.TestCase):
    """The comparison the examples rest on: a test that let every reply pass
    would prove nothing about the document."""

    def test_placeholders_match_any_byte_and_differences_name_their_line(self):
        expected = [(10, 0x01), (10, ANY), (11, 0x03)]
        cases = [
            (b"\x01\x00\x03", None),
            (b"\x01\xff\x03", None),
            (b"\x01\x00\x04", 11),
            (b"\x02\x00\x03", 10),
            (b"\x01\x00", 11),
        ]
        for got, line in cases:
            with self.subTest(got=got.hex()):
                found = mismatch(expected, got)
                self.assertEqual(found and found[0], line)

    def test_malformed_blocks_are_refused(self):
        for body in ["--> 0", "--> zz", "<-- 01", "--> ..", "# note\n--> 01"]:
            with self.subTest(body=body), self.assertRaises(ValueError):
                parse_block(1, body)


class DocumentedExamplesTest(unittest.TestCase):
    def test_every_example_gets_the_documented_reply(self):
        blocks = fenced_blocks(DOC, KIND)
        self.assertTrue(blocks, f"{DOC} has no ```{KIND} block")
        examples = [(opened_at, parse_block(opened_at, body)) for opened_at, body in blocks]
        server = Server()
        self.addCleanup(server.close)
        server.wait_for(r"binrpc: true")
        path = os.path.join(server.sock_dir, "corvelin.binrpc.sock")
        for opened_at, steps in examples:
            with self.subTest(example=f"{DOC}:{opened_at}"):
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.addCleanup(sock.close)
                sock.settimeout(5 * harness.TIME_SCALE)
                sock.connect(path)
                for step, data in steps:
                    if step == "send":
                        sock.sendall(bytes(b for _, b in data))
                        continue
                    got = receive(sock, len(data))
                    found = mismatch(data, got)
                    if found:
                        self.fail(found[1])
                # Nothing beyond the documented reply: a withdrawn or extra
                # answer would come right behind it.
                sock.settimeout(0.3 * harness.TIME_SCALE)
                extra = receive(sock, 1)
                self.assertEqual(extra, b"", f"{DOC}:{opened_at}: bytes after the documented reply: "
                                 f"{extra.hex(' ')}")
                sock.close()


if __name__ == "__main__":
    harness.main()
