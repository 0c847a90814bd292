#!/usr/bin/env python3
"""End-to-end tests of the binary RPC interface on the real server, with a
small client of its own: the eleven requests on the binary RPC socket;
deadlines, cancellation and duplicate ids; frames that end the connection;
the binary protocol negotiated over loopback TCP behind the method gate and
the quarantine check; and the socket's removal at shutdown, which spares a
socket another instance has put in its place."""
import json
import os
import re
import socket
import struct
import tempfile
import time
import unittest

import server_harness as harness
from server_harness import Server, free_port

FRAMEWORK = ("binrpc::server",)
MAX_FRAME = 8 * 1024 * 1024

(LIVENESS, READINESS, CHECK, CAPABILITIES, IDENTITY, PING, VERSION, LIFECYCLE, DETECT, METRICS,
 DEFENSE) = range(11)
PROTECTED = [DETECT, METRICS, DEFENSE]
HEALTH = [LIVENESS, READINESS, CHECK]


# ---- the wire ----

def varint(v):
    if v < 251:
        return bytes([v])
    if v <= 0xFFFF:
        return b"\xfb" + struct.pack("<H", v)
    if v <= 0xFFFFFFFF:
        return b"\xfc" + struct.pack("<I", v)
    return b"\xfd" + struct.pack("<Q", v)


TRACE = bytes(range(16)) + varint(1) + varint(0)


def request(id_, index, secs=30, nanos=0):
    return b"\x00" + varint(secs) + varint(nanos) + TRACE + varint(id_) + varint(index)


def cancel(id_):
    return b"\x01" + TRACE + varint(id_)


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        out = self.data[self.pos:self.pos + n]
        assert len(out) == n, "response ends early"
        self.pos += n
        return out

    def varint(self):
        first = self.take(1)[0]
        widths = {251: "<H", 252: "<I", 253: "<Q"}
        if first < 251:
            return first
        fmt = widths[first]
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def zigzag(self):
        v = self.varint()
        return (v >> 1) ^ -(v & 1)

    def boolean(self):
        b = self.take(1)[0]
        assert b in (0, 1)
        return b == 1

    def text(self):
        return self.take(self.varint()).decode()

    def texts(self):
        return [self.text() for _ in range(self.varint())]

    def f64(self):
        return struct.unpack("<d", self.take(8))[0]


def read_reply(r, index):
    if index in (LIVENESS, READINESS):
        return r.boolean()
    if index == CHECK:
        return (r.boolean(), r.boolean(), r.text(), r.text(), r.text())
    if index == CAPABILITIES:
        return [(r.text(), r.texts()) for _ in range(r.varint())]
    if index == IDENTITY:
        return (r.text(), r.text(), r.text(), r.text(), r.texts())
    if index in (PING, VERSION, LIFECYCLE):
        return r.text()
    if index == DETECT:
        return [(r.text(), r.text(), r.f64(), r.text()) for _ in range(r.varint())]
    if index == METRICS:
        return tuple(r.varint() for _ in range(5))
    return (r.boolean(), r.boolean(), r.varint())


def decode_response(payload):
    """(request id, variant, value) for a success, (request id, "error",
    (kind, detail)) for a failure."""
    r = Reader(payload)
    id_ = r.varint()
    if r.varint() == 1:
        out = (id_, "error", (r.zigzag(), r.text()))
    else:
        index = r.varint()
        out = (id_, index, read_reply(r, index))
    assert r.pos == len(payload), "bytes left in the response"
    return out


class BinConn:
    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(5 * harness.TIME_SCALE)

    @classmethod
    def unix(cls, path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        return cls(s)

    def send(self, data):
        self.sock.sendall(data)

    def exactly(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError(out)
            out += chunk
        return out

    def answer(self):
        (n,) = struct.unpack(">I", self.exactly(4))
        return decode_response(self.exactly(n))

    def call(self, id_, index):
        self.send(frame(request(id_, index)))
        return self.answer()

    def closed(self):
        """Whether the server closes the connection with nothing more to say."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def binary_socket(server):
    return os.path.join(server.sock_dir, "corvelin.binrpc.sock")


def log_has(server, level, targets, needle):
    # A line inside a request's span carries the span before the target.
    pattern = re.compile(harness.TS + rf" +{level} (?:.*: )?(?:{'|'.join(map(re.escape, targets))}): .*"
                         + re.escape(needle))
    server.wait_for(pattern)


class BinarySocketTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.close)
        self.server.wait_for(r"binrpc: true")

    def connect(self):
        conn = BinConn.unix(binary_socket(self.server))
        self.addCleanup(conn.close)
        return conn

    def test_every_request_is_answered_from_the_core(self):
        conn = self.connect()
        conn.send(b"".join(frame(request(100 + i, i)) for i in range(11)))
        answers = {index: value for (_, index, value) in (conn.answer() for _ in range(11))}
        self.assertEqual(sorted(answers), list(range(11)))
        self.assertIs(answers[LIVENESS], True)
        self.assertIs(answers[READINESS], True)
        self.assertEqual(answers[CHECK], (True, True, "corvelin", "0.2.18", "running"))
        self.assertEqual(answers[CAPABILITIES], [
            ("security", ["scan", "detect", "respond", "metrics", "audit_log", "advisory"]),
            ("health", ["liveness", "readiness", "check"]),
            ("defense", ["status", "quarantine", "release"]),
            ("baseline", ["observe", "query", "anomaly", "reset"]),
            ("lifecycle", ["state", "status", "capabilities"]),
        ])
        self.assertEqual(answers[IDENTITY], ("corvelin", "0.2.18", "security", "Apache-2.0", ["jsonrpc-2.0", "binrpc"]))
        self.assertEqual((answers[PING], answers[VERSION], answers[LIFECYCLE]), ("pong", "0.2.18", "running"))
        for threat_id, kind, confidence, description in answers[DETECT]:
            self.assertIsInstance(confidence, float)
            self.assertTrue(threat_id and kind and description)
        # The metrics counted the pass that ran just before them.
        self.assertGreaterEqual(answers[METRICS][0], len(answers[DETECT]))
        enabled, auto_response, quarantined = answers[DEFENSE]
        self.assertEqual(quarantined, 0)
        # The answers came in the order asked, each under its own id.
        conn.send(frame(request(7, PING)) + frame(request(3, VERSION)))
        self.assertEqual([conn.answer()[:2] for _ in range(2)], [(7, PING), (3, VERSION)])
        self.server.wait_for(re.escape("corvelin::ipc::binrpc_uds: binrpc binary UDS listening (C2 dual-socket) "
                                       f"path={binary_socket(self.server)}"))

    def test_deadline_cancel_and_duplicate_id_withhold_only_their_own_answer(self):
        conn = self.connect()
        # A deadline already passed: no answer, an ERROR line, and the
        # connection goes on.
        conn.send(frame(request(1, PING, secs=0, nanos=0)) + frame(request(2, PING)))
        self.assertEqual(conn.answer(), (2, PING, "pong"))
        log_has(self.server, "ERROR", FRAMEWORK, "DeadlineExceeded")
        # A cancel right behind its request.
        conn.send(frame(request(3, PING)) + frame(cancel(3)) + frame(request(4, PING)))
        self.assertEqual(conn.answer()[:2], (4, PING))
        log_has(self.server, "INFO", FRAMEWORK, "ResponseCancelled")
        # A second request under an id in flight is ignored.
        conn.send(frame(request(5, LIFECYCLE)) + frame(request(5, PING)) + frame(request(6, VERSION)))
        self.assertEqual([conn.answer()[:2] for _ in range(2)], [(5, LIFECYCLE), (6, VERSION)])
        # A deadline far beyond the clock's end means none.
        self.assertEqual(conn.call(2**64 - 1, PING)[:2], (2**64 - 1, PING))
        conn.send(frame(request(9, PING, secs=2**64 - 1, nanos=999_999_999)))
        self.assertEqual(conn.answer()[:2], (9, PING))

    def test_cancels_hold_however_full_the_queue_and_expired_requests_are_logged_within_limits(self):
        conn = self.connect()
        # An id used again after its cancel is answered for the new request.
        conn.send(frame(request(53, DETECT)) + frame(cancel(53)) + frame(request(53, PING))
                  + frame(request(54, VERSION)))
        self.assertEqual([conn.answer()[:2] for _ in range(2)], [(53, PING), (54, VERSION)])
        # Request/cancel pairs filling the answer queue many times over: none
        # is answered.
        conn.send(b"".join(frame(request(i, PING)) + frame(cancel(i)) for i in range(1, 1001))
                  + frame(request(9000, PING)))
        self.assertEqual(conn.answer()[:2], (9000, PING))
        # A flood of requests already past their deadline: a burst of ERROR
        # lines, then a count of the rest.
        conn.send(b"".join(frame(request(i, PING, secs=0, nanos=1)) for i in range(1, 1001))
                  + frame(request(9001, PING)))
        self.assertEqual(conn.answer()[:2], (9001, PING))
        line = re.compile(r"ERROR (?:RPC\{.*\}: )?binrpc::server: (DeadlineExceeded$|Suppressed (\d+) repeats of "
                          r"\"DeadlineExceeded\")")
        deadline = time.monotonic() + 10 * harness.TIME_SCALE
        while True:
            with self.server.cond:
                found = [m for m in map(line.search, self.server.lines) if m]
            written = sum(1 for m in found if m.group(2) is None)
            suppressed = sum(int(m.group(2)) for m in found if m.group(2) is not None)
            if written + suppressed >= 1000 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertLessEqual(written, 200)
        self.assertEqual(written + suppressed, 1000)

    def test_a_bad_frame_ends_its_connection_alone(self):
        cases = [
            ("frame over the limit", struct.pack(">I", MAX_FRAME + 1), "frame size too big"),
            ("trailing bytes", frame(request(1, PING) + b"\x00"), "Slice had bytes remaining after deserialization"),
            ("unknown index", frame(request(1, 11)),
             "invalid value: integer `11`, expected variant index 0 <= i < 11"),
        ]
        other = self.connect()
        for name, data, text in cases:
            with self.subTest(name):
                conn = self.connect()
                self.assertEqual(conn.call(1, PING)[:2], (1, PING))
                conn.send(data)
                self.assertTrue(conn.closed())
                log_has(self.server, "WARN", FRAMEWORK, f"Requests stream errored out: {text}")
                self.assertEqual(other.call(2, LIVENESS), (2, LIVENESS, True))


class NegotiatedBinaryTest(unittest.TestCase):
    """A fallback server on the IPv6 wildcard: a client from 127.0.0.1 is a
    Remote peer ([::ffff:127.0.0.1]), one from ::1 a Loopback one."""

    def start(self, env=None):
        self.port = free_port()
        self.server = Server(["--bind-mode", "fallback", "--bind", "::", "--port", str(self.port)], env=env)
        self.addCleanup(self.server.close)

    def negotiate(self, host, sent_along=b""):
        conn = BinConn(socket.create_connection((host, self.port)))
        self.addCleanup(conn.close)
        conn.send(b"PROTOCOLS: binrpc, jsonrpc\n" + sent_along)
        self.assertEqual(conn.exactly(len(b"PROTOCOL: binrpc\n")), b"PROTOCOL: binrpc\n")
        return conn

    def refused(self, conn):
        """The requests refused, each with permission denied and a detail that names it."""
        conn.send(b"".join(frame(request(i, i)) for i in range(11)))
        out = []
        for i in range(11):
            id_, index, value = conn.answer()
            self.assertEqual(id_, i)
            if index == "error":
                self.assertEqual(value[0], 1)
                self.assertRegex(value[1], r"^CorvelinRpc\.\w+ refused: ")
                out.append(i)
            else:
                self.assertEqual(index, i)
        return out

    def test_the_gate_and_the_quarantine_check_apply_as_for_json_rpc(self):
        data = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "data")
        os.makedirs(data)
        record = {"source": "127.0.0.1", "reason": "e2e", "threat_id": "t-1",
                  "started_at": {"secs_since_epoch": 1700000000, "nanos_since_epoch": 0}}
        for mode, quarantined, host, expected in [
            ("permissive", False, "127.0.0.1", []),
            ("enforced", False, "127.0.0.1", PROTECTED),
            ("enforced", False, "::1", []),
            ("permissive", True, "127.0.0.1", [i for i in range(11) if i not in HEALTH]),
        ]:
            with self.subTest(mode=mode, quarantined=quarantined, host=host):
                with open(os.path.join(data, "quarantine.json"), "w") as f:
                    json.dump({"127.0.0.1": record} if quarantined else {}, f)
                self.start({"CORVELIN_AUTH_MODE": mode, "CORVELIN_DATA_DIR": data})
                conn = self.negotiate(host)
                self.assertEqual(self.refused(conn), expected)
                self.server.wait_for(re.escape("G65 → binrpc on TCP "))
                self.server.stop()

    def test_a_negotiated_frame_over_eight_mebibytes_ends_that_connection(self):
        self.start()
        conn = self.negotiate("127.0.0.1")
        other = self.negotiate("127.0.0.1")
        conn.send(struct.pack(">I", MAX_FRAME + 1) + b"x" * 1024)
        self.assertTrue(conn.closed())
        log_has(self.server, "WARN", FRAMEWORK, "Requests stream errored out: frame size too big")
        self.assertEqual(other.call(1, PING), (1, PING, "pong"))


    def test_frames_sent_with_the_offer_are_answered(self):
        self.start()
        conn = self.negotiate("127.0.0.1", frame(request(1, PING)) + frame(request(2, VERSION)))
        self.assertEqual([conn.answer() for _ in range(2)], [(1, PING, "pong"), (2, VERSION, "0.2.18")])


class ShutdownTest(unittest.TestCase):
    def test_the_socket_is_removed_unless_another_has_taken_its_place(self):
        for replaced in (False, True):
            with self.subTest(replaced=replaced):
                server = Server()
                self.addCleanup(server.close)
                path = binary_socket(server)
                self.assertTrue(os.path.exists(path))
                stand_in = None
                if replaced:
                    os.unlink(path)
                    stand_in = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    stand_in.bind(path)
                    self.addCleanup(stand_in.close)
                rc, err = server.stop()
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(os.path.exists(path), replaced)
                self.assertEqual(sorted(os.listdir(server.sock_dir)), ["corvelin.binrpc.sock"] if replaced else [])


if __name__ == "__main__":
    harness.main()
