#!/usr/bin/env bash
# Report rules, measured three ways, each beside its peer in the same run:
#  1. a 1 MiB report with 10,000 user lines read by a five-rule format, on
#     one core, against awk doing the same five matches in one pass;
#  2. /probe of a licence with a format against /probe of the same licence
#     without one, on the stand-in's report, in turns on one connection;
#  3. the exporter's resident memory over a soak of scrapes whose report
#     changes its seats and seat holders every scrape (10 minutes; give the
#     seconds as the second argument);
#  4. patterns whose cost the report decides, on a 4 MiB report of random
#     words: read whole and cut short by -t, against GNU grep -E matching
#     the same pattern, and one refused at load.
# --quick: a few runs and seconds of each, to check that the bench works.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = --quick ] && quick=1
soak=${2:-600} runs=50 seconds=10
[ $quick = 1 ] && soak=3 runs=3 seconds=1
[ "${1:-}" = --probe ] && soak=1
bash scripts/setup.sh curl mawk grep >/dev/null
bash scripts/build.sh --target rules_bench seatwatch-exporter seatwatch-standin seatwatch-metrics >/dev/null
source scripts/standin.sh
fail() { echo "bench/rules: $*" >&2; exit 1; }

# 1. A report in the stand-in's layout: 100 features, and 100 seat holders
# under each, their lines padded as long as a real server's.
awk 'BEGIN {
  print "Licence server status report (bench)"; print "Server state: serving, up 1 day 00:00"; print ""
  print "Feature            Version  Seats  In use  Expires"
  for (f = 1; f <= 100; f++) printf "FEATURE_%03d        2026.1     200     100  2027-06-30\n", f
  print ""; print "Seats in use: 10000 of 20000. Queued requests: 0."; print ""; print "Seat holders"
  for (f = 1; f <= 100; f++) {
    printf "  FEATURE_%03d 2026.1, 0 queued:\n", f
    for (u = 1; u <= 100; u++)
      printf "    user%05d    ws-%05d    since 2026-12-17 08:%02d  display ws-%05d:0.0 pid %06d job %08d/%06d\n", \
        (f - 1) * 100 + u, u, u % 60, u, f * 1000 + u, f * 100000 + u, u
  }
}' >"$work/report.txt"
bytes=$(wc -c <"$work/report.txt")
cat >"$work/rules.yml" <<'EOF'
formats:
  bench:
    users: true
    max_series: 20000
    rules:
      - {name: state, pattern: '^Server state: (\w+)'}
      - {name: totals, pattern: '^Seats in use: \d+ of \d+'}
      - name: features
        required: true
        pattern: '^(?P<feature>[A-Z][A-Z0-9_]*) +(?P<version>\S+) +(?P<issued>\d+) +(?P<used>\d+)  (?P<expires>\d{4}-\d\d-\d\d)$'
      - name: holders
        header: true
        pattern: '^  (?P<feature>[A-Z][A-Z0-9_]*) (?P<version>\S+), (?P<queued>\d+) queued:$'
      - name: users
        pattern: '^    (?P<user>\S+) +(?P<host>\S+) +since '
EOF
read -r ms features users parsed < <(taskset -c 0 build/rules_bench "$work/rules.yml" bench "$work/report.txt" "$runs")
[ "$features/$users/$parsed" = 100/10000/1 ] || fail "the format read $features features, $users users, parsed $parsed"
# The peer: the same five patterns in awk, first match wins, each field
# taken out, in one pass; its median of five runs, less awk's start-up.
cat >"$work/peer.awk" <<'EOF'
/^Server state: [A-Za-z0-9_]+/ { s++; next }
/^Seats in use: [0-9]+ of [0-9]+/ { t++; next }
/^[A-Z][A-Z0-9_]* +[^ ]+ +[0-9]+ +[0-9]+  [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/ {
  issued[$1] += $3; used[$1] += $4; next }
/^  [A-Z][A-Z0-9_]* [^ ]+, [0-9]+ queued:$/ { feature = $1; queued[feature] += $3; next }
/^    [^ ]+ +[^ ]+ +since / { seats[feature, $1, $2]++; next }
END { n = 0; for (k in seats) n++; print n }
EOF
peer_ms() {
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    taskset -c 0 mawk -f "$work/peer.awk" "$1" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
  done | sort -n | sed -n 3p
}
: >"$work/empty.txt"
peer_us=$(($(peer_ms "$work/report.txt") - $(peer_ms "$work/empty.txt")))
printf '%-52s %10s\n' "reading a $bytes-byte report, 10,000 user lines" "median ms"
printf '%-52s %10s\n' "seatwatch, five rules (RE2), one core" "$ms"
printf '%-52s %10s\n' "mawk, the same five patterns, one core" "$(awk -v us="$peer_us" 'BEGIN { printf "%.3f", us / 1000 }')"
awk -v ms="$ms" 'BEGIN { exit !(ms <= 20) }' || echo "bench/rules: above the goal of 20 ms"

# 2. /probe with a format and without, the same licence and server.
start_server -n 0 -t 3600 -u "$work/seats"; live=$port
sed "s/^PORT=27000;/PORT=$live;/" examples/single.lic >"$work/site.lic"
start_server -n 0 -t 3600 -v
sed "s/^PORT=27000;/PORT=$port;/" examples/single.lic >"$work/varying.lic"
# The shipped format, and the same without a series per seat holder.
sed 's/^  standin:$/  nousers:/; s/^    users: true$/    users: false/' examples/rules.yml |
  sed -n '/^  nousers:/,/^  pools:/p' | sed '$d' >"$work/nousers.yml"
{ cat examples/rules.yml; cat "$work/nousers.yml"; } >"$work/shipped.yml"
printf 'licences:\n  plain: site.lic\n  rules:\n    path: site.lic\n    format: standin\n  nousers:\n    path: site.lic\n    format: nousers\n  varying:\n    path: varying.lic\n    format: standin\n' \
  >"$work/exporter.yml"
start_exporter --config.file="$work/exporter.yml" --rules.file="$work/shipped.yml" \
  --web.listen-address=127.0.0.1:0
curl -s "http://$address/probe?target=rules" >"$work/probe.txt"
grep -qx 'seatwatch_report_parsed{licence="rules"} 1' "$work/probe.txt" || fail "the format does not read the stand-in"
# The four in turn, request by request, on one kept-alive connection, so
# that a drift in the machine's speed (large on shared machines, at these
# times) favours none; curl times each request.
rounds=$((seconds * 300))
urls=()
for _ in $(seq "$rounds"); do
  for target in plain rules nousers varying; do urls+=("http://$address/probe?target=$target"); done
done
curl -s -o /dev/null -w '%{url_effective} %{time_total}\n' "${urls[@]}" >"$work/times.txt"
median() {  # median TARGET: of its requests, in ms
  awk -v t="target=$1" '$1 ~ t"$" { print $2 * 1000 }' "$work/times.txt" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'
}
p=$(median plain) r=$(median rules) n=$(median nousers) v=$(median varying)
bytes() { curl -s "http://$address/probe?target=$1" | wc -c; }
printf '%-52s %10s %8s\n' "/probe of the stand-in's licence, $rounds each" "median ms" "bytes"
printf '%-52s %10s %8s\n' "without a format" "$p" "$(bytes plain)"
printf '%-52s %10s %8s\n' "with the standin format" "$r" "$(bytes rules)"
printf '%-52s %10s %8s\n' "  the same without seat holders' series" "$n" "$(bytes nousers)"
printf '%-52s %10s %8s\n' "  the same, the report changing at each query" "$v" "$(bytes varying)"
ratio() { awk -v p="$p" -v r="$1" 'BEGIN { printf "%.2f", r / p }'; }
printf '%-52s %10s\n' "ratio, with the standin format (goal: at most 1.30)" "$(ratio "$r")"
printf '%-52s %10s\n' "  the report changing at each query" "$(ratio "$v")"

# 3. Resident memory over the soak, the seats (and so the seat holders)
# changing every scrape.
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$exporter_pid/status"; }
scrape_changed() {
  printf 'CAD_DESIGNER %d\nCAD_SOLVER %d %d\nMESH_TOOLKIT %d\n' $(($1 % 26)) $(($1 % 11)) $(($1 % 3)) $(($1 % 6)) >"$work/seats"
  curl -sf "http://$address/metrics" >/dev/null || fail "a scrape failed"
}
for i in $(seq 200); do scrape_changed "$i"; done  # the allocator's arenas settle
early=$(rss) scrapes=0 end_at=$(($(date +%s) + soak))
while [ "$(date +%s)" -lt "$end_at" ]; do scrape_changed $((scrapes += 1)); done
late=$(rss)
printf '%-52s %10s\n' "exporter resident KiB, after 200 scrapes" "$early"
printf '%-52s %10s\n' "the same after $soak s more ($scrapes scrapes)" "$late"
[ "$late" -le $((early + 1024)) ] || fail "resident memory grew from $early KiB to $late KiB"

# 4. Patterns whose cost the report decides. The first unanchored .{40}
# after a word makes RE2's automaton build a state for nearly every byte;
# the second's program is too large to be loaded at all.
awk 'BEGIN { srand(1); while (size < 4194304) { line = ""
  for (w = 0; w < 12; w++) { word = ""; for (c = 0; c < 8; c++) word = word substr("abcdefgh ", int(rand() * 9) + 1, 1)
    line = line (w ? " " : "") word }
  print line; size += length(line) + 1 } }' >"$work/words.txt"
slow='(?:.*\s)?(?P<feature>\w+)\s.{40}(?P<used>\d+)'
printf 'formats:\n  slow:\n    rules:\n      - {name: f, pattern: %s}\n' "'$slow'" >"$work/slow.yml"
timed() {  # seconds a command took, its output dropped
  local start
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  awk -v ns="$(($(date +%s%N) - start))" 'BEGIN { printf "%.2f", ns / 1e9 }'
}
metrics=build/seatwatch-metrics
printf '%-52s %10s\n' "a $(wc -c <"$work/words.txt")-byte report of random words" "seconds"
printf '%-52s %10s\n' "seatwatch-metrics --report, -t 60: read whole" \
  "$(timed "$metrics" -t 60 --rules="$work/slow.yml" --report-format=slow --report="$work/words.txt")"
printf '%-52s %10s\n' "seatwatch-metrics --report, -t 2: cut short" \
  "$(timed "$metrics" -t 2 --rules="$work/slow.yml" --report-format=slow --report="$work/words.txt")"
printf '%-52s %10s\n' "GNU grep -E, the same pattern" \
  "$(timed grep -cE '(.*[[:space:]])?([[:alnum:]_]+)[[:space:]].{40}([0-9]+)' "$work/words.txt")"
printf 'formats:\n  huge:\n    rules:\n      - {name: f, pattern: %s}\n' \
  "'(?P<feature>[ab]*a[ab]{500}c)(?P<used>\d+)'" >"$work/huge.yml"
if "$metrics" --rules="$work/huge.yml" --check >/dev/null 2>"$work/huge.err"; then
  fail "a pattern of [ab]{500} was loaded"
fi
printf '%-52s %10s\n' "[ab]*a[ab]{500}c: refused at load" "$(sed -n 1p "$work/huge.err" | grep -o 'compiles to [0-9]* instructions')"

