#!/usr/bin/env python3
"""End-to-end tests of the memory a server holds for messages and their
replies: many connections sending most of a large message hold at most the
budget between them, the rest are closed with a WARN while small requests are
still answered; thousands of connections each holding part of a message add
only a small constant each; a message whose bytes stop coming is given up
after the stall deadline, and one trickled byte by byte after the message
deadline, while a connection idle between messages stays open; a reply the
client does not read closes its connection after the stall deadline, and a
line counts against the budget until its reply is written; a reply read too
slowly is closed once its writes have waited the message deadline in all,
while a reader that keeps up gets all of the largest batch."""
import base64
import json
import os
import re
import resource
import socket
import struct
import threading
import time
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Server, memory_kib, request
from test_secure_session import SEED, Client, Provider, negotiate_params
from zarn_keys import frame

MiB = 1024 * 1024
BUDGET = 16 * MiB
# The refusal of a connection whose message would pass a budget of {} bytes.
REFUSED_AT = r"WARN corvelin::ipc::server: Message from UDS would pass the message budget of {} bytes — closing connection"
REFUSED = re.compile(REFUSED_AT.format(BUDGET))
# Stretched under a sanitizer, so that the test's own pauses stay well within it.
STALL_MS = int(300 * harness.TIME_SCALE)
STALLED = re.compile(r"WARN corvelin::ipc::server: Message from UDS stalled for " + str(STALL_MS)
                     + r" ms — closing connection")


asan_options = harness.asan_options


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
        server = Server(env={"CORVELIN_MESSAGE_BUDGET": str(BUDGET), "ASAN_OPTIONS": asan_options(),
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



def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_descriptors(pid, below, timeout):
    """The server's descriptor count once it is below `below`, or once it has
    stopped changing for five seconds, or at the timeout. A loaded machine can
    pause the server's closing for more than a second, so a pause alone is no
    sign that it has finished."""
    deadline = time.monotonic() + timeout * harness.TIME_SCALE
    last, since = descriptors(pid), time.monotonic()
    while last >= below and time.monotonic() < deadline:
        time.sleep(0.1)
        now = descriptors(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 5 * harness.TIME_SCALE:
            break
    return last


class ManyConnectionsTest(unittest.TestCase):
    """Thousands of connections each holding 60 KiB of a message: what they
    hold past a small start counts against the budget, so the server grows by
    the budget plus a small constant per connection."""

    CONNECTIONS = 3000
    BUDGET = 32 * MiB
    PART = 60 * 1024

    @classmethod
    def setUpClass(cls):
        cls.limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = cls.CONNECTIONS + 256
        if cls.limits[1] != resource.RLIM_INFINITY and cls.limits[1] < need:
            raise unittest.SkipTest(f"needs {need} descriptors, the hard limit is {cls.limits[1]}")
        # The server inherits the raised limit.
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(cls.limits[0], need), cls.limits[1]))

    @classmethod
    def tearDownClass(cls):
        resource.setrlimit(resource.RLIMIT_NOFILE, cls.limits)

    def test_each_connection_adds_a_small_constant_beyond_the_budget(self):
        cases = [
            ("JSON-RPC line", None,
             SIGNALLED + b'{"jsonrpc":"2.0","method":"health.liveness","id":1,"pad":"'),
            ("binary frame", "corvelin.binrpc.sock", struct.pack(">I", MiB)),
        ]
        for name, socket_name, head in cases:
            with self.subTest(name):
                server = Server(env={"CORVELIN_MESSAGE_BUDGET": str(self.BUDGET), "ASAN_OPTIONS": asan_options()})
                self.addCleanup(server.close)
                probe = server.connect()
                probe.send(SIGNALLED)
                self.assertEqual(probe.call(request("health.liveness"))["result"]["status"], "alive")
                pid = server.proc.pid
                before_kib = memory_kib(pid, "VmRSS")
                before_fds = descriptors(pid)
                path = os.path.join(server.sock_dir, socket_name) if socket_name else server.socket
                data = head + b"x" * (self.PART - len(head))
                clients = []
                for _ in range(self.CONNECTIONS):
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(path)
                    send_until_closed(s, data)  # the socket's buffer takes it whole, as a rule
                    clients.append(s)
                most_open = self.BUDGET // (self.PART - 8 * 1024)
                held_open = settled_descriptors(pid, before_fds + most_open, 30) - before_fds
                grown_kib = memory_kib(pid, "VmHWM") - before_kib
                print(f"\n{name}: {self.CONNECTIONS} connections, {held_open} held open, "
                      f"server grew by {grown_kib / 1024:.1f} MiB", flush=True)
                # At most the budget, a small constant per connection and
                # some room for the allocator (more under a sanitizer: its
                # shadow memory, redzones and caches took the server to some
                # 220 MiB on two CPUs, where the release build stays near
                # the budget and the constant). Unbounded, the release
                # server grew by some 260 MiB.
                per_connection = (24 if harness.TIME_SCALE == 1 else 48) * 1024
                room = (8 if harness.TIME_SCALE == 1 else 128) * MiB
                self.assertLess(grown_kib * 1024, self.BUDGET + self.CONNECTIONS * per_connection + room, grown_kib)
                # The budget holds about BUDGET / PART of them; the rest were
                # closed with the budget's WARN.
                self.assertLess(held_open, most_open, held_open)
                server.wait_for(REFUSED_AT.format(self.BUDGET))
                self.assertEqual(probe.call(request("health.liveness", 2))["result"]["status"], "alive")
                for s in clients:
                    s.close()
                probe.close()
                rc, err = server.stop()
                self.assertEqual((rc, err), (0, b""))


def with_provider(test_class, env):
    """A server with a handshake provider, for the test class's life."""
    test_class.dir = harness.tempfile.TemporaryDirectory(prefix="corvelin-provider-")
    test_class.provider = Provider(os.path.join(test_class.dir.name, "zarn.sock"))
    test_class.server = Server(env={"FAMILY_ID": "alpha", "ZARN_PROVIDER_SOCKET": test_class.provider.path,
                                    "FAMILY_SEED": SEED, **env})


def without_provider(test_class):
    test_class.server.close()
    test_class.provider.close()
    test_class.dir.cleanup()


def send_until_closed(sock, data):
    """Sends all of `data`; False when the server closed the connection first."""
    try:
        sock.sendall(data)
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False


def sealed_client(server):
    """A connection through the handshake and zarn.negotiate, sealed now."""
    c = Client(server.connect())
    _, done = c.handshake()
    reply = c.negotiate(negotiate_params(done["session_id"]))
    assert reply["result"]["cipher"] == "chacha20-poly1305", reply
    return c


class TrickledMessageTest(unittest.TestCase):
    """A message whose bytes keep coming, each within the stall deadline,
    must still be whole within the message deadline from its first byte."""

    STALL_MS = int(800 * harness.TIME_SCALE)
    DEADLINE_MS = int(1600 * harness.TIME_SCALE)
    GAP = 0.4 * harness.TIME_SCALE

    @classmethod
    def setUpClass(cls):
        with_provider(cls, {"CORVELIN_MESSAGE_STALL_MS": str(cls.STALL_MS),
                            "CORVELIN_MESSAGE_DEADLINE_MS": str(cls.DEADLINE_MS)})

    @classmethod
    def tearDownClass(cls):
        without_provider(cls)

    def trickle(self, sock, head, outcome):
        """Sends `head`, then a byte each GAP until the server closes the
        connection or the deadline is long past; the seconds it stayed open."""
        sock.settimeout(self.GAP)
        sock.sendall(head)
        first = time.monotonic()
        give_up = first + self.DEADLINE_MS / 1000 + 3 * harness.TIME_SCALE
        while time.monotonic() < give_up:
            try:
                if sock.recv(65536) == b"":
                    break
            except socket.timeout:
                pass
            except ConnectionResetError:
                break
            try:
                sock.send(b"x")
            except (BrokenPipeError, ConnectionResetError):
                break
        else:
            outcome.append(None)
            return
        outcome.append(time.monotonic() - first)

    def test_a_trickled_message_is_closed_at_the_message_deadline(self):
        sealed = sealed_client(self.server)
        binary = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        binary.connect(os.path.join(self.server.sock_dir, "corvelin.binrpc.sock"))
        cases = [
            ("JSON-RPC line", self.server.connect().sock, SIGNALLED + b'{"jsonrpc":"2.0",'),
            ("binary frame", binary, struct.pack(">I", 100) + b"\x00"),
            ("handshake frame", self.server.connect().sock, b"\xec\x02" + struct.pack(">I", 100) + b"{"),
            ("sealed frame", sealed.conn.sock, struct.pack(">I", 100) + b"\x00"),
        ]
        outcomes = {name: [] for name, _, _ in cases}
        threads = [threading.Thread(target=self.trickle, args=(sock, head, outcomes[name]))
                   for name, sock, head in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name, _, _ in cases:
            with self.subTest(name):
                open_for = outcomes[name][0]
                self.assertIsNotNone(open_for, "still open long past the message deadline")
                self.assertGreaterEqual(open_for, self.DEADLINE_MS / 1000 - 0.1)
                self.assertLess(open_for, self.DEADLINE_MS / 1000 + 1.0 * harness.TIME_SCALE)
        self.server.wait_for(r"WARN corvelin::ipc::server: Message from UDS not complete within "
                             + str(self.DEADLINE_MS) + r" ms — closing connection", count=len(cases))
        self.assertNotIn("stalled", "\n".join(self.server.messages()))
        for _, sock, _ in cases:
            sock.close()


class UnreadReplyTest(unittest.TestCase):
    """A client that never reads its replies: a reply write that makes no
    progress for the stall deadline closes the connection, and the line being
    answered counts against the budget until then."""

    STALL_MS = int(500 * harness.TIME_SCALE)
    BUDGET = 2 * MiB

    @classmethod
    def setUpClass(cls):
        # The binary requests' INFO lines, four each, are not what is tested.
        with_provider(cls, {"CORVELIN_MESSAGE_STALL_MS": str(cls.STALL_MS),
                            "CORVELIN_LOG": "info,binrpc::server=warn"})

    @classmethod
    def tearDownClass(cls):
        without_provider(cls)

    def test_a_reply_that_is_not_read_closes_its_connection_after_the_stall_deadline(self):
        # Each reply is megabytes, far more than the socket takes.
        batch = b"[" + b",".join([b"{}"] * 20000) + b"]\n"
        liveness = b"\x00" + bytes([30, 0]) + bytes(range(16)) + bytes([1, 0])
        pipelined = b"".join(struct.pack(">I", len(liveness) + 2) + liveness + bytes([i % 200, 0])
                             for i in range(20000))
        binary = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        binary.connect(os.path.join(self.server.sock_dir, "corvelin.binrpc.sock"))
        sealed = sealed_client(self.server)
        sealed_batch = frame(sealed.sealed_payload(b"[" + b",".join(
            [json.dumps(request("health.liveness", i)).encode() for i in range(10000)]) + b"]"))
        cases = [
            ("JSON-RPC batch line", self.server.connect().sock, SIGNALLED + batch),
            ("binary answers", binary, pipelined),
            ("sealed reply", sealed.conn.sock, sealed_batch),
        ]
        sent = time.monotonic()
        # A server busy writing stops reading: each sends from a thread of
        # its own, and the close ends a send still under way.
        senders = [threading.Thread(target=send_until_closed, args=(sock, data)) for _, sock, data in cases]
        for t in senders:
            t.start()
        # A fresh client is answered meanwhile.
        fresh = self.server.connect()
        fresh.send(SIGNALLED)
        self.assertEqual(fresh.call(request("health.liveness"))["result"]["status"], "alive")
        fresh.close()
        self.server.wait_for(r"WARN corvelin::ipc::server: Reply to UDS stalled for " + str(self.STALL_MS)
                             + r" ms — closing connection", count=len(cases), timeout=5)
        closed_after = time.monotonic() - sent
        self.assertLess(closed_after, self.STALL_MS / 1000 + 3 * harness.TIME_SCALE)
        for t in senders:
            t.join()
        for name, sock, _ in cases:
            with self.subTest(name):
                self.assertTrue(closed_by_server(sock, 2))
                sock.close()
        # The binary channel's own WARN is not written on top.
        self.assertNotIn("Requests stream errored out", "\n".join(self.server.lines))

    def test_a_line_counts_against_the_budget_until_its_reply_is_written(self):
        # 450 KiB of batch elements each (their storage 512 KiB), sent one
        # connection after another, each once the one before is being
        # answered: one at a time they fit the budget, but a line counts until
        # its reply is written, and those replies are never read.
        server = Server(env={"CORVELIN_MESSAGE_BUDGET": str(self.BUDGET)})
        self.addCleanup(server.close)
        line = SIGNALLED + b"[" + b",".join([b"{}"] * (150 * 1024)) + b"]\n"
        held, refused = [], 0
        for _ in range(6):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(server.socket)
            s.settimeout(10 * harness.TIME_SCALE)
            held.append(s)
            # Its reply begins, or the connection is closed.
            if not send_until_closed(s, line) or s.recv(1, socket.MSG_PEEK) == b"":
                refused += 1
        self.assertGreater(refused, 0)
        server.wait_for(REFUSED_AT.format(self.BUDGET))
        for s in held:
            s.close()


class SlowReaderTest(unittest.TestCase):
    """A client that reads its reply, but slowly: each write may wait the
    stall deadline for room, and the reply's waits together the message
    deadline; one that reads at full speed gets all of the largest batch."""

    STALL_MS = int(2000 * harness.TIME_SCALE)
    DEADLINE_MS = int(4000 * harness.TIME_SCALE)
    GAP = 1.5 * harness.TIME_SCALE
    ELEMENTS = 100_000

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"CORVELIN_MESSAGE_STALL_MS": str(cls.STALL_MS),
                                 "CORVELIN_MESSAGE_DEADLINE_MS": str(cls.DEADLINE_MS)})
        cls.batch = SIGNALLED + b"[" + b",".join(
            json.dumps(request("health.liveness", i)).encode() for i in range(cls.ELEMENTS)) + b"]\n"

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_a_reply_read_slowly_is_closed_at_the_message_deadline(self):
        sock = self.server.connect().sock
        self.addCleanup(sock.close)
        sent = threading.Thread(target=send_until_closed, args=(sock, self.batch))
        sent.start()
        # The first read finds the socket full: from then on each write of
        # the reply waits on this reader about GAP at a time.
        sock.settimeout(10 * harness.TIME_SCALE)
        self.assertEqual(sock.recv(1), b"[")
        first_wait = time.monotonic()
        got, closed_after = 1, None
        while closed_after is None and time.monotonic() - first_wait < 30 * harness.TIME_SCALE:
            time.sleep(self.GAP)
            sock.setblocking(False)
            try:
                while True:
                    chunk = sock.recv(1 << 20)
                    if not chunk:
                        closed_after = time.monotonic() - first_wait
                        break
                    got += len(chunk)
            except BlockingIOError:
                pass
            except ConnectionResetError:
                closed_after = time.monotonic() - first_wait
            sock.setblocking(True)
        sent.join()
        self.assertIsNotNone(closed_after, f"still open after {got} bytes")
        # The deadline, give or take one read's gap and the server's own time.
        self.assertLess(closed_after, self.DEADLINE_MS / 1000 + 2 * self.GAP)
        self.assertGreaterEqual(closed_after, self.DEADLINE_MS / 1000 - self.GAP)
        self.server.wait_for(r"WARN corvelin::ipc::server: Reply to UDS not complete within "
                             + str(self.DEADLINE_MS) + r" ms — closing connection")

    def test_a_reader_that_keeps_up_gets_every_answer(self):
        conn = self.server.connect()
        self.addCleanup(conn.close)
        conn.sock.settimeout(30 * harness.TIME_SCALE)
        sent = threading.Thread(target=send_until_closed, args=(conn.sock, self.batch))
        sent.start()
        replies = json.loads(conn.line())
        sent.join()
        self.assertEqual(len(replies), self.ELEMENTS)
        self.assertEqual([r["id"] for r in replies], list(range(self.ELEMENTS)))


if __name__ == "__main__":
    harness.main()
