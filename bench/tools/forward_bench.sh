#!/usr/bin/env bash
# Entries per second from `zorvane-logd --generate` through zorvane-forward and a mosquitto
# broker to a subscriber, beside `zorvane-monitor --json > /dev/null` from the same service, in
# the same run: ROUNDS rounds, each one monitor run and one forwarder run of ENTRIES entries,
# then the medians and their ratio (goal: the forwarder at least 0.8 of the monitor).
#
# The generator runs as fast as it can (--generate 1000000), so each pipeline is measured at
# the rate its slowest stage takes entries; the service drops for a client what its queue cannot
# hold, and the time until the consumer has ENTRIES entries is what counts. Beside them: the
# rate at which the forwarder took entries from the service (into its spool) over the same
# time, and the ceiling of the broker and subscriber alone (mosquitto_pub -l of as many JSON
# lines at QoS 1, with the same two properties).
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
  echo "max_inflight_messages 0"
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
  "$bin/zorvane-logd" --generate 1000000 --no-journal --wait-clients 1 2>>"$work/logd.log" &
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

# The same JSON lines for the broker's own ceiling: mosquitto_pub publishing them at QoS 1.
python3 - "$entries" samples/sample-log.jsonl >"$work/lines.jsonl" <<'PY'
import sys
lines = [l for l in open(sys.argv[2]) if l.strip()]
n = int(sys.argv[1])
sys.stdout.write("".join(lines[i % len(lines)] for i in range(n)))
PY

monitor_rates=()
forward_rates=()
ingest_rates=()
broker_rates=()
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
  received=$(grep -o 'stopped: received [0-9]*' "$work/forward.log" | grep -o '[0-9]*$')
  ingest_rates+=("$(rate "$received" "$t0" "$t1")")

  mosquitto_sub -h 127.0.0.1 -p "$port" -V mqttv5 -q 1 -t 'ceiling/#' -C "$entries" \
    -i "bench-ceiling-$round" >/dev/null &
  sub=$!
  sleep 0.3
  t0=$(now)
  mosquitto_pub -h 127.0.0.1 -p "$port" -V mqttv5 -q 1 -t ceiling/lines -l \
    -D publish content-type application/json -D publish user-property seq 1 <"$work/lines.jsonl"
  wait "$sub"
  t1=$(now)
  broker_rates+=("$(rate "$entries" "$t0" "$t1")")
  echo "round $round: monitor ${monitor_rates[-1]}/s; forwarder to the subscriber" \
       "${forward_rates[-1]}/s, from the service ${ingest_rates[-1]}/s;" \
       "mosquitto_pub to the subscriber ${broker_rates[-1]}/s"
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m=$(median "${monitor_rates[@]}")
f=$(median "${forward_rates[@]}")
i=$(median "${ingest_rates[@]}")
b=$(median "${broker_rates[@]}")
ratio() { python3 -c "print(round($1 / $2, 2))"; }
echo "median over $rounds rounds of $entries entries (--fsync $fsync):"
echo "  zorvane-monitor --json                        $m/s"
echo "  zorvane-forward, service to subscriber        $f/s  ratio $(ratio "$f" "$m") (goal at least 0.8)"
echo "  zorvane-forward, taken from the service       $i/s  ratio $(ratio "$i" "$m")"
echo "  mosquitto_pub to the subscriber (the broker's ceiling here)  $b/s"
