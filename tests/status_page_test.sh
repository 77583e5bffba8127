#!/usr/bin/env bash
# seatwatch-exporter's status page in Debian's headless Chromium: licences
# served, at risk (one of three servers holds its connection), not served,
# a status command that fails, with a port typo, with every seat of a feature in use, and with a feature
# that expires in 5 days (the last two read by the stand-in's format), and
# a status command whose report (who holds, who waits, what is reserved) is
# gone since the last scrape. Checks in the DOM Chromium built that the licences come worst
# first and each server's state; that the page asked nothing of any host but
# the exporter and broke no rule of its Content-Security-Policy; and takes
# screenshots 1280 and 400 px wide, copied to $SCREENSHOTS when it is set.
# Usage: status_page_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$@"
fail() { echo "status_page_test: $*" >&2; exit 1; }

licence_trio
# A port typo: the licence's fault, not an outage.
printf 'SERVER=127.0.0.1;\nPORT=2700O;\n' >"$work/lic/typo.lic"
printf '  typo: lic/typo.lic\n' >>"$work/exporter.yml"
# Every seat of CAD_SOLVER in use with two queued; MESH_TOOLKIT expiring.
export TZ=UTC
in_days() { date -d "+$1 days" +%F; }
far=$(in_days 195) soon=$(in_days 5)
printf 'CAD_DESIGNER 17 0 %s\nCAD_SOLVER 10 2 %s\nMESH_TOOLKIT 3 0 %s\n' "$far" "$far" "$far" >"$work/full.seats"
printf 'CAD_DESIGNER 17 0 %s\nCAD_SOLVER 3 0 %s\nMESH_TOOLKIT 3 0 %s\n' "$far" "$far" "$soon" >"$work/soon.seats"
for name in full soon; do
  start_server -n 0 -t 120 -u "$work/$name.seats"
  printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/lic/$name.lic"
  printf '  %s:\n    path: lic/%s.lic\n    format: standin\n' "$name" "$name" >>"$work/exporter.yml"
done
# A vendor's status tool that cannot reach its server.
mkdir "$work/tools"
fake_tool "$work/tools/statustool" 'echo "lichost: cannot connect to license server" >&2; exit 2'
printf '  vendor:\n    command: [%s, -a]\n    format: standin\n' "$work/tools/statustool" >>"$work/exporter.yml"
# Another vendor's tool, read by a layout of this test's own, that fails
# once desk.off exists.
cat "$here/examples/rules.yml" - >"$work/rules.yml" <<'EOF'
  desk:
    users: true
    rules:
      - {name: f, header: true, required: true, pattern: '^(?P<feature>[A-Z_]+) (?P<issued>\d+) issued, (?P<used>\d+) used, (?P<queued>\d+) waiting$'}
      - {name: h, pattern: '^  held by (?P<user>\S+) on (?P<host>\S+)$'}
      - {name: w, pattern: '^  wanted by (?P<user>\S+) on (?P<host>\S+) x(?P<queued>\d+)$'}
      - {name: r, pattern: '^  (?P<reserved>\d+) kept for team (?P<group>\S+)$'}
EOF
printf 'POSTPROC 2 issued, 2 used, 3 waiting\n  held by ann on w1\n  held by ben on w2\n  wanted by kim on w3 x2\n  wanted by lou on w4 x1\n  1 kept for team night\n' \
  >"$work/desk.txt"
fake_tool "$work/tools/desk" "[ ! -e '$work/tools/desk.off' ] || { echo 'desk: no answer' >&2; exit 3; }; cat '$work/desk.txt'"
printf '  desk:\n    command: [%s]\n    format: desk\n' "$work/tools/desk" >>"$work/exporter.yml"
start_exporter --config.file="$work/exporter.yml" --web.listen-address=127.0.0.1:0 --web.show-reports \
  --storage.path="$work/history.json" --rules.file="$work/rules.yml"
# Scrapes with a short timeout fill the page's history; desk's report is
# gone for the last.
for i in 1 2 3 4 5; do
  [ "$i" != 4 ] || last_report=$(date +%H:%M)
  [ "$i" != 5 ] || { last_report_after=$(date +%H:%M); touch "$work/tools/desk.off"; }
  curl -s -o /dev/null -H 'X-Prometheus-Scrape-Timeout-Seconds: 1' "http://$address/metrics"
done

# Only the page's own requests, to the exporter.
browser() { headless_chromium "$@" "http://$address/"; }
browser --dump-dom --log-net-log="$work/net.json" >"$work/dom.html" 2>"$work/console.log" ||
  fail "chromium: $(tail -5 "$work/console.log")"
browser --window-size=1280,1800 --screenshot="$work/status-1280.png" >/dev/null 2>&1
browser --window-size=400,2700 --screenshot="$work/status-400.png" >/dev/null 2>&1

dom=$(tr -d '\n' <"$work/dom.html")
order=$(grep -o 'data-licence="[a-z]*"' <<<"$dom" | sed 's/data-licence=//; s/"//g' | tr '\n' ' ')
[ "$order" = "down vendor desk risk typo full soon served " ] || fail "licences not worst first: $order"
for want in \
  '<section class="licence bad" id="licence-down" data-licence="down"><h2><span class="name">down</span> <span class="verdict">not served</span></h2>' \
  '<span class="verdict">at risk: two of three servers up</span>' \
  '<span class="verdict">served</span>' \
  '<section class="licence fault" id="licence-typo" data-licence="typo"><h2><span class="name">typo</span> <span class="verdict">not watched: licence problem</span></h2>' \
  "/lic/typo.lic' names no complete server: port '2700O' is not a number or a known service</p>" \
  "<td>127.0.0.1:2700O</td><td class=\"state\">port '2700O' is not a number or a known service <span class=\"since\">not queried</span>" \
  "<td>127.0.0.1:$closed</td><td class=\"state\">down (Connection refused) <span class=\"since\">down for" \
  "<td>127.0.0.1:$held</td><td class=\"state\">time limit reached during the report <span class=\"since\">down for" \
  "<td>[::1]:$up6</td><td class=\"state\">up <span class=\"since\">up for" \
  "<tr class=\"server down\" data-server=\"COMMAND\"><td>COMMAND</td><td>$work/tools/statustool</td><td class=\"state\">exited 2: lichost: cannot connect to license server <span class=\"since\">down for" \
  '<section class="licence exhausted" id="licence-full" data-licence="full"><h2><span class="name">full</span> <span class="verdict">seats exhausted, users waiting</span></h2>' \
  '<span class="seats">2 of 2 in use</span> <strong>all in use</strong></td><td class="queued">3</td>' \
  '<tr class="reservations"><td colspan="4">reserved: 1 for group night</td></tr>' \
  '<tr class="waiting"><td colspan="4">waiting: kim (2), lou (1)</td></tr>' \
  '<section class="licence expiring" id="licence-soon" data-licence="soon"><h2><span class="name">soon</span> <span class="verdict">about to expire</span></h2>' \
  '<tr class="feature full" data-feature="CAD_SOLVER"><td>CAD_SOLVER <span class="version">2026.1</span></td>' \
  '<span class="seats">10 of 10 in use</span> <strong>all in use</strong></td><td class="queued">2</td><td class="expiry">expires in 195 days ('"$far"')</td>' \
  '<summary>10 users, 10 seats</summary><ul><li>user' \
  '<span class="seats">3 of 5 in use</span></td><td class="queued">0</td><td class="expiry soon critical">expires in 5 days ('"$soon"') <strong>soon</strong></td>' \
  '<h2>Recent failures</h2>'; do
  grep -qF "$want" <<<"$dom" || fail "the page lacks: $want"$'\n'"$dom"
done
# The minute of the last report, which may have turned while it was read.
grep -qE '<p class="problem stale">as of ('"$last_report|$last_report_after"'), the report is unavailable</p><table class="features">' <<<"$dom" ||
  fail "desk's last report is not shown with its age"$'\n'"$dom"
# No holder list is open until asked for.
grep -q '<details open' <<<"$dom" && fail "a holder list is open"
[ "$(grep -o '<tr class="server' <<<"$dom" | wc -l)" = 10 ] || fail "not ten server rows"

# The page's own loads are those in its site's context (its network
# isolation key); Chromium's background services have none.
page_loads=$(grep -F '"network_isolation_key":"http://127.0.0.1 ' "$work/net.json" || true)
urls=$(grep -o '"url":"[^"]*"' <<<"$page_loads" | sort -u)
[ -n "$urls" ] || fail "no request of the page in Chromium's net log"
outside=$(grep -v "\"url\":\"http://$address/" <<<"$urls" || true)
[ -z "$outside" ] || fail "requests outside the exporter: $outside"
grep -qF "\"url\":\"http://$address/style.css\"" <<<"$urls" || fail "the style sheet was not loaded"
violations=$(grep -iE 'Content.Security.Policy|Refused to' "$work/console.log" || true)
[ -z "$violations" ] || fail "policy violations: $violations"

report=$(curl -s -D - "http://$address/report?target=risk&server=SERVER1")
grep -qi '^Content-Type: text/html; charset=utf-8' <<<"$report" || fail "report type: $report"
grep -qF "<h1>Report of SERVER1 (127.0.0.1:$up) for licence risk</h1><p><a href=\"./\">back to the status page</a></p>" \
  <<<"$report" || fail "report heading: $report"
grep -q 'status report' <<<"$report" || fail "report: $report"
for png in "$work/status-1280.png" "$work/status-400.png"; do
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "no screenshot $png"
done
if [ -n "${SCREENSHOTS:-}" ]; then cp "$work/status-1280.png" "$work/status-400.png" "$SCREENSHOTS/"; fi

# A restart keeps the history: the failures seen before it, and each
# server's state since before it, "at least" since the first query saw it.
sleep 2
kill -TERM "$exporter_pid"
wait "$exporter_pid" 2>/dev/null || true
[ -s "$work/history.json" ] || fail "no history kept at the stop"
EXPORTER_LOG=$work/again.log start_exporter --config.file="$work/exporter.yml" \
  --web.listen-address=127.0.0.1:0 --storage.path="$work/history.json" --rules.file="$work/rules.yml"
grep -q 'msg="history restored" file="'"$work"'/history.json" licences="8"' "$work/again.log" ||
  fail "the history is not restored: $(cat "$work/again.log")"
page=$(curl -s "http://$address/")
grep -qF '<span class="name">down</span> SERVER: down (Connection refused)</li>' <<<"$page" ||
  fail "the failures before the restart are lost: $page"
grep -qE 'data-server="SERVER"><td>SERVER</td><td>127.0.0.1:'"$up"'</td><td class="state">up <span class="since">up for at least ([3-9]|[1-9][0-9]) s</span>' <<<"$page" ||
  fail "the served server's since is not kept: $page"
# Until queried again, no licence looks healthy: its seats are not known.
# The page's own load sets the queries going; a later one has the seats.
grep -qF '<span class="name">full</span> <span class="verdict">not checked since the restart</span>' <<<"$page" ||
  fail "a licence not queried since the restart has a verdict: $page"
grep -qF '<span class="verdict">served</span>' <<<"$page" && fail "a licence looks served before any query: $page"
for _ in $(seq 50); do
  page=$(curl -s "http://$address/")
  grep -qF '<span class="name">full</span> <span class="verdict">seats exhausted, users waiting</span>' <<<"$page" && break
  sleep 0.2
done
grep -qF '<span class="name">full</span> <span class="verdict">seats exhausted, users waiting</span>' <<<"$page" ||
  fail "the seats are not shown after the restart's first query: $page"
# An edit of the configuration keeps every licence's history but that of
# the licence it points elsewhere: a licence added, "typo" moved.
kill -TERM "$exporter_pid"
wait "$exporter_pid" 2>/dev/null || true
cp "$work/lic/typo.lic" "$work/lic/typo2.lic"
sed -i 's#typo: lic/typo.lic#typo: lic/typo2.lic#' "$work/exporter.yml"
printf '  added: lic/typo.lic\n' >>"$work/exporter.yml"
EXPORTER_LOG=$work/edited.log start_exporter --config.file="$work/exporter.yml" \
  --web.listen-address=127.0.0.1:0 --storage.path="$work/history.json" --rules.file="$work/rules.yml"
grep -q 'msg="history restored" file="'"$work"'/history.json" licences="7"' "$work/edited.log" ||
  fail "an edit lost the other licences' history: $(cat "$work/edited.log")"
grep -qF '<span class="name">down</span> SERVER: down (Connection refused)</li>' <<<"$(curl -s "http://$address/")" ||
  fail "the failures before the edit are lost"
# A history file of ours that cannot be used is set aside, not overwritten.
kill -TERM "$exporter_pid"
wait "$exporter_pid" 2>/dev/null || true
unusable='{"format": 1, "config": "down\t/x\n", "licences": {"down": {"checked": -5}}, "failures": []}'
printf '%s\n' "$unusable" >"$work/history.json"
EXPORTER_LOG=$work/unusable.log start_exporter --config.file="$work/exporter.yml" \
  --web.listen-address=127.0.0.1:0 --storage.path="$work/history.json" --rules.file="$work/rules.yml"
aside=$(sed -n 's/.*msg="history not restored; the page starts afresh".* kept_as="\([^"]*\)".*/\1/p' "$work/unusable.log")
[ -n "$aside" ] && [ "$(cat "$aside")" = "$unusable" ] ||
  fail "the unusable history was not set aside whole: $(cat "$work/unusable.log")"
curl -s -o /dev/null "http://$address/metrics"
kill -TERM "$exporter_pid"
wait "$exporter_pid" 2>/dev/null || true
[ "$(cat "$aside")" = "$unusable" ] && [ -s "$work/history.json" ] && [ "$(cat "$work/history.json")" != "$unusable" ] ||
  fail "after the set-aside, no new history was kept, or the old one was touched"

echo "status_page_test: licences worst first (down, vendor, risk, typo, full, soon, served), seats and expiry in words and numbers, 9 server rows (one a status command) in words, requests only to $address, no policy violation, screenshots 1280 and 400 px"
