#!/usr/bin/env bash
# A script that starts zorvane-logd and waits on --ready-fd instead of polling for the socket:
# once the line READY=1 is read, a client reaches the service at its first try; a zorvane-logd
# that cannot publish (another one serves in that directory) closes the descriptor without the
# line, so the script learns of the failure from the end of input instead of waiting for good.
#   ready_fd_check.sh <zorvane-logd> <zorvane-monitor>
set -euo pipefail
logd=$1 monitor=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$work"/*.log >&2 2>/dev/null || true; exit 1; }

export VYR_IPC_DIR=$work/ipc
mkdir -m 0700 "$VYR_IPC_DIR"

# Starts zorvane-logd with its ready descriptor on a new FIFO ($1), logging into $1.log.
start_logd() {
  mkfifo "$work/$1"
  "$logd" --generate 50 --no-journal --ready-fd 3 3>"$work/$1" 2>"$work/$1.log" &
  pids+=($!)
}

start_logd first
ready=""
read -r ready <"$work/first" || true
[ "$ready" = READY=1 ] || fail "the first zorvane-logd said \"$ready\" instead of READY=1"
timeout 30 "$monitor" --errors >/dev/null || fail "the monitor did not reach the published service (exit $?)"

start_logd second
ready="none"
read -r ready <"$work/second" || true
[ -z "$ready" ] || fail "the second zorvane-logd, which cannot publish, said \"$ready\""
wait "${pids[1]}" && fail "the second zorvane-logd ended with 0" || true
echo "ready-fd: the script waited for READY=1; a failed start ended the input"
