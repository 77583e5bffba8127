#!/usr/bin/env bash
# A licence whose report a status tool prints: /probe of it through
# seatwatch-exporter against running the same tool directly, side by side in
# one hyperfine run, with curl of /-/healthy as the floor of any HTTP request
# from curl; and the exporter's memory at rest after scraping 50 command
# licences against 50 licence files. --quick: fewer runs, 10 licences.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=200 licences=50
[ "${1:-}" = --quick ] && runs=20 licences=10
bash scripts/setup.sh hyperfine curl >/dev/null
bash scripts/build.sh --target seatwatch-exporter seatwatch-standin >/dev/null
source scripts/standin.sh
fail() { echo "bench/commands: $*" >&2; exit 1; }

# The tool: cat of a report of 40 features, an exec like any vendor's.
for i in $(seq 40); do echo "pool FEATURE_$i: $((i % 7)) of 10 taken"; done >"$work/report.txt"
format='formats:
  pools:
    rules:
      - name: pool
        pattern: "^pool (?P<feature>\\S+): (?P<used>\\d+) of (?P<issued>\\d+) taken$"
        required: true'
{
  echo "licences:"
  echo "  tool: {command: [/bin/cat, $work/report.txt], format: pools}"
  echo "$format"
} >"$work/one.yml"
start_exporter --config.file="$work/one.yml" --web.listen-address=127.0.0.1:0
sw=$address
curl -s "http://$sw/probe?target=tool" | grep -qx 'seatwatch_licence_up{licence="tool"} 1' ||
  fail "the command licence is not served"

hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/times.json" \
  -n "tool directly" "/bin/cat $work/report.txt" \
  -n "curl /-/healthy" "curl -s -o /dev/null http://$sw/-/healthy" \
  -n "curl /probe of the tool" "curl -s -o /dev/null http://$sw/probe?target=tool" >"$work/hyperfine.log"
read -r tool floor probe < <(python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] * 1000 for x in json.load(open(sys.argv[1]))["results"]}
print("%.3f %.3f %.3f" % (r["tool directly"], r["curl /-/healthy"], r["curl /probe of the tool"]))
PY
)
added=$(awk -v t="$tool" -v f="$floor" -v p="$probe" 'BEGIN { printf "%.3f", p - f - t }')
printf '%-40s %10s\n' "median, ms" ""
printf '%-40s %10s\n' "the tool run directly" "$tool" "curl of /-/healthy (the HTTP floor)" "$floor" \
  "curl of /probe, the tool run and read" "$probe" "the exporter's own (probe - floor - tool)" "$added"
awk -v a="$added" 'BEGIN { exit !(a <= 1.0) }' || echo "bench/commands: the exporter adds $added ms, above the 1 ms goal" >&2

# Memory at rest: $licences licence files, then as many command licences,
# each scraped five times, then left a second.
start_server -n 0 -t 3600
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/site.lic"
{
  echo "licences:"
  for i in $(seq "$licences"); do echo "  file$i: {path: $work/site.lic, format: pools}"; done
  echo "$format"
} >"$work/files.yml"
{
  echo "licences:"
  for i in $(seq "$licences"); do echo "  tool$i: {command: [/bin/cat, $work/report.txt], format: pools}"; done
  echo "$format"
} >"$work/commands.yml"
printf '%-40s %14s %14s\n' "memory at rest, KiB" "peak resident" "private now"
for kind in files commands; do
  EXPORTER_LOG=$work/$kind.log start_exporter --config.file="$work/$kind.yml" --web.listen-address=127.0.0.1:0
  for _ in 1 2 3 4 5; do curl -s -o /dev/null "http://$address/metrics"; done
  sleep 1
  printf '%-40s %14s %14s\n' "$licences $kind" "$(awk '/VmHWM/ { print $2 }' "/proc/$exporter_pid/status")" \
    "$(awk '/^Private_(Clean|Dirty)/ { kib += $2 } END { print kib }' "/proc/$exporter_pid/smaps_rollup")"
done
