#!/usr/bin/env bash
# Sets up and builds seatwatch, starts stand-in licence servers on loopback
# for the example licence files, runs seatwatch on each file and stops the
# servers. The examples name ports 27000 to 27003; 27003 stays down.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --target seatwatch seatwatch-standin

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a stand-in on ADDRESS PORT and waits until it listens.
start_server() {
  local out="$work/$2"
  build/seatwatch-standin -a "$1" -p "$2" -t 60 >"$out" &
  pids+=($!)
  for _ in $(seq 50); do
    [ -s "$out" ] && return 0
    kill -0 "${pids[-1]}" 2>/dev/null || { echo "demo: cannot listen on $1 port $2" >&2; exit 1; }
    sleep 0.1
  done
  echo "demo: the stand-in on $1 port $2 did not start" >&2
  exit 1
}

start_server 127.0.0.1 27000
start_server 127.0.0.1 27001
start_server ::1 27002

for file in examples/single.lic examples/three.lic; do
  echo "\$ seatwatch $file"
  status=0
  build/seatwatch "$file" || status=$?
  echo "[exit status $status]"
  echo
done
