#!/usr/bin/env python3
"""What callers can make the server keep, measured end to end: 300
security.respond calls with 7 MiB threat ids, 124 defense.quarantine calls
whose reason fills an 8 MiB line, and 100 baseline.observe calls of 4.2
million ports each, sent over a few connections at once; then a small
quarantine. Prints the server's growth (VmRSS) and peak (VmHWM), the size of
quarantine.json, the replies' codes and whether the small quarantine is on
disk.

    python3 bench/kept_fields.py build/corvelin-server [connections]

With KEPT_MMAP_THRESHOLD=<bytes> the server runs with that glibc mmap
threshold, so that large freed blocks go back to the system at once and the
growth shows what is kept rather than what the allocator caches.
"""
import collections
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import server_harness as harness  # noqa: E402
from server_harness import MAX_LINE, SIGNALLED, Server, memory_kib, request  # noqa: E402

MiB = 1024 * 1024


def line_of(doc):
    return json.dumps(doc, separators=(",", ":")).encode() + b"\n"


def respond_line(i):
    doc = request("security.respond", params={
        "id": f"{i:06d}".ljust(7 * MiB, "x"),
        "threat_type": {"IntrusionAttempt": {"attack_type": "scan", "signature": "syn"}},
        "severity": "Critical", "source": f"198.51.100.{i % 250 + 1}", "target": "local",
        "detected_at": [1797336000, 0], "description": "probe", "confidence": 0.99})
    return line_of(doc)


def quarantine_line(i):
    head = b'{"jsonrpc":"2.0","method":"defense.quarantine","params":{"source":"192.0.2.%d","reason":"' % (i % 250 + 1)
    tail = b'","threat_id":"t"},"id":1}'
    return head + b"r" * (MAX_LINE - len(head) - len(tail)) + tail + b"\n"


def observe_line():
    head = b'{"jsonrpc":"2.0","method":"baseline.observe","params":{"connection_rate":1,"traffic_volume":1,' \
           b'"timestamp":[1797336000,0],"ports_accessed":[1'
    tail = b']},"id":1}'
    ports = (MAX_LINE - len(head) - len(tail)) // 2 + 1
    return head + b",1" * (ports - 1) + tail + b"\n", ports


def main():
    harness.BINARY = sys.argv[1]
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    threshold = os.environ.get("KEPT_MMAP_THRESHOLD")
    server = Server(env={"GLIBC_TUNABLES": f"glibc.malloc.mmap_threshold={threshold}"} if threshold else None)
    pid = server.proc.pid
    data = os.path.join(server.dir.name, "data", "quarantine.json")
    probe = server.connect()
    probe.send(SIGNALLED)
    assert probe.call(request("health.liveness"))["result"]["status"] == "alive"
    before = memory_kib(pid, "VmRSS")

    observe, ports = observe_line()
    work = [("security.respond", lambda i=i: respond_line(i)) for i in range(300)]
    work += [("defense.quarantine", lambda i=i: quarantine_line(i)) for i in range(124)]
    work += [("baseline.observe", lambda: observe) for _ in range(100)]
    lock = threading.Lock()
    replies = collections.Counter()

    def connect():
        conn = server.connect()
        conn.sock.settimeout(120)
        conn.send(SIGNALLED)
        return conn

    def client(k):
        conn = connect()
        for name, make in work[k::connections]:
            try:
                conn.send(make())
                reply = json.loads(conn.line())
            except (EOFError, ConnectionError):
                # Closed without a reply: the message budget (WARN in the log).
                with lock:
                    replies[(name, "closed", "")] += 1
                conn.close()
                conn = connect()
                continue
            err = reply.get("error")
            with lock:
                replies[(name, err["code"] if err else "ok", err["message"] if err else "")] += 1
        conn.close()

    start = time.monotonic()
    threads = [threading.Thread(target=client, args=(k,)) for k in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    after = memory_kib(pid, "VmRSS")
    peak = memory_kib(pid, "VmHWM")
    size = os.path.getsize(data) if os.path.exists(data) else 0

    small = probe.call(request("defense.quarantine", params={"source": "203.0.113.5", "reason": "scan",
                                                             "threat_id": "t-1"}))
    with open(data) as f:
        persisted = "203.0.113.5" in json.load(f)
    alive = probe.call(request("health.liveness"))["result"]["status"]
    server.stop()
    server.close()

    print(f"{connections} connections, {len(work)} requests ({ports} ports an observation) in {took:.1f} s")
    for (name, code, message), n in sorted(replies.items(), key=str):
        print(f"  {n:4d} x {name}: {code} {message}")
    print(f"VmRSS before {before} KiB, after {after} KiB: grown by {(after - before) / 1024:.1f} MiB")
    print(f"VmHWM (peak) {peak / 1024:.1f} MiB")
    print(f"quarantine.json before the small quarantine: {size} bytes")
    print(f"small quarantine: {small.get('result') or small.get('error')}, on disk: {persisted}, "
          f"liveness after: {alive}")


if __name__ == "__main__":
    main()
