#!/usr/bin/env python3
"""End-to-end tests of the largest replies, the quarantine map's listing
(defense.status, and threat.report, which embeds it): written from the map's
records into the reply's text as it grows, a listing the message budget
affords is delivered whole, byte for byte as the JSON writer writes it, alone
and in a batch; one it cannot afford closes its connection with the budget's
WARN, while other callers are answered; and so does a reply whose values the
budget cannot keep, before any of it is written."""
import json
import os
import re
import socket
import tempfile
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Server, request

MiB = 1024 * 1024
RECORDS = 2048
# Each control character is written as \u0001: some 12 KiB a record, 25 MB
# for the listing.
REASON = "\x01" * 2048 + "é\"\\/\x7f"
REFUSED_AT = r"WARN corvelin::ipc::server: Message from UDS would pass the message budget of {} bytes — closing connection"


def records():
    return {f"s-{i:05d}": {"source": f"s-{i:05d}", "reason": REASON, "threat_id": f"t-{i}",
                           "started_at": {"secs_since_epoch": 1700000000, "nanos_since_epoch": 0}}
            for i in range(RECORDS)}


def status_text():
    """The listing as the JSON writer writes a value: keys sorted, compact,
    control characters as \\u00xx, the rest of UTF-8 as it is."""
    listed = [{"reason": r["reason"], "source": r["source"], "threat_id": r["threat_id"]}
              for _, r in sorted(records().items())]
    status = {"auto_response": True, "enabled": True, "quarantined": listed, "quarantined_count": len(listed)}
    return json.dumps(status, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def read_line(sock):
    """One reply line, or None when the server closes first."""
    got = bytearray()
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return None
        got += chunk
        if got.endswith(b"\n"):
            return bytes(got[:-1])


class StatusReplyBudgetTest(unittest.TestCase):
    def start(self, budget):
        data = tempfile.TemporaryDirectory(prefix="corvelin-e2e-data-")
        self.addCleanup(data.cleanup)
        with open(os.path.join(data.name, "quarantine.json"), "w") as f:
            json.dump(records(), f)
        env = {"CORVELIN_DATA_DIR": data.name}
        if budget:
            env["CORVELIN_MESSAGE_BUDGET"] = str(budget)
        server = Server(env=env)
        self.addCleanup(server.close)
        return server

    def connect(self, server):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(server.socket)
        s.settimeout(30 * harness.TIME_SCALE)
        s.sendall(SIGNALLED)
        self.addCleanup(s.close)
        return s

    def test_a_listing_the_budget_affords_is_delivered_whole_alone_and_in_a_batch(self):
        server = self.start(None)
        s = self.connect(server)
        line = json.dumps(request("defense.status", 1)).encode()
        expected = b'{"jsonrpc":"2.0","result":' + status_text() + b',"id":1}'
        self.assertGreater(len(expected), 24 * MiB)
        s.sendall(line + b"\n")
        self.assertEqual(read_line(s), expected)
        s.sendall(b"[" + line + b"]\n")
        self.assertEqual(read_line(s), b"[" + expected + b"]")
        s.sendall(json.dumps(request("threat.report", 2)).encode() + b"\n")
        report = json.loads(read_line(s))["result"]
        self.assertEqual(json.dumps(report["defense"], separators=(",", ":"), sort_keys=True,
                                    ensure_ascii=False).encode(), status_text())
        self.assertEqual(sorted(report), ["defense", "metrics", "threat_count", "threats"])

    def test_a_listing_past_the_budget_closes_its_connection_and_others_are_answered(self):
        budget = 16 * MiB
        server = self.start(budget)
        other = self.connect(server)
        for method in ("defense.status", "threat.report"):
            with self.subTest(method=method):
                s = self.connect(server)
                s.sendall(json.dumps(request(method, 1)).encode() + b"\n")
                self.assertIsNone(read_line(s))
                other.sendall(json.dumps(request("health.liveness", 7)).encode() + b"\n")
                self.assertEqual(json.loads(read_line(other)),
                                 {"jsonrpc": "2.0", "result": {"status": "alive"}, "id": 7})
        server.wait_for(re.escape(REFUSED_AT.format(budget)))

    def test_a_reply_whose_values_pass_the_budget_closes_its_connection_at_once(self):
        # The reply echoes a text of 7 MiB: the line, the reply's value and its
        # text together pass 16 MiB, so the reply is refused before any of it
        # is written, and the connection closes rather than wait for a reply
        # that never comes.
        budget = 16 * MiB
        server = self.start(budget)
        s = self.connect(server)
        params = {"topic": "t", "key": "k", "origin_gate": "g" * (7 * MiB)}
        s.sendall(json.dumps(request("metadata.analyze", 1, params=params)).encode() + b"\n")
        self.assertIsNone(read_line(s))
        server.wait_for(re.escape(REFUSED_AT.format(budget)))
        other = self.connect(server)
        other.sendall(json.dumps(request("metadata.analyze", 2, params={**params, "origin_gate": "g"})).encode()
                      + b"\n")
        self.assertIn("result", json.loads(read_line(other)))


if __name__ == "__main__":
    harness.main()
