#!/usr/bin/env bash
# Licences with an interval, queried by seatwatch-exporter in the
# background: a scrape never waits for their slow tools, serves the latest
# result with its age, and starts no run; the runs of licences with the
# same interval are spread over it; a reload keeps the latest result.
# Usage: exporter_interval_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$1" "$2"
fail() { echo "exporter_interval_test: $*" >&2; exit 1; }

# Each tool notes when it starts (ms), takes 2 s, then reports as seats in
# use the number of its runs so far.
for name in a b; do
  fake_tool "$work/$name" "date +%s%3N >>$work/$name.runs; sleep 2
echo \"feature=CAD version=1 issued=10 used=\$(wc -l <$work/$name.runs) queued=0 expiry=4102444800\""
done
start_server -n 0 -t 120
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/c.lic"
cat >"$work/exporter.yml" <<YAML
licences:
  a: {command: [$work/a], format: keyvalue, interval: 6s}
  b: {command: [$work/b], format: keyvalue, interval: 6s}
  c: {path: $work/c.lic, interval: 6s}
YAML
start_exporter --config.file="$work/exporter.yml" --rules.file="$here/examples/rules.yml" \
  --web.listen-address=127.0.0.1:0
# scrape: the exposition in $metrics; fails when it took a second or more
# (each tool takes two).
scrape() {
  local took
  took=$(curl -fsS -o "$work/metrics" -w '%{time_total}' "http://$address/metrics") || fail "scrape"
  metrics=$(cat "$work/metrics")
  awk -v t="$took" 'BEGIN { exit !(t < 1) }' || fail "a scrape waited ${took}s"
}
value() { sed -n "s/^$1 //p" <<<"$metrics"; }

# Before any run has ended, a scrape at once, with nothing of them.
scrape
[ -z "$(value 'seatwatch_licence_up{licence="a"}')" ] || fail "a served before its first run ended: $metrics"
# Each has a result within one interval and a run.
for _ in $(seq 100); do
  scrape
  [ "$(value 'seatwatch_licence_up{licence="a"}')$(value 'seatwatch_licence_up{licence="b"}')$(value 'seatwatch_licence_up{licence="c"}')" = 111 ] &&
    break
  sleep 0.1
done
[ "$(value 'seatwatch_licence_up{licence="b"}')" = 1 ] && [ "$(value 'seatwatch_licence_up{licence="c"}')" = 1 ] ||
  fail "no result within an interval: $metrics"
# b's first run a third of the interval after a's, not with it.
first_a=$(sed -n 1p "$work/a.runs") first_b=$(sed -n 1p "$work/b.runs")
gap=$((first_b - first_a))
[ "$gap" -ge 1000 ] && [ "$gap" -le 3500 ] || fail "b began ${gap} ms after a, not about 2000"
# Many scrapes start no run: each serves the result the last run left.
runs=$(wc -l <"$work/a.runs")
for _ in $(seq 20); do scrape; done
[ "$(wc -l <"$work/a.runs")" -le $((runs + 1)) ] || fail "scrapes started runs: $(wc -l <"$work/a.runs") after $runs"
age=$(value 'seatwatch_report_age_seconds{licence="a"}')
awk -v a="$age" 'BEGIN { exit !(a >= 0 && a < 6 + 2 + 2) }' || fail "a's result is ${age}s old: $metrics"
# The seats said are one of the runs that ended, never a run under way.
used=$(value 'seatwatch_feature_seats_used{licence="a",from="report",feature="CAD",version="1"}')
[ -n "$used" ] && [ "$used" -ge 1 ] && [ "$used" -le "$(wc -l <"$work/a.runs")" ] || fail "a's seats: $used"
# Over 13 s, a runs at most three times more: the interval, not the scrapes.
runs=$(wc -l <"$work/a.runs")
for _ in $(seq 26); do scrape; sleep 0.5; done
more=$(($(wc -l <"$work/a.runs") - runs))
[ "$more" -ge 1 ] && [ "$more" -le 3 ] || fail "a ran $more times in 13 s at an interval of 6 s"
# Each run's seats are served once it ends, not the series written for an
# earlier one.
sleep 2.5
scrape
later=$(value 'seatwatch_feature_seats_used{licence="a",from="report",feature="CAD",version="1"}')
[ "$later" -gt "$used" ] || fail "a's seats still $later after $more more runs (first $used)"
# A reload keeps what they last said.
[ "$(curl -s -X POST "http://$address/-/reload")" = "configuration reloaded" ] || fail "reload"
scrape
[ "$(value 'seatwatch_licence_up{licence="a"}')" = 1 ] || fail "the reload lost a's result: $metrics"
# The page gives the result as of its time, and the plugin's /check takes
# it whatever its age, starting no run either.
page=$(curl -fsS "http://$address/")
grep -Eq '<p class="checked">as of [0-9]{2}:[0-9]{2}:[0-9]{2} \([0-9]+ s ago\): queried every 6 s in the background</p>' <<<"$page" ||
  fail "the page does not say as of when: $page"
runs=$(wc -l <"$work/a.runs")
check=$(curl -fsS "http://$address/check?licence=a&max_age=0")
python3 -c 'import json, sys; c = json.loads(sys.argv[1]); sys.exit(not (c["age_seconds"] > 0 and c["servers"][0]["up"]))' "$check" ||
  fail "/check of a: $check"
[ "$(wc -l <"$work/a.runs")" -le $((runs + 1)) ] || fail "/check started a run"
echo "exporter_interval_test: scrapes and /check served background results at once, with their age, the runs spread and kept; the page gives them as of their time"
