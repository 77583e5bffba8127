#!/usr/bin/env bash
# Sets up and builds seatwatch, starts stand-in licence servers on loopback
# for the example licence files, runs seatwatch on each file and stops the
# servers. The examples name ports 27000 to 27003; 27003 stays down.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --target seatwatch seatwatch-standin

source scripts/standin.sh

start_server -a 127.0.0.1 -p 27000 -t 60
start_server -a 127.0.0.1 -p 27001 -t 60
start_server -a ::1 -p 27002 -t 60

for file in examples/single.lic examples/three.lic; do
  echo "\$ seatwatch $file"
  status=0
  build/seatwatch "$file" || status=$?
  echo "[exit status $status]"
  echo
done
