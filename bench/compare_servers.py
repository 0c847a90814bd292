#!/usr/bin/env python3
"""Two server executables (a build before a change and one after) against
the same load clients: JSON-RPC health.liveness and binary RPC
health_liveness, at one connection and at 64, round after round, the order
of the two servers alternating (before-after, after-before, ...) so that a
change in the machine's load falls on both alike.

Each server run gets a fresh socket directory and data directory, runs
pinned to the server CPUs and is stopped after its loads; the load client
runs its connections on the client CPUs. Two clients can put the loads:
`blocking` (build/bench_load_client, a blocking thread per connection) and
`epoll` (build/bench_load_client_epoll, the connections multiplexed over a
few epoll threads, as an event-driven client does); `--client both` (the
default) runs each load with each client in every server run, the clients'
order alternating with the rounds too. A server that gains only when each
connection has a thread of its own waiting shows it as a gap between them.

Every run is printed with the server's CPU time per request (user and
system, all its threads, warm-up requests included) and the machine's
one-minute load average after it, then per row the medians and ranges of
both builds and the after/before ratios. CPU time per request is the
steadier figure on a machine whose other load changes from one second to
the next.

BEFORE and AFTER are server executables or git commits of this tree; a
commit is built once (the server alone, from `git archive`) under
/var/tmp/corvelin-compare-builds/<commit> and kept there for the next run.

  bench/compare_servers.py BEFORE AFTER [--client blocking|epoll|both|PATH] [--rounds 8] [--scale 1]
                           [--only jsonrpc:1,...] [--server-cpus 4-7] [--client-cpus 0-3] [--client-threads N]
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

TREE = Path(__file__).resolve().parent.parent
BUILDS_DIR = Path("/var/tmp/corvelin-compare-builds")
# (protocol, connections, requests per connection, warm-up per connection)
LOADS = [
    ("jsonrpc", 1, 20000, 500),
    ("jsonrpc", 64, 3000, 100),
    ("binrpc", 1, 20000, 500),
    ("binrpc", 64, 3000, 100),
]
SOCKETS = {"jsonrpc": "corvelin.sock", "binrpc": "corvelin.binrpc.sock"}
CLIENTS = {"blocking": "bench_load_client", "epoll": "bench_load_client_epoll"}
BUILDS = ("before", "after")


def server_of(name, jobs):
    """The executable named, or the server built from the commit named."""
    if os.path.isfile(name) and os.access(name, os.X_OK):
        return os.path.abspath(name)
    found = subprocess.run(["git", "-C", str(TREE), "rev-parse", "--verify", "--quiet", f"{name}^{{commit}}"],
                           capture_output=True, text=True)
    if found.returncode != 0:
        sys.exit(f"neither an executable nor a commit of {TREE}: {name}")
    commit = found.stdout.strip()
    home = BUILDS_DIR / commit
    server = home / "build" / "corvelin-server"
    if server.exists():
        return str(server)
    print(f"building {name} ({commit[:12]}) in {home}", flush=True)
    shutil.rmtree(home, ignore_errors=True)
    (home / "src").mkdir(parents=True)
    archive = subprocess.Popen(["git", "-C", str(TREE), "archive", commit], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", str(home / "src")], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        sys.exit(f"git archive {commit} failed")
    for step in (["cmake", "-S", str(home / "src"), "-B", str(home / "build"), "-G", "Ninja",
                  "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCORVELIN_BENCH=OFF"],
                 ["cmake", "--build", str(home / "build"), "--target", "corvelin-server", "-j", str(jobs)]):
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"{' '.join(step)} failed:\n{done.stdout[-4000:]}{done.stderr[-4000:]}")
    return str(server)


def clients_of(choice, directory):
    """(label, executable) of each load client chosen."""
    if choice in CLIENTS:
        chosen = [choice]
    elif choice == "both":
        chosen = list(CLIENTS)
    else:
        return [(Path(choice).name, os.path.abspath(choice))]
    return [(label, str(Path(directory) / CLIENTS[label])) for label in chosen]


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


def run_load(client, extra, client_cpus, socket, protocol, connections, each, warmup):
    env = dict(os.environ, BENCH_CLIENT_CPUS=client_cpus)
    done = subprocess.run([client, str(socket), protocol, str(connections), str(each), str(warmup)] + extra,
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


def median_of(runs, i):
    return statistics.median(run[i] for run in runs)


def summary(results, clients, rounds, took):
    print(f"\n{rounds} rounds in {took:.0f} s; load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print("medians of the runs (min-max)")
    print(f"{'client':<8} {'protocol':<8} {'conns':>5} {'build':<6} {'req/s':>24} {'p50 us':>20} {'p99 us':>22} "
          f"{'cpu us':>18}")
    for client, _ in clients:
        for protocol, connections, _, _ in LOADS:
            for build in BUILDS:
                runs = results[(build, client, protocol, connections)]
                cells = []
                for i, digits in ((0, 0), (1, 1), (2, 1), (3, 2)):
                    m, lo, hi = spread([run[i] for run in runs])
                    cells.append(f"{m:.{digits}f} ({lo:.{digits}f}-{hi:.{digits}f})")
                print(f"{client:<8} {protocol:<8} {connections:>5} {build:<6} {cells[0]:>24} {cells[1]:>20} "
                      f"{cells[2]:>22} {cells[3]:>18}")

    # The ratio of the medians, and the range of the ratios of each round's
    # two runs (which ran next to each other).
    print("\nafter/before: ratio of the medians (range over the rounds' pairs)")
    for client, _ in clients:
        for protocol, connections, _, _ in LOADS:
            before = results[("before", client, protocol, connections)]
            after = results[("after", client, protocol, connections)]
            cells = []
            for i in (0, 1, 3):
                ratio = median_of(after, i) / median_of(before, i)
                pairs = [a[i] / b[i] for a, b in zip(after, before)]
                cells.append(f"{ratio:.2f}x ({min(pairs):.2f}-{max(pairs):.2f})")
            print(f"{client:<8} {protocol:<8} {connections:>5}  req/s {cells[0]:<18} p50 {cells[1]:<18} "
                  f"cpu/req {cells[2]}")
    for client, _ in clients:
        for protocol in ("jsonrpc", "binrpc"):
            if not results.get(("after", client, protocol, 64)) or not results.get(("after", client, protocol, 1)):
                continue
            rate = (median_of(results[("after", client, protocol, 64)], 0) /
                    median_of(results[("before", client, protocol, 64)], 0))
            p50 = (median_of(results[("after", client, protocol, 1)], 1) /
                   median_of(results[("before", client, protocol, 1)], 1))
            print(f"{client} {protocol}: 64-connection req/s {rate:.2f}x, 1-connection p50 {p50:.2f}x")

    # Whether the clients see the same server: each build's req/s under the
    # second client against the first.
    if len(clients) == 2:
        (first, _), (second, _) = clients
        print(f"\n{second}/{first}: req/s ratio of the medians, per build")
        for protocol, connections, _, _ in LOADS:
            cells = [f"{build} {median_of(results[(build, second, protocol, connections)], 0) / median_of(results[(build, first, protocol, connections)], 0):.2f}x"
                     for build in BUILDS]
            print(f"{protocol:<8} {connections:>5}  {'  '.join(cells)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before", help="server executable or git commit")
    parser.add_argument("after", help="server executable or git commit")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every load's request count")
    parser.add_argument("--only", default="", help="runs only the loads named, such as jsonrpc:1,binrpc:64")
    parser.add_argument("--server-cpus", default="4-7")
    parser.add_argument("--client-cpus", default="0-3")
    parser.add_argument("--client", default="both",
                        help="blocking, epoll, both, or the path of another load client (default both)")
    parser.add_argument("--clients-dir", default=str(TREE / "build"),
                        help="where bench_load_client and bench_load_client_epoll are (default this tree's build/)")
    parser.add_argument("--client-threads", type=int, default=0,
                        help="the epoll client's threads (default one per client CPU)")
    parser.add_argument("--build-jobs", type=int, default=4, help="parallel jobs when building a commit")
    args = parser.parse_args()
    executables = {b: server_of(name, args.build_jobs) for b, name in zip(BUILDS, (args.before, args.after))}
    clients = clients_of(args.client, args.clients_dir)
    for path in list(executables.values()) + [path for _, path in clients]:
        if not os.access(path, os.X_OK):
            sys.exit(f"not an executable: {path}")
    extra = {label: (["--threads", str(args.client_threads)] if label == "epoll" and args.client_threads else [])
             for label, _ in clients}
    if args.only:
        chosen = {tuple(item.split(":")) for item in args.only.split(",")}
        LOADS[:] = [load for load in LOADS if (load[0], str(load[1])) in chosen]
        if not LOADS:
            sys.exit(f"--only {args.only}: no such load")

    print(f"before: {executables['before']}\nafter:  {executables['after']}")
    print(f"clients: {', '.join(f'{label} ({path})' for label, path in clients)}")
    print(f"server on CPUs {args.server_cpus}, load client on CPUs {args.client_cpus}, {args.rounds} rounds; "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'round':>5} {'build':<6} {'client':<8} {'protocol':<8} {'conns':>5} {'req/s':>9} {'p50 us':>8} "
          f"{'p99 us':>8} {'cpu us':>7} {'load':>5}", flush=True)
    results = {(b, c, p, n): [] for b in BUILDS for c, _ in clients for p, n, _, _ in LOADS}
    started = time.monotonic()
    for r in range(args.rounds):
        for build in BUILDS if r % 2 == 0 else reversed(BUILDS):
            base = Path(tempfile.mkdtemp(prefix="corvelin-compare-"))
            server, run = start_server(executables[build], args.server_cpus, base)
            try:
                for client, path in clients if r % 2 == 0 else reversed(clients):
                    for protocol, connections, each, warmup in LOADS:
                        each = int(each * args.scale)
                        cpu_before = cpu_seconds(server.pid)
                        rate, p50, p99 = run_load(path, extra[client], args.client_cpus, run / SOCKETS[protocol],
                                                  protocol, connections, each, warmup)
                        cpu = (cpu_seconds(server.pid) - cpu_before) * 1e6 / (connections * (each + warmup))
                        results[(build, client, protocol, connections)].append((rate, p50, p99, cpu))
                        print(f"{r + 1:>5} {build:<6} {client:<8} {protocol:<8} {connections:>5} {rate:>9.0f} "
                              f"{p50:>8.1f} {p99:>8.1f} {cpu:>7.2f} {os.getloadavg()[0]:>5.2f}", flush=True)
            finally:
                stop_server(server)
                shutil.rmtree(base, ignore_errors=True)
    summary(results, clients, args.rounds, time.monotonic() - started)


if __name__ == "__main__":
    main()
