#!/usr/bin/env bash
# check_seatwatch --log, run by hand between writes to a log of the example
# ledger layout: the first check follows it from its end, each later one
# counts the refusals written since, whole lines only, through a rotation
# by rename (the rest of the old file where it went) and by truncation;
# each output whole. Then the log beside a licence's servers, a configured
# licence seen only through its log, and what it refuses: a FIFO (never waited on), a missing log, a state folder it
# cannot write, a report's format.
# Usage: plugin_log_test.sh CHECK_SEATWATCH SEATWATCH_STANDIN
set -euo pipefail
plugin=$(realpath "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
STANDIN=$(realpath "$2") source "$here/scripts/standin.sh"
fail() { echo "plugin_log_test: $*" >&2; exit 1; }
log=$work/site.log
mkdir "$work/state"
args=(--rules="$here/examples/rules.yml" --log="$log" --log-format=ledger --state-dir="$work/state"
  --denials-warning=0 --denials-critical=2)
check() {  # STATUS OUTPUT [ARGS...]: one check, its status and its whole output (times as Ts)
  local want_status=$1 want=$2 status=0 got
  shift 2
  got=$(timeout 10 "$plugin" "$@" | sed -E 's/[0-9]+\.[0-9]+s/Ts/g') || status=$?
  [ "$status" = "$want_status" ] && [ "$got" = "$want" ] ||
    fail "check ${*: -1}: $status '$got', want $want_status '$want'"
}

printf '== day 2026-01-05 ==\n[09:00:05] refuse CAD for old\n' >"$log"
check 0 'SEATWATCH OK - log followed from now on | denials=0;0;2;0;' "${args[@]}"
check 0 'SEATWATCH OK - no denials since the last check | denials=0;0;2;0;' "${args[@]}"
# A refusal and its reason on the next line; then half a line.
printf '[09:31:00] refuse CAD for bob\n    because: every seat taken\n[09:32:00] refuse CAD fo' >>"$log"
check 1 'SEATWATCH WARNING - 1 denial since the last check: CAD 1 (bob) | denials=1;0;2;0;
log: CAD denied 1 time (bob)' "${args[@]}"
check 0 'SEATWATCH OK - no denials since the last check | denials=0;0;2;0;' "${args[@]}"
# The rest of it, another, then renamed away and a new log in its place.
printf 'r carol\n[09:33:00] refuse MESH for dave\n' >>"$log"
mv "$log" "$log.1"
printf '[09:34:00] refuse CAD for carol\n' >"$log"
check 2 'SEATWATCH CRITICAL - 3 denials since the last check: CAD 2 (carol 2), MESH 1 (dave) | denials=3;0;2;0;
log: CAD denied 2 times (carol 2)
log: MESH denied 1 time (dave)' "${args[@]}"
# Copied away and truncated in place, then written again.
: >"$log"
printf '[09:40:00] refuse CAD for erin\n' >>"$log"
check 1 'SEATWATCH WARNING - 1 denial since the last check: CAD 1 (erin) | denials=1;0;2;0;
log: CAD denied 1 time (erin)' "${args[@]}"
[ "$(ls "$work/state")" = "$(cd "$work/state" && ls check_seatwatch-site.log-*.state)" ] ||
  fail "state files: $(ls "$work/state")"

# Beside a licence's servers: one more finding, and its performance data.
start_server -n 0 -t 60
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/site.lic"
# A place of its own: each licence and log has one.
check 0 "SEATWATCH OK - 1 of 1 server up, log followed from now on | servers_up=1;1:;1:;0;1 time_SERVER=Ts;;;0;10 time=Ts;;;0;10 denials=0;0;2;0;
SERVER 127.0.0.1:$port up, Ts, 1676 bytes" "${args[@]}" "$work/site.lic"
printf '[09:41:00] refuse CAD for frank\n' >>"$log"
status=0
got=$(timeout 10 "$plugin" "${args[@]}" "$work/site.lic" | sed -E 's/[0-9]+\.[0-9]+s/Ts/g') || status=$?
[ "$status $got" = "1 SEATWATCH WARNING - 1 denial since the last check: CAD 1 (frank), 1 of 1 server up | servers_up=1;1:;1:;0;1 time_SERVER=Ts;;;0;10 time=Ts;;;0;10 denials=1;0;2;0;
SERVER 127.0.0.1:$port up, Ts, 1676 bytes
log: CAD denied 1 time (frank)" ] || fail "beside a licence: $status $got"

# A configured licence seen only through its log, by a format of the
# configuration's own: its log is what is judged.
cat >"$work/plugin.yml" <<YAML
formats:
  desk:
    rules: [{name: no, event: denied, pattern: '^no (?P<feature>\w+) for (?P<user>\w+)$'}]
licences:
  desk: {log: desk.log, log_format: desk}
  site: {path: $work/site.lic}
YAML
printf 'no CAD for old\n' >"$work/desk.log"
desk=(--config.file="$work/plugin.yml" --state-dir="$work/state" --denials-warning=0)
check 0 'SEATWATCH OK - log followed from now on | denials=0;0;;0;' "${desk[@]}" --licence=desk
printf 'no CAD for zoe\n' >>"$work/desk.log"
check 1 'SEATWATCH WARNING - 1 denial since the last check: CAD 1 (zoe) | denials=1;0;;0;
log: CAD denied 1 time (zoe)' "${desk[@]}" --licence=desk
check 3 "SEATWATCH UNKNOWN - the denials options need --log: licence 'site' is not watched only through its log" \
  "${desk[@]}" --licence=site

# What it refuses, saying why, without waiting on anything.
mkfifo "$work/fifo"
check 3 "SEATWATCH UNKNOWN - log $work/fifo: not a regular file" --rules="$here/examples/rules.yml" \
  --log="$work/fifo" --log-format=ledger --state-dir="$work/state"
check 3 "SEATWATCH UNKNOWN - log $work/missing: No such file or directory" --rules="$here/examples/rules.yml" \
  --log="$work/missing" --log-format=ledger --state-dir="$work/state"
status=0
got=$("$plugin" "${args[@]}" --state-dir="$work/none") || status=$?
[[ $status = 3 && $got == "SEATWATCH UNKNOWN - cannot keep the place of log $log: $work/none/check_seatwatch-site.log-"*".state: No such file or directory" ]] ||
  fail "no state folder: $status $got"
check 3 "SEATWATCH UNKNOWN - format 'standin' in $here/examples/rules.yml reads a report, not a log" \
  --rules="$here/examples/rules.yml" --log="$log" --log-format=standin --state-dir="$work/state"
usage=$("$plugin" --help || true)
usage=${usage%%$'\n'*}
check 3 "SEATWATCH UNKNOWN - --log and --log-format go together. $usage" --log="$log"
echo "plugin_log_test: each check counted the refusals written since the last, through rotation by rename and truncation"
