#!/usr/bin/env python3
"""End-to-end tests of the one-shot commands health, scan and detect: the
printed document and its place among the log lines, what the environment
changes in it, the quarantine file they must leave alone, and a standard
output that cannot be written."""
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None
TS = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"
LOG_LINE = re.compile(TS + r" +(TRACE|DEBUG|INFO|WARN|ERROR) ([\w:]+): (.*)\n")
DROPPED_PREFIXES = ("CORVELIN_", "VANTYL_", "FAMILY_", "TESSALINE_", "NO_COLOR")
# The load check compares a load capped at 1.0 with a strict "greater than",
# so this threshold keeps a busy test host from adding a threat.
NO_DOS = {"CORVELIN_DOS_LOAD_THRESHOLD": "1"}
START_LINES = ["Corvelin starting...", "Corvelin running (reconnaissance active)"]
STOP_LINES = ["Corvelin stopping...", "Corvelin stopped"]


class Run:
    """One finished run: status, output, the child's pid and the wall-clock
    seconds around it."""

    def __init__(self, returncode, stdout, stderr, pid, t0, t1):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr
        self.pid, self.t0, self.t1 = pid, t0, t1


def clean_env(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(DROPPED_PREFIXES)}
    env["NO_COLOR"] = "1"
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run(cmd, cwd, env=None):
    t0 = int(time.time())
    proc = subprocess.Popen([BINARY, cmd], cwd=cwd, env=clean_env(env or {}),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=30)
    return Run(proc.returncode, out, err, proc.pid, t0, int(time.time()) + 1)


def canonical(doc):
    return json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


class OneShotCase(unittest.TestCase):
    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="corvelin-e2e-")
        self.addCleanup(shutil.rmtree, self.cwd, True)

    def run_ok(self, cmd, env=None):
        r = run(cmd, self.cwd, env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        return r

    def split(self, stdout):
        """(log lines before, document, log lines after). Every line outside
        the document must be a whole log line, and the document must be the
        two-space pretty form with sorted keys and one final newline."""
        text = stdout.decode("utf-8")
        lines = text.splitlines(keepends=True)
        starts = [i for i, line in enumerate(lines) if line in ("{\n", "[\n", "[]\n", "{}\n")]
        self.assertTrue(starts, text)
        first = starts[0]
        last = first
        if lines[first] in ("{\n", "[\n"):
            closer = "}\n" if lines[first] == "{\n" else "]\n"
            last = lines.index(closer, first + 1)
        doc_text = "".join(lines[first:last + 1])
        doc = json.loads(doc_text)
        self.assertEqual(doc_text, canonical(doc))

        def messages(part):
            out = []
            for line in part:
                m = LOG_LINE.fullmatch(line)
                self.assertIsNotNone(m, f"not a log line: {line!r}")
                out.append((m.group(1), m.group(2), m.group(3)))
            return out

        return messages(lines[:first]), doc, messages(lines[last + 1:])

    def assertInOrder(self, logs, expected):
        texts = [text for _, _, text in logs]
        positions = []
        for want in expected:
            self.assertIn(want, texts)
            positions.append(texts.index(want))
        self.assertEqual(positions, sorted(positions), texts)

    def assertTime(self, value, run, secs_key, nanos_key):
        self.assertEqual(set(value), {secs_key, nanos_key})
        self.assertGreaterEqual(value[secs_key], run.t0)
        self.assertLessEqual(value[secs_key], run.t1)
        self.assertTrue(0 <= value[nanos_key] < 1_000_000_000)


class Health(OneShotCase):
    def test_report_sits_between_start_and_stop_lines(self):
        before, doc, after = self.split(self.run_ok("health").stdout)
        self.assertInOrder(before, START_LINES)
        self.assertEqual([text for _, _, text in after], STOP_LINES)
        self.assertEqual(doc["status"], "Healthy")

    def test_report_alone_when_no_log_line_passes(self):
        cases = [
            (None, {"Unhealthy": {"reason": "no lineage_id configured"}}),
            ("", {"Unhealthy": {"reason": "no lineage_id configured"}}),
            ("alpha", "Healthy"),
        ]
        for lineage, lineage_status in cases:
            with self.subTest(lineage=lineage):
                r = self.run_ok("health", {"CORVELIN_LOG": "", "CORVELIN_LINEAGE_ID": lineage})
                text = r.stdout.decode("utf-8")
                doc = json.loads(text)
                self.assertEqual(text, canonical(doc))
                self.assertEqual(set(doc), {"dependencies", "details", "liveness", "name", "readiness",
                                            "status", "timestamp", "version"})
                self.assertEqual((doc["status"], doc["readiness"], doc["liveness"]), ("Healthy", True, True))
                self.assertEqual((doc["name"], doc["version"], doc["details"]), ("Corvelin", "0.2.18", {}))
                self.assertTime(doc["timestamp"], r, "secs", "nanos")
                deps = doc["dependencies"]
                self.assertEqual(
                    [(d["name"], d["dependency_type"], d["status"], d["latency_ms"]) for d in deps],
                    [("lineage-verifier", "capability", lineage_status, None),
                     ("security-observer", "internal", "Healthy", None)])
                for dep in deps:
                    self.assertEqual(len(dep), 5)
                    self.assertTime(dep["last_check"], r, "secs", "nanos")

    def test_piped_output_has_no_colour(self):
        r = run("health", self.cwd, {"NO_COLOR": None})
        self.assertEqual(r.returncode, 0)
        text = r.stdout.decode("utf-8")
        self.assertNotIn("\x1b", text)
        before, doc, _ = self.split(r.stdout)
        self.assertEqual(doc["status"], "Healthy")
        self.assertTrue(before)


class Scan(OneShotCase):
    CAPABILITIES = ["reconnaissance", "threat-detection", "defense", "observability"]

    def test_self_node_with_defaults(self):
        r = self.run_ok("scan")
        before, doc, after = self.split(r.stdout)
        self.assertInOrder(before, START_LINES + [
            "Starting network reconnaissance scan", "Reconnaissance scan complete: 1 nodes, 0 connections"])
        self.assertEqual([text for _, _, text in after], STOP_LINES)
        self.assertEqual(set(doc), {"nodes", "scan_time", "scope", "topology"})
        self.assertEqual(doc["topology"], [])
        self.assertEqual(doc["scope"], {"excluded": [], "managed_systems": [], "owned_networks": []})
        (node,) = doc["nodes"]
        self.assertEqual(set(node), {"address", "capabilities", "id", "last_seen", "node_type", "status"})
        self.assertEqual((node["address"], node["node_type"], node["status"]), ("127.0.0.1", "Corvelin", "Healthy"))
        self.assertEqual(node["capabilities"], self.CAPABILITIES)
        m = re.fullmatch(r"corvelin-(\d+)-(\d+)", node["id"])
        self.assertIsNotNone(m, node["id"])
        self.assertEqual(int(m.group(1)), r.pid)
        self.assertTrue(r.t0 <= int(m.group(2)) <= r.t1)
        self.assertTime(node["last_seen"], r, "secs_since_epoch", "nanos_since_epoch")
        self.assertTime(doc["scan_time"], r, "secs_since_epoch", "nanos_since_epoch")
        as_tuple = lambda t: (t["secs_since_epoch"], t["nanos_since_epoch"])  # noqa: E731
        self.assertLessEqual(as_tuple(node["last_seen"]), as_tuple(doc["scan_time"]))

    def test_id_and_address_from_environment(self):
        default_id = re.compile(r"corvelin-\d+-\d+")
        cases = [
            ({"CORVELIN_ID": "node-7", "CORVELIN_ADDRESS": "10.1.2.3"}, "node-7", "10.1.2.3"),
            ({"CORVELIN_ID": "", "CORVELIN_ADDRESS": ""}, "", ""),
            ({"CORVELIN_ID": " spaced ", "CORVELIN_ADDRESS": "::1"}, " spaced ", "::1"),
            ({"CORVELIN_ID": b"\xff", "CORVELIN_ADDRESS": b"\xfe"}, default_id, "127.0.0.1"),
        ]
        for env, want_id, want_address in cases:
            with self.subTest(env=env):
                (node,) = json.loads(self.run_ok("scan", {**env, "CORVELIN_LOG": ""}).stdout)["nodes"]
                if isinstance(want_id, str):
                    self.assertEqual(node["id"], want_id)
                else:
                    self.assertRegex(node["id"], want_id)
                self.assertEqual(node["address"], want_address)

    def test_owned_networks_trimmed_in_scope(self):
        cases = [
            (" 10.0.0.0/8 ,\t192.168.0.0/16\n", ["10.0.0.0/8", "192.168.0.0/16"]),
            ("a,,b,", ["a", "", "b", ""]),
            ("", [""]),
            ("\u3000fd00::/8\u00a0", ["fd00::/8"]),
        ]
        for value, owned in cases:
            with self.subTest(value=value):
                r = self.run_ok("scan", {"CORVELIN_OWNED_NETWORKS": value, "CORVELIN_LOG": ""})
                scope = json.loads(r.stdout)["scope"]
                self.assertEqual(scope, {"excluded": [], "managed_systems": [], "owned_networks": owned})


def synthetic_deviations():
    """Scores of the newest synthetic baseline entry against the whole seed,
    computed here on their own: (z, description) per dimension."""
    rates = [3.2, 2.8, 4.1, 3.5, 5.0, 2.1, 4.8, 3.9, 2.5, 4.3, 3.0, 5.2]
    volumes = [2048, 1536, 3072, 2560, 4096, 1024, 3584, 2816, 1280, 3328, 2048, 4352]
    ports = [1, 2, 1, 2, 1, 1, 2, 1, 1, 1, 2, 1]

    def stats(values):
        mean = sum(values) / len(values)
        return mean, math.sqrt(max(sum(v * v for v in values) / len(values) - mean * mean, 0.0))

    out = []
    for values, form in ((rates, "Unusual connection rate: {:.2f}/s (baseline: {:.2f}\u00b1{:.2f})"),
                         (volumes, "Unusual traffic volume: {} B/s (baseline: {:.0f}\u00b1{:.0f})"),
                         (ports, "Unusual port diversity: {} ports (baseline: {:.1f}\u00b1{:.1f})")):
        mean, std = stats(values)
        out.append((abs(values[-1] - mean) / std, form.format(values[-1], mean, std)))
    return out


class Detect(OneShotCase):
    LINEAGE_DESCRIPTION = ("Lineage verifier unavailable (lineage verification error: no lineage authority "
                           "available (local-only mode)) \u2014 unable to confirm family membership")

    def assertThreatHeader(self, threat, run, prefix):
        self.assertEqual(set(threat), {"confidence", "description", "detected_at", "id", "severity", "source",
                                       "target", "threat_type"})
        m = re.fullmatch(re.escape(prefix) + r"-(\d+)", threat["id"])
        self.assertIsNotNone(m, threat["id"])
        self.assertTrue(run.t0 * 1_000_000 <= int(m.group(1)) <= run.t1 * 1_000_000)
        self.assertTime(threat["detected_at"], run, "secs_since_epoch", "nanos_since_epoch")

    def test_quiet_pass_prints_an_empty_array(self):
        r = self.run_ok("detect", {**NO_DOS, "CORVELIN_LOG": ""})
        self.assertEqual(r.stdout, b"[]\n")
        before, doc, after = self.split(self.run_ok("detect", NO_DOS).stdout)
        self.assertEqual(doc, [])
        self.assertInOrder(before, START_LINES)
        self.assertNotIn("WARN", [level for level, _, _ in before + after])
        self.assertEqual([text for _, _, text in after], STOP_LINES)

    def test_lineage_id_gives_degraded_lineage_threat(self):
        for lineage in ("alpha", " alpha "):
            with self.subTest(lineage=lineage):
                r = self.run_ok("detect", {**NO_DOS, "CORVELIN_LOG": "", "CORVELIN_LINEAGE_ID": lineage})
                (threat,) = json.loads(r.stdout)
                self.assertEqual(r.stdout.decode("utf-8"), canonical([threat]))
                self.assertThreatHeader(threat, r, "genetic-degraded")
                self.assertEqual(
                    (threat["severity"], threat["source"], threat["target"], threat["confidence"]),
                    ("Medium", "verifier-unavailable", "self", 0.5))
                self.assertEqual(threat["description"], self.LINEAGE_DESCRIPTION)
                self.assertEqual(threat["threat_type"], {"UnknownLineage": {"lineage": None, "peer_id": lineage}})

    def test_load_above_threshold_gives_dos_threat(self):
        r = self.run_ok("detect", {"CORVELIN_DOS_LOAD_THRESHOLD": "-1"})
        before, doc, _ = self.split(r.stdout)
        self.assertEqual(before[-1], ("WARN", "corvelin_core::threats", "Detected 1 threats"))
        (threat,) = doc
        self.assertThreatHeader(threat, r, "dos")
        self.assertEqual((threat["severity"], threat["source"], threat["target"], threat["confidence"]),
                         ("High", "unknown", "local", 0.8))
        level = threat["threat_type"]["DenialOfService"]["current_level"]
        self.assertEqual(threat["threat_type"], {"DenialOfService": {"current_level": level, "resource": "cpu"}})
        self.assertTrue(0.0 <= level <= 1.0)
        self.assertEqual(threat["description"], f"High CPU usage detected: {level * 100:.1f}%")

    def test_low_sigma_makes_the_newest_seed_entry_deviate(self):
        r = self.run_ok("detect", {**NO_DOS, "CORVELIN_SIGMA_THRESHOLD": "0.1"})
        before, doc, _ = self.split(r.stdout)
        self.assertEqual(before[-1], ("WARN", "corvelin_core::threats", "Detected 3 threats"))
        expected = synthetic_deviations()
        self.assertEqual(len(doc), len(expected))
        for threat, (z, behavior) in zip(doc, expected):
            self.assertThreatHeader(threat, r, "anomaly")
            # z-scores between 0.1 and 3 are Low; z / (2 * 0.1) is capped at 1.
            self.assertEqual((threat["severity"], threat["source"], threat["target"], threat["confidence"]),
                             ("Low", "network", "local", 1.0))
            self.assertEqual(threat["description"], "Behavioral anomaly detected: " + behavior)
            anomaly = threat["threat_type"]["BehaviorAnomaly"]
            self.assertEqual(set(anomaly), {"behavior", "deviation"})
            self.assertEqual(anomaly["behavior"], behavior)
            self.assertAlmostEqual(anomaly["deviation"], z, places=9)
        self.assertEqual([round(t["threat_type"]["BehaviorAnomaly"]["deviation"], 2) for t in doc],
                         [1.55, 1.64, 0.71])

    def test_threats_come_in_check_order(self):
        env = {"CORVELIN_LINEAGE_ID": "alpha", "CORVELIN_SIGMA_THRESHOLD": "0.1", "CORVELIN_DOS_LOAD_THRESHOLD": "-1"}
        before, doc, _ = self.split(self.run_ok("detect", env).stdout)
        self.assertEqual([t["source"] for t in doc],
                         ["verifier-unavailable", "network", "network", "network", "unknown"])
        self.assertEqual(before[-1][2], "Detected 5 threats")

    def test_malformed_number_warns_and_keeps_default(self):
        cases = [("CORVELIN_SIGMA_THRESHOLD", "abc"), ("CORVELIN_SIGMA_THRESHOLD", ""),
                 ("CORVELIN_BEHAVIORAL_WINDOW", "-1"), ("CORVELIN_AUDIT_LOG_CAPACITY", " 7")]
        for name, value in cases:
            with self.subTest(name=name, value=value):
                before, doc, _ = self.split(self.run_ok("detect", {**NO_DOS, name: value}).stdout)
                warning = ("WARN", "corvelin_core::config", f"ignoring malformed env var {name}={value}")
                self.assertEqual(before[0], warning)
                self.assertEqual(before.count(warning), 1)
                # The defaults still hold: the seed is kept and nothing deviates.
                self.assertIn("Baseline established with 12 observations", [text for _, _, text in before])
                self.assertEqual(doc, [])


def quarantine_text(records):
    """The file as the engine writes it: pretty, two spaces, no final newline."""
    lines = ["{"]
    for i, (target, secs, nanos, reason, threat_id) in enumerate(records):
        lines += [
            f"  {json.dumps(target, ensure_ascii=False)}: {{",
            f"    \"source\": {json.dumps(target, ensure_ascii=False)},",
            "    \"started_at\": {",
            f"      \"secs_since_epoch\": {secs},",
            f"      \"nanos_since_epoch\": {nanos}",
            "    },",
            f"    \"reason\": {json.dumps(reason, ensure_ascii=False)},",
            f"    \"threat_id\": {json.dumps(threat_id, ensure_ascii=False)}",
            "  }," if i + 1 < len(records) else "  }",
        ]
    return ("\n".join(lines) + "\n}").encode("utf-8")


class QuarantineFile(OneShotCase):
    COMMANDS = ("health", "scan", "detect")

    def data_dir(self):
        path = os.path.join(self.cwd, "state")
        os.mkdir(path)
        return path

    def test_valid_file_left_untouched(self):
        data = self.data_dir()
        path = os.path.join(data, "quarantine.json")
        content = quarantine_text([
            ("10.0.0.9:4100", 1_700_000_000, 123_456_789, "High severity threat: scan", "intrusion-portscan-1"),
            ("peer \u00e9", 1_700_000_100, 0, "manual", "op-1"),
        ])
        with open(path, "wb") as f:
            f.write(content)
        before = os.stat(path)
        for cmd in self.COMMANDS:
            with self.subTest(cmd=cmd):
                self.run_ok(cmd, {"CORVELIN_DATA_DIR": data, "CORVELIN_LINEAGE_ID": "alpha",
                                  "CORVELIN_DOS_LOAD_THRESHOLD": "-1"})
                self.assertEqual(sorted(os.listdir(data)), ["quarantine.json"])
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), content)
                after = os.stat(path)
                self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

    def snapshot(self, data):
        """Every name in the directory with its bytes (a directory as None),
        inode and modification time."""
        out = {}
        for name in sorted(os.listdir(data)):
            path = os.path.join(data, name)
            st = os.stat(path)
            content = None if os.path.isdir(path) else open(path, "rb").read()
            out[name] = (content, st.st_ino, st.st_mtime_ns)
        return out

    def test_damaged_file_left_byte_for_byte(self):
        damaged = [
            b'{\n  "bad',
            b"[]",
            b'{"x": {"source": "x", "started_at": {"secs_since_epoch": 1, "nanos_since_epoch": 0}, "reason": "r"}}',
            b'{"x": ["x", {"secs_since_epoch": 1, "secs_since_epoch": 2, "nanos_since_epoch": 0}, "r", "t"]}',
            b"\xff\xfe not text",
        ]
        for cmd in self.COMMANDS:
            for content in damaged:
                with self.subTest(cmd=cmd, content=content):
                    data = tempfile.mkdtemp(dir=self.cwd)
                    path = os.path.join(data, "quarantine.json")
                    with open(path, "wb") as f:
                        f.write(content)
                    # A temporary file of a writer that has ended: only a write may clear it.
                    with open(os.path.join(data, "quarantine.json.tmp-2147483646-0"), "wb") as f:
                        f.write(b"{}")
                    before = self.snapshot(data)
                    r = self.run_ok(cmd, {"CORVELIN_DATA_DIR": data, **NO_DOS})
                    self.assertEqual(self.snapshot(data), before)
                    logs, _, _ = self.split(r.stdout)
                    warnings = [text for level, _, text in logs if level == "WARN"]
                    self.assertEqual(len(warnings), 1, warnings)
                    self.assertIn(path, warnings[0])
                    self.assertNotIn("moved", warnings[0])

    def test_unreadable_file_warns_and_goes_on_with_an_empty_map(self):
        data = self.data_dir()
        path = os.path.join(data, "quarantine.json")
        os.mkdir(path)  # reading a directory fails with EISDIR
        with open(os.path.join(path, "inside"), "wb") as f:
            f.write(b"kept")
        before = self.snapshot(data)
        for cmd in self.COMMANDS:
            with self.subTest(cmd=cmd):
                r = self.run_ok(cmd, {"CORVELIN_DATA_DIR": data, **NO_DOS})
                self.assertEqual(self.snapshot(data), before)
                self.assertEqual(os.listdir(path), ["inside"])
                logs, _, _ = self.split(r.stdout)
                warnings = [text for level, _, text in logs if level == "WARN"]
                self.assertEqual(len(warnings), 1, warnings)
                self.assertIn(path, warnings[0])
                self.assertIn("Is a directory (os error 21)", warnings[0])

    def test_missing_data_dir_not_created(self):
        for cmd in self.COMMANDS:
            for data in (None, os.path.join(self.cwd, "missing", "deeper")):
                with self.subTest(cmd=cmd, data=data):
                    # Unset, the data directory is ./data in the working directory.
                    self.run_ok(cmd, {"CORVELIN_DATA_DIR": data, "CORVELIN_LINEAGE_ID": "alpha"})
                    self.assertEqual(os.listdir(self.cwd), [])


class ClosedStdout(OneShotCase):
    def test_closed_pipe_does_not_kill_the_process(self):
        for cmd in ("health", "scan", "detect"):
            for log in (None, ""):
                with self.subTest(cmd=cmd, log=log):
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    try:
                        r = subprocess.run([BINARY, cmd], cwd=self.cwd, env=clean_env({"CORVELIN_LOG": log}),
                                           stdout=write_end, stderr=subprocess.PIPE, timeout=30)
                    finally:
                        os.close(write_end)
                    self.assertIn(r.returncode, (0, 1), r.stderr)
                    self.assertNotIn(b"panicked", r.stderr)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
