#!/usr/bin/env python3
"""End-to-end test of the process squeezed by an address-space limit: with
room for 200 MiB more than it maps idle (as LimitAS= or a machine without
overcommit gives), 32 unsignalled callers quarantining records of the longest
fields and releasing some, beside 16 loops of defense.status over a store
seeded three quarters full (each reply some 12 MB, many in flight), meet
allocation failures everywhere: in connections, replies, log lines, file
writes. Each ends at most its own request or connection: the server is
alive after the squeeze, answers once the limit is lifted, stops cleanly
with nothing on standard error (no report per connection, no abort), writes
at most one line for the connections memory ended, and its file holds what
it acknowledged. The memory-return thread exists before the first
connection. The callers are test_quarantine_pressure's, which checks the
store in detail."""
import json
import os
import threading
import time
import unittest

import server_harness as harness
from server_harness import Server, request
import test_quarantine_pressure as pressure

ROOM_MIB = 200
SQUEEZE_SECONDS = 4
STATUS_LOOPS = 16
# Records of the longest fields in the file at the start, some 12 MB as
# written (three quarters of its maximum): every defense.status reply is
# that large from the first one, and the callers' changes still fit.
SEEDED = 1700


def seed_quarantines(server):
    data = os.path.join(server.dir.name, "data")
    os.makedirs(data)
    started = {"secs_since_epoch": 1797336000, "nanos_since_epoch": 0}
    seeded = {}
    for i in range(SEEDED):
        record = pressure.maximal_record("seed", i)
        seeded[record["source"]] = dict(record, started_at=started)
    with open(os.path.join(data, pressure.FILE_NAME), "w") as f:
        json.dump(seeded, f, indent=2)


class StatusLoop(threading.Thread):
    """Asks defense.status again and again until the deadline, reading each
    reply (as large as the file) only for its end, so that many such replies
    are in flight at once."""

    def __init__(self, server, deadline):
        super().__init__(daemon=True)
        self.server, self.deadline, self.faults = server, deadline, []

    def run(self):
        line = json.dumps(request("defense.status")).encode() + b"\n"
        conn = None
        while time.monotonic() < self.deadline:
            try:
                conn = conn or self.server.connect()
                conn.sock.settimeout(60 * harness.TIME_SCALE)
                conn.send(line)
                while not (chunk := conn.sock.recv(1 << 20)).endswith(b"\n"):
                    if not chunk:
                        raise EOFError
            except (OSError, EOFError):
                if conn is not None:
                    conn.close()
                conn = None
        if conn is not None:
            conn.close()


def squeeze(server):
    """test_quarantine_pressure's callers, beside the status loops."""
    ledger = pressure.Ledger()
    deadline = time.monotonic() + SQUEEZE_SECONDS
    threads = [pressure.Caller(server, ledger, f"c{i}", deadline) for i in range(pressure.CALLERS)]
    threads += [StatusLoop(server, deadline) for _ in range(STATUS_LOOPS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SQUEEZE_SECONDS + 120 * harness.TIME_SCALE)
    return ledger, [f for t in threads for f in t.faults] + [f"{t.name} did not end" for t in threads if t.is_alive()]


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return names


@unittest.skipIf(pressure.sanitized(), "a sanitizer's shadow memory makes an address-space limit meaningless")
class MemoryLimitTest(unittest.TestCase):
    def test_the_squeezed_process_serves_on_and_keeps_what_it_acknowledged(self):
        server = Server(prepare=seed_quarantines)
        self.addCleanup(server.close)
        pid = server.proc.pid
        # Made at the start: never from a give-back, where a thread that
        # cannot be made ended the process.
        self.assertIn("memory-return", thread_names(pid))

        pressure.limit_address_space(pid, ROOM_MIB)
        ledger, faults = squeeze(server)
        self.assertIsNone(server.proc.poll(), "the server ended under the squeeze")
        self.assertEqual(faults, [])
        pressure.lift_address_space_limit(pid)
        conn = server.connect()
        self.assertEqual(conn.call(request("health.liveness"))["result"]["status"], "alive")
        conn.close()

        on_disk = pressure.read_quarantine_file(server)
        missing = [s for s, q in ledger.acknowledged.items() if q and s not in on_disk]
        present = [s for s, q in ledger.acknowledged.items() if not q and s in on_disk]
        self.assertEqual((len(missing), len(present)), (0, 0),
                         f"{len(missing)} acknowledged quarantines missing, {len(present)} acknowledged releases "
                         "still on disk")

        rc, err = server.stop()
        self.assertEqual(rc, 0)
        self.assertEqual(err.decode(errors="replace"), "", "a report per connection, or an abort")
        # One line a minute stands for all the connections memory ended.
        ended = [m for m in server.messages(("corvelin::ipc::transport",)) if "ended: out of memory" in m]
        self.assertLessEqual(len(ended), 1, ended)


if __name__ == "__main__":
    harness.main()
