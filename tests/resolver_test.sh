#!/usr/bin/env bash
# Names resolved in the background, under a time limit. check_seatwatch and
# seatwatch-metrics run in a network and mount namespace of their own, whose
# hosts file names the second server and whose only name server takes
# queries and never replies. A three-server licence names its first server
# by a name only that name server could answer, its second by the hosts
# file's name and its third by address: the first must cost its own time
# limit and not the run, the second must resolve and be up. Needs root and
# namespaces; where the machine refuses them it says why and exits 77, which
# ctest reports as skipped.
# Usage: resolver_test.sh CHECK_SEATWATCH SEATWATCH_METRICS SEATWATCH_STANDIN
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "resolver_test: skipped: needs root for its namespaces"
  exit 77
fi
if ! refused=$(unshare --mount --net true 2>&1); then
  echo "resolver_test: skipped: this machine refuses namespaces: $refused"
  exit 77
fi
plugin=$(realpath "$1")
metrics=$(realpath "$2")
export STANDIN
STANDIN=$(realpath "$3")
here=$(cd "$(dirname "$0")/.." && pwd)
export plugin metrics here

exec unshare --mount --net bash -euo pipefail -c '
source "$here/scripts/standin.sh"
fail() { echo "resolver_test: $*" >&2; exit 1; }
ip link set lo up
# The hosts file, then a name server that reads and never answers.
printf "127.0.0.1 lic2.seatwatch.test\n" >"$work/hosts"
printf "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n" >"$work/resolv.conf"
printf "hosts: files dns\n" >"$work/nsswitch.conf"
for file in hosts resolv.conf nsswitch.conf; do mount --bind "$work/$file" "/etc/$file"; done
nc -k -u -l 127.0.0.1 53 >/dev/null &
pids+=($!)
for _ in $(seq 100); do
  grep -q "^ *[0-9]*: 0100007F:0035 " /proc/net/udp && break
  sleep 0.05
done
start_server -a 127.0.0.1 -n 0 -t 30; up=$port
printf "SERVER1=lic1.seatwatch.test 27000 H1;\nSERVER2=lic2.seatwatch.test %s H2;\nSERVER3=127.0.0.1 %s H3;\n" \
  "$up" "$up" >"$work/three.lic"

start=$(date +%s%N)
status=0
out=$("$plugin" -t 1 "$work/three.lic") || status=$?
ms=$((($(date +%s%N) - start) / 1000000))
line=${out%%$'\''\n'\''*}
[ "$status" = 1 ] || fail "check_seatwatch exit $status: $out"
want="SEATWATCH WARNING - 2 of 3 servers up, SERVER1 lic1.seatwatch.test:27000 time limit reached while resolving | "
[ "${line:0:${#want}}" = "$want" ] || fail "check_seatwatch said: $line"
[ "$ms" -lt 1300 ] || fail "check_seatwatch took $ms ms with -t 1"

start=$(date +%s%N)
json=$("$metrics" -t 1 -f json "$work/three.lic")
ms2=$((($(date +%s%N) - start) / 1000000))
grep -q "\"state\":\"resolve_timeout\"" <<<"$json" || fail "seatwatch-metrics said: $json"
[ "$(grep -o "\"state\":\"ended\"" <<<"$json" | wc -l)" = 2 ] || fail "seatwatch-metrics said: $json"
[ "$ms2" -lt 1300 ] || fail "seatwatch-metrics took $ms2 ms with -t 1"
echo "resolver_test: the hosts file name resolved, and a silent name server cost its server the limit: check_seatwatch $ms ms, seatwatch-metrics $ms2 ms with -t 1"
'
