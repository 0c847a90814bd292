#!/usr/bin/env python3
"""End-to-end tests of the running server: it binds its Unix socket (with the
"security.sock" link) and, in fallback mode, a loopback TCP port; answers
JSON-RPC lines, batches, notifications, the liveness probe and the one-line
negotiation; survives an oversized line on one connection and a batch whose
replies add up to gigabytes; and stops in order on SIGTERM or SIGINT, without
waiting for the rest of a batch in flight, removing only the socket files it
made."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import server_harness as harness
from server_harness import (MAX_LINE, READY, SIGNALLED, Server, free_port, log_time, memory_kib, request,
                            sigterm_caught)


def quarantined(path):
    """The sources in a quarantine file; none while it is missing or being replaced."""
    try:
        with open(path) as f:
            return list(json.load(f))
    except (FileNotFoundError, ValueError):
        return []


def read_to_end(conn):
    data = conn.buf
    while True:
        chunk = conn.sock.recv(1 << 20)
        if not chunk:
            return data
        data += chunk


class ServingTest(unittest.TestCase):
    """One fallback server for every request test: Unix socket and TCP."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.server = Server(["--bind-mode", "fallback", "--port", str(cls.port)])

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def connections(self):
        return [("uds", self.server.connect()), ("tcp", self.server.connect(self.port))]

    def test_start_up_lines_and_files(self):
        p = self.port
        msgs = self.server.messages(("corvelin", "corvelin::ipc"))
        self.assertEqual(msgs[:5], [
            f"Corvelin server starting on 127.0.0.1:{p} + UDS (bind-mode: fallback)",
            f"TCP listening on 127.0.0.1:{p}",
            f"UDS listening on {self.server.socket}",
            "Capability symlink: security.sock -> corvelin.sock",
            msgs[4],
        ])
        self.assertRegex(msgs[4], r"^Corvelin IPC ready \(TCP: true, UDS: true, ")
        link = os.path.join(self.server.sock_dir, "security.sock")
        self.assertEqual(os.readlink(link), "corvelin.sock")

    def test_one_request_per_method_family(self):
        cases = [
            ("health.liveness", lambda r: self.assertEqual(r, {"status": "alive"})),
            ("health.readiness", lambda r: self.assertEqual(r, {"ready": True, "state": "running"})),
            ("lifecycle.state", lambda r: self.assertEqual(r, {"state": "running"})),
            ("auth.mode", lambda r: self.assertEqual(r, {"mode": "permissive"})),
            ("method_gate.status", lambda r: self.assertEqual(r["public_prefixes"], ["health.", "zarn."])),
            ("identity.get", lambda r: self.assertEqual((r["vantyl"], r["version"]), ("corvelin", "0.2.18"))),
            ("capabilities.list", lambda r: self.assertEqual(r["count"], 31)),
            ("zarn.capabilities", lambda r: self.assertEqual(r["protocol"], "zarn-v1")),
        ]
        for transport, conn in self.connections():
            conn.send(SIGNALLED)
            for i, (method, check) in enumerate(cases):
                with self.subTest(transport=transport, method=method):
                    reply = conn.call(request(method, i))
                    self.assertEqual(reply.get("id"), i)
                    self.assertIn("result", reply, reply)
                    check(reply["result"])
            origin = conn.call(request("auth.peer_info"))["result"]["origin"]
            self.assertEqual(origin, {"uds": "Unix", "tcp": "Loopback"}[transport])
            conn.close()

    def test_ids_batches_notifications_and_errors(self):
        conn = self.server.connect()
        conn.send(SIGNALLED)
        for id_ in ["abc", None, 0, -7, 1.5, {"k": [1]}]:
            with self.subTest(id=id_):
                self.assertEqual(conn.call(request("health.liveness", id_))["id"], id_)
        # A notification gets no reply: the next line read answers the next request.
        conn.send(b'{"jsonrpc":"2.0","method":"health.liveness"}\n')
        self.assertEqual(conn.call(request("lifecycle.state", "after"))["id"], "after")

        conn.send(b"{not json\n")
        reply = json.loads(conn.line())
        self.assertEqual((reply["error"]["code"], reply["id"]), (-32700, None))
        self.assertTrue(reply["error"]["message"].startswith("parse error: "), reply)

        batch = [request("health.liveness", 1), {"jsonrpc": "2.0", "method": "lifecycle.state"},
                 request("no.such", "x")]
        replies = conn.call(batch)
        self.assertEqual([r["id"] for r in replies], [1, "x"])
        self.assertEqual(replies[0]["result"], {"status": "alive"})
        self.assertEqual(replies[1]["error"], {"code": -32601, "message": "unknown method: no.such"})
        conn.send(b'[{"jsonrpc":"2.0","method":"health.liveness"}]\n')
        self.assertEqual(conn.call(request("health.liveness", 9))["id"], 9)
        conn.close()

    def test_integer_ids_of_any_size_come_back_with_their_digits(self):
        conn = self.server.connect()
        conn.send(SIGNALLED)
        big = "123456789012345678901234567890"
        # The id as sent, and as it comes back: what fits 64 bits and floats
        # keep their forms.
        cases = [(big, big), ("-" + big, "-" + big), (str(2**64 - 1), str(2**64 - 1)), (str(-2**63), str(-2**63)),
                 (str(2**64), str(2**64)), (str(-2**63 - 1), str(-2**63 - 1)), ("1.5", "1.5"), ("1e3", "1000.0"),
                 (f'[{big},"x"]', f'[{big},"x"]')]
        alive = '{"jsonrpc":"2.0","result":{"status":"alive"},"id":%s}'
        for sent, echoed in cases:
            with self.subTest(id=sent):
                single = '{"jsonrpc":"2.0","method":"health.liveness","id":%s}' % sent
                conn.send(single.encode() + b"\n")
                self.assertEqual(conn.line().decode(), alive % echoed)
                conn.send(f'[{single},["2.0","health.liveness",null,{sent}]]\n'.encode())
                self.assertEqual(conn.line().decode(), f"[{alive % echoed},{alive % echoed}]")
        # The array form of zarn.negotiate too, past a double's range: its
        # refusal carries the id.
        for sent in ("1234567890" * 32, "-" + "1234567890" * 32, "2" + "0" * 308):
            with self.subTest(negotiate_id=sent[:12]):
                conn.send(f'["2.0","zarn.negotiate",{{}},{sent}]\n'.encode())
                reply = conn.line().decode()
                self.assertTrue(reply.endswith(f',"id":{sent}}}'), reply)
                self.assertEqual(json.loads(reply)["error"]["code"], -32602)
        conn.close()

    def test_probe_negotiation_and_unsignalled(self):
        for transport, conn in self.connections():
            with self.subTest(transport=transport, kind="probe"):
                conn.send(b"\xec\x00")
                data = b""
                while True:
                    chunk = conn.sock.recv(100)
                    if not chunk:
                        break
                    data += chunk
                self.assertEqual(data, b'{"vantyl":"corvelin","status":"alive"}\n')
            conn.close()
        # An offer with no name the server knows gets no reply line: JSON-RPC
        # follows, sent after the offer has been read or in the same write.
        for sent_along in (False, True):
            with self.subTest(sent_along=sent_along):
                conn = self.server.connect()
                offer = b"PROTOCOLS: jsonrpc-2.0\n"
                if sent_along:
                    conn.send(offer + json.dumps(request("health.liveness", 5)).encode() + b"\n")
                else:
                    conn.send(offer)
                    time.sleep(0.3)
                    conn.send(json.dumps(request("health.liveness", 5)).encode() + b"\n")
                self.assertEqual(json.loads(conn.line()), {"jsonrpc": "2.0", "result": {"status": "alive"}, "id": 5})
                conn.close()
        conn = self.server.connect()
        conn.send(b"PROTOCOLS: jsonrpc\n")
        self.assertEqual(conn.line(), b"PROTOCOL: jsonrpc")
        self.assertEqual(conn.call(request("health.liveness", 6))["id"], 6)
        conn.close()
        conn = self.server.connect()  # the request in the offer's write
        conn.send(b"PROTOCOLS: jsonrpc\n" + json.dumps(request("health.liveness", 8)).encode() + b"\n")
        self.assertEqual(conn.line(), b"PROTOCOL: jsonrpc")
        self.assertEqual(json.loads(conn.line())["id"], 8)
        conn.close()
        conn = self.server.connect()  # no signal bytes: served after a warning
        self.assertEqual(conn.call(request("health.liveness", 7))["id"], 7)
        conn.close()

    def test_oversized_line_closes_only_its_connection(self):
        other = self.server.connect()
        other.send(SIGNALLED)
        big = self.server.connect()
        big.send(SIGNALLED)
        try:
            big.send(b'{"jsonrpc":"2.0","method":"health.liveness","pad":"' + b"a" * MAX_LINE + b'"}\n')
        except (BrokenPipeError, ConnectionResetError):
            pass
        with self.assertRaises((EOFError, ConnectionResetError)):
            big.line()
        self.assertEqual(other.call(request("health.liveness", 3))["id"], 3)
        fresh = self.server.connect()
        self.assertEqual(fresh.call(request("health.liveness", 4))["id"], 4)
        for c in (other, big, fresh):
            c.close()


class LargeBatchTest(unittest.TestCase):
    def test_a_batch_of_huge_replies_is_written_as_it_is_answered(self):
        # 4,000 pages of 1,000 audit entries: some 220 KB a reply, close to a
        # gigabyte for the batch, which must never be held whole. Under
        # AddressSanitizer freed blocks wait in its quarantine (256 MB by
        # default) before reuse; a small one keeps the bound about our memory.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        server = Server(env={"ASAN_OPTIONS": asan})
        self.addCleanup(server.close)
        conn = server.connect()
        conn.send(SIGNALLED)
        observe = {"jsonrpc": "2.0", "method": "baseline.observe",
                   "params": {"connection_rate": 1.0, "traffic_volume": 2048, "ports_accessed": [9750],
                              "timestamp": {"secs_since_epoch": 1700000000, "nanos_since_epoch": 0}}}
        conn.send(json.dumps([observe] * 1000).encode() + b"\n")
        self.assertGreaterEqual(conn.call(request("security.audit_log", params={"limit": 1000}))["result"]["count"],
                                1000)
        before = memory_kib(server.proc.pid, "VmHWM")

        batch = [request("security.audit_log", i, params={"limit": 1000}) for i in range(4000)]
        conn.send(json.dumps(batch).encode() + b"\n")
        # The first replies arrive while later ones are still being answered.
        received = b""
        while len(received) < 16 << 20:
            chunk = conn.sock.recv(1 << 20)
            self.assertTrue(chunk, "connection closed early")
            received += chunk
        self.assertTrue(received.startswith(b'[{"jsonrpc":"2.0","result":{"count":1000,'), received[:80])
        grown_mib = (memory_kib(server.proc.pid, "VmHWM") - before) / 1024
        self.assertLess(grown_mib, 64, "the server holds replies it has not written yet")
        conn.close()

        # The write fails once the client is gone: the batch ends there and
        # the server goes on serving.
        fresh = server.connect()
        self.assertEqual(fresh.call(request("health.liveness", 2))["id"], 2)
        fresh.close()
        self.assertEqual(server.stop(), (0, b""))


class StoppingTest(unittest.TestCase):
    def setUp(self):
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.close()

    def assert_orderly_stop(self, server, sig, name):
        rc, err = server.stop(sig)
        self.assertEqual((rc, err), (0, b""))
        msgs = server.messages()
        tail = msgs[msgs.index(f"{name} received, stopping Corvelin"):]
        self.assertEqual(tail, [f"{name} received, stopping Corvelin", "Corvelin stopping...", "Corvelin stopped",
                                "cleaned up socket files"])
        return msgs

    def test_sigterm_and_sigint_stop_in_order_and_remove_the_files(self):
        for sig, name in [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")]:
            with self.subTest(signal=name):
                self.server = Server()
                conn = self.server.connect()
                conn.send(SIGNALLED)
                self.assertEqual(conn.call(request("health.liveness"))["id"], 1)
                self.assertEqual(sorted(os.listdir(self.server.sock_dir)),
                                 ["corvelin.binrpc.sock", "corvelin.sock", "security.sock"])
                self.assert_orderly_stop(self.server, sig, name)
                self.assertEqual(os.listdir(self.server.sock_dir), [])
                conn.close()
                self.server.close()
                self.server = None

    def test_sigterm_stops_a_batch_in_flight_and_idle_connections_do_not_hold_the_exit(self):
        # Each quarantine rewrites quarantine.json on disk with an fsync, so
        # this batch would run for seconds; the stop must not wait for it.
        self.server = Server()
        quarantine_file = os.path.join(self.server.dir.name, "data", "quarantine.json")
        idle = self.server.connect()
        idle.send(SIGNALLED)
        conn = self.server.connect()
        conn.send(SIGNALLED)
        sources = [f"10.9.{i >> 8}.{i & 255}" for i in range(300)]
        batch = [request("defense.quarantine", i, params={"source": s}) for i, s in enumerate(sources)]
        conn.send(json.dumps(batch).encode() + b"\n")
        deadline = time.monotonic() + 10
        while len(quarantined(quarantine_file)) < 4:
            self.assertLess(time.monotonic(), deadline, "the batch never got going")
            time.sleep(0.01)
        sent_at = time.monotonic()
        rc, err = self.server.stop(signal.SIGTERM)
        self.assertEqual((rc, err), (0, b""))
        self.assertLess(time.monotonic() - sent_at, 3.0)

        # The replies answered before the stop arrive whole, then the
        # connection ends before the closing bracket.
        data = read_to_end(conn)
        self.assertTrue(data.startswith(b"[") and not data.endswith(b"]\n"), data[-80:])
        replies = json.loads(data + b"]")
        self.assertEqual([r["id"] for r in replies], list(range(len(replies))))
        answered = [r["result"]["source"] for r in replies if "result" in r]
        self.assertLess(len(answered), len(sources))
        self.assertEqual(read_to_end(idle), b"")

        msgs = self.server.messages()
        tail = msgs[msgs.index("SIGTERM received, stopping Corvelin"):]
        self.assertEqual(tail, ["SIGTERM received, stopping Corvelin", "Corvelin stopping...", "Corvelin stopped",
                                "cleaned up socket files"])
        # The file holds exactly what was answered (nothing ran after the
        # stop), and was last written before the core stopped.
        self.assertEqual(sorted(quarantined(quarantine_file)), sorted(answered))
        stopped = next(l for l in self.server.lines if l.endswith("corvelin_core: Corvelin stopped"))
        self.assertLessEqual(os.stat(quarantine_file).st_mtime, log_time(stopped))
        for c in (idle, conn):
            c.close()

    def test_a_file_that_replaced_the_socket_is_left_in_place(self):
        self.server = Server()
        os.unlink(self.server.socket)
        with open(self.server.socket, "w") as f:
            f.write("another instance")
        self.assert_orderly_stop(self.server, signal.SIGTERM, "SIGTERM")
        with open(self.server.socket) as f:
            self.assertEqual(f.read(), "another instance")
        self.assertEqual(os.listdir(self.server.sock_dir), ["corvelin.sock"])

    def test_sigterm_during_start_up_still_stops_in_order(self):
        # A long quarantine file keeps the core's start busy for a while, so
        # the signal lands well before the listeners are bound.
        data = tempfile.TemporaryDirectory(prefix="corvelin-e2e-data-")
        self.addCleanup(data.cleanup)
        records = {f"10.0.{i >> 8}.{i & 255}": {
            "source": f"10.0.{i >> 8}.{i & 255}", "reason": "e2e", "threat_id": "t",
            "started_at": {"secs_since_epoch": 1700000000, "nanos_since_epoch": 0}} for i in range(30000)}
        with open(os.path.join(data.name, "quarantine.json"), "w") as f:
            json.dump(records, f)
        self.server = Server(env={"CORVELIN_DATA_DIR": data.name}, wait_ready=False)
        pid = self.server.proc.pid
        deadline = time.monotonic() + 10
        while not sigterm_caught(pid):
            self.assertLess(time.monotonic(), deadline, "SIGTERM never caught")
            time.sleep(0.0002)
        sent_at = time.time()
        self.assert_orderly_stop(self.server, signal.SIGTERM, "SIGTERM")
        ready = [l for l in self.server.lines if READY.search(l)]
        self.assertEqual(len(ready), 1)
        self.assertLess(sent_at, log_time(ready[0]), "the signal came after the ready line")
        self.assertEqual(os.listdir(self.server.sock_dir), [])

    def test_mesh_relay_binding_is_refused_before_anything_starts(self):
        endpoint = '{"transport":"mesh_relay","peer_id":"p","capability":"c"}'
        self.server = Server(env={"TRANSPORT_ENDPOINT": endpoint}, wait_ready=False)
        rc, err = self.server.finish()
        self.assertEqual(rc, 1)
        self.assertEqual(err, b'Error: Config("mesh_relay transport not supported for server binding")\n')
        self.assertNotIn("Corvelin starting...", self.server.messages())
        self.assertFalse(os.path.exists(self.server.sock_dir))


def logged(server, level):
    """The (target, message) pairs of the server's lines at `level`."""
    out = []
    for line in server.lines:
        m = harness.LOG_LINE.fullmatch(line)
        if m and m.group(1) == level:
            out.append((m.group(2), m.group(3)))
    return out


def write_notes(path):
    with open(path, "w") as f:
        f.write("notes")


def leave_socket_behind(path):
    """A socket file whose server has gone, as a crash leaves it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()


class SocketFilesTest(unittest.TestCase):
    """What the server finds at its socket paths when it starts, and the lines
    that name a listener it could not open."""

    def setUp(self):
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.close()

    def start(self, **kwargs):
        server = Server(**kwargs)
        self.servers.append(server)
        return server

    def refused(self, server):
        """The exit of a server that did not start: its standard error."""
        try:
            server.proc.wait(timeout=10 * harness.TIME_SCALE)
        except subprocess.TimeoutExpired:
            self.fail("the server did not stop:\n" + "\n".join(server.lines))
        rc, err = server.finish()
        self.assertEqual(rc, 1)
        self.assertFalse(any(READY.search(l) for l in server.lines))
        return err.decode()

    def assert_socket_refused(self, server, path, kind, text):
        """A start stopped at the JSON-RPC socket `path` with an error of `kind`
        and `text`, which the ERROR line before it gives with the setting."""
        err = self.refused(server)
        self.assertEqual(err, f'Error: Transport(Io(Custom {{ kind: {kind}, error: "{text}" }}))\n')
        self.assertEqual(logged(server, "ERROR"), [
            ("corvelin::ipc", f"cannot listen on the JSON-RPC socket {path}: {text} (set by --socket or TRANSPORT_ENDPOINT)")])

    def test_a_file_at_the_socket_path_that_is_not_a_socket_stops_the_start_and_stays(self):
        for kind, make in [("regular file", write_notes), ("empty directory", os.mkdir)]:
            with self.subTest(kind=kind):
                def prepare(server):
                    os.makedirs(server.sock_dir)
                    make(server.socket)
                server = self.start(prepare=prepare, wait_ready=False)
                self.assert_socket_refused(server, server.socket, "AlreadyExists",
                                           f"{server.socket} exists and is not a socket; it was left in place")
                self.assertEqual(os.listdir(server.sock_dir), ["corvelin.sock"])
                if kind == "regular file":
                    with open(server.socket) as f:
                        self.assertEqual(f.read(), "notes")
                else:
                    self.assertEqual(os.listdir(server.socket), [])

    def test_files_beside_the_socket_are_left_and_the_server_runs_without_them(self):
        def prepare(server):
            os.makedirs(server.sock_dir)
            os.mkdir(os.path.join(server.sock_dir, "corvelin.binrpc.sock"))
            write_notes(os.path.join(server.sock_dir, "security.sock"))
        server = self.start(prepare=prepare)
        binary = os.path.join(server.sock_dir, "corvelin.binrpc.sock")
        link = os.path.join(server.sock_dir, "security.sock")
        server.wait_for(r"binrpc: false")
        self.assertIn(("corvelin::ipc",
                       f"binrpc UDS server error: {binary} exists and is not a socket; it was left in place"),
                      logged(server, "ERROR"))
        self.assertIn(("corvelin::ipc",
                       f"Failed to create capability symlink: {link} exists and is not a symbolic link; "
                       "it was left in place"), logged(server, "WARN"))
        conn = server.connect()
        self.assertEqual(conn.call(request("health.liveness"))["id"], 1)
        conn.close()
        self.assertEqual(server.stop(), (0, b""))
        self.assertEqual(sorted(os.listdir(server.sock_dir)), ["corvelin.binrpc.sock", "security.sock"])
        self.assertEqual(os.listdir(binary), [])
        with open(link) as f:
            self.assertEqual(f.read(), "notes")

    def test_sockets_left_by_a_server_that_has_gone_are_replaced(self):
        def prepare(server):
            os.makedirs(server.sock_dir)
            for name in ("corvelin.sock", "corvelin.binrpc.sock"):
                leave_socket_behind(os.path.join(server.sock_dir, name))
        server = self.start(prepare=prepare)
        server.wait_for(r"binrpc: true")
        conn = server.connect()
        self.assertEqual(conn.call(request("health.liveness"))["id"], 1)
        conn.close()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(os.path.join(server.sock_dir, "corvelin.binrpc.sock"))
        self.assertEqual(logged(server, "ERROR"), [])
        self.assertEqual(server.stop(), (0, b""))

    def test_a_second_instance_on_the_same_socket_is_refused_and_the_first_serves_on(self):
        first = self.start()
        def inodes():
            return {name: os.lstat(os.path.join(first.sock_dir, name)).st_ino for name in os.listdir(first.sock_dir)}
        before = inodes()
        second = self.start(prepare=lambda s: setattr(s, "socket", first.socket), wait_ready=False)
        self.assert_socket_refused(second, first.socket, "AddrInUse", f"another instance is listening on {first.socket}")
        self.assertEqual(inodes(), before)
        conn = first.connect()
        self.assertEqual(conn.call(request("health.liveness"))["id"], 1)
        conn.close()
        self.assertEqual(first.stop(), (0, b""))
        self.assertEqual(os.listdir(first.sock_dir), [])

    def test_a_listener_that_cannot_be_opened_is_named_with_its_setting(self):
        port = free_port()
        holder = socket.socket()
        holder.bind(("127.0.0.1", port))
        holder.listen()
        self.addCleanup(holder.close)

        def run_is_a_file(server):
            write_notes(server.sock_dir)

        def default_path(server):
            run_is_a_file(server)
            server.socket = None
        cases = [
            ("--socket", run_is_a_file, [], "cannot listen on the JSON-RPC socket {socket}: Not a directory (os error 20) "
             "(set by --socket or TRANSPORT_ENDPOINT)"),
            ("socket directory", default_path, [],
             "cannot listen on the JSON-RPC socket {sock_dir}/corvelin.sock: Not a directory (os error 20) "
             "(the socket directory is set by TESSALINE_SOCKET_DIR, the path by --socket)"),
            ("--port", None, ["--bind-mode", "tcp-only", "--port", str(port)],
             f"cannot listen on TCP address 127.0.0.1 port {port}: Address already in use (os error 98) "
             "(set by --bind and --port, or TRANSPORT_ENDPOINT)"),
        ]
        for name, prepare, args, line in cases:
            with self.subTest(setting=name):
                server = self.start(args=args, prepare=prepare, wait_ready=False)
                err = self.refused(server)
                self.assertTrue(err.startswith("Error: Transport(Io(Os { "), err)
                self.assertEqual(logged(server, "ERROR"), [
                    ("corvelin::ipc", line.format(socket=server.socket, sock_dir=server.sock_dir))])

    def test_the_tcp_listener_logs_the_address_and_port_it_bound(self):
        cases = [("127.0.0.1", "127.0.0.1", "127.0.0.1", socket.AF_INET)]
        if socket.has_ipv6:
            try:
                with socket.socket(socket.AF_INET6) as s:
                    s.bind(("::1", 0))
                cases.append(("::1", "[::1]", "::1", socket.AF_INET6))
            except OSError:
                pass
        for bind, shown, host, family in cases:
            with self.subTest(bind=bind):
                server = self.start(args=["--bind-mode", "tcp-only", "--bind", bind, "--port", "0"])
                lines = [m for m in server.messages(("corvelin::ipc",)) if m.startswith("TCP listening on ")]
                self.assertEqual(len(lines), 1)
                address, port = lines[0][len("TCP listening on "):].rsplit(":", 1)
                self.assertEqual(address, shown)
                self.assertNotEqual(port, "0")
                s = socket.socket(family)
                s.settimeout(5)
                s.connect((host, int(port)))
                conn = harness.Conn(s)
                self.assertEqual(conn.call(request("health.liveness"))["id"], 1)
                conn.close()
                self.assertEqual(server.stop(), (0, b""))


if __name__ == "__main__":
    harness.main()
