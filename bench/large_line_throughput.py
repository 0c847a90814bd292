#!/usr/bin/env python3
"""How fast servers read large request lines: --clients clients each send
a `health.liveness` whose params hold a pad of `{}` filling --mib MiB, read
its reply, and send the next, for --seconds; MiB/s of lines answered, and
the server's CPU time per MiB. Each server named is run in turn, round
after round, the order alternating, so that a change in the machine's load
falls on all alike.

Usage: large_line_throughput.py SERVER [SERVER ...] --cpus 4-7 --client-cpus 0-3
       [--clients 4] [--mib 1] [--seconds 12] [--rounds 3]
"""
import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e"))
import server_harness as harness  # noqa: E402
from server_harness import SIGNALLED, Server, request  # noqa: E402
from parsed_request_memory import cpu_list  # noqa: E402

MiB = 1024 * 1024


def padded_liveness(mib):
    head = b'{"jsonrpc":"2.0","method":"health.liveness","params":{"pad":['
    tail = b']},"id":1}\n'
    count = (mib * MiB - len(head) - len(tail) + 1) // 3
    return head + b",".join([b"{}"] * count) + tail


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(binary, args, line):
    harness.BINARY = binary
    cpus = cpu_list(args.cpus)
    server = Server(env={"CORVELIN_LOG": "warn"}, preexec_fn=lambda: os.sched_setaffinity(0, cpus),
                    wait_ready=False)
    try:
        for _ in range(100):
            if os.path.exists(server.socket):
                break
            time.sleep(0.05)
        conns = []
        for _ in range(args.clients):
            conn = server.connect()
            conn.sock.settimeout(60)
            conn.send(SIGNALLED)
            assert conn.call(request("health.liveness"))["result"]["status"] == "alive"
            conns.append(conn)
        answered = [0] * args.clients
        stop = threading.Event()

        def client(i):
            conn = conns[i]
            while not stop.is_set():
                conn.send(line)
                reply = conn.line()
                assert b'"alive"' in reply, reply[:200]
                answered[i] += 1

        cpu_before = cpu_seconds(server.proc.pid)
        began = time.monotonic()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(args.clients)]
        for t in threads:
            t.start()
        time.sleep(args.seconds)
        stop.set()
        for t in threads:
            t.join()
        took = time.monotonic() - began
        cpu = cpu_seconds(server.proc.pid) - cpu_before
        mib = sum(answered) * len(line) / MiB
        return mib / took, cpu * 1000 / mib
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("servers", nargs="+")
    parser.add_argument("--cpus", required=True)
    parser.add_argument("--client-cpus", required=True)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--mib", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=12)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    os.sched_setaffinity(0, cpu_list(args.client_cpus))
    line = padded_liveness(args.mib)
    print(f"{args.clients} clients, lines of {len(line)} bytes, {args.seconds} s a run, server on CPUs {args.cpus}, "
          f"clients on {args.client_cpus}; load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    results = {s: [] for s in args.servers}
    for r in range(args.rounds):
        order = args.servers if r % 2 == 0 else list(reversed(args.servers))
        for binary in order:
            rate, cpu_ms = run(binary, args, line)
            results[binary].append(rate)
            print(f"round {r + 1} {binary}: {rate:.1f} MiB/s, {cpu_ms:.1f} ms of server CPU per MiB", flush=True)
    for binary, rates in results.items():
        print(f"{binary}: {' '.join(f'{x:.1f}' for x in rates)} MiB/s")


if __name__ == "__main__":
    main()
