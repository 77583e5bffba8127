#!/usr/bin/env bash
# seatwatch-exporter scraped by Debian's Prometheus server: /metrics, and
# /probe for each licence by relabelling (the multi-target pattern), with
# the shipped alerting rules, and a licence whose report a status tool
# prints beside licence files; and a second exporter behind TLS with a
# client certificate and a login, scraped with Prometheus's own tls_config
# and basic_auth. Three licences: served, at risk (one of three
# servers holds its connection) and not served. Reads back through
# Prometheus's HTTP API each licence's state, each target's up, the
# LicenceNotServed alert, and the held server cut at the scrape timeout
# less the exporter's offset.
# Usage: exporter_prometheus_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$@"
fail() {
  echo "exporter_prometheus_test: $*" >&2
  [ ! -f "$work/prometheus.log" ] || tail -n 20 "$work/prometheus.log" >&2
  exit 1
}

licence_trio
# And a licence whose report a vendor's status tool prints, beside them.
mkdir "$work/tools"
fake_tool "$work/tools/statustool" 'echo "pool CAD: 3 of 10 taken"'
{
  printf '  vendor:\n    command: [%s, -a]\n    format: pools\n' "$work/tools/statustool"
  pools_format
} >>"$work/exporter.yml"

start_exporter --config.file="$work/exporter.yml" --web.listen-address=127.0.0.1:0
target=$address

make_certs
cat >"$work/web.yml" <<YAML
tls_server_config:
  cert_file: tls/server.pem
  key_file: tls/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: tls/ca.pem
basic_auth_users:
  prometheus: '$(htpasswd -nbBC 10 prometheus 'scrape me' | cut -d: -f2)'
YAML
EXPORTER_LOG=$work/tls.log start_exporter --config.file="$work/exporter.yml" \
  --web.config.file="$work/web.yml" --web.listen-address=127.0.0.1:0
secure=$address
printf 'scrape me' >"$work/password"

cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 2s
  scrape_timeout: 2s
  evaluation_interval: 1s
rule_files: [$here/docs/seatwatch.rules.yml, $here/docs/seatwatch.recording.yml]
scrape_configs:
  - job_name: seatwatch
    static_configs: [{targets: ['$target']}]
  - job_name: seatwatch-probe
    metrics_path: /probe
    static_configs: [{targets: [served, risk, down, vendor]}]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: '$target'
  - job_name: seatwatch-tls
    scheme: https
    tls_config:
      ca_file: $work/tls/ca.pem
      cert_file: $work/tls/client.pem
      key_file: $work/tls/client.key
    basic_auth:
      username: prometheus
      password_file: $work/password
    static_configs: [{targets: ['$secure']}]
YAML
start_prometheus "$work/prometheus.yml" "$work/data"
api=${prometheus#http://}

# query EXPR: the samples' "metric":{...},"value":[t,"v"] parts, one a line.
query() {
  curl -s -G "http://$api/api/v1/query" --data-urlencode "query=$1" |
    sed 's/},{"metric"/}\n{"metric"/g'
}
# until QUERY gives COUNT samples, for 30 s at most.
wait_for_samples() {
  local got
  for _ in $(seq 60); do
    got=$(query "$1")
    [ "$(grep -o '"value"' <<<"$got" | wc -l)" -ge "$2" ] && { echo "$got"; return 0; }
    sleep 0.5
  done
  fail "$1: not $2 samples: $got"
}

# Each target up, though a loaded machine may miss a first scrape's 2 s.
up=$(wait_for_samples 'up{job=~"seatwatch.*"} == 1' 6)
[ "$(grep -o '"value":\[[0-9.]*,"1"\]' <<<"$up" | wc -l)" = 6 ] || fail "not every target is up: $up"
for job in seatwatch seatwatch-probe seatwatch-tls; do
  states=$(wait_for_samples "seatwatch_licence_up{job=\"$job\"}" 4)
  for row in "served 1" "risk 1" "down 0" "vendor 1"; do
    set -- $row
    grep -q "\"licence\":\"$1\".*\"value\":\[[0-9.]*,\"$2\"\]" <<<"$states" ||
      fail "$job: licence $1 is not $2: $states"
  done
done
seats=$(wait_for_samples 'seatwatch_feature_seats_used{job="seatwatch",licence="vendor",feature="CAD"}' 1)
grep -q '"value":\[[0-9.]*,"3"\]' <<<"$seats" || fail "the status tool's report: $seats"
servers=$(wait_for_samples 'seatwatch_licence_servers_up{job="seatwatch",licence="risk"}' 1)
grep -q '"value":\[[0-9.]*,"2"\]' <<<"$servers" || fail "risk: $servers"
held_seconds=$(query 'seatwatch_server_response_seconds{job="seatwatch",licence="risk",entry="SERVER2"}' |
  sed -n 's/.*"value":\[[0-9.]*,"\([0-9.]*\)"\].*/\1/p')
# Cut at the scrape's 2 s less the 0.5 s offset, never later; its time runs
# from its own connect, which a loaded machine may start late.
awk -v s="$held_seconds" 'BEGIN { exit !(s > 1.0 && s <= 1.5) }' ||
  fail "the held server was cut after $held_seconds s, not 2 s less 0.5 s"

alerts=$(wait_for_samples 'ALERTS{alertname="LicenceNotServed"}' 1)
grep -q '"licence":"down"' <<<"$alerts" || fail "LicenceNotServed is not pending for down: $alerts"
grep -q '"licence":"served"' <<<"$alerts" && fail "LicenceNotServed for a served licence: $alerts"
state=$(sed -n 's/.*"alertstate":"\([a-z]*\)".*/\1/p' <<<"$alerts" | sed -n 1p)
# The recording rules load beside the alerts: their three groups.
groups=$(curl -s "http://$api/api/v1/rules?type=record")
for group in seatwatch-usage-5m seatwatch-usage-1h seatwatch-usage-1d; do
  grep -qF "\"name\":\"$group\"" <<<"$groups" || fail "recording group $group not loaded: $groups"
done
echo "exporter_prometheus_test: Prometheus scraped /metrics, /probe and /metrics over TLS with a client certificate and a login: 6 targets up, served 1, risk 1 (2 of 3, the held server cut after $held_seconds s), down 0, vendor (a status command) 1, LicenceNotServed $state for down"
