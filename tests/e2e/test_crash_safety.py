#!/usr/bin/env python3
"""Crash safety of the quarantine file. Client threads quarantine and release
their own sources over the Unix socket while the server is killed with SIGKILL
at a random moment; then, cycle after cycle on the same data directory:
- quarantine.json, when present, is whole: strict UTF-8 JSON in the writer's
  exact layout, one record per source with its members in order;
- each source's record on disk is the outcome of its last acknowledged
  operation, or of the one operation still in flight at the kill, nothing else;
  a record carried over from an earlier cycle keeps its start time;
- a restarted server changes nothing in the data directory (loading only
  reads), reports the same map through defense.status and sets no valid file
  aside as a ".corrupt" copy;
- once a cycle's server has acknowledged a change, no temporary file of an
  earlier, dead writer is left: the first write clears them.

CORVELIN_CRASH_CYCLES sets the number of kills (default 8); CORVELIN_CRASH_SEED
replays a run's choices of sources, operations and kill delays (the timing of
the threads cannot be replayed)."""
import json
import os
import random
import signal
import sys
import tempfile
import threading
import time
import unittest

import server_harness as harness
from server_harness import Server, request

CYCLES = int(os.environ.get("CORVELIN_CRASH_CYCLES", "8"))
THREADS = 4
SOURCES_PER_THREAD = 3
# Far more than a thread can send before the latest kill: the clients stay
# busy until the kill, and the loop still ends on its own if the kill never comes.
MAX_OPS_PER_THREAD = 5000
MAX_KILL_DELAY = 0.3
QUARANTINE_SHARE = 0.6
THREAD_STOP_TIMEOUT = 15
# Wall-clock slack when a record's start time is compared with the moments the
# test sent the operation and saw its reply.
CLOCK_SLACK = 2.0
FILE_NAME = "quarantine.json"
TEMP_PREFIX = FILE_NAME + ".tmp-"
RECORD_MEMBERS = ["source", "started_at", "reason", "threat_id"]
TIME_MEMBERS = ["secs_since_epoch", "nanos_since_epoch"]


class Op:
    """One operation on a source: its outcome is None (not quarantined) or the
    (reason, threat_id) pair that only this operation ever writes."""

    def __init__(self, outcome):
        self.outcome = outcome
        self.sent_at = time.time()
        self.done_at = None


class Source:
    """A source owned by one client thread: the state known to be on disk, the
    operation that produced it, and the operation sent but not answered."""

    def __init__(self, name):
        self.name = name
        self.state = None
        self.state_op = None  # the operation of this cycle that made `state`, if any
        self.record = None  # the record last read from disk
        self.pending = None


class Client(threading.Thread):
    def __init__(self, server, sources, rng, tag, barrier):
        super().__init__(daemon=True)
        self.server, self.sources, self.rng, self.tag, self.barrier = server, sources, rng, tag, barrier
        self.acked = 0
        self.changed = 0  # acknowledged operations that changed the source's state
        self.finished_early = False
        self.faults = []

    def run(self):
        try:
            conn = self.server.connect()
        except OSError as e:
            self.faults.append(f"could not connect: {e!r}")
            self.barrier.abort()
            return
        try:
            self.barrier.wait(timeout=10)
            for n in range(MAX_OPS_PER_THREAD):
                self.one_op(conn, n)
            self.finished_early = True
        except threading.BrokenBarrierError:
            pass
        except TimeoutError as e:
            self.faults.append(f"a reply took longer than the socket timeout: {e!r}")
        except (OSError, EOFError):
            pass  # the kill ends the conversation
        except Exception as e:  # a reply that is not JSON, say: reported, not lost with the thread
            self.faults.append(f"client failed: {e!r}")
        finally:
            conn.close()

    def one_op(self, conn, n):
        source = self.rng.choice(self.sources)
        if self.rng.random() < QUARANTINE_SHARE:
            label = f"{self.tag}-{n}"
            op = Op((f'reason "{label}" é', f"t-{label}"))
            params = {"source": source.name, "reason": op.outcome[0], "threat_id": op.outcome[1]}
            method, expected = "defense.quarantine", {"source": source.name, "status": "quarantined"}
        else:
            op = Op(None)
            params = {"source": source.name}
            method, expected = "defense.release", {"released": source.state is not None, "source": source.name}
        source.pending = op
        reply = conn.call(request(method, id_=n, params=params))
        op.done_at = time.time()
        if reply.get("result") != expected:
            self.faults.append(f"{method} {params!r}: expected result {expected!r}, got {reply!r}")
        if op.outcome != source.state:
            self.changed += 1
        source.state, source.state_op, source.pending = op.outcome, op, None
        self.acked += 1


def reject_constant(name):
    raise ValueError(f"{name} is not JSON")


def unique_members(pairs):
    names = [name for name, _ in pairs]
    if len(names) != len(set(names)):
        raise ValueError(f"a member given twice among {names}")
    return dict(pairs)


def file_problem(text):
    """Why `text` is not a quarantine file as the server writes it, or None."""
    try:
        doc = json.loads(text, object_pairs_hook=unique_members, parse_constant=reject_constant)
    except ValueError as e:
        return f"not strict JSON: {e}"
    if not isinstance(doc, dict):
        return "not a JSON object"
    for key, record in doc.items():
        if not isinstance(record, dict) or list(record) != RECORD_MEMBERS:
            return f"record {key!r} does not have exactly the members {RECORD_MEMBERS} in order"
        if record["source"] != key or not isinstance(record["reason"], str) \
                or not isinstance(record["threat_id"], str):
            return f"record {key!r} has a wrong source, reason or threat_id"
        started = record["started_at"]
        if not isinstance(started, dict) or list(started) != TIME_MEMBERS \
                or any(type(v) is not int or v < 0 for v in started.values()) \
                or started["nanos_since_epoch"] >= 1_000_000_000:
            return f"record {key!r} has a malformed started_at"
    if json.dumps(doc, indent=2, ensure_ascii=False) != text:
        return "not in the writer's layout"
    return None


def seconds(record):
    started = record["started_at"]
    return started["secs_since_epoch"] + started["nanos_since_epoch"] / 1e9


def temp_pid(name):
    """The writer's process id in "quarantine.json.tmp-<pid>-<n>"."""
    return int(name[len(TEMP_PREFIX):].split("-")[0])


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


class CrashSafetyTest(unittest.TestCase):
    def setUp(self):
        env_seed = os.environ.get("CORVELIN_CRASH_SEED")
        self.seed = int(env_seed) if env_seed else random.SystemRandom().randrange(2 ** 32)
        print(f"\ncrash-safety seed {self.seed} (replay with CORVELIN_CRASH_SEED={self.seed}), "
              f"{CYCLES} cycles", file=sys.stderr, flush=True)
        self.rng = random.Random(self.seed)
        self.data = tempfile.TemporaryDirectory(prefix="corvelin-crash-data-")
        self.addCleanup(self.data.cleanup)
        self.path = os.path.join(self.data.name, FILE_NAME)
        self.sources = [[Source(f"crash-{t}-{k}") for k in range(SOURCES_PER_THREAD - 1)]
                        + [Source(f'crash-{t} "odd"\\\t-é')] for t in range(THREADS)]
        self.where = ""
        self.stats = dict(acked=0, states=0, in_flight=0, landed=0, not_landed=0, no_change=0,
                          temp_left=0, idle_at_kill=0)

    def fail_with(self, problem, text=None):
        evidence = "" if text is None else f"\nquarantine.json was:\n{text}"
        self.fail(f"seed {self.seed}, {self.where}: {problem}{evidence}")

    def start_server(self):
        server = Server(env={"CORVELIN_DATA_DIR": self.data.name})
        self.addCleanup(server.close)
        return server

    def test_acknowledged_quarantine_changes_survive_sigkill(self):
        started = time.monotonic()
        server = self.start_server()
        self.where = "first start"
        self.listing = ["quarantine.json.lock"]  # what a start leaves: the lock it holds
        self.check_restart(server, None)
        for cycle in range(CYCLES):
            self.where = f"cycle {cycle}"
            self.run_until_killed(server, cycle)
            text = self.check_file_after_kill()
            self.where = f"restart after cycle {cycle}"
            server = self.start_server()
            self.check_restart(server, text)
        server.close()
        s = self.stats
        print(f"crash-safety seed {self.seed}: {CYCLES} kills, {s['acked']} acknowledged changes, "
              f"{s['states']} source states checked on disk; {s['in_flight']} operations in flight at a kill "
              f"({s['landed']} landed, {s['not_landed']} not landed, {s['no_change']} changing nothing); "
              f"{s['temp_left']} kills left a temporary file; {s['idle_at_kill']} clients idle at a kill; "
              f"{time.monotonic() - started:.1f} s", file=sys.stderr, flush=True)

    def run_until_killed(self, server, cycle):
        self.changes_this_cycle = 0
        barrier = threading.Barrier(THREADS + 1)
        clients = [Client(server, self.sources[t], random.Random(self.rng.randrange(2 ** 32)), f"c{cycle}t{t}",
                          barrier) for t in range(THREADS)]
        delay = self.rng.uniform(0, MAX_KILL_DELAY)
        for client in clients:
            client.start()
        try:
            barrier.wait(timeout=10)
        except threading.BrokenBarrierError:
            pass  # a client that could not connect says why below
        time.sleep(delay)
        self.kill_at = time.time()
        self.server_pid = server.proc.pid
        rc, _ = server.stop(signal.SIGKILL)
        server.close()
        for client in clients:
            client.join(THREAD_STOP_TIMEOUT)
            if client.is_alive():
                self.fail_with("a client thread did not stop after the kill")
            if client.faults:
                self.fail_with("; ".join(client.faults))
            self.stats["acked"] += client.acked
            self.changes_this_cycle += client.changed
            self.stats["idle_at_kill"] += client.finished_early
        if rc != -signal.SIGKILL:
            self.fail_with(f"the server ended with {rc} before the kill")

    def check_file_after_kill(self):
        text = self.read_file()
        records = {} if text is None else json.loads(text)
        known = {source.name for group in self.sources for source in group}
        if set(records) - known:
            self.fail_with(f"unknown sources on disk: {sorted(set(records) - known)!r}", text)
        temps = [name for name in os.listdir(self.data.name) if name.startswith(TEMP_PREFIX)]
        if any(temp_pid(name) == self.server_pid for name in temps):
            self.stats["temp_left"] += 1
        if self.changes_this_cycle:
            stale = [name for name in temps if temp_pid(name) != self.server_pid and not pid_alive(temp_pid(name))]
            if stale:
                self.fail_with(f"the first write of this cycle left temporary files of dead writers: {stale!r}", text)
        self.listing = sorted(os.listdir(self.data.name))
        for source in (s for group in self.sources for s in group):
            self.check_source(source, records.get(source.name), text)
        return text

    def read_file(self):
        """The file's text, checked to be a whole quarantine file; None when absent."""
        try:
            with open(self.path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            return None
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as e:
            self.fail_with(f"quarantine.json is not UTF-8: {e}; bytes: {raw!r}")
        problem = file_problem(text)
        if problem:
            self.fail_with(f"quarantine.json is torn or malformed: {problem}", text)
        return text

    def check_source(self, source, record, text):
        on_disk = None if record is None else (record["reason"], record["threat_id"])
        allowed = {source.state: source.state_op}
        if source.pending is not None:
            allowed.setdefault(source.pending.outcome, source.pending)
        self.stats["states"] += 1
        if on_disk not in allowed:
            in_flight = "nothing" if source.pending is None else repr(source.pending.outcome)
            self.fail_with(f"{source.name!r} is {on_disk!r} on disk (None: not quarantined); last acknowledged "
                           f"{source.state!r}, in flight {in_flight}", text)
        if source.pending is not None:
            self.stats["in_flight"] += 1
            if source.pending.outcome == source.state:
                self.stats["no_change"] += 1
            else:
                self.stats["landed" if on_disk == source.pending.outcome else "not_landed"] += 1
        op = allowed[on_disk]
        if record is not None:
            if op is None:
                # Unchanged since an earlier cycle: a restart must keep the start time.
                if record["started_at"] != source.record["started_at"]:
                    self.fail_with(f"{source.name!r} changed its start time across a restart", text)
            elif not op.sent_at - CLOCK_SLACK <= seconds(record) <= (op.done_at or self.kill_at) + CLOCK_SLACK:
                self.fail_with(f"{source.name!r} started_at is outside the time its operation ran", text)
        source.state, source.state_op, source.record, source.pending = on_disk, None, record, None

    def check_restart(self, server, text):
        """The restarted server loaded the file unchanged, answers the same map,
        and no file in the data directory is a dead writer's or a set-aside copy."""
        if self.read_file() != text:
            self.fail_with("the restart changed a valid quarantine.json", text)
        listing = sorted(os.listdir(self.data.name))
        for name in listing:
            if ".corrupt" in name:
                self.fail_with(f"a valid file was set aside as {name}", text)
        if listing != self.listing:
            self.fail_with(f"loading changed the data directory: {self.listing!r} became {listing!r}", text)
        conn = server.connect()
        try:
            status = conn.call(request("defense.status"))["result"]
        finally:
            conn.close()
        records = {} if text is None else json.loads(text)
        on_disk = sorted((r["source"], r["reason"], r["threat_id"]) for r in records.values())
        listed = sorted((r["source"], r["reason"], r["threat_id"]) for r in status["quarantined"])
        if listed != on_disk or status["quarantined_count"] != len(on_disk):
            self.fail_with(f"defense.status lists {listed!r} (count {status['quarantined_count']})", text)


if __name__ == "__main__":
    harness.main()
