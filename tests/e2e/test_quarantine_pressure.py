#!/usr/bin/env python3
"""End-to-end test of the quarantine store under memory pressure. The real
server runs under an address-space limit of its idle size plus some room,
while 32 callers quarantine new records of the largest size each field takes
and release a quarter of them. Then:
- no ERROR says the map became unusable (a poisoned lock);
- every quarantine answered as made is in quarantine.json and every release
  answered as made is not; a quarantine refused is not kept at all;
- every failure was answered as an error, -32603;
- once the limit is lifted (for the tighter squeeze, where changes do fail),
  a small quarantine is answered and on disk, and defense.status lists
  exactly what the file holds;
- a TCP caller from a quarantined address (the host's own non-loopback
  address when it has one) is refused.
Skipped under the sanitizers: their shadow memory makes an address-space
limit meaningless.

The pieces are shared with bench/quarantine_squeeze.py."""
import json
import os
import resource
import socket
import sys
import threading
import time
import unittest

import server_harness as harness
from server_harness import Server, free_port, memory_kib, request

MiB = 1024 * 1024
CALLERS = 32
# Room over the idle address space: the figure the store must live within
# whole, and a tighter one where changes do fail for lack of memory.
MARGIN_MIB = 130
TIGHT_MARGIN_MIB = 40
SQUEEZE_SECONDS = 4
MAX_SOURCE, MAX_REASON, MAX_ID = 1024, 4096, 1024
RELEASE_EVERY = 4
FILE_NAME = "quarantine.json"
UNUSABLE_MARKS = ("unusable", "poisoned")


def sanitized():
    return harness.TIME_SCALE != 1


def dual_stack_args(port):
    # A listener on "::" also accepts IPv4 peers, seen as ::ffff:a.b.c.d.
    return ["--bind-mode", "fallback", "--bind", "::", "--port", str(port)]


def remote_address():
    """A loopback address other than the one the other callers use, from which
    a TCP caller is remote to the server (every TCP peer is): quarantining it
    refuses that caller alone, and no traffic leaves loopback."""
    return "127.0.0.2"


def limit_address_space(pid, margin_mib):
    """Limits the running process to its address space now plus the margin;
    returns (now, limit) in bytes."""
    now = memory_kib(pid, "VmSize") * 1024
    limit = now + margin_mib * MiB
    # The soft limit only: the hard one stays, so that it can be lifted again.
    _, hard = resource.prlimit(pid, resource.RLIMIT_AS)
    resource.prlimit(pid, resource.RLIMIT_AS, (limit, hard))
    return now, limit


def lift_address_space_limit(pid):
    _, hard = resource.prlimit(pid, resource.RLIMIT_AS)
    resource.prlimit(pid, resource.RLIMIT_AS, (hard, hard))


def maximal_record(caller, n, fill="s"):
    """A record whose every field is as long as it may be; its source unique."""
    source = f"{caller}-{n}-".ljust(MAX_SOURCE, fill)
    return {"source": source, "reason": fill * MAX_REASON, "threat_id": f"{caller}-{n}".ljust(MAX_ID, fill)}


class Ledger:
    """What the callers were answered, and what each answer means for the
    file once every change in memory has been written: a source must be
    there (True), must not (False), or may be either (None: no answer)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.expected = {}
        self.acknowledged = {}  # answered as made and persisted: on disk now
        self.errors = {}  # (code, message without its path) -> count
        self.dropped = 0
        self.answered = 0
        self.status_replies = self.status_failures = 0

    def answer(self, source, reply, quarantining):
        with self.lock:
            self.answered += 1
            if "result" in reply:
                self.expected[source] = quarantining if reply["result"].get("released", True) else None
                self.acknowledged[source] = quarantining
                return True
            error = reply.get("error", {})
            message = error.get("message", "")
            # "in effect but not persisted": made in memory, written by a later write.
            in_effect = "but was not persisted" in message
            self.expected[source] = quarantining if in_effect else (not quarantining)
            self.acknowledged.pop(source, None)
            key = (error.get("code"), message.split(" to /")[0])
            self.errors[key] = self.errors.get(key, 0) + 1
            return False

    def lost(self, source):
        with self.lock:
            self.dropped += 1
            self.expected[source] = None
            self.acknowledged.pop(source, None)


class Caller(threading.Thread):
    """Quarantines new maximal records over the Unix socket until the deadline,
    and every fourth call releases the oldest of its own acknowledged ones."""

    def __init__(self, server, ledger, tag, deadline, fill="s"):
        super().__init__(daemon=True)
        self.server, self.ledger, self.tag, self.deadline, self.fill = server, ledger, tag, deadline, fill
        self.faults = []

    def run(self):
        mine, n, conn = [], 0, None
        while time.monotonic() < self.deadline:
            if conn is None:
                try:
                    conn = self.server.connect()
                    conn.sock.settimeout(60 * harness.TIME_SCALE)
                except OSError as e:
                    self.faults.append(f"could not connect: {e!r}")
                    return
            n += 1
            if n % RELEASE_EVERY == 0 and mine:
                source, quarantining = mine.pop(0), False
                doc = request("defense.release", n, params={"source": source})
            else:
                record = maximal_record(self.tag, n, self.fill)
                source, quarantining = record["source"], True
                doc = request("defense.quarantine", n, params=record)
            try:
                reply = conn.call(doc)
            except (OSError, EOFError, ValueError):
                self.ledger.lost(source)
                conn.close()
                conn = None
                continue
            if self.ledger.answer(source, reply, quarantining) and quarantining:
                mine.append(source)
        if conn is not None:
            conn.close()


def summary(ledger):
    errors = ", ".join(f"{count} {message!r}" for (code, message), count in sorted(ledger.errors.items()))
    status = f"; defense.status: {ledger.status_replies} replies, {ledger.status_failures} failed" \
        if ledger.status_replies or ledger.status_failures else ""
    return f"{ledger.answered} answered, {ledger.dropped} without an answer; errors: {errors or 'none'}{status}"


class StatusReader(threading.Thread):
    """Asks defense.status again and again until the deadline: each reply
    lists the whole map, a large allocation beside the changes."""

    def __init__(self, server, deadline):
        super().__init__(daemon=True)
        self.server, self.deadline, self.tag = server, deadline, "status"
        self.faults, self.replies, self.failures = [], 0, 0

    def run(self):
        conn = None
        while time.monotonic() < self.deadline:
            try:
                conn = conn or self.server.connect()
                conn.sock.settimeout(60 * harness.TIME_SCALE)
                reply = conn.call(request("defense.status"))
                self.replies += 1
                self.failures += "result" not in reply
            except (OSError, EOFError, ValueError):
                self.failures += 1
                if conn is not None:
                    conn.close()
                conn = None
        if conn is not None:
            conn.close()


def squeeze(server, seconds, callers=CALLERS, ledger=None, fill="s", status_readers=0):
    """`callers` callers (and `status_readers` status loops) for `seconds`;
    the ledger of their answers and what went wrong on the client's side."""
    ledger = ledger or Ledger()
    deadline = time.monotonic() + seconds
    threads = [Caller(server, ledger, f"c{i}", deadline, fill) for i in range(callers)]
    threads += [StatusReader(server, deadline) for _ in range(status_readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 120 * harness.TIME_SCALE)
    faults = [f for t in threads for f in t.faults] + [f"{t.tag} did not end" for t in threads if t.is_alive()]
    readers = [t for t in threads if isinstance(t, StatusReader)]
    ledger.status_replies = sum(t.replies for t in readers)
    ledger.status_failures = sum(t.failures for t in readers)
    return ledger, faults


def read_quarantine_file(server):
    with open(os.path.join(server.dir.name, "data", FILE_NAME), "rb") as f:
        return json.loads(f.read())


def unusable_lines(server):
    return [line for line in server.lines if " ERROR " in line and any(m in line for m in UNUSABLE_MARKS)]


def status_records(server):
    conn = server.connect()
    conn.sock.settimeout(60 * harness.TIME_SCALE)
    try:
        result = conn.call(request("defense.status"))["result"]
    finally:
        conn.close()
    return {r["source"]: (r["reason"], r["threat_id"]) for r in result["quarantined"]}, result["quarantined_count"]


def file_records(records):
    return {source: (r["reason"], r["threat_id"]) for source, r in records.items()}


def unix_call(server, method, params):
    conn = server.connect()
    conn.sock.settimeout(60 * harness.TIME_SCALE)
    try:
        return conn.call(request(method, params=params))
    finally:
        conn.close()


def refused_over_tcp(server, port, address):
    """Whether a TCP call from `address` is refused as quarantined."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(10 * harness.TIME_SCALE)
        s.bind((address, 0))
        s.connect((address, port))
        conn = harness.Conn(s)
        reply = conn.call(request("auth.peer_info"))
    return reply.get("error", {}).get("code") == -32001 and "is quarantined" in reply["error"]["message"]


@unittest.skipIf(sanitized(), "a sanitizer's shadow memory makes an address-space limit meaningless")
class QuarantinePressureTest(unittest.TestCase):
    def start(self):
        self.port = free_port()
        server = Server(dual_stack_args(self.port))
        self.addCleanup(server.close)
        return server

    def check_acknowledged_on_disk(self, server, ledger):
        on_disk = read_quarantine_file(server)
        missing = [s for s, q in ledger.acknowledged.items() if q and s not in on_disk]
        present = [s for s, q in ledger.acknowledged.items() if not q and s in on_disk]
        self.assertEqual((len(missing), len(present)), (0, 0),
                         f"{len(missing)} acknowledged quarantines missing, {len(present)} acknowledged releases "
                         "still on disk")

    def check_after_final_write(self, server, ledger):
        reply = unix_call(server, "defense.quarantine", {"source": "192.0.2.250", "reason": "after the squeeze"})
        self.assertEqual(reply.get("result"), {"source": "192.0.2.250", "status": "quarantined"}, reply)
        on_disk = read_quarantine_file(server)
        self.assertIn("192.0.2.250", on_disk)
        wrong = [s for s, present in ledger.expected.items() if present is not None and (s in on_disk) != present]
        self.assertEqual(wrong[:3], [], f"{len(wrong)} sources whose presence on disk does not follow their answer")
        listed, count = status_records(server)
        self.assertEqual(count, len(on_disk))
        self.assertTrue(listed == file_records(on_disk), "defense.status differs from quarantine.json")
        address = remote_address()
        reply = unix_call(server, "defense.quarantine", {"source": address, "reason": "refuse its calls"})
        self.assertIn("result", reply, reply)
        self.assertTrue(refused_over_tcp(server, self.port, address), f"a TCP call from {address} was served")

    def check_answers(self, ledger, faults):
        print(f"\n{self.id().split('.')[-1]}: {summary(ledger)}", file=sys.stderr, flush=True)
        self.assertEqual(faults, [])
        self.assertGreater(ledger.answered, CALLERS)
        wrong_code = {k: v for k, v in ledger.errors.items() if k[0] != -32603}
        self.assertEqual(wrong_code, {}, "failures answered otherwise than -32603")
        unusable = {k: v for k, v in ledger.errors.items() if "unusable" in k[1]}
        self.assertEqual(unusable, {}, "the map became unusable")

    def test_the_squeeze_leaves_the_store_whole_and_usable(self):
        server = self.start()
        limit_address_space(server.proc.pid, MARGIN_MIB)
        ledger, faults = squeeze(server, SQUEEZE_SECONDS)
        self.assertIsNone(server.proc.poll(), "the server ended")
        self.assertEqual(unusable_lines(server), [])
        self.check_answers(ledger, faults)
        self.check_acknowledged_on_disk(server, ledger)
        self.check_after_final_write(server, ledger)
        self.assertEqual(unusable_lines(server), [])

    def test_changes_that_find_no_memory_fail_alone(self):
        server = self.start()
        limit_address_space(server.proc.pid, TIGHT_MARGIN_MIB)
        # Records of control characters (six bytes each once escaped) fill the
        # file at once, and status replies as large as it beside them.
        ledger, faults = squeeze(server, SQUEEZE_SECONDS, fill="\x01", status_readers=2)
        self.assertIsNone(server.proc.poll(), "the server ended")
        self.check_answers(ledger, faults)
        self.check_acknowledged_on_disk(server, ledger)
        lift_address_space_limit(server.proc.pid)
        self.check_after_final_write(server, ledger)
        self.assertEqual(unusable_lines(server), [])


if __name__ == "__main__":
    harness.main()
