#!/usr/bin/env bash
# seatwatch-exporter following a licence's own log while this writes to
# it, keeping what it wrote: after each step the scraped counters are the
# writer's, nothing lost and nothing twice. In between, half a line (not
# read until its newline), a rotation by rename, one by truncation, the
# log removed (down, with why) and made again, the exporter stopped and
# killed while the log goes on (its place and counts kept in the history
# file), and a reload, which keeps the counts. The exposition passes
# promtool, and the page in Chromium names who was turned away.
# Usage: exporter_log_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
EXPORTER=$(realpath "$1")
STANDIN=$(realpath "$2") source "$here/scripts/standin.sh"
fail() { echo "exporter_log_test: $*" >&2; exit 1; }
log=$work/site.log
start_server -n 0 -t 120
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/site.lic"
cat >"$work/exporter.yml" <<YAML
licences:
  site:
    path: $work/site.lic
    log: $log
    log_format: ledger
    log_from: start
  desk:
    log: $work/desk.log
    log_format: ledger
    log_from: start
    labels: {vendor: acme, cost_centre: "4711"}
YAML
# Dated half an hour ago (the layout's times are UTC), so that the page's
# last hour holds what is written.
start=$(( $(date +%s) - 1800 ))
printf '== day %s ==\n' "$(date -u -d "@$start" +%F)" >"$log"
# A licence seen only through its log: its series, with the licence's own
# labels, and nothing queried.
{ cat "$log"; printf '[%s] refuse CAD for olga\n' "$(date -u -d "@$start" +%T)"; } >"$work/desk.log"
run_exporter() {
  start_exporter --config.file="$work/exporter.yml" --rules.file="$here/examples/rules.yml" \
    --web.listen-address=127.0.0.1:0 --storage.path="$work/history.json"
}
run_exporter

declare -A count=([checkouts]=0 [checkins]=0 [denials]=0)
clock=$((start % 86400))
write() {  # KIND USER: a line of the ledger layout, counted
  local at
  at=$(printf '%02d:%02d:%02d' $((clock / 3600)) $((clock / 60 % 60)) $((clock % 60)))
  clock=$((clock + 7))
  case $1 in
    take) printf '[%s] take CAD by %s on ws-1\n' "$at" "$2" >>"$log"; count[checkouts]=$((count[checkouts] + 1)) ;;
    give) printf '[%s] return CAD by %s on ws-1\n' "$at" "$2" >>"$log"; count[checkins]=$((count[checkins] + 1)) ;;
    refuse) printf '[%s] refuse CAD for %s\n    because: every seat taken\n' "$at" "$2" >>"$log"
      count[denials]=$((count[denials] + 1)) ;;
  esac
}
scrape() { curl -fsS "http://$address/metrics"; }
counted() {
  scrape | sed -n 's/^seatwatch_feature_\(checkouts\|checkins\|denials\)_total{licence="site",feature="CAD"} \([0-9]*\)$/\1=\2/p' | sort | tr '\n' ' '
}
expect() {  # STEP: within 10 s (the exporter reads every 2 s), the writer's counts
  local want="checkins=${count[checkins]} checkouts=${count[checkouts]} denials=${count[denials]} " got
  for _ in $(seq 50); do
    got=$(counted)
    [ "$got" = "$want" ] && return 0
    sleep 0.2
  done
  fail "$1: counted '$got', written '$want'"
}

desk=$(curl -fsS "http://$address/probe?target=desk")
grep -qx 'seatwatch_feature_denials_total{licence="desk",cost_centre="4711",vendor="acme",feature="CAD"} 1' <<<"$desk" ||
  fail "the log-only licence's denials: $desk"
! grep -q '^seatwatch_\(licence_up\|licence_readable\|server_up\)' <<<"$desk" || fail "a log-only licence queried: $desk"
grep -qx "seatwatch_licence_info{licence=\"desk\",cost_centre=\"4711\",vendor=\"acme\",log=\"$work/desk.log\"} 1" <<<"$desk" ||
  fail "the log-only licence's info: $desk"
write take alice
write take bob
write refuse carol
# A scrape reads what the log gained before it answers: the very next one
# has it, whatever the background's pace.
for n in 1 2 3; do
  write refuse "dave$n"
  want="checkins=${count[checkins]} checkouts=${count[checkouts]} denials=${count[denials]} "
  [ "$(counted)" = "$want" ] || fail "the scrape after line $n: '$(counted)', written '$want'"
done
printf '[%s] refuse CAD for da' "$(date -u -d "@$start" +%T)" >>"$log"
sleep 2.5
expect "half a line"
printf 'ni\n' >>"$log"
count[denials]=$((count[denials] + 1))
expect "the line's end"
write take erin
mv "$log" "$log.1"
write give alice
expect "renamed away"
cp "$log" "$log.2"
: >"$log"
write refuse frank
expect "truncated in place"
rm "$log"
up() { local metrics; metrics=$(scrape); sed -n 's/^seatwatch_log_up{licence="site"} //p' <<<"$metrics"; }
for _ in $(seq 50); do
  [ "$(up)" = 0 ] && break
  sleep 0.2
done
[ "$(up)" = 0 ] || fail "a removed log is not down"
grep -q 'msg="licence log cannot be read" licence="site" reason="'"$log"': No such file or directory"' "$work/exporter.log" ||
  fail "the removed log's reason: $(cat "$work/exporter.log")"
write give bob
expect "made again"
[ "$(up)" = 1 ] || fail "the log made again is not up"
# Stopped, the log written and rotated meanwhile, and started again: it
# goes on where it stopped, with its counts.
kill -TERM "$exporter_pid"
wait "$exporter_pid" || true
write take hana
mv "$log" "$log.1"
write refuse ivan
run_exporter
expect "a restart"
# Killed, with the place it last kept: what it read since is read again
# from there, and counted once.
write give hana
expect "before a kill"
kill -KILL "$exporter_pid"
wait "$exporter_pid" || true
write take jo
run_exporter
expect "after a kill"
[ "$(curl -s -X POST "http://$address/-/reload")" = "configuration reloaded" ] || fail "reload"
write refuse gina
expect "after a reload"
# And no pass after counts anything again.
sleep 2.5
expect "a pass later"
metrics=$(scrape)
grep -qx 'seatwatch_log_rotations_total{licence="site"} [0-9]*' <<<"$metrics" || fail "rotations: $metrics"
scrape | promtool check metrics >"$work/lint" 2>&1 || fail "promtool: $(cat "$work/lint")"
# The page, in Chromium: the refusals of the last hour and who, through
# the restarts, and the last.
headless_chromium --dump-dom "http://$address/" >"$work/dom.html" 2>"$work/console.log" ||
  fail "chromium: $(tail -5 "$work/console.log")"
dom=$(tr -d '\n' <"$work/dom.html")
[[ $dom == *'<p class="denials"><span class="name">CAD</span> denied 8 times in the last hour: carol 1, dani 1, dave1 1, dave2 1, dave3 1, frank 1, gina 1, ivan 1; last denied '*' to gina (every seat taken)</p>'* ]] ||
  fail "the page's refusals: $(grep -o '<p class="denials">[^/]*' "$work/dom.html")"
[[ $dom == *'data-licence="desk"><h2><span class="name">desk</span> <span class="verdict">watched through its log</span></h2>'* ]] ||
  fail "the log-only licence's verdict: $(grep -A1 'data-licence="desk"' "$work/dom.html")"
[[ $dom == *'<p class="denials"><span class="name">CAD</span> denied 1 time in the last hour: olga 1; last denied '*' to olga</p>'* ]] ||
  fail "the log-only licence's refusals: $(grep -o '<p class="denials">.*' "$work/dom.html")"
# --config.check reads the log as the service would, and says when it cannot.
chmod 755 "$work"
chmod 644 "$work/exporter.yml" "$work/site.lic" "$log" "$work/desk.log"
"$EXPORTER" --config.file="$work/exporter.yml" --rules.file="$here/examples/rules.yml" --config.check >"$work/check" 2>&1 ||
  fail "--config.check: $(cat "$work/check")"
grep -qx "  site: log $log, format ledger" "$work/check" || fail "--config.check: $(cat "$work/check")"
grep -qx "  desk: log $work/desk.log, format ledger" "$work/check" || fail "--config.check of desk: $(cat "$work/check")"
rm "$log"
status=0
"$EXPORTER" --config.file="$work/exporter.yml" --rules.file="$here/examples/rules.yml" --config.check >"$work/check" 2>&1 ||
  status=$?
[ $status = 1 ] && grep -qx "  site: log $log, format ledger: cannot be read: $log: No such file or directory" "$work/check" ||
  fail "--config.check of a missing log: $status $(cat "$work/check")"
echo "exporter_log_test: every count the writer's, through half a line, rename, truncation, removal and a reload"
