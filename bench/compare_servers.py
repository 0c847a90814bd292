#!/usr/bin/env python3
"""Two server executables (a build before a change and one after) against
the same load client: JSON-RPC health.liveness and binary RPC
health_liveness, at one connection and at 64, round after round, the order
of the two servers alternating (before-after, after-before, ...) so that a
change in the machine's load falls on both alike.

Each server run gets a fresh socket directory and data directory, runs
pinned to the server CPUs and is stopped after its four loads; the load
client (build/bench_load_client) runs its connections on the client CPUs.
Every run is printed with the server's CPU time per request (user and
system, all its threads, warm-up requests included) and the machine's
one-minute load average after it, then per row the medians and ranges of
both builds and the after/before ratios. CPU time per request is the
steadier figure on a machine whose other load changes from one second to
the next.

  bench/compare_servers.py BEFORE AFTER [--rounds 8] [--scale 1] [--only jsonrpc:1,...]
                           [--server-cpus 4-7] [--client-cpus 0-3]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# (protocol, connections, requests per connection, warm-up per connection)
LOADS = [
    ("jsonrpc", 1, 20000, 500),
    ("jsonrpc", 64, 3000, 100),
    ("binrpc", 1, 20000, 500),
    ("binrpc", 64, 3000, 100),
]
SOCKETS = {"jsonrpc": "corvelin.sock", "binrpc": "corvelin.binrpc.sock"}
BUILDS = ("before", "after")


def start_server(executable, server_cpus, base):
    run, data = base / "run", base / "data"
    run.mkdir()
    data.mkdir()
    env = dict(os.environ, NO_COLOR="1", CORVELIN_LOG="warn",
               TESSALINE_SOCKET_DIR=str(run), CORVELIN_DATA_DIR=str(data))
    log = open(base / "server.out", "wb")
    server = subprocess.Popen(
        ["taskset", "-c", server_cpus, executable, "server", "--socket", str(run / SOCKETS["jsonrpc"])],
        env=env, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    for _ in range(200):
        if all((run / name).is_socket() for name in SOCKETS.values()):
            return server, run
        if server.poll() is not None:
            break
        time.sleep(0.05)
    stop_server(server)
    output = (base / "server.out").read_text(errors="replace")
    shutil.rmtree(base, ignore_errors=True)
    sys.exit(f"{executable} did not start; its output:\n{output}")


def stop_server(server):
    if server.poll() is None:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def run_load(client, client_cpus, socket, protocol, connections, each, warmup):
    env = dict(os.environ, BENCH_CLIENT_CPUS=client_cpus)
    done = subprocess.run([client, str(socket), protocol, str(connections), str(each), str(warmup)],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{client} {protocol} {connections}: exit {done.returncode}\n{done.stderr}")
    fields = dict(f.split("=", 1) for f in done.stdout.split())
    return float(fields["req/s"]), float(fields["p50_us"]), float(fields["p99_us"])


def cpu_seconds(pid):
    """User and system time of the process, all its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def spread(values):
    return statistics.median(values), min(values), max(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every load's request count")
    parser.add_argument("--only", default="", help="runs only the loads named, such as jsonrpc:1,binrpc:64")
    parser.add_argument("--server-cpus", default="4-7")
    parser.add_argument("--client-cpus", default="0-3")
    parser.add_argument("--client", default=str(Path(__file__).resolve().parent.parent / "build" / "bench_load_client"),
                        help="the load client (default: build/bench_load_client beside this script's tree)")
    args = parser.parse_args()
    executables = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    for path in list(executables.values()) + [args.client]:
        if not os.access(path, os.X_OK):
            sys.exit(f"not an executable: {path}")

    print(f"before: {executables['before']}\nafter:  {executables['after']}")
    print(f"server on CPUs {args.server_cpus}, load client on CPUs {args.client_cpus}, {args.rounds} rounds; "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'round':>5} {'build':<6} {'protocol':<8} {'conns':>5} {'req/s':>9} {'p50 us':>8} {'p99 us':>8} "
          f"{'cpu us':>7} {'load':>5}", flush=True)
    if args.only:
        chosen = {tuple(item.split(":")) for item in args.only.split(",")}
        LOADS[:] = [load for load in LOADS if (load[0], str(load[1])) in chosen]
        if not LOADS:
            sys.exit(f"--only {args.only}: no such load")
    results = {(b, p, c): [] for b in BUILDS for p, c, _, _ in LOADS}
    started = time.monotonic()
    for r in range(args.rounds):
        for build in BUILDS if r % 2 == 0 else reversed(BUILDS):
            base = Path(tempfile.mkdtemp(prefix="corvelin-compare-"))
            server, run = start_server(executables[build], args.server_cpus, base)
            try:
                for protocol, connections, each, warmup in LOADS:
                    each = int(each * args.scale)
                    cpu_before = cpu_seconds(server.pid)
                    rate, p50, p99 = run_load(args.client, args.client_cpus, run / SOCKETS[protocol], protocol,
                                              connections, each, warmup)
                    cpu = (cpu_seconds(server.pid) - cpu_before) * 1e6 / (connections * (each + warmup))
                    results[(build, protocol, connections)].append((rate, p50, p99, cpu))
                    print(f"{r + 1:>5} {build:<6} {protocol:<8} {connections:>5} {rate:>9.0f} {p50:>8.1f} {p99:>8.1f}"
                          f" {cpu:>7.2f} {os.getloadavg()[0]:>5.2f}", flush=True)
            finally:
                stop_server(server)
                shutil.rmtree(base, ignore_errors=True)
    took = time.monotonic() - started

    print(f"\n{args.rounds} rounds in {took:.0f} s; load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print("medians of the runs (min-max)")
    print(f"{'protocol':<8} {'conns':>5} {'build':<6} {'req/s':>24} {'p50 us':>20} {'p99 us':>22} {'cpu us':>18}")
    for protocol, connections, _, _ in LOADS:
        for build in BUILDS:
            runs = results[(build, protocol, connections)]
            cells = []
            for i, digits in ((0, 0), (1, 1), (2, 1), (3, 2)):
                m, lo, hi = spread([run[i] for run in runs])
                cells.append(f"{m:.{digits}f} ({lo:.{digits}f}-{hi:.{digits}f})")
            print(f"{protocol:<8} {connections:>5} {build:<6} {cells[0]:>24} {cells[1]:>20} {cells[2]:>22} "
                  f"{cells[3]:>18}")

    # The ratio of the medians, and the range of the ratios of each round's
    # two runs (which ran next to each other).
    print("\nafter/before: ratio of the medians (range over the rounds' pairs)")
    for protocol, connections, _, _ in LOADS:
        before, after = results[("before", protocol, connections)], results[("after", protocol, connections)]
        cells = []
        for i in (0, 1, 3):
            ratio = statistics.median(a[i] for a in after) / statistics.median(b[i] for b in before)
            pairs = [a[i] / b[i] for a, b in zip(after, before)]
            cells.append(f"{ratio:.2f}x ({min(pairs):.2f}-{max(pairs):.2f})")
        print(f"{protocol:<8} {connections:>5}  req/s {cells[0]:<18} p50 {cells[1]:<18} cpu/req {cells[2]}")
    for protocol in ("jsonrpc", "binrpc"):
        if not results.get(("after", protocol, 64)) or not results.get(("after", protocol, 1)):
            continue
        rate = (statistics.median(a[0] for a in results[("after", protocol, 64)]) /
                statistics.median(b[0] for b in results[("before", protocol, 64)]))
        p50 = (statistics.median(a[1] for a in results[("after", protocol, 1)]) /
               statistics.median(b[1] for b in results[("before", protocol, 1)]))
        print(f"{protocol}: 64-connection req/s {rate:.2f}x, 1-connection p50 {p50:.2f}x")


if __name__ == "__main__":
    main()
