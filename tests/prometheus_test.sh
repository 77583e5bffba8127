#!/usr/bin/env bash
# seatwatch-metrics with the Prometheus tools themselves: promtool checks the
# output and the shipped alerting rules (and runs their unit tests), Debian's
# node exporter serves the textfile it wrote, and systemd-analyze verifies
# the shipped units. Usage: prometheus_test.sh SEATWATCH_METRICS SEATWATCH_STANDIN
set -euo pipefail
metrics=$(realpath "$1")
standin=$(realpath "$2")
here=$(cd "$(dirname "$0")/.." && pwd)

STANDIN=$standin source "$here/scripts/standin.sh"
fail() { echo "prometheus_test: $*" >&2; exit 1; }

start_server -a 127.0.0.1 -n 0 -t 60; up4=$port
start_server -a ::1 -n 0 -t 60; up6=$port
start_server -a 127.0.0.1 -m refuse -t 60; closed=$port  # held, never listened on
mkdir "$work/lic" "$work/textfile"
printf 'SERVER1=127.0.0.1 %s H1;\nSERVER2=::1 %s H2 v6;\nSERVER3=127.0.0.1 %s H3;\n' \
  "$up4" "$up6" "$closed" >"$work/lic/three.lic"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$up4" >"$work/lic/single \"quoted\".lic"
prom="$work/textfile/seatwatch.prom"
"$metrics" -t 2 -o "$prom" "$work/lic/three.lic" "$work/lic/single \"quoted\".lic" "$work/lic/missing.lic" ||
  fail "seatwatch-metrics failed"

lint=$(promtool check metrics <"$prom" 2>&1) || fail "promtool check metrics: $lint"
[ -z "$lint" ] || fail "promtool check metrics: $lint"
promtool check rules "$here/docs/seatwatch.rules.yml" >/dev/null || fail "promtool check rules"
sed "s#RULES#$here/docs/seatwatch.rules.yml#" "$here/tests/seatwatch.rules.test.yml" >"$work/rules.test.yml"
promtool test rules "$work/rules.test.yml" >"$work/rules.log" 2>&1 || { cat "$work/rules.log" >&2; fail "promtool test rules"; }
promtool check rules "$here/docs/seatwatch.recording.yml" >/dev/null || fail "promtool check rules (recording)"
sed "s#RULES#$here/docs/seatwatch.recording.yml#" "$here/tests/seatwatch.recording.test.yml" >"$work/recording.test.yml"
promtool test rules "$work/recording.test.yml" >"$work/recording.log" 2>&1 ||
  { cat "$work/recording.log" >&2; fail "promtool test rules (recording)"; }

prometheus-node-exporter --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$work/textfile" --web.listen-address=127.0.0.1:0 \
  >"$work/exporter.log" 2>&1 &
pids+=($!)
# It says where it listens once it does.
line=
for _ in $(seq 100); do
  line=$(grep -m 1 'Listening on' "$work/exporter.log" || true)
  [ -n "$line" ] && break
  sleep 0.1
done
[ -n "$line" ] || fail "the node exporter did not start: $(cat "$work/exporter.log")"
port=${line##*address=127.0.0.1:}
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
scraped=$(cat <&3)
exec 3<&-
l3="licence=\"$work/lic/three.lic\""
for want in \
  "node_textfile_scrape_error 0" \
  "seatwatch_licence_up{$l3} 1" \
  "seatwatch_licence_servers_up{$l3} 2" \
  "seatwatch_licence_servers_configured{$l3} 3" \
  "seatwatch_server_up{entry=\"SERVER3\",host=\"127.0.0.1\",$l3,port=\"$closed\"} 0" \
  "seatwatch_server_up{entry=\"SERVER2\",host=\"::1\",$l3,port=\"$up6\"} 1" \
  "seatwatch_licence_up{licence=\"$work/lic/single \\\"quoted\\\".lic\"} 1" \
  "seatwatch_licence_readable{licence=\"$work/lic/missing.lic\"} 0"; do
  grep -qxF "$want" <<<"${scraped//$'\r'/}" || fail "the node exporter does not serve: $want"$'\n'"$scraped"
done

# The units as shipped, but for where the program is.
mkdir "$work/units"
sed "s#/usr/bin/seatwatch-metrics#$metrics#" "$here/packaging/seatwatch-metrics.service" \
  >"$work/units/seatwatch-metrics.service"
cp "$here/packaging/seatwatch-metrics.timer" "$work/units/"
sed "s#/usr/bin/seatwatch-exporter#$(dirname "$metrics")/seatwatch-exporter#" \
  "$here/packaging/seatwatch-exporter.service" >"$work/units/seatwatch-exporter.service"
cp "$here/packaging/seatwatch-exporter.socket" "$work/units/"
verify=$(systemd-analyze verify --man=no "$work/units/seatwatch-metrics.service" \
  "$work/units/seatwatch-metrics.timer" "$work/units/seatwatch-exporter.service" \
  "$work/units/seatwatch-exporter.socket" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
# The exporter listens on the network: its sandbox is held to an exposure of
# 2.0 at most, as systemd measures it.
exposure=$(systemd-analyze security --offline=true "$work/units/seatwatch-exporter.service" 2>&1 |
  sed -n 's/.*Overall exposure level for seatwatch-exporter.service: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' ||
  fail "seatwatch-exporter.service exposure '$exposure', above 2.0"
# The unit's own check of the licence paths, as systemd runs it ("$$" is a
# "$" there): a relative path is refused with a line for the journal.
check=$(sed -n 's/^ExecStartPre=//p' "$here/packaging/seatwatch-metrics.service")
check=${check//\$\$/\$}
eval "set -- $check"
SEATWATCH_LICENCES="/opt/lic/a.lic /opt/lic/b.lic" "$@" || fail "absolute licence paths refused"
status=0
said=$(SEATWATCH_LICENCES="/opt/lic/a.lic site.lic" "$@" 2>&1) || status=$?
[ "$status" = 1 ] && [ "$said" = "seatwatch-metrics: licence path site.lic in /etc/default/seatwatch-metrics is not absolute" ] ||
  fail "relative licence path: status $status, said: $said"

# The timer's command line as systemd runs it, from the shipped defaults
# file with SEATWATCH_ARGS naming the exporter's configuration: a status
# command and a licence file, each by its own format.
fake_tool "$work/statustool" 'echo "pool CAD: 3 of 10 taken"'
{
  printf 'licences:\n  vendor:\n    command: [%s]\n    format: pools\n  single: lic/three.lic\n' "$work/statustool"
  pools_format
} >"$work/watched.yml"
start=$(sed -n 's/^ExecStart=//p' "$here/packaging/seatwatch-metrics.service")
start=${start//\/usr\/bin\/seatwatch-metrics/$metrics}
start=${start//\/var\/lib\/seatwatch-metrics/$work}
(
  source "$here/packaging/seatwatch-metrics.default"
  SEATWATCH_ARGS="--config.file=$work/watched.yml"
  eval "set -- $start"
  "$@"
) || fail "the timer's command line failed"
for want in 'seatwatch_licence_up{licence="vendor"} 1' 'seatwatch_licence_up{licence="single"} 1' \
  'seatwatch_feature_seats_used{licence="vendor",from="report",feature="CAD"} 3' \
  "seatwatch_server_up{licence=\"vendor\",entry=\"COMMAND\",command=\"$work/statustool\"} 1"; do
  grep -qxF "$want" "$work/seatwatch.prom" || fail "the timer's run lacks: $want"$'\n'"$(cat "$work/seatwatch.prom")"
done
lint=$(promtool check metrics <"$work/seatwatch.prom" 2>&1) || fail "promtool check metrics (timer): $lint"
[ -z "$lint" ] || fail "promtool check metrics (timer): $lint"

echo "prometheus_test: promtool, the node exporter and systemd-analyze accept what seatwatch-metrics writes and ships; seatwatch-exporter.service exposure $exposure"
