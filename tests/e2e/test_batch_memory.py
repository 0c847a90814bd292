#!/usr/bin/env python3
"""End-to-end test of the memory a batch holds: a batch line is read and
answered one element at a time, so clients that each send the longest batch
line of millions of elements and never read the replies make the server hold
little beyond the lines themselves, and a fresh client is answered
meanwhile."""
import fcntl
import os
import socket
import struct
import termios
import threading
import time
import unittest

import server_harness as harness
from server_harness import MAX_LINE, SIGNALLED, Server, memory_kib, request

MiB = 1024 * 1024
BUDGET = 64 * MiB


def queued(sock):
    """The bytes that arrived on `sock` and wait to be read."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0" * 4))[0]


class BatchMemoryTest(unittest.TestCase):
    def test_batches_whose_replies_are_never_read_hold_one_element_at_a_time(self):
        # The bound is about our memory, not the allocator's: a small
        # AddressSanitizer quarantine and a fixed threshold for blocks of
        # their own (see test_message_budget.py). The stall deadline is far
        # away: what is measured is the batches' hold while they stay open.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        server = Server(env={"CORVELIN_MESSAGE_BUDGET": str(BUDGET), "CORVELIN_MESSAGE_STALL_MS": "600000",
                             "ASAN_OPTIONS": asan, "GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072"})
        self.addCleanup(server.close)
        probe = server.connect()
        probe.send(SIGNALLED)
        self.assertEqual(probe.call(request("health.liveness"))["result"]["status"], "alive")
        before = memory_kib(server.proc.pid, "VmRSS")

        # 2.8 million elements a line, each an invalid request: read whole,
        # such a line would cost some 220 MiB, and its replies some 300 MiB.
        elements = (MAX_LINE - 1) // 3
        line = b"[" + b"{}," * (elements - 1) + b"{}]\n"
        self.assertLessEqual(len(line) - 1, MAX_LINE)
        senders = [server.connect() for _ in range(4)]

        def send(conn):
            conn.sock.settimeout(60 * harness.TIME_SCALE)
            conn.send(SIGNALLED + line)

        threads = [threading.Thread(target=send, args=(conn,)) for conn in senders]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        # Each connection's replies come until they fill what the sockets
        # buffer; then the server waits for a reader that never comes.
        deadline = time.monotonic() + 60 * harness.TIME_SCALE
        last = None
        while True:
            now = [queued(conn.sock) for conn in senders]
            if all(now) and now == last:
                break
            self.assertLess(time.monotonic(), deadline, f"replies queued: {now}")
            last = now
            time.sleep(0.5 * harness.TIME_SCALE)
        self.assertTrue(all(conn.sock.recv(1, socket.MSG_PEEK) == b"[" for conn in senders))

        # A fresh client is answered meanwhile.
        fresh = server.connect()
        fresh.send(SIGNALLED)
        started = time.monotonic()
        self.assertEqual(fresh.call(request("health.liveness", 2))["result"]["status"], "alive")
        self.assertLess(time.monotonic() - started, 2 * harness.TIME_SCALE)

        # The lines themselves (8 MiB each) and room for the allocator, more
        # under a sanitizer for its shadow memory; held whole, the four
        # batches grew the server by some 880 MiB.
        room = (32 if harness.TIME_SCALE == 1 else 96) * MiB
        grown_kib = memory_kib(server.proc.pid, "VmHWM") - before
        self.assertLess(grown_kib * 1024, len(senders) * MAX_LINE + room, f"grown by {grown_kib} KiB")

        for conn in senders:
            conn.close()
        self.assertEqual(probe.call(request("health.liveness", 3))["result"]["status"], "alive")
        for conn in (probe, fresh):
            conn.close()
        self.assertEqual(server.stop(), (0, b""))


if __name__ == "__main__":
    harness.main()
