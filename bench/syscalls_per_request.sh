#!/usr/bin/env bash
# System calls, futex calls, context switches and a few named calls per
# request to a running `corvelin-server server`: JSON-RPC health.liveness on
# the main socket, then binary RPC health_liveness on the binary socket
# beside it, each from one connection and from 64 at once. Counted over the
# whole process (every thread) while the load client (bench_load_client)
# sends the requests, each connection one after the other. An idle window of
# the same length, the connections open and quiet, is counted too and taken
# off, so the background tasks' own wakeups do not count.
#
# Usage: bench/syscalls_per_request.sh [corvelin-server binary] [requests] [requests at 64 connections]
# Counts with `perf stat` when it can read the syscall tracepoints, else with
# `strace -f -c` (which slows the server down but counts the same calls);
# TOOL=strace picks strace, which also prints the calls by name. SYSCALLS
# names the calls counted one by one. The server runs on BENCH_SERVER_CPUS,
# the client's connections on BENCH_CLIENT_CPUS; LOAD_CLIENT is the client
# (default build/bench_load_client of this tree). The server logs at
# CORVELIN_LOG (default info); at info each binary request writes its lines,
# so CORVELIN_LOG=warn counts the requests alone.
set -euo pipefail

binary=${1:-build/corvelin-server}
requests=${2:-5000}
many_requests=${3:-64000}
many=64
read -r -a syscalls <<<"${SYSCALLS:-recvfrom sendto sendmsg epoll_wait}"
server_cpus=${BENCH_SERVER_CPUS:-4-7}
export BENCH_CLIENT_CPUS=${BENCH_CLIENT_CPUS:-0-3}
load_client=${LOAD_CLIENT:-$(dirname "$0")/../build/bench_load_client}
[[ -x $load_client ]] || { echo "no load client at $load_client (cmake --build build --target bench_load_client)" >&2; exit 2; }
tool=${TOOL:-}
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
NO_COLOR=1 CORVELIN_LOG=${CORVELIN_LOG:-info} TESSALINE_SOCKET_DIR="$dir/run" CORVELIN_DATA_DIR="$dir/data" \
  taskset -c "$server_cpus" "$binary" server --socket "$dir/run/corvelin.sock" >"$dir/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [[ -S $dir/run/corvelin.sock && -S $dir/run/corvelin.binrpc.sock ]] && break; sleep 0.05; done

# Counts over one window in which `$3` connections of protocol `$2` to socket
# `$1` send `$4` requests each (none for the idle window); prints
# "<seconds> <syscalls> <futex> <context switches> <each of SYSCALLS>".
window() {
  local connections=$3 each=$4 out=$dir/count.$2.$3.$4
  coproc CLIENT { "$load_client" "$1" "$2" "$connections" "$each" 200 --ready; }
  local client_pid=$CLIENT_PID
  read -r _ <&"${CLIENT[0]}"
  if [[ $tool == perf ]]; then
    local events=raw_syscalls:sys_enter,syscalls:sys_enter_futex,context-switches
    for call in "${syscalls[@]}"; do events+=",syscalls:sys_enter_$call"; done
    perf stat -x, -o "$out" -e "$events" -p "$server_pid" &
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
  wait "$client_pid" || { echo "the load client failed" >&2; exit 1; }
  if [[ $tool == perf ]]; then
    awk -F, -v took="$took" -v names="${syscalls[*]}" '
      { count[$3] = $1 }
      END {
        line = took " " count["raw_syscalls:sys_enter"] " " count["syscalls:sys_enter_futex"] " " count["context-switches"]
        n = split(names, name, " ")
        for (i = 1; i <= n; i++) line = line " " count["syscalls:sys_enter_" name[i]] + 0
        print line
      }' "$out"
  else
    [[ $each -gt 0 ]] && { printf "\nstrace -f -c, %s x %s requests:\n" "$connections" "$each" >&2; cat "$out" >&2; }
    awk -v took="$took" -v names="${syscalls[*]}" '
      $NF ~ /^[a-z_0-9]+$/ { count[$NF] = $4 }
      END {
        line = took " " count["total"] + 0 " " count["futex"] + 0 " -"
        n = split(names, name, " ")
        for (i = 1; i <= n; i++) line = line " " count[name[i]] + 0
        print line
      }' "$out"
  fi
}

# One protocol's counts per request: `$1` socket, `$2` protocol, `$3` what the
# requests are, `$4` connections, `$5` requests in all.
count() {
  local connections=$4 each=$(( $5 / $4 ))
  local total=$(( each * connections ))
  local busy idle scale
  read -r -a busy < <(window "$1" "$2" "$connections" "$each")
  read -r -a idle < <(window "$1" "$2" "$connections" 0)
  # The idle window lasts ~1.2 s less the requests' time: scale it to the busy one.
  scale=$(echo "(${busy[0]} + 1.2) / (${idle[0]} + 1.2)" | bc -l)
  per() { printf %.2f "$(echo "(${busy[$1]} - ${idle[$1]} * $scale) / $total" | bc -l)"; }
  local on="one connection"
  [[ $connections -gt 1 ]] && on="$connections connections"
  echo "counted with $tool over $total $3 requests on $on ($(printf %.2f "${busy[0]}") s)"
  printf '  %-30s %6s (window %s, idle %s)\n' "syscalls per request:" "$(per 1)" "${busy[1]}" "${idle[1]}"
  printf '  %-30s %6s (window %s, idle %s)\n' "futex per request:" "$(per 2)" "${busy[2]}" "${idle[2]}"
  if [[ ${busy[3]} != - ]]; then
    printf '  %-30s %6s (window %s, idle %s)\n' "context switches per request:" "$(per 3)" "${busy[3]}" "${idle[3]}"
  fi
  local i
  for i in "${!syscalls[@]}"; do
    printf '  %-30s %6s (window %s, idle %s)\n' "${syscalls[$i]} per request:" "$(per $((i + 4)))" \
      "${busy[$((i + 4))]}" "${idle[$((i + 4))]}"
  done
}

echo "server on CPUs $server_cpus, client on CPUs $BENCH_CLIENT_CPUS; load average $(cut -d' ' -f1-3 /proc/loadavg)"
count "$dir/run/corvelin.sock" jsonrpc "JSON-RPC health.liveness" 1 "$requests"
count "$dir/run/corvelin.sock" jsonrpc "JSON-RPC health.liveness" "$many" "$many_requests"
count "$dir/run/corvelin.binrpc.sock" binrpc "binary RPC health_liveness" 1 "$requests"
count "$dir/run/corvelin.binrpc.sock" binrpc "binary RPC health_liveness" "$many" "$many_requests"
