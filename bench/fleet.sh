#!/usr/bin/env bash
# One seatwatch-exporter watching a fleet, against Debian's blackbox
# exporter probing one server, side by side in one run: 500 licence files
# on loopback stand-ins (queried by each scrape) and 500 status commands
# that take 1 to 3 s, queried in the background every minute
# (interval: 1m). wrk scrapes /metrics with one connection for two whole
# intervals, so that every moment of the refresh cycle is in the figures;
# then the blackbox exporter's probe of one stand-in. Memory is the
# exporter's private pages at the end. --quick: 50 of each, 20 s.
# --background: the licence files queried in the background too, so that a
# scrape queries nothing and only writes what the last runs left.
set -euo pipefail
cd "$(dirname "$0")/.."
files=500 commands=500 seconds=120 background=
for arg in "$@"; do
  case $arg in
    --quick) files=50 commands=50 seconds=20 ;;
    --background) background=", interval: 1m" ;;
    *) echo "usage: bench/fleet.sh [--quick] [--background]" >&2; exit 2 ;;
  esac
done
bash scripts/setup.sh wrk prometheus-blackbox-exporter >/dev/null
bash scripts/build.sh --target seatwatch-exporter seatwatch-standin >/dev/null
source scripts/standin.sh
fail() { echo "bench/fleet: $*" >&2; exit 1; }

ports=()
for _ in $(seq 10); do start_server -n 0 -t 3600; ports+=("$port"); done
config=$work/exporter.yml
echo "licences:" >"$config"
for i in $(seq "$files"); do
  printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "${ports[i % 10]}" >"$work/file$i.lic"
  echo "  file$i: {path: $work/file$i.lic$background}" >>"$config"
done
for i in $(seq "$commands"); do
  fake_tool "$work/tool$i" "sleep $((1 + i % 3)); echo 'feature=CAD_$i version=1 issued=10 used=$((i % 10)) queued=0 expiry=4102444800'"
  printf '  tool%s: {command: [%s], format: keyvalue, interval: 1m}\n' "$i" "$work/tool$i" >>"$config"
done
# 500 tools of 2 s on average a minute need 17 at once; twice that.
start_exporter --config.file="$config" --rules.file=examples/rules.yml --web.listen-address=127.0.0.1:0 \
  --commands.max-running=34
sw=$address sw_pid=$exporter_pid
start_blackbox
grep -qx 'probe_success 1' <<<"$(curl -s "http://$bb/probe?module=licence&target=127.0.0.1:${ports[0]}")" ||
  fail "the blackbox exporter's probe does not succeed"

# run CONNECTIONS SECONDS URL: "median p99" in ms; fails on any error.
run() {
  local out
  out=$(wrk -t 1 -c "$1" -d "${2}s" --timeout 10s --latency "$3")
  grep -q 'Non-2xx\|Socket errors' <<<"$out" && fail "$3: errors: $out"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
    END { printf "%.3f %.3f\n", p50, p99 }' <<<"$out"
}
read -r sw50 sw99 < <(run 1 "$seconds" "http://$sw/metrics")
read -r bb50 bb99 < <(run 1 10 "http://$bb/probe?module=licence&target=127.0.0.1:${ports[0]}")
# Each licence answered: the files' servers up, the tools' latest results.
metrics=$(curl -fsS "http://$sw/metrics")
up=$(grep -c '^seatwatch_licence_up{licence="[a-z0-9]*"} 1$' <<<"$metrics" || true)
printf '%-44s %10s %10s\n' "scrape" "median ms" "p99 ms"
printf '%-44s %10s %10s\n' "seatwatch-exporter /metrics, $((files + commands)) licences" "$sw50" "$sw99"
printf '%-44s %10s %10s\n' "blackbox exporter, one server" "$bb50" "$bb99"
awk -v a="$sw50" -v b="$bb50" 'BEGIN { printf "median ratio %.2f (goal: at most 2)\n", a / b }'
echo "licences up at the end: $up of $((files + commands))"
private=$(awk '/^Private_(Clean|Dirty)/ { kib += $2 } END { print kib }' "/proc/$sw_pid/smaps_rollup")
echo "seatwatch-exporter private memory: $private KiB (goal: under 32768)"
