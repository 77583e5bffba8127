#!/usr/bin/env bash
# Licences whose report a vendor's status tool prints, in seatwatch-exporter:
# fake tools that succeed, fail, crash, hang with a child, leave a child
# holding their output, flood, read standard input or cannot be run; one run
# shared by scrapes with their own deadlines; --commands.max-running and
# slots in turn behind hung tools; min_interval; a reload and a stop during
# a run; --config.check. Nothing a tool starts outlives its run, nor the
# exporter, seatwatch-metrics or the plugin that ran it, however stopped.
# Usage: commands_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN SEATWATCH_METRICS CHECK_SEATWATCH
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$1" "$2"
METRICS=$(realpath "$3")
PLUGIN=$(realpath "$4")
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
# Notes its own start and end, and names its run by its pid in the report.
tool slow "s=\$(date +%s%N); sleep 1; echo \"\$\$ \$s \$(date +%s%N)\" >>$work/slow.runs; echo \"pool RUN: \$\$ of 4194304 taken\""
tool shared "echo run >>$work/shared.runs; sleep 2; $report"
tool counted "echo run >>$work/counted.runs; $report"
tool spare "echo run >>$work/spare.runs; $report"
# Notes when it starts and ends, to count how many run at once.
tool slot "echo \"\$(date +%s%N) 1\" >>$work/slots; sleep 0.5; echo \"\$(date +%s%N) -1\" >>$work/slots; $report"
tool reloaded "sleep 1.5; echo \"pool \$SITE: 1 of 2 taken\""
# Leaves a process in a session of its own, and reports once it is there.
tool escaping "f=$work/escaped.\$\$; setsid sh -c \"echo \\\$\\\$ >\$f; exec sleep 60\" & while [ ! -s \$f ]; do sleep 0.01; done; $report"
# Hangs with a child in its group and one in a session of its own.
tool lingering "echo \$\$ >\$1; sleep 60 & echo \$! >>\$1; setsid sh -c \"echo \\\$\\\$ >>\$1; exec sleep 60\" & wait"
tool stopped "echo \$\$ >$work/stopped.pids; sleep 60 & echo \$! >>$work/stopped.pids; wait"

command() { printf '    command: [%s]\n    format: pools\n' "$1"; }
config=$work/exporter.yml
{
  echo "licences:"
  for name in ok failing crashing leaving flooding reading unrecognised not-executable slow shared counted stopped; do
    echo "  $name:"
    command "$tools/$name"
  done
  echo "  hanging:"
  command "$tools/hanging"
  echo "    timeout: 1s"
  echo "  reloaded:"
  command "$tools/reloaded"
  echo "    env: {SITE: north}"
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
probe_at() { curl -s -H 'X-Prometheus-Scrape-Timeout-Seconds: 10' "http://$1/probe?target=$2"; }
probe() { probe_at "$address" "$1"; }
# gone PID: true once the process is gone (or a zombie), within 2 s.
gone() {
  for _ in $(seq 40); do
    [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null || echo Z)" = Z ] && return 0
    sleep 0.05
  done
  return 1
}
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

# 40 scrapes at once. The machine may deliver them over more than one run:
# what counts is that no two runs of a licence overlap, and that each
# scrape is served a run that went on while it waited, never an old one.
# Each scrape notes when it was sent and answered.
for i in $(seq 40); do
  { s=$(date +%s%N); probe slow >"$work/slow$i"; echo "$s $(date +%s%N)" >"$work/slow$i.times"; } &
  pids+=($!)
done
wait "${pids[@]: -40}"
sort -n -k2 "$work/slow.runs" | awk '$2 < end { exit 1 } { end = $3 }' ||
  fail "runs of one licence overlapped: $(cat "$work/slow.runs")"
[ "$(wc -l <"$work/slow.runs")" -lt 40 ] || fail "40 scrapes shared no run"
for i in $(seq 40); do
  grep -qxF 'seatwatch_licence_up{licence="slow"} 1' "$work/slow$i" || fail "scrape $i: $(cat "$work/slow$i")"
  run=$(sed -n 's/^seatwatch_feature_seats_used{licence="slow",from="report",feature="RUN"} //p' "$work/slow$i")
  read -r sent answered <"$work/slow$i.times"
  awk -v run="$run" -v sent="$sent" -v answered="$answered" \
    '$1 == run { found = 1; if ($2 > answered || $3 < sent) exit 1 } END { exit !found }' "$work/slow.runs" ||
    fail "scrape $i (sent $sent, answered $answered) was served run $run: $(cat "$work/slow.runs")"
done

# Two scrapes share a run, each answered by its own deadline: the short
# one says the tool is still running, without a verdict; the long one
# gets the report; the tool ran once.
probe shared >"$work/shared.long" &
long=$!
pids+=($long)
waits_for "$work/shared.runs" run || fail "the shared tool did not start"
took=$(curl -s -o "$work/shared.short" -w '%{time_total}' -H 'X-Prometheus-Scrape-Timeout-Seconds: 1.5' \
  "$url/probe?target=shared")
awk -v t="$took" 'BEGIN { exit !(t < 1.6) }' || fail "a scrape of 1.5 s waited $took s for a longer one's run"
grep -qxF "seatwatch_server_not_queried{licence=\"shared\",entry=\"COMMAND\",command=\"$tools/shared\"} 1" \
  "$work/shared.short" || fail "the short scrape: $(cat "$work/shared.short")"
! grep -q '^seatwatch_licence_up{licence="shared"}' "$work/shared.short" ||
  fail "the short scrape gave a verdict on a run it did not see: $(cat "$work/shared.short")"
wait "$long"
grep -qxF 'seatwatch_licence_up{licence="shared"} 1' "$work/shared.long" ||
  fail "the long scrape: $(cat "$work/shared.long")"
[ "$(wc -l <"$work/shared.runs")" = 1 ] || fail "two scrapes ran the shared tool $(wc -l <"$work/shared.runs") times"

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

# A reload during a run lets it finish; a scrape after a reload that
# changed the tool's environment runs it anew.
probe reloaded >"$work/reloaded" &
reloading=$!
sleep 0.3
sed -i 's/SITE: north/SITE: south/' "$config"
kill -HUP "$pid"
for _ in $(seq 50); do
  [ "$(grep -c 'msg="configuration reloaded"' "$work/exporter.log")" -ge 1 ] && break
  sleep 0.1
done
probe reloaded >"$work/reloaded.after"
wait "$reloading"
grep -qxF 'seatwatch_feature_seats_used{licence="reloaded",from="report",feature="north"} 1' "$work/reloaded" ||
  fail "reload during a run: $(cat "$work/reloaded")"
grep -qxF 'seatwatch_feature_seats_used{licence="reloaded",from="report",feature="south"} 1' "$work/reloaded.after" ||
  fail "a scrape after the environment changed: $(cat "$work/reloaded.after")"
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
# Four hung tools first in the configuration, as many as there are slots:
# the licences after them get their turn within a few scrapes, and the one
# whose tool crashes reads down.
starving=$work/starving.yml
{
  echo "licences:"
  for n in 1 2 3 4; do
    echo "  hung$n:"
    command "$tools/hanging, $n"
  done
  for name in ok counted spare failing crashing; do
    echo "  after-$name:"
    command "$tools/$name"
  done
  pools_format
} >"$starving"
EXPORTER_LOG=$work/starving.log start_exporter --config.file="$starving" --web.listen-address=127.0.0.1:0
for scrape in 1 2 3; do
  curl -s -H 'X-Prometheus-Scrape-Timeout-Seconds: 2' "http://$address/metrics" >"$work/starving$scrape"
done
for row in "ok 1" "counted 1" "spare 1" "failing 0" "crashing 0"; do
  set -- $row
  grep -qxF "seatwatch_licence_up{licence=\"after-$1\"} $2" "$work"/starving[123] ||
    fail "after-$1 was not read $2 in three scrapes behind four hung tools: $(grep "after-$1" "$work"/starving[123])"
done
kill -TERM "$exporter_pid"

# Tools that start processes outside their group leave none behind.
esc_config=$work/escaping.yml
{ echo "licences:"; echo "  escaping:"; command "$tools/escaping"; pools_format; } >"$esc_config"
EXPORTER_LOG=$work/escaping.log start_exporter --config.file="$esc_config" --web.listen-address=127.0.0.1:0
for _ in 1 2 3 4 5; do
  grep -qxF 'seatwatch_licence_up{licence="escaping"} 1' <<<"$(probe_at "$address" escaping)" ||
    fail "the escaping tool's licence is not up"
done
kill -TERM "$exporter_pid"
[ "$(cat "$work"/escaped.* | wc -l)" = 5 ] || fail "five runs left $(cat "$work"/escaped.* | wc -l) pids"
for p in $(cat "$work"/escaped.*); do
  gone "$p" || fail "process $p, in a session of its own, outlived its tool's run"
done

# However the program that runs a tool is stopped, the tool and all it
# started go with it: seatwatch-metrics killed, and the plugin's process
# group killed, as Nagios and Icinga do at their time limit.
kill_config=$work/lingering.yml
for who in metrics plugin; do
  pidfile=$work/lingering.$who
  { echo "licences:"; echo "  lingering:"; command "$tools/lingering, $pidfile"; pools_format; } >"$kill_config"
  if [ "$who" = metrics ]; then
    "$METRICS" --config.file="$kill_config" lingering >/dev/null 2>&1 &
  else
    setsid "$PLUGIN" -t 30 --config.file="$kill_config" --licence=lingering >/dev/null 2>&1 &
  fi
  runner=$!
  pids+=($runner)
  for _ in $(seq 100); do [ "$(wc -l 2>/dev/null <"$pidfile" || echo 0)" = 3 ] && break; sleep 0.05; done
  [ "$(wc -l <"$pidfile")" = 3 ] || fail "$who: the lingering tool did not start: $(cat "$pidfile")"
  if [ "$who" = metrics ]; then kill -KILL "$runner"; else kill -KILL -- "-$runner"; fi
  for p in $(cat "$pidfile"); do
    gone "$p" || fail "$who killed: process $p of its tool outlived it"
  done
done

echo "commands_test: endings, shared runs, deadlines, max-running, slots in turn, min_interval, reload and stop as expected; ten licences in $ms ms"
