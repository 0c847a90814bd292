#!/usr/bin/env python3
"""End-to-end tests of the settings a server reads once at start: each value
of the wrong form is named in one WARN and its default applies; a message
budget too small for a usual request is raised to its floor after one WARN,
so that requests of 1 and 8 KiB are still answered."""
import json
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Server, request

CONFIG = "corvelin_core::config"


def config_warnings(server):
    """The WARN lines of the configuration's readers, in order."""
    with server.cond:
        matches = [harness.LOG_LINE.fullmatch(line) for line in server.lines]
    return [m.group(3) for m in matches if m and m.group(1) == "WARN" and m.group(2) == CONFIG]


def padded(method, size):
    """A request line of `size` bytes, line feed included: blanks between
    members are valid JSON and touch no method's params."""
    head = b'{"jsonrpc":"2.0",'
    tail = json.dumps({"method": method, "id": 1}).encode()[1:]
    return head + b" " * (size - len(head) - len(tail) - 1) + tail + b"\n"


class StartSettingsTest(unittest.TestCase):
    def test_each_malformed_ipc_setting_warns_once_and_the_default_applies(self):
        values = {"CORVELIN_AUTH_MODE": "enforcd", "CORVELIN_HANDSHAKE_DEADLINE": "30s",
                  "CORVELIN_SESSION_TTL": "-1", "CORVELIN_SESSION_SWEEP": "5m",
                  "CORVELIN_CIPHER_FLOOR": "chacha20poly1305"}
        defaults = {"CORVELIN_AUTH_MODE": "permissive", "CORVELIN_HANDSHAKE_DEADLINE": "30",
                    "CORVELIN_SESSION_TTL": "3600", "CORVELIN_SESSION_SWEEP": "300",
                    "CORVELIN_CIPHER_FLOOR": "none"}
        server = Server(env=values)
        self.addCleanup(server.close)
        conn = server.connect()
        conn.send(SIGNALLED)
        # Several connections: none of them reads the variables again.
        for i in range(3):
            self.assertEqual(conn.call(request("auth.mode", i))["result"], {"mode": "permissive"})
            other = server.connect()
            other.send(SIGNALLED)
            self.assertEqual(other.call(request("health.liveness", i))["result"]["status"], "alive")
            other.close()
        warnings = config_warnings(server)
        for name, value in values.items():
            self.assertEqual(
                warnings.count(f"ignoring malformed env var {name}={value}, using the default {defaults[name]}"), 1,
                warnings)
        self.assertEqual(len(warnings), len(values), warnings)

    def test_a_budget_too_small_for_a_usual_request_is_raised_to_the_floor(self):
        for budget in ("0", "1"):
            with self.subTest(budget=budget):
                server = Server(env={"CORVELIN_MESSAGE_BUDGET": budget})
                self.addCleanup(server.close)
                conn = server.connect()
                conn.send(SIGNALLED)
                for size in (1024, 8 * 1024):
                    line = padded("health.liveness", size)
                    self.assertEqual(len(line), size)
                    conn.send(line)
                    self.assertEqual(json.loads(conn.line())["result"]["status"], "alive", size)
                self.assertFalse(any("message budget" in m for m in server.messages()), server.messages())
                self.assertEqual(config_warnings(server), [
                    f"CORVELIN_MESSAGE_BUDGET={budget} is too small for a usual request, using the floor 1048576"])


if __name__ == "__main__":
    harness.main()
