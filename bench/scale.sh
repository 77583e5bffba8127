#!/usr/bin/env bash
# seatwatch-metrics at scale: 150 licence files of three servers each (450
# exchanges), one server in three holding its connection until the time
# limit. Checks that the run ends within the limit plus 0.5 s, that peak
# memory stays under 16 MiB, that with a low descriptor limit the exchanges
# beyond it wait their turn instead of failing, and that with fewer
# descriptors than held servers the run still ends on time, those left
# waiting ending as slot_timeout.
# Usage: bench/scale.sh [--quick]   (--quick: 15 files)
set -euo pipefail
cd "$(dirname "$0")/.."
files=150
[ "${1:-}" = --quick ] && files=15
limit=2

bash scripts/setup.sh time >/dev/null
bash scripts/build.sh --target seatwatch-metrics seatwatch-standin >/dev/null
source scripts/standin.sh

ports=()
for _ in $(seq 10); do start_server -n 0 -t 120; ports+=("$port"); done
start_server -m never-accept -t 120
holding=$port
mkdir "$work/lic"
for i in $(seq "$files"); do
  a=${ports[i % 10]} b=${ports[(i + 5) % 10]}
  printf 'SERVER1=127.0.0.1 %s H1;\nSERVER2=127.0.0.1 %s H2;\nSERVER3=127.0.0.1 %s H3;\n' \
    "$a" "$b" "$holding" >"$work/lic/site$i.lic"
done

fail() { echo "scale: $*" >&2; exit 1; }
# Runs seatwatch-metrics on every file and checks the outcome; the first
# argument is a shell command run before it (descriptor limits); with a
# third, "scarce", the held servers may keep the others from a descriptor.
measure() {
  local label=$1 setup=$2 scarce=${3:-}
  sh -ec "$setup; exec /usr/bin/time -f '%e %M' -o '$work/time' build/seatwatch-metrics -t $limit -f json -o '$work/out.json' $work/lic/*.lic"
  read -r seconds kib <"$work/time"
  local out
  out=$(cat "$work/out.json")
  local ended timeouts waited
  count() { { grep -o "\"state\":\"$1\"" <<<"$out" || true; } | wc -l; }
  ended=$(count ended)
  timeouts=$(count report_timeout)
  waited=$(count slot_timeout)
  printf '%-44s %6.2f s  %6d KiB  %4d ended  %4d held to the limit  %4d no slot in time\n' \
    "$label" "$seconds" "$kib" "$ended" "$timeouts" "$waited"
  if [ -n "$scarce" ]; then
    [ $((ended + timeouts + waited)) -eq $((files * 3)) ] || fail "$label: other states than these"
  else
    [ "$ended" -eq $((files * 2)) ] || fail "$label: $ended servers up, expected $((files * 2))"
    [ "$timeouts" -eq "$files" ] || fail "$label: $timeouts held servers, expected $files"
  fi
  awk -v s="$seconds" -v l="$limit" 'BEGIN { exit !(s <= l + 0.5) }' || fail "$label: took $seconds s"
  [ "$kib" -lt 16384 ] || fail "$label: peak memory $kib KiB"
}

echo "seatwatch-metrics $(build/seatwatch-metrics --version | cut -d' ' -f2), $files licence files x 3 servers, -t $limit, $(date -u +%F), $(nproc) cores"
measure "descriptor limit as set" "true"
# 200 at most, starting at 64: the soft limit is raised, and the exchanges
# beyond what it allows wait for others to end.
measure "soft limit 64, hard limit 200" "ulimit -Sn 64; ulimit -Hn 200"
# Fewer descriptors than held servers: those still waiting at the limit end
# there, and the run with them.
measure "soft and hard limit 40, fewer than held" "ulimit -Sn 40; ulimit -Hn 40" scarce
