#!/usr/bin/env bash
# seatwatch-usage against the store's own cost: FEATURES features (500; 50
# with --quick) scraped every 5 minutes for 90 days, in VictoriaMetrics.
# The queries seatwatch-usage makes are recorded once through a logging
# proxy; then, turn about, seatwatch-usage and one curl process sending the
# same queries on one connection are timed, the store's cache emptied
# before each. Prints the median times, their ratio (goal: at most 1.2) and
# seatwatch-usage's peak memory (goal: under 50 MB).
# Usage: bench/usage.sh [--quick]   (USAGE=path/to/seatwatch-usage)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/standin.sh
usage=$(realpath "${USAGE:-build/seatwatch-usage}")
features=${FEATURES:-500}
[ "${1:-}" = --quick ] && features=50
runs=5

start_victoria
start=1767225600 end=$((1767225600 + 90 * 86400))
# Fifty features an import: curl reads a body whole before it sends it.
for first in $(seq 0 50 $((features - 1))); do
  python3 - "$first" "$((first + 50 < features ? first + 50 : features))" "$start" "$end" >"$work/data.prom" <<'PY'
import random, sys
first, last, start, end = (int(a) for a in sys.argv[1:])
for f in range(first, last):
    rng = random.Random(f)
    labels = 'job="seatwatch",instance="a",site="s%d",licence="l%d",from="report",feature="F%d"' % (f % 3, f % 40, f)
    issued = 5 + f % 30
    lines = []
    for t in range(start + 17, end, 300):
        lines.append('seatwatch_feature_seats_issued{%s} %d %d\n' % (labels, issued, t * 1000))
        lines.append('seatwatch_feature_seats_used{%s} %d %d\n' % (labels, rng.randint(0, issued), t * 1000))
    sys.stdout.write("".join(lines))
PY
  curl -fsS --data-binary @"$work/data.prom" "$victoria/api/v1/import/prometheus"
done
curl -fsS "$victoria/internal/force_flush"

# The queries, as seatwatch-usage sends them, as a curl configuration: one
# process, one connection.
cat >"$work/proxy.py" <<'PY'
import http.server, os, sys, threading, urllib.request
store, log, port_file = sys.argv[1], sys.argv[2], sys.argv[3]
threading.Timer(1200, lambda: os._exit(0)).start()
class Proxy(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with open(log, "a") as f:
            f.write('%surl = "%s%s"\ndata = "%s"\noutput = "/dev/null"\n'
                    % ("next\n" if f.tell() else "", store, self.path, body.decode()))
        answer = urllib.request.urlopen(urllib.request.Request(store + self.path, data=body)).read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
open(port_file + ".tmp", "w").write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
PY
python3 "$work/proxy.py" "$victoria" "$work/queries.curl" "$work/proxy.port" &
pids+=($!)
waits_for "$work/proxy.port" . || { echo "usage bench: the proxy did not start" >&2; exit 1; }
period=(--from=@$start --to=@$end -f json)
"$usage" --prometheus.url="http://127.0.0.1:$(cat "$work/proxy.port")" "${period[@]}" >"$work/through-proxy.json"
queries=$(grep -c '^url' "$work/queries.curl")

for _ in $(seq $runs); do
  curl -fsS "$victoria/internal/resetRollupResultCache"
  /usr/bin/time -f '%e %M' -a -o "$work/usage.times" "$usage" --prometheus.url="$victoria" "${period[@]}" \
    >"$work/direct.json"
  curl -fsS "$victoria/internal/resetRollupResultCache"
  /usr/bin/time -f '%e %M' -a -o "$work/curl.times" curl -fsS -K "$work/queries.curl"
done
# The same figures either way; only the store's address differs.
cmp -s <(grep -v '"store":' "$work/through-proxy.json") <(grep -v '"store":' "$work/direct.json") ||
  { echo "usage bench: the proxy changed the answer" >&2; exit 1; }
median() { cut -d' ' -f1 "$1" | sort -n | sed -n "$(((runs + 1) / 2))p"; }
usage_s=$(median "$work/usage.times")
curl_s=$(median "$work/curl.times")
usage_kb=$(cut -d' ' -f2 "$work/usage.times" | sort -n | tail -1)
ratio=$(awk -v a="$usage_s" -v b="$curl_s" 'BEGIN { printf "%.2f", a / b }')
echo "usage bench: $features features, 90 days at 5 minutes, $queries queries: seatwatch-usage $usage_s s" \
  "(peak $((usage_kb / 1024)) MiB), curl $curl_s s, ratio $ratio (goals: 1.2 and 50 MiB)"
