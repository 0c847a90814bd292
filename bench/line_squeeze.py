#!/usr/bin/env python3
"""Large requests read under an address-space limit, shape by shape, margin
by margin, round after round; the rounds of
tests/e2e/test_line_memory_limit.py (whose pieces it imports) over the whole
table.

Each round starts a server (on --cpus), opens 31 connections (the sealed
ones through the handshake and zarn.negotiate), limits the server's address
space to its size then plus the margin, and has every connection complete
its message at the same moment (the client on --client-cpus). Then: is the
server alive; once the limit is lifted, does it answer health.liveness, and
is a later defense.quarantine in quarantine.json; its exit status and the
tail of its standard error (a server alive at the end is stopped with
SIGTERM first). Prints a markdown table of every round and one of the
totals.

Shapes (each the longest JSON-RPC line of a defense.quarantine unless said):
  objects        params' pad [{},{},...]
  arrays         [[],[],...]
  nested arrays  [[[...]]] 120 deep, again and again
  many strings   ["s","s",...]
  one string     the reason one string of nearly 8 MiB
  numbers        [1,1,...]
  batch element  the objects request as the only element of a batch
  liveness       the objects pad in a health.liveness (public: read before the gate)
  remote tcp     the objects line over TCP from 127.43.0.x, seen as remote,
                 in enforced mode with no token
  sealed frame   the objects line sealed in a secure session
  binary frame   the largest frame the binary RPC socket reads whole and
                 decodes: a health_liveness request padded to 8 MiB (refused
                 for the bytes left over: the connection closes)

Usage: line_squeeze.py SERVER [--rounds 5] [--margins 60,150,300,500]
       [--shapes objects,arrays,...] [--cpus 4,5] [--client-cpus 6,7]
"""
import argparse
import os
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e"))
import server_harness as harness  # noqa: E402
from server_harness import MAX_LINE, SIGNALLED, Conn, Server, free_port  # noqa: E402
import test_quarantine_pressure as pressure  # noqa: E402
from test_line_memory_limit import line_done, squeeze, unix_lines  # noqa: E402
from test_parsed_request_memory import CLIENTS, shaped_quarantine  # noqa: E402
from test_secure_session import SEED, Provider  # noqa: E402
from test_message_budget import sealed_client  # noqa: E402
from test_binary_rpc import binary_socket, frame  # noqa: E402
from zarn_keys import frame as sealed_frame  # noqa: E402
from parsed_request_memory import cpu_list  # noqa: E402

MiB = 1024 * 1024
SOURCE = "192.0.2.1"
# The largest frame the binary socket reads whole and decodes: a
# health_liveness request padded to the frame limit (refused at decoding for
# the bytes left over, which closes the connection); a request alone is at
# most 63 bytes.
BINARY_FRAME_LIMIT = 8 * MiB


def binary_frame():
    request = b"\x00\x1e\x00" + bytes(range(16)) + b"\x01\x00\x01\x00"  # deadline 30 s, id 1, liveness
    return frame(request.ljust(BINARY_FRAME_LIMIT, b"\x00"))


def one_string_line():
    head = b'{"jsonrpc":"2.0","method":"defense.quarantine","params":{"source":"' + SOURCE.encode() + b'","reason":"'
    tail = b'"},"id":1}'
    return head + b"x" * (MAX_LINE - len(head) - len(tail)) + tail + b"\n"


def liveness_line():
    return shaped_quarantine("empty objects", SOURCE).replace(b'"defense.quarantine"', b'"health.liveness"', 1)


def frame_done(got):
    return len(got) >= 4 and len(got) >= 4 + struct.unpack(">I", got[:4])[0]


class Shape:
    """How a shape's connections are made, what each sends, and when its
    reply is whole."""

    def __init__(self, message, connect=unix_lines, done=line_done, args=(), env=None):
        self.message, self.connect, self.done, self.args, self.env = message, connect, done, args, env or {}


def remote_shape(line):
    port = free_port()

    def connect(server, count):
        conns = []
        for i in range(count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind((f"127.43.0.{i + 1}", 0))  # remote to the server, over loopback
            sock.connect(("127.0.0.1", port))
            conn = Conn(sock)
            conn.send(SIGNALLED)
            conns.append(conn)
        return conns

    return Shape(line, connect, args=pressure.dual_stack_args(port), env={"CORVELIN_AUTH_MODE": "enforced"})


def sealed_shape(line, provider):
    def connect(server, count):
        clients = [sealed_client(server) for _ in range(count)]
        return [c.conn for c in clients], [sealed_frame(c.sealed_payload(line[:-1])) for c in clients]

    env = {"FAMILY_ID": "alpha", "ZARN_PROVIDER_SOCKET": provider.path, "FAMILY_SEED": SEED}
    return Shape(None, connect, frame_done, env=env)


def binary_shape():
    def connect(server, count):
        conns = []
        for _ in range(count):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(binary_socket(server))
            conns.append(Conn(sock))
        return conns

    return Shape(binary_frame(), connect, lambda got: False)  # no answer: the server closes


def shapes(provider):
    objects = shaped_quarantine("empty objects", SOURCE)
    return {
        "objects": lambda: Shape(objects),
        "arrays": lambda: Shape(shaped_quarantine("empty arrays", SOURCE)),
        "nested arrays": lambda: Shape(shaped_quarantine("deep nesting", SOURCE)),
        "many strings": lambda: Shape(shaped_quarantine("short strings", SOURCE)),
        "one string": lambda: Shape(one_string_line()),
        "numbers": lambda: Shape(shaped_quarantine("numbers", SOURCE)),
        "batch element": lambda: Shape(shaped_quarantine("one-element batches", SOURCE)),
        "liveness": lambda: Shape(liveness_line()),
        "remote tcp": lambda: remote_shape(objects),
        "sealed frame": lambda: sealed_shape(objects, provider),
        "binary frame": binary_shape,
    }


def squeeze_round(shape, margin, cpus):
    """One round: a row of the table, as a dict."""
    server = Server(shape.args, env=shape.env, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    try:
        conns = shape.connect(server, CLIENTS)
        conns, messages = conns if isinstance(conns, tuple) else (conns, [shape.message] * len(conns))
        return squeeze(server, conns, messages, shape.done, margin)
    finally:
        server.close()


def yes(flag):
    return "yes" if flag else "**no**"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--margins", default="60,150,300,500", help="MiB over the idle address space")
    parser.add_argument("--shapes", default="all", help="comma-separated names (default: every shape)")
    parser.add_argument("--cpus", default="4,5", help="the server's CPUs")
    parser.add_argument("--client-cpus", default="6,7")
    args = parser.parse_args()
    harness.BINARY = os.path.abspath(args.server)
    cpus = cpu_list(args.cpus)
    os.sched_setaffinity(0, cpu_list(args.client_cpus))
    provider_dir = tempfile.TemporaryDirectory(prefix="corvelin-provider-")
    provider = Provider(os.path.join(provider_dir.name, "zarn.sock"))
    table = shapes(provider)
    names = list(table) if args.shapes == "all" else args.shapes.split(",")
    margins = [int(m) for m in args.margins.split(",")]
    print(f"line squeeze: {harness.BINARY}, server on CPUs {args.cpus}, clients on {args.client_cpus}, "
          f"{args.rounds} rounds, {time.strftime('%Y-%m-%d %H:%M')}, load {os.getloadavg()[0]:.1f}\n")
    print("| shape | margin MiB | round | limit MiB | replies | s | alive | liveness after lift "
          "| later quarantine on disk | exit status | stderr tail |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    totals = {}
    for name in names:
        shape = table[name]()
        for margin in margins:
            for r in range(args.rounds):
                row = squeeze_round(shape, margin, cpus)
                print(f"| {name} | +{margin} | {r + 1} | {row['limit_mib']} | {row['replied']} | {row['seconds']:.1f} "
                      f"| {yes(row['alive'])} | {yes(row['live'])} | {yes(row['on_disk'])} | {row['status']} "
                      f"| {row['stderr'] or row.get('error', '')} |", flush=True)
                t = totals.setdefault((name, margin), [0, 0, 0, 0])
                t[0] += 1
                t[1] += row["alive"]
                t[2] += row["live"]
                t[3] += row["on_disk"]
    print("\n| shape | margin MiB | rounds | alive | liveness after lift | later quarantine on disk |")
    print("|---|---|---|---|---|---|")
    for (name, margin), (n, alive, live, on_disk) in totals.items():
        print(f"| {name} | +{margin} | {n} | {alive} | {live} | {on_disk} |")
    provider.close()
    provider_dir.cleanup()


if __name__ == "__main__":
    main()
