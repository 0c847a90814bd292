#!/usr/bin/env python3
"""Resident memory of an idle server and what each idle connection adds.

Starts `corvelin-server server` on a socket in a temporary directory, reads
VmRSS from /proc/<pid>/status once it is ready, then opens N Unix-socket
connections that send nothing and reads it again; then each of them sends one
request, takes its reply and stays open, and VmRSS is read a third time. The
second and third figures, less the first, divided by N are the cost of a
connection that never spoke and of one that has spoken and now waits.

Usage: idle_memory.py [path/to/corvelin-server] [connections]
"""
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time

READY = re.compile(rb"Corvelin IPC ready")
DROPPED_PREFIXES = ("CORVELIN_", "VANTYL_", "FAMILY_", "TESSALINE_", "NO_COLOR", "LINEAGE_", "ZARN_",
                    "DISCOVERY_", "CADMOR_", "TRANSPORT_ENDPOINT", "XDG_RUNTIME_DIR")
REQUEST = b'{"jsonrpc":"2.0","id":1,"method":"health.liveness"}\n'


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS line")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settle(pid, fds_at_least, deadline_s=20.0):
    """Waits until the server holds the connections, then a little more so
    that each has reached its first read."""
    deadline = time.monotonic() + deadline_s
    while open_fds(pid) < fds_at_least:
        if time.monotonic() > deadline:
            raise RuntimeError(f"the server holds {open_fds(pid)} descriptors, expected {fds_at_least}")
        time.sleep(0.05)
    time.sleep(0.5)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/corvelin-server"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # Both ends of every connection live on this machine: ours here, the
    # server's (which inherits the limit) there.
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(4096, count + 256)), hard))

    with tempfile.TemporaryDirectory(prefix="corvelin-idle-") as tmp:
        sock_dir = os.path.join(tmp, "run")
        path = os.path.join(sock_dir, "corvelin.sock")
        env = {k: v for k, v in os.environ.items() if not k.startswith(DROPPED_PREFIXES)}
        env.update({"NO_COLOR": "1", "TESSALINE_SOCKET_DIR": sock_dir,
                    "CORVELIN_DATA_DIR": os.path.join(tmp, "data"), "CORVELIN_LOG": "info"})
        proc = subprocess.Popen([binary, "server", "--socket", path], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        conns = []
        try:
            for line in proc.stdout:
                if READY.search(line):
                    break
            else:
                raise RuntimeError("the server ended before it was ready")
            # The rest of its output is not read; at info level an idle
            # server writes nothing more, and the pipe's buffer takes the rest.
            time.sleep(0.5)
            base_fds = open_fds(proc.pid)
            idle = vm_rss_kib(proc.pid)

            for _ in range(count):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                conns.append(s)
            settle(proc.pid, base_fds + count)
            silent = vm_rss_kib(proc.pid)

            for s in conns:
                s.sendall(REQUEST)
            for s in conns:
                s.settimeout(10)
                reply = b""
                while not reply.endswith(b"\n"):
                    chunk = s.recv(4096)
                    if not chunk:
                        raise RuntimeError("a connection closed before its reply")
                    reply += chunk
            time.sleep(0.5)
            spoken = vm_rss_kib(proc.pid)
        finally:
            for s in conns:
                s.close()
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    print(f"idle server VmRSS: {idle} KiB ({idle / 1024:.2f} MiB)")
    print(f"with {count} silent connections: {silent} KiB, {(silent - idle) / count:.2f} KiB per connection")
    print(f"after one request on each: {spoken} KiB, {(spoken - idle) / count:.2f} KiB per connection")


if __name__ == "__main__":
    main()
