#!/usr/bin/env bash
# The main job: sets up and builds what it needs, then starts zorvane-logd replaying the sample
# log on a private socket directory, and a zorvane-monitor that prints every entry; then it
# shows the controller errors the service queued, stops the service and ends by itself.
# BUILD_DIR (default build) chooses the build, as for build.sh; only the two programs and the
# libraries under them are built (scripts/build.sh builds everything, the tests too).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build_dir=${BUILD_DIR:-build}
echo "== building zorvane-logd and zorvane-monitor in $build_dir"
# Configured as build.sh does, so that the folder stays the one build.sh and test.sh use.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$build_dir" --target zorvane-logd zorvane-monitor

bin=$build_dir/bin
sample=samples/sample-log.jsonl
entries=$(grep -c . "$sample")

VYR_IPC_DIR=$(mktemp -d)
export VYR_IPC_DIR
logd_pid=""
cleanup() {
  if [ -n "$logd_pid" ] && kill -0 "$logd_pid" 2>/dev/null; then kill -TERM "$logd_pid"; fi
  rm -rf "$VYR_IPC_DIR"
}
trap cleanup EXIT

echo "== zorvane-logd replays $sample ($entries entries) on $VYR_IPC_DIR"
# zorvane-logd writes READY=1 to descriptor 3 once it is published and closes it; when it
# cannot be published it closes it without a line, so the read ends either way.
mkfifo "$VYR_IPC_DIR/ready"
"$bin/zorvane-logd" --replay "$sample" --wait-clients 1 --journal "$VYR_IPC_DIR/journal" \
  --ready-fd 3 3>"$VYR_IPC_DIR/ready" \
  2>"$VYR_IPC_DIR/logd.log" &
logd_pid=$!
state=""
read -r -t 30 state <"$VYR_IPC_DIR/ready" || true
if [ "$state" != READY=1 ]; then
  echo "demo: zorvane-logd did not get published; its log:" >&2
  cat "$VYR_IPC_DIR/logd.log" >&2
  exit 1
fi

echo "== zorvane-monitor prints what the service delivers"
timeout 60 "$bin/zorvane-monitor" --name demo-monitor --count "$entries"

echo "== zorvane-monitor --errors: the controller errors the service queued"
timeout 60 "$bin/zorvane-monitor" --errors

echo "== zorvane-monitor --signal --count 1 --output record: a heartbeat in the record's form"
timeout 60 "$bin/zorvane-monitor" --signal --count 1 --output record

echo "== zorvane-monitor -n 3: the last 3 entries of the service's journal"
timeout 60 "$bin/zorvane-monitor" --journal "$VYR_IPC_DIR/journal" -n 3

echo "== zorvane-logd stops on SIGTERM; its log:"
kill -TERM "$logd_pid"
wait "$logd_pid"
logd_pid=""
sed 's/^/  /' "$VYR_IPC_DIR/logd.log"
echo "== demo done"
