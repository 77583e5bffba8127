#!/usr/bin/env bash
# seatwatch-exporter following a log that grows by 1,000 events a second,
# against tail -F of the same file into mawk with the same patterns
# (bench/ledger.awk), side by side in one run: the CPU seconds each takes
# a second of the log's growth. Then the private memory of an exporter of
# 100 licences, each following a log of its own, less that of the same
# licences without logs.
# bench/follow.sh [SECONDS]   (--quick: 5 s, to check that the bench works)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
[ "$seconds" = --quick ] && seconds=5
bash scripts/setup.sh mawk >/dev/null
bash scripts/build.sh --target seatwatch-exporter --target seatwatch-standin >/dev/null
EXPORTER=$PWD/build/seatwatch-exporter STANDIN=$PWD/build/seatwatch-standin source scripts/standin.sh
fail() { echo "bench/follow: $*" >&2; exit 1; }
cpu() {  # PID...: their user and system seconds so far
  local ticks=0 pid fields
  for pid in "$@"; do
    read -ra fields <"/proc/$pid/stat"
    ticks=$((ticks + fields[13] + fields[14]))
  done
  echo "$ticks"
}
private() {  # PID: its private memory, KiB
  awk '/^Private_(Clean|Dirty):/ { kib += $2 } END { print kib }' "/proc/$1/smaps_rollup"
}

start_server -n 0 -t $((seconds * 4 + 60))
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/site.lic"
log=$work/grow.log
printf '== day 2026-01-05 ==\n' >"$log"
printf 'licences:\n  site:\n    path: %s\n    log: %s\n    log_format: ledger\n' "$work/site.lic" "$log" \
  >"$work/one.yml"
start_exporter --config.file="$work/one.yml" --rules.file=examples/rules.yml --web.listen-address=127.0.0.1:0
tail -n 0 -F "$log" 2>/dev/null | mawk -f bench/ledger.awk >/dev/null &
pids+=($!)
sleep 1
peer=$(pgrep -P $$ -x tail || true)
awkpid=$(pgrep -P $$ -x mawk || true)
[ -n "$peer" ] && [ -n "$awkpid" ] || fail "tail -F | mawk did not start"
# 1,000 events a second, in tenths of a second, in the ledger layout.
python3 - "$log" "$seconds" <<'PY' &
import sys, time
log, seconds = sys.argv[1], int(sys.argv[2])
with open(log, "a", buffering=1) as f:
    start = time.monotonic()
    for tick in range(seconds * 10):
        at = 9 * 3600 + tick // 10
        stamp = "[%02d:%02d:%02d]" % (at // 3600, at // 60 % 60, at % 60)
        for i in range(100):
            user = "user%02d" % (i % 50)
            kind = ("take F%d by %s on ws-1", "return F%d by %s on ws-1", "refuse F%d for %s")[i % 3]
            f.write(stamp + " " + kind % (i % 5, user) + "\n")
        time.sleep(max(0, start + (tick + 1) / 10 - time.monotonic()))
PY
writer=$!
before_ours=$(cpu "$exporter_pid")
before_peer=$(cpu "$peer" "$awkpid")
wait "$writer"
sleep 3  # the last pass
ours=$(( $(cpu "$exporter_pid") - before_ours ))
theirs=$(( $(cpu "$peer" "$awkpid") - before_peer ))
hz=$(getconf CLK_TCK)
events=$((seconds * 1000))
metrics=$(curl -fsS "http://$address/metrics")
grep -q "^seatwatch_feature_checkouts_total{licence=\"site\",feature=\"F0\"} " <<<"$metrics" ||
  fail "the exporter counted nothing"
python3 - "$ours" "$theirs" "$hz" "$seconds" "$events" <<'PY'
import sys
ours, theirs, hz, seconds, events = (int(x) for x in sys.argv[1:])
print("%d events in %d s" % (events, seconds))
print("%-34s %6.3f CPU s a second" % ("seatwatch-exporter", ours / hz / seconds))
print("%-34s %6.3f CPU s a second" % ("tail -F | mawk", theirs / hz / seconds))
print("ratio %.2f (goal: at most 1.0, and at most 0.02 CPU s a second)" % (ours / max(theirs, 1)))
PY
kill "$exporter_pid"
wait "$exporter_pid" 2>/dev/null || true

# 100 licences, without logs and then each with one.
mkdir "$work/logs"
{
  echo 'licences:'
  for i in $(seq 100); do printf '  l%d:\n    path: %s\n' "$i" "$work/site.lic"; done
} >"$work/plain.yml"
{
  echo 'licences:'
  for i in $(seq 100); do
    printf '== day 2026-01-05 ==\n[09:00:00] take F1 by a on h\n' >"$work/logs/$i.log"
    printf '  l%d:\n    path: %s\n    log: %s\n    log_format: ledger\n' "$i" "$work/site.lic" "$work/logs/$i.log"
  done
} >"$work/logs.yml"
for config in plain logs; do
  EXPORTER_LOG=$work/$config.log start_exporter --config.file="$work/$config.yml" --rules.file=examples/rules.yml \
    --web.listen-address=127.0.0.1:0
  curl -fsS "http://$address/metrics" >/dev/null
  sleep 3
  curl -fsS "http://$address/metrics" >/dev/null
  declare "kib_$config=$(private "$exporter_pid")"
  kill "$exporter_pid"
  wait "$exporter_pid" 2>/dev/null || true
done
echo "100 licences: private memory $kib_plain KiB without logs, $kib_logs KiB with a log each:" \
  "$((kib_logs - kib_plain)) KiB more (goal: at most 2048)"
