#!/usr/bin/env bash
# Sets up and builds seatwatch, starts stand-in licence servers on loopback
# for the example licence files, runs seatwatch, check_seatwatch and
# seatwatch-metrics on them (also with the report rules of
# examples/rules.yml), seatwatch-exporter, and seatwatch-usage on a week of
# made-up history in a Prometheus of its own, then stops them all. The
# examples name ports 27000 to 27003; 27003 stays down.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh prometheus python3
bash scripts/build.sh --target seatwatch check_seatwatch check_seatwatch-rules check_seatwatch-exporter seatwatch-metrics \
  seatwatch-exporter seatwatch-usage seatwatch-standin

source scripts/standin.sh

start_server -a 127.0.0.1 -p 27000 -t 60
start_server -a 127.0.0.1 -p 27001 -t 60
start_server -a ::1 -p 27002 -t 60

# show STATUS PROGRAM ARGS...: shows a command line, runs it and its exit
# status, which must be STATUS: the demo ends with 1 if one was not, so
# that the test command catches a demo gone wrong.
wrong=0
show() {
  echo "\$ ${*:2}"
  status=0
  "build/$2" "${@:3}" || status=$?
  echo "[exit status $status]"
  [ "$status" = "$1" ] || { echo "demo: expected exit status $1" >&2; wrong=1; }
  echo
}

show 0 seatwatch examples/single.lic
show 0 seatwatch examples/three.lic
show 0 check_seatwatch examples/single.lic
show 1 check_seatwatch -t 5 examples/three.lic
show 0 seatwatch-metrics -t 5 examples/single.lic examples/three.lic
show 0 seatwatch-metrics -t 5 --format=json examples/three.lic
# Seats, queues and expiry, read from the single server's report and the
# licence file by the rules' format for the stand-in.
show 2 check_seatwatch --rules=examples/rules.yml --report-format=standin --seats-warning=90% \
  --seats-critical=100% examples/single.lic
show 0 seatwatch-metrics --rules=examples/rules.yml --report-format=standin examples/single.lic

# The exporter on the same licences, and one scrape of each kind.
cat >"$work/exporter.yml" <<YAML
licences:
  single: $PWD/examples/single.lic
  three: $PWD/examples/three.lic
YAML
start_exporter --config.file="$work/exporter.yml" --web.listen-address=127.0.0.1:0
cat "$work/exporter.log"
for path in "/probe?target=three" /metrics; do
  echo "\$ curl http://$address$path"
  exec 3<>"/dev/tcp/${address%:*}/${address##*:}"
  printf 'GET %s HTTP/1.0\r\nHost: %s\r\nX-Prometheus-Scrape-Timeout-Seconds: 5\r\n\r\n' "$path" "$address" >&3
  sed '1,/^\r$/d' <&3
  exec 3<&-
  echo
done

# The budget table: a week of series (the tests' generator, whose figures
# are known) written into a Prometheus of the demo's own.
week=$(( ($(date +%s) - 8 * 86400) / 86400 * 86400 ))
python3 tests/usage_data.py "$week" 7 "$work"
promtool tsdb create-blocks-from openmetrics "$work/data.om" "$work/prometheus" >/dev/null
printf 'global: {}\n' >"$work/prometheus.yml"
start_prometheus "$work/prometheus.yml" "$work/prometheus" --storage.tsdb.retention.time=100y
show 0 seatwatch-usage --prometheus.url="$prometheus" --from=@"$week" --to=@$((week + 7 * 86400))
exit $wrong
