#!/usr/bin/env python3
"""How much a server grows while handshakes with the largest messages wait
on a slow provider: 8 clients each send a ClientHello whose
client_ephemeral_pub fills a 16 MiB frame, then a ChallengeResponse whose
response fills another, and the provider answers zarn.server.verify only
after --delay seconds. Prints the growth of the server's peak resident
memory (VmHWM less VmRSS before) and how many handshakes completed.

Usage: handshake_memory.py SERVER --cpus 4-7 [--client-cpus 0-3]
       [--budget-mib 256] [--delay 5] [--runs 3]
"""
import argparse
import os
import socket
import struct
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e"))
import server_harness as harness  # noqa: E402
from server_harness import SIGNALLED, Conn, Server, memory_kib, request  # noqa: E402
from parsed_request_memory import cpu_list  # noqa: E402
from test_secure_session import Provider  # noqa: E402

MiB = 1024 * 1024
CLIENTS = 8
FRAME = 16 * MiB


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def filled(key):
    head = b'{"' + key.encode() + b'":"'
    return head + b"k" * (FRAME - len(head) - 2) + b'"}'


def attack(args):
    cpus = cpu_list(args.cpus)
    tmp = tempfile.TemporaryDirectory(prefix="corvelin-hs-")
    path = os.path.join(tmp.name, "zarn.sock")
    provider = Provider(path, verify_delay=args.delay)

    def pinned():
        os.sched_setaffinity(0, cpus)

    env = {"CORVELIN_MESSAGE_BUDGET": str(args.budget_mib * MiB), "FAMILY_ID": "alpha",
           "ZARN_PROVIDER_SOCKET": path, "FAMILY_SEED": "0123456789abcdef0123456789abcdef"}
    server = Server(env=env, preexec_fn=pinned)
    probe = server.connect()
    probe.send(SIGNALLED)
    assert probe.call(request("health.liveness"))["result"]["status"] == "alive"
    before = memory_kib(server.proc.pid, "VmRSS")
    hello, answer = frame(filled("client_ephemeral_pub")), frame(filled("response"))
    done = [False] * CLIENTS

    def client(i):
        conn = server.connect()
        conn.sock.settimeout(120)
        try:
            conn.send(b"\xec\x02" + hello)
            n = struct.unpack(">I", conn.sock.recv(4, socket.MSG_WAITALL))[0]
            conn.sock.recv(n, socket.MSG_WAITALL)
            conn.send(answer)
            head = conn.sock.recv(4, socket.MSG_WAITALL)
            done[i] = len(head) == 4
        except (OSError, struct.error):
            pass  # refused: the connection closed
        conn.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    grown = (memory_kib(server.proc.pid, "VmHWM") - before) / 1024
    alive = server.proc.poll() is None
    probe.close()
    server.close()
    provider.close()
    print(f"budget {args.budget_mib} MiB, provider after {args.delay} s: grew {grown:.0f} MiB, "
          f"handshakes completed {sum(done)}, server {'alive' if alive else 'ENDED'}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--cpus", required=True)
    parser.add_argument("--client-cpus")
    parser.add_argument("--budget-mib", type=int, default=256)
    parser.add_argument("--delay", type=float, default=5)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    harness.BINARY = os.path.abspath(args.server)
    os.sched_setaffinity(0, cpu_list(args.client_cpus or args.cpus))
    for _ in range(args.runs):
        attack(args)


if __name__ == "__main__":
    main()
