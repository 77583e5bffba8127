#!/usr/bin/env bash
# An alert that reaches a person: a stand-in with every seat of CAD_SOLVER
# in use and two requests waiting, seatwatch-exporter reading it with the stand-in's format, Debian's
# Prometheus scraping the exporter with the shipped rules (their waits cut to
# seconds), and Debian's Alertmanager with the handbook's routing, its
# receivers pointed at a webhook that this test runs. Reads the JSON
# delivered: alert name, licence, feature, the numbers and the link to the
# status page, on the route for critical alerts; then, with a seat free, the
# resolved notification, which must not pass its numbers off as current.
# Meanwhile a request refused in the licence's log, which the exporter
# follows: LicenceDenied, naming who, within 2 minutes of its writing.
# Usage: alertmanager_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$@"
fail() {
  echo "alertmanager_test: $*" >&2
  for log in prometheus alertmanager exporter; do
    [ ! -s "$work/$log.log" ] || { echo "--- $log" >&2; tail -n 15 "$work/$log.log" >&2; }
  done
  exit 1
}
# listening LOG: the address a Prometheus tool says it listens on.
listening() {
  waits_for "$1" 'Listening on' || fail "nothing listens: $(tail -n 5 "$1")"
  sed -n 's/.*msg="Listening on" address=\([0-9.:]*\).*/\1/p' "$1" | sed -n 1p
}

# The receiver: each POST's path and body, one file each.
mkdir "$work/received"
python3 - "$work/received" >"$work/webhook.port" 2>"$work/webhook.log" <<'PY' &
import http.server, itertools, os, sys
folder, count = sys.argv[1], itertools.count()
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        name = os.path.join(folder, "%03d" % next(count))
        with open(name + ".tmp", "wb") as f:
            f.write(self.path.encode() + b"\n" + body)
        os.rename(name + ".tmp", name + ".json")
        self.send_response(200)
        self.end_headers()
server = http.server.HTTPServer(("127.0.0.1", 0), Hook)
server.timeout = 1
print(server.server_address[1], flush=True)
for _ in range(180):  # stops by itself within three minutes
    server.handle_request()
PY
pids+=($!)
waits_for "$work/webhook.port" '[0-9]' || fail "the webhook did not start"
hook=127.0.0.1:$(cat "$work/webhook.port")

far=$(date -d '+195 days' +%F)
printf 'CAD_DESIGNER 17 0 %s\nCAD_SOLVER 10 2 %s\nMESH_TOOLKIT 3 0 %s\n' "$far" "$far" "$far" >"$work/seats"
start_server -n 0 -t 110 -u "$work/seats"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/site.lic"
printf '== day 2026-01-05 ==\n' >"$work/site.log"
printf 'licences:\n  site:\n    path: site.lic\n    format: standin\n    log: site.log\n    log_format: ledger\n' \
  >"$work/exporter.yml"
start_exporter --config.file="$work/exporter.yml" --rules.file="$here/examples/rules.yml" \
  --web.listen-address=127.0.0.1:0 --web.external-url=https://lichost.example/seatwatch

python3 "$here/scripts/handbook_blocks.py" file alertmanager.yml "$here/docs/handbook/alerts.md" |
  sed -e "s#http://chat-bridge.example:9095#http://$hook#" \
    -e 's/group_wait: 30s/group_wait: 1s/' -e 's/group_interval: 5m/group_interval: 1s/' \
    >"$work/alertmanager.yml"
grep -q "http://$hook/pager" "$work/alertmanager.yml" || fail "no routing example in the handbook"
prometheus-alertmanager --config.file="$work/alertmanager.yml" --storage.path="$work/am" \
  --web.listen-address=127.0.0.1:0 --cluster.listen-address= >"$work/alertmanager.log" 2>&1 &
pids+=($!)
am=$(listening "$work/alertmanager.log")

sed -E 's/for: [0-9]+m/for: 2s/' "$here/docs/seatwatch.rules.yml" >"$work/rules.yml"
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: [$work/rules.yml]
alerting:
  alertmanagers:
    - static_configs: [{targets: ['$am']}]
scrape_configs:
  - job_name: seatwatch
    static_configs: [{targets: ['$address'], labels: {site: lab}}]
YAML
start_prometheus "$work/prometheus.yml" "$work/data"
prom=${prometheus#http://}

# A user turned away, once the exporter follows the log (from its end).
for _ in $(seq 50); do
  metrics=$(curl -fsS "http://$address/metrics")
  grep -qx 'seatwatch_log_up{licence="site"} 1' <<<"$metrics" && break
  sleep 0.2
done
printf '[09:31:00] refuse CAD_SOLVER for bob\n    because: every seat taken\n' >>"$work/site.log"

# first_received SECONDS FUNCTION: the first notification FUNCTION names,
# asked again every 0.2 s for up to SECONDS.
first_received() {
  local found
  for _ in $(seq $(($1 * 5))); do
    found=$("$2" 2>/dev/null | sed -n 1p || true)
    [ -n "$found" ] && break
    sleep 0.2
  done
  echo "$found"
}
paged() { grep -l '^/pager$' "$work"/received/*.json; }
resolved() { grep -l '"status":"resolved"' $(paged); }
denied() { grep -l '"alertname":"LicenceDenied"' "$work"/received/*.json; }

# The pager's notification, within 60 s.
delivered=$(first_received 60 paged)
[ -n "$delivered" ] || fail "no notification on the pager route within 60 s: $(cat "$work"/received/* 2>/dev/null)"
python3 - "$delivered" "$address" <<'PY' || fail "the notification: $(cat "$delivered")"
import json, re, sys
path, body = open(sys.argv[1]).read().split("\n", 1)
note = json.loads(body)
assert note["receiver"] == "licence-pager" and note["status"] == "firing", note
(alert,) = note["alerts"]
labels = alert["labels"]
assert labels["alertname"] == "LicenceSeatsExhausted", labels
assert (labels["licence"], labels["feature"], labels["version"]) == ("site", "CAD_SOLVER", "2026.1"), labels
assert labels["severity"] == "critical" and labels["instance"] == sys.argv[2], labels
notes = alert["annotations"]
assert notes["summary"] == "CAD_SOLVER of licence site: seats exhausted, users waiting", notes
# The stand-in's holders hold one seat each: a list of who holds most
# would name five of them at random, so there is none.
assert "Last seen firing with 10 of 10 usable seats in use and 2 queued" in notes["description"], notes
assert notes["page"] == "https://lichost.example/seatwatch/#licence-site", notes
PY

# A seat free: the same alert, resolved, on the same route.
printf 'CAD_DESIGNER 17 0 %s\nCAD_SOLVER 9 0 %s\nMESH_TOOLKIT 3 0 %s\n' "$far" "$far" "$far" >"$work/seats"
resolved=$(first_received 60 resolved)
[ -n "$resolved" ] || fail "no resolved notification on the pager route within 60 s"
python3 - "$resolved" <<'PY' || fail "the resolved notification: $(cat "$resolved")"
import json, sys
note = json.loads(open(sys.argv[1]).read().split("\n", 1)[1])
(alert,) = note["alerts"]
assert alert["status"] == "resolved" and alert["labels"]["alertname"] == "LicenceSeatsExhausted", alert
assert alert["annotations"]["summary"] == "CAD_SOLVER of licence site: seats exhausted, users waiting", alert
assert "Last seen firing with 10 of 10 usable seats in use" in alert["annotations"]["description"], alert
PY
# The refusal, on the route for warnings, within 2 minutes of its writing.
denied=$(first_received 120 denied)
[ -n "$denied" ] || fail "no LicenceDenied notification within 2 minutes"
python3 - "$denied" <<'PY' || fail "the refusal's notification: $(cat "$denied")"
import json, sys
note = json.loads(open(sys.argv[1]).read().split("\n", 1)[1])
(alert,) = [a for a in note["alerts"] if a["labels"]["alertname"] == "LicenceDenied"]
labels, notes = alert["labels"], alert["annotations"]
assert (labels["licence"], labels["feature"], labels["severity"]) == ("site", "CAD_SOLVER", "warning"), labels
assert notes["summary"] == "Users were turned away from CAD_SOLVER of licence site", notes
assert "refused a request for seats 1 time in the last 10 minutes: bob 1." in notes["description"], notes
PY
echo "alertmanager_test: Prometheus fired LicenceSeatsExhausted, Alertmanager delivered it to the pager route of the handbook's example with its numbers and status page, and then its resolution"
