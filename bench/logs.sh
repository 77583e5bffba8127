#!/usr/bin/env bash
# seatwatch-metrics --log against mawk, side by side in one run, on one
# core: a log in the example rules' ledger layout (a generated year, SIZE
# MB of it, 1000 by default) read whole by the ledger format,
# against mawk applying the same patterns and keeping the same per-feature
# counts of checkouts, check-ins and denials (and, for comparison, mawk
# pairing sessions as seatwatch-metrics does); the time and peak memory of
# each, and of seatwatch-metrics on a tenth of the log, which must be no
# more. Then -f openmetrics of a year of 5 million events, and its backfill
# by promtool.
# bench/logs.sh [SIZE_MB]   (--quick: 20 MB, to check that the bench works)
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-1000}
[ "$size" = --quick ] && size=20
bash scripts/setup.sh mawk time prometheus >/dev/null
bash scripts/build.sh --target seatwatch-metrics >/dev/null
source scripts/standin.sh
fail() { echo "bench/logs: $*" >&2; exit 1; }

# A year of a busy server in the ledger layout, SIZE MB of it: each day's
# date line, then through the day checkouts and check-ins of 5 features
# by 50 users, and a request refused with its reason every seventh line.
generate() {  # BYTES FILE
  mawk -v bytes="$1" 'BEGIN {
    per_day = int(bytes / 365 / 46) + 1
    for (d = 0; d < 365; d++) {
      printf "== day %s ==\n", strftime("%Y-%m-%d", 1735689600 + d * 86400, 1)
      for (i = 0; i < per_day; i++) {
        t = int(i * 86400 / per_day); u = i % 50; f = int(i / 50) % 5
        printf "[%02d:%02d:%02d] ", t / 3600, t / 60 % 60, t % 60
        if (i % 7 == 6) printf "refuse F%d for user%02d\n    because: every seat taken\n[%02d:%02d:%02d] ", f, u, \
          t / 3600, t / 60 % 60, t % 60
        if (i % 2 == 0) printf "take F%d by user%02d on ws-%02d\n", f, u, u
        else printf "return F%d by user%02d on ws-%02d\n", f, u - 1 < 0 ? 49 : u - 1, u - 1 < 0 ? 49 : u - 1
      }
    }
  }' >"$2"
}
generate $((size * 1000000)) "$work/big.log"
generate $((size * 100000)) "$work/small.log"
bytes=$(stat -c %s "$work/big.log")

# The peer is bench/ledger.awk.
measure() {  # LABEL COMMAND...: its seconds and peak resident KiB
  /usr/bin/time -f "%e %M" -o "$work/time" taskset -c 0 "${@:2}" >"$work/$1.out" 2>"$work/$1.err" ||
    fail "$1 failed: $(tail -n 3 "$work/$1.err")"
  read -r seconds kib <"$work/time"
  printf '%-40s %8.2f s %8d KiB\n' "$1" "$seconds" "$kib"
}
echo "a ledger log of $bytes bytes, $(wc -l <"$work/big.log") lines, on one core"
measure mawk mawk -f bench/ledger.awk "$work/big.log"
measure "mawk, pairing sessions too" env TZ=UTC mawk -f bench/ledger_sessions.awk "$work/big.log"
measure seatwatch-metrics build/seatwatch-metrics --rules examples/rules.yml --log-format ledger --log "$work/big.log"
measure "seatwatch-metrics, a tenth of it" build/seatwatch-metrics --rules examples/rules.yml --log-format ledger \
  --log "$work/small.log"
# Both counted the same.
python3 - "$work/mawk.out" "$work/seatwatch-metrics.out" <<'PY' || fail "the two counted otherwise"
import re, sys
awk = {l.split()[0]: tuple(int(x or 0) for x in l.split()[1:]) for l in open(sys.argv[1])}
ours = {}
for line in open(sys.argv[2]):
    m = re.match(r'seatwatch_feature_(checkouts|checkins|denials)_total\{licence="[^"]*",feature="([^"]+)"\} (\d+)', line)
    if m:
        ours.setdefault(m.group(2), {})[m.group(1)] = int(m.group(3))
ours = {f: (c["checkouts"], c["checkins"], c["denials"]) for f, c in ours.items()}
if awk != ours:
    sys.exit("mawk %s, seatwatch-metrics %s" % (awk, ours))
PY
# A year of a busy server, 5 million events (a tenth of them with --quick),
# as time series, and their backfill.
events=5000000
[ "$size" -le 20 ] && events=500000
generate $((events * 37)) "$work/year.log"
echo "a year of $(wc -l <"$work/year.log") lines"
measure "seatwatch-metrics -f openmetrics" build/seatwatch-metrics --rules examples/rules.yml --log-format ledger \
  -f openmetrics --log "$work/year.log"
mv "$work/seatwatch-metrics -f openmetrics.out" "$work/year.om"
echo "openmetrics: $(wc -l <"$work/year.om") lines, $(stat -c %s "$work/year.om") bytes"
measure "promtool backfill" promtool tsdb create-blocks-from openmetrics --max-block-duration=2400h "$work/year.om" \
  "$work/blocks"
