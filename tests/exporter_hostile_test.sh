#!/usr/bin/env bash
# seatwatch-exporter against clients that misbehave: 500 idle connections,
# 600 (more than it takes at once), 200 that send a header a byte a second,
# 100 that send a reload's body so, a 1 MB URL, a 1 MB header, headers just
# under and over the limit, ambiguous framing, a bad request line, a body
# on GET, pipelined requests and a client that reads its answer a byte a
# second. While each goes on, a normal scrape must be
# answered within 100 ms; after each, the exporter's descriptors and
# threads must be back where they were. Prints a table of both.
# Usage: exporter_hostile_test.sh SEATWATCH_EXPORTER SEATWATCH_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/standin.sh"
test_binaries "$@"
fail() { echo "exporter_hostile_test: $*" >&2; exit 1; }
# A write to a connection the exporter has shut must not end this script.
trap '' PIPE
ulimit -n "$(ulimit -Hn)"

start_server -n 0 -t 120
mkdir "$work/lic"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/lic/ok.lic"
printf 'licences:\n  ok: lic/ok.lic\n' >"$work/exporter.yml"
timeout=3
start_exporter --config.file="$work/exporter.yml" --web.listen-address=127.0.0.1:0 \
  --web.connection-timeout=$timeout
pid=$exporter_pid
host=${address%:*}
http_port=${address##*:}

fds() { ls "/proc/$pid/fd" | wc -l; }
threads() { ls "/proc/$pid/task" | wc -l; }
# A scrape as Prometheus makes it: answered, whole, within 100 ms.
scrape() {
  local out seconds
  out=$(curl -s -m 5 -w '\n%{time_total}' "http://$address/metrics") || fail "$1: the scrape failed"
  seconds=$(tail -n 1 <<<"$out")
  grep -qx 'seatwatch_licence_up{licence="ok"} 1' <<<"$out" || fail "$1: the scrape lacks its licence"
  awk -v s="$seconds" 'BEGIN { exit !(s < 0.1) }' || fail "$1: the scrape took $seconds s"
  echo "$seconds"
}
scrape warm-up >/dev/null
# The page's drawing thread is started at the first page and kept.
curl -s -m 5 -o /dev/null "http://$address/" || fail "no status page"
base_fds=$(fds)
base_threads=$(threads)
printf '%-34s %12s %12s %14s %12s\n' case "fds during" "fds after" "threads after" "scrape (s)" >"$work/table"
# settled CASE DURING SCRAPE: waits up to the time-out and 3 s more for the
# descriptors and threads to return, and adds a row to the table.
settled() {
  local n
  for n in $(seq $(((timeout + 3) * 10))); do
    [ "$(fds)" -le "$base_fds" ] && [ "$(threads)" -le "$base_threads" ] && break
    sleep 0.1
  done
  [ "$(fds)" -le "$base_fds" ] || fail "$1: $(fds) descriptors, $base_fds before"
  [ "$(threads)" -le "$base_threads" ] || fail "$1: $(threads) threads, $base_threads before"
  kill -0 "$pid" || fail "$1: the exporter is gone"
  printf '%-34s %12s %12s %14s %12s\n' "$1" "$2" "$(fds)" "$(threads)" "$3" >>"$work/table"
}
# opens N connections, their descriptors in the array conns.
open_connections() {
  conns=()
  local fd
  for _ in $(seq "$1"); do
    exec {fd}<>"/dev/tcp/$host/$http_port"
    conns+=("$fd")
  done
}
close_connections() {
  local fd
  for fd in "${conns[@]}"; do exec {fd}>&-; done
  conns=()
}

open_connections 500
sleep 0.5
during=$(fds)
took=$(scrape "500 idle connections")
[ "$during" -ge $((base_fds + 500)) ] || fail "500 idle connections: only $during descriptors"
close_connections
settled "500 idle connections" "$during" "$took"

# More than the 512 it takes at once: the longest idle make room, so a
# scrape is not kept waiting behind them until the time-out.
open_connections 600
sleep 0.5
during=$(fds)
took=$(scrape "600 idle connections")
close_connections
settled "600 idle connections" "$during" "$took"

# trickle N WHAT FIRST BYTES: N connections send FIRST at once, then a
# byte of BYTES a second; each is shut at the time-out, although bytes
# keep coming.
trickle() {
  local n=$1 what=$2 first=$3 bytes=$4 i fd
  open_connections "$n"
  for fd in "${conns[@]}"; do printf "$first" >&"$fd"; done
  during=0
  for i in $(seq $((timeout + 3))); do
    for fd in "${conns[@]}"; do printf '%s' "${bytes:i:1}" >&"$fd" 2>/dev/null || true; done
    [ "$i" = 1 ] && { during=$(fds); took=$(scrape "$n $what"); }
    sleep 1
  done
  [ "$during" -ge $((base_fds + n)) ] || fail "$n $what: only $during descriptors"
  [ "$(fds)" -le "$base_fds" ] || fail "$n $what still hold $(($(fds) - base_fds)) descriptors after $((timeout + 3)) s"
  close_connections
  settled "$n $what a byte a second" "$during" "$took"
}
trickle 200 headers '' 'GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'
# A reload's body: the deadline holds for the body too.
trickle 100 bodies 'POST /-/reload HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n' aaaaaaaaaaaaaaaa

# answer_of FILE: the status line the exporter wrote to a raw connection.
raw() {
  local fd
  exec {fd}<>"/dev/tcp/$host/$http_port"
  cat "$1" >&"$fd" 2>/dev/null || true
  timeout 5 cat <&"$fd" >"$work/answer" 2>/dev/null || true
  exec {fd}>&-
  tr -d '\r' <"$work/answer"
}
head -c 1000000 /dev/zero | tr '\0' a >"$work/mb"
{ printf 'GET /metrics?x='; cat "$work/mb"; printf ' HTTP/1.1\r\nHost: x\r\n\r\n'; } >"$work/long-url"
{ printf 'GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: '; cat "$work/mb"; printf '\r\n\r\n'; } >"$work/long-header"
printf 'GET /metrics HTTP/1.1 extra\r\nHost: x\r\n\r\n' >"$work/bad-line"
printf 'GARBAGE\r\n\r\n' >"$work/garbage"
printf 'GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello' >"$work/get-body"
printf 'GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\nGET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n' >"$work/pipelined"
# Ambiguous framing: a proxy in front might read other requests from it.
post='POST /-/reload HTTP/1.1\r\nHost: x\r\n'
printf "${post}Content-Length: 0\r\nContent-Length: 5\r\n\r\nhello" >"$work/two-lengths"
printf "${post}Content-Length : 5\r\n\r\nhello" >"$work/space-length"
printf "${post}Content-Length:\r\n 5\r\n\r\nhello" >"$work/folded-length"
printf "${post}Content-Length: -1\r\n\r\n" >"$work/negative-length"
printf "${post}Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" >"$work/length-and-chunked"
printf 'GET /-/healthy HTTP/1.1\r\n\r\n' >"$work/no-host"
printf 'GET /-/healthy HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n' >"$work/two-hosts"
printf 'GET /-/healthy HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n' >"$work/nul-header"
printf 'GET /-/healthy HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n' >"$work/folded"
printf 'GET /probe?target=ok%%00x HTTP/1.1\r\nHost: x\r\n\r\n' >"$work/nul-query"
# header BYTES, url BYTES: a request of about that many bytes, against the
# 16384 limit, in a header or in the request line.
for n in 16000 16300 16400 24000; do
  { printf 'GET /-/healthy HTTP/1.1\r\nHost: x\r\nX-Pad: '; head -c $((n - 60)) "$work/mb"; printf '\r\n\r\n'; } >"$work/header-$n"
done
for n in 16400 24000; do
  { printf 'GET /-/healthy?x='; head -c $((n - 40)) "$work/mb"; printf ' HTTP/1.1\r\nHost: x\r\n\r\n'; } >"$work/url-$n"
done
for row in "long-url 414 a 1 MB URL" "long-header 431 a 1 MB header" "bad-line 400 a bad request line" \
  "garbage closed garbage" "get-body 413 a body on GET" "pipelined 200 pipelined requests" \
  "two-lengths 400 two Content-Lengths" "space-length 400 a space before the colon" \
  "folded-length 400 a folded Content-Length" "negative-length 400 a negative Content-Length" \
  "length-and-chunked 400 a length and chunked" "no-host 400 no Host on HTTP/1.1" \
  "two-hosts 400 two Host headers" "url-16400 414 a URL of 16.4 KB" "url-24000 414 a URL of 24 KB" \
  "nul-header 400 a NUL in a header" "folded 400 a folded header" "nul-query 400 a NUL in the query" \
  "header-16000 200 a header of 16.0 KB" "header-16300 200 a header of 16.3 KB" \
  "header-16400 431 a header of 16.4 KB" "header-24000 431 a header of 24 KB"; do
  set -- $row
  answer=$(raw "$work/$1")
  status=$(sed -n '1s/^\(HTTP\/1.1 [0-9]*\).*/\1/p' <<<"$answer")
  [ "$2" = closed ] && [ -z "$answer" ] && status=closed
  [ "$status" = "HTTP/1.1 $2" ] || [ "$status" = "$2" ] || fail "${*:3}: $(head -c 300 <<<"$answer")"
  took=$(scrape "${*:3}")
  settled "${*:3} ($2)" - "$took"
done

# A client that reads its answer a byte a second.
exec {slow}<>"/dev/tcp/$host/$http_port"
printf 'GET / HTTP/1.1\r\nHost: x\r\n\r\n' >&"$slow"
during=$(fds)
for _ in 1 2 3; do
  dd bs=1 count=1 status=none <&"$slow" >/dev/null
  sleep 1
done
took=$(scrape "a slow reader")
exec {slow}>&-
settled "a reader of a byte a second" "$during" "$took"

# Descriptors short: with 64, the exporter takes fewer connections than it
# was told; a flood of 100 waits to be accepted, and a scrape already in
# flight still gets its query's answer.
start_server -m hold -n 0 -t 120
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/lic/held.lic"
printf 'licences:\n  held: lic/held.lic\n' >"$work/short.yml"
prlimit --nofile=64:64 "$EXPORTER" --config.file="$work/short.yml" --web.listen-address=127.0.0.1:0 \
  --web.connection-timeout=$timeout 2>"$work/short.log" &
pid=$!
pids+=("$pid")
waits_for "$work/short.log" 'msg="started"' || fail "not started with 64 descriptors: $(cat "$work/short.log")"
grep -q 'msg="fewer connections than --web.max-connections: descriptors are short" connections="32" descriptors="64"' \
  "$work/short.log" || fail "the cap was not lowered: $(cat "$work/short.log")"
address=$(sed -n 's/.*msg="listening" address="\([^"]*\)".*/\1/p' "$work/short.log")
http_port=${address##*:}
curl -s -m 10 -H 'X-Prometheus-Scrape-Timeout-Seconds: 2' "http://$address/metrics" >"$work/in-flight" &
scraper=$!
sleep 0.3
open_connections 100
wait "$scraper" || fail "descriptors short: the scrape in flight failed"
grep -qx 'seatwatch_licence_up{licence="held"} 0' "$work/in-flight" ||
  fail "descriptors short: the scrape in flight lost its answer: $(cat "$work/in-flight")"
grep -q 'seatwatch_server_response_seconds{licence="held".*} 1\.[45]' "$work/in-flight" ||
  fail "descriptors short: the held query did not run to its time limit: $(cat "$work/in-flight")"
during=$(fds)
close_connections
[ "$(curl -s -m 10 "http://$address/-/healthy")" = healthy ] || fail "descriptors short: no answer after the flood"
echo "descriptors short (64): the scrape in flight answered; $during descriptors with 100 connections waiting" >>"$work/table"

echo "exporter_hostile_test: descriptors $base_fds and threads $base_threads before each case"
cat "$work/table"
