#!/usr/bin/env python3
"""End-to-end test of large requests read under an address-space limit: 31
connections each complete, at the same moment, the longest line of a
`defense.quarantine` padded with millions of small values, while the server
has room for only its idle size plus 60 or 300 MiB. Reading and parsing
those lines runs out of memory part way (an array of millions of values
half built); that must end the request or its connection, never the
process. Afterwards the server is alive, answers `health.liveness` once the
limit is lifted, writes a later quarantine to quarantine.json, and stops
cleanly with nothing on standard error.

The pieces are shared with bench/line_squeeze.py, which runs every shape at
more margins and more rounds. Skipped under the sanitizers: their shadow
memory makes an address-space limit meaningless."""
import select
import threading
import time
import unittest

import server_harness as harness
from server_harness import SIGNALLED, Server, request
import test_quarantine_pressure as pressure
from test_parsed_request_memory import CLIENTS, shaped_quarantine

MARGINS_MIB = (60, 300)
SHAPES = ("empty objects", "one-element batches")
LATER_SOURCE = "192.0.2.250"
# How long the senders wait for each other with all but their last byte sent.
SEND_WAIT = 5


def complete_at_once(conns, messages, done):
    """Each connection sends its message but the last byte; once all have,
    each sends that byte, so that every message is whole at the same moment.
    A reader per connection keeps what comes back until `done(bytes)` holds,
    the server closes, or the deadline passes. Returns what each received
    (bytes), or the error that ended its connection."""
    barrier = threading.Barrier(len(conns))
    outcomes = [None] * len(conns)
    deadline = time.monotonic() + 120 * harness.TIME_SCALE

    def read(i):
        sock, got = conns[i].sock, bytearray(conns[i].buf)
        while not done(got) and time.monotonic() < deadline:
            # Not a timeout on the socket, which its sender shares.
            if not select.select([sock], [], [], 1)[0]:
                continue
            try:
                chunk = sock.recv(1 << 20)
            except OSError as e:
                outcomes[i] = e
                return
            if not chunk:
                break
            got += chunk
        outcomes[i] = bytes(got)

    def send(i):
        conns[i].sock.settimeout(60 * harness.TIME_SCALE)
        try:
            conns[i].sock.sendall(messages[i][:-1])
            last = messages[i][-1:]
        except OSError:
            last = b""  # closed by the server already (its budget, its memory): the reader sees it
        try:
            barrier.wait(SEND_WAIT * harness.TIME_SCALE)
        except threading.BrokenBarrierError:
            pass  # a sender the server does not read yet: the others go on without it, well within the stall
        try:
            conns[i].sock.sendall(last)
        except OSError:
            pass

    threads = [threading.Thread(target=f, args=(i,), daemon=True) for i in range(len(conns)) for f in (read, send)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180 * harness.TIME_SCALE)
    return outcomes


def line_done(got):
    return b"\n" in got


def unix_lines(server, count):
    """Signalled JSON-RPC connections over the Unix socket."""
    conns = [server.connect() for _ in range(count)]
    for conn in conns:
        conn.send(SIGNALLED)
    return conns


def close_all(conns):
    for conn in conns:
        conn.close()


def ended(server, timeout):
    """Whether the process has ended (waiting a little for an end under way)."""
    deadline = time.monotonic() + timeout * harness.TIME_SCALE
    while server.proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return server.proc.poll() is not None


def after_the_squeeze(server):
    """With the limit lifted: (liveness answered, a later quarantine on disk)."""
    pressure.lift_address_space_limit(server.proc.pid)
    conn = server.connect()
    conn.sock.settimeout(30 * harness.TIME_SCALE)
    try:
        conn.send(SIGNALLED)
        live = conn.call(request("health.liveness", "live")).get("result") == {"status": "alive"}
    finally:
        conn.close()
    reply = pressure.unix_call(server, "defense.quarantine", {"source": LATER_SOURCE, "reason": "after the squeeze"})
    try:
        on_disk = "result" in reply and LATER_SOURCE in pressure.read_quarantine_file(server)
    except (OSError, ValueError):
        on_disk = False
    return live, on_disk


def stderr_tail(err, lines=3):
    return " | ".join(err.decode(errors="replace").strip().splitlines()[-lines:])


def squeeze(server, conns, messages, done, margin_mib):
    """Limits the server to its address space now plus the margin, has every
    connection complete its message at once, and sees what is left: alive,
    liveness and a later quarantine once the limit is lifted, and how the
    process ended (stopped by SIGTERM when it was alive)."""
    _, limit = pressure.limit_address_space(server.proc.pid, margin_mib)
    began = time.monotonic()
    outcomes = complete_at_once(conns, messages, done)
    row = {"limit_mib": limit >> 20, "seconds": time.monotonic() - began,
           "replied": sum(1 for o in outcomes if isinstance(o, bytes) and done(o))}
    close_all(conns)
    live = on_disk = False
    if not ended(server, timeout=0.5):
        try:
            live, on_disk = after_the_squeeze(server)
        except (OSError, EOFError, ValueError) as e:
            row["error"] = repr(e)
    alive = server.proc.poll() is None
    rc, err = server.stop() if alive else server.finish()
    return dict(row, alive=alive, live=live, on_disk=on_disk, status=rc, stderr=stderr_tail(err))


@unittest.skipIf(pressure.sanitized(), "a sanitizer's shadow memory makes an address-space limit meaningless")
class LineMemoryLimitTest(unittest.TestCase):
    def test_large_lines_that_find_no_memory_end_alone(self):
        for shape in SHAPES:
            line = shaped_quarantine(shape, "192.0.2.1")
            for margin in MARGINS_MIB:
                with self.subTest(shape=shape, margin_mib=margin):
                    server = Server()
                    self.addCleanup(server.close)
                    conns = unix_lines(server, CLIENTS)
                    self.addCleanup(close_all, conns)
                    row = squeeze(server, conns, [line] * CLIENTS, line_done, margin)
                    self.assertTrue(row["alive"], f"the server ended with {row['status']}: {row['stderr']}")
                    self.assertEqual((row["live"], row["on_disk"]), (True, True),
                                     f"liveness answered, a later quarantine on disk: {row}")
                    # Nothing on standard error: neither an abort nor a report per connection.
                    self.assertEqual((row["status"], row["stderr"]), (0, ""))


if __name__ == "__main__":
    harness.main()
