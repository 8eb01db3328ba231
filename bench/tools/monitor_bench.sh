#!/usr/bin/env bash
# Entries per second to `zorvane-monitor --json > /dev/null` fed by `zorvane-logd --generate`
# at full speed, pipelined (--client-window, default 32) against the synchronous path
# (--client-window 1, one delivery at a time), interleaved in one run: ROUNDS rounds, each
# running every contender once in an order that turns from round to round, then the medians
# and the ratio (goal: pipelined at least 5 times the synchronous path). With BEFORE=DIR (the
# bin folder of another build, today's main for instance), that build's service and monitor
# (pipelined) join each round, and the ratio to it is printed too.
#
# The service waits for the monitor (--wait-clients 1), then generates as fast as it can
# (--generate 1000000), with a client queue that holds ENTRIES entries, so that the monitor's
# first ENTRIES entries are the generator's first ENTRIES, none dropped; what comes after is
# dropped for it, as for any client slower than its source. What counts is the time from the
# monitor's start until it has printed its --count. Each round also runs the pipelined monitor
# once with its output to a file, and zorvane_generated_check checks every line's place there
# (the time of that run is printed too, not counted). Beside each rate: the CPU time (user and
# system) of the service and of the monitor, in µs an entry printed (the service's includes its
# generator running flat out).
#
#   bench/tools/monitor_bench.sh            (after a build with the benchmarks; BUILD_DIR,
#                                            ENTRIES=100000, ROUNDS=5, WINDOW=32, BEFORE=DIR)
#   taskset -c 2,3 bench/tools/monitor_bench.sh     pinned to 2 CPUs
# Exit code 1 when an entry was out of place or a run failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${BUILD_DIR:-build}/bin
entries=${ENTRIES:-100000}
rounds=${ROUNDS:-5}
window=${WINDOW:-32}
before=${BEFORE:-}
for program in "$bin/zorvane-logd" "$bin/zorvane-monitor" "$bin/zorvane_generated_check" \
               ${before:+"$before/zorvane-logd" "$before/zorvane-monitor"}; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zorvane-monitor-bench-XXXXXX)
logd=
cleanup() {
  [ -z "$logd" ] || kill "$logd" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/ipc"
chmod 700 "$work/ipc"
export VYR_IPC_DIR=$work/ipc
ticks=$(getconf CLK_TCK)

# run NAME DIR WINDOW OUTPUT: one monitor run of ENTRIES entries against a fresh service of the
# build in DIR; prints "RATE SERVICE+MONITOR", the CPU time of each process in µs an entry.
run() {
  local dir=$2 w=$3 output=$4
  : >"$work/logd.log"
  # A build from before the journal or the window lacks their flags, and has neither.
  local help flags=()
  help=$("$dir/zorvane-logd" --help 2>&1)
  [[ $help != *--no-journal* ]] || flags+=(--no-journal)
  [[ $help != *--client-window* ]] || flags+=(--client-window "$w")
  "$dir/zorvane-logd" --generate 1000000 --wait-clients 1 --client-queue "$entries" "${flags[@]}" \
    2>>"$work/logd.log" &
  logd=$!
  for _ in $(seq 250); do
    grep -q "waiting for 1 client" "$work/logd.log" 2>/dev/null && break
    sleep 0.02
  done
  local start end
  start=$(date +%s.%N)
  if ! /usr/bin/time -f "%U %S" -o "$work/time" \
      "$dir/zorvane-monitor" --json --count "$entries" >"$output" 2>"$work/monitor.log"; then
    echo "$1: the monitor failed: $(cat "$work/monitor.log")" >&2
    return 1
  fi
  end=$(date +%s.%N)
  # The service's CPU time so far (user and system, fields 14 and 15 of its stat).
  local logd_cpu
  logd_cpu=$(awk -v t="$ticks" '{ sub(/^.*\) /, ""); print ($12 + $13) / t }' "/proc/$logd/stat")
  kill "$logd"
  wait "$logd" || true
  logd=
  python3 - "$entries" "$start" "$end" "$logd_cpu" "$(cat "$work/time")" <<'PY'
import sys
n, start, end, logd_cpu = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
user, system = map(float, sys.argv[5].split())
print(round(n / (end - start)), f"{logd_cpu * 1e6 / n:.1f}+{(user + system) * 1e6 / n:.1f}")
PY
}

median() { python3 -c "import statistics,sys; print(round(statistics.median(map(float, sys.argv[1:])), 3))" "$@"; }

names=(pipelined synchronous)
dirs=("$bin" "$bin")
windows=("$window" 1)
if [ -n "$before" ]; then
  names+=(before)
  dirs+=("$before")
  windows+=("$window")
fi
declare -A rates services monitors
ratios=()
checked=0 failed=0
echo "machine: $(nproc) CPUs here, load $(cut -d' ' -f1-3 /proc/loadavg); $entries entries a run"
for round in $(seq "$rounds"); do
  line="round $round:"
  declare -A got=()
  count=${#names[@]}
  for i in $(seq 0 $((count - 1))); do
    k=$(( (i + round) % count ))
    read -r rate cpu < <(run "${names[$k]}" "${dirs[$k]}" "${windows[$k]}" /dev/null) || exit 1
    got[${names[$k]}]=$rate
    rates[${names[$k]}]+="$rate "
    services[${names[$k]}]+="${cpu%+*} "
    monitors[${names[$k]}]+="${cpu#*+} "
    line+=" ${names[$k]} $rate/s (CPU ${cpu} µs),"
  done
  ratio=$(python3 -c "print(round(${got[pipelined]} / ${got[synchronous]}, 2))")
  ratios+=("$ratio")
  line+=" pipelined/synchronous $ratio"
  [ -z "$before" ] || line+=", pipelined/before $(python3 -c "print(round(${got[pipelined]} / ${got[before]}, 2))")"
  read -r rate _ < <(run checked "$bin" "$window" "$work/out.jsonl") || exit 1
  if verdict=$("$bin/zorvane_generated_check" "$work/out.jsonl" "$entries"); then
    checked=$((checked + 1))
  else
    failed=$((failed + 1))
  fi
  echo "$line; checked run $rate/s: $verdict"
done
echo "medians:"
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  echo "  $name: $(median ${rates[$name]}) entries/s; CPU an entry: service $(median ${services[$name]}) µs, monitor $(median ${monitors[$name]}) µs"
done
# shellcheck disable=SC2086
echo "  pipelined/synchronous: median $(median "${ratios[@]}"), rounds ${ratios[*]} (goal: at least 5)"
if [ -n "$before" ]; then
  # shellcheck disable=SC2086
  echo "  pipelined/before (medians): $(python3 -c "print(round($(median ${rates[pipelined]}) / $(median ${rates[before]}), 2))")"
fi
echo "order: $checked of $rounds checked runs had every entry in its place"
[ "$failed" -eq 0 ]
