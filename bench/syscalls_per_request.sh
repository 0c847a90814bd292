#!/usr/bin/env bash
# System calls, futex calls and context switches per health.liveness request
# on one Unix socket connection to a running `corvelin-server server`, counted
# over the whole process (every thread) while a small client sends the
# requests one after the other. An idle window of the same length is counted
# too and taken off, so the background tasks' own wakeups do not count.
#
# Usage: bench/syscalls_per_request.sh [corvelin-server binary] [requests]
# Counts with `perf stat` when it can read the syscall tracepoints, else with
# `strace -f -c` (which slows the server down but counts the same calls);
# TOOL=strace picks strace, which also prints the calls by name.
# PROTOCOL=binary sends binary RPC health_liveness requests on the binary
# socket instead. The server logs at info to a file, as it does by default.
set -euo pipefail

binary=${1:-build/corvelin-server}
requests=${2:-5000}
tool=${TOOL:-}
protocol=${PROTOCOL:-jsonrpc}
if [[ -z $tool ]]; then
  if perf stat -e 'raw_syscalls:sys_enter' -- true >/dev/null 2>&1; then tool=perf; else tool=strace; fi
fi

dir=$(mktemp -d /tmp/corvelin-syscalls-XXXXXX)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/run" "$dir/data"
NO_COLOR=1 CORVELIN_LOG=info TESSALINE_SOCKET_DIR="$dir/run" CORVELIN_DATA_DIR="$dir/data" \
  "$binary" server --socket "$dir/run/corvelin.sock" >"$dir/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [[ -S $dir/run/corvelin.sock && -S $dir/run/corvelin.binrpc.sock ]] && break; sleep 0.05; done

# The client: connects, warms up, then waits for "go" on its standard input,
# sends `n` requests (none for the idle window) and says "done".
client() {
  python3 -u -c '
import socket, sys
n = int(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
f = s.makefile("rb")
if sys.argv[3] == "binary":
    s.connect(sys.argv[1].replace(".sock", ".binrpc.sock"))
    # A Request: deadline 30 s, a fixed trace context, id 1, health_liveness.
    payload = b"\x00\x1e\x00" + b"\x11" * 16 + b"\x00\x00\x01\x00"
    line = len(payload).to_bytes(4, "big") + payload
    def ask():
        s.sendall(line)
        f.read(int.from_bytes(f.read(4), "big")) or sys.exit("unexpected answer")
else:
    s.connect(sys.argv[1])
    s.sendall(b"\xec\x01")
    line = b"{\"jsonrpc\":\"2.0\",\"method\":\"health.liveness\",\"id\":1}\n"
    def ask():
        s.sendall(line)
        if not f.readline().startswith(b"{\"jsonrpc\""): sys.exit("unexpected answer")
for _ in range(200): ask()
print("ready"); sys.stdin.readline()
for _ in range(n): ask()
print("done")
' "$dir/run/corvelin.sock" "$1" "$protocol"
}

# Counts over one window in which the client sends `$1` requests; prints
# "<syscalls> <futex> <context switches>".
window() {
  local n=$1 out=$dir/count.$1
  coproc CLIENT { client "$n"; }
  local client_pid=$CLIENT_PID
  read -r _ <&"${CLIENT[0]}"
  if [[ $tool == perf ]]; then
    perf stat -x, -o "$out" -e 'raw_syscalls:sys_enter,syscalls:sys_enter_futex,context-switches' -p "$server_pid" &
  else
    strace -f -c -o "$out" -p "$server_pid" 2>/dev/null &
  fi
  local counter=$!
  sleep 1
  local start=$(date +%s.%N)
  echo go >&"${CLIENT[1]}"
  read -r _ <&"${CLIENT[0]}"
  local took=$(echo "$(date +%s.%N) - $start" | bc)
  sleep 0.2
  kill -INT "$counter"; wait "$counter" 2>/dev/null || true
  wait "$client_pid" 2>/dev/null || true
  if [[ $tool == perf ]]; then
    awk -F, -v took="$took" '
      $3 == "raw_syscalls:sys_enter" { s = $1 } $3 == "syscalls:sys_enter_futex" { f = $1 }
      $3 == "context-switches" { c = $1 } END { print s, f, c, took }' "$out"
  else
    [[ $n -gt 0 ]] && { printf "\nstrace -f -c, %s requests:\n" "$n" >&2; cat "$out" >&2; }
    awk -v took="$took" '
      $NF == "total" { s = $4 } $NF == "futex" { f = $4 }
      END { print s + 0, f + 0, "-", took }' "$out"
  fi
}

read -r busy_sys busy_futex busy_cs busy_time < <(window "$requests")
read -r idle_sys idle_futex idle_cs idle_time < <(window 0)
# The idle window lasts ~1.2 s less the requests' time: scale it to the busy one.
scale=$(echo "($busy_time + 1.2) / ($idle_time + 1.2)" | bc -l)
per() { echo "scale=2; ($1 - $2 * $scale) / $requests" | bc -l; }
echo "counted with $tool over $requests $protocol liveness requests on one connection" \
  "($(printf %.2f "$busy_time") s)"
echo "syscalls per request: $(per "$busy_sys" "$idle_sys") (window $busy_sys, idle $idle_sys)"
echo "futex per request:    $(per "$busy_futex" "$idle_futex") (window $busy_futex, idle $idle_futex)"
if [[ $busy_cs != - ]]; then
  echo "context switches per request: $(per "$busy_cs" "$idle_cs") (window $busy_cs, idle $idle_cs)"
fi
