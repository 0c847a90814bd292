#!/usr/bin/env python3
"""End-to-end tests of secure sessions on the real server, with an in-process
provider: the relayed handshake over the Unix socket and loopback TCP, with
and without signal bytes; its refusals (the provider says no, no provider,
a mesh relay provider, garbage, the deadline); zarn.negotiate with its
successes, fallbacks and errors; sealed requests, batches and notifications;
damaged frames; the sweep; and a server that keeps serving others after each
refusal."""
import base64
import json
import os
import re
import socket
import struct
import threading
import time
import unittest

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

import server_harness as harness
from server_harness import Server, free_port, request
from zarn_keys import frame, handshake_key, session_keys

SEED = "family-seed-0123456789"
TRANSPORT = ("corvelin::ipc::transport",)
LOOP = ("corvelin::ipc::server",)
NEGOTIATE = ("corvelin::ipc::transport::negotiate",)
DEBUG_LOG = "info,corvelin::ipc=debug"
MAX_FRAME = 16 * 1024 * 1024


HANDSHAKE_KEY = handshake_key(SEED.encode())


class Provider:
    """The handshake provider: one JSON-RPC line in, one out, per connection.
    create_session hands out tok-<n>; verify accepts any response but
    "wrong" and names the session sess-<n>, after `verify_delay` seconds."""

    def __init__(self, path, fixed_id=None, verify_delay=0):
        self.path = path
        self.fixed_id = fixed_id  # the session id of every verify, when given
        self.verify_delay = verify_delay
        self.calls = []
        self.lock = threading.Lock()
        self.count = 0
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            chunks = []
            while not chunks or b"\n" not in chunks[-1]:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    return
                chunks.append(chunk)
            req = json.loads(b"".join(chunks).split(b"\n", 1)[0])
            method, params = req["method"], req.get("params")
            with self.lock:
                self.calls.append((method, params))
                if method == "zarn.server.create_session":
                    self.count += 1
                    result = {"session_token": f"tok-{self.count}", "server_ephemeral_pub": "spub",
                              "challenge": "ch"}
            if method == "zarn.server.verify":
                time.sleep(self.verify_delay)
                if params["response"] == "wrong":
                    result = {"verified": False, "error": "bad proof"}
                else:
                    n = params["session_token"].split("-")[1]
                    result = {"verified": True, "session_id": self.fixed_id or f"sess-{n}",
                              "cipher": "chacha20-poly1305"}
            elif method == "zarn.server.negotiate":
                result = {}
            conn.sendall(json.dumps({"jsonrpc": "2.0", "result": result, "id": req["id"]}).encode() + b"\n")

    def close(self):
        self.sock.close()


class Client:
    """One connection to the server, speaking frames, lines and sealed frames."""

    def __init__(self, conn):
        self.conn = conn
        self.keys = None  # (client-to-server, server-to-client)

    def read_exact(self, n):
        while len(self.conn.buf) < n:
            chunk = self.conn.sock.recv(65536)
            if not chunk:
                raise EOFError(self.conn.buf)
            self.conn.buf += chunk
        out, self.conn.buf = self.conn.buf[:n], self.conn.buf[n:]
        return out

    def read_frame(self):
        (n,) = struct.unpack(">I", self.read_exact(4))
        return self.read_exact(n)

    def handshake(self, signal=b"\xec\x02", answer="ok"):
        """The client side up to HandshakeComplete (or HandshakeError)."""
        self.conn.send(signal + frame(json.dumps({"client_ephemeral_pub": "cpub"}).encode()))
        hello = json.loads(self.read_frame())
        self.conn.send(frame(json.dumps({"response": answer, "preferred_cipher": "chacha20-poly1305"}).encode()))
        return hello, json.loads(self.read_frame())

    def call(self, doc):
        return self.conn.call(doc)

    def negotiate(self, params, id_=1):
        reply = self.call(request("zarn.negotiate", id_, params=params))
        result = reply.get("result", {})
        if result.get("cipher") == "chacha20-poly1305":
            self.keys = session_keys(SEED.encode(), base64.b64decode(params.get("client_nonce", "")),
                                     base64.b64decode(result["server_nonce"]))
        return reply

    def sealed_payload(self, text):
        nonce = os.urandom(12)
        return nonce + ChaCha20Poly1305(self.keys[0]).encrypt(nonce, text, None)

    def send_sealed(self, doc):
        text = doc if isinstance(doc, bytes) else json.dumps(doc).encode()
        self.conn.send(frame(self.sealed_payload(text)))

    def read_sealed(self):
        payload = self.read_frame()
        return json.loads(ChaCha20Poly1305(self.keys[1]).decrypt(payload[:12], payload[12:], None))

    def sealed_call(self, doc):
        self.send_sealed(doc)
        return self.read_sealed()

    def closed(self):
        """True once the server has closed the connection (nothing more came)."""
        try:
            while True:
                chunk = self.conn.sock.recv(65536)
                if not chunk:
                    return True
                self.conn.buf += chunk
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.conn.close()


def flip_last_bit(payload):
    return payload[:-1] + bytes([payload[-1] ^ 1])


def negotiate_params(session, **extra):
    return {"session_id": session, "client_nonce": base64.b64encode(os.urandom(16)).decode(),
            "ciphers": ["chacha20-poly1305"], **extra}


def latest_seq(client):
    return client.call(request("security.audit_log", params={"limit": 0}))["result"]["latest_seq"]


def entries_after(events, seq, kind):
    return [e["kind"][kind] for e in events if e["seq"] > seq and kind in e["kind"]]


def alive(client):
    return client.call(request("health.liveness", "live"))["result"] == {"status": "alive"}


def serves_a_new_connection(server):
    c = Client(server.connect())
    try:
        return alive(c)
    finally:
        c.close()


class SecureSessionTest(unittest.TestCase):
    """A fallback server (Unix socket and loopback TCP) with a provider."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.dir = harness.tempfile.TemporaryDirectory(prefix="corvelin-provider-")
        cls.provider = Provider(os.path.join(cls.dir.name, "zarn.sock"))
        cls.server = Server(["--bind-mode", "fallback", "--port", str(cls.port)],
                            env={"FAMILY_ID": "alpha", "ZARN_PROVIDER_SOCKET": cls.provider.path,
                                 "FAMILY_SEED": SEED, "CORVELIN_LOG": DEBUG_LOG})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.provider.close()
        cls.dir.cleanup()

    def client(self, tcp=False):
        return Client(self.server.connect(self.port if tcp else None))

    def session(self, tcp=False, signal=b"\xec\x02"):
        c = self.client(tcp)
        _, done = c.handshake(signal)
        return c, done["session_id"]

    def still_serving(self):
        self.assertTrue(serves_a_new_connection(self.server))

    def test_start_up_names_the_provider(self):
        self.assertIn(f'ZARN Phase 2 active: provider=Uds {{ path: "{self.provider.path}" }}',
                      self.server.messages(("corvelin::ipc",)))

    def test_handshake_then_json_rpc_on_the_same_connection(self):
        for tcp in (False, True):
            for signal in (b"\xec\x02", b"\xec\x03", b""):
                with self.subTest(tcp=tcp, signal=signal):
                    c = self.client(tcp)
                    hello, done = c.handshake(signal)
                    self.assertEqual(set(hello), {"challenge", "server_ephemeral_pub", "session_token"})
                    self.assertEqual(done["status"], "complete")
                    self.assertEqual(done["cipher"], "chacha20-poly1305")
                    sid = done["session_id"]
                    self.assertEqual(hello["session_token"], "tok-" + sid.split("-")[1])
                    # The connection token verifies while the session is registered.
                    self.assertTrue(c.call(request("auth.check"))["result"]["authenticated"])
                    self.assertTrue(c.call(request("auth.peer_info"))["result"]["has_token"])
                    label = "TCP 127.0.0.1:\\d+" if tcp else "UDS"
                    self.server.wait_for(f"DEBUG corvelin::ipc::transport: ZARN authenticated {label}: "
                                         f"session={sid}$")
                    c.close()
                    self.server.wait_for(f"Session {sid} evicted on connection close")
        # The provider got the family seed untrimmed with every session it created.
        with self.provider.lock:
            seeds = {p["family_seed"] for m, p in self.provider.calls if m == "zarn.server.create_session"}
        self.assertEqual(seeds, {SEED})
        # Nothing secret in the log.
        text = "\n".join(self.server.lines)
        self.assertNotIn(SEED, text)
        self.assertNotIn(HANDSHAKE_KEY.hex(), text)

    def test_refused_handshakes_leave_the_server_serving(self):
        c = self.client()
        _, refusal = c.handshake(answer="wrong")
        self.assertEqual(refusal, {"error": "handshake_failed", "reason": "bad proof"})
        self.assertTrue(c.closed())
        c.close()
        self.server.wait_for("WARN corvelin::ipc::transport: ZARN handshake failed UDS: handshake: verify failed: "
                             "bad proof$")
        self.still_serving()

        # A batch sent without signal bytes reads as a frame far too large.
        c = self.client()
        c.conn.send(b'[{"jsonrpc":"2.0","method":"health.liveness","id":1}]\n')
        self.assertTrue(c.closed())
        c.close()
        self.server.wait_for("ZARN handshake failed UDS: handshake: read ClientHello: ZARN frame too large: "
                             + str(int.from_bytes(b'[{"j', "big")) + "$")
        # So does a hello that is no JSON.
        c = self.client()
        c.conn.send(b"\xec\x02" + frame(b"garbage"))
        self.assertTrue(c.closed())
        c.close()
        self.server.wait_for("ZARN handshake failed UDS: handshake: parse ClientHello: ")
        self.still_serving()

    def test_negotiation_switches_to_sealed_frames(self):
        c, sid = self.session(tcp=True)
        start = latest_seq(c)
        reply = c.negotiate(negotiate_params(sid, bond_type="Ionic"), id_="n")
        result = reply["result"]
        self.assertEqual(list(result), ["cipher", "fallback", "server_nonce", "version"])
        self.assertEqual((result["cipher"], result["fallback"], result["version"]),
                         ("chacha20-poly1305", False, "1.0"))
        self.assertEqual(len(base64.b64decode(result["server_nonce"], validate=True)), 32)
        self.assertEqual(reply["id"], "n")
        self.server.wait_for("ZARN Phase 3: switching to encrypted framing")

        self.assertEqual(c.sealed_call(request("health.liveness", 7)),
                         {"jsonrpc": "2.0", "result": {"status": "alive"}, "id": 7})
        self.assertTrue(c.sealed_call(request("auth.check"))["result"]["authenticated"])
        # A batch, then a notification (no frame back), then an empty frame.
        batch = [request("health.liveness", 1), {"jsonrpc": "2.0", "method": "health.liveness"},
                 request("zarn.negotiate", 2, params=negotiate_params(sid))]
        replies = c.sealed_call(batch)
        self.assertEqual(replies[0]["result"], {"status": "alive"})
        self.assertEqual(replies[1]["error"], {"code": -32600, "message": "zarn.negotiate must be sent as a "
                                                                          "standalone request, not within a batch"})
        c.send_sealed({"jsonrpc": "2.0", "method": "health.liveness"})
        c.send_sealed(b"  ")
        self.assertEqual(c.read_sealed()["error"]["code"], -32700)
        # A negotiation in sealed mode is answered sealed and changes no key.
        again = c.sealed_call(request("zarn.negotiate", 3, params=negotiate_params(sid)))
        self.assertEqual(again["result"]["cipher"], "chacha20-poly1305")
        self.assertEqual(c.sealed_call(request("health.liveness", 8))["id"], 8)

        # The standalone negotiation was audited; the sealed one was not.
        log = c.sealed_call(request("security.audit_log", params={"limit": 1000}))["result"]["events"]
        self.assertEqual(entries_after(log, start, "ZarnNegotiate"),
                         [{"cipher": "chacha20-poly1305", "session_id": "", "success": True}])
        c.close()
        self.server.wait_for(f"Session {sid} evicted on connection close")

    def test_negotiation_fallbacks_and_errors_keep_the_connection_plain(self):
        c, sid = self.session()
        other, other_sid = self.session()
        plain = self.client()
        null = {"cipher": "null", "fallback": True, "server_nonce": "", "version": "1.0"}
        cases = [
            (c, {"session_id": sid, "ciphers": ["hmac-plain"]}, {"result": null}),
            (c, {"session_id": sid, "ciphers": [], "preferred_cipher": "chacha20-poly1305"}, {"result": null}),
            (c, {"session_id": sid, "ciphers": ["hmac-plain"], "bond_type": "Ionic"}, {"result": null}),
            (c, None, {"error": {"code": -32602, "message": "zarn.negotiate requires session_id, client_nonce, "
                                                            "ciphers/preferred_cipher"}}),
            (c, [], {"error": {"code": -32602, "message": "session_id is required"}}),
            (c, {"session_id": sid, "client_nonce": "abc"},
             {"error": {"code": -32602, "message": "base64 decode failed: Invalid padding"}}),
            # another connection's session, and any session on a connection without one
            (c, negotiate_params(other_sid), {"error": {"code": -32602, "message": "session_id not found in registry"}}),
            (plain, negotiate_params(sid), {"error": {"code": -32602, "message": "session_id not found in registry"}}),
        ]
        for conn, params, expected in cases:
            with self.subTest(params=params):
                doc = request("zarn.negotiate", 5, **({} if params is None else {"params": params}))
                reply = conn.call(doc)
                self.assertEqual({k: v for k, v in reply.items() if k in ("result", "error")}, expected)
                self.assertTrue(alive(conn))  # still plain
        self.server.wait_for("WARN corvelin::ipc::transport::negotiate: bond type requires stronger cipher than "
                             "negotiated — rejecting bond_type=Ionic selected=null minimum=chacha20-poly1305")
        # The other session is untouched and still negotiates.
        self.assertEqual(other.negotiate(negotiate_params(other_sid))["result"]["cipher"], "chacha20-poly1305")
        self.assertTrue(other.sealed_call(request("health.liveness"))["result"])
        for conn in (c, other, plain):
            conn.close()

    def test_damaged_frames_close_only_their_connection(self):
        probe = self.client()
        start = latest_seq(probe)
        too_long = struct.pack(">I", MAX_FRAME + 1)
        cases = [
            ("tampered", lambda c: frame(flip_last_bit(c.sealed_payload(b"{}"))),
             "ZARN decrypt error: crypto: decrypt: authentication failed"),
            ("too short", lambda c: frame(b"x" * 10), "ZARN decrypt error: crypto: frame too short: 10 bytes (min 28)"),
            ("too long", lambda c: too_long, f"ZARN encrypted frame read error: ZARN frame too large: {MAX_FRAME + 1}"),
            ("truncated", lambda c: frame(c.sealed_payload(b"{}"))[:20], None),
        ]
        for name, damaged, warning in cases:
            with self.subTest(name):
                c, sid = self.session()
                c.negotiate(negotiate_params(sid))
                self.assertEqual(c.sealed_call(request("health.liveness"))["result"], {"status": "alive"})
                c.conn.send(damaged(c))
                if name == "truncated":
                    c.conn.sock.shutdown(socket.SHUT_WR)
                self.assertTrue(c.closed())
                self.assertEqual(c.conn.buf, b"")
                self.server.wait_for(f"Session {sid} evicted on connection close")
                if warning:
                    self.server.wait_for("WARN corvelin::ipc::server: " + re.escape(warning) + "$")
                c.close()
                self.still_serving()
        audit = probe.call(request("security.audit_log", params={"limit": 1000}))["result"]["events"]
        self.assertEqual(entries_after(audit, start, "ZarnDecryptFailure"),
                         [{"reason": "crypto: decrypt: authentication failed"},
                          {"reason": "crypto: frame too short: 10 bytes (min 28)"}])
        probe.close()


class SweepAndLimitsTest(unittest.TestCase):
    """A server with a short session life, a cipher floor and a short deadline."""

    @classmethod
    def setUpClass(cls):
        cls.dir = harness.tempfile.TemporaryDirectory(prefix="corvelin-provider-")
        cls.provider = Provider(os.path.join(cls.dir.name, "zarn.sock"))
        cls.deadline = max(1, round(2 * harness.TIME_SCALE))
        cls.server = Server(env={"FAMILY_ID": "alpha", "ZARN_PROVIDER_SOCKET": cls.provider.path,
                                 "FAMILY_SEED": SEED, "CORVELIN_LOG": DEBUG_LOG, "CORVELIN_SESSION_TTL": "2",
                                 "CORVELIN_SESSION_SWEEP": "1", "CORVELIN_CIPHER_FLOOR": "chacha20-poly1305",
                                 "CORVELIN_HANDSHAKE_DEADLINE": str(cls.deadline)})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.provider.close()
        cls.dir.cleanup()

    def test_floor_then_sweep_while_the_connection_stays_usable(self):
        c = Client(self.server.connect())
        _, done = c.handshake()
        sid = done["session_id"]
        reply = c.negotiate({"session_id": sid, "ciphers": ["hmac-plain"]})
        self.assertEqual(reply["result"]["cipher"], "null")
        self.server.wait_for("server cipher floor not met — rejecting selected=null floor=chacha20-poly1305$")
        self.assertTrue(c.call(request("auth.check"))["result"]["authenticated"])

        self.server.wait_for(r"INFO corvelin::ipc::transport::negotiate: Session TTL sweep: evicted 1 expired "
                             r"sessions$", timeout=10)
        self.server.wait_for(r"DEBUG corvelin::ipc: session sweep complete active=0$")
        # The connection goes on in plain requests; its session is gone.
        self.assertTrue(alive(c))
        self.assertFalse(c.call(request("auth.check"))["result"]["authenticated"])
        reply = c.negotiate(negotiate_params(sid))
        self.assertEqual(reply["error"]["message"], "session_id not found in registry")
        c.close()
        self.server.wait_for(f"Session {sid} evicted on connection close")

    def test_a_handshake_that_outlives_its_deadline_is_abandoned(self):
        c = Client(self.server.connect())
        start = time.monotonic()
        c.conn.send(b"\xec\x02")
        self.assertTrue(c.closed())
        self.assertGreaterEqual(time.monotonic() - start, self.deadline - 0.5)
        self.server.wait_for(f"WARN corvelin::ipc::transport: ZARN handshake failed UDS: handshake: timed out "
                             f"after {self.deadline}s$")
        c.close()
        self.assertTrue(serves_a_new_connection(self.server))


class OneSessionIdForEveryoneTest(unittest.TestCase):
    """A provider that names every session alike."""

    def test_a_connection_that_ends_leaves_the_others_session_registered(self):
        with harness.tempfile.TemporaryDirectory(prefix="corvelin-provider-") as tmp:
            provider = Provider(os.path.join(tmp, "zarn.sock"), fixed_id="same")
            server = Server(env={"FAMILY_ID": "alpha", "ZARN_PROVIDER_SOCKET": provider.path,
                                 "FAMILY_SEED": SEED, "CORVELIN_LOG": DEBUG_LOG})
            try:
                first, second = Client(server.connect()), Client(server.connect())
                for c in (first, second):
                    self.assertEqual(c.handshake()[1]["session_id"], "same")
                    self.assertTrue(c.call(request("auth.check"))["result"]["authenticated"])
                # The later registration holds the id; the earlier connection's end leaves it.
                first.close()
                server.wait_for("Session same evicted on connection close$")
                self.assertTrue(second.call(request("auth.check"))["result"]["authenticated"])
                second.close()
                server.wait_for("Session same evicted on connection close$", count=2)
            finally:
                server.close()
                provider.close()


class WithoutAUsableProviderTest(unittest.TestCase):
    def test_no_family_means_plain_json_rpc_on_the_handshake_signal(self):
        server = Server()
        try:
            c = Client(server.connect())
            c.conn.send(b"\xec\x02")
            self.assertTrue(alive(c))
            c.close()
            self.assertNotIn("ZARN", "\n".join(server.lines))
        finally:
            server.close()

    def test_a_mesh_relay_provider_fails_every_handshake(self):
        relay = json.dumps({"transport": "mesh_relay", "peer_id": "p", "capability": "c"})
        server = Server(env={"FAMILY_ID": "alpha", "ZARN_PROVIDER_TRANSPORT": relay})
        try:
            c = Client(server.connect())
            c.conn.send(b"\xec\x02" + frame(b"{}"))
            self.assertTrue(c.closed())
            server.wait_for('ZARN handshake failed UDS: provider: MeshRelay { peer_id: "p", capability: "c" }: '
                            "io: mesh_relay transport not yet implemented \\(peer=p, cap=c\\)$")
            c.close()
            self.assertTrue(serves_a_new_connection(server))
        finally:
            server.close()


if __name__ == "__main__":
    harness.main()
