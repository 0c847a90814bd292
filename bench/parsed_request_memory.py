#!/usr/bin/env python3
"""How much a server grows under requests whose values are large, with the
server pinned to chosen CPUs (its runtime sizes itself to them), run after
run, for the figures of docs/operations.md.

  attack    31 clients each send at once the longest line of a
            `defense.quarantine` padded with 2.8 million empty objects (its
            values some 230 MiB) and read their replies; meanwhile a fresh
            connection asks `health.liveness` every 20 ms. Prints the growth
            of the server's peak resident memory (VmHWM less VmRSS before),
            how many were answered, and the liveness calls' times.
  sequence  one client sends that line five times in a row, each on a new
            connection, reading each reply: VmHWM and VmRSS after each.

The server runs under a 3 GiB address-space limit, as in
tests/e2e/test_parsed_request_memory.py, and with the C library's allocator
as an operator runs it, unless --mmap-threshold sets the tunable the test
sets. The client runs on --client-cpus (default: the server's CPUs).

Usage: parsed_request_memory.py SERVER attack|sequence --cpus 6,7 [--runs 8]
       [--budget-mib 256] [--client-cpus 4,5] [--mmap-threshold 131072]
"""
import argparse
import os
import resource
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e"))
import server_harness as harness  # noqa: E402
from server_harness import SIGNALLED, Server, memory_kib, request  # noqa: E402
from test_parsed_request_memory import CLIENTS, padded_quarantine  # noqa: E402

MiB = 1024 * 1024
ADDRESS_SPACE = 3 * 1024 * MiB


def cpu_list(text):
    cpus = set()
    for piece in text.split(","):
        first, _, last = piece.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def start(args, budget_mib):
    cpus = cpu_list(args.cpus)

    def pinned():
        os.sched_setaffinity(0, cpus)
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))

    env = {"CORVELIN_MESSAGE_BUDGET": str(budget_mib * MiB)}
    if args.mmap_threshold:
        env["GLIBC_TUNABLES"] = f"glibc.malloc.mmap_threshold={args.mmap_threshold}"
    server = Server(env=env, preexec_fn=pinned)
    probe = server.connect()
    probe.send(SIGNALLED)
    assert probe.call(request("health.liveness"))["result"]["status"] == "alive"
    return server, probe, memory_kib(server.proc.pid, "VmRSS")


def liveness_time(server):
    conn = server.connect()
    conn.sock.settimeout(300)
    conn.send(SIGNALLED)
    began = time.monotonic()
    assert conn.call(request("health.liveness", 2))["result"]["status"] == "alive"
    took = time.monotonic() - began
    conn.close()
    return took


def attack(args, budget_mib):
    server, probe, before = start(args, budget_mib)
    lines = [padded_quarantine(f"192.0.2.{i + 1}") for i in range(CLIENTS)]
    answered = [False] * CLIENTS
    conns = []
    for _ in range(CLIENTS):
        conn = server.connect()
        conn.sock.settimeout(120)
        conn.send(SIGNALLED)
        conns.append(conn)

    def send(i):
        try:
            conns[i].send(lines[i])
            answered[i] = b'"result"' in conns[i].line()
        except (EOFError, OSError):
            pass

    threads = [threading.Thread(target=send, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    times = []
    while any(t.is_alive() for t in threads):
        times.append(liveness_time(server))
        time.sleep(0.02)
    for t in threads:
        t.join()
    grown = (memory_kib(server.proc.pid, "VmHWM") - before) / 1024
    alive = server.proc.poll() is None
    for conn in conns:
        conn.close()
    probe.close()
    server.close()
    slow = sum(1 for t in times if t > 0.05)
    print(f"budget {budget_mib} MiB: grew {grown:.0f} MiB, answered {sum(answered)}, "
          f"liveness calls {len(times)}, over 50 ms {slow}, worst {max(times) * 1000:.0f} ms, "
          f"server {'alive' if alive else 'ENDED'}", flush=True)


def sequence(args, budget_mib):
    server, probe, before = start(args, budget_mib)
    peaks = []
    for i in range(5):
        conn = server.connect()
        conn.sock.settimeout(120)
        conn.send(SIGNALLED)
        conn.send(padded_quarantine(f"192.0.2.{i + 1}"))
        reply = conn.line()
        conn.close()
        time.sleep(0.2)
        pid = server.proc.pid
        peaks.append((memory_kib(pid, "VmHWM") - before) / 1024)
        rss = (memory_kib(pid, "VmRSS") - before) / 1024
        print(f"  request {i + 1}: {'answered' if b'result' in reply else 'refused'}, "
              f"peak growth {peaks[-1]:.0f} MiB, resident growth now {rss:.0f} MiB", flush=True)
    probe.close()
    server.close()
    print(f"budget {budget_mib} MiB: peaks " + ", ".join(f"{p:.0f}" for p in peaks), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("scenario", choices=["attack", "sequence"])
    parser.add_argument("--cpus", required=True)
    parser.add_argument("--client-cpus")
    parser.add_argument("--runs", type=int, default=8)
    parser.add_argument("--budget-mib", type=int, action="append")
    parser.add_argument("--mmap-threshold", type=int)
    args = parser.parse_args()
    harness.BINARY = os.path.abspath(args.server)
    os.sched_setaffinity(0, cpu_list(args.client_cpus or args.cpus))
    run = attack if args.scenario == "attack" else sequence
    for n in range(args.runs):
        for budget in args.budget_mib or [256]:
            print(f"run {n + 1}, CPUs {args.cpus}: ", end="", flush=True)
            run(args, budget)


if __name__ == "__main__":
    main()
