#!/usr/bin/env python3
"""End-to-end tests of where a connection comes from and what the method gate
makes of it: a dual-stack TCP listener sees a local IPv4 client as a remote
peer named by its IPv4-mapped address; the gate over real sockets in
permissive and enforced mode, with capability tokens from the environment,
observed through the replies, the log and the audit entries the server
forwards; and an accept loop that runs out of descriptors, warns without
flooding the log, and serves again once descriptors are free."""
import json
import os
import re
import resource
import tempfile
import socket
import threading
import time
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Conn, Server, free_port, request

GATE_TARGET = "corvelin::ipc::method_gate"
PROTECTED = "security.nonexistent"  # protected by the gate, served by no handler
REFUSAL = {"code": -32001, "message": f"permission denied: method '{PROTECTED}' requires a capability token"}
UNKNOWN = {"code": -32601, "message": f"unknown method: {PROTECTED}"}
TOKENS = " alpha-token , ,beta "  # two issued tokens once trimmed


def tcp(host, port):
    """A signalled JSON-RPC connection over TCP."""
    conn = Conn(socket.create_connection((host, port), timeout=5))
    conn.send(SIGNALLED)
    return conn


def with_token(method, token, id_=1):
    return request(method, id_, params={"_auth": {"token": token}})


class AuditSink:
    """A stand-in for the two forwarding targets on one TCP port: answers every
    call and keeps the audit entries of the method gate that reach it."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.cond = threading.Condition()
        self.entries = []  # (event name, fields, severity), in arrival order
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            with peer:
                call = json.loads(peer.makefile("rb").readline())
                peer.sendall(json.dumps({"jsonrpc": "2.0", "result": {"ok": True}, "id": call["id"]}).encode()
                             + b"\n")
            params = call["params"]
            if call["method"] == "dag.event.append" and params["event_source"] == "MethodGate":
                [(name, fields)] = params["payload"].items()
                with self.cond:
                    self.entries.append((name, fields, params["severity"]))
                    self.cond.notify_all()

    def env(self):
        endpoint = f"127.0.0.1:{self.port}"
        return {"QUORREL_ENDPOINT": endpoint, "DUNMARROW_ENDPOINT": endpoint, "CORVELIN_FORWARD_INTERVAL": "1",
                "CORVELIN_FORWARD_MIN_SEVERITY": "info"}

    def settled(self, count, quiet=1.5, timeout=10):
        """The entries once `count` have come and no more came for `quiet` s."""
        deadline = time.monotonic() + timeout * harness.TIME_SCALE
        with self.cond:
            while len(self.entries) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
        time.sleep(quiet)
        with self.cond:
            return list(self.entries)

    def close(self):
        self.listener.close()


class GateServer:
    """A fallback server bound to the IPv6 wildcard, so one process has a
    Unix, a Loopback (::1) and a Remote (127.0.0.1 seen as ::ffff:127.0.0.1)
    client, with its gate audit forwarded to a sink."""

    def __init__(self, test, env):
        self.sink = AuditSink()
        test.addCleanup(self.sink.close)
        self.port = free_port()
        log = "info,corvelin::ipc::transport=debug"
        self.server = Server(["--bind-mode", "fallback", "--bind", "::", "--port", str(self.port)],
                             env={"CORVELIN_LOG": log, "CORVELIN_CAPABILITY_TOKENS": TOKENS, **self.sink.env(),
                                  **env})
        test.addCleanup(self.server.close)
        # The forwarder starts from the newest entry it finds when its loop
        # begins: an entry made before that is not forwarded.
        self.server.wait_for(re.escape("RW-5 Phase 3 forwarding loop started"))

    def clients(self):
        unix = self.server.connect()
        unix.send(SIGNALLED)
        return {"Unix": unix, "Loopback": tcp("::1", self.port), "Remote": tcp("127.0.0.1", self.port)}

    def gate_lines(self):
        return self.server.messages((GATE_TARGET,))


class RemoteOriginTest(unittest.TestCase):
    def test_ipv4_client_of_dual_stack_listener_is_remote_with_mapped_source(self):
        gate = GateServer(self, {})
        clients = gate.clients()
        for origin, conn in clients.items():
            with self.subTest(origin=origin):
                self.assertEqual(conn.call(request("auth.peer_info"))["result"], {"origin": origin, "has_token": False})
                self.assertEqual(conn.call(with_token("auth.peer_info", "anything"))["result"],
                                 {"origin": origin, "has_token": True})
        remote_port = clients["Remote"].sock.getsockname()[1]
        loopback_port = clients["Loopback"].sock.getsockname()[1]
        gate.server.wait_for(re.escape(f"TCP [::ffff:127.0.0.1]:{remote_port} connection accepted"))
        gate.server.wait_for(re.escape(f"TCP [::1]:{loopback_port} connection accepted"))
        for conn in clients.values():
            conn.close()

    def test_quarantine_names_the_whole_mapped_source_and_spares_loopback(self):
        # The mapped peer is looked up by its IPv4 address, so quarantining
        # 127.0.0.1 reaches it; a ::1 client has no source to look up.
        data = os.path.join(self.enterContext(tempfile.TemporaryDirectory()), "data")
        os.makedirs(data)
        record = {"source": "127.0.0.1", "reason": "e2e", "threat_id": "t-1",
                  "started_at": {"secs_since_epoch": 1700000000, "nanos_since_epoch": 0}}
        with open(os.path.join(data, "quarantine.json"), "w") as f:
            json.dump({"127.0.0.1": record}, f)
        gate = GateServer(self, {"CORVELIN_DATA_DIR": data})
        clients = gate.clients()
        remote = clients["Remote"]
        source = f"[::ffff:127.0.0.1]:{remote.sock.getsockname()[1]}"
        self.assertEqual(remote.call(request("identity.get", 4)),
                         {"jsonrpc": "2.0", "error": {"code": -32001, "message": f"source '{source}' is quarantined"},
                          "id": 4})
        self.assertEqual(remote.call(request("health.liveness"))["result"], {"status": "alive"})
        self.assertEqual(clients["Loopback"].call(request("identity.get"))["result"]["vantyl"], "corvelin")
        gate.server.wait_for("corvelin::ipc::dispatch: " + re.escape(
            f"Rejecting request from quarantined source method=identity.get source={source}") + "$")
        self.assertEqual(gate.sink.settled(1),
                         [("GateRejection", {"method": "identity.get", "origin": f"quarantined:{source}"}, "Warn")])
        for conn in clients.values():
            conn.close()


class MethodGateTest(unittest.TestCase):
    """Each row: origin, token presented in params (None: none), the error the
    protected method gets (None: it passes the gate and is unknown)."""

    def run_protected_calls(self, gate, rows):
        clients = gate.clients()
        for i, (origin, token, refused) in enumerate(rows):
            with self.subTest(origin=origin, token=token):
                call = request(PROTECTED, i) if token is None else with_token(PROTECTED, token, i)
                self.assertEqual(clients[origin].call(call), {"jsonrpc": "2.0", "error": refused or UNKNOWN, "id": i})
        return clients

    def test_enforced_gate_refuses_only_unauthenticated_remote_calls(self):
        gate = GateServer(self, {"CORVELIN_AUTH_MODE": "Strict"})
        clients = self.run_protected_calls(gate, [
            ("Remote", None, REFUSAL),
            ("Remote", "nope", REFUSAL),
            ("Remote", "", REFUSAL),
            ("Remote", "beta", None),
            ("Remote", "alpha-token", None),
            ("Loopback", None, None),
            ("Unix", None, None),
        ])
        remote = clients["Remote"]
        # Public names answer a Remote caller without a token, public by list or by prefix.
        self.assertEqual(remote.call(request("health.liveness"))["result"], {"status": "alive"})
        self.assertEqual(remote.call(request("method_gate.status"))["result"]["mode"], "enforced")
        self.assertEqual(remote.call(request("zarn.info"))["error"],
                         {"code": -32601, "message": "unknown method: zarn.info"})
        self.assertEqual(remote.call(request("auth.check"))["result"], {"authenticated": False, "mode": "enforced"})
        self.assertEqual(remote.call(with_token("auth.check", "nope"))["result"],
                         {"authenticated": False, "mode": "enforced"})
        self.assertEqual(remote.call(with_token("auth.check", "alpha-token"))["result"],
                         {"authenticated": True, "mode": "enforced"})

        refusal = ("method gate: REJECTED unauthenticated remote call to protected method "
                   f"method={PROTECTED} origin=Remote")
        gate.server.wait_for(re.escape(refusal), count=3)
        self.assertEqual(gate.gate_lines(), [refusal] * 3)
        self.assertEqual(gate.sink.settled(3),
                         [("GateRejection", {"method": PROTECTED, "origin": "Remote"}, "Warn")] * 3)
        self.assertNotIn("alpha-token", "\n".join(gate.server.lines))
        for conn in clients.values():
            conn.close()

    def test_permissive_gate_warns_about_remote_calls_and_audits_every_origin(self):
        gate = GateServer(self, {})
        clients = self.run_protected_calls(gate, [
            ("Remote", None, None),
            ("Remote", "beta", None),
            ("Loopback", None, None),
            ("Unix", "nope", None),
        ])
        self.assertEqual(clients["Remote"].call(request("auth.mode"))["result"], {"mode": "permissive"})
        gate.server.wait_for(re.escape(f"permissive — allowing) method={PROTECTED} origin=Remote"))
        self.assertEqual(gate.gate_lines(), [
            "method gate: unauthenticated remote call to protected method (permissive — allowing) "
            f"method={PROTECTED} origin=Remote"])
        self.assertEqual(gate.sink.settled(3), [
            ("GatePermissiveAllow", {"method": PROTECTED, "origin": origin}, "Info")
            for origin in ("Remote", "Loopback", "Unix")])
        for conn in clients.values():
            conn.close()


class AcceptExhaustionTest(unittest.TestCase):
    def test_out_of_descriptors_warns_at_most_once_a_second_and_recovers(self):
        limit = 48

        def low_descriptor_limit():
            _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))

        server = Server(preexec_fn=low_descriptor_limit)
        self.addCleanup(server.close)
        first = server.connect()
        first.send(SIGNALLED)
        self.assertEqual(first.call(request("health.liveness"))["id"], 1)
        # More connections than the server has descriptors: the rest wait in
        # the listen queue while accepting fails.
        crowd = [server.connect() for _ in range(limit + 10)]
        warning = re.compile(r"WARN corvelin::ipc::transport: Transient accept error: Too many open files "
                             r"\(os error 24\) — retrying$")
        server.wait_for(warning)
        started = time.monotonic()
        time.sleep(2)
        # A connection accepted before the exhaustion is still served.
        self.assertEqual(first.call(request("lifecycle.state", 2))["result"], {"state": "running"})
        warned = [l for l in server.lines if warning.search(l)]
        self.assertLessEqual(len(warned), int(time.monotonic() - started) + 2, warned[:3])

        for conn in crowd:
            conn.close()
        fresh = server.connect()
        fresh.send(SIGNALLED)
        self.assertEqual(fresh.call(request("health.liveness", 3))["id"], 3)
        self.assertIsNone(server.proc.poll())
        fresh.close()
        first.close()
        rc, err = server.stop()
        self.assertEqual((rc, err), (0, b""))


if __name__ == "__main__":
    harness.main()
