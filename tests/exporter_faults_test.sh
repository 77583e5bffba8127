#!/usr/bin/env bash
# seatwatch-exporter where one mistake or one client could stop or blind
# it: configuration files that are no files, a standard error nobody reads,
# scrape time-outs out of range, clients that leave or never read, wrong
# passwords in a flood, and descriptors too short to query every server.
# Usage: exporter_faults_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$@"
fail() { echo "exporter_faults_test: $*" >&2; exit 1; }
trap '' PIPE
ulimit -n "$(ulimit -Hn)"

start_server -n 0 -t 120; up=$port
start_server -m hold -n 0 -t 120; held=$port
# Readable by all, as the configuration check reads as another user.
chmod 755 "$work"
mkdir "$work/lic"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$up" >"$work/lic/ok.lic"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$held" >"$work/lic/held.lic"
printf 'licences:\n  ok: lic/ok.lic\n  held: lic/held.lic\n' >"$work/good.yml"
cp "$work/good.yml" "$work/exporter.yml"
start_exporter --config.file="$work/exporter.yml" --web.listen-address=127.0.0.1:0 --timeout-max=2
pid=$exporter_pid
url=http://$address
served() { grep -qx 'seatwatch_licence_up{licence="ok"} 1' <<<"$(curl -s -m 2 "$url/probe?target=ok")"; }
served || fail "not serving"

# A configuration that is no file: the reload fails at once with its
# reason, and the daemon goes on serving.
mkdir "$work/dir"
mkfifo "$work/fifo"
ln -s /dev/zero "$work/zero"
head -c 2000000 /dev/zero | tr '\0' '#' >"$work/big"
: >"$work/empty"
for row in "dir a directory, not a file" "fifo not a regular file" "zero not a regular file" \
  "big 2000000 bytes; a configuration file holds at most 1048576" \
  "empty no key 'licences': write 'licences: {}' to watch nothing"; do
  set -- $row
  rm -f "$work/exporter.yml"
  ln -s "$work/$1" "$work/exporter.yml"
  answer=$(curl -s -m 3 -w ' %{http_code}' -X POST "$url/-/reload") || fail "$1: no answer to the reload"
  [[ "$answer" == *"${*:2}"*" 500" ]] || fail "$1: the reload said '$answer'"
  kill -0 "$pid" || fail "$1: the exporter is gone"
  served || fail "$1: no longer serving"
  [ "$(curl -s -m 2 "$url/-/healthy")" = healthy ] || fail "$1: not healthy"
  "$EXPORTER" --config.check --config.file="$work/$1" >/dev/null 2>"$work/check.err" && fail "$1: the check passed"
  [ $? = 1 ] || fail "$1: the check did not exit 1"
  grep -qF "${*:2}" "$work/check.err" || fail "$1: the check said $(cat "$work/check.err")"
  [ "$1" = empty ] && continue  # an empty web configuration asks for nothing: it is valid
  timeout 5 "$EXPORTER" --config.file="$work/good.yml" --web.config.file="$work/$1" \
    --web.listen-address=127.0.0.1:0 2>"$work/start.err" && fail "$1: started with it as web configuration"
  grep -q "web configuration cannot be used.*${*:2}" "$work/start.err" || fail "$1: $(cat "$work/start.err")"
done
# --storage.path at something that is no history file of ours, the
# configuration itself among them: the exporter does not start, and what
# is there is left as it was.
for row in "fifo not a regular file" "zero a symbolic link" "dir not a regular file" \
  "good.yml not a history file"; do
  set -- $row
  before=$(stat -c '%i %F %s %Y' "$work/$1")
  status=0
  timeout 5 "$EXPORTER" --config.file="$work/good.yml" --storage.path="$work/$1" \
    --web.listen-address=127.0.0.1:0 2>"$work/start.err" || status=$?
  [ "$status" = 1 ] || fail "storage at $1: exit status $status"
  grep -qF "${*:2}; left as it is" "$work/start.err" || fail "storage at $1: $(cat "$work/start.err")"
  [ "$(stat -c '%i %F %s %Y' "$work/$1")" = "$before" ] || fail "storage at $1: it was changed"
done
# A reload by signal, from a FIFO: the daemon still serves, and stops when
# told.
rm -f "$work/exporter.yml"
ln -s "$work/fifo" "$work/exporter.yml"
kill -HUP "$pid"
sleep 0.3
served || fail "a FIFO read on SIGHUP stopped the scrapes"
metrics=$(curl -s -m 5 -H "X-Prometheus-Scrape-Timeout-Seconds: 1" "$url/metrics")
grep -qxF 'seatwatch_exporter_config_last_reload_successful 0' <<<"$metrics" || fail "the failed reload is not shown"
rm -f "$work/exporter.yml"
cp "$work/good.yml" "$work/exporter.yml"
[ "$(curl -s -m 3 -X POST "$url/-/reload")" = "configuration reloaded" ] || fail "the good file is not read again"
echo "configuration files that are no file: each refused with its reason, served throughout"

# Scrape time-outs: capped by --timeout-max, and a header out of range
# gives the default; never a negative time limit.
for header in 1e9 1e10 inf -1; do
  out=$(curl -s -m 10 -w '\n%{time_total}' -H "X-Prometheus-Scrape-Timeout-Seconds: $header" "$url/probe?target=held")
  took=$(tail -n 1 <<<"$out")
  awk -v t="$took" 'BEGIN { exit !(t < 2.8) }' || fail "header $header: the scrape took $took s"
  grep -q 'could not\|-[0-9]' <<<"$(grep '^seatwatch_server_response_seconds' <<<"$out")" &&
    fail "header $header: $out"
  grep -qx 'seatwatch_licence_up{licence="held"} 0' <<<"$out" || fail "header $header: $out"
done
# Scrapes whose clients give up do not keep their places: 40 leave after
# half a second, and a second later the next scrape is served, not refused.
EXPORTER_LOG=$work/leave.log start_exporter --config.file="$work/good.yml" --web.listen-address=127.0.0.1:0
leavers=()
for _ in $(seq 40); do
  curl -s -m 0.5 -o /dev/null -H 'X-Prometheus-Scrape-Timeout-Seconds: 30' "http://$address/probe?target=held" &
  leavers+=($!)
done
wait "${leavers[@]}" || true
sleep 1.5
status=$(curl -s -m 3 -o /dev/null -w '%{http_code}' "http://$address/probe?target=ok")
[ "$status" = 200 ] || fail "after 40 clients left, a scrape got $status"
# A scrape longer than --web.connection-timeout is answered all the same,
# and --timeout-offset is taken from the header: 3.5 s less 1 s.
EXPORTER_LOG=$work/offset.log start_exporter --config.file="$work/good.yml" --web.listen-address=127.0.0.1:0 \
  --web.connection-timeout=1 --timeout-offset=1
out=$(curl -s -m 6 -H 'X-Prometheus-Scrape-Timeout-Seconds: 3.5' "http://$address/probe?target=held") ||
  fail "a scrape longer than the connection time-out got no answer"
seconds=$(sed -n 's/^seatwatch_server_response_seconds{licence="held".*} //p' <<<"$out")
awk -v s="$seconds" 'BEGIN { exit !(s >= 2.4 && s < 2.7) }' ||
  fail "with an offset of 1 s and a 3.5 s header, the held server was cut at ${seconds:-no time}: $out"
echo "scrape time-outs: capped at 2 s, offset taken, places given back when clients leave; a 2.5 s query outlives a 1 s connection time-out"

# Clients that never read a large answer: its place among the scrapes is
# given back once it is rendered, and memory comes back after them.
{
  echo 'licences:'
  for i in $(seq 1500); do echo "  licence-with-a-long-name-$i: lic/ok.lic"; done
} >"$work/many.yml"
EXPORTER_LOG=$work/many.log start_exporter --config.file="$work/many.yml" \
  --web.listen-address=127.0.0.1:0 --web.max-requests=4 --web.connection-timeout=20
many_pid=$exporter_pid
many=$address
curl -s -o /dev/null "http://$many/metrics"
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$many_pid/status"; }
rss_before=$(rss)
conns=()
for _ in $(seq 12); do
  exec {fd}<>"/dev/tcp/${many%:*}/${many##*:}"
  printf 'GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n' >&"$fd"
  conns+=("$fd")
done
sleep 2
status=$(curl -s -m 5 -o /dev/null -w '%{http_code}' "http://$many/probe?target=licence-with-a-long-name-1")
[ "$status" = 200 ] || fail "12 clients that do not read: a scrape got $status"
rss_during=$(rss)
for fd in "${conns[@]}"; do exec {fd}>&-; done
sleep 1
rss_after=$(rss)
# AddressSanitizer's allocator keeps what was freed, in quarantine; its
# runtime is linked in (clang's) or loaded (gcc's).
if ! grep -qa __asan_init "$EXPORTER"; then
  [ $((rss_after - rss_before)) -lt 20000 ] ||
    fail "memory: $rss_before KiB before, $rss_during during, $rss_after after 12 non-readers"
fi
echo "12 clients that do not read a $(curl -s "http://$many/metrics" | wc -c)-byte answer: scrapes served; resident $rss_before KiB, $rss_during during, $rss_after after"

# A standard error that nobody reads, full before the start: the daemon
# serves all the same, and counts the lines it could not write.
mkfifo "$work/err"
exec {keep}<>"$work/err"
head -c 65536 /dev/zero >&"$keep"
"$EXPORTER" --config.file="$work/good.yml" --web.listen-address=127.0.0.1:0 2>"$work/err" &
quiet_pid=$!
pids+=("$quiet_pid")
quiet=
for _ in $(seq 100); do
  quiet=$(ss -Hltnp | sed -n "s/.* \(127\.0\.0\.1:[0-9]*\) .*pid=$quiet_pid,.*/\1/p")
  [ -n "$quiet" ] && break
  sleep 0.05
done
[ -n "$quiet" ] || fail "with standard error full, the exporter does not listen"
for _ in $(seq 60); do curl -s -m 2 -o /dev/null -X POST "http://$quiet/-/reload"; done
metrics=$(curl -s -m 5 -H "X-Prometheus-Scrape-Timeout-Seconds: 1" "http://$quiet/metrics") || fail "with standard error full, no scrape is answered"
grep -qx 'seatwatch_licence_up{licence="ok"} 1' <<<"$metrics" || fail "standard error full: $metrics"
grep -qx 'seatwatch_exporter_log_lines_dropped_total{reason="rate"} [1-9][0-9]*' <<<"$metrics" ||
  fail "lines a client caused are not limited: $(grep dropped <<<"$metrics")"
exec {keep}>&-
echo "standard error full: served; $(grep '^seatwatch_exporter_log_lines_dropped_total' <<<"$metrics" | tr '\n' ' ')"

# Ports out of range are refused, not taken modulo 65536.
timeout 5 "$EXPORTER" --config.file="$work/good.yml" --web.listen-address=127.0.0.1:99999 2>"$work/port.err" &&
  fail "listened on 127.0.0.1:99999"
grep -q "port '99999' is not a number from 0 to 65535" "$work/port.err" || fail "port: $(cat "$work/port.err")"

# Wrong passwords in a flood: a remembered login does not wait behind
# them, a password with a NUL is refused, and "basic" is a scheme name in
# any case.
hash=$(htpasswd -nbBC 10 prometheus 'scrape me' | cut -d: -f2)
printf 'basic_auth_users:\n  prometheus: %s\n' "$hash" >"$work/web.yml"
EXPORTER_LOG=$work/login.log start_exporter --config.file="$work/good.yml" --web.config.file="$work/web.yml" \
  --web.listen-address=127.0.0.1:0
login=http://$address
[ "$(curl -s -u 'prometheus:scrape me' "$login/-/healthy")" = healthy ] || fail "the right login is refused"
nul=$(printf 'prometheus:scrape me\0junk' | base64 -w0)
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Basic $nul" "$login/-/healthy")" = 401 ] ||
  fail "a password with a NUL logs in"
right=$(printf 'prometheus:scrape me' | base64 -w0)
[ "$(curl -s -H "Authorization: bAsIc $right" "$login/-/healthy")" = healthy ] || fail "'bAsIc' is refused"
flood=()
for i in $(seq 20); do
  (end=$((SECONDS + 3)); while [ $SECONDS -lt $end ]; do curl -s -o /dev/null -u "prometheus:wrong$i" "$login/-/healthy"; done) &
  flood+=($!)
done
sleep 0.5
slowest=0
for _ in $(seq 10); do
  took=$(curl -s -o /dev/null -w '%{time_total}' -u 'prometheus:scrape me' "$login/-/healthy")
  slowest=$(awk -v a="$slowest" -v b="$took" 'BEGIN { print (b > a ? b : a) }')
  sleep 0.1
done
wait "${flood[@]}"
awk -v t="$slowest" 'BEGIN { exit !(t < 0.3) }' || fail "a remembered login took $slowest s behind 20 wrong ones"
echo "20 clients sending wrong passwords: a remembered login answered within $slowest s"

# Descriptors too short to query every server: those not queried are not
# down, and no licence is said to be unserved on their account.
{
  echo 'licences:'
  for i in $(seq 30); do
    printf 'SERVER1=127.0.0.1 %s A;\nSERVER2=127.0.0.1 %s B;\nSERVER3=127.0.0.1 %s C;\n' \
      "$held" "$held" "$held" >"$work/lic/triad$i.lic"
    echo "  triad$i: lic/triad$i.lic"
  done
} >"$work/triads.yml"
prlimit --nofile=64:64 "$EXPORTER" --config.file="$work/triads.yml" --web.listen-address=127.0.0.1:0 \
  2>"$work/short.log" &
pids+=($!)
waits_for "$work/short.log" 'msg="started"' || fail "not started with 64 descriptors"
short=$(sed -n 's/.*msg="listening" address="\([^"]*\)".*/\1/p' "$work/short.log")
metrics=$(curl -s -m 5 -H 'X-Prometheus-Scrape-Timeout-Seconds: 1' "http://$short/metrics")
not_queried=$(grep -c '^seatwatch_server_not_queried{.*} 1$' <<<"$metrics" || true)
[ "$not_queried" -gt 0 ] || fail "descriptors short: every server was queried: $(grep -c server_up <<<"$metrics")"
while read -r labels; do
  grep -qF "seatwatch_server_up$labels " <<<"$metrics" && fail "a server not queried is exported as up or down: $labels"
done < <(sed -n 's/^seatwatch_server_not_queried\({.*}\) 1$/\1/p' <<<"$metrics")
grep -qx 'seatwatch_exporter_queries_not_started_total [1-9][0-9]*' <<<"$metrics" ||
  fail "queries not started are not counted: $(grep not_started <<<"$metrics")"
for i in $(seq 30); do
  n=$(grep -c "^seatwatch_server_not_queried{licence=\"triad$i\",.*} 1$" <<<"$metrics" || true)
  if [ "$n" -ge 2 ]; then
    grep -q "^seatwatch_licence_up{licence=\"triad$i\"}" <<<"$metrics" &&
      fail "triad$i: $n of its servers not queried, yet licence_up is said"
  else
    grep -qx "seatwatch_licence_up{licence=\"triad$i\"} 0" <<<"$metrics" || fail "triad$i: licence_up is not 0"
  fi
done
said=$(grep -c '^seatwatch_licence_up{' <<<"$metrics" || true)
echo "descriptors short: $not_queried of 90 servers not queried, none of them exported as down; licence_up said for $said of 30 licences"

# The configuration check reads every licence as a scrape would, as the
# service's user: a missing file, a port typo, a bad entry of three and, as
# root, a file only root can read are each named, and the check fails.
mkdir -p "$work/check/lic"
chmod 755 "$work/check" "$work/check/lic"
printf 'SERVER=127.0.0.1;\nPORT=27000;\n' >"$work/check/lic/ok.lic"
install -m 600 "$work/check/lic/ok.lic" "$work/check/lic/secret.lic"
printf 'SERVER=127.0.0.1;\nPORT=2700O;\n' >"$work/check/lic/typo.lic"
printf 'SERVER1=a 1 A;\nSERVER2=::1 2 B v6;\nSERVER3=c x C;\n' >"$work/check/lic/three.lic"
printf 'licences:\n  ok: lic/ok.lic\n  secret: lic/secret.lic\n  gone: lic/gone.lic\n  typo: lic/typo.lic\n  three: lic/three.lic\n' \
  >"$work/check/exporter.yml"
c=$work/check
status=0
out=$("$EXPORTER" --config.check --config.file="$c/exporter.yml" 2>"$work/check.err") || status=$?
if [ "$(id -u)" -eq 0 ]; then
  secret="  secret: $c/lic/secret.lic: cannot be used: licence file '$c/lic/secret.lic' cannot be read: Permission denied"
  problems=4 as=$'\nread as user nobody'
else
  secret="  secret: $c/lic/secret.lic: SERVER 127.0.0.1:27000"
  problems=3 as=
fi
expected="$c/exporter.yml: 5 licences
  ok: $c/lic/ok.lic: SERVER 127.0.0.1:27000
$secret
  gone: $c/lic/gone.lic: cannot be used: licence file '$c/lic/gone.lic' cannot be read: No such file or directory
  typo: $c/lic/typo.lic: cannot be used: licence file '$c/lic/typo.lic' names no complete server: port '2700O' is not a number or a known service
  three: $c/lic/three.lic: SERVER1 a:1, SERVER2 [::1]:2, SERVER3 c:x (port 'x' is not a number or a known service)$as"
[ "$out" = "$expected" ] || fail "the configuration check said:"$'\n'"$out"$'\n'"expected:"$'\n'"$expected"
[ "$status" = 1 ] || fail "the configuration check exited $status with $problems problems"
[ "$(cat "$work/check.err")" = "seatwatch-exporter: $problems problems in the licences: see above" ] ||
  fail "the check's summary: $(cat "$work/check.err")"
if [ "$(id -u)" -eq 0 ]; then
  out=$("$EXPORTER" --config.check-as=root --config.file="$c/exporter.yml" 2>/dev/null) || true
  grep -qxF "  secret: $c/lic/secret.lic: SERVER 127.0.0.1:27000" <<<"$out" || fail "--config.check-as=root: $out"
  # From a root shell that has supplementary groups, the check keeps none,
  # as the service has none: a licence only root's group reads fails.
  # Nor nobody's own group, which the unit's dynamic user does not have.
  install -m 640 -g 0 "$c/lic/ok.lic" "$c/lic/group.lic"
  install -m 640 -g nogroup "$c/lic/ok.lic" "$c/lic/nogroup.lic"
  printf 'licences:\n  group: lic/group.lic\n  nogroup: lic/nogroup.lic\n' >"$c/group.yml"
  out=$(setpriv --groups 0 -- "$EXPORTER" --config.check --config.file="$c/group.yml" 2>/dev/null) || true
  for l in group nogroup; do
    grep -qxF "  $l: $c/lic/$l.lic: cannot be used: licence file '$c/lic/$l.lic' cannot be read: Permission denied" \
      <<<"$out" || fail "the check read $l.lic as the service could not: $out"
  done
  status=0
  "$EXPORTER" --config.check-as= --config.file="$c/group.yml" >/dev/null 2>"$work/check.err" || status=$?
  [ "$status" = 2 ] && grep -qF -- "--config.check-as needs a user name" "$work/check.err" ||
    fail "an empty --config.check-as: status $status, $(cat "$work/check.err")"
  # A key only root can read fails the check as it would fail the service.
  install -m 600 /dev/null "$c/server.key"
  install -m 644 /dev/null "$c/server.pem"
  printf 'tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n' >"$c/web.yml"
  "$EXPORTER" --config.check --config.file="$work/good.yml" --web.config.file="$c/web.yml" \
    >/dev/null 2>"$work/check.err" && fail "a key only root can read passed the check"
  grep -qF "tls_server_config.key_file: $c/server.key: cannot be read: Permission denied" "$work/check.err" ||
    fail "the unreadable key: $(cat "$work/check.err")"
fi

# With the service's own flags: the unit's pre-start check and the handbook's
# command both read a rules file named only in the defaults file, and
# without those flags the same check fails.
cat >"$c/mine.yml" <<'YAML'
formats:
  mine:
    rules:
      - name: any
        pattern: '^(?P<feature>[A-Z]+) (?P<used>\d+)$'
YAML
printf 'licences:\n  ok:\n    path: lic/ok.lic\n    format: mine\n' >"$c/formats.yml"
printf 'ARGS="--config.file=%s --rules.file=%s --web.listen-address=127.0.0.1:0"\n' \
  "$c/formats.yml" "$c/mine.yml" >"$c/default"
pre=$(sed -n 's|^ExecStartPre=-/usr/bin/seatwatch-exporter ||p' "$here/packaging/seatwatch-exporter.service")
[ -n "$pre" ] || fail "the unit runs no check before it starts"
# As systemd expands it: $ARGS split at spaces.
(. "$c/default" && "$EXPORTER" ${pre//\$ARGS/$ARGS}) >/dev/null 2>"$work/check.err" ||
  fail "the unit's check with its flags: $(cat "$work/check.err")"
readme=$(grep -m1 "seatwatch-exporter --config.check \$ARGS" "$here/docs/handbook/prometheus.md" | sed 's/^ *sudo //')
[ -n "$readme" ] || fail "no check command in the handbook"
readme=${readme//\/etc\/default\/seatwatch-exporter/$c/default}
readme=${readme//exec seatwatch-exporter/exec $EXPORTER}
bash -c "$readme" >/dev/null 2>"$work/check.err" || fail "the handbook's check: $(cat "$work/check.err")"
printf 'ARGS="--config.file=%s"\n' "$c/formats.yml" >"$c/default"
bash -c "$readme" >/dev/null 2>"$work/check.err" && fail "the handbook's check passed without the rules file"
grep -qF 'licences.ok.format: ' "$work/check.err" || fail "without the rules file: $(cat "$work/check.err")"

kill -TERM "$pid"
for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$pid" 2>/dev/null && fail "SIGTERM did not stop the exporter within a second"
echo "exporter_faults_test: passed"
