#!/usr/bin/env bash
# Builds the fuzz targets and runs them.
#   bash fuzz/run.sh ci        installs what is missing, builds, replays each
#                              target's seed corpus, then fuzzes each target for
#                              FUZZ_SECONDS (default 20) on a scratch copy of it
#   bash fuzz/run.sh soak N [S]  fuzzes each target for N executions (or S
#                              seconds, when that comes first) and prints
#                              executions, time, exec/s, coverage and corpus size
#   bash fuzz/run.sh build     builds only
# FUZZ_JOBS targets run at once (default 2 for ci, 4 for soak), a soaked
# target with FUZZ_WORKERS processes on one corpus (default 1). Work files go
# to build-fuzz/work; nothing is written into fuzz/corpus. Any crash, leak,
# timeout or sanitizer report ends the run non-zero and names the target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-fuzz
work=$build/work

# The slowest first, so that the quick ones fill in beside them.
# FUZZ_TARGETS (names separated by spaces) narrows the run to some of them.
targets=(request_line connection json_read env_parsers protocol_negotiation jsonrpc_request zarn_negotiate_params
  zarn_handshake_messages zarn_open_frame binrpc_decode frame_reader base64 quarantine_file)
if [ -n "${FUZZ_TARGETS:-}" ]; then read -r -a targets <<<"$FUZZ_TARGETS"; fi

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

build_all() {
  bash scripts/setup.sh fuzz
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  CXX=clang++-16 cmake -S fuzz -B "$build" -G Ninja "${launcher[@]}" >/dev/null
  local jobs
  jobs=$(nproc)
  if [ "$jobs" -gt 4 ]; then jobs=4; fi
  cmake --build "$build" -j "$jobs"
}

# Sanitizer settings shared by every run: stop at the first report, with a
# symbolized stack when a symbolizer is installed.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0}
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    ASAN_SYMBOLIZER_PATH=$(command -v "$s")
    export ASAN_SYMBOLIZER_PATH
    break
  fi
done

# The libFuzzer options every run of a target takes.
common_flags() {
  local t=$1
  local flags=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$t/")
  if [ -f "$root/fuzz/dict/$t.dict" ]; then flags+=(-dict="$root/fuzz/dict/$t.dict"); fi
  printf '%s\n' "${flags[@]}"
}

# Copies the seed corpus of $1 to a fresh scratch directory, prints its path.
scratch_corpus() {
  local t=$1
  rm -rf "${work:?}/$t"
  mkdir -p "$work/$t/corpus"
  cp "$root/fuzz/corpus/$t/"* "$work/$t/corpus/"
  echo "$work/$t/corpus"
}

# Runs target $1 with the remaining arguments, its output in work/$1/log;
# on failure shows the report and names the target.
run_target() {
  local t=$1
  shift
  local flags
  mapfile -t flags < <(common_flags "$t")
  if ! "$build/fuzz_$t" "${flags[@]}" "$@" >"$work/$t/log" 2>&1; then
    echo "FAILED: fuzz target $t (log: $work/$t/log)"
    grep -E -A40 'ERROR|check failed|runtime error|SUMMARY' "$work/$t/log" | head -80 || tail -40 "$work/$t/log"
    return 1
  fi
}

# Runs "$@ <target>" for every target, $1 at a time, the next one starting
# as soon as any ends; fails when any did.
for_each_target() {
  local jobs=$1
  shift
  local failed=0 running=0
  for t in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
    "$@" "$t" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  return $failed
}

ci_one() {
  local t=$1 corpus
  corpus=$(scratch_corpus "$t")
  # The seeds alone first: each must pass as it is.
  run_target "$t" -runs=0 "$corpus" || return 1
  run_target "$t" -max_total_time="${FUZZ_SECONDS:-20}" "$corpus" || return 1
  echo "ok: $t $(summary "$t")"
}

# "N runs, S s, cov C, corpus K files" from a finished run's log.
summary() {
  local t=$1 log=$work/$1/log
  local runs secs cov files
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  files=$(find "$work/$t/corpus" -type f | wc -l)
  echo "${runs:-?} runs, ${secs:-?} s, cov ${cov:-?}, corpus $files files"
}

# Fuzzes target $1 for $2 executions (or $3 seconds) with FUZZ_WORKERS
# processes on one shared corpus (each takes the others' finds when it
# reloads), and prints one table row; the executions are the workers' sum.
soak_one() {
  local t=$1 n=$2 limit=$3 corpus start end
  local workers=${FUZZ_WORKERS:-1}
  corpus=$(scratch_corpus "$t")
  start=$(date +%s)
  local pids=() w failed=0
  for ((w = 0; w < workers; w++)); do
    (
      mapfile -t flags < <(common_flags "$t")
      exec "$build/fuzz_$t" "${flags[@]}" -seed=$((w + 1)) -reload=1 -runs=$(((n + workers - 1) / workers)) \
        -max_total_time="$limit" "$corpus" >"$work/$t/log.$w" 2>&1
    ) &
    pids+=($!)
  done
  for w in "${!pids[@]}"; do
    if ! wait "${pids[$w]}"; then
      echo "FAILED: fuzz target $t (log: $work/$t/log.$w)"
      grep -E -A40 'ERROR|check failed|runtime error|SUMMARY' "$work/$t/log.$w" | head -80 || tail -40 "$work/$t/log.$w"
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] || return 1
  end=$(date +%s)
  local runs=0 secs cov files r
  for ((w = 0; w < workers; w++)); do
    r=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log.$w" | tail -1)
    runs=$((runs + ${r:-0}))
  done
  secs=$((end - start))
  cov=$(cat "$work/$t"/log.* | grep -oE 'cov: [0-9]+' | cut -d' ' -f2 | sort -n | tail -1)
  files=$(find "$corpus" -type f | wc -l)
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$t" "$runs" "$workers" "$secs" "$((runs / (secs > 0 ? secs : 1)))" "$cov" "$files"
}

mode=${1:-}
case "$mode" in
  build)
    build_all
    ;;
  ci)
    build_all
    mkdir -p "$work"
    for_each_target "${FUZZ_JOBS:-2}" ci_one
    echo "fuzz: every target passed"
    ;;
  soak)
    [ $# -eq 2 ] || [ $# -eq 3 ] || usage
    build_all
    mkdir -p "$work"
    echo "| target | executions | workers | wall s | exec/s | cov | corpus files |"
    echo "| --- | --- | --- | --- | --- | --- | --- |"
    n=$2
    limit=${3:-0}
    soak_n() { soak_one "$1" "$n" "$limit"; }
    for_each_target "${FUZZ_JOBS:-4}" soak_n
    ;;
  *)
    usage
    ;;
esac
