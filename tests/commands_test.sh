#!/usr/bin/env bash
# Licences whose report a vendor's status tool prints, in seatwatch-exporter:
# fake tools that succeed, fail, crash, hang with a child, leave a child
# holding their output, flood, read standard input or cannot be run; one run
# shared by 40 scrapes; --commands.max-running; min_interval; a reload and a
# stop during a run; --config.check. Nothing a tool starts outlives its run.
# Usage: commands_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$@"
fail() { echo "commands_test: $*" >&2; exit 1; }

tools=$work/tools
mkdir "$tools"
# As root, --config.check reads as the service's user would.
chmod 755 "$work" "$tools"
# tool NAME BODY: a fake status tool in $tools.
tool() { fake_tool "$tools/$1" "$2"; }
report='echo "Pool report of lichost"; echo "pool CAD: 3 of 10 taken"; echo "pool MESH: 0 of 2 taken"'
tool ok "$report"
tool failing 'echo "lichost: cannot connect to license server" >&2; echo "second line" >&2; exit 2'
tool crashing 'echo "pool CAD: 1 of"; kill -SEGV $$'
# Hangs, with a child that hangs too; says who they are.
tool hanging "echo \$\$ >$work/hanging.pids; sleep 60 & echo \$! >>$work/hanging.pids; wait"
# Reports, then leaves a child that keeps its standard output open.
tool leaving "$report; sleep 60 & echo \$! >$work/leaving.pid"
tool flooding 'yes "pool CAD: 1 of 2 taken" | dd bs=64k count=1600 iflag=fullblock status=none'
tool reading "cat; $report"
tool unrecognised 'echo "no pools here"'
printf '#!/bin/sh\necho hi\n' >"$tools/not-executable"
tool slow "echo run >>$work/slow.runs; sleep 1; $report"
tool counted "echo run >>$work/counted.runs; $report"
tool spare "echo run >>$work/spare.runs; $report"
# Notes when it starts and ends, to count how many run at once.
tool slot "echo \"\$(date +%s%N) 1\" >>$work/slots; sleep 0.5; echo \"\$(date +%s%N) -1\" >>$work/slots; $report"
tool reloaded "sleep 1.5; $report"
tool stopped "echo \$\$ >$work/stopped.pids; sleep 60 & echo \$! >>$work/stopped.pids; wait"

command() { printf '    command: [%s]\n    format: pools\n' "$1"; }
config=$work/exporter.yml
{
  echo "licences:"
  for name in ok failing crashing leaving flooding reading unrecognised not-executable slow counted reloaded stopped; do
    echo "  $name:"
    command "$tools/$name"
  done
  echo "  hanging:"
  command "$tools/hanging"
  echo "    timeout: 1s"
  echo "  missing:"
  command "/opt/vendor/no-such-statustool, -a"
  echo "  sparing:"
  command "$tools/spare"
  echo "    min_interval: 1m"
  for n in 1 2 3 4; do
    echo "  slot$n:"
    command "$tools/slot, $n"
  done
  pools_format
} >"$config"
chmod 644 "$config"

# --config.check: each command as it will run, and whether it can.
status=0
checked=$("$EXPORTER" --config.check --config.file="$config" 2>&1) || status=$?
[ "$status" = 1 ] || fail "--config.check passed a missing and a non-executable program: $checked"
for want in \
  "  ok: command ['$tools/ok'], timeout the scrape's, min_interval 0 s, format pools: runs $tools/ok" \
  "  hanging: command ['$tools/hanging'], timeout 1 s, min_interval 0 s, format pools: runs $tools/hanging" \
  "  sparing: command ['$tools/spare'], timeout the scrape's, min_interval 60 s, format pools: runs $tools/spare" \
  "  missing: command ['/opt/vendor/no-such-statustool', '-a'], timeout the scrape's, min_interval 0 s, format pools: cannot run /opt/vendor/no-such-statustool: No such file or directory" \
  "  not-executable: command ['$tools/not-executable'], timeout the scrape's, min_interval 0 s, format pools: cannot run $tools/not-executable: Permission denied" \
  "seatwatch-exporter: 2 problems in the licences: see above"; do
  grep -qxF "$want" <<<"$checked" || fail "--config.check lacks: $want"$'\n'"$checked"
done

start_exporter --config.file="$config" --web.listen-address=127.0.0.1:0 --web.show-reports \
  --commands.max-running=2
url="http://$address"
pid=$exporter_pid
probe() { curl -s -H 'X-Prometheus-Scrape-Timeout-Seconds: 10' "$url/probe?target=$1"; }
# up NAME: the line seatwatch_server_up for the licence.
server() { printf 'seatwatch_server_up{licence="%s",entry="COMMAND",command="%s"} %s' "$1" "$2" "$3"; }

# Each ending: the licence's state and, on the page, its reason.
start=$(date +%s%N)
for row in "ok 1" "failing 0" "crashing 0" "hanging 0" "leaving 1" "flooding 1" "reading 1" \
  "unrecognised 0" "not-executable 0" "missing 0"; do
  set -- $row
  program=$tools/$1
  [ "$1" != missing ] || program=/opt/vendor/no-such-statustool
  out=$(probe "$1")
  grep -qxF "$(server "$1" "$program" "$2")" <<<"$out" || fail "$1: not $2: $out"
  grep -qxF "seatwatch_licence_up{licence=\"$1\"} $2" <<<"$out" || fail "$1: licence not $2: $out"
  lint=$(promtool check metrics <<<"$out" 2>&1) || fail "promtool check metrics, $1: $lint"
done
ms=$((($(date +%s%N) - start) / 1000000))
# Only the hanging tool takes its second; a child left holding the output
# does not hold the scrape.
[ "$ms" -lt 6000 ] || fail "ten command licences took $ms ms"
out=$(probe ok)
grep -qxF 'seatwatch_feature_seats_used{licence="ok",from="report",feature="CAD"} 3' <<<"$out" ||
  fail "the format did not read the report: $out"
grep -qxF "seatwatch_licence_info{licence=\"ok\",command=\"$tools/ok\"} 1" <<<"$out" || fail "no info: $out"
grep -qxF 'seatwatch_report_truncated{licence="flooding"} 1' <<<"$(probe flooding)" ||
  fail "100 MB of output is not a truncated report"

# Nothing a tool started is left: not the hanging tool nor its child, nor
# the child that held the output.
for file in hanging.pids leaving.pid; do
  for p in $(cat "$work/$file"); do
    for _ in $(seq 20); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    ! kill -0 "$p" 2>/dev/null || fail "process $p of $file outlived its run"
  done
done
pgid=$(sed -n 1p "$work/hanging.pids")
! kill -0 -- "-$pgid" 2>/dev/null || fail "process group $pgid outlived its run"

# 40 scrapes at once: one run.
for i in $(seq 40); do
  probe slow >"$work/slow$i" &
  pids+=($!)
done
wait "${pids[@]: -40}"
[ "$(wc -l <"$work/slow.runs")" = 1 ] || fail "40 scrapes ran the tool $(wc -l <"$work/slow.runs") times"
for i in $(seq 40); do
  grep -qxF 'seatwatch_licence_up{licence="slow"} 1' "$work/slow$i" || fail "scrape $i: $(cat "$work/slow$i")"
done

# min_interval: a report younger than a minute is served again.
probe counted >/dev/null
probe counted >/dev/null
[ "$(wc -l <"$work/counted.runs")" = 2 ] || fail "without min_interval, two scrapes ran $(wc -l <"$work/counted.runs")"
for _ in 1 2 3; do
  grep -qxF 'seatwatch_licence_up{licence="sparing"} 1' <<<"$(probe sparing)" || fail "sparing not served"
done
[ "$(wc -l <"$work/spare.runs")" = 1 ] || fail "min_interval: three scrapes ran the tool $(wc -l <"$work/spare.runs") times"

# --commands.max-running=2: four tools of half a second, two at a time.
for n in 1 2 3 4; do probe "slot$n" >/dev/null & pids+=($!); done
wait "${pids[@]: -4}"
most=$(sort -n "$work/slots" | awk '{ n += $2; if (n > most) most = n } END { print most }')
[ "$most" = 2 ] || fail "$most tools ran at once with --commands.max-running=2: $(cat "$work/slots")"

# The page, whose load queries every licence in the background.
page=$(curl -s "$url/")
for want in 'exited 2: lichost: cannot connect to license server' 'killed by SIGSEGV' \
  'no answer within 1 s (killed)' "report not recognised by format &#39;pools&#39;" \
  "cannot run $tools/not-executable: Permission denied" \
  'cannot run /opt/vendor/no-such-statustool: No such file or directory'; do
  grep -qF "$want" <<<"$page" || fail "the page lacks: $want"
done
grep -q 'second line' <<<"$page" && fail "the page shows more than the first line of standard error"
report=$(curl -s "$url/report?target=ok&server=COMMAND")
grep -qF 'pool CAD: 3 of 10 taken' <<<"$report" || fail "/report of a command: $report"

# A reload during a run lets it finish.
probe reloaded >"$work/reloaded" &
reloading=$!
sleep 0.3
kill -HUP "$pid"
wait "$reloading"
grep -qxF 'seatwatch_licence_up{licence="reloaded"} 1' "$work/reloaded" || fail "reload during a run: $(cat "$work/reloaded")"
# The page's background queries, long done, left the young report alone.
[ "$(wc -l <"$work/spare.runs")" = 1 ] || fail "the page's load ran a tool within its min_interval"

# SIGTERM during a run: the exporter stops and leaves nothing behind.
{ probe stopped || true; } >/dev/null &
pids+=($!)
waits_for "$work/stopped.pids" '^[0-9]*$' || fail "the tool to stop did not start"
for _ in $(seq 50); do [ "$(wc -l <"$work/stopped.pids")" = 2 ] && break; sleep 0.1; done
kill -TERM "$pid"
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$pid" 2>/dev/null || fail "the exporter did not stop"
for p in $(cat "$work/stopped.pids"); do
  for _ in $(seq 20); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$p" 2>/dev/null || fail "process $p of a tool outlived the exporter"
done
echo "commands_test: endings, one run for 40 scrapes, max-running, min_interval, reload and stop as expected; ten licences in $ms ms"
