#!/usr/bin/env bash
# Entries per second from `zorvane-logd --generate` to one `zorvane-monitor --json > /dev/null`,
# with the journal on (default fsync policy, interval) and with --no-journal, in the same run:
# ROUNDS rounds of each, alternating, then the medians and their ratio (goal: the journal on at
# least 0.8 of --no-journal).
#
# The service replays ENTRIES entries (the sample, repeated) as fast as it reads them, once the
# monitor registered, with a client queue that holds them all: so both runs deliver the same
# entries, none dropped, and the journal writes each of them once. What counts is the time until
# the monitor has printed ENTRIES entries.
#
#   bench/tools/journal_bench.sh            (after scripts/build.sh; BUILD_DIR, ENTRIES, ROUNDS,
#                                            FSYNC=interval|always|never)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${BUILD_DIR:-build}/bin
entries=${ENTRIES:-100000}
rounds=${ROUNDS:-3}
fsync=${FSYNC:-interval}
for program in "$bin/zorvane-logd" "$bin/zorvane-monitor"; do
  [ -x "$program" ] || { echo "missing $program: run scripts/build.sh first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zorvane-journal-bench-XXXXXX)
logd=
cleanup() {
  [ -z "$logd" ] || kill "$logd" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/ipc"
python3 - "$entries" "$work/input.jsonl" <<'PY'
import sys
lines = [l for l in open("samples/sample-log.jsonl") if l.strip()]
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as out:
    for i in range(n):
        out.write(lines[i % len(lines)])
PY
chmod 700 "$work/ipc"
export VYR_IPC_DIR=$work/ipc

now() { date +%s.%N; }

# One run: $@ are the service's journal options; prints entries per second.
run() {
  rm -rf "$work/journal"
  : >"$work/logd.log"
  "$bin/zorvane-logd" --replay "$work/input.jsonl" --wait-clients 1 --client-queue "$entries" \
    "$@" 2>>"$work/logd.log" &
  logd=$!
  for _ in $(seq 200); do
    grep -q "waiting for 1 client" "$work/logd.log" 2>/dev/null && break
    sleep 0.02
  done
  local start end
  start=$(now)
  "$bin/zorvane-monitor" --json --count "$entries" >/dev/null
  end=$(now)
  kill "$logd"
  wait "$logd" || true
  logd=
  python3 -c "print(round($entries / ($end - $start)))"
}

median() { python3 -c "import statistics,sys; print(round(statistics.median(map(float, sys.argv[1:]))))" "$@"; }

with=() without=()
for round in $(seq "$rounds"); do
  a=$(run --no-journal)
  b=$(run --journal "$work/journal" --fsync "$fsync")
  without+=("$a") with+=("$b")
  echo "round $round: --no-journal $a/s, journal (fsync $fsync) $b/s"
done
m_without=$(median "${without[@]}")
m_with=$(median "${with[@]}")
echo "median: --no-journal $m_without/s, journal $m_with/s, ratio $(python3 -c "print(round($m_with / $m_without, 3))") (goal: at least 0.8)"
