#!/usr/bin/env bash
# Report rules end to end: the README's workflow (a report saved with
# seatwatch, a format tried on it offline, the rules file checked), the
# shipped formats on live stand-ins in three layouts and a changed one,
# seats that change between queries, and the exporter keeping its rules
# through a failed reload. promtool checks every exposition.
# Usage: report_rules_test.sh SEATWATCH SEATWATCH_METRICS EXPORTER STANDIN CHECK_SEATWATCH
set -euo pipefail
seatwatch=$(realpath "$1")
metrics=$(realpath "$2")
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$3" "$4"
plugin=$(realpath "$5")
fail() { echo "report_rules_test: $*" >&2; exit 1; }
rules=$here/examples/rules.yml
# Dates are read in the machine's time zone: fixed here, without tzdata.
export TZ=CET-1CEST,M3.5.0,M10.5.0/3

# expect_lines WHAT TEXT LINE...: TEXT holds each LINE whole.
expect_lines() {
  local what=$1 text=$2
  shift 2
  for want in "$@"; do
    grep -qxF -- "$want" <<<"$text" || fail "$what lacks: $want"$'\n'"$text"
  done
}
promlint() {
  local lint
  lint=$(promtool check metrics <<<"$1" 2>&1) || fail "promtool check metrics ($2): $lint"
  [ -z "$lint" ] || fail "promtool check metrics ($2): $lint"
}

# The rules file checked.
out=$("$metrics" --rules "$rules" --check)
[ "$out" = "$rules: 7 formats
  csv: 1 rule
  keyvalue: 2 rules
  ledger: 10 rules, for a log
  maxfree: 1 rule
  pools: 2 rules
  records: 5 rules, for a log
  standin: 4 rules" ] || fail "--check said: $out"
printf 'formats:\n  a:\n    rules:\n      - name: r\n        pattern: "(?P<seats>\\\\d+)"\n' >"$work/bad.yml"
status=0
out=$("$metrics" --rules "$work/bad.yml" --check 2>&1) || status=$?
[ "$status" = 1 ] && [ "$out" = "seatwatch-metrics: $work/bad.yml:5: formats.a.rules.r.pattern: group 'seats' is not one of feature, version, issued, used, queued, reserved, denied, free, expires, user, host, since, held, group" ] ||
  fail "--check of a bad file: status $status, said: $out"
printf 'formats: {}\n' >"$work/none.yml"
out=$("$metrics" --rules "$work/none.yml" --check 2>&1) ||
  fail "--check of a file with no formats failed: $out"
[ "$out" = "seatwatch-metrics: warning: $work/none.yml holds no formats: no report can be read with it
$work/none.yml: 0 formats" ] || fail "--check of a file with no formats said: $out"
status=0
out=$("$metrics" --rules "$rules" --report-format nope "$here/examples/single.lic" 2>&1) || status=$?
[ "$status" = 2 ] && [ "$out" = "seatwatch-metrics: no format 'nope' in $rules (it has: csv, keyvalue, maxfree, pools, standin)" ] ||
  fail "an unknown format: status $status, said: $out"

# The README's workflow: save a report with seatwatch, try the format on it.
seats=$work/seats
start_server -n 0 -t 60 -u "$seats"; live=$port
sed "s/^PORT=27000;/PORT=$live;/" "$here/examples/single.lic" >"$work/site.lic"
"$seatwatch" "$work/site.lic" >"$work/saved.txt"
out=$("$metrics" --rules "$rules" --report-format standin --report "$work/saved.txt" "$work/site.lic")
promlint "$out" "--report"
l="licence=\"$work/saved.txt\""
expect_lines "--report" "$out" \
  "# features: MESH_TOOLKIT       12.4         5       5  2027-01-31" \
  "# holders:   MESH_TOOLKIT 12.4, 2 queued:" \
  "# licence: FEATURE=CAD_SOLVER VERSION=2026.1 SEATS=10 EXPIRES=2027-06-30;" \
  "# users matched 25 lines" \
  "seatwatch_feature_seats_used{$l,from=\"report\",feature=\"MESH_TOOLKIT\",version=\"12.4\"} 5" \
  "seatwatch_feature_seats_queued{$l,from=\"report\",feature=\"MESH_TOOLKIT\",version=\"12.4\"} 2" \
  "seatwatch_feature_expiry_timestamp_seconds{$l,from=\"licence\",feature=\"MESH_TOOLKIT\",version=\"12.4\"} 1801436400" \
  "seatwatch_feature_user_seats{$l,feature=\"CAD_SOLVER\",version=\"2026.1\",user=\"user018\",host=\"ws-118\"} 1" \
  "seatwatch_report_parsed{$l} 1"
# As JSON, standard output parses; the account of the lines, with what was
# not read by line and rule, is on standard error.
printf 'FEATURE MAX FREE USED EXPIRES\nSOLVER 10 3 - 2027-06-30\nMESH 1234567890123456 1 - 2027-06-31\n' \
  >"$work/maxfree.txt"
"$metrics" --rules "$rules" --report-format maxfree --report "$work/maxfree.txt" -f json \
  >"$work/maxfree.json" 2>"$work/maxfree.err"
python3 -c 'import json, sys
(licence,) = json.load(open(sys.argv[1]))["licences"]
solver = licence["report"]["features"][0]
assert (solver["feature"], solver["issued"], solver["free"], solver["used"]) == ("SOLVER", 10, 3, 7), solver' \
  "$work/maxfree.json" || fail "--report -f json: $(cat "$work/maxfree.json")"
expect_lines "--report's account" "$(cat "$work/maxfree.err")" \
  "# row matched 2 lines" \
  "# not read: report line 3, rule row: issued '1234567890123456' is not a number of at most 15 digits, nor a word in values" \
  "# not read: report line 3, rule row: expires '2027-06-31' does not read as '%Y-%m-%d', nor is it a word in values"

# An export with the totals on every holder's row: counted once, each
# holder with their own seats.
printf 'SOLVER,2026.1,120,87,2,ann,ws-014,12\nSOLVER,2026.1,120,87,2,bob,ws-020,30\nMESH,12.4,5,0,0,,,0\n' \
  >"$work/export.csv"
out=$("$metrics" --rules "$rules" --report-format csv --report "$work/export.csv")
promlint "$out" "the csv format"
l="licence=\"$work/export.csv\""
expect_lines "the csv format" "$out" \
  "seatwatch_feature_seats_issued{$l,from=\"report\",feature=\"SOLVER\",version=\"2026.1\"} 120" \
  "seatwatch_feature_seats_used{$l,from=\"report\",feature=\"SOLVER\",version=\"2026.1\"} 87" \
  "seatwatch_feature_seats_issued{$l,from=\"report\",feature=\"MESH\",version=\"12.4\"} 5" \
  "seatwatch_feature_user_seats{$l,feature=\"SOLVER\",version=\"2026.1\",user=\"bob\",host=\"ws-020\"} 30" \
  "seatwatch_report_values_unparsed{$l} 0"

# A feature from two pools, one permanent: each pool's seats apart, the
# expiry the first end, and no last end (some seats never end).
printf 'SERVER=127.0.0.1;\nPORT=1;\nFEATURE=SOLVER VERSION=1 SEATS=12 EXPIRES=permanent;\nFEATURE=SOLVER VERSION=1 SEATS=3 EXPIRES=2027-03-01;\nFEATURE=MESH VERSION=2 SEATS=4 EXPIRES=2027-03-01;\n' \
  >"$work/pools-of-one.lic"
out=$("$metrics" -t 1 --rules "$rules" --report-format standin "$work/pools-of-one.lic")
promlint "$out" "pools of one feature"
l="licence=\"$work/pools-of-one.lic\",from=\"licence\""
expect_lines "pools of one feature" "$(grep '^seatwatch_feature' <<<"$out")" \
  "seatwatch_feature_seats_issued{$l,feature=\"SOLVER\",version=\"1\"} 15" \
  "seatwatch_feature_seats_issued{$l,feature=\"MESH\",version=\"2\"} 4" \
  "seatwatch_feature_expiry_timestamp_seconds{$l,feature=\"SOLVER\",version=\"1\"} 1803942000" \
  "seatwatch_feature_expiry_timestamp_seconds{$l,feature=\"MESH\",version=\"2\"} 1803942000" \
  "seatwatch_feature_last_expiry_timestamp_seconds{$l,feature=\"MESH\",version=\"2\"} 1803942000" \
  "seatwatch_feature_seats_ending{$l,feature=\"SOLVER\",version=\"1\",ends=\"2027-03-01\"} 3" \
  "seatwatch_feature_seats_ending{$l,feature=\"SOLVER\",version=\"1\",ends=\"never\"} 12" \
  "seatwatch_feature_seats_ending_timestamp_seconds{$l,feature=\"SOLVER\",version=\"1\",ends=\"2027-03-01\"} 1803942000"
[ "$(grep -c '^seatwatch_feature_\(last_expiry\|seats_ending\)' <<<"$out")" = 4 ] ||
  fail "pools of one feature: a last end or a pool too many"$'\n'"$out"

# Reservations for a group, a host and a user: a series each, and the
# feature's reserved their sum.
cat >"$work/reserve.yml" <<'EOF'
formats:
  reserve:
    rules:
      - {name: f, header: true, pattern: '^(?P<feature>[A-Z]+) \((?P<issued>\d+) seats\)$'}
      - {name: r, pattern: '^  (?P<reserved>\d+) held back for (?:team (?P<group>\S+)|machine (?P<host>\S+)|(?P<user>\S+))$'}
EOF
printf 'SOLVER (20 seats)\n  6 held back for team design\n  1 held back for machine ws-lab3\n  2 held back for kim\n' \
  >"$work/reserve.txt"
out=$("$metrics" --rules "$work/reserve.yml" --report-format reserve --report "$work/reserve.txt")
promlint "$out" reservations
l="licence=\"$work/reserve.txt\""
expect_lines "reservations" "$(grep '^seatwatch_feature' <<<"$out")" \
  "seatwatch_feature_seats_issued{$l,from=\"report\",feature=\"SOLVER\"} 20" \
  "seatwatch_feature_seats_reserved{$l,from=\"report\",feature=\"SOLVER\"} 9" \
  "seatwatch_feature_seats_reserved_for{$l,feature=\"SOLVER\",group=\"design\"} 6" \
  "seatwatch_feature_seats_reserved_for{$l,feature=\"SOLVER\",host=\"ws-lab3\"} 1" \
  "seatwatch_feature_seats_reserved_for{$l,feature=\"SOLVER\",user=\"kim\"} 2"

# Live, the seats changed between two runs; the JSON says the same.
l="licence=\"$work/site.lic\""
out=$("$metrics" --rules "$rules" --report-format standin "$work/site.lic")
promlint "$out" "live"
expect_lines "the first run" "$out" \
  "seatwatch_feature_seats_used{$l,from=\"report\",feature=\"CAD_SOLVER\",version=\"2026.1\"} 3" \
  "seatwatch_report_source{$l,entry=\"SERVER\"} 1"
echo "CAD_SOLVER 10 4" >"$seats"
out=$("$metrics" --rules "$rules" --report-format standin "$work/site.lic")
expect_lines "the second run" "$out" \
  "seatwatch_feature_seats_used{$l,from=\"report\",feature=\"CAD_SOLVER\",version=\"2026.1\"} 10" \
  "seatwatch_feature_seats_queued{$l,from=\"report\",feature=\"CAD_SOLVER\",version=\"2026.1\"} 4" \
  "seatwatch_report_rule_matches{$l,rule=\"users\"} 32"
# check_seatwatch lists the features, through its helper with the rules
# (its verdicts, which depend on today's date, are the plugin tests').
out=$("$plugin" --rules="$rules" --report-format=standin -F "$work/site.lic") || true
for want in "CAD_SOLVER 2026.1: 10 of 10 seats in use, 4 queued, expire[ds].* \(2027-06-30\)" \
  "MESH_TOOLKIT 12.4 \(licence file\): 5 seats, expire[ds].* \(2027-01-31\)"; do
  grep -qxE -- "$want" <<<"$out" || fail "check_seatwatch lacks: $want"$'\n'"$out"
done
mkdir "$work/alone"
cp "$plugin" "$work/alone/"
status=0
out=$("$work/alone/check_seatwatch" --report-format=standin -F "$work/site.lic") || status=$?
[ "$status $out" = "3 SEATWATCH UNKNOWN - cannot run check_seatwatch-rules for --report-format: No such file or directory" ] ||
  fail "check_seatwatch without its helper: $status $out"
json=$("$metrics" -f json --rules "$rules" --report-format standin "$work/site.lic")
python3 - "$json" <<'PY' || fail "the JSON: $json"
import json, sys
report = json.loads(sys.argv[1])["licences"][0]["report"]
solver = [f for f in report["features"] if f["feature"] == "CAD_SOLVER" and f["from"] == "report"][0]
assert (solver["issued"], solver["used"], solver["queued"], solver["reserved"]) == (10, 10, 4, None), solver
assert report["parsed"] is True and report["source"] == "SERVER", report
PY

# The other two layouts, and the stand-in's with its columns moved: that
# one is not recognised, and gives no numbers at all.
cat >"$work/pools.txt" <<'EOF'
== Pool status ==
[CAD_SOLVER] release 2026.1: 10 seats, 3 taken, 1 waiting, valid until 30-jun-2027
   alice@ws-014 since 08:02
[VIEWER] release 3: unlimited seats, 12 taken, 0 waiting, valid until permanent
EOF
cat >"$work/keyvalue.txt" <<'EOF'
feature=CAD_SOLVER version=2026.1 issued=10 used=3 queued=0 reserved=2 denied=5 expiry=1814392800
feature=VIEWER issued=uncounted used=7 expiry=never
EOF
cat >"$work/changed.txt" <<'EOF'
Feature            Seats  In use  Version  Expires
CAD_SOLVER            10       3  2026.1   2027-06-30
EOF
for layout in pools keyvalue changed; do
  start_server -n 0 -t 60 -f "$work/$layout.txt"
  printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/$layout.lic"
done
l() { echo "licence=\"$work/$1.lic\""; }
out=$("$metrics" --rules "$rules" --report-format pools "$work/pools.lic")
promlint "$out" pools
expect_lines "pools" "$(grep '^seatwatch_feature' <<<"$out")" \
  "seatwatch_feature_seats_issued{$(l pools),from=\"report\",feature=\"CAD_SOLVER\",version=\"2026.1\"} 10" \
  "seatwatch_feature_seats_used{$(l pools),from=\"report\",feature=\"CAD_SOLVER\",version=\"2026.1\"} 3" \
  "seatwatch_feature_seats_used{$(l pools),from=\"report\",feature=\"VIEWER\",version=\"3\"} 12" \
  "seatwatch_feature_seats_queued{$(l pools),from=\"report\",feature=\"CAD_SOLVER\",version=\"2026.1\"} 1" \
  "seatwatch_feature_expiry_timestamp_seconds{$(l pools),from=\"report\",feature=\"CAD_SOLVER\",version=\"2026.1\"} 1814392800" \
  "seatwatch_feature_user_seats{$(l pools),feature=\"CAD_SOLVER\",version=\"2026.1\",user=\"alice\",host=\"ws-014\"} 1"
# Unlimited and permanent are no value: no issued seats, no expiry.
if grep -E 'feature_(seats_issued|expiry).*VIEWER' <<<"$out"; then fail "VIEWER has a limit"; fi
out=$("$metrics" --rules "$rules" --report-format keyvalue "$work/keyvalue.lic")
promlint "$out" keyvalue
expect_lines "keyvalue" "$out" \
  "seatwatch_feature_seats_reserved{$(l keyvalue),from=\"report\",feature=\"CAD_SOLVER\",version=\"2026.1\"} 2" \
  "seatwatch_feature_seats_denied{$(l keyvalue),from=\"report\",feature=\"CAD_SOLVER\",version=\"2026.1\"} 5" \
  "seatwatch_feature_seats_used{$(l keyvalue),from=\"report\",feature=\"VIEWER\"} 7" \
  "seatwatch_report_parsed{$(l keyvalue)} 1"
out=$("$metrics" --rules "$rules" --report-format standin "$work/changed.lic")
promlint "$out" changed
expect_lines "the changed layout" "$out" \
  "seatwatch_report_parsed{$(l changed)} 0" "seatwatch_report_rule_matches{$(l changed),rule=\"features\"} 0"
if grep '^seatwatch_feature' <<<"$out"; then fail "numbers read from a layout not recognised"; fi

# The exporter: a format per licence, rules from --rules.file; a reload
# with broken rules keeps the running ones.
cp "$rules" "$work/rules.yml"
printf 'licences:\n  site:\n    path: site.lic\n    format: standin\n' >"$work/exporter.yml"
start_exporter --config.file="$work/exporter.yml" --rules.file="$work/rules.yml" \
  --web.listen-address=127.0.0.1:0
scrape() { curl -sS --max-time 10 "http://$address/$1"; }
out=$(scrape "probe?target=site")
promlint "$out" "the exporter"
expect_lines "the exporter" "$out" \
  "seatwatch_feature_seats_used{licence=\"site\",from=\"report\",feature=\"CAD_SOLVER\",version=\"2026.1\"} 10" \
  "seatwatch_report_parsed{licence=\"site\"} 1"
cp "$work/bad.yml" "$work/rules.yml"
[ "$(curl -sS -o /dev/null -w '%{http_code}' -X POST "http://$address/-/reload")" = 500 ] ||
  fail "a reload with broken rules did not fail"
grep -qF "$work/exporter.yml:4: licences.site.format: $work/rules.yml:5: formats.a.rules.r.pattern: group 'seats'" \
  "$work/exporter.log" || fail "the failed reload is not logged: $(cat "$work/exporter.log")"
out=$(scrape metrics)
expect_lines "the exporter after a failed reload" "$out" \
  "seatwatch_exporter_config_last_reload_successful 0" \
  "seatwatch_report_parsed{licence=\"site\"} 1"
sed 's/^  standin:$/  table:/' "$rules" >"$work/rules.yml"
sed -i 's/format: standin/format: table/' "$work/exporter.yml"
kill -HUP "$exporter_pid"
waits_for "$work/exporter.log" 'msg="configuration reloaded"' || fail "no reload: $(cat "$work/exporter.log")"
expect_lines "the exporter after a reload" "$(scrape metrics)" \
  "seatwatch_exporter_config_last_reload_successful 1" "seatwatch_report_parsed{licence=\"site\"} 1"

# A pattern that costs seconds on a large report: reading it stops at the
# deadline and says so, in the plugin and in the exporter, where another
# licence's probe and the health check answer meanwhile.
python3 -c '
import random
random.seed(1)
lines, size = [], 0
while size < 4 << 20:
    lines.append(" ".join("".join(random.choice("abcdefgh ") for _ in range(8)) for _ in range(12)))
    size += len(lines[-1]) + 1
print("\n".join(lines))' >"$work/slow.txt"
start_server -n 0 -t 60 -f "$work/slow.txt"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/slow.lic"
# Four rules that never match, whose set thrashes the DFA's cache: some 4 s
# for the whole report on an idle machine, where one such rule took 1.0 to
# 1.8 s and was sometimes read whole within the 1.25 s given.
{
  cat "$rules"
  printf '  slow:\n    rules:\n'
  for n in 40 41 43 47; do
    printf '      - {name: f%s, pattern: %s}\n' "$n" "'(?:.*\s)?(?P<feature>\w+)\s.{$n}(?P<used>\d+)'"
  done
} >"$work/slow.yml"
start=$(date +%s%N)
status=0
out=$("$plugin" -t 1 --rules="$work/slow.yml" --report-format=slow "$work/slow.lic") || status=$?
ms=$((($(date +%s%N) - start) / 1000000))
[ "$status" = 3 ] && [[ "$out" == "SEATWATCH UNKNOWN - report rules took longer than 1 s, 1 of 1 server up |"* ]] ||
  fail "the plugin on a slow reading: status $status, said: $out"
# Within -t and the second the plugin gives its helper, and the margin a
# loaded machine needs.
[ "$ms" -lt 2500 ] || fail "the plugin on a slow reading took $ms ms under -t 1"
printf 'licences:\n  slow:\n    path: slow.lic\n    format: slow\n  site:\n    path: site.lic\n    format: standin\n' \
  >"$work/slow-exporter.yml"
EXPORTER_LOG=$work/slow.log start_exporter --config.file="$work/slow-exporter.yml" --rules.file="$work/slow.yml" \
  --web.listen-address=127.0.0.1:0
slow_url=http://$address
# A scrape of 1.5 s leaves the reading 1.25 s (less the 0.5 s offset, plus
# the grace).
curl -sS -m 10 -H 'X-Prometheus-Scrape-Timeout-Seconds: 1.5' -o "$work/slow.out" -w '%{time_total}' \
  "$slow_url/probe?target=slow" >"$work/slow.time" &
slow_pid=$!
pids+=($slow_pid)
sleep 0.3
for path in -/healthy "probe?target=site"; do
  took=$(curl -sS -m 10 -o /dev/null -w '%{time_total}' "$slow_url/$path")
  awk -v t="$took" 'BEGIN { exit !(t < 0.5) }' || fail "/$path took $took s while a report was read"
done
kill -0 "$slow_pid" 2>/dev/null || fail "the slow reading ended before the others were asked: $(cat "$work/slow.time")"
wait "$slow_pid"
expect_lines "the slow reading" "$(cat "$work/slow.out")" "seatwatch_report_cut_short{licence=\"slow\"} 1"
awk -v t="$(cat "$work/slow.time")" 'BEGIN { exit !(t < 1.5) }' ||
  fail "the slow reading's scrape took $(cat "$work/slow.time") s of its 1.5"
grep -qF 'msg="report rules took longer than the scrape'"'"'s time; the reading is partial" licence="slow"' \
  "$work/slow.log" || fail "the slow reading is not logged: $(cat "$work/slow.log")"
# A partial reading is never served again: the same report, given the
# time, reads whole.
curl -sS -m 70 -H 'X-Prometheus-Scrape-Timeout-Seconds: 60' -o "$work/slow.out" "$slow_url/probe?target=slow"
expect_lines "the slow report read again with time" "$(cat "$work/slow.out")" \
  "seatwatch_report_cut_short{licence=\"slow\"} 0"

# A page of 100,000 features, loaded by four people at once, costs each
# of them seconds to draw; another licence's query does not wait for it.
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "F%06d 1.0 10 %d 2027-06-30\n", i, i % 11 }' >"$work/big.txt"
start_server -n 0 -t 60 -f "$work/big.txt"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/big.lic"
{ cat "$rules"; printf '  big:\n    max_series: 100000\n    rules:\n      - {name: f, pattern: %s}\n' \
  "'^(?P<feature>F\d+) (?P<version>\S+) (?P<issued>\d+) (?P<used>\d+) (?P<expires>\S+)$'"; } >"$work/big.yml"
printf 'licences:\n  big:\n    path: big.lic\n    format: big\n  site:\n    path: site.lic\n    format: standin\n' \
  >"$work/big-exporter.yml"
EXPORTER_LOG=$work/big.log start_exporter --config.file="$work/big-exporter.yml" --rules.file="$work/big.yml" \
  --web.listen-address=127.0.0.1:0
big_url=http://$address
curl -sS -m 60 -o "$work/big.plain" "$big_url/probe?target=big"
# An answer this large is gzipped off the main thread: the same series,
# whole, timings aside.
headers=$(curl -sS -m 60 -o "$work/big.gz" -D - -H 'Accept-Encoding: gzip' "$big_url/probe?target=big")
grep -qi '^Content-Encoding: gzip' <<<"$headers" || fail "the big answer is not gzipped: $headers"
[ "$(gzip -dc <"$work/big.gz" | grep -v '_seconds')" = "$(grep -v '_seconds' "$work/big.plain")" ] ||
  fail "the gzipped big answer is not the plain one"
page_pids=()
for i in 1 2 3 4; do
  curl -sS -m 120 -o "$work/page$i.html" "$big_url/" &
  page_pids+=($!)
done
pids+=("${page_pids[@]}")
sleep 0.2
took=$(curl -sS -m 10 -o /dev/null -w '%{time_total}' "$big_url/probe?target=site")
awk -v t="$took" 'BEGIN { exit !(t < 0.5) }' || fail "another licence's query took $took s while pages were drawn"
still=0
for p in "${page_pids[@]}"; do kill -0 "$p" 2>/dev/null && still=$((still + 1)); done
[ "$still" -gt 0 ] || fail "every page was drawn before the query was asked: nothing was shown"
for p in "${page_pids[@]}"; do wait "$p"; done
grep -qF 'data-feature="F099999">' "$work/page4.html" || fail "the big page lacks its last feature"

echo "report_rules_test: the workflow, four layouts, changing seats and the exporter's reloads give what the rules say"
