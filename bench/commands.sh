#!/usr/bin/env bash
# A licence whose report a status tool prints: /probe of it through
# seatwatch-exporter against running the same tool directly, side by side in
# one run: hyperfine times the tool, wrk the probe, and /-/healthy, the
# floor of any HTTP request (curl's own start-up, some 15 ms, would drown
# the difference); and the exporter's memory at rest after scraping 50
# command licences against 50 licence files whose server sends the same
# report. --quick: fewer runs, 10 licences.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=200 licences=50 seconds=10
[ "${1:-}" = --quick ] && runs=20 licences=10 seconds=2
bash scripts/setup.sh hyperfine curl wrk >/dev/null
bash scripts/build.sh --target seatwatch-exporter seatwatch-standin >/dev/null
source scripts/standin.sh
fail() { echo "bench/commands: $*" >&2; exit 1; }

# The tool: cat of a report of 40 features, an exec like any vendor's.
for i in $(seq 40); do echo "pool FEATURE_$i: $((i % 7)) of 10 taken"; done >"$work/report.txt"
{
  echo "licences:"
  echo "  tool: {command: [/bin/cat, $work/report.txt], format: pools}"
  pools_format
} >"$work/one.yml"
start_exporter --config.file="$work/one.yml" --web.listen-address=127.0.0.1:0
sw=$address
grep -qx 'seatwatch_licence_up{licence="tool"} 1' <<<"$(curl -s "http://$sw/probe?target=tool")" ||
  fail "the command licence is not served"

hyperfine -N --warmup 10 --runs "$runs" --export-json "$work/times.json" \
  "/bin/cat $work/report.txt" >"$work/hyperfine.log"
tool=$(python3 -c 'import json, sys; print("%.3f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' \
  "$work/times.json")
# wrk_median URL: the median latency in ms, one connection.
wrk_median() {
  local out
  out=$(wrk -t 1 -c 1 -d "${seconds}s" --latency "$1")
  grep -q 'Non-2xx' <<<"$out" && fail "$1: errors: $out"
  awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
       $1 == "50%" { printf "%.3f\n", ms($2) }' <<<"$out"
}
floor=$(wrk_median "http://$sw/-/healthy")
probe=$(wrk_median "http://$sw/probe?target=tool")
added=$(awk -v t="$tool" -v f="$floor" -v p="$probe" 'BEGIN { printf "%.3f", p - f - t }')
printf '%-44s %10s\n' "median, ms" ""
printf '%-44s %10s\n' "the tool run directly (hyperfine)" "$tool" "/-/healthy (wrk: the HTTP floor)" "$floor" \
  "/probe, the tool run and its report read (wrk)" "$probe" "the exporter's own (probe - floor - tool)" "$added"
awk -v a="$added" 'BEGIN { exit !(a <= 1.0) }' || echo "bench/commands: the exporter adds $added ms, above the 1 ms goal" >&2

# Memory at rest: $licences licence files, then as many command licences,
# each scraped five times, then left a second.
start_server -n 0 -t 3600 -f "$work/report.txt"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/site.lic"
{
  echo "licences:"
  for i in $(seq "$licences"); do echo "  file$i: {path: $work/site.lic, format: pools}"; done
  pools_format
} >"$work/files.yml"
{
  echo "licences:"
  for i in $(seq "$licences"); do echo "  tool$i: {command: [/bin/cat, $work/report.txt], format: pools}"; done
  pools_format
} >"$work/commands.yml"
printf '%-40s %14s %14s\n' "memory at rest, KiB" "peak resident" "private now"
for kind in files commands; do
  EXPORTER_LOG=$work/$kind.log start_exporter --config.file="$work/$kind.yml" --web.listen-address=127.0.0.1:0
  for _ in 1 2 3 4 5; do curl -s -o /dev/null "http://$address/metrics"; done
  sleep 1
  printf '%-40s %14s %14s\n' "$licences $kind" "$(awk '/VmHWM/ { print $2 }' "/proc/$exporter_pid/status")" \
    "$(awk '/^Private_(Clean|Dirty)/ { kib += $2 } END { print kib }' "/proc/$exporter_pid/smaps_rollup")"
done
