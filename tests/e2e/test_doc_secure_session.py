#!/usr/bin/env python3
"""The worked example of docs/secure-session.md, checked two ways: every
derived value and frame is recomputed from the documented inputs and must
equal the documented bytes; and a real server, given the documented seed and
a provider that answers as the example's does, must send the documented
handshake frames, accept the documented client frames, and answer the
documented sealed request (the bytes that follow from the server's own random
nonces are checked by structure and by opening them with the documented
derivation applied to the live values), and the same sealed request sent
again is answered again, as the page says of replays.

The page's provider-example blocks are the calls that example makes to the
provider: the live provider answers each call with the documented reply
(the id the server chose echoed for "…"), and each request line the server
writes must be the documented one, "…" standing for one JSON value."""
import base64
import hashlib
import hmac
import json
import os
import re
import socketserver
import struct
import threading
import unittest

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

import server_harness as harness
from doc_examples import fenced_blocks
from server_harness import Server
from zarn_keys import frame, handshake_key, session_keys

DOC = "docs/secure-session.md"
KIND = "zarn-example"
PROVIDER_KIND = "provider-example"
PROVIDER_METHODS = ("zarn.server.create_session", "zarn.server.verify", "zarn.server.negotiate")
PLACEHOLDER = '"…"'
# What a placeholder may stand for: one JSON number, text or literal.
JSON_SCALAR = r'(?:-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?|"(?:[^"\\]|\\.)*"|true|false|null)'
ENTRY = re.compile(r"^([a-z0-9_]+)(?:: ?(.*)| = (.*))$")
HEX_NAMES = ("client_ephemeral_pub", "challenge", "server_ephemeral_pub", "client_nonce", "server_nonce",
             "request_nonce", "reply_nonce", "signal", "client_hello_frame", "server_hello_frame",
             "challenge_response", "challenge_response_frame", "handshake_complete_frame", "handshake_key",
             "session_salt", "key_c2s", "key_s2c", "sealed_request_frame", "sealed_reply_frame")
TEXT_NAMES = ("family_seed", "session_token", "session_id", "provider_cipher", "request", "reply", "client_hello",
              "server_hello", "challenge_response_text", "handshake_complete", "negotiate_request",
              "negotiate_reply")


class Value:
    def __init__(self, line, is_hex, text):
        self.line = line
        self.is_hex = is_hex
        self.text = text

    def bytes(self):
        if not self.is_hex:
            return self.text.encode()
        digits = "".join(self.text.split())
        try:
            return bytes.fromhex(digits)
        except ValueError as e:
            raise AssertionError(f"{DOC}:{self.line}: not hexadecimal: {e}") from None


def blocks_of(kind, missing):
    """Every block of the kind: the line number of its fence, and its lines
    but blank and comment ones as (line number, line); `missing` says what
    no block means."""
    blocks = fenced_blocks(DOC, kind)
    if not blocks:
        raise AssertionError(f"{DOC} has no ```{kind} block: {missing}")
    return [(opened, [(opened + offset, line) for offset, line in enumerate(body.split("\n"), start=1)
                      if line.strip() and not line.lstrip().startswith("#")]) for opened, body in blocks]


def read_example():
    """The named values of every example block, by name."""
    values = {}
    for _, block in blocks_of(KIND, "the worked example is missing"):
        last = None
        for number, line in block:
            if line[0] in " \t":
                if last is None or not last.is_hex:
                    raise AssertionError(f"{DOC}:{number}: an indented line continues only a hex value")
                last.text += line
                continue
            m = ENTRY.match(line)
            if not m:
                raise AssertionError(f"{DOC}:{number}: neither 'name: hex' nor 'name = text': {line!r}")
            name = m.group(1)
            if name in values:
                raise AssertionError(f"{DOC}:{number}: {name} given again (first at line {values[name].line})")
            last = values[name] = Value(number, m.group(3) is None, m.group(2) if m.group(3) is None else m.group(3))
    for names, is_hex in ((HEX_NAMES, True), (TEXT_NAMES, False)):
        for name in names:
            if name not in values:
                raise AssertionError(f"{DOC}: the example gives no {name}")
            if values[name].is_hex != is_hex:
                raise AssertionError(f"{DOC}:{values[name].line}: {name} must be a "
                                     + ("'name: hex' line" if is_hex else "'name = text' line"))
    return values


class ProviderCall:
    """One documented call: the request line the server writes and the
    provider's reply, each with its document line."""

    def __init__(self, request_line, request, reply_line, reply):
        self.request_line = request_line
        self.request = request
        self.reply_line = reply_line
        self.reply = reply

    def request_matches(self, sent):
        """Whether the line the server sent (line feed included) is the
        documented request, each placeholder standing for one JSON value."""
        pieces = self.request.split(PLACEHOLDER)
        pattern = JSON_SCALAR.join(re.escape(piece) for piece in pieces) + "\n"
        return re.fullmatch(pattern, sent) is not None

    def reply_to(self, request_id):
        return self.reply.replace(PLACEHOLDER, json.dumps(request_id)).encode() + b"\n"


def read_provider_calls():
    """The documented provider calls, by method, in the page's order."""
    calls = {}
    for opened, block in blocks_of(PROVIDER_KIND, "the provider's calls are undocumented"):
        lines = {}
        for number, line in block:
            arrow, _, text = line.partition(" ")
            if arrow not in ("-->", "<--") or arrow in lines:
                raise AssertionError(f"{DOC}:{number}: a {PROVIDER_KIND} block is one '--> ' line and one '<-- ' "
                                     f"line: {line!r}")
            lines[arrow] = (number, text)
        if len(lines) != 2:
            raise AssertionError(f"{DOC}:{opened}: a {PROVIDER_KIND} block without its request or its reply")
        call = ProviderCall(*lines["-->"], *lines["<--"])
        try:
            method = json.loads(call.request.replace(PLACEHOLDER, "0"))["method"]
        except (ValueError, KeyError, TypeError):
            raise AssertionError(f"{DOC}:{call.request_line}: not a JSON-RPC request") from None
        if method in calls:
            raise AssertionError(f"{DOC}:{call.request_line}: {method} shown again")
        calls[method] = call
    for method in PROVIDER_METHODS:
        if method not in calls:
            raise AssertionError(f"{DOC}: no {PROVIDER_KIND} block shows the call {method}")
    return calls


def b64(data):
    return base64.b64encode(data).decode()


def compact(doc):
    return json.dumps(doc, separators=(",", ":")).encode()


def seal(key, nonce, plaintext):
    return frame(nonce + ChaCha20Poly1305(key).encrypt(nonce, plaintext, None))


def challenge_answer(seed, challenge):
    return hmac.new(seed, challenge, hashlib.sha256).digest()


def negotiate_reply_text(request_id, server_nonce):
    return compact({"jsonrpc": "2.0", "result": {"cipher": "chacha20-poly1305", "fallback": False,
                                                 "server_nonce": b64(server_nonce), "version": "1.0"},
                    "id": request_id})


class ExampleCase(unittest.TestCase):
    def setUp(self):
        self.ex = read_example()

    def v(self, name):
        return self.ex[name].bytes()

    def text(self, name):
        return self.ex[name].text

    def expect(self, name, computed, how="the documented inputs give"):
        value = self.ex[name]
        documented = value.bytes()
        shown = (lambda b: b.decode(errors="replace")) if not value.is_hex else (lambda b: b.hex())
        self.assertEqual(documented, computed,
                         f"{DOC}:{value.line}: {name}: documented {shown(documented)}, {how} {shown(computed)}")

    def json_of(self, name):
        try:
            return json.loads(self.text(name))
        except ValueError as e:
            raise AssertionError(f"{DOC}:{self.ex[name].line}: {name} is not JSON: {e}") from None


class DocumentedBytesTest(ExampleCase):
    """Every derived value and frame, recomputed from the documented inputs."""

    def test_handshake_frames(self):
        seed = self.v("family_seed")
        self.expect("client_hello", compact({"client_ephemeral_pub": b64(self.v("client_ephemeral_pub"))}))
        # The server relays the provider's texts with its keys in byte order.
        self.expect("server_hello", compact({"challenge": b64(self.v("challenge")),
                                             "server_ephemeral_pub": b64(self.v("server_ephemeral_pub")),
                                             "session_token": self.text("session_token")}))
        self.expect("challenge_response", challenge_answer(seed, self.v("challenge")))
        answer = self.json_of("challenge_response_text")
        self.assertEqual(answer.get("response"), b64(self.v("challenge_response")),
                         f"{DOC}:{self.ex['challenge_response_text'].line}: the response is not the Base64 of "
                         "challenge_response")
        self.expect("handshake_complete", compact({"cipher": self.text("provider_cipher"),
                                                   "session_id": self.text("session_id"), "status": "complete"}))
        for name, payload in (("client_hello_frame", "client_hello"), ("server_hello_frame", "server_hello"),
                              ("challenge_response_frame", "challenge_response_text"),
                              ("handshake_complete_frame", "handshake_complete")):
            with self.subTest(name):
                self.expect(name, frame(self.v(payload)))

    def test_negotiation_and_keys(self):
        request = self.json_of("negotiate_request")
        params = request.get("params", {})
        line = self.ex["negotiate_request"].line
        self.assertEqual(request.get("method"), "zarn.negotiate", f"{DOC}:{line}")
        self.assertEqual(params.get("session_id"), self.text("session_id"), f"{DOC}:{line}: session_id")
        self.assertEqual(params.get("client_nonce"), b64(self.v("client_nonce")), f"{DOC}:{line}: client_nonce")
        self.assertIn("chacha20-poly1305", params.get("ciphers", []), f"{DOC}:{line}: ciphers")
        self.expect("negotiate_reply", negotiate_reply_text(request.get("id"), self.v("server_nonce")))

        seed = self.v("family_seed")
        self.expect("handshake_key", handshake_key(seed))
        self.expect("session_salt", self.v("client_nonce") + self.v("server_nonce"))
        c2s, s2c = session_keys(seed, self.v("client_nonce"), self.v("server_nonce"))
        self.expect("key_c2s", c2s)
        self.expect("key_s2c", s2c)

    def test_sealed_frames(self):
        self.expect("sealed_request_frame", seal(self.v("key_c2s"), self.v("request_nonce"), self.v("request")))
        self.expect("sealed_reply_frame", seal(self.v("key_s2c"), self.v("reply_nonce"), self.v("reply")))


class ExampleProvider(socketserver.ThreadingUnixStreamServer):
    """The example's provider: it answers each call with the documented
    reply, except that it accepts a response only when it is the HMAC of the
    documented challenge under the seed the server sent it. It keeps every
    request line as it came. One JSON-RPC line in, one out, per connection."""

    daemon_threads = True

    def __init__(self, path, ex, calls):
        self.ex = ex
        self.calls = calls
        self.seeds = []
        self.received = []
        super().__init__(path, ProviderConnection)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def answer(self, line):
        self.received.append(line)
        req = json.loads(line)
        method, params = req["method"], req.get("params") or {}
        if method == "zarn.server.create_session":
            self.seeds.append(params.get("family_seed"))
        if method == "zarn.server.verify":
            proof = b64(challenge_answer((self.seeds[-1] or "").encode(), self.ex["challenge"].bytes()))
            if params.get("response") != proof:
                return compact({"jsonrpc": "2.0", "result": {"verified": False, "error": "wrong proof"},
                                "id": req["id"]}) + b"\n"
        return self.calls[method].reply_to(req["id"])

    def close(self):
        self.shutdown()
        self.server_close()


class ProviderConnection(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(self.server.answer(self.rfile.readline().decode()))


class LiveSessionTest(ExampleCase):
    """The documented client side against the real server."""

    def setUp(self):
        super().setUp()
        self.dir = harness.tempfile.TemporaryDirectory(prefix="corvelin-doc-provider-")
        self.addCleanup(self.dir.cleanup)
        self.calls = read_provider_calls()
        self.provider = ExampleProvider(os.path.join(self.dir.name, "zarn.sock"), self.ex, self.calls)
        self.addCleanup(self.provider.close)
        self.server = Server(env={"FAMILY_ID": "example", "ZARN_PROVIDER_SOCKET": self.provider.server_address,
                                  "FAMILY_SEED": self.text("family_seed")})
        self.addCleanup(self.server.close)
        self.conn = self.server.connect()
        self.addCleanup(self.conn.close)

    def read_exact(self, n):
        while len(self.conn.buf) < n:
            chunk = self.conn.sock.recv(65536)
            if not chunk:
                raise AssertionError("the server closed the connection; its log:\n" + "\n".join(self.server.lines))
            self.conn.buf += chunk
        out, self.conn.buf = self.conn.buf[:n], self.conn.buf[n:]
        return out

    def read_frame(self):
        header = self.read_exact(4)
        return header + self.read_exact(struct.unpack(">I", header)[0])

    def check_provider_calls(self):
        """The server made the documented calls in the page's order, each
        request line the documented one; the documented replies served."""
        sent = self.provider.received
        methods = [json.loads(line)["method"] for line in sent]
        self.assertEqual(methods, list(self.calls), f"{DOC}: the provider calls, in the page's order")
        for line, call in zip(sent, self.calls.values()):
            self.assertTrue(call.request_matches(line),
                            f"{DOC}:{call.request_line}: documented request\n  {call.request}\nthe server sent\n"
                            f"  {line.rstrip()}")
        # The notice's failure is logged before the handshake's completion.
        self.server.wait_for("ZARN handshake complete")
        refused = [line for line in self.server.lines if "call to provider failed" in line]
        self.assertEqual(refused, [], f"{DOC}:{self.calls['zarn.server.negotiate'].reply_line}: the reply was "
                         "not accepted")

    def test_the_documented_session_runs(self):
        self.conn.send(self.v("signal") + self.v("client_hello_frame"))
        self.expect("server_hello_frame", self.read_frame(), "the server sent")
        self.conn.send(self.v("challenge_response_frame"))
        self.expect("handshake_complete_frame", self.read_frame(), "the server sent")
        self.assertEqual(self.provider.seeds, [self.text("family_seed")])
        self.check_provider_calls()

        self.conn.send(self.v("negotiate_request") + b"\n")
        line = self.conn.line()
        reply = json.loads(line)
        live_nonce = base64.b64decode(reply.get("result", {}).get("server_nonce", ""), validate=True)
        self.assertEqual(len(live_nonce), len(self.v("server_nonce")),
                         f"{DOC}:{self.ex['server_nonce'].line}: server_nonce: the server's has another length")
        # The reply is the documented one but for the server's own nonce.
        documented = self.text("negotiate_reply").replace(b64(self.v("server_nonce")), b64(live_nonce))
        self.assertEqual(line.decode(), documented,
                         f"{DOC}:{self.ex['negotiate_reply'].line}: negotiate_reply differs beyond server_nonce")

        c2s, s2c = session_keys(self.v("family_seed"), self.v("client_nonce"), live_nonce)
        sealed = seal(c2s, self.v("request_nonce"), self.v("request"))
        self.assertEqual(sealed[:16], self.v("sealed_request_frame")[:16],
                         f"{DOC}:{self.ex['sealed_request_frame'].line}: length and nonce of sealed_request_frame")
        documented_reply = self.v("sealed_reply_frame")
        # Sent twice: frames carry no sequence number, so the replay is answered too.
        for attempt in ("first", "replayed"):
            with self.subTest(attempt):
                self.conn.send(sealed)
                got = self.read_frame()
                self.assertEqual(got[:4], documented_reply[:4],
                                 f"{DOC}:{self.ex['sealed_reply_frame'].line}: length of sealed_reply_frame")
                opened = ChaCha20Poly1305(s2c).decrypt(got[4:16], got[16:], None)
                self.expect("reply", opened, "the server's sealed reply opens to")
        self.assertNotIn("ZARN decrypt error", "\n".join(self.server.lines))


if __name__ == "__main__":
    harness.main()
