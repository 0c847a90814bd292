#!/usr/bin/env python3
"""What a line whose `params` give each key twice costs the real server.

1. The server's CPU time (user + system, from /proc/<pid>/stat) for one 2 MiB
   `health.liveness` line whose params hold distinct keys, and for one whose
   params give each key twice: the best of --rounds rounds of ten lines, on
   one connection, each line answered before the next is sent.
2. Four connections each send an 8 MiB line of keys given twice at once;
   once all their bytes are sent, a fresh connection (dealt to a worker
   that is reading one of them) asks `health.liveness` and
   the time to its answer is taken, with the time until the four are
   answered. The budget is raised to 1 GiB so that no line is refused for
   its memory: every one is read whole.

The server runs on --cpus (default 0-3: four workers, one a CPU). An
LD_PRELOAD of the caller's is passed on to the server.

Usage: repeated_keys.py path/to/corvelin-server [--cpus 0-3] [--rounds 5]
"""
import argparse
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e"))
import server_harness as harness  # noqa: E402

MiB = 1024 * 1024
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# The kernel counts CPU time in ticks (10 ms): a round's figure is the mean of
# this many lines.
LINES_A_ROUND = 10


def line_of(size, twice):
    """A `health.liveness` line of about `size` bytes whose params hold
    distinct keys, or each key twice."""
    head = b'{"jsonrpc":"2.0","method":"health.liveness","id":1,"params":{'
    parts = []
    length = len(head) + 3
    i = 0
    while length < size - 64:
        piece = f'"k{i}":{i}'.encode()
        piece = piece + b"," + piece if twice else piece
        parts.append(piece)
        length += len(piece) + 1
        i += 1
    return head + b",".join(parts) + b"}}\n"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def answer(sock):
    buf = b""
    while not buf.endswith(b"\n"):
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed before the reply")
        buf += chunk
    return json.loads(buf)


def connect(server):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(server.socket)
    s.settimeout(600)
    return s


def cpu_per_line(server, rounds):
    conn = connect(server)
    out = {}
    for name, twice in (("distinct keys", False), ("each key twice", True)):
        line = line_of(2 * MiB, twice)
        best = None
        for _ in range(rounds):
            before = cpu_seconds(server.proc.pid)
            for _ in range(LINES_A_ROUND):
                conn.sendall(line)
                reply = answer(conn)
                assert reply.get("result", {}).get("status") == "alive", reply
            spent = (cpu_seconds(server.proc.pid) - before) / LINES_A_ROUND
            best = spent if best is None else min(best, spent)
        out[name] = best
    conn.close()
    return out


def liveness_under_load(server, lines=4):
    big = line_of(8 * MiB - 1024, True)
    conns = [connect(server) for _ in range(lines)]
    done = [None] * lines
    start = time.monotonic()

    sent = [threading.Event() for _ in range(lines)]

    def run(k):
        conns[k].sendall(big)
        sent[k].set()
        answer(conns[k])
        done[k] = time.monotonic() - start

    threads = [threading.Thread(target=run, args=(k,)) for k in range(lines)]
    for t in threads:
        t.start()
    for e in sent:
        e.wait()  # every line is in: the server is reading them
    probe = connect(server)
    asked = time.monotonic()
    probe.sendall(json.dumps(harness.request("health.liveness")).encode() + b"\n")
    reply = answer(probe)
    waited = time.monotonic() - asked
    assert reply["result"]["status"] == "alive", reply
    for t in threads:
        t.join()
    probe.close()
    for c in conns:
        c.close()
    return waited, max(done)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--cpus", default="0-3")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    harness.BINARY = args.binary
    cpus = set()
    for part in args.cpus.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))

    env = {"CORVELIN_MESSAGE_BUDGET": str(1024 * MiB)}
    if os.environ.get("LD_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["LD_PRELOAD"]
    server = harness.Server(env=env,
                            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    try:
        cpu = cpu_per_line(server, args.rounds)
        print(f"server CPU for one 2 MiB line, best of {args.rounds}:")
        for name, spent in cpu.items():
            print(f"  {name:15} {spent:.3f} s")
        print(f"  ratio           {cpu['each key twice'] / max(cpu['distinct keys'], 1e-3):.2f}")
        for round_ in range(3):
            waited, all_done = liveness_under_load(server)
            print(f"round {round_ + 1}: four 8 MiB lines of keys given twice in flight: "
                  f"health.liveness answered in {waited:.3f} s; the four answered within {all_done:.3f} s")
    finally:
        server.close()


if __name__ == "__main__":
    main()
