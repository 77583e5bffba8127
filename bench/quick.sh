#!/usr/bin/env bash
# Every benchmark's quick run, a check that each still works; a minute or
# two on 2 cores. The figures are the full runs', in bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
for bench in run scale exporter rules commands logs follow; do
  start=$SECONDS
  bash "bench/$bench.sh" --quick
  echo "bench/quick: $bench took $((SECONDS - start)) s"
done
