#!/usr/bin/env bash
# seatwatch-exporter over HTTP, with curl and promtool: its endpoints and
# their answers, the scrape timeout header, OpenMetrics and gzip, reloads
# (a licence added and removed, a broken file keeping the running
# configuration), and 40 scrapes in flight plus one, with the thread count.
# Usage: exporter_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$@"
fail() { echo "exporter_test: $*" >&2; exit 1; }

start_server -n 0 -t 60; up=$port
start_server -m hold -n 0 -t 60; held=$port
mkdir "$work/lic"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$up" >"$work/lic/ok.lic"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$held" >"$work/lic/held.lic"
printf 'SERVER1=127.0.0.1 %s A;\nSERVER2=127.0.0.1 %s B;\nSERVER3=127.0.0.1 %s C;\n' \
  "$up" "$held" "$up" >"$work/lic/risk.lic"
config="$work/exporter.yml"
cat >"$config" <<YAML
licences:
  ok: lic/ok.lic
  risk:
    path: lic/risk.lic
    expect: [Licence server status report]
  held: lic/held.lic
YAML

start_exporter --config.file="$config" --web.listen-address=127.0.0.1:0 \
  --web.listen-address='[::1]:0'
pid=$exporter_pid
v4=$address
v6=$(sed -n 's/.*msg="listening" address="\(\[[^"]*\)".*/\1/p' "$work/exporter.log")
[ -n "$v6" ] || fail "not listening on ::1: $(cat "$work/exporter.log")"
url="http://$v4"

# status METHOD PATH [curl arguments]: the HTTP status alone.
status() {
  local method=(-X "$1")
  [ "$1" != HEAD ] || method=(-I)
  curl -s -o /dev/null -w '%{http_code}' "${method[@]}" "${@:3}" "$url$2"
}
for row in "GET / 200" "HEAD / 200" "GET /-/healthy 200" "GET /nothing 404" \
  "POST /metrics 405" "DELETE /probe?target=ok 405" "GET /-/reload 405" "GET /probe 400" \
  "GET /probe?target=nosuch 400" "GET /probe?target=../lic/ok.lic 400"; do
  set -- $row
  got=$(status "$1" "$2")
  [ "$got" = "$3" ] || fail "$1 $2: $got, expected $3"
done
[ "$(curl -s "$url/probe?target=../lic/ok.lic")" = "unknown target '../lic/ok.lic': not a configured licence" ] ||
  fail "400 names the target"
[ "$(curl -s -g "http://$v6/-/healthy")" = healthy ] || fail "not served on $v6"
# ":PORT" is every address, IPv6 and IPv4.
EXPORTER_LOG=$work/any.log start_exporter --config.file="$config" --web.listen-address=:0
any=${address##*:}
[ "${address%:*}" = "[::]" ] || fail ":0 is not every address: $address"
for address in "127.0.0.1:$any" "[::1]:$any"; do
  [ "$(curl -s -g "http://$address/-/healthy")" = healthy ] || fail "':0' does not serve $address"
done

# /probe: the held server is cut at the header's time less the offset.
start=$(date +%s%N)
probe=$(curl -s -H 'X-Prometheus-Scrape-Timeout-Seconds: 2' "$url/probe?target=held")
ms=$((($(date +%s%N) - start) / 1000000))
[ "$ms" -ge 1450 ] && [ "$ms" -lt 1900 ] || fail "probe with a 2 s scrape timeout took $ms ms"
grep -qx 'seatwatch_server_up{licence="held",entry="SERVER",host="127.0.0.1",port="'"$held"'"} 0' <<<"$probe" ||
  fail "probe: $probe"
seconds=$(sed -n 's/^seatwatch_server_response_seconds{licence="held".*} //p' <<<"$probe")
awk -v s="$seconds" 'BEGIN { exit !(s >= 1.45 && s < 1.6) }' || fail "held server cut after $seconds s"
grep -q '^seatwatch_exporter_build_info' <<<"$probe" && fail "probe carries the exporter's own families"

metrics=$(curl -s -H 'X-Prometheus-Scrape-Timeout-Seconds: 2' "$url/metrics")
for want in 'seatwatch_licence_up{licence="ok"} 1' 'seatwatch_licence_up{licence="risk"} 1' \
  'seatwatch_licence_servers_up{licence="risk"} 2' 'seatwatch_licence_up{licence="held"} 0' \
  "seatwatch_licence_info{licence=\"ok\",path=\"$work/lic/ok.lic\"} 1" \
  'seatwatch_exporter_build_info{version="'"$("$EXPORTER" --version | cut -d' ' -f2)"'"} 1' \
  'seatwatch_exporter_config_last_reload_successful 1' \
  "seatwatch_server_report_expected{licence=\"risk\",entry=\"SERVER1\",host=\"127.0.0.1\",port=\"$up\"} 1"; do
  grep -qxF "$want" <<<"$metrics" || fail "/metrics lacks: $want"$'\n'"$metrics"
done
lint=$(promtool check metrics <<<"$metrics" 2>&1) || fail "promtool check metrics /metrics: $lint"
[ -z "$lint" ] || fail "promtool check metrics /metrics: $lint"
lint=$(promtool check metrics <<<"$probe" 2>&1) || fail "promtool check metrics /probe: $lint"
[ -z "$lint" ] || fail "promtool check metrics /probe: $lint"

# The formats a scraper asks for.
headers=$(curl -s -o "$work/om" -D - -H 'Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5' \
  -H 'Accept-Encoding: gzip' "$url/probe?target=ok")
grep -qi '^Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8' <<<"$headers" ||
  fail "no OpenMetrics: $headers"
grep -qi '^Content-Encoding: gzip' <<<"$headers" || fail "no gzip: $headers"
om=$(gzip -dc <"$work/om")
[ "$(tail -n 1 <<<"$om")" = "# EOF" ] || fail "OpenMetrics does not end in # EOF"
grep -qx '# TYPE seatwatch_licence info' <<<"$om" || fail "OpenMetrics info family: $om"
plain=$(curl -s -D - "$url/probe?target=ok")
grep -qi '^Content-Type: text/plain; version=0.0.4; charset=utf-8' <<<"$plain" || fail "text format: $plain"

# Reload: a licence added, one removed; then a broken file keeps them.
cat >"$config" <<YAML
licences:
  ok: lic/ok.lic
  again: $work/lic/ok.lic
YAML
[ "$(curl -s -X POST "$url/-/reload")" = "configuration reloaded" ] || fail "reload"
grep -qF "level=info msg=\"configuration reloaded\" file=\"$config\" licences=\"2\" added=\"again\" removed=\"risk,held\"" \
  "$work/exporter.log" || fail "the reload does not say what changed: $(cat "$work/exporter.log")"
metrics=$(curl -s "$url/metrics")
grep -q 'licence="again"' <<<"$metrics" || fail "the added licence is not served"
grep -q 'licence="risk"' <<<"$metrics" && fail "the removed licence is still served"
printf 'licences:\n  ok: [broken\n' >"$config"
kill -HUP "$pid"
waits_for "$work/exporter.log" 'configuration not reloaded' || true
grep -q "level=error msg=\"configuration not reloaded; the running one stays\" file=\"$config\" err=\"$config:3: " "$work/exporter.log" ||
  fail "a broken file is not logged: $(cat "$work/exporter.log")"
metrics=$(curl -s "$url/metrics")
grep -qxF 'seatwatch_exporter_config_last_reload_successful 0' <<<"$metrics" || fail "reload failure not shown"
grep -qxF 'seatwatch_licence_up{licence="again"} 1' <<<"$metrics" || fail "the running configuration was lost"
[ "$(status POST /-/reload)" = 500 ] || fail "a broken reload is not 500"

# 40 scrapes in flight, held for 5 s each: the 41st is refused at once, and
# the threads do not grow with them. A server of its own, which the status
# page's background queries have not touched.
start_server -m hold -n 0 -t 60; held2=$port
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$held2" >"$work/lic/held2.lic"
cat >"$config" <<YAML
licences:
  held: lic/held2.lic
YAML
[ "$(curl -s -X POST "$url/-/reload")" = "configuration reloaded" ] || fail "reload for the held server"
threads_before=$(ls "/proc/$pid/task" | wc -l)
for i in $(seq 40); do
  curl -s -o "$work/held$i" -H 'X-Prometheus-Scrape-Timeout-Seconds: 5' "$url/probe?target=held" &
  pids+=($!)
done
# In flight once the exporter has read every request (nothing left in its
# receive queues) and the query has begun: however long a loaded machine
# takes to start 40 clients.
in_flight() {
  [ "$(ss -Htn state established "( sport = :${v4##*:} )" | awk '$1 == 0' | wc -l)" -ge 40 ] &&
    [ "$(ss -Htn state established "( dport = :$held2 )" | wc -l)" -ge 1 ]
}
for _ in $(seq 40); do in_flight && break; sleep 0.1; done
in_flight || fail "40 scrapes were not in flight within 4 s"
threads_during=$(ls "/proc/$pid/task" | wc -l)
# They share one query: the held server has one connection, not 40.
connections=$(ss -Htn state established "( dport = :$held2 )" | wc -l)
[ "$connections" -eq 1 ] || fail "40 scrapes of one licence made $connections connections"
start=$(date +%s%N)
refused=$(status GET /probe?target=held)
ms=$((($(date +%s%N) - start) / 1000000))
[ "$refused" = 503 ] || fail "scrape 41 got $refused"
# Refused, not held with the others for their 5 s.
[ "$ms" -lt 2000 ] || fail "scrape 41 took $ms ms to be refused"
[ "$threads_during" -le "$threads_before" ] || [ "$threads_during" -le 8 ] ||
  fail "threads grew from $threads_before to $threads_during with 40 scrapes in flight"
wait "${pids[@]: -40}"
for i in $(seq 40); do
  grep -q 'seatwatch_licence_up{licence="held"} 0' "$work/held$i" || fail "scrape $i: $(cat "$work/held$i")"
done
echo "exporter_test: endpoints, timeout header, formats, reloads and 40 scrapes in flight as expected; threads $threads_before before, $threads_during with 40 in flight"
