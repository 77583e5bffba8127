#!/usr/bin/env bash
# seatwatch-usage against the stores it is for: 90 days of series with known
# figures (tests/usage_data.py) backfilled into Prometheus and imported into
# VictoriaMetrics, every figure compared with the data's own; the recording
# rules backfilled by promtool from the same data and read instead; the
# text, CSV and HTML outputs (the page in headless Chromium: no request, no
# broken rule of its Content-Security-Policy, a screenshot copied to
# $SCREENSHOTS when it is set); and stores that refuse, fail, stall, flood,
# want credentials or speak TLS.
# Usage: usage_test.sh SEATWATCH_USAGE
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
usage=$(realpath "$1")
fail() { echo "usage_test: $*" >&2; exit 1; }
export TZ=UTC

# 2026-01-01 for 90 days; the part the recording rules are backfilled for,
# 2026-03-22 and 2026-03-23, has a day of scrapes every minute, a day's
# hours at full with a queue and the denials that come with them.
start=1767225600 part_from=1774137600 part_to=1774310400
wide_from=$((part_from - 86400))
python3 "$here/tests/usage_data.py" $start 90 "$work" $part_from $part_to $wide_from $part_to
period=(--from=2026-01-01 --to=2026-04-01T00:00Z)
part=(--from=@$part_from --to=2026-03-24T00:00:00+00:00)

# Prometheus, with the series written as blocks of its own.
mkdir "$work/prometheus"
promtool tsdb create-blocks-from openmetrics --max-block-duration=2400h "$work/data.om" "$work/prometheus" >/dev/null
printf 'global: {}\n' >"$work/prometheus.yml"
start_prometheus "$work/prometheus.yml" "$work/prometheus" --storage.tsdb.retention.time=100y

# VictoriaMetrics, the series imported by its API; its answers cached before
# the import are dropped.
start_victoria
curl -fsS --data-binary @"$work/data.prom" "$victoria/api/v1/import/prometheus"
curl -fsS "$victoria/internal/force_flush"
curl -fsS "$victoria/internal/resetRollupResultCache"

# Every figure, from each store.
for store in "$prometheus" "$victoria"; do
  "$usage" --prometheus.url="$store" "${period[@]}" -f json >"$work/got.json"
  python3 "$here/tests/usage_compare.py" "$work/got.json" "$work/expected.json" ||
    fail "figures from $store differ from the data's"
  grep -q '"source": "exported series"' "$work/got.json" || fail "$store: not read from the exported series"
done

# A period that starts a month before the store's first values: said, on
# standard error and in the table's heading.
"$usage" --prometheus.url="$prometheus" --from=2025-12-01 --to=2026-01-16 >"$work/short.txt" 2>"$work/short.err"
short="the store has values from 2026-01-01 00:00 to 2026-01-16 00:00 (15 days) of the 46 days asked for"
[ "$(cat "$work/short.err")" = "seatwatch-usage: warning: $short" ] || fail "short history: $(cat "$work/short.err")"
[ "$(sed -n 2p "$work/short.txt")" = "Short of the period: $short." ] || fail "short history: $(cat "$work/short.txt")"

# The text and the CSV say the same as the JSON.
"$usage" --prometheus.url="$prometheus" "${period[@]}" >"$work/usage.txt"
"$usage" --prometheus.url="$prometheus" "${period[@]}" -f csv >"$work/usage.csv"
want="Seat use from 2026-01-01 00:00 to 2026-04-01 00:00 (90 days), read from the exported series (no recording rules in the period) at $prometheus; working hours 08-18, Monday to Friday."
[ "$(sed -n 1p "$work/usage.txt")" = "$want" ] || fail "text heading: $(sed -n 1p "$work/usage.txt")"
python3 - "$work" <<'PY' || fail "text or CSV differ from the JSON"
import csv, json, sys
work = sys.argv[1]
features = json.load(open(work + "/got.json"))["features"]
rows = list(csv.DictReader(open(work + "/usage.csv", newline="")))
text = open(work + "/usage.txt").read().splitlines()
assert len(rows) == len(features) == len(text) - 2, (len(rows), len(features), len(text))
for f, row, line in zip(features, rows, text[2:]):
    for name in ("issued_latest", "issued_most", "peak", "p95", "denials"):
        want = "" if f[name] is None else "%g" % f[name]
        assert row[name] == want, (name, row[name], want)
    assert row["mean"] == "%.1f" % f["mean"], row
    assert row["working_mean"] == "%.1f" % f["working_mean"], row
    assert row["hours_exhausted"] == "%.1f" % f["hours_exhausted"], row
    assert row["verdict"] == f["verdict"] and row["source"] == "exported series", row
    assert row["top_holders"] == " ".join("%s:%.1f" % (h["user"], h["seat_hours"]) for h in f["top_holders"])
    assert f["verdict"] in line and (f["site"] + "  ") in line + "  ", line
verdicts = {f["feature"]: f["verdict"] for f in features}
assert verdicts == {"VIEWER": "peak 2 of 4: 2 seats never used",
                    "DESIGNER": "all seats in use for 39 h: short of seats",
                    "SOLVER": "peak 11 of 20: 9 seats never used",
                    "MESH": "peak 5 of 8: 3 seats never used"}, verdicts
PY

# The page, in Chromium: nothing to fetch, no style refused.
"$usage" --prometheus.url="$prometheus" "${period[@]}" -f html >"$work/usage.html"
browser() { headless_chromium "$@" "file://$work/usage.html"; }
browser --dump-dom >"$work/dom.html" 2>"$work/console.log" ||
  fail "chromium: $(tail -5 "$work/console.log")"
browser --window-size=1100,1500 --screenshot="$work/usage-page.png" >/dev/null 2>&1
# The policy allows nothing but the page's own style element: anything the
# page asked for, or a style refused, is in the console.
! grep -i 'Content Security Policy' "$work/console.log" || fail "the page broke its policy"
dom=$(tr -d '\n' <"$work/dom.html")
! grep -Eo '(src|href|action)=[^ >]*' <<<"$dom" || fail "the page names something to fetch"
for want in \
  '<section class="licence good"><h2><span class="name">north / cad / SOLVER 1</span> <span class="verdict">peak 11 of 20: 9 seats never used</span></h2>' \
  '<section class="licence exhausted"><h2><span class="name">north / cad / DESIGNER</span> <span class="verdict">all seats in use for 39 h: short of seats</span></h2>' \
  '<title>2026-02-10: peak 11</title>' \
  'Top holders, in seat-hours: alice 4320.0, carol'; do
  [[ $dom == *"$want"* ]] || fail "the page lacks: $want"
done
[ "$(grep -o '<rect ' <<<"$dom" | wc -l)" -eq 360 ] || fail "not a bar a day for each of 4 features"
[ -z "${SCREENSHOTS:-}" ] || cp "$work/usage-page.png" "$SCREENSHOTS/"

# The recording rules, evaluated by promtool over the part from the same
# data as Prometheus would have: read instead of the exported series.
sed '/- name: seatwatch-usage-1h/,$d' "$here/docs/seatwatch.recording.yml" >"$work/recording-5m.yml"
"$usage" --prometheus.url="$prometheus" "${part[@]}" -f json >"$work/part-raw.json"
python3 "$here/tests/usage_compare.py" "$work/part-raw.json" "$work/expected-part.json" ||
  fail "the part's figures differ from the data's"
promtool tsdb create-blocks-from rules --quiet --start=$part_from --end=$part_to --url="$prometheus" \
  --output-dir="$work/recorded" "$work/recording-5m.yml" >/dev/null 2>&1 || fail "promtool could not backfill the rules"
kill "$prometheus_pid"
wait "$prometheus_pid" || true
mv "$work"/recorded/* "$work/prometheus/"
start_prometheus "$work/prometheus.yml" "$work/prometheus" --storage.tsdb.retention.time=100y
"$usage" --prometheus.url="$prometheus" "${part[@]}" -f json >"$work/part-recorded.json"
grep -q '"source": "recording rules"' "$work/part-recorded.json" || fail "the recording rules were not read"
# The rules' 5 minutes end where the group's evaluations fall, not on the
# report's, and where those fall differs from one backfill to the next:
# means and seat-hours move by a little (up to 0.25 % seen), nothing else.
python3 "$here/tests/usage_compare.py" "$work/part-recorded.json" "$work/expected-part.json" 0.005 ||
  fail "the recording rules' figures differ from the data's"
# A period that starts a day before the rules ran: that day from the
# exported series, the rest from the rules, no window twice.
"$usage" --prometheus.url="$prometheus" --from=@$wide_from --to=@$part_to -f json >"$work/wide.json"
grep -q '"source": "recording rules and exported series"' "$work/wide.json" || fail "the wide period's source"
python3 "$here/tests/usage_compare.py" "$work/wide.json" "$work/expected-wide.json" 0.005 ||
  fail "the figures of a period the rules cover in part differ from the data's"

# Stores that misbehave: a stand-in that answers as it is told.
cat >"$work/fake.py" <<'PY'
import base64, http.server, os, ssl, sys, threading, time
mode, port_file = sys.argv[1], sys.argv[2]
threading.Timer(30, lambda: os._exit(0)).start()
if mode == "refuse":
    # Bound and never listening: refused, and no other socket takes the port.
    import socket
    bound = socket.socket()
    bound.bind(("127.0.0.1", 0))
    open(port_file, "w").write(str(bound.getsockname()[1]))
    time.sleep(30)
EMPTY = b'{"status":"success","data":{"resultType":"%s","result":[]}}'
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def answer(self, status, body, kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        empty = EMPTY % (b"vector" if self.path == "/api/v1/query" else b"matrix")
        if mode == "bad":
            self.answer(400, b'{"status":"error","errorType":"bad_data","error":"invalid parameter \\"query\\": 1:5: parse error: unexpected \\"\\u0007\\""}')
        elif mode == "unavailable":
            self.answer(503, b"Service Unavailable\r\nretry later\n", "text/plain")
        elif mode == "slow":
            time.sleep(20)
        elif mode == "flood":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.wfile.write(b'{"status":"success","data":{"resultType":"vector","result":[')
            chunk = b'{"metric":{"licence":"x"},"value":[1,"1"]},' * 20000
            try:
                for _ in range(250):
                    self.wfile.write(chunk)
            except ConnectionError:
                pass  # refused part way, as it should be
        elif mode == "many":
            # Every range answer names series no answer named before.
            if self.path == "/api/v1/query":
                return self.answer(200, empty)
            Handler.served = getattr(Handler, "served", 0) + 1
            series = b",".join(b'{"metric":{"licence":"x","feature":"F%d_%d"},"values":[[1767225900,"1"]]}'
                               % (Handler.served, i) for i in range(5000))
            self.answer(200, b'{"status":"success","data":{"resultType":"matrix","result":[' + series + b']}}')
        elif mode == "odd":
            # Values no licence has, beside a good one.
            if self.path == "/api/v1/query":
                return self.answer(200, empty)
            self.answer(200, b'{"status":"success","data":{"resultType":"matrix","result":[{"metric":'
                        b'{"licence":"x","feature":"F"},"values":[[1767225900,"2"],[1767226200,"1e308"],'
                        b'[1767226500,"-5"],[1767226800,"NaN"]]}]}}')
        elif mode == "prefixed":
            # Behind a proxy's path, with a query of its own.
            if not self.path.startswith("/prom/api/v1/") or not self.path.endswith("?token=s3cret"):
                return self.answer(404, b"Not Found\n", "text/plain")
            self.answer(200, empty)
        elif mode in ("basic", "bearer", "tls"):
            want = {"basic": "Basic " + base64.b64encode(b"budget:s3cret pass").decode(),
                    "bearer": "Bearer tok.en-1", "tls": None}[mode]
            if want and self.headers.get("Authorization") != want:
                self.answer(401, b"Unauthorized\n", "text/plain")
            else:
                self.answer(200, empty)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if mode == "tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
open(port_file + ".tmp", "w").write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
PY
fake() {
  rm -f "$work/fake.port"
  python3 "$work/fake.py" "$@" "$work/fake.port" "${tls[@]}" &
  pids+=($!)
  waits_for "$work/fake.port" . || fail "the fake store ($1) did not start"
  fake=127.0.0.1:$(cat "$work/fake.port")
}
# expect STATUS MESSAGE ARGS...: seatwatch-usage's exit status and its
# whole standard error.
expect() {
  local want_status=$1 want=$2 status=0
  shift 2
  "$usage" "${part[@]}" "$@" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq "$want_status" ] || fail "$*: exit $status, want $want_status: $(cat "$work/err")"
  [ "$(cat "$work/err")" = "$want" ] || fail "$*: said '$(cat "$work/err")', want '$want'"
}
tls=()
fake bad
expect 2 'seatwatch-usage: the store refused the query (HTTP 400): bad_data: invalid parameter "query": 1:5: parse error: unexpected "?"' \
  --prometheus.url="http://$fake"
fake unavailable
expect 2 'seatwatch-usage: the store answered HTTP 503: Service Unavailable' --prometheus.url="http://$fake/"
fake slow
began=$SECONDS
expect 2 'seatwatch-usage: no answer within the time limit' --prometheus.url="http://$fake" --timeout=2s
[ $((SECONDS - began)) -le 5 ] || fail "the time limit of 2 s took $((SECONDS - began)) s"
fake flood
/usr/bin/time -f %M -o "$work/rss" "$usage" "${part[@]}" --prometheus.url="http://$fake" >/dev/null 2>"$work/err" &&
  fail "a 200 MB answer was taken"
[ "$(cat "$work/err")" = 'seatwatch-usage: the answer is larger than 32 MiB' ] || fail "flood: $(cat "$work/err")"
[ "$(tail -1 "$work/rss")" -lt 100000 ] || fail "a 200 MB answer took $(tail -1 "$work/rss") KiB"
# A store with more series than a run keeps: refused with how to narrow
# it, in bounded memory.
fake many
/usr/bin/time -f %M -o "$work/rss" "$usage" "${part[@]}" --prometheus.url="http://$fake" >/dev/null 2>"$work/err" &&
  fail "a store of endless series was taken"
[ "$(cat "$work/err")" = 'seatwatch-usage: the store has more than 10000 features or 100000 holders in the period: ask a store, or a tenant of one, that holds fewer licences' ] ||
  fail "many series: $(cat "$work/err")"
[ "$(tail -1 "$work/rss")" -lt 200000 ] || fail "endless series took $(tail -1 "$work/rss") KiB"
# Values no licence can have are left out, counted and said.
fake odd
# Three a quantity's answer: two answers each of twelve quantities, and one
# more of each of the three counts for where it stood as the period began. The
# fake's times are none of the period's.
expect 0 'seatwatch-usage: warning: 81 values from the store were left out: negative, not a number, or more than any licence has
seatwatch-usage: warning: the store has no values within the period' \
  --prometheus.url="http://$fake" -f json
python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert d["values_left_out"] == 81, d; assert d["features"][0]["peak"] == 2, d' \
  "$work/out" || fail "odd values: $(cat "$work/out")"
# A URL's credentials and query are used, never shown; the API's path
# follows the URL's own.
fake prefixed
expect 0 "seatwatch-usage: warning: no seatwatch series at http://$fake/prom in the period" \
  --prometheus.url="http://budget:pw-s3cret@$fake/prom?token=s3cret"
grep -q "s3cret" "$work/out" && fail "a secret of the URL is in the output: $(cat "$work/out")"
# Credentials from files, never from the command line.
printf 's3cret pass\n' >"$work/password"
printf 'tok.en-1\n' >"$work/token"
printf 'wrong\n' >"$work/wrong"
fake basic
expect 0 "seatwatch-usage: warning: no seatwatch series at http://$fake in the period" \
  --prometheus.url="http://$fake" --prometheus.user=budget --prometheus.password-file="$work/password"
expect 2 'seatwatch-usage: the store answered HTTP 401: Unauthorized' \
  --prometheus.url="http://$fake" --prometheus.user=budget --prometheus.password-file="$work/wrong"
fake bearer
expect 0 "seatwatch-usage: warning: no seatwatch series at http://$fake in the period" \
  --prometheus.url="http://$fake" --prometheus.bearer-token-file="$work/token"
# TLS, with a certificate of a CA the test makes.
make_certs
tls=("$work/tls/server.pem" "$work/tls/server.key")
fake tls
expect 0 "seatwatch-usage: warning: no seatwatch series at https://$fake in the period" \
  --prometheus.url="https://$fake" --prometheus.ca-file="$work/tls/ca.pem"
"$usage" "${part[@]}" --prometheus.url="https://$fake" >/dev/null 2>"$work/err" && fail "an unknown CA was trusted"
grep -q "^seatwatch-usage: cannot ask https://$fake/api/v1/query_range: .*certificate" "$work/err" ||
  fail "unknown CA: $(cat "$work/err")"
# Nothing listening.
tls=()
fake refuse
"$usage" "${part[@]}" --prometheus.url="http://$fake" >/dev/null 2>"$work/err" && fail "a refused connection passed"
grep -q "^seatwatch-usage: cannot ask http://$fake/api/v1/query_range: .*Couldn't connect to server$" "$work/err" ||
  fail "refused: $(cat "$work/err")"
"$usage" "${part[@]}" --prometheus.url="http://admin:pw-s3cret@$fake/?token=s3cret" >/dev/null 2>"$work/err" &&
  fail "a refused connection passed"
grep -q "^seatwatch-usage: cannot ask http://$fake/api/v1/query_range: " "$work/err" && ! grep -q s3cret "$work/err" ||
  fail "a refused URL with secrets: $(cat "$work/err")"
echo "usage_test: ok"
