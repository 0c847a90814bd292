#!/usr/bin/env python3
"""End-to-end test of the memory a parsed request holds: what the values read
from a request hold counts against the message budget for as long as they
are held, so that many clients each sending the longest line of a request
whose params hold millions of empty objects (a `defense.quarantine`, whose
handler waits for the quarantine file's write) grow the server by no more
than the budget and some room, a fresh client is answered meanwhile, and
the server lives on under an address-space limit; an ordinary large request
is still answered."""
import os
import resource
import select
import socket
import threading
import time
import unittest

import server_harness as harness
from server_harness import MAX_LINE, SIGNALLED, Conn, Server, free_port, memory_kib, request
from test_secure_session import SEED, Provider
from test_message_budget import sealed_client
from zarn_keys import frame

MiB = 1024 * 1024
BUDGET = 64 * MiB
CLIENTS = 31
SEALED_CLIENTS = 8
# The largest sealed frame's payload, and the request text it opens to.
SEALED_TEXT = 16 * MiB - 4 - 28
ADDRESS_SPACE = 3 * 1024 * MiB
OVER_BUDGET = r"WARN corvelin::ipc::server: Message from .* would pass the message budget of {} bytes — closing connection"


def padded_quarantine(source, longest=MAX_LINE):
    """The longest line of a defense.quarantine whose params carry some 2.8
    million empty objects: read whole, its value holds about 230 MiB."""
    head = b'{"jsonrpc":"2.0","method":"defense.quarantine","params":{"source":"' + source.encode() + b'","pad":['
    tail = b"{}]},\"id\":1}"
    count = (longest - len(head) - len(tail)) // 3
    line = head + b"{}," * count + tail
    assert len(line) <= MAX_LINE
    return line + b"\n"


# The shapes a request's values may take, each as one item of the pad that
# fills a line (a whole pad, for the two that are not a list of items).
SHAPES = {
    "empty objects": b"{}",
    "empty arrays": b"[]",
    "numbers": b"1",
    "floats": b"1.5",
    "nulls": b"null",
    "short strings": b'"s"',
    "long strings": b'"' + b"x" * 4000 + b'"',
    "escaped strings": b'"' + b"\\n\\u00e9" * 500 + b'"',
    "deep nesting": b"[" * 120 + b"]" * 120,
    "huge integers": b"123456789012345678901234567890",
    "many keys": None,
    "one-element batches": None,
}


def shaped_quarantine(shape, source):
    """The longest line of a defense.quarantine whose params' pad is made of
    one shape of values."""
    if shape == "one-element batches":
        return b"[" + padded_quarantine(source, MAX_LINE - 2)[:-1] + b"]\n"
    head = b'{"jsonrpc":"2.0","method":"defense.quarantine","params":{"source":"' + source.encode() + b'","pad":'
    tail = b'},"id":1}'
    room = MAX_LINE - len(head) - len(tail) - 2
    if shape == "many keys":
        items, size, i = [], 0, 0
        while True:
            item = b'"k%d":0' % i
            if size + len(item) + 1 > room:
                break
            items.append(item)
            size += len(item) + 1
            i += 1
        line = head + b"{" + b",".join(items) + b"}" + tail
    else:
        item = SHAPES[shape]
        count = (room + 1) // (len(item) + 1)
        line = head + b"[" + b",".join([item] * count) + b"]" + tail
    assert len(line) <= MAX_LINE, (shape, len(line))
    return line + b"\n"


def sanitized():
    return harness.TIME_SCALE != 1


def limited_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


class ParsedRequestMemoryTest(unittest.TestCase):
    def start(self, args=(), env=None, budget=BUDGET):
        # The bound is about our memory, not the allocator's (see
        # test_message_budget.py); an address-space limit cannot be set under
        # a sanitizer, whose shadow memory is reserved up front.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        self.budget = budget
        server = Server(args, env={"CORVELIN_MESSAGE_BUDGET": str(budget), "ASAN_OPTIONS": asan,
                                   "GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072", **(env or {})},
                        preexec_fn=None if sanitized() else limited_address_space)
        self.addCleanup(server.close)
        # A connection answered once, and the memory the server holds then.
        probe = server.connect()
        self.addCleanup(probe.close)
        probe.send(SIGNALLED)
        self.assertEqual(probe.call(request("health.liveness"))["result"]["status"], "alive")
        return server, probe, memory_kib(server.proc.pid, "VmRSS")

    def attack(self, server, connect, read_replies, messages=None):
        """Every client sends its message at once (by default the padded
        line); while they are answered, a fresh client asks for liveness.
        Returns how long that took."""
        messages = messages or [padded_quarantine(f"192.0.2.{i + 1}") for i in range(CLIENTS)]
        senders = [connect(i) for i in range(len(messages))]
        self.addCleanup(lambda: [c.close() for c in senders])
        outcomes = [None] * len(messages)

        def send(i):
            conn = senders[i]
            conn.sock.settimeout(120 * harness.TIME_SCALE)
            try:
                conn.send(messages[i])
                if read_replies:
                    outcomes[i] = conn.line()
                else:
                    # Done with once a reply, or the end, waits to be read;
                    # the reply itself is left unread.
                    select.select([conn.sock], [], [], 120 * harness.TIME_SCALE)
                    outcomes[i] = "sent"
            except (EOFError, OSError) as e:
                outcomes[i] = e

        threads = [threading.Thread(target=send, args=(i,)) for i in range(len(messages))]
        for t in threads:
            t.start()
        time.sleep(0.2)
        fresh = server.connect()
        fresh.send(SIGNALLED)
        started = time.monotonic()
        self.assertEqual(fresh.call(request("health.liveness", 2))["result"]["status"], "alive")
        answered_in = time.monotonic() - started
        fresh.close()
        for t in threads:
            t.join()
        if read_replies:
            # No request that passes the budget is answered: its connection closes.
            for outcome in outcomes:
                self.assertNotIsInstance(outcome, bytes, outcome[:200] if isinstance(outcome, bytes) else outcome)
        return answered_in

    def check_bounded(self, server, before_kib, answered_in):
        self.assertLess(answered_in, 1 * harness.TIME_SCALE, f"liveness took {answered_in:.2f} s")
        room = (128 if not sanitized() else 256) * MiB
        grown_kib = memory_kib(server.proc.pid, "VmHWM") - before_kib
        self.assertLess(grown_kib * 1024, self.budget + room, f"grown by {grown_kib} KiB")
        server.wait_for(OVER_BUDGET.format(self.budget))
        self.assertIsNone(server.proc.poll(), "the server ended")

    @staticmethod
    def local_caller(server):
        """Connects the i-th client over the Unix socket."""

        def unix(_):
            conn = server.connect()
            conn.send(SIGNALLED)
            return conn

        return unix

    def test_local_callers_reading_and_not_reading_stay_within_the_budget(self):
        server, probe, before = self.start()
        unix = self.local_caller(server)

        for read_replies in (True, False):
            with self.subTest(read_replies=read_replies):
                answered_in = self.attack(server, unix, read_replies)
                self.check_bounded(server, before, answered_in)

        # An ordinary request of about 1 MiB is answered as before.
        pad = [{"host": f"h{i}.example", "port": i, "seen": [i, i + 1], "ok": i % 2 == 0} for i in range(14000)]
        conn = unix(0)
        self.addCleanup(conn.close)
        conn.sock.settimeout(30 * harness.TIME_SCALE)
        big = request("defense.quarantine", params={"source": "198.51.100.9", "pad": pad})
        self.assertGreater(len(str(big)), 1 * MiB)
        self.assertEqual(conn.call(big)["result"], {"source": "198.51.100.9", "status": "quarantined"})
        self.assertEqual(probe.call(request("health.liveness", 3))["result"]["status"], "alive")
        self.assertEqual(server.stop(), (0, b""))

    def test_each_shape_of_values_stays_within_the_budget(self):
        # The shapes whose memory the reader's estimate once missed (the
        # library's own vector destroying an array of numbers), and those
        # read differently (an object's many keys, a batch's element); the
        # whole table runs in bench/parsed_request_memory.py.
        server, _, before = self.start()
        unix = self.local_caller(server)
        for shape in ("numbers", "many keys", "one-element batches"):
            with self.subTest(shape=shape):
                messages = [shaped_quarantine(shape, f"192.0.2.{i + 1}") for i in range(CLIENTS)]
                answered_in = self.attack(server, unix, read_replies=True, messages=messages)
                self.check_bounded(server, before, answered_in)
        self.assertEqual(server.stop(), (0, b""))

    def test_remote_callers_in_permissive_mode_stay_within_the_budget(self):
        port = free_port()
        server, _, before = self.start(["--bind-mode", "fallback", "--bind", "::", "--port", str(port)],
                                       env={"CORVELIN_AUTH_MODE": "permissive"})

        def remote(i):
            # An address of this machine's loopback range other than
            # 127.0.0.1, which the dual-stack listener sees as a remote one.
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind((f"127.43.{i // 250}.{i % 250 + 1}", 0))
            sock.connect(("127.0.0.1", port))
            conn = Conn(sock)
            conn.send(SIGNALLED)
            return conn

        answered_in = self.attack(server, remote, read_replies=True)
        self.check_bounded(server, before, answered_in)
        self.assertEqual(server.stop(), (0, b""))

    def test_sealed_requests_stay_within_the_budget(self):
        # What a sealed request opens to is read as a line is. Under the
        # default budget all eight frames fit at once, and so would their
        # values (some 470 MiB each) if they were not counted.
        provider_dir = harness.tempfile.TemporaryDirectory(prefix="corvelin-provider-")
        self.addCleanup(provider_dir.cleanup)
        provider = Provider(os.path.join(provider_dir.name, "zarn.sock"))
        self.addCleanup(provider.close)
        server, _, before = self.start(
            env={"FAMILY_ID": "alpha", "ZARN_PROVIDER_SOCKET": provider.path, "FAMILY_SEED": SEED}, budget=256 * MiB)

        clients = [sealed_client(server) for _ in range(SEALED_CLIENTS)]
        head = b'{"jsonrpc":"2.0","method":"health.liveness","params":{"pad":['
        tail = b'{}]},"id":1}'
        text = head + b"{}," * ((SEALED_TEXT - len(head) - len(tail)) // 3) + tail
        messages = [frame(c.sealed_payload(text)) for c in clients]
        answered_in = self.attack(server, lambda i: clients[i].conn, read_replies=False, messages=messages)
        self.check_bounded(server, before, answered_in)
        self.assertEqual(server.stop(), (0, b""))


if __name__ == "__main__":
    harness.main()
