#!/usr/bin/env bash
# Builds the benchmarks (an optimised build of their own) and runs them, then prints the summary
# of each: the round trips as medians of per-batch ratios to a raw ping-pong measured in the
# same run, and what idle clients cost a service.
#
#   scripts/bench.sh              everything, at full size (5,000 idle clients)
#   QUICK=1 scripts/bench.sh      a short run: few batches, 200 idle clients, no fan-out
#
# Settings (environment):
#   BUILD_DIR   build folder (default build-bench, RelWithDebInfo)
#   CPUS        run every benchmark pinned to these CPUs with taskset, e.g. 0,1
#   BATCHES, CALLS   pairs of batches and calls per batch of the round trips (default 300, 50)
#   CLIENTS, PROCESSES, SETTLE_MS   idle clients, their processes, idle time (5000, 1, 3000)
#   ONLY        one of: ipc2, zorvane, idle, fanout (default all)
# Each benchmark's full output goes to $BUILD_DIR/bench-logs/; the script prints the summaries.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build_dir=${BUILD_DIR:-build-bench}
quick=${QUICK:-}
batches=${BATCHES:-$([ -n "$quick" ] && echo 30 || echo 300)}
calls=${CALLS:-50}
clients=${CLIENTS:-$([ -n "$quick" ] && echo 200 || echo 5000)}
processes=${PROCESSES:-1}
settle_ms=${SETTLE_MS:-$([ -n "$quick" ] && echo 500 || echo 3000)}
only=${ONLY:-}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_WERROR=ON \
  -DVYR_BUILD_BENCH=ON -DVYR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target ipc2_roundtrip_bench ipc2_fanout_bench zorvane_bench \
  zorvane_idle_clients >/dev/null

bin=$build_dir/bin
logs=$build_dir/bench-logs
mkdir -p "$logs"
pin=()
[ -z "${CPUS:-}" ] || pin=(taskset -c "$CPUS")

status=0
# run NAME SUMMARY_START COMMAND...: runs COMMAND into the log NAME, prints from the line that
# matches SUMMARY_START to the end.
run() {
  local name=$1 start=$2
  shift 2
  [ -z "$only" ] || [ "$only" = "$name" ] || return 0
  echo "== $name: $*"
  local rc=0
  "${pin[@]}" "$@" >"$logs/$name.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "   FAILED (exit $rc), see $logs/$name.log"
    status=1
  fi
  sed -n "/$start/,\$p" "$logs/$name.log"
  echo
}

echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)${CPUS:+, pinned to CPUs $CPUS}"
echo
run ipc2 '^Ratios' "$bin/ipc2_roundtrip_bench" --batches="$batches" --calls="$calls" \
  --benchmark_color=false
zorvane_filter=()
[ -z "$quick" ] || zorvane_filter=("--benchmark_filter=^(signalServer|getNextControllerError)")
run zorvane '^Summary' "$bin/zorvane_bench" --batches="$batches" --calls="$calls" \
  --benchmark_color=false "${zorvane_filter[@]}"
run idle '^Results' "$bin/zorvane_idle_clients" --clients="$clients" --processes="$processes" \
  --settle-ms="$settle_ms"
[ -n "$quick" ] || run fanout '^clients connected' "$bin/ipc2_fanout_bench"
exit $status
