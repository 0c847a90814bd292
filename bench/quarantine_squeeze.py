#!/usr/bin/env python3
"""The quarantine store squeezed, round after round, for the figures of
docs/operations.md; the rounds of tests/e2e/test_quarantine_pressure.py made
longer and tunable.

  squeeze  the server runs under an address-space limit of its idle size
           plus --margin-mib (applied at its start, or with --limit-at
           after-fill to the running server once --fill-seconds of the same
           calls, unlimited, have grown its store), while --callers callers
           quarantine new records of the largest size each field takes
           (--fill control: of control characters, six bytes each once
           written) and release a quarter of them, for --seconds, with
           --status-loops callers asking defense.status beside them.
  flood    the store is filled to its maximum with records of control
           characters; then --flood-callers callers re-quarantine its
           sources back to back for --seconds (--flood-change vary: each
           time another reason of the same size; same: the same record,
           started anew; either way each call is a change and a rewrite), while a
           legitimate caller quarantines or releases a small source every
           --legit-every seconds. Prints the legitimate calls' p50 and max
           and what the server wrote to disk (/proc/<pid>/io) meanwhile.
           --margin-mib limits the address space as in squeeze (0: no limit).
  memory   what a full store holds: the server's resident memory idle,
           after the store is filled to its maximum with records of the
           largest size (--fill plain, or control), after one more rewrite
           of the full file, and after one defense.status reply, whose
           size it prints; no address-space limit.

After each round: whether the map became unusable (an ERROR), acknowledged
quarantines missing from quarantine.json and acknowledged releases still in
it, whether defense.status lists what the file holds (after one more small
quarantine, which writes every change in memory), whether a TCP call from a
quarantined address is refused (the host's own non-loopback address when it
has one, else 127.0.0.1, remote too over TCP), whether every failure was
answered as -32603, and whether the server is alive.

Usage: quarantine_squeeze.py SERVER [squeeze|flood|memory] [--rounds 3] [--cpus 6,7]
       [--margin-mib 130] [--limit-at start|after-fill] [--fill-seconds 5]
       [--seconds 15] [--callers 32] [--status-loops 0] [--fill plain|control]
       [--flood-callers 4] [--flood-change vary|same] [--legit-every 0.5]
"""
import argparse
import os
import resource
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e"))
import server_harness as harness  # noqa: E402
from server_harness import Server, free_port, memory_kib, request  # noqa: E402
import test_quarantine_pressure as pressure  # noqa: E402
from parsed_request_memory import cpu_list  # noqa: E402

MiB = 1024 * 1024
CONTROL = "\x01"


def io_bytes(pid):
    """What the process has written: (bytes sent to storage, bytes passed to write calls)."""
    fields = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = int(value)
    return fields["write_bytes"], fields["wchar"]


def start_server(args, margin_at_start=None):
    """A server on the Unix socket and a dual-stack TCP port; with
    `margin_at_start`, limited from its start to its idle size (measured on a
    first server started alike) plus that margin."""
    cpus = cpu_list(args.cpus) if args.cpus else None
    limit = None
    if margin_at_start:
        probe = Server(pressure.dual_stack_args(free_port()), preexec_fn=(lambda: os.sched_setaffinity(0, cpus))
                       if cpus else None)
        time.sleep(0.5)  # its threads all started
        limit = memory_kib(probe.proc.pid, "VmSize") * 1024 + margin_at_start * MiB
        probe.close()

    def prepare_process():
        if cpus:
            os.sched_setaffinity(0, cpus)
        if limit:
            _, hard = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (limit, hard))

    port = free_port()
    server = Server(pressure.dual_stack_args(port), preexec_fn=prepare_process)
    return server, port, limit


def check_round(server, port, ledger, faults):
    """The summary of one round, as lines."""
    lines = []
    alive = server.proc.poll() is None
    unusable = pressure.unusable_lines(server)
    refused = sum(n for (_, message), n in ledger.errors.items() if "unusable" in message)
    lines.append(f"  map unusable: {'yes' if unusable or refused else 'no'} (ERROR line: "
                 f"{unusable[0][:160] if unusable else 'none'}; calls answered 'unusable': {refused})")
    lines.append(f"  answers: {pressure.summary(ledger)}")
    wrong_code = sum(n for (code, _), n in ledger.errors.items() if code != -32603)
    lines.append(f"  failures answered otherwise than -32603: {wrong_code}; client faults: {len(faults)}")
    if not alive:
        lines.append(f"  process alive: no (ended with {server.proc.returncode})")
        return lines
    on_disk = pressure.read_quarantine_file(server)
    missing = sum(1 for s, q in ledger.acknowledged.items() if q and s not in on_disk)
    present = sum(1 for s, q in ledger.acknowledged.items() if not q and s in on_disk)
    lines.append(f"  acknowledged quarantines missing from the file: {missing}; acknowledged releases in it: {present}")
    try:
        pid = server.proc.pid
        _, hard = resource.prlimit(pid, resource.RLIMIT_AS)
        resource.prlimit(pid, resource.RLIMIT_AS, (hard, hard))
        final = pressure.unix_call(server, "defense.quarantine", {"source": "192.0.2.250", "reason": "after"})
        on_disk = pressure.read_quarantine_file(server)
        listed, count = pressure.status_records(server)
        same = listed == pressure.file_records(on_disk) and count == len(on_disk)
        wrong = sum(1 for s, p in ledger.expected.items() if p is not None and (s in on_disk) != p)
        lines.append(f"  a small quarantine after the round (limit lifted): "
                     f"{'answered and on disk' if 'result' in final and '192.0.2.250' in on_disk else final}; "
                     f"defense.status {'equals' if same else 'DIFFERS FROM'} the file ({len(on_disk)} records, "
                     f"{os.path.getsize(os.path.join(server.dir.name, 'data', pressure.FILE_NAME))} bytes); "
                     f"sources whose presence does not follow their answer: {wrong}")
        address = pressure.remote_address()
        pressure.unix_call(server, "defense.quarantine", {"source": address, "reason": "refuse its calls"})
        refused = pressure.refused_over_tcp(server, port, address)
        lines.append(f"  TCP call from quarantined {address}: {'refused' if refused else 'SERVED'}")
    except (OSError, EOFError, ValueError, KeyError) as e:
        lines.append(f"  checks after the round failed: {e!r}")
    lines.append(f"  process alive: {'yes' if server.proc.poll() is None else 'no'}")
    return lines


def squeeze_round(args):
    at_start = args.margin_mib if args.limit_at == "start" else None
    server, port, limit = start_server(args, at_start)
    try:
        fill = CONTROL if args.fill == "control" else "s"
        ledger = pressure.Ledger()
        if args.limit_at == "after-fill":
            pressure.squeeze(server, args.fill_seconds, args.callers, ledger, fill)
            _, limit = pressure.limit_address_space(server.proc.pid, args.margin_mib)
        idle = memory_kib(server.proc.pid, "VmSize")
        ledger, faults = pressure.squeeze(server, args.seconds, args.callers, ledger, fill, args.status_loops)
        peak = memory_kib(server.proc.pid, "VmHWM") if server.proc.poll() is None else 0
        print(f"  limit {limit // MiB if limit else 'none'} MiB (VmSize {idle // 1024} MiB when the squeeze began), "
              f"peak resident {peak // 1024} MiB")
        for line in check_round(server, port, ledger, faults):
            print(line)
    finally:
        server.close()


class Flooder(threading.Thread):
    def __init__(self, server, records, deadline, vary, offset):
        super().__init__(daemon=True)
        self.server, self.records, self.deadline, self.vary, self.offset = server, records, deadline, vary, offset
        self.calls = self.failures = 0

    def run(self):
        conn = self.server.connect()
        conn.sock.settimeout(120)
        i = self.offset
        while time.monotonic() < self.deadline:
            record = dict(self.records[i % len(self.records)])
            if self.vary and (i // len(self.records)) % 2 == 0:
                record["reason"] = "\x02" * pressure.MAX_REASON  # another text, the same size written
            try:
                reply = conn.call(request("defense.quarantine", i, params=record))
            except (OSError, EOFError, ValueError):
                self.failures += 1
                conn.close()
                conn = self.server.connect()
                conn.sock.settimeout(120)
                continue
            self.calls += 1
            self.failures += "result" not in reply
            i += 1
        conn.close()


def fill_to_maximum(server, ledger, fill=CONTROL):
    """Quarantines records of the largest size until the file is full."""
    full = threading.Event()
    records = []
    lock = threading.Lock()

    def caller(tag):
        conn = server.connect()
        conn.sock.settimeout(120)
        n = 0
        while not full.is_set():
            n += 1
            record = pressure.maximal_record(tag, n, fill)
            reply = conn.call(request("defense.quarantine", n, params=record))
            ledger.answer(record["source"], reply, True)
            if "result" in reply:
                with lock:
                    records.append(record)
            elif "is full" in reply.get("error", {}).get("message", ""):
                full.set()
        conn.close()

    threads = [threading.Thread(target=caller, args=(f"fill{i}",)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return records


def flood_round(args):
    server, port, _ = start_server(args)
    try:
        ledger = pressure.Ledger()
        began = time.monotonic()
        records = fill_to_maximum(server, ledger)
        path = os.path.join(server.dir.name, "data", pressure.FILE_NAME)
        print(f"  filled: {len(records)} records, {os.path.getsize(path)} bytes, in {time.monotonic() - began:.1f} s")
        if args.margin_mib:
            _, limit = pressure.limit_address_space(server.proc.pid, args.margin_mib)
            print(f"  address space limited to {limit // MiB} MiB")
        pid = server.proc.pid
        written_before = io_bytes(pid)
        deadline = time.monotonic() + args.seconds
        flooders = [Flooder(server, records, deadline, args.flood_change == "vary", k * 97)
                    for k in range(args.flood_callers)]
        for f in flooders:
            f.start()
        latencies, legit_failures, k = [], [], 0
        conn = server.connect()
        conn.sock.settimeout(120)
        next_at = time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(max(0.0, next_at - time.monotonic()))
            next_at += args.legit_every
            source = f"192.0.2.{100 + k // 2 % 100}"
            quarantining = k % 2 == 0
            doc = request("defense.quarantine" if quarantining else "defense.release", k,
                          params={"source": source, "reason": "legitimate"} if quarantining else {"source": source})
            sent = time.monotonic()
            reply = conn.call(doc)
            latencies.append(time.monotonic() - sent)
            if not ledger.answer(source, reply, quarantining):
                legit_failures.append(reply["error"]["message"][:100])
            k += 1
        conn.close()
        for f in flooders:
            f.join()
        written_after = io_bytes(pid)
        latencies.sort()
        flood_calls = sum(f.calls for f in flooders)
        print(f"  flood ({args.flood_change}): {flood_calls} re-quarantines by {args.flood_callers} callers in "
              f"{args.seconds:.0f} s, {sum(f.failures for f in flooders)} failed")
        print(f"  legitimate calls: {len(latencies)}, p50 {statistics.median(latencies) * 1000:.1f} ms, "
              f"max {latencies[-1] * 1000:.1f} ms; failed: {len(legit_failures)} {legit_failures[:2]}")
        print(f"  written meanwhile: {(written_after[0] - written_before[0]) / MiB:.1f} MiB to storage, "
              f"{(written_after[1] - written_before[1]) / MiB:.1f} MiB through write calls")
        for line in check_round(server, port, ledger, []):
            print(line)
    finally:
        server.close()


def memory_round(args):
    server, _, _ = start_server(args)
    try:
        pid = server.proc.pid
        rss = lambda: memory_kib(pid, "VmRSS") // 1024  # noqa: E731
        idle = rss()
        ledger = pressure.Ledger()
        records = fill_to_maximum(server, ledger, CONTROL if args.fill == "control" else "s")
        path = os.path.join(server.dir.name, "data", pressure.FILE_NAME)
        filled = rss()
        began = time.monotonic()
        reply = pressure.unix_call(server, "defense.quarantine", {"source": "192.0.2.1", "reason": "one more"})
        rewrite = time.monotonic() - began
        rewritten = rss()
        conn = server.connect()
        conn.sock.settimeout(120)
        began = time.monotonic()
        conn.send(b'{"jsonrpc":"2.0","method":"defense.status","id":1}\n')
        status = bytearray()  # not Conn.line(), whose joins cost seconds for a reply this large
        while not status.endswith(b"\n"):
            chunk = conn.sock.recv(1 << 20)
            if not chunk:
                break
            status += chunk
        status_time = time.monotonic() - began
        conn.close()
        print(f"  {len(records)} records of {args.fill} text, file {os.path.getsize(path)} bytes; "
              f"a rewrite took {rewrite * 1000:.0f} ms ({'answered' if 'result' in reply else reply})")
        print(f"  resident: idle {idle} MiB, full {filled} MiB, after a rewrite {rewritten} MiB, after a status "
              f"reply of {len(status) - 1} bytes ({status_time * 1000:.0f} ms) {rss()} MiB; peak "
              f"{memory_kib(pid, 'VmHWM') // 1024} MiB")
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("server")
    parser.add_argument("mode", nargs="?", choices=["squeeze", "flood", "memory"], default="squeeze")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpus", help="CPUs of the server, such as 6,7 (default: any)")
    parser.add_argument("--margin-mib", type=int, default=None,
                        help="room over the idle address space (squeeze: 130; flood: 0, no limit)")
    parser.add_argument("--limit-at", choices=["start", "after-fill"], default="start")
    parser.add_argument("--fill-seconds", type=float, default=5)
    parser.add_argument("--seconds", type=float, default=None, help="squeeze: 15; flood: 20")
    parser.add_argument("--callers", type=int, default=pressure.CALLERS)
    parser.add_argument("--status-loops", type=int, default=0)
    parser.add_argument("--fill", choices=["plain", "control"], default="plain")
    parser.add_argument("--flood-callers", type=int, default=4)
    parser.add_argument("--flood-change", choices=["vary", "same"], default="vary")
    parser.add_argument("--legit-every", type=float, default=0.5)
    args = parser.parse_args()
    if args.margin_mib is None:
        args.margin_mib = 130 if args.mode == "squeeze" else 0
    if args.seconds is None:
        args.seconds = 15 if args.mode == "squeeze" else 20
    harness.BINARY = os.path.abspath(args.server)
    print(f"{args.mode}: {vars(args)}; {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} CPUs, "
          f"load {os.getloadavg()[0]:.1f}")
    for r in range(args.rounds):
        print(f"round {r + 1}")
        {"squeeze": squeeze_round, "flood": flood_round, "memory": memory_round}[args.mode](args)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
