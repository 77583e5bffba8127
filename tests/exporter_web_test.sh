#!/usr/bin/env bash
# seatwatch-exporter's web configuration, with certificates made by openssl,
# a hash made by htpasswd and curl as the client: TLS (a wrong CA, plain
# HTTP, TLS 1.1 and, under RequireAndVerifyClientCert, a client without a
# certificate or with one from another CA all fail), logins (right, wrong,
# unknown user, none, a 100 KB header), the headers it may set, reloads
# that change or break it, keys it refuses, and the socket from systemd.
# Usage: exporter_web_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$@"
fail() { echo "exporter_web_test: $*" >&2; exit 1; }

make_certs
tls=$work/tls
start_server -m hold -n 0 -t 60
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/held.lic"
printf 'licences:\n  held: held.lic\n' >"$work/exporter.yml"
hash=$(htpasswd -nbBC 10 alice 'correct horse' | cut -d: -f2)
web=$work/web.yml
cat >"$web" <<YAML
tls_server_config:
  cert_file: tls/server.pem
  key_file: tls/server.key
http_server_config:
  headers:
    X-Frame-Options: deny
    Content-Security-Policy: "default-src 'none'"
basic_auth_users:
  alice: '$hash'
YAML
start_exporter --config.file="$work/exporter.yml" --web.config.file="$web" \
  --web.listen-address=127.0.0.1:0 --web.page-address=127.0.0.1:0
pid=$exporter_pid
url=https://$address
page=https://$(sed -n 's/.*msg="listening" address="\([^"]*\)" tls="true" serves="status page".*/\1/p' "$work/exporter.log")
[ "$page" != https:// ] || fail "the page's own address is not logged: $(cat "$work/exporter.log")"

# answer [curl arguments]: the HTTP status, or curl's exit code as "exitN"
# when no answer came.
answer() {
  local code=0 got
  got=$(curl -s -o /dev/null -w '%{http_code}' -m 5 "$@") || code=$?
  [ "$code" = 0 ] && echo "$got" || echo "exit$code"
}
ok=(--cacert "$tls/ca.pem" -u 'alice:correct horse')
[ "$(answer "${ok[@]}" "$url/-/healthy")" = 200 ] || fail "no answer over TLS"
for row in "exit60 --cacert $tls/other.pem -u alice:x $url/-/healthy" \
  "exit35 --cacert $tls/ca.pem --tlsv1.1 --tls-max 1.1 $url/-/healthy" \
  "exit52 http://$address/-/healthy"; do
  set -- $row
  want=$1
  shift
  [ "$(answer "$@")" = "$want" ] || fail "curl $*: $(answer "$@"), expected $want"
done
# Those three handshakes failed and are counted; the scrapes that passed
# are not. The count is taken as each connection closes, which may come
# just after curl has given up.
failures() { curl -s "${ok[@]}" "$url/metrics" | sed -n 's/^seatwatch_exporter_tls_handshake_failures_total //p'; }
for _ in $(seq 20); do
  [ "$(failures)" = 3 ] && break
  sleep 0.1
done
[ "$(failures)" = 3 ] || fail "failed TLS handshakes counted $(failures) times, not 3"

# The page's own address: the page, its style sheet, no login; nothing else,
# neither the metrics nor a reload. The main address still asks a login.
for row in "200 $page/" "200 $page/style.css" "404 $page/metrics" "404 $page/probe?target=held" \
  "404 $page/-/healthy" "404 -X POST $page/-/reload" "401 $url/"; do
  set -- $row
  want=$1
  shift
  [ "$(answer --cacert "$tls/ca.pem" "$@")" = "$want" ] || fail "curl $*: $(answer --cacert "$tls/ca.pem" "$@"), expected $want"
done
# Its page links only what it serves; the main address's page links the
# metrics.
grep -qF 'href="metrics"' <<<"$(curl -s --cacert "$tls/ca.pem" "$page/")" && fail "the page's own address links the metrics"
grep -qF 'href="metrics"' <<<"$(curl -s "${ok[@]}" "$url/")" || fail "the main address's page does not link the metrics"

# Logins: each refusal is 401 and asks for Basic.
# Over the limit but within what the exporter reads before it answers: a
# larger header is refused before it has all arrived, and the reset of a
# connection closed with bytes unread can then beat the 431 to curl.
printf 'X-Big: %s\r\n' "$(head -c 24000 /dev/zero | tr '\0' a)" >"$work/big-header"
for row in "200 alice:correct%horse" "401 alice:wrong" "401 bob:correct%horse" "401 -" \
  "401 :" "431 big"; do
  set -- $row
  login=(-u "${2//%/ }")
  [ "$2" = - ] && login=()
  [ "$2" = big ] && login=(-u 'alice:correct horse' -H "@$work/big-header")
  got=$(curl -s -o /dev/null -D "$work/headers" -w '%{http_code}' --cacert "$tls/ca.pem" \
    "${login[@]}" "$url/metrics")
  [ "$got" = "$1" ] || fail "login $2: $got, expected $1"
  if [ "$1" = 401 ]; then
    grep -qi '^WWW-Authenticate: Basic realm="seatwatch-exporter", charset="UTF-8"' "$work/headers" ||
      fail "401 without WWW-Authenticate: $(cat "$work/headers")"
  fi
done
headers=$(curl -s -o /dev/null -D - "${ok[@]}" "$url/")
for want in 'X-Frame-Options: deny' "Content-Security-Policy: default-src 'none'" \
  'X-Content-Type-Options: nosniff'; do
  grep -qiF "$want" <<<"$headers" || fail "no '$want': $headers"
done
grep -qi "style-src" <<<"$headers" && fail "the configured policy did not replace the default"

# An unknown user costs a bcrypt as a known one does: its refusal takes no
# less than a tenth of the time of a wrong password (both about 70 ms).
time_of() { curl -s -o /dev/null -w '%{time_total}' --cacert "$tls/ca.pem" -u "$1" "$url/metrics"; }
wrong=$(time_of alice:wrong)
unknown=$(time_of nobody:wrong)
awk -v w="$wrong" -v u="$unknown" 'BEGIN { exit !(u > w / 10) }' ||
  fail "an unknown user took $unknown s, a wrong password $wrong s"

# TLS versions: max_version TLS12 refuses a TLS 1.3 client; a reload that
# changes min_version alone takes effect.
for versions in "max_version: TLS12|exit35 --tlsv1.3|200 --tlsv1.2 --tls-max 1.2" \
  "min_version: TLS13|exit35 --tlsv1.2 --tls-max 1.2|200 --tlsv1.3" \
  "min_version: TLS12|200 --tlsv1.2 --tls-max 1.2|200 --tlsv1.3"; do
  IFS='|' read -r setting refused allowed <<<"$versions"
  sed -i '/_version:/d' "$web"
  sed -i "s/^  key_file: tls\/server.key$/&\n  $setting/" "$web"
  [ "$(answer "${ok[@]}" -X POST "$url/-/reload")" = 200 ] || fail "$setting: not reloaded"
  for row in "$refused" "$allowed"; do
    set -- $row
    want=$1
    shift
    [ "$(answer "${ok[@]}" "$@" "$url/-/healthy")" = "$want" ] || fail "$setting: curl $*: $(answer "${ok[@]}" "$@" "$url/-/healthy"), expected $want"
  done
done

# Reload with a client CA required: only a client certificate it signed is
# let in, and the handshake itself fails without one. A scrape in flight
# meanwhile still gets its answer from the daemon it came to, which then
# stops.
threads=$(ls "/proc/$pid/task" | wc -l)
curl -s "${ok[@]}" -H 'X-Prometheus-Scrape-Timeout-Seconds: 2' "$url/probe?target=held" \
  >"$work/in-flight" &
in_flight=$!
sleep 0.3
cat >"$web" <<YAML
tls_server_config:
  cert_file: $tls/server.pem
  key_file: $tls/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: $tls/ca.pem
  min_version: TLS13
YAML
kill -HUP "$pid"
waits_for "$work/exporter.log" 'configuration reloaded' || fail "not reloaded: $(cat "$work/exporter.log")"
wait "$in_flight" || fail "the scrape in flight failed at the reload"
grep -qx 'seatwatch_licence_up{licence="held"} 0' "$work/in-flight" ||
  fail "the scrape in flight lost its answer: $(cat "$work/in-flight")"
for _ in $(seq 30); do
  [ "$(ls "/proc/$pid/task" | wc -l)" -le "$threads" ] && break
  sleep 0.1
done
[ "$(ls "/proc/$pid/task" | wc -l)" -le "$threads" ] || fail "the old daemon's thread is left after its last connection"
client=(--cert "$tls/client.pem" --key "$tls/client.key")
[ "$(answer --cacert "$tls/ca.pem" "${client[@]}" "$url/-/healthy")" = 200 ] ||
  fail "the client certificate is refused"
# Under TLS 1.3 the client learns of the refusal after it has sent its
# request, as a failure to send or to receive: no answer either way.
for row in "exit5[256] --cacert $tls/ca.pem" \
  "exit5[256] --cacert $tls/ca.pem --cert $tls/other-client.pem --key $tls/other-client.key" \
  "exit35 --cacert $tls/ca.pem ${client[*]} --tls-max 1.2"; do
  set -- $row
  want=$1
  shift
  got=$(answer "$@" "$url/-/healthy")
  [[ "$got" == $want ]] || fail "curl $*: $got, expected $want"
done

# The page's own address asks no client certificate: a browser opens it.
[ "$(answer --cacert "$tls/ca.pem" "$page/")" = 200 ] || fail "the page asks a client certificate"

# A file that does not load keeps the running settings and says why; a key
# it cannot honour is refused by name.
for text in 'tls_server_config:\n  cert_file: tls/server.pem\n  key_file: tls/missing.key\n' \
  'tls_server_config:\n  cert_file: tls/server.pem\n  key_file: tls/server.key\n  cipher_suites: [x]\n' \
  'basic_auth_users:\n  alice: secret\n' 'rate_limit: {burst: 5}\n' 'tls_config: {}\n'; do
  printf "$text" >"$web"
  [ "$(curl -s -o /dev/null -w '%{http_code}' -X POST --cacert "$tls/ca.pem" "${client[@]}" "$url/-/reload")" = 500 ] ||
    fail "a bad web configuration was taken: $(cat "$web")"
  [ "$(answer --cacert "$tls/ca.pem" "${client[@]}" "$url/-/healthy")" = 200 ] ||
    fail "the running settings were lost"
done
for want in "err=\"$web: tls_server_config.key_file: $work/tls/missing.key: cannot be read: No such file or directory\"" \
  "err=\"$web:4: tls_server_config: 'cipher_suites' is not supported\"" \
  "err=\"$web:2: basic_auth_users.alice: not a bcrypt hash" \
  "err=\"$web:1: 'rate_limit' is not supported" "err=\"$web:1: unknown key 'tls_config'\""; do
  grep -qF "$want" "$work/exporter.log" || fail "not logged: $want"$'\n'"$(cat "$work/exporter.log")"
done
err=$("$EXPORTER" --config.file="$work/exporter.yml" --web.config.file="$web" 2>&1) &&
  fail "started with an unknown key"
grep -qF "unknown key 'tls_config'" <<<"$err" || fail "start: $err"

# Back to plain HTTP, without a restart.
: >"$web"
kill -HUP "$pid"
for _ in $(seq 50); do
  [ "$(answer "http://$address/-/healthy")" = 200 ] && break
  sleep 0.1
done
[ "$(answer "http://$address/-/healthy")" = 200 ] || fail "plain HTTP after a reload without TLS"

# The socket from systemd: systemd-socket-activate listens, as the shipped
# .socket unit does, and starts the exporter at the first connection. It
# takes no port 0, so the port is one the OS chose a moment before.
for _ in 1 2 3; do
  port=$(sed -n 's/.*msg="listening" address="127.0.0.1:\([0-9]*\)".*/\1/p' "$work/exporter.log" | tail -n 1)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  systemd-socket-activate -l "127.0.0.1:$port" "$EXPORTER" --config.file="$work/exporter.yml" \
    --web.systemd-socket 2>"$work/activated.log" &
  pids+=($!)
  sleep 0.3
  kill -0 "${pids[-1]}" 2>/dev/null && break
  EXPORTER_LOG=$work/exporter.log start_exporter --config.file="$work/exporter.yml" \
    --web.listen-address=127.0.0.1:0
  pid=$exporter_pid
done
[ "$(curl -s -m 5 "http://127.0.0.1:$port/-/healthy")" = healthy ] ||
  fail "no answer on the socket from systemd: $(cat "$work/activated.log")"
# Its log lines are written off the thread that answers: the line may
# follow the first answer.
waits_for "$work/activated.log" "msg=\"listening\" address=\"127.0.0.1:$port\"" ||
  fail "the socket from systemd is not logged: $(cat "$work/activated.log")"
err=$("$EXPORTER" --config.file="$work/exporter.yml" --web.systemd-socket 2>&1) &&
  fail "started with --web.systemd-socket and no socket"
grep -qF 'systemd handed over no socket' <<<"$err" || fail "no socket: $err"
echo "exporter_web_test: TLS, client certificates, logins, headers, reloads and the socket from systemd as expected; a wrong password took $wrong s, an unknown user $unknown s"
