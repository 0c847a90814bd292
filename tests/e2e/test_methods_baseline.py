#!/usr/bin/env python3
"""End-to-end test of the baseline methods and source screening on the
running server: the synthetic seed as seen by baseline.query, feeding and
scoring observations, emptying the baseline, and security.advisory screening
HTTP activity against it and blocking a source from the quarantine file."""
import json
import math
import os
import tempfile
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Server, request

TS = {"secs_since_epoch": 1700000000, "nanos_since_epoch": 0}
NOT_ESTABLISHED = {"established": False, "message": "baseline not yet established (< 10 observations)"}
BEHAVIORAL = "corvelin_core::threats::behavioral"


def observation(rate, ports=(9750,), http=None):
    obs = {"connection_rate": rate, "traffic_volume": 2048, "ports_accessed": list(ports), "timestamp": TS}
    if http is not None:
        obs["http"] = http
    return obs


def http(request_rate, paths, error_4xx):
    return {"request_rate": request_rate, "error_rate_4xx": error_4xx, "error_rate_5xx": 0.0,
            "path_diversity": paths, "avg_payload_bytes": 512, "method_diversity": 2}


class BaselineScenarioTest(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory(prefix="corvelin-e2e-data-")
        record = {"source": "10.0.0.5", "started_at": TS, "reason": "manual", "threat_id": "t-quarantined"}
        with open(os.path.join(self.data.name, "quarantine.json"), "w") as f:
            json.dump({"10.0.0.5": record}, f, indent=2)
        self.server = Server(env={"CORVELIN_DATA_DIR": self.data.name})
        self.conn = self.server.connect()
        self.conn.send(SIGNALLED)
        self.next_id = 0

    def tearDown(self):
        self.conn.close()
        self.server.close()
        self.data.cleanup()

    def call(self, method, params=None):
        self.next_id += 1
        extra = {} if params is None else {"params": params}
        reply = self.conn.call(request(method, self.next_id, **extra))
        self.assertEqual(reply["id"], self.next_id)
        return reply

    def result(self, method, params=None):
        reply = self.call(method, params)
        self.assertIn("result", reply, reply)
        return reply["result"]

    def established_lines(self):
        return [m for m in self.server.messages((BEHAVIORAL,)) if m.startswith("Baseline established with ")]

    def test_feed_query_score_reset_and_screen(self):
        # The synthetic seed: twelve entries without HTTP data.
        seed = self.result("baseline.query")
        self.assertEqual((seed["observation_count"], seed["threshold"]), (12, 2.5))
        self.assertAlmostEqual(seed["port_diversity"]["mean"], 4 / 3, places=12)
        self.assertAlmostEqual(seed["port_diversity"]["std_dev"], math.sqrt(2 / 9), places=12)
        self.assertNotIn("http_request_rate", seed)
        self.assertEqual(self.established_lines(), ["Baseline established with 12 observations"])

        # Feeding and scoring.
        self.assertEqual(self.result("baseline.observe", observation(3.3)), {"status": "ok"})
        bad = observation(3.3)
        del bad["timestamp"]
        for method in ("baseline.observe", "baseline.anomaly"):
            self.assertEqual(self.call(method, bad)["error"],
                             {"code": -32602, "message": "invalid observation: missing field `timestamp`"})
            self.assertEqual(self.call(method)["error"], {"code": -32602, "message": "params required"})
        scored = self.result("baseline.anomaly", observation(50.0))
        self.assertEqual(scored["anomaly_count"], 1)
        self.assertTrue(scored["anomalies"][0]["behavior"].startswith("Unusual connection rate: 50.00/s"))
        self.assertEqual(self.result("baseline.query")["observation_count"], 13)

        # Emptied without a new seed, then re-seeded.
        self.assertEqual(self.result("baseline.reset", {"reseed": False}), {"reseeded": False, "status": "reset"})
        self.assertEqual(self.result("baseline.query"), NOT_ESTABLISHED)
        self.assertEqual(self.result("baseline.reset", {"reseed": "no"}), {"reseeded": True, "status": "reset"})
        self.assertEqual(self.result("baseline.query")["observation_count"], 12)
        self.server.wait_for(r"Baseline established with ", count=2)
        self.assertEqual(len(self.established_lines()), 2)

        # An HTTP baseline: 10/12 req/s, 4/6 paths, 1/3 % 4xx.
        self.result("baseline.reset", {"reseed": False})
        for i in range(12):
            odd = i % 2 == 1
            self.result("baseline.observe", observation(2.0, (80,), http(12.0 if odd else 10.0, 6 if odd else 4,
                                                                          0.03 if odd else 0.01)))
        stats = self.result("baseline.query")
        self.assertEqual(stats["http_request_rate"], {"mean": 11.0, "std_dev": 1.0})

        allow = {"reason": "no threats detected for source", "source": "203.0.113.9", "threat_ids": [],
                 "verdict": "allow"}
        self.assertEqual(self.result("security.advisory", {"source": "203.0.113.9"}), allow)
        self.assertEqual(self.result("security.advisory", {"source": "203.0.113.9", "http": http(11.0, 5, 0.02)}),
                         allow)
        warn = self.result("security.advisory", {"source": "203.0.113.9", "http": http(20.0, 9, 0.02)})
        self.assertEqual((warn["verdict"], warn["reason"]), ("warn", "2 HTTP anomalies detected for source"))
        self.assertEqual([a["behavior"] for a in warn["anomalies"]],
                         ["Unusual HTTP request rate: 20.0/s (baseline: 11.0\u00b11.0)",
                          "Unusual HTTP path diversity: 9 paths (baseline: 5.0\u00b11.0)"])
        one = self.result("security.advisory", {"source": "203.0.113.9", "http": http(11.0, 5, 0.5)})
        self.assertEqual(one["reason"], "1 HTTP anomaly detected for source")

        # The quarantine file's source is blocked, whatever its HTTP data.
        self.assertEqual(self.result("security.advisory", {"source": "10.0.0.5", "http": "junk"}),
                         {"reason": "source is quarantined", "source": "10.0.0.5", "threat_ids": ["t-quarantined"],
                          "verdict": "block"})
        self.assertEqual(self.call("security.advisory", {"source": 42})["error"],
                         {"code": -32602, "message": "missing required field: source"})
        self.assertEqual(self.result("security.advisory", {"source": "s" * 1024})["verdict"], "allow")
        self.assertEqual(self.call("security.advisory", {"source": "s" * 1025})["error"],
                         {"code": -32602, "message": "source is longer than 1024 bytes"})


if __name__ == "__main__":
    harness.main()
