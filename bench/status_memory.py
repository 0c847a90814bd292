#!/usr/bin/env python3
"""What listing a full quarantine store costs: the store filled with records
whose every byte is a control character (each written as a six-byte escape,
so the file and every status reply are as large as the store allows), then
31 clients each ask `defense.status` (or `threat.report`) at once and read
their replies, while a fresh connection asks `health.liveness` every 20 ms.
Prints the growth of the server's peak resident memory (VmHWM less VmRSS
before the listing), how many replies came whole, and the liveness times.

The store is filled by writing quarantine.json before the server starts
(`--file-mib`, default 16: the records that fit in that many MiB of file
text), then by `defense.quarantine` calls of the same records until the
server refuses one (`--top-up`, on by default): a server with a maximum for
its file is then at that maximum, one without stays at the file given.

Usage: status_memory.py SERVER [SERVER ...] --cpus 4-7 [--client-cpus 0-3]
       [--runs 2] [--clients 31] [--budget-mib 256] [--file-mib 16]
       [--method defense.status|threat.report] [--no-top-up]
Servers named together run in turn, the order alternating by run.
"""
import argparse
import json
import os
import resource
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e"))
import server_harness as harness  # noqa: E402
from server_harness import SIGNALLED, Server, memory_kib, request  # noqa: E402
from parsed_request_memory import cpu_list, liveness_time  # noqa: E402
from test_full_store import member_text, record  # noqa: E402

MiB = 1024 * 1024
ADDRESS_SPACE = 6 * 1024 * MiB


def write_store(path, file_mib):
    """quarantine.json with as many records as fit in file_mib MiB; how many."""
    members, size, i = [], 3, 0
    while True:
        text = member_text(record(i))
        if size + len(text) + 1 > file_mib * MiB:
            break
        members.append(text)
        size += len(text) + 1
        i += 1
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write("{\n" + ",\n".join(members) + "\n}")
    return i


def start(args, path):
    cpus = cpu_list(args.cpus)

    def pinned():
        os.sched_setaffinity(0, cpus)
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))

    harness.BINARY = os.path.abspath(path)
    written = []

    def prepare(server):
        written.append(write_store(os.path.join(server.dir.name, "data", "quarantine.json"), args.file_mib))

    env = {"CORVELIN_MESSAGE_BUDGET": str(args.budget_mib * MiB)}
    server = Server(env=env, preexec_fn=pinned, prepare=prepare)
    return server, written[0]


def top_up(server, first):
    """Quarantines more records until one is refused; how many were taken."""
    conn = server.connect()
    conn.sock.settimeout(120)
    conn.send(SIGNALLED)
    taken = 0
    while True:
        reply = conn.call(request("defense.quarantine", params=record(first + taken)))
        if "error" in reply:
            conn.close()
            return taken, reply["error"]["message"][:80]
        taken += 1


def whole_reply(line, method, count):
    try:
        doc = json.loads(line)
    except ValueError:
        return False
    result = doc.get("result")
    if result is None:
        return False
    status = result["defense"] if method == "threat.report" else result
    return status["quarantined_count"] == count == len(status["quarantined"])


def listing(args, path):
    server, written = start(args, path)
    taken, refusal = top_up(server, written) if args.top_up else (0, "-")
    count = written + taken
    pid = server.proc.pid
    file_bytes = os.path.getsize(os.path.join(server.dir.name, "data", "quarantine.json"))
    time.sleep(0.5)
    before = memory_kib(pid, "VmRSS")
    whole = [False] * args.clients
    conns = []
    for _ in range(args.clients):
        conn = server.connect()
        conn.sock.settimeout(300)
        conn.send(SIGNALLED)
        conns.append(conn)
    line = json.dumps(request(args.method)).encode() + b"\n"

    def ask(i):
        try:
            conns[i].send(line)
            whole[i] = whole_reply(conns[i].line(), args.method, count)
        except (EOFError, OSError):
            pass

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(args.clients)]
    for t in threads:
        t.start()
    times = []
    while any(t.is_alive() for t in threads):
        times.append(liveness_time(server))
        time.sleep(0.02)
    for t in threads:
        t.join()
    grown = (memory_kib(pid, "VmHWM") - before) / 1024
    alive = server.proc.poll() is None
    for conn in conns:
        conn.close()
    server.close()
    print(f"{os.path.basename(path)}: {count} records ({written} from the file, {taken} by calls, then: {refusal}), "
          f"file {file_bytes / MiB:.1f} MiB; {args.clients} x {args.method}: grew {grown:.0f} MiB, "
          f"whole {sum(whole)}, liveness calls {len(times)}, worst {max(times) * 1000:.0f} ms, "
          f"server {'alive' if alive else 'ENDED'}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("servers", nargs="+")
    parser.add_argument("--cpus", required=True)
    parser.add_argument("--client-cpus")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--clients", type=int, default=31)
    parser.add_argument("--budget-mib", type=int, default=256)
    parser.add_argument("--file-mib", type=float, default=16)
    parser.add_argument("--method", choices=["defense.status", "threat.report"], default="defense.status")
    parser.add_argument("--no-top-up", dest="top_up", action="store_false")
    args = parser.parse_args()
    os.sched_setaffinity(0, cpu_list(args.client_cpus or args.cpus))
    for n in range(args.runs):
        order = args.servers if n % 2 == 0 else list(reversed(args.servers))
        for path in order:
            print(f"run {n + 1}: ", end="", flush=True)
            listing(args, path)


if __name__ == "__main__":
    main()
