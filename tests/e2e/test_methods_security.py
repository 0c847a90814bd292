#!/usr/bin/env python3
"""End-to-end test of the security methods on the running server's Unix
socket: a scan counted in the metrics, a detection pass whose threats appear
in the audit log one entry each and in order, and the audit log read page by
page."""
import json
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Server, request


class SecurityMethodsTest(unittest.TestCase):
    def setUp(self):
        # The lineage id makes every pass report an unconfirmed lineage (no
        # lineage provider is reachable); the thresholds keep a busy host quiet.
        self.server = Server(env={"CORVELIN_LINEAGE_ID": "alpha", "CORVELIN_AUTH_MODE": "enforced",
                                  "CORVELIN_DOS_LOAD_THRESHOLD": "1.0",
                                  "CORVELIN_SPAWN_RATE_THRESHOLD": "1000000000"})
        self.addCleanup(self.server.close)
        self.conn = self.server.connect()
        self.addCleanup(self.conn.close)
        self.conn.send(SIGNALLED)
        self.next_id = 0

    def raw(self, method, params=None):
        self.next_id += 1
        extra = {} if params is None else {"params": params}
        self.conn.send(json.dumps(request(method, self.next_id, **extra)).encode() + b"\n")
        line = self.conn.line()
        reply = json.loads(line)
        self.assertEqual(reply.get("id"), self.next_id)
        self.assertIn("result", reply, reply)
        return line, reply["result"]

    def result(self, method, params=None):
        return self.raw(method, params)[1]

    def test_scan_detect_metrics_and_audit_paging(self):
        scan = self.result("security.scan")
        self.assertEqual(sorted(scan), ["nodes", "scan_time", "scope", "topology"])
        self.assertEqual(len(scan["nodes"]), 1)
        metrics = self.result("security.metrics")
        self.assertEqual(metrics["scanning"], {"performed": 1})
        self.assertNotIn("http", metrics)

        before = self.result("security.audit_log", {"limit": 0})
        self.assertEqual((before["count"], before["events"]), (0, []))
        start_seq = before["latest_seq"]
        self.assertGreaterEqual(start_seq, 1)  # the start-up's lifecycle entry

        threats = self.result("security.detect")
        self.assertGreaterEqual(len(threats), 1)
        self.assertEqual(threats[0]["threat_type"], {"UnknownLineage": {"lineage": None, "peer_id": "alpha"}})
        self.assertEqual((threats[0]["severity"], threats[0]["source"]), ("Medium", "verifier-unavailable"))
        self.assertEqual(self.result("security.metrics")["threats"]["detected"], len(threats))

        # Page through everything after the start, one entry at a time:
        # since_seq is exclusive, so each page starts after the last seq seen.
        seen, cursor = [], start_seq
        while True:
            line, page = self.raw("security.audit_log", {"since_seq": cursor, "limit": 1})
            self.assertRegex(line.decode(), r'^\{"jsonrpc":"2.0","result":\{"count":\d,"events":\[.*\],"latest_seq":\d+\},')
            self.assertEqual(page["count"], len(page["events"]))
            self.assertEqual(page["latest_seq"], start_seq + len(threats))
            if not page["events"]:
                break
            seen.extend(page["events"])
            cursor = page["events"][-1]["seq"]
        self.assertEqual([e["seq"] for e in seen], list(range(start_seq + 1, start_seq + 1 + len(threats))))
        for entry, threat in zip(seen, threats):
            self.assertEqual((entry["source"], entry["severity"]), ("ThreatDetection", "Warn"))
            self.assertEqual(sorted(entry["timestamp"]), ["nanos_since_epoch", "secs_since_epoch"])
            fields = entry["kind"]["ThreatDetected"]
            self.assertEqual((fields["threat_id"], fields["severity"], fields["source"]),
                             (threat["id"], threat["severity"], threat["source"]))
            kind = next(iter(threat["threat_type"]))
            self.assertTrue(fields["threat_type"].startswith(kind + " { "), fields)
        self.assertEqual(seen[0]["kind"]["ThreatDetected"]["threat_type"],
                         'UnknownLineage { peer_id: "alpha", lineage: None }')

        # The whole log in one page: the lifecycle entry first, then the threats.
        everything = self.result("security.audit_log")
        self.assertEqual(everything["count"], start_seq + len(threats))
        self.assertEqual(everything["events"][start_seq:], seen)


if __name__ == "__main__":
    harness.main()
