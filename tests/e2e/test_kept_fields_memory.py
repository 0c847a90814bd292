#!/usr/bin/env python3
"""End-to-end test of what a caller can make the server keep beyond a call:
threat ids in audit entries, quarantine reasons and threat ids in the map and
its file, port lists in the baseline window, method names in the gate's audit
entries. Requests whose kept fields pass their maxima are refused (-32602, or
-32601 for a method name) and leave nothing behind: the server does not grow
by what they carried, quarantine.json stays small, the audit trail holds no
large text; and a small quarantine afterwards is answered and persisted."""
import json
import os
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Server, memory_kib, request

MiB = 1024 * 1024
# The earlier server kept some 110 MiB of what these requests carry.
RESPONDS = 24
QUARANTINES = 8
OBSERVES = 3
METHOD_NAMES = 8
# More under a sanitizer: its shadow memory and caches.
GROWTH_KIB = (32 if harness.TIME_SCALE == 1 else 128) * 1024


def threat(id_):
    return {"id": id_, "threat_type": {"IntrusionAttempt": {"attack_type": "scan", "signature": "syn"}},
            "severity": "Low", "source": "198.51.100.7", "target": "local",
            "detected_at": [1797336000, 0], "description": "probe", "confidence": 0.2}


class KeptFieldsMemoryTest(unittest.TestCase):
    def setUp(self):
        # Large blocks go back to the system when freed, so that what is
        # measured is what the server keeps, not what the allocator caches.
        self.server = Server(env={"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072",
                                  "ASAN_OPTIONS": harness.asan_options()})
        self.addCleanup(self.server.close)
        self.conn = self.server.connect()
        self.addCleanup(self.conn.close)
        self.conn.send(SIGNALLED)
        self.assertEqual(self.conn.call(request("health.liveness"))["result"]["status"], "alive")
        self.file = os.path.join(self.server.dir.name, "data", "quarantine.json")

    def refused(self, doc, code, message):
        reply = self.conn.call(doc)
        self.assertEqual(reply.get("error"), {"code": code, "message": message}, str(reply)[:300])

    def test_oversized_kept_fields_are_refused_and_nothing_of_them_is_kept(self):
        before = memory_kib(self.server.proc.pid, "VmRSS")
        for i in range(RESPONDS):
            self.refused(request("security.respond", params=threat(f"{i}".ljust(2 * MiB, "x"))),
                         -32602, "invalid threat: id is longer than 1024 bytes")
        for i in range(QUARANTINES):
            params = {"source": f"198.51.100.{i + 1}", "reason": "r" * (2 * MiB), "threat_id": "t"}
            self.refused(request("defense.quarantine", params=params), -32602, "reason is longer than 4096 bytes")
        ports = {"connection_rate": 1, "traffic_volume": 1, "ports_accessed": [1] * (1 << 20),
                 "timestamp": [1797336000, 0]}
        observe = json.dumps(request("baseline.observe", params=ports), separators=(",", ":")).encode() + b"\n"
        for _ in range(OBSERVES):
            self.conn.send(observe)
            self.assertEqual(json.loads(self.conn.line())["error"]["message"],
                             "invalid observation: ports_accessed has more than 65536 entries")
        for i in range(METHOD_NAMES):
            # Protected and unknown: permissive mode audits such a call before it is answered.
            self.refused(request("m" * MiB + str(i)), -32601, "method is longer than 256 bytes")
        grown = memory_kib(self.server.proc.pid, "VmRSS") - before
        print(f"grown by {grown} KiB after the refused requests")
        self.assertLess(grown, GROWTH_KIB)
        self.assertFalse(os.path.exists(self.file))

        # The audit trail holds nothing large: the gate's entries name the
        # methods called, and no entry holds a refused request's text.
        events = self.conn.call(request("security.audit_log", params={"limit": 1000}))["result"]["events"]
        self.assertGreater(len(events), RESPONDS)
        self.assertLess(max(len(json.dumps(e)) for e in events), 1024)
        self.assertFalse([e for e in events if "DefenseAction" in e["kind"] or "m" * 300 in json.dumps(e)])

        # A small quarantine afterwards is answered and on disk.
        reply = self.conn.call(request("defense.quarantine", params={"source": "203.0.113.5", "reason": "scan",
                                                                     "threat_id": "t-1"}))
        self.assertEqual(reply.get("result"), {"source": "203.0.113.5", "status": "quarantined"}, reply)
        with open(self.file) as f:
            on_disk = json.load(f)
        self.assertEqual(list(on_disk), ["203.0.113.5"])
        self.assertEqual((on_disk["203.0.113.5"]["reason"], on_disk["203.0.113.5"]["threat_id"]), ("scan", "t-1"))


if __name__ == "__main__":
    harness.main()
