#!/usr/bin/env python3
"""End-to-end test of the bound on log lines that peers can trigger: a flood
of unsignalled connections writes its warning up to the burst, then one
summary line that counts the rest, soon after the flood stops."""
import re
import socket
import time
import unittest

import server_harness as harness
from server_harness import LOG_LINE, Server, log_time

TARGET = "corvelin::ipc::transport"
BURST = 100
WARNING = re.compile(r"DEPRECATED: unsignalled connection \(first byte 0x47\)")
SUMMARY = re.compile(r'Suppressed (\d+) repeats of "DEPRECATED: unsignalled connection \(first byte 0x\{:02x\}\)" '
                     r"in the last second")


class LogFloodTest(unittest.TestCase):
    def test_unsignalled_flood_is_cut_to_the_burst_and_counted(self):
        server = Server()
        self.addCleanup(server.close)
        flood = 400
        started = time.monotonic()
        for _ in range(flood):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(server.socket)
                s.sendall(b"G")
        elapsed = time.monotonic() - started
        ended = time.time()
        server.wait_for(SUMMARY, timeout=5)
        # Written and suppressed add up to every connection, whichever
        # window each fell in.
        deadline = time.monotonic() + 5
        while True:
            with server.cond:
                lines = [LOG_LINE.fullmatch(l) for l in server.lines]
                warned = [m for m in lines if m and m.group(1) == "WARN" and m.group(2) == TARGET]
            written = [m for m in warned if WARNING.fullmatch(m.group(3))]
            summaries = [m for m in warned if SUMMARY.fullmatch(m.group(3))]
            suppressed = sum(int(SUMMARY.fullmatch(m.group(3)).group(1)) for m in summaries)
            if len(written) + suppressed >= flood or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(written) + suppressed, flood)
        self.assertEqual(len(warned), len(written) + len(summaries))
        if elapsed < 0.9:
            # All in one window: the burst, then one line for the rest.
            self.assertEqual(len(written), BURST)
            self.assertEqual([m.group(3) for m in summaries], [
                'Suppressed 300 repeats of "DEPRECATED: unsignalled connection (first byte 0x{:02x})" '
                "in the last second"])
        else:
            self.assertLessEqual(len(written), BURST * (int(elapsed) + 2))
        # The count comes out within about a second of the flood's end,
        # though no further connection comes.
        self.assertLess(log_time(summaries[-1].group(0)) - ended, 1.5)
        rc, err = server.stop()
        self.assertEqual((rc, err), (0, b""))


if __name__ == "__main__":
    harness.main()
