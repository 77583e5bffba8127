#!/usr/bin/env bash
# Two sites into one store: each site's Prometheus scrapes its own
# seatwatch-exporter, labels what it sends with its site (external_labels)
# and writes it into one VictoriaMetrics by remote_write. seatwatch-usage
# reads both sites from VictoriaMetrics, and each site's rows equal those
# it reads from that site's own Prometheus.
# Usage: sites_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN SEATWATCH_USAGE
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$1" "$2"
usage=$(realpath "$3")
fail() { echo "sites_test: $*" >&2; exit 1; }

# It hides the last 30 s from queries by default, which is all this has.
start_victoria -search.latencyOffset=0s
declare -A store
# Each site: its own licence server, exporter and Prometheus; the seats
# differ, so that one site's figures cannot pass for the other's.
for site in north south; do
  case $site in
    north) used=3 issued=10 labels='{vendor: acme, cost_centre: "4711"}' ;;
    south) used=7 issued=8 labels='{vendor: acme}' ;;
  esac
  printf 'feature=CAD_SOLVER version=2026.1 issued=%s used=%s queued=0 expiry=4102444800\n' $issued $used \
    >"$work/$site.report"
  start_server -n 0 -t 120 -f "$work/$site.report"
  printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/$site.lic"
  printf 'licences:\n  cad: {path: %s, format: keyvalue, labels: %s}\n' "$work/$site.lic" "$labels" \
    >"$work/$site.yml"
  EXPORTER_LOG=$work/$site-exporter.log start_exporter --config.file="$work/$site.yml" \
    --rules.file="$here/examples/rules.yml" --web.listen-address=127.0.0.1:0
  cat >"$work/$site-prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  external_labels: {site: $site}
scrape_configs:
  - job_name: seatwatch
    static_configs: [{targets: ['$address']}]
remote_write:
  - url: $victoria/api/v1/write
    queue_config: {batch_send_deadline: 1s}
YAML
  # At the end, VictoriaMetrics may stop first: not a minute of retries.
  PROMETHEUS_LOG=$work/$site-prometheus.log start_prometheus "$work/$site-prometheus.yml" "$work/$site-data" \
    --storage.remote.flush-deadline=1s
  store[$site]=$prometheus
done
from=$(date +%s)
sleep 20
to=$(($(date +%s) - 3))
# Every sample of the period in VictoriaMetrics before it is read: as many
# as each site's Prometheus holds.
samples() {  # STORE SITE-SELECTOR
  curl -fsS "$1/api/v1/query" --data-urlencode "query=sum(count_over_time(seatwatch_feature_seats_used{$2}[$((to - from))s]))" \
    --data-urlencode "time=$to" | sed -n 's/.*"value":\[[0-9.]*,"\([0-9]*\)"\].*/\1/p'
}
for site in north south; do
  want=$(samples "${store[$site]}" "")
  [ -n "$want" ] && [ "$want" -ge 5 ] || fail "$site's Prometheus holds $want samples of 17 s"
  got=
  for _ in $(seq 50); do
    curl -fsS "$victoria/internal/force_flush" >/dev/null
    curl -fsS "$victoria/internal/resetRollupResultCache" >/dev/null
    got=$(samples "$victoria" "site=\"$site\"")
    [ "$got" = "$want" ] && break
    sleep 0.2
  done
  [ "$got" = "$want" ] || fail "VictoriaMetrics holds $got of $site's $want samples"
done
# The figures: VictoriaMetrics' rows of each site are that site's own, over
# the whole 5 minutes that hold the samples (it reads whole ones, which may
# end later than now).
period=(--from=@$((from / 300 * 300)) --to=@$(((to + 299) / 300 * 300)))
"$usage" --prometheus.url="$victoria" "${period[@]}" -f json >"$work/all.json" 2>"$work/usage.err"
for site in north south; do
  "$usage" --prometheus.url="${store[$site]}" "${period[@]}" -f json >"$work/$site.json" 2>"$work/usage.err"
done
python3 - "$work" <<'PY' || fail "the sites' figures from VictoriaMetrics differ from their own"
import json, sys
work = sys.argv[1]
def rows(name):
    return json.load(open("%s/%s.json" % (work, name)))["features"]
every = rows("all")
assert sorted(r["site"] for r in every) == ["north", "south"], [r["site"] for r in every]
for site, peak in (("north", 3), ("south", 7)):
    own = rows(site)
    assert len(own) == 1 and own[0]["site"] == "", own
    theirs = dict(next(r for r in every if r["site"] == site), site="")
    assert theirs == own[0], (site, theirs, own[0])
    assert own[0]["peak"] == peak, (site, own[0]["peak"])
PY
# Totals by a label of the licences, in every output: the sites' rows
# added up, the licence without the label in a group of its own.
for by in vendor cost_centre; do
  for format in json csv text html; do
    "$usage" --prometheus.url="$victoria" "${period[@]}" --by=$by -f $format >"$work/by-$by.$format" 2>"$work/usage.err" ||
      fail "--by=$by -f $format: $(cat "$work/usage.err")"
  done
done
python3 - "$work" <<'PY' || fail "the totals by label are not the rows added up"
import csv, json, sys
work = sys.argv[1]
every = json.load(open("%s/all.json" % work))["features"]
mean = {r["site"]: r["mean"] for r in every}
for by, want in (("vendor", [("acme", ["north", "south"])]),
                 ("cost_centre", [("4711", ["north"]), (None, ["south"])])):
    got = json.load(open("%s/by-%s.json" % (work, by)))
    assert got["by"] == by, got["by"]
    assert [t["value"] for t in got["totals"]] == [v for v, _ in want], got["totals"]
    groups = {r["site"]: r["group"] for r in got["features"]}
    table = list(csv.reader(open("%s/by-%s.csv" % (work, by), newline="")))
    assert table[0][-1] == by, table[0]
    totals = [row for row in table[1:] if row[1] == "*"]
    assert len(totals) == len(want) and all(len(row) == len(table[0]) for row in table), table
    for (value, sites), total, row in zip(want, got["totals"], totals):
        assert total["licences"] == len(sites) and total["features"] == len(sites), total
        assert total["issued"] == sum({"north": 10, "south": 8}[s] for s in sites), total
        assert abs(total["mean"] - sum(mean[s] for s in sites)) < 1e-9, (total, mean)
        assert all(groups[s] == value for s in sites), groups
        assert float(row[4]) == total["issued"] and row[-1] == (value or ""), row
    text = open("%s/by-%s.text" % (work, by)).read()
    assert "\nTotals by %s (feature-hours full and queued, seats added up):\n%s" % (by, by.upper()) in text, text
    assert ("no cost_centre" in text) == (by == "cost_centre"), text
    assert "<h2>Totals by %s</h2>" % by in open("%s/by-%s.html" % (work, by)).read()
PY
echo "sites_test: two sites written into one VictoriaMetrics read as each site reads itself, and totalled by a licence label"
