#!/usr/bin/env python3
"""Resident memory of an idle server and what each idle connection adds.

Starts `corvelin-server server` on a socket in a temporary directory, reads
VmRSS from /proc/<pid>/status once it is ready, then opens N Unix-socket
connections that send nothing and reads it again; then each of them sends one
request, takes its reply and stays open, and VmRSS is read a third time. The
second and third figures, less the first, divided by N are the cost of a
connection that never spoke and of one that has spoken and now waits.

With --sealed the server gets a handshake provider (the end-to-end tests'
own, in this process), and each connection, after the silent reading, runs
the handshake and `zarn.negotiate` (ChaCha20-Poly1305) and waits: VmRSS is
read then, and again after one sealed request and its sealed reply on each.

Usage: idle_memory.py [path/to/corvelin-server] [connections] [--sealed]
"""
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", "e2e")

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


def speak_plain(conns):
    """One request on each connection, then its reply."""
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


def drain(stream):
    """Reads the server's output to its end: at info level each sealed
    connection logs its switch, more than a pipe's buffer takes."""
    threading.Thread(target=lambda: stream.read(), daemon=True).start()


def main():
    args = [a for a in sys.argv[1:] if a != "--sealed"]
    sealed = "--sealed" in sys.argv[1:]
    binary = args[0] if len(args) > 0 else "build/corvelin-server"
    count = int(args[1]) if len(args) > 1 else 1000
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # Both ends of every connection live on this machine: ours here, the
    # server's (which inherits the limit) there.
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(4096, count + 256)), hard))

    if sealed:
        sys.path.insert(0, E2E)
        import test_secure_session as sessions  # the provider and the client side of a session

    with tempfile.TemporaryDirectory(prefix="corvelin-idle-") as tmp:
        sock_dir = os.path.join(tmp, "run")
        path = os.path.join(sock_dir, "corvelin.sock")
        env = {k: v for k, v in os.environ.items() if not k.startswith(DROPPED_PREFIXES)}
        env.update({"NO_COLOR": "1", "TESSALINE_SOCKET_DIR": sock_dir,
                    "CORVELIN_DATA_DIR": os.path.join(tmp, "data"), "CORVELIN_LOG": "info"})
        provider = None
        if sealed:
            provider = sessions.Provider(os.path.join(tmp, "zarn.sock"))
            env.update({"FAMILY_ID": "idle", "FAMILY_SEED": sessions.SEED, "ZARN_PROVIDER_SOCKET": provider.path})
        proc = subprocess.Popen([binary, "server", "--socket", path], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        conns = []
        try:
            for line in proc.stdout:
                if READY.search(line):
                    break
            else:
                raise RuntimeError("the server ended before it was ready")
            drain(proc.stdout)
            time.sleep(0.5)
            base_fds = open_fds(proc.pid)
            idle = vm_rss_kib(proc.pid)

            for _ in range(count):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                conns.append(s)
            settle(proc.pid, base_fds + count)
            silent = vm_rss_kib(proc.pid)

            negotiated = None
            if sealed:
                clients = [sessions.Client(sessions.harness.Conn(s)) for s in conns]
                for c in clients:
                    c.conn.sock.settimeout(10)
                    _, done = c.handshake()
                    if c.negotiate(sessions.negotiate_params(done["session_id"]))["result"]["fallback"]:
                        raise RuntimeError("the negotiation fell back to plain")
                time.sleep(0.5)
                negotiated = vm_rss_kib(proc.pid)
                for c in clients:
                    c.send_sealed(sessions.request("health.liveness"))
                for c in clients:
                    if c.read_sealed()["result"] != {"status": "alive"}:
                        raise RuntimeError("a sealed request was not answered")
            else:
                speak_plain(conns)
            time.sleep(0.5)
            spoken = vm_rss_kib(proc.pid)
        finally:
            for s in conns:
                s.close()
            if provider:
                provider.close()
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    print(f"idle server VmRSS: {idle} KiB ({idle / 1024:.2f} MiB)")
    print(f"with {count} silent connections: {silent} KiB, {(silent - idle) / count:.2f} KiB per connection")
    if negotiated is not None:
        print(f"after the handshake and zarn.negotiate on each: {negotiated} KiB, "
              f"{(negotiated - idle) / count:.2f} KiB per connection")
    what = "one sealed request" if sealed else "one request"
    print(f"after {what} on each: {spoken} KiB, {(spoken - idle) / count:.2f} KiB per connection")


if __name__ == "__main__":
    main()
