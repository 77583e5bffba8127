#!/usr/bin/env bash
# seatwatch-exporter against Debian's blackbox exporter, side by side in one
# run, probing the same loopback stand-in licence servers: the blackbox
# exporter with a tcp module that sends "S" and expects a report, one probe
# a server; seatwatch-exporter with /probe?target= a single-server and a
# three-server licence. wrk measures probe latency (median and p99) with
# one connection, and probes per second with 8; peak memory is each
# exporter's VmHWM at the end. --quick: 2 s a measurement instead of 10.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=10
[ "${1:-}" = --quick ] && seconds=2
bash scripts/setup.sh wrk prometheus-blackbox-exporter >/dev/null
bash scripts/build.sh --target seatwatch-exporter seatwatch-standin >/dev/null
source scripts/standin.sh
fail() { echo "bench/exporter: $*" >&2; exit 1; }

ports=()
for _ in 1 2 3; do start_server -n 0 -t 3600; ports+=("$port"); done
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "${ports[0]}" >"$work/single.lic"
printf 'SERVER1=127.0.0.1 %s A;\nSERVER2=127.0.0.1 %s B;\nSERVER3=127.0.0.1 %s C;\n' \
  "${ports[@]}" >"$work/three.lic"
printf 'licences:\n  single: single.lic\n  three: three.lic\n' >"$work/exporter.yml"

start_exporter --config.file="$work/exporter.yml" --web.listen-address=127.0.0.1:0
sw=$address sw_pid=$exporter_pid
start_blackbox

# Every probe must succeed, or the figures mean nothing.
grep -qx 'seatwatch_licence_servers_up{licence="three"} 3' <<<"$(curl -s "http://$sw/probe?target=three")" ||
  fail "seatwatch-exporter does not see three servers up"
grep -qx 'probe_success 1' <<<"$(curl -s "http://$bb/probe?module=licence&target=127.0.0.1:${ports[0]}")" ||
  fail "the blackbox exporter's probe does not succeed"

# The three servers in turn, for the blackbox exporter's three-server case.
cat >"$work/rotate.lua" <<LUA
local ports = {"${ports[0]}", "${ports[1]}", "${ports[2]}"}
local i = 0
request = function()
  i = i % 3 + 1
  return wrk.format(nil, "/probe?module=licence&target=127.0.0.1:" .. ports[i])
end
LUA

# run LABEL CONNECTIONS URL [wrk args]: "median p99 requests/s" (ms, ms, 1/s).
run() {
  local out
  out=$(wrk -t 1 -c "$2" -d "${seconds}s" --latency "${@:4}" "$3")
  grep -q 'Non-2xx' <<<"$out" && fail "$1: errors: $out"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) } $1 == "Requests/sec:" { rps = $2 }
    END { printf "%.3f %.3f %.0f\n", p50, p99, rps }' <<<"$out"
}

printf '%-38s %10s %10s %12s\n' "probe" "median ms" "p99 ms" "probes/s (8)"
row() {  # row LABEL URL [wrk args]
  read -r p50 p99 _ < <(run "$1" 1 "$2" "${@:3}")
  read -r _ _ rps < <(run "$1" 8 "$2" "${@:3}")
  printf '%-38s %10s %10s %12s\n' "$1" "$p50" "$p99" "$rps"
}
row "seatwatch-exporter, single server" "http://$sw/probe?target=single"
row "blackbox exporter, single server" "http://$bb/probe?module=licence&target=127.0.0.1:${ports[0]}"
row "seatwatch-exporter, three servers" "http://$sw/probe?target=three"
row "blackbox exporter, one of three each" "http://$bb/" -s "$work/rotate.lua"
echo "(the blackbox exporter probes one server a request: a three-server licence takes three)"
# Resident memory counts the shared libraries' pages too (libc, libstdc++,
# GnuTLS for libmicrohttpd), which other processes share; the private pages
# are what the exporter itself costs.
printf '%-38s %14s %14s\n' "memory at the end, KiB" "peak resident" "private now"
for pair in "seatwatch-exporter $sw_pid" "blackbox exporter $bb_pid"; do
  name=${pair% *} pid=${pair##* }
  printf '%-38s %14s %14s\n' "$name" "$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")" \
    "$(awk '/^Private_(Clean|Dirty)/ { kib += $2 } END { print kib }' "/proc/$pid/smaps_rollup")"
done
