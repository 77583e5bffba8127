#!/usr/bin/env bash
# The shipped Grafana dashboard against a real Prometheus: two days of
# series made for it (tests/dashboard_data.py) backfilled by promtool, the
# recording rules backfilled from them as Prometheus would have recorded
# them. Each query of every panel, with its variables filled in as Grafana
# would (All, and each value the variable offers), must evaluate and
# return series: at the end of the data for the tables, over its last day
# for the graphs. The meeting's panels are there, and each feature has
# panels of its own.
# Usage: dashboard_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
fail() { echo "dashboard_test: $*" >&2; exit 1; }
start=1772323200 days=2
end=$((start + days * 86400 - 60))
python3 "$here/tests/dashboard_data.py" $start $days "$work/data.om"
mkdir "$work/prometheus"
promtool tsdb create-blocks-from openmetrics "$work/data.om" "$work/prometheus" >/dev/null
printf 'global: {}\n' >"$work/prometheus.yml"
start_prometheus "$work/prometheus.yml" "$work/prometheus" --storage.tsdb.retention.time=100y
sed '/- name: seatwatch-usage-1h/,$d' "$here/docs/seatwatch.recording.yml" >"$work/recording-5m.yml"
promtool tsdb create-blocks-from rules --quiet --start=$((start + 300)) --end=$end --url="$prometheus" \
  --output-dir="$work/recorded" "$work/recording-5m.yml" >/dev/null 2>&1 || fail "promtool could not backfill the rules"
kill "$prometheus_pid"
wait "$prometheus_pid" || true
mv "$work"/recorded/* "$work/prometheus/"
start_prometheus "$work/prometheus.yml" "$work/prometheus" --storage.tsdb.retention.time=100y

python3 - "$here/docs/grafana/seatwatch.json" "$prometheus" $end <<'PY' || fail "the dashboard's queries"
import itertools, json, re, sys, urllib.parse, urllib.request
dashboard, prom, end = json.load(open(sys.argv[1])), sys.argv[2], int(sys.argv[3])
def api(path, **args):
    url = "%s/api/v1/%s?%s" % (prom, path, urllib.parse.urlencode(args, doseq=True))
    answer = json.load(urllib.request.urlopen(url, timeout=30))
    assert answer["status"] == "success", answer
    return answer["data"]
# Grafana's own: a day's range, and a rate's window a few steps wide.
builtin = {"__range": "1d", "__rate_interval": "20m", "__interval": "5m"}
def fill(text, chosen):
    for name, value in sorted(dict(builtin, **chosen).items(), key=lambda kv: -len(kv[0])):
        text = text.replace("${%s}" % name, value).replace("$" + name, value)
    assert "$" not in text, text
    return text
# Each variable's values, as Grafana asks for them (the ones before it
# filled in as All), and All itself.
variables, offered = [v for v in dashboard["templating"]["list"] if v["type"] == "query"], {}
for var in variables:
    selector, label = re.fullmatch(r"label_values\((.*), (\w+)\)", var["query"]["query"]).groups()
    found = api("series", **{"match[]": fill(selector, {n: ".*" for n in offered}),
                             "start": end - 86400, "end": end})
    values = sorted({s[label] for s in found if label in s})
    assert values, "variable %s: no values" % var["name"]
    assert var["includeAll"] and var["allValue"] == ".*", var
    offered[var["name"]] = [".*"] + [re.escape(v) for v in values]
assert set(offered) == {"site", "licence", "feature"}, offered
assert any(v["type"] == "adhoc" for v in dashboard["templating"]["list"]), "no filter by the licences' labels"
def targets(panels):
    for panel in panels:
        yield from ((panel, t) for t in panel.get("targets", []))
        yield from targets(panel.get("panels", []))
asked = 0
for panel, target in targets(dashboard["panels"]):
    for values in itertools.product(*offered.values()):
        chosen = dict(zip(offered, values))
        # The site and licence go together: each site has one licence.
        if ".*" not in (chosen["site"], chosen["licence"]) and \
                (chosen["site"], chosen["licence"]) not in (("north", "cad"), ("south", "mesh")):
            continue
        query = fill(target["expr"], chosen)
        if target.get("instant"):
            result = api("query", query=query, time=end)["result"]
        else:
            result = api("query_range", query=query, start=end - 86400, end=end, step=300)["result"]
        assert result, "panel %r: no series for %s" % (panel["title"], query)
        asked += 1
# The meeting's figures are the data's: over its last day, north's SOLVER
# was full and queued for 2 hours, refusing a request a minute.
(meeting,) = [p for p in dashboard["panels"] if p["title"].startswith("Hours full")]
north = {"site": "north", "licence": "cad", "feature": "SOLVER"}
for target, want in zip(meeting["targets"], (2, 2, 120)):
    (got,) = api("query", query=fill(target["expr"], north), time=end)["result"]
    value = float(got["value"][1])
    assert abs(value - want) <= want * 0.05, (target["legendFormat"], value, want)
titles = [p["title"] for p in dashboard["panels"]]
for title in ("Hours full, hours queued and requests refused", "The first pool to end", "Top holders by seat-hours"):
    assert title in titles, titles
assert any(p.get("repeat") == "feature" for p in dashboard["panels"]), "no panels repeated per feature"
print("dashboard_test: %d queries of %d panels answered" % (asked, len(dashboard["panels"])))
PY
echo "dashboard_test: every query of the dashboard returned series, for each value of its variables"
