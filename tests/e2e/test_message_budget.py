#!/usr/bin/env python3
"""End-to-end tests of the memory a server holds for messages that have not
fully arrived: many connections sending most of a large message hold at most
the budget between them, the rest are closed with a WARN while small requests
are still answered; a message whose bytes stop coming is given up after the
stall deadline, while a connection idle between messages stays open."""
import json
import os
import re
import socket
import struct
import threading
import time
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Server, memory_kib, request

MiB = 1024 * 1024
BUDGET = 16 * MiB
REFUSED = re.compile(r"WARN corvelin::ipc::server: Message from UDS would pass the message budget of "
                     + str(BUDGET) + r" bytes — closing connection")
# Stretched under a sanitizer, so that the test's own pauses stay well within it.
STALL_MS = int(300 * harness.TIME_SCALE)
STALLED = re.compile(r"WARN corvelin::ipc::server: Message from UDS stalled for " + str(STALL_MS)
                     + r" ms — closing connection")


def binary_socket(server):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(server.sock_dir, "corvelin.binrpc.sock"))
    s.settimeout(5 * harness.TIME_SCALE)
    return s


def closed_by_server(sock, timeout):
    """Whether the server closes the connection within `timeout` seconds."""
    sock.settimeout(timeout * harness.TIME_SCALE)
    try:
        while sock.recv(65536):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class MessageBudgetTest(unittest.TestCase):
    def test_large_messages_in_flight_hold_at_most_the_budget(self):
        # The bound is about our memory, not the allocator's: under
        # AddressSanitizer freed blocks wait in its quarantine (256 MB by
        # default) before reuse, a small one keeps that short; and the C
        # library's allocator, once large blocks have been freed, serves the
        # next ones from heaps it keeps rather than returns, unless its
        # threshold for blocks of their own stays fixed.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        server = Server(env={"CORVELIN_MESSAGE_BUDGET": str(BUDGET), "ASAN_OPTIONS": asan,
                             "GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072"})
        self.addCleanup(server.close)
        probe = server.connect()
        probe.send(SIGNALLED)
        self.assertEqual(probe.call(request("health.liveness"))["result"]["status"], "alive")
        before = memory_kib(server.proc.pid, "VmRSS")

        # Each sends 6 MiB of a message and then waits: lines on the
        # JSON-RPC socket, frames on the binary one. Unbounded, they would
        # make the server hold 48 MiB.
        part = 6 * MiB
        senders = []
        for i in range(8):
            if i % 2 == 0:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(server.socket)
                head = SIGNALLED + b'{"jsonrpc":"2.0","method":"health.liveness","id":1,"pad":"'
            else:
                s = binary_socket(server)
                head = struct.pack(">I", 8 * MiB - 1)
            senders.append((s, head + b"x" * part))
        outcomes = [None] * len(senders)

        def send(i):
            s, data = senders[i]
            s.settimeout(20 * harness.TIME_SCALE)
            try:
                s.sendall(data)
                outcomes[i] = "sent"
            except (BrokenPipeError, ConnectionResetError):
                outcomes[i] = "closed"
            except socket.timeout:
                outcomes[i] = "stuck"

        threads = [threading.Thread(target=send, args=(i,)) for i in range(len(senders))]
        for t in threads:
            t.start()
        # A fresh client is answered meanwhile.
        fresh = server.connect()
        fresh.send(SIGNALLED)
        started = time.monotonic()
        self.assertEqual(fresh.call(request("health.liveness"))["result"]["status"], "alive")
        self.assertLess(time.monotonic() - started, 2 * harness.TIME_SCALE)
        for t in threads:
            t.join()
        self.assertNotIn("stuck", outcomes)
        self.assertIn("closed", outcomes)
        self.assertIn("sent", outcomes)
        server.wait_for(REFUSED)
        # What the held messages cost: at most the budget, plus a small
        # constant per connection and some room for the allocator, more under
        # a sanitizer for its shadow memory and quarantine (unbounded, the
        # eight would hold some 56 MiB).
        room = (12 if harness.TIME_SCALE == 1 else 20) * MiB
        grown_kib = memory_kib(server.proc.pid, "VmHWM") - before
        self.assertLess(grown_kib * 1024, BUDGET + len(senders) * 256 * 1024 + room, grown_kib)
        self.assertEqual(probe.call(request("health.liveness", 2))["result"]["status"], "alive")
        for s, _ in senders:
            s.close()
        for c in (probe, fresh):
            c.close()
        rc, err = server.stop()
        self.assertEqual((rc, err), (0, b""))


class StalledMessageTest(unittest.TestCase):
    def setUp(self):
        self.server = Server(env={"CORVELIN_MESSAGE_STALL_MS": str(STALL_MS)})
        self.addCleanup(self.server.close)

    def test_a_message_whose_bytes_stop_is_given_up(self):
        cases = [
            ("JSON-RPC line", lambda: self.server.connect().sock, SIGNALLED + b'{"jsonrpc":"2.0",'),
            ("binary frame", lambda: binary_socket(self.server), struct.pack(">I", 100) + b"\x00\x01"),
            ("binary frame header", lambda: binary_socket(self.server), b"\x00\x00"),
        ]
        for number, (name, open_, partial) in enumerate(cases, 1):
            with self.subTest(name):
                s = open_()
                s.sendall(partial)
                started = time.monotonic()
                self.assertTrue(closed_by_server(s, 5))
                self.assertGreaterEqual(time.monotonic() - started, STALL_MS / 1000 - 0.05)
                self.server.wait_for(STALLED, count=number)
                s.close()

    def test_idle_connections_and_slow_messages_stay_open(self):
        idle_first = self.server.connect()
        idle_first.send(SIGNALLED)
        between = self.server.connect()
        between.send(SIGNALLED)
        self.assertEqual(between.call(request("health.liveness"))["result"]["status"], "alive")
        binary = binary_socket(self.server)
        trickle = self.server.connect()
        trickle.send(SIGNALLED)
        line = b'{"jsonrpc":"2.0","method":"health.liveness","id":3}\n'
        # Bytes keep coming, each well within the deadline: the line is read.
        for i in range(0, len(line), 5):
            trickle.send(line[i:i + 5])
            time.sleep(0.05)
        self.assertEqual(json.loads(trickle.line())["result"]["status"], "alive")
        time.sleep(3 * STALL_MS / 1000)
        self.assertEqual(idle_first.call(request("health.liveness", 1))["result"]["status"], "alive")
        self.assertEqual(between.call(request("health.liveness", 2))["result"]["status"], "alive")
        self.assertFalse(closed_by_server(binary, 0.1))
        self.assertNotIn("stalled", "\n".join(self.server.messages()))
        for c in (idle_first, between, trickle):
            c.close()
        binary.close()


if __name__ == "__main__":
    harness.main()
