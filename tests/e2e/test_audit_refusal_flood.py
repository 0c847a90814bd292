#!/usr/bin/env python3
"""End-to-end test of the bound on refusal audit entries from many remote
addresses together: 600 addresses of this machine's loopback range, each a
remote caller of a dual-stack listener (seen as ::ffff:127.x.y.z), send 150
calls an enforcing gate refuses. All of them together write at most the
total allowance of refusal entries a second, the rest are counted in a few
RefusalsHeld entries, and a DefenseAction made just before the flood can
still be read through security.audit_log."""
import collections
import json
import re
import socket
import struct
import time
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Conn, Server, free_port, request

SOURCES = 600
CALLS = 150
ROUNDS, ROUND_GAP = 3, 0.7  # the calls of each source are sent in 3 rounds, 0.7 s apart
TOTAL_RATE = 500  # CORVELIN_AUDIT_REFUSAL_TOTAL_RATE's default
PER_SOURCE_RATE = 100  # CORVELIN_AUDIT_REFUSAL_RATE's default
# Room for every entry of a flood of several seconds, so that all of them
# can be read back and added up; the default keeps about two seconds' worth.
CAPACITY = 8192
PROTECTED = "security.nonexistent"
REFUSAL = {"code": -32001, "message": f"permission denied: method '{PROTECTED}' requires a capability token"}


def source_address(i):
    """The i-th caller's own address, in 127.0.0.0/8 but never 127.0.0.1."""
    return f"127.42.{i // 250}.{i % 250 + 1}"


def audit_entries(unix, since_seq):
    """Every entry with a larger sequence number, paged 1,000 at a time."""
    entries = []
    while True:
        page = unix.call(request("security.audit_log", params={"since_seq": since_seq, "limit": 1000}))["result"]
        entries += page["events"]
        if not page["events"]:
            return entries
        since_seq = page["events"][-1]["seq"]


def busiest(stamps, width):
    """The most of the sorted `stamps` that fall within `width` seconds."""
    most, first = 0, 0
    for last, stamp in enumerate(stamps):
        while stamp - stamps[first] >= width:
            first += 1
        most = max(most, last - first + 1)
    return most


def kind(entry):
    [(name, fields)] = entry["kind"].items()
    return name, fields


class RefusalFloodTest(unittest.TestCase):
    def test_many_addresses_write_at_most_the_total_allowance_a_second(self):
        port = free_port()
        server = Server(["--bind-mode", "fallback", "--bind", "::", "--port", str(port)],
                        env={"CORVELIN_AUTH_MODE": "strict", "CORVELIN_AUDIT_LOG_CAPACITY": str(CAPACITY)})
        self.addCleanup(server.close)
        unix = server.connect()
        self.addCleanup(unix.close)
        unix.send(SIGNALLED)
        reply = unix.call(request("defense.quarantine", params={"source": "192.0.2.61", "reason": "before the flood"}))
        self.assertEqual(reply["result"], {"source": "192.0.2.61", "status": "quarantined"})
        [defense] = [e for e in audit_entries(unix, 0) if kind(e)[0] == "DefenseAction"]
        self.assertEqual(kind(defense)[1], {"action": "Quarantine(192.0.2.61)", "threat_id": "manual"})

        callers = []
        self.addCleanup(lambda: [c.close() for c in callers])
        for i in range(SOURCES):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            # Closed with a reset, so that 600 ports are not left waiting;
            # and their ports do not keep a listener that other tests start
            # meanwhile on a wildcard address from binding the same port.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.settimeout(10 * harness.TIME_SCALE)
            callers.append(Conn(sock))
            sock.bind((source_address(i), 0))
            sock.connect(("127.0.0.1", port))
        for caller in callers:
            caller.send(SIGNALLED)
        # In rounds some way apart, so that the flood outlasts a second and
        # the allowance is seen to renew.
        per_round = CALLS // ROUNDS
        started = time.monotonic()
        for r in range(ROUNDS):
            if r:
                time.sleep(ROUND_GAP)
            ids = range(r * per_round, (r + 1) * per_round)
            burst = b"".join(f'{{"jsonrpc":"2.0","method":"{PROTECTED}","id":{n}}}\n'.encode() for n in ids)
            for caller in callers:
                caller.send(burst)
            for caller in callers:
                for n in ids:
                    self.assertEqual(json.loads(caller.line()), {"jsonrpc": "2.0", "error": REFUSAL, "id": n})
        flood = time.monotonic() - started
        # The last second's counts come out with the next read of the log,
        # once that second is over.
        time.sleep(1.1)
        after = audit_entries(unix, 0)

        refused = [e for e in after if kind(e)[0] == "GateRejection"]
        held = [kind(e)[1] for e in after if kind(e)[0] == "RefusalsHeld"]
        others = collections.Counter(kind(e)[0] for e in after if kind(e)[0] not in ("GateRejection", "RefusalsHeld"))
        stamps = sorted(e["timestamp"]["secs_since_epoch"] + e["timestamp"]["nanos_since_epoch"] / 1e9
                        for e in refused)
        per_second = collections.Counter(int(t) for t in stamps)
        print(f"\n{SOURCES} sources x {CALLS} refused calls answered in {flood:.2f} s; "
              f"{len(refused)} refusal entries over {stamps[-1] - stamps[0]:.2f} s of timestamps, "
              f"per second of the wall clock {sorted(per_second.values(), reverse=True)}, "
              f"at most {busiest(stamps, 1.0)} in any one second; "
              f"{len(held)} RefusalsHeld entries counting {sum(h['held'] for h in held)}; "
              f"other entries {dict(others)}")

        # The DefenseAction made before the flood is still there.
        self.assertTrue(defense in after, f"DefenseAction (seq {defense['seq']}) pushed out: the oldest entry kept "
                                          f"is seq {after[0]['seq']}")
        # Nothing was lost: every refused call is written or counted.
        self.assertEqual(len(refused) + sum(h["held"] for h in held), SOURCES * CALLS)
        self.assertTrue(all(re.fullmatch(r"127\.42\.\d+\.\d+|\*", h["source"]) for h in held))
        # The allowance holds in any second of the server's monotonic clock,
        # which it reads just before it stamps an entry with the wall clock:
        # 0.9 s leaves room for a writer delayed between the two readings.
        self.assertLessEqual(busiest(stamps, 0.9), TOTAL_RATE)
        # Summaries come out per second of the clock, over the whole flood:
        # one per source that wrote its own allowance in that second (at most
        # TOTAL_RATE / PER_SOURCE_RATE of them) and the shared "*" bucket.
        self.assertLessEqual(len(held), (TOTAL_RATE // PER_SOURCE_RATE + 1) * (int(flood) + 2))
        self.assertLess(flood, 60 * harness.TIME_SCALE)


if __name__ == "__main__":
    harness.main()
