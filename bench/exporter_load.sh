#!/usr/bin/env bash
# seatwatch-exporter under a steady load: h2load opens RATE connections a
# second, a tenth of them each 100 ms, for SECONDS (30 and 50 by default), each scraping /metrics for
# three licences of loopback stand-ins (one server up, three up, one down);
# with --peer, Debian's blackbox exporter gets the same load in the same run,
# probing the single server. Prints the p99 latency, the requests refused or
# failed, and each exporter's resident memory and descriptors early (after a
# tenth of the run) and at the end. Fails if a request fails or is refused,
# or if seatwatch-exporter's descriptors or memory grew.
# Usage: exporter_load.sh [--peer] [SECONDS [RATE]]
#   EXPORTER and STANDIN name the binaries (build/ by default).
set -euo pipefail
cd "$(dirname "$0")/.."
peer=false
[ "${1:-}" = --peer ] && { peer=true; shift; }
seconds=${1:-30}
rate=${2:-50}
if [ -z "${EXPORTER:-}" ]; then
  bash scripts/setup.sh nghttp2-client >/dev/null
  bash scripts/build.sh --target seatwatch-exporter seatwatch-standin >/dev/null
fi
! $peer || bash scripts/setup.sh prometheus-blackbox-exporter >/dev/null
source scripts/standin.sh
# A failure shows the exporter's last words: what it saw of the load.
fail() {
  echo "bench/exporter_load: $*" >&2
  [ ! -s "${EXPORTER_LOG:-$work/exporter.log}" ] || tail -n 40 "${EXPORTER_LOG:-$work/exporter.log}" >&2
  exit 1
}

ports=()
for _ in 1 2 3; do start_server -n 0 -t $((seconds + 120)); ports+=("$port"); done
# Held and never listened on: refused, and taken by nothing else running.
start_server -m refuse -t $((seconds + 120)); closed=$port
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "${ports[0]}" >"$work/single.lic"
printf 'SERVER1=127.0.0.1 %s A;\nSERVER2=127.0.0.1 %s B;\nSERVER3=127.0.0.1 %s C;\n' \
  "${ports[@]}" >"$work/three.lic"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$closed" >"$work/down.lic"
printf 'licences:\n  single: single.lic\n  three: three.lic\n  down: down.lic\n' >"$work/exporter.yml"
start_exporter --config.file="$work/exporter.yml" --web.listen-address=127.0.0.1:0
sw_url="http://$address/metrics"
sw_pid=$exporter_pid
if $peer; then
  start_blackbox
  bb_url="http://$bb/probe?module=licence&target=127.0.0.1:${ports[0]}"
fi

rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
# A first scrape, so that what the first one sets up is counted as start.
curl -s -o /dev/null "$sw_url"
total=$((seconds * rate))
# load NAME URL: h2load's run, its per-request log in $work/NAME.log.
load() {
  h2load --h1 -r $(((rate + 9) / 10)) --rate-period=100ms -c "$total" -n "$total" \
    --log-file="$work/$1.log" "$2" >"$work/$1.out" 2>&1
}
load seatwatch "$sw_url" &
loads=($!)
if $peer; then
  load blackbox "$bb_url" &
  loads+=($!)
fi
sleep $(((seconds + 9) / 10))
early_rss=$(rss "$sw_pid") early_hwm=$(hwm "$sw_pid") early_fds=$(fds "$sw_pid")
! $peer || { bb_early_rss=$(rss "$bb_pid"); bb_early_fds=$(fds "$bb_pid"); }
for l in "${loads[@]}"; do wait "$l" || true; done
sleep 0.5
end_rss=$(rss "$sw_pid") end_hwm=$(hwm "$sw_pid") end_fds=$(fds "$sw_pid")
! $peer || { bb_end_rss=$(rss "$bb_pid"); bb_end_fds=$(fds "$bb_pid"); }

# summary NAME: requests, refused (non-2xx), failed, p99 ms, as h2load saw them.
summary() {
  local out=$work/$1.out done ok p99
  done=$(sed -n 's/^requests: .* \([0-9]*\) done.*/\1/p' "$out")
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$out")
  p99=$(awk '{print $3}' "$work/$1.log" | sort -n |
    awk '{v[NR] = $1} END { i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2f", v[i] / 1000 }')
  echo "${done:-0} $((${done:-0} - ${ok:-0})) $((total - ${ok:-0})) $p99"
}
read -r sw_done sw_refused sw_failed sw_p99 <<<"$(summary seatwatch)"
printf '%-20s %9s %8s %8s %8s %15s %15s %11s\n' exporter requests refused failed "p99 ms" \
  "RSS KiB early" "RSS KiB end" "fds early/end"
printf '%-20s %9s %8s %8s %8s %15s %15s %11s\n' seatwatch-exporter "$sw_done" "$sw_refused" \
  "$sw_failed" "$sw_p99" "$early_rss" "$end_rss" "$early_fds/$end_fds"
if $peer; then
  read -r bb_done bb_refused bb_failed bb_p99 <<<"$(summary blackbox)"
  printf '%-20s %9s %8s %8s %8s %15s %15s %11s\n' "blackbox exporter" "$bb_done" "$bb_refused" \
    "$bb_failed" "$bb_p99" "$bb_early_rss" "$bb_end_rss" "$bb_early_fds/$bb_end_fds"
fi
echo "seatwatch-exporter: $seconds s at $rate connections a second; peak resident set ${early_hwm} KiB early, ${end_hwm} KiB at the end"

# when NAME: for each second of the run, the answers that were refused or
# took over a second: how many, their statuses and the longest.
when() {
  sort -n "$work/$1.log" | awk 'NR == 1 { t0 = $1 }
    $2 != 200 || $3 > 1000000 {
      s = int(($1 - t0) / 1e6); n[s]++; st[s] = st[s] " " $2; if ($3 > m[s]) m[s] = $3 }
    END { for (s in n) printf "%3d s: %d answers, longest %.2f s, status%s\n", s, n[s], m[s] / 1e6, st[s] }' |
    sort -n | cut -c 1-160
}
[ "$sw_failed" = 0 ] || fail "$sw_failed of $total requests failed or were refused: $(cat "$work/seatwatch.out")
$(when seatwatch)"
[ "$end_fds" -le "$early_fds" ] || fail "descriptors grew from $early_fds to $end_fds"
# The allocator may keep a few pages more; steady growth would be far more.
[ "$end_rss" -le $((early_rss + 1024)) ] || fail "resident memory grew from $early_rss KiB to $end_rss KiB"
