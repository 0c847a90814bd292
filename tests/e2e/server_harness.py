"""Shared pieces of the end-to-end tests that run the real server: a server
process with its own directories and collected log lines, a line-framed
connection to it, and the entry point that takes the executable's path from
the command line."""
import calendar
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
TS = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"
LOG_LINE = re.compile(TS + r" +(TRACE|DEBUG|INFO|WARN|ERROR) (\S+): (.*)")
DROPPED_PREFIXES = ("CORVELIN_", "VANTYL_", "FAMILY_", "TESSALINE_", "NO_COLOR", "LINEAGE_", "ZARN_",
                    "DISCOVERY_", "CADMOR_", "TRANSPORT_ENDPOINT", "XDG_RUNTIME_DIR")
READY = re.compile(r"Corvelin IPC ready \(TCP: (true|false), UDS: (true|false), binrpc: (true|false), "
                   r"G66: transport-agnostic\)")
SIGNALLED = b"\xec\x01"
MAX_LINE = 8 * 1024 * 1024
# A sanitizer build runs the server several times slower; its CTest sets this
# factor, and every deadline the harness waits on is stretched by it.
TIME_SCALE = float(os.environ.get("E2E_TIME_SCALE", "1"))


def log_time(line):
    """A log line's UTC timestamp as seconds since the epoch."""
    stamp = line.split()[0]
    whole, frac = stamp.rstrip("Z").split(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + int(frac) / 1e6


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sigterm_caught(pid):
    """Whether the process has a handler installed for SIGTERM."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)))
    except FileNotFoundError:
        pass
    return False


def asan_options():
    """A small quarantine for AddressSanitizer's freed blocks, so that resident
    memory shows what the server holds rather than what it has freed."""
    return ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))


def memory_kib(pid, field):
    """A memory figure of a process from /proc/<pid>/status in KiB, such as
    VmRSS (resident now) or VmHWM (the resident high-water mark)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


class Server:
    """One running server with its own socket and data directories; its
    standard output is collected line by line as it comes."""

    def __init__(self, args=(), env=None, wait_ready=True, preexec_fn=None, prepare=None):
        self.dir = tempfile.TemporaryDirectory(prefix="corvelin-e2e-")
        self.sock_dir = os.path.join(self.dir.name, "run")
        self.socket = os.path.join(self.sock_dir, "corvelin.sock")
        if prepare:
            prepare(self)  # may put files in place, or choose another socket path (None: the default)
        data = os.path.join(self.dir.name, "data")
        full_env = {k: v for k, v in os.environ.items() if not k.startswith(DROPPED_PREFIXES)}
        full_env.update({"NO_COLOR": "1", "TESSALINE_SOCKET_DIR": self.sock_dir, "CORVELIN_DATA_DIR": data,
                         "CORVELIN_LOG": "info"})
        full_env.update(env or {})
        self.lines = []
        self.cond = threading.Condition()
        socket_args = ["--socket", self.socket] if self.socket is not None else []
        self.proc = subprocess.Popen([BINARY, "server", *socket_args, *args], env=full_env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if wait_ready:
            try:
                self.wait_for(READY)
            except BaseException:
                self.close()
                raise

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout=10, count=1):
        """Waits until `count` lines match: a line the server wrote before it
        answered may still be on its way through the pipe."""
        pattern = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout * TIME_SCALE
        with self.cond:
            while sum(1 for l in self.lines if pattern.search(l)) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.reader.is_alive():
                    raise AssertionError(f"no line matching {pattern.pattern}; got:\n" + "\n".join(self.lines))
                self.cond.wait(min(left, 0.1))

    def messages(self, targets=("corvelin", "corvelin::ipc", "corvelin_core")):
        out = []
        with self.cond:
            for line in self.lines:
                m = LOG_LINE.fullmatch(line)
                if m and m.group(2) in targets:
                    out.append(m.group(3))
        return out

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.finish()

    def finish(self):
        err = self.proc.stderr.read()
        rc = self.proc.wait(timeout=15 * TIME_SCALE)
        self.reader.join(timeout=5)
        return rc, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()

    def connect(self, tcp_port=None):
        if tcp_port is None:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.socket)
        else:
            s = socket.create_connection(("127.0.0.1", tcp_port))
        s.settimeout(5 * TIME_SCALE)
        return Conn(s)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError(self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def call(self, doc):
        self.send(json.dumps(doc).encode() + b"\n")
        return json.loads(self.line())

    def close(self):
        self.sock.close()


def request(method, id_=1, **extra):
    return {"jsonrpc": "2.0", "method": method, "id": id_, **extra}


def main():
    """Runs the calling test module with the executable named by argv[1]."""
    global BINARY
    BINARY = sys.argv.pop(1)
    unittest.main(module="__main__", verbosity=1)
