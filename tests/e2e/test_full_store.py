#!/usr/bin/env python3
"""End-to-end test of a quarantine store at its maximum size as written: with
records whose every byte is a control character (six bytes each in the
file), new sources are refused once the file would pass its maximum, while
the map is far from its count; re-quarantining a source with the same fields
is made and written, its record started anew, whatever its start time's
digits; several `defense.status` at once are answered whole; a release makes
room again."""
import json
import os
import threading
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Server, request

MiB = 1024 * 1024
MAX_FILE_BYTES = 16 * MiB
FULL = {"code": -32603, "message": f"defense error: quarantine file is full ({MAX_FILE_BYTES} bytes)"}


def record(i):
    """A maximal record of control characters, its source starting with i."""
    tag = f"{i}:"
    return {"source": tag + "\x01" * (1024 - len(tag)), "reason": "\x02" * 4096, "threat_id": "\x03" * 1024}


def member_text(rec):
    entry = {"source": rec["source"], "started_at": {"secs_since_epoch": 1797336000, "nanos_since_epoch": 0},
             "reason": rec["reason"], "threat_id": rec["threat_id"]}
    return json.dumps({rec["source"]: entry}, indent=2)[2:-2]


class FullStoreTest(unittest.TestCase):
    PREWRITTEN = 360  # about 15 MiB of file: the calls fill the rest

    def setUp(self):
        def prepare(server):
            data = os.path.join(server.dir.name, "data")
            os.makedirs(data)
            with open(os.path.join(data, "quarantine.json"), "w") as out:
                out.write("{\n" + ",\n".join(member_text(record(i)) for i in range(self.PREWRITTEN)) + "\n}")

        self.server = Server(prepare=prepare)
        self.addCleanup(self.server.close)
        self.file = os.path.join(self.server.dir.name, "data", "quarantine.json")
        self.conn = self.connect()

    def connect(self):
        conn = self.server.connect()
        conn.sock.settimeout(60 * harness.TIME_SCALE)
        conn.send(SIGNALLED)
        self.addCleanup(conn.close)
        return conn

    def on_disk(self):
        with open(self.file) as f:
            return json.load(f)

    def test_the_store_refuses_what_would_pass_its_size_and_lists_itself_whole(self):
        taken = self.PREWRITTEN
        while True:
            reply = self.conn.call(request("defense.quarantine", params=record(taken)))
            if "error" in reply:
                self.assertEqual(reply["error"], FULL)
                break
            taken += 1
            self.assertLessEqual(os.path.getsize(self.file), MAX_FILE_BYTES, "a change took the file past its maximum")
        size = os.path.getsize(self.file)
        self.assertLessEqual(size, MAX_FILE_BYTES)
        self.assertGreater(size, MAX_FILE_BYTES - 64 * 1024)  # one more record would not fit
        self.assertEqual(len(self.on_disk()), taken)
        self.assertNotIn(record(taken)["source"], self.on_disk())
        self.server.wait_for(r"WARN \S+: Quarantine change refused: quarantine file is full \(16777216 bytes\)")

        # The same fields again are a change: written, the record started
        # now (its nanoseconds mostly take more digits than the prewritten
        # 0), and the file still within its maximum.
        before = os.stat(self.file)
        again = self.conn.call(request("defense.quarantine", params=record(0)))
        self.assertEqual(again.get("result"), {"source": record(0)["source"], "status": "quarantined"})
        self.assertNotEqual(os.stat(self.file).st_ino, before.st_ino, "the file was not rewritten")
        self.assertNotEqual(self.on_disk()[record(0)["source"]]["started_at"],
                            {"secs_since_epoch": 1797336000, "nanos_since_epoch": 0})
        self.assertLessEqual(os.path.getsize(self.file), MAX_FILE_BYTES)

        # Every listing is whole, several at once.
        conns = [self.connect() for _ in range(4)]
        replies = [None] * len(conns)

        def status(i):
            replies[i] = conns[i].call(request("defense.status", i))

        threads = [threading.Thread(target=status, args=(i,)) for i in range(len(conns))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sources = sorted(self.on_disk())
        for reply in replies:
            result = reply["result"]
            self.assertEqual(result["quarantined_count"], taken)
            self.assertEqual([entry["source"] for entry in result["quarantined"]], sources)

        # A release makes room for a new source.
        released = self.conn.call(request("defense.release", params={"source": record(1)["source"]}))
        self.assertEqual(released["result"]["released"], True)
        self.assertIn("result", self.conn.call(request("defense.quarantine", params=record(taken))))
        self.assertEqual(len(self.on_disk()), taken)
        self.assertIn(record(taken)["source"], self.on_disk())


if __name__ == "__main__":
    harness.main()
