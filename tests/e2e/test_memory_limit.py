#!/usr/bin/env python3
"""End-to-end test of a server squeezed by an address-space limit: with room
for about 200 MiB more than it maps idle (as LimitAS= or a machine without
overcommit gives), callers quarantining sources of the longest kept fields
and releasing some, beside loops of defense.status, meet allocation failures;
each ends at most its own request or connection. The server is alive after
the squeeze, answers once the limit is lifted, writes nothing per connection
to standard error, and its file holds what it acknowledged."""
import json
import os
import resource
import threading
import time
import unittest

import server_harness as harness
from server_harness import Server, memory_kib, request

MiB = 1024 * 1024
ROOM = 200 * MiB
LOAD_SECONDS = 4
CALLERS = 32
STATUS_LOOPS = 16
SEEDED = 3000
# The longest fields a quarantine keeps.
SOURCE_BYTES = 1024
REASON = "r" * 4096
THREAT_ID = "t" * 1024


def seed_quarantines(server):
    """Sources of the longest fields already in the file at the start, so that
    each defense.status answer is large (some 18 MB) from the first one: large
    replies going while many are held press the message budget, which asks
    for freed memory to be returned."""
    data = os.path.join(server.dir.name, "data")
    os.makedirs(data)
    started = {"secs_since_epoch": 1797336000, "nanos_since_epoch": 0}
    seeded = {}
    for i in range(SEEDED):
        source = f"seed-{i:05d}-".ljust(SOURCE_BYTES, "s")
        seeded[source] = {"source": source, "started_at": started, "reason": REASON, "threat_id": THREAT_ID}
    with open(os.path.join(data, "quarantine.json"), "w") as f:
        json.dump(seeded, f, indent=2)


def read_reply(sock):
    """Reads one long reply line and lets it go: only its end is looked for."""
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise EOFError
        if chunk.endswith(b"\n"):
            return


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return names


class Load:
    """What the callers were told: per source, the acknowledged quarantine and
    whether a release of it was tried and acknowledged."""

    def __init__(self, server, until):
        self.server = server
        self.until = until
        self.lock = threading.Lock()
        self.quarantined = set()  # acknowledged
        self.release_tried = set()
        self.released = set()  # acknowledged as released

    def connect(self):
        # Unsignalled, as the callers that found the fault were: each such
        # connection's first line is logged on its worker.
        conn = self.server.connect()
        conn.sock.settimeout(20)
        return conn

    @staticmethod
    def drop(conn):
        if conn is not None:
            conn.close()
        time.sleep(0.01)
        return None

    def caller(self, index):
        conn, n = None, 0
        while time.monotonic() < self.until:
            try:
                conn = conn or self.connect()
                source = f"{index:02d}-{n:06d}-".ljust(SOURCE_BYTES, "s")
                params = {"source": source, "reason": REASON, "threat_id": THREAT_ID}
                if "result" in conn.call(request("defense.quarantine", n, params=params)):
                    with self.lock:
                        self.quarantined.add(source)
                if n % 4 == 0:
                    with self.lock:
                        self.release_tried.add(source)
                    reply = conn.call(request("defense.release", n, params={"source": source}))
                    if reply.get("result", {}).get("released") is True:
                        with self.lock:
                            self.released.add(source)
                n += 1
            except (OSError, EOFError, ValueError):
                conn = self.drop(conn)  # a connection the squeeze ended
        self.drop(conn)

    def status_loop(self):
        line = json.dumps(request("defense.status")).encode() + b"\n"
        conn = None
        while time.monotonic() < self.until:
            try:
                conn = conn or self.connect()
                conn.send(line)
                read_reply(conn.sock)
            except (OSError, EOFError):
                conn = self.drop(conn)
        self.drop(conn)


class MemoryLimitTest(unittest.TestCase):
    def test_a_squeezed_server_serves_on_and_keeps_what_it_acknowledged(self):
        if harness.TIME_SCALE != 1:
            self.skipTest("a sanitizer's allocator reserves address space of its own: the limit cannot squeeze it")
        server = Server(prepare=seed_quarantines)
        self.addCleanup(server.close)
        pid = server.proc.pid
        # Made at the start, before any connection: never from a give-back.
        self.assertIn("memory-return", thread_names(pid))

        idle = memory_kib(pid, "VmSize") * 1024
        resource.prlimit(pid, resource.RLIMIT_AS, (idle + ROOM, resource.RLIM_INFINITY))
        load = Load(server, time.monotonic() + LOAD_SECONDS)
        threads = [threading.Thread(target=load.caller, args=(i,)) for i in range(CALLERS)]
        threads += [threading.Thread(target=load.status_loop) for _ in range(STATUS_LOOPS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        self.assertIsNone(server.proc.poll(), "the server ended under the squeeze")
        resource.prlimit(pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        conn = server.connect()
        self.assertEqual(conn.call(request("health.liveness"))["result"]["status"], "alive")
        conn.close()

        rc, err = server.stop()
        self.assertEqual(rc, 0)
        # Neither a report per connection nor an abort.
        self.assertEqual(err.decode(errors="replace"), "")
        # Connections ended by memory running out: one line a minute for all.
        out_of_memory = [m for m in server.messages(("corvelin::ipc::transport",))
                         if "connection ended: out of memory" in m]
        self.assertLessEqual(len(out_of_memory), 1, out_of_memory)

        with open(os.path.join(server.dir.name, "data", "quarantine.json")) as f:
            on_disk = json.load(f)
        kept = load.quarantined - load.release_tried
        missing = kept - on_disk.keys()
        self.assertFalse(missing, f"{len(missing)} acknowledged quarantines missing from the file")
        still_there = load.released & on_disk.keys()
        self.assertFalse(still_there, f"{len(still_there)} acknowledged releases still in the file")


if __name__ == "__main__":
    harness.main()
