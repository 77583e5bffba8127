#!/usr/bin/env bash
# seatwatch-metrics --log on a month of each example log layout, written by
# tests/log_data.py with what happened in it, the older half rotated and
# gzipped: every counter, per-user denial, seat held, histogram bucket and
# session must be the generator's, and the exposition must pass promtool;
# backfilled as time series into Prometheus and VictoriaMetrics, the
# counters at any time must be the generator's by then, and seatwatch-usage's
# refusals, sessions and peak demand from either store the generator's for
# a period within the month (the page too, in Chromium).
# Then what it says of lines no rule reads and times that do not read, a
# long log's every session listed in little memory, and the files it
# refuses (a FIFO, without waiting on it; a .gz that is not, or is cut
# short).
# Usage: log_reading_test.sh SEATWATCH_METRICS SEATWATCH_USAGE
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
metrics=$(realpath "$1")
usage=$(realpath "$2")
fail() { echo "log_reading_test: $*" >&2; exit 1; }
rules=$here/examples/rules.yml

# From 10 December 2025, so that the year-less layout crosses into 2026
# (and ends before the stores' present, which they take samples up to).
start=1765324800
for layout in ledger records; do
  python3 "$here/tests/log_data.py" "$layout" $start 30 "$work"
  "$metrics" --rules "$rules" --log-format "$layout" --licence site -f json \
    --log "$work/$layout.log.1.gz" --log "$work/$layout.log" >"$work/$layout.json" 2>"$work/$layout.err" ||
    fail "$layout: exit status $?: $(cat "$work/$layout.err")"
  python3 - "$work/$layout.json" "$work/$layout.truth.json" <<'PY' || fail "$layout: the figures are not the log's"
import json, sys
got, truth = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
buckets = ["60", "300", "900", "3600", "14400", "28800", "86400", "604800"]
wrong = []
def same(what, a, b):
    if a != b:
        if isinstance(a, list) and isinstance(b, list):  # the first that differ
            a, b = [x for x in a if x not in b][:3], [x for x in b if x not in a][:3]
        wrong.append(("%s: %r, not %r" % (what, a, b))[:600])
same("lines", (got["lines"]["unparsed"], got["lines"]["cut"], got["events_untimed"], got["checkins_unmatched"]),
     (0, 0, 0, 0))
same("starts", got["server_starts"], truth["starts"])
features = {f["feature"]: f for f in got["features"]}
same("features", sorted(features), sorted(truth["features"]))
for name, t in truth["features"].items():
    f = features.get(name, {})
    for key in ("checkouts", "checkins", "denials", "user_denials", "seats_used"):
        same(name + " " + key, f.get(key), t[key])
    s = f.get("sessions", {})
    same(name + " sessions", (s.get("count"), s.get("seconds")), (t["sessions"], t["seconds"]))
    same(name + " buckets", [s.get("buckets", {}).get(b) for b in buckets], t["buckets"])
closed = sorted([s["feature"], s["user"], s["host"], s["seats"], s["start"], s["end"], s["ended_by"]]
                for s in got["sessions"])
same("sessions closed", closed, sorted(truth["closed"]))
same("sessions open", sorted([s["feature"], s["user"], s["host"], s["seats"], s["start"]] for s in got["open_sessions"]),
     sorted(truth["open"]))
assert len(truth["closed"]) > 500 and truth["starts"] == 1, "the generator made too little"
if wrong:
    sys.exit("\n".join(wrong[:10]))
PY
  "$metrics" --rules "$rules" --log-format "$layout" --log "$work/$layout.log.1.gz" --log "$work/$layout.log" \
    >"$work/$layout.prom" 2>/dev/null
  promtool check metrics <"$work/$layout.prom" >"$work/$layout.lint" 2>&1 ||
    fail "$layout: promtool: $(cat "$work/$layout.lint")"
  grep -qx "seatwatch_log_server_starts_total{licence=\"$layout.log.1.gz\"} 1" "$work/$layout.prom" ||
    fail "$layout: the licence label is not the first file's name"
done

# Backfilled: each layout's time series made into blocks by promtool and
# read by a Prometheus, and imported into VictoriaMetrics; at midnight
# halfway through and at the end, every feature's checkouts, denials and
# sessions closed so far are the generator's.
mkdir "$work/blocks"
for layout in ledger records; do
  "$metrics" --rules "$rules" --log-format "$layout" --licence "$layout" -f openmetrics \
    --log "$work/$layout.log.1.gz" --log "$work/$layout.log" >"$work/$layout.om" 2>/dev/null
  [ "$(tail -n 1 "$work/$layout.om")" = "# EOF" ] || fail "$layout: the time series do not end in # EOF"
  promtool tsdb create-blocks-from openmetrics --max-block-duration=2400h "$work/$layout.om" "$work/blocks" \
    >"$work/backfill.log" 2>&1 ||
    fail "$layout: promtool could not backfill: $(tail -n 3 "$work/backfill.log")"
done
printf 'global: {}\n' >"$work/prometheus.yml"
start_prometheus "$work/prometheus.yml" "$work/blocks" --storage.tsdb.retention.time=100y
start_victoria
for layout in ledger records; do
  curl -fsS --data-binary @"$work/$layout.om" "$victoria/api/v1/import/prometheus"
done
curl -fsS "$victoria/internal/force_flush"
curl -fsS "$victoria/internal/resetRollupResultCache"
for store in "$prometheus" "$victoria"; do
  python3 - "$store" "$work" $start <<'PY' || fail "the backfill in $store is not the log's"
import json, sys, urllib.parse, urllib.request
store, work, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
def query(expr, at):
    url = store + "/api/v1/query?" + urllib.parse.urlencode({"query": expr, "time": at})
    result = json.load(urllib.request.urlopen(url))["data"]["result"]
    return {(r["metric"]["licence"], r["metric"]["feature"]): int(float(r["value"][1])) for r in result}
wrong = []
for layout in ("ledger", "records"):
    truth = json.load(open("%s/%s.truth.json" % (work, layout)))
    ends = [s[5] for s in truth["closed"]] + [s[4] for s in truth["open"]]
    for at in (start + 15 * 86400, max(ends) + 60):
        expected = {
            "seatwatch_feature_checkouts_total": [s[0] for s in truth["closed"] + truth["open"] if s[4] < at],
            "seatwatch_feature_denials_total": [d[0] for d in truth["denied"] if d[2] < at],
            "seatwatch_feature_session_duration_seconds_count": [s[0] for s in truth["closed"] if s[5] < at],
        }
        for name, features in expected.items():
            want = {(layout, f): features.count(f) for f in set(features)}
            got = {k: v for k, v in query("last_over_time(%s[60d])" % name, at).items() if k[0] == layout and v}
            if got != want:
                wrong.append("%s %s at %d: %s, not %s" % (layout, name, at, sorted(got.items())[:3], sorted(want.items())[:3]))
if wrong:
    sys.exit("\n".join(wrong))
PY
done

# What seatwatch-usage says of a period within the backfilled month, from
# each store: refusals per feature and user, by hour of the week, sessions'
# lengths and peak demand, as the generator's events give them. The period
# begins after the log does, so that where the counts stood then matters.
period=(--from=@$((start + 5 * 86400 + 9 * 3600)) --to=@$((start + 25 * 86400 + 12 * 3600)))
for store in "$prometheus" "$victoria"; do
  TZ=UTC "$usage" --prometheus.url="$store" "${period[@]}" -f json >"$work/usage.json" 2>"$work/usage.err" ||
    fail "seatwatch-usage on $store: $(cat "$work/usage.err")"
  for layout in ledger records; do
    python3 "$here/tests/log_usage_compare.py" "$work/usage.json" "$work/$layout.truth.json" $layout \
      $((start + 5 * 86400 + 9 * 3600)) $((start + 25 * 86400 + 12 * 3600)) >"$work/usage.diff" ||
      fail "seatwatch-usage from $store: the $layout log's figures differ: $(head -c 3000 "$work/usage.diff")"
  done
done
# The page, in Chromium: each feature's refusals shaded by hour of the
# week as the figures have them, and nothing fetched or refused.
TZ=UTC "$usage" --prometheus.url="$prometheus" "${period[@]}" -f html >"$work/usage.html"
headless_chromium --dump-dom "file://$work/usage.html" >"$work/dom.html" 2>"$work/console.log" ||
  fail "chromium: $(tail -5 "$work/console.log")"
! grep -i 'Content Security Policy' "$work/console.log" || fail "the page broke its policy"
python3 - "$work/dom.html" "$work/usage.json" <<'PY' || fail "the page's week is not the figures'"
import json, re, sys
dom, figures = open(sys.argv[1]).read(), json.load(open(sys.argv[2]))
grids = re.findall(r'<section class="licence [a-z]+"><h2><span class="name">([^<]*)</span>(.*?)</section>', dom, re.S)
assert len(grids) == 10, len(grids)
for f in figures["features"]:
    body = dict(grids)[f["licence"] + " / " + f["feature"]]
    cells = {}
    for day, row in re.findall(r'<tr><th>(Mon|Tue|Wed|Thu|Fri|Sat|Sun)</th>(.*?)</tr>', body):
        values = re.findall(r'<td(?: class="n[1-4]")?>([0-9]*)</td>', row)
        assert len(values) == 24, (f["feature"], day, row)
        cells[day.lower()] = [int(v) if v else 0 for v in values]
    want = {d: [int(n) for n in hours] for d, hours in f["turned_away_by_hour"].items()}
    if f["turned_away"]:
        assert cells == want, (f["feature"], cells, want)
        assert '<span class="verdict">' + f["verdict"] + "</span>" in body.replace("&amp;", "&"), f["verdict"]
    else:
        assert not cells, f["feature"]
PY

# The recording rules, backfilled by promtool from the same store over four
# days whose ends are quiet (no refusal or session end within 10 minutes,
# wherever promtool's 5 minutes fall): the log's counts read from them are
# those of the exported series.
read -r rfrom rto < <(python3 - "$work/ledger.truth.json" "$work/records.truth.json" $((start + 8 * 86400)) <<'PY'
import json, sys
times = []
for name in sys.argv[1:3]:
    truth = json.load(open(name))
    times += [s[5] for s in truth["closed"]] + [d[2] for d in truth["denied"]]
quiet = lambda at: all(abs(t - at) > 600 for t in times)
first = next(at for at in range(int(sys.argv[3]), int(sys.argv[3]) + 86400, 300) if quiet(at))
print(first, next(at for at in range(first + 4 * 86400, first + 5 * 86400, 300) if quiet(at)))
PY
)
sed '/- name: seatwatch-usage-1h/,$d' "$here/docs/seatwatch.recording.yml" >"$work/recording-5m.yml"
TZ=UTC "$usage" --prometheus.url="$prometheus" --from=@$rfrom --to=@$rto -f json >"$work/raw.json" 2>/dev/null
promtool tsdb create-blocks-from rules --quiet --start=$rfrom --end=$rto --url="$prometheus" \
  --output-dir="$work/recorded" "$work/recording-5m.yml" >"$work/rules.log" 2>&1 ||
  fail "promtool could not backfill the rules: $(tail -3 "$work/rules.log")"
kill "$prometheus_pid"
wait "$prometheus_pid" || true
mv "$work"/recorded/* "$work/blocks/"
start_prometheus "$work/prometheus.yml" "$work/blocks" --storage.tsdb.retention.time=100y
TZ=UTC "$usage" --prometheus.url="$prometheus" --from=@$rfrom --to=@$rto -f json >"$work/recorded.json" 2>/dev/null
python3 - "$work/raw.json" "$work/recorded.json" <<'PY' || fail "the log's figures from the recording rules differ"
import json, sys
raw, recorded = (json.load(open(name)) for name in sys.argv[1:3])
assert recorded["source"] == "recording rules", recorded["source"]
def counts(doc):
    return {(f["licence"], f["feature"]): (f["turned_away"], sorted((u["user"], u["times"]) for u in f["users_turned_away"]),
                                           f["sessions"]) for f in doc["features"]}
assert sum(f["turned_away"] for f in raw["features"]) > 10, "too few refusals to tell"
want, got = counts(raw), counts(recorded)
assert got == want, [(k, got.get(k), v) for k, v in want.items() if got.get(k) != v][:3]
PY

# What it says of a log: each rule's lines, each line no rule read and each
# time that did not read, by file and line.
printf '== day 2026-03-02 ==\n[09:00:00] take CAD by a on h\n' >"$work/old.log"
printf '[09:10:00] return CAD by a on h\nnonsense\n[25:00:00] take CAD by b on h\n' >"$work/new.log"
"$metrics" --rules "$rules" --log-format ledger --log "$work/old.log" --log "$work/new.log" >"$work/out" 2>"$work/err"
[ "$(cat "$work/err")" = "seatwatch-metrics: 5 lines: 4 read, 1 read by no rule, 0 cut at 64 KiB; 1 events not timed, 0 check-ins with no checkout
seatwatch-metrics: rule day took 1 line
seatwatch-metrics: rule take took 2 lines
seatwatch-metrics: rule take-more took 0 lines
seatwatch-metrics: rule give took 1 line
seatwatch-metrics: rule refuse took 0 lines
seatwatch-metrics: rule because took 0 lines
seatwatch-metrics: rule hold took 0 lines
seatwatch-metrics: rule unhold took 0 lines
seatwatch-metrics: rule up took 0 lines
seatwatch-metrics: rule down took 0 lines
seatwatch-metrics: $work/new.log:2: read by no rule: nonsense
seatwatch-metrics: $work/new.log:3: rule 'take': time '25:00:00' does not read as '%H:%M:%S'" ] ||
  fail "the account of the lines: $(cat "$work/err")"
grep -qx 'seatwatch_feature_session_duration_seconds_bucket{licence="old.log",feature="CAD",le="900"} 1' "$work/out" ||
  fail "the session across the two files: $(cat "$work/out")"

# Every session of a long log listed in JSON, none held in memory: 200000
# of them, where held they took some 250 MB.
python3 - "$work/long.log" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    out.write("== day 2026-03-02 ==\n")
    for i in range(200000):
        t = i * 86399 // 200000
        stamp = "[%02d:%02d:%02d]" % (t // 3600, t // 60 % 60, t % 60)
        out.write("%s take F%d by u%d on h%d\n%s return F%d by u%d on h%d\n" % ((stamp, i % 5, i % 50, i % 50) * 2))
PY
/usr/bin/time -f %M -o "$work/rss" "$metrics" --rules "$rules" --log-format ledger -f json --log "$work/long.log" \
  >"$work/long.json" 2>/dev/null || fail "the long log: exit status $?"
python3 -c 'import json, sys; sys.exit(len(json.load(open(sys.argv[1]))["sessions"]) != 200000)' "$work/long.json" ||
  fail "the long log's sessions are not all listed"
# AddressSanitizer's allocator keeps what was freed, in quarantine.
if ! grep -qa __asan_init "$metrics"; then
  [ "$(tail -1 "$work/rss")" -lt 50000 ] || fail "the long log's sessions took $(tail -1 "$work/rss") KiB"
fi

# Files it refuses, naming them: a FIFO (never opened to wait on), a .gz
# that is not gzip data, one cut short, a report's format, and no such file.
mkfifo "$work/fifo"
printf 'plain\n' >"$work/plain.gz"
gzip -c "$work/ledger.log" >"$work/whole.gz"
head -c $(($(stat -c %s "$work/whole.gz") / 2)) "$work/whole.gz" >"$work/cut.gz"
for case in "fifo:$work/fifo: not a regular file" "plain.gz:$work/plain.gz: not gzip data" \
  "cut.gz:$work/cut.gz: gzip data cut short" "missing:$work/missing: No such file or directory"; do
  file=${case%%:*} want=${case#*:}
  status=0
  out=$(timeout 5 "$metrics" --rules "$rules" --log-format ledger --log "$work/$file" 2>&1) || status=$?
  [ "$status $out" = "2 seatwatch-metrics: $want" ] || fail "$file: $status $out"
done
status=0
out=$("$metrics" --rules "$rules" --log-format standin --log "$work/old.log" 2>&1) || status=$?
[ "$status $out" = "2 seatwatch-metrics: format 'standin' in $rules reads a report, not a log" ] ||
  fail "a report's format: $status $out"
echo "log_reading_test: a month of each layout read as the generator wrote it, its exposition valid, its lines accounted for, a long log's sessions listed, bad files refused"
