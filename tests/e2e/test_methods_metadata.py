#!/usr/bin/env python3
"""End-to-end test of metadata.analyze on the running server: a gossip entry
is allowed, warned about, or blocked when its origin gate is a source that
the quarantine file loaded at start names; refused params get -32602."""
import json
import os
import tempfile
import time
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Server, request

QUARANTINED_GATE = "gate-q"


def write_quarantine_file(data_dir, target):
    record = {"source": target, "started_at": {"secs_since_epoch": int(time.time()), "nanos_since_epoch": 0},
              "reason": "e2e", "threat_id": "t-e2e"}
    with open(os.path.join(data_dir, "quarantine.json"), "w") as f:
        json.dump({target: record}, f, indent=2)


class MetadataAnalyzeTest(unittest.TestCase):
    def test_allow_warn_block_and_refusal(self):
        with tempfile.TemporaryDirectory(prefix="corvelin-e2e-data-") as data_dir:
            write_quarantine_file(data_dir, QUARANTINED_GATE)
            server = Server(env={"CORVELIN_DATA_DIR": data_dir})
            try:
                conn = server.connect()
                conn.send(SIGNALLED)
                entry = {"topic": "tower", "key": "peers/gate-a", "payload": {"n": [1, 2]}, "origin_gate": "gate-a",
                         "ttl": 4, "version": 2, "created_at_epoch": int(time.time()),
                         "expires_at_epoch": int(time.time()) + 3600}

                allowed = conn.call(request("metadata.analyze", 1, params=entry))
                self.assertEqual(allowed["id"], 1)
                result = allowed["result"]
                self.assertEqual((result["verdict"], result["reason"], result["origin_gate"]),
                                 ("allow", "all checks passed", "gate-a"))
                self.assertEqual([c["check"] for c in result["checks"]],
                                 ["topic_valid", "key_format", "origin_identity", "ttl_valid", "payload_size",
                                  "freshness", "lifetime", "quarantine"])
                self.assertTrue(all(c == {"check": c["check"], "passed": True} for c in result["checks"]))

                warned = conn.call(request("metadata.analyze", 2, params={**entry, "topic": "weather", "ttl": 0}))
                self.assertEqual((warned["result"]["verdict"], warned["result"]["reason"]),
                                 ("warn", "unknown topic: weather; TTL is zero (expired)"))

                # The array form, with the origin gate the file quarantined.
                blocked = conn.call(request("metadata.analyze", 3,
                                            params=["tower", "k", None, QUARANTINED_GATE, 4]))
                self.assertEqual((blocked["result"]["verdict"], blocked["result"]["reason"]),
                                 ("block", f"origin gate '{QUARANTINED_GATE}' is quarantined"))
                self.assertEqual(blocked["result"]["checks"][7],
                                 {"check": "quarantine", "detail": f"origin gate '{QUARANTINED_GATE}' is quarantined",
                                  "passed": False})

                refused = conn.call(request("metadata.analyze", 4, params={**entry, "ttl": 256}))
                self.assertEqual(refused, {"jsonrpc": "2.0", "error": {
                    "code": -32602, "message": "invalid gossip entry: invalid value: integer `256`, expected u8"},
                    "id": 4})
                self.assertEqual(conn.call(request("metadata.analyze", 5))["error"],
                                 {"code": -32602, "message": "params required"})
                conn.close()
                rc, _ = server.stop()
                self.assertEqual(rc, 0)
                # Screening leaves the quarantine map, and so the file, as it was.
                with open(os.path.join(data_dir, "quarantine.json")) as f:
                    self.assertEqual(list(json.load(f)), [QUARANTINED_GATE])
            finally:
                server.close()


if __name__ == "__main__":
    harness.main()
