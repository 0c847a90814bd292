#!/usr/bin/env python3
"""End-to-end tests of the defense methods on the running server: each of the
six answers over the Unix socket; a source quarantined by hand refuses a TCP
peer whose address matches it, including an IPv4 peer that a dual-stack
listener sees as an IPv4-mapped IPv6 address, while the health methods still
answer; a release lets it back in; and the quarantine outlives a restart.
A change the server could not write is answered as not persisted; the data
directory is checked and locked at start. A full quarantine map refuses new
sources, and a file over its maximum is kept whole."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import server_harness as harness
from server_harness import Server, free_port, request

THREAT = {
    "id": "t-e2e", "threat_type": {"IntrusionAttempt": {"attack_type": "scan", "signature": "syn"}},
    "severity": "High", "source": "192.0.2.44", "target": "corvelin",
    "detected_at": {"secs_since_epoch": 1700000000, "nanos_since_epoch": 0},
    "description": "port sweep", "confidence": 0.8,
}


LOCK_NAME = "quarantine.json.lock"


def version():
    return subprocess.run([harness.BINARY, "--version"], capture_output=True, check=True).stdout.split()[-1].decode()


def lock_descriptor_flags(pid, path):
    """The open flags of the descriptor process `pid` holds on `path`."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != path:
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                return next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
        except FileNotFoundError:
            continue
    raise AssertionError(f"process {pid} holds no descriptor on {path}")


def dual_stack_args(port):
    # A listener on "::" also accepts IPv4 peers, which it sees as ::ffff:a.b.c.d.
    return ["--bind-mode", "fallback", "--bind", "::", "--port", str(port)]


class DefenseMethodsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.server = Server(dual_stack_args(cls.port))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def unix_call(self, method, params=None):
        conn = self.server.connect()
        try:
            extra = {} if params is None else {"params": params}
            return conn.call(request(method, **extra))
        finally:
            conn.close()

    def test_each_method_answers(self):
        self.assertEqual(self.unix_call("response.evaluate", THREAT)["result"], {
            "action_type": "QuarantineAndAlert", "reason": "High severity threat: port sweep",
            "requires_approval": False, "target": "192.0.2.44"})
        self.assertEqual(self.unix_call("security.respond", THREAT)["result"],
                         {"action": "QuarantineAndAlert", "status": "ok"})
        status = self.unix_call("defense.status")["result"]
        self.assertIn({"reason": "port sweep", "source": "192.0.2.44", "threat_id": "t-e2e"}, status["quarantined"])
        self.assertEqual(self.unix_call("defense.release", {"source": "192.0.2.44"})["result"],
                         {"released": True, "source": "192.0.2.44"})
        report = self.unix_call("threat.report")["result"]
        self.assertEqual(sorted(report), ["defense", "metrics", "threat_count", "threats"])
        self.assertEqual(report["threat_count"], len(report["threats"]))
        self.assertGreaterEqual(report["metrics"]["threats"]["mitigated"], 1)
        self.assertEqual(self.unix_call("defense.quarantine", {"source": ""})["error"],
                         {"code": -32602, "message": "source (string) required"})

    def test_a_mapped_ipv4_peer_is_refused_by_its_ipv4_address(self):
        self.assertEqual(self.unix_call("defense.quarantine", {"source": "127.0.0.1"})["result"],
                         {"source": "127.0.0.1", "status": "quarantined"})
        try:
            for _ in range(2):  # a new connection has a new port: the address alone decides
                conn = self.server.connect(self.port)
                peer_port = conn.sock.getsockname()[1]
                source = f"[::ffff:127.0.0.1]:{peer_port}"
                self.assertEqual(conn.call(request("auth.peer_info"))["error"],
                                 {"code": -32001, "message": f"source '{source}' is quarantined"})
                self.assertEqual(conn.call(request("health.liveness"))["result"], {"status": "alive"})
                conn.close()
                self.server.wait_for(f"Rejecting request from quarantined source method=auth.peer_info "
                                     f"source=\\[::ffff:127.0.0.1\\]:{peer_port}")
        finally:
            released = self.unix_call("defense.release", {"source": "127.0.0.1"})["result"]
        self.assertEqual(released, {"released": True, "source": "127.0.0.1"})
        conn = self.server.connect(self.port)
        self.assertEqual(conn.call(request("auth.peer_info"))["result"], {"has_token": False, "origin": "Remote"})
        conn.close()


class QuarantineRestartTest(unittest.TestCase):
    def test_a_manual_quarantine_survives_a_restart(self):
        with tempfile.TemporaryDirectory(prefix="corvelin-e2e-data-") as data:
            env = {"CORVELIN_DATA_DIR": data}
            first = Server(dual_stack_args(free_port()), env=env)
            try:
                conn = first.connect()
                reply = conn.call(request("defense.quarantine", params={"source": "127.0.0.1", "reason": "probe"}))
                self.assertEqual(reply["result"], {"source": "127.0.0.1", "status": "quarantined"})
                conn.close()
                rc, _ = first.stop()
                self.assertEqual(rc, 0)
            finally:
                first.close()
            with open(os.path.join(data, "quarantine.json")) as f:
                self.assertEqual(json.load(f)["127.0.0.1"]["reason"], "probe")
            self.assertIn(f"Corvelin {version()} with data directory {data}: 0 quarantine records loaded",
                          first.messages())

            port = free_port()
            second = Server(dual_stack_args(port), env=env)
            try:
                self.assertIn(f"Corvelin {version()} with data directory {data}: 1 quarantine records loaded",
                              second.messages())
                conn = second.connect(port)
                reply = conn.call(request("lifecycle.state"))
                self.assertEqual(reply["error"]["code"], -32001)
                self.assertRegex(reply["error"]["message"], r"^source '\[::ffff:127\.0\.0\.1\]:\d+' is quarantined$")
                conn.close()
                conn = second.connect()
                status = conn.call(request("defense.status"))["result"]
                self.assertEqual(status["quarantined"], [{"reason": "probe", "source": "127.0.0.1", "threat_id": "manual"}])
                conn.close()
            finally:
                second.close()


class QuarantineFileAtStartTest(unittest.TestCase):
    def setUp(self):
        data = tempfile.TemporaryDirectory(prefix="corvelin-e2e-data-")
        self.addCleanup(data.cleanup)
        self.data = data.name
        self.path = os.path.join(self.data, "quarantine.json")

    def start(self, wait_ready=True, data=None, preexec_fn=None):
        server = Server(env={"CORVELIN_DATA_DIR": data or self.data}, wait_ready=wait_ready, preexec_fn=preexec_fn)
        self.addCleanup(server.close)
        return server

    def test_a_file_that_cannot_be_read_stops_the_server_before_it_starts(self):
        os.mkdir(self.path)  # reading a directory fails with EISDIR
        with open(os.path.join(self.path, "inside"), "w") as f:
            f.write("kept")
        server = self.start(wait_ready=False)
        self.assertEqual(server.proc.wait(timeout=15), 1)
        rc, err = server.finish()
        self.assertEqual(rc, 1)
        self.assertEqual(err.decode(), f'Error: Corvelin(Defense("cannot read quarantine file {self.path}: '
                                       f'Is a directory (os error 21)"))\n')
        self.assertNotIn("Corvelin starting...", server.messages())
        self.assertFalse(os.path.exists(server.sock_dir))
        self.assertEqual(sorted(os.listdir(self.data)), ["quarantine.json", LOCK_NAME])
        self.assertEqual(os.listdir(self.path), ["inside"])

    def test_a_damaged_file_stays_until_the_first_quarantine_moves_it_aside(self):
        damaged = b'{"x": ["x", [1, 0], "r"]}'
        with open(self.path, "wb") as f:
            f.write(damaged)
        server = self.start()
        defense = ("corvelin_core::defense",)
        warnings = server.messages(defense)
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn(self.path, warnings[0])
        conn = server.connect()
        try:
            self.assertEqual(conn.call(request("defense.status"))["result"]["quarantined"], [])
            self.assertEqual(conn.call(request("defense.release", params={"source": "x"}))["result"],
                             {"released": False, "source": "x"})
            self.assertEqual(sorted(os.listdir(self.data)), ["quarantine.json", LOCK_NAME])
            with open(self.path, "rb") as f:
                self.assertEqual(f.read(), damaged)

            reply = conn.call(request("defense.quarantine", params={"source": "192.0.2.7"}))
            self.assertEqual(reply["result"], {"source": "192.0.2.7", "status": "quarantined"})
        finally:
            conn.close()
        names = sorted(name for name in os.listdir(self.data) if name != LOCK_NAME)
        self.assertEqual(len(names), 2, names)
        self.assertEqual(names[0], "quarantine.json")
        self.assertRegex(names[1], r"^quarantine\.json\.corrupt-\d+$")
        aside = os.path.join(self.data, names[1])
        with open(aside, "rb") as f:
            self.assertEqual(f.read(), damaged)
        with open(self.path) as f:
            self.assertEqual(list(json.load(f)), ["192.0.2.7"])
        moved = server.messages(defense)[1:]
        self.assertEqual(len(moved), 1, moved)
        self.assertIn(aside, moved[0])


    def test_a_full_map_refuses_new_sources_and_keeps_a_file_over_its_maximum(self):
        maximum = 8192
        seeded = {f"seed-{i}": {"source": f"seed-{i}", "started_at": {"secs_since_epoch": 1700000000,
                                                                      "nanos_since_epoch": 0},
                                "reason": "seed", "threat_id": "t-seed"} for i in range(maximum + 1)}
        with open(self.path, "w") as f:
            json.dump(seeded, f, indent=2)
        with open(self.path, "rb") as f:
            before = f.read()
        server = self.start()
        self.assertIn(f"Quarantine file {self.path} holds {maximum + 1} entries, more than the maximum of "
                      f"{maximum}; all are kept, and new sources are refused until releases bring the map under "
                      "the maximum", server.messages(("corvelin_core::defense",)))
        full = {"code": -32603, "message": f"defense error: quarantine map is full ({maximum} entries)"}
        critical = dict(THREAT, severity="Critical", confidence=0.95, source="192.0.2.45")
        conn = server.connect()
        try:
            self.assertEqual(conn.call(request("defense.quarantine", params={"source": "192.0.2.7"}))["error"], full)
            self.assertEqual(conn.call(request("security.respond", params=critical))["error"], full)
            with open(self.path, "rb") as f:
                self.assertEqual(f.read(), before)
            self.assertEqual(conn.call(request("defense.quarantine", params={"source": "seed-0", "reason": "again"}))
                             ["result"], {"source": "seed-0", "status": "quarantined"})
            self.assertEqual(conn.call(request("defense.release", params={"source": "seed-1"}))["result"],
                             {"released": True, "source": "seed-1"})
            # Still one over the maximum: no room yet.
            self.assertEqual(conn.call(request("defense.quarantine", params={"source": "192.0.2.7"}))["error"], full)
        finally:
            conn.close()
        with open(self.path) as f:
            on_disk = json.load(f)
        self.assertEqual(len(on_disk), maximum)
        self.assertEqual(on_disk["seed-0"]["reason"], "again")
        self.assertNotIn("192.0.2.7", on_disk)

    def test_a_data_dir_that_cannot_be_used_stops_the_start_naming_it(self):
        plain = os.path.join(self.data, "plain")
        with open(plain, "w") as f:
            f.write("kept")
        for data in (plain, os.path.join(plain, "below")):
            with self.subTest(data=data):
                server = Server(env={"CORVELIN_DATA_DIR": data}, wait_ready=False)
                self.addCleanup(server.close)
                self.assertEqual(server.proc.wait(timeout=15 * harness.TIME_SCALE), 1)
                rc, err = server.finish()
                self.assertEqual(rc, 1)
                self.assertTrue(err.decode().startswith(
                    f'Error: Corvelin(Defense("cannot use data directory {data}: cannot create it: '), err)
                self.assertNotIn("Corvelin starting...", server.messages())
                self.assertFalse(os.path.exists(server.sock_dir))
        with open(plain) as f:
            self.assertEqual(f.read(), "kept")

    def test_a_second_server_on_the_same_data_dir_refuses_to_start(self):
        first = self.start(preexec_fn=lambda: os.umask(0o022))
        # Whoever can open the lock file can hold its lock: it is the owner's
        # alone, whatever the umask, and the server holds it read-only.
        lock = os.path.join(self.data, LOCK_NAME)
        self.assertEqual(oct(os.lstat(lock).st_mode & 0o7777), oct(0o600))
        self.assertEqual(lock_descriptor_flags(first.proc.pid, lock) & os.O_ACCMODE, os.O_RDONLY)
        # Given relative, the directory is named from the root in the error.
        second = self.start(wait_ready=False, data=os.path.relpath(self.data))
        self.assertEqual(second.proc.wait(timeout=15 * harness.TIME_SCALE), 1)
        rc, err = second.finish()
        self.assertEqual(rc, 1)
        self.assertEqual(err.decode(), f'Error: Corvelin(Defense("data directory {self.data} is in use by another '
                                       f'process (it holds the lock on {lock}); stop that process or set '
                                       f'CORVELIN_DATA_DIR to another directory"))\n')
        self.assertFalse(os.path.exists(second.sock_dir))
        conn = first.connect()
        try:
            reply = conn.call(request("defense.quarantine", params={"source": "192.0.2.9"}))
            self.assertEqual(reply["result"], {"source": "192.0.2.9", "status": "quarantined"})
        finally:
            conn.close()
        # A one-shot command only reads the file, so it runs beside the server.
        env = {k: v for k, v in os.environ.items() if not k.startswith(harness.DROPPED_PREFIXES)}
        env.update({"CORVELIN_DATA_DIR": self.data, "CORVELIN_LOG": "warn"})
        health = subprocess.run([harness.BINARY, "health"], env=env, capture_output=True, timeout=30)
        self.assertEqual(health.returncode, 0, health.stderr)
        self.assertEqual(json.loads(health.stdout)["name"], "Corvelin")
        with open(self.path) as f:
            self.assertEqual(list(json.load(f)), ["192.0.2.9"])

    def test_without_a_data_dir_a_warning_says_quarantines_do_not_survive(self):
        server = Server(env={"CORVELIN_DATA_DIR": ""})
        self.addCleanup(server.close)
        warnings = [m for m in server.messages() if "CORVELIN_DATA_DIR" in m]
        self.assertEqual(warnings, ["CORVELIN_DATA_DIR is empty: quarantines are kept in memory only and will not "
                                    "survive a restart"])
        self.assertIn(f"Corvelin {version()} with data directory (none): 0 quarantine records loaded",
                      server.messages())


class UnwritableQuarantineFileTest(unittest.TestCase):
    def test_changes_that_cannot_be_written_are_answered_as_not_persisted(self):
        server = Server()
        self.addCleanup(server.close)
        data = os.path.join(server.dir.name, "data")
        path = os.path.join(data, "quarantine.json")
        os.makedirs(os.path.join(path, "blocker"))  # renaming the new file over it fails
        not_persisted = {"code": -32603, "message": "defense error: the change is in effect but was not persisted to "
                                                    f"{path}: Is a directory (os error 21)"}
        conn = server.connect()
        try:
            calls = [("defense.quarantine", {"source": "192.0.2.1"}), ("defense.quarantine", {"source": "192.0.2.2"}),
                     ("defense.release", {"source": "192.0.2.2"}), ("security.respond", THREAT)]
            for method, params in calls:
                with self.subTest(method=method):
                    self.assertEqual(conn.call(request(method, params=params))["error"], not_persisted)
            status = conn.call(request("defense.status"))["result"]
            self.assertEqual(sorted(r["source"] for r in status["quarantined"]), ["192.0.2.1", "192.0.2.44"])

            shutil.rmtree(path)
            reply = conn.call(request("defense.quarantine", params={"source": "192.0.2.3"}))
            self.assertEqual(reply["result"], {"source": "192.0.2.3", "status": "quarantined"})
        finally:
            conn.close()
        with open(path) as f:
            self.assertEqual(sorted(json.load(f)), ["192.0.2.1", "192.0.2.3", "192.0.2.44"])


if __name__ == "__main__":
    harness.main()
