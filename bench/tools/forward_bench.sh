#!/usr/bin/env bash
# Entries per second from `zorvane-logd --generate` through zorvane-forward and a mosquitto
# broker to a subscriber, beside `zorvane-monitor --json > /dev/null` from the same service, in
# the same run: ROUNDS rounds, each one monitor run and one forwarder run of ENTRIES entries,
# then the medians and their ratio (goal: the forwarder at least 0.8 of the monitor).
#
# The generator runs as fast as it can (--generate 1000000), so each pipeline is measured at
# the rate its slowest stage takes entries; the service drops for a client what its queue cannot
# hold, and the time until the consumer has ENTRIES entries is what counts.
#
#   bench/tools/forward_bench.sh            (after scripts/build.sh; BUILD_DIR, ENTRIES, ROUNDS,
#                                            FSYNC=interval|always|never)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${BUILD_DIR:-build}/bin
entries=${ENTRIES:-50000}
rounds=${ROUNDS:-3}
fsync=${FSYNC:-interval}
for program in "$bin/zorvane-logd" "$bin/zorvane-monitor" "$bin/zorvane-forward"; do
  [ -x "$program" ] || { echo "missing $program: run scripts/build.sh first" >&2; exit 1; }
done
command -v mosquitto_sub >/dev/null || { echo "missing mosquitto_sub (mosquitto-clients)" >&2; exit 1; }
broker_program=$(command -v mosquitto || echo /usr/sbin/mosquitto)

work=$(mktemp -d /tmp/zorvane-forward-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/broker" "$work/ipc"
chmod 700 "$work/ipc"
{
  echo "listener $port 127.0.0.1"
  echo "allow_anonymous true"
  echo "persistence true"
  echo "persistence_location $work/broker/"
  echo "max_queued_messages 0"
  echo "log_dest file $work/broker/mosquitto.log"
  [ "$(id -u)" -ne 0 ] || echo "user root"
} > "$work/broker/mosquitto.conf"
"$broker_program" -c "$work/broker/mosquitto.conf" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
export VYR_IPC_DIR=$work/ipc

now() { date +%s.%N; }
rate() { python3 -c "print(round($1 / ($3 - $2)))"; }

start_logd() {
  "$bin/zorvane-logd" --generate 1000000 --wait-clients 1 2>>"$work/logd.log" &
  logd=$!
  for _ in $(seq 100); do
    grep -q "waiting for 1 clients" "$work/logd.log" 2>/dev/null && break
    sleep 0.02
  done
}
stop_logd() {
  kill "$logd"
  wait "$logd" || true
  : >"$work/logd.log"
}

monitor_rates=()
forward_rates=()
for round in $(seq "$rounds"); do
  start_logd
  t0=$(now)
  "$bin/zorvane-monitor" --json --count "$entries" >/dev/null
  t1=$(now)
  stop_logd
  monitor_rates+=("$(rate "$entries" "$t0" "$t1")")

  rm -rf "$work/spool"
  mosquitto_sub -h 127.0.0.1 -p "$port" -V mqttv5 -q 1 -t 'zorvane/#' -C "$entries" \
    -i "bench-$round" >/dev/null &
  sub=$!
  sleep 0.3
  start_logd
  t0=$(now)
  "$bin/zorvane-forward" --broker "mqtt://127.0.0.1:$port" --spool "$work/spool" \
    --fsync "$fsync" --stats-interval 0 2>"$work/forward.log" &
  forward=$!
  wait "$sub"
  t1=$(now)
  kill "$forward"
  wait "$forward" || true
  stop_logd
  forward_rates+=("$(rate "$entries" "$t0" "$t1")")
  echo "round $round: monitor ${monitor_rates[-1]}/s, forwarder ${forward_rates[-1]}/s" \
       "($(grep -o 'stopped: .*' "$work/forward.log" | cut -c10-90))"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m=$(median "${monitor_rates[@]}")
f=$(median "${forward_rates[@]}")
echo "median over $rounds rounds of $entries entries: zorvane-monitor --json $m/s," \
     "zorvane-forward (--fsync $fsync) $f/s, ratio $(python3 -c "print(round($f / $m, 2))")" \
     "(goal at least 0.8)"
