#!/usr/bin/env bash
# Sets up and builds seatwatch, starts stand-in licence servers on loopback
# for the example licence files, runs seatwatch, check_seatwatch and
# seatwatch-metrics on them and stops the servers. The examples name ports
# 27000 to 27003; 27003 stays down.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --target seatwatch check_seatwatch seatwatch-metrics seatwatch-standin

source scripts/standin.sh

start_server -a 127.0.0.1 -p 27000 -t 60
start_server -a 127.0.0.1 -p 27001 -t 60
start_server -a ::1 -p 27002 -t 60

# Shows a command line, runs it and its exit status.
show() {
  echo "\$ $*"
  status=0
  "build/$1" "${@:2}" || status=$?
  echo "[exit status $status]"
  echo
}

show seatwatch examples/single.lic
show seatwatch examples/three.lic
show check_seatwatch examples/single.lic
show check_seatwatch -t 5 examples/three.lic
show seatwatch-metrics -t 5 examples/single.lic examples/three.lic
show seatwatch-metrics -t 5 --format=json examples/three.lic
