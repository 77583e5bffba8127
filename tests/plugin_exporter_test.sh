#!/usr/bin/env bash
# check_seatwatch --exporter against check_seatwatch asking the servers
# itself, both run by hand on the same licences: a licence of three
# stand-ins with one down, read by a format and judged by its seats, and
# a single server. The outputs must be the same, times aside. Then what
# asking the exporter saves: a server that stops after its last query is
# still up through the exporter within --exporter.max-age, down past it.
# Then the words for an exporter that does not know the licence, one that
# cannot be reached, and TLS with a login (openssl certificates, an
# htpasswd hash), right and wrong.
# Usage: plugin_exporter_test.sh CHECK_SEATWATCH SEATWATCH_EXPORTER SEATWATCH_STANDIN
set -euo pipefail
plugin=$(realpath "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
EXPORTER=$(realpath "$2")
STANDIN=$(realpath "$3") source "$here/scripts/standin.sh"
fail() { echo "plugin_exporter_test: $*" >&2; exit 1; }
# run STATUS ARGS...: the plugin's whole output, its times as T, which must
# end with STATUS.
run() {
  local want=$1 status=0 out
  shift
  out=$(timeout 20 "$plugin" "$@") || status=$?
  [ "$status" = "$want" ] || fail "check_seatwatch $*: exit $status, want $want: $out"
  sed -E 's/[0-9]+\.[0-9]+s/T/g' <<<"$out"
}

start_server
one=$port
start_server
two=$port
start_server -m refuse
down=$port
# The single server answers twice: the exporter's query and the plugin's.
start_server -n 2
single=$port
printf 'SERVER1=127.0.0.1 %s HOSTID=a;\nSERVER2=127.0.0.1 %s HOSTID=b;\nSERVER3=127.0.0.1 %s HOSTID=c;\nFEATURE=MESH_TOOLKIT VERSION=12.4 SEATS=5 EXPIRES=2027-01-31;\n' \
  "$one" "$two" "$down" >"$work/three.lic"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$single" >"$work/single.lic"
{
  sed -n '/^formats:/,$p' "$here/examples/rules.yml"
  printf 'licences:\n  three:\n    path: three.lic\n    format: standin\n  single: single.lic\n  seen: {log: site.log, log_format: ledger}\n'
} >"$work/exporter.yml"
start_exporter --config.file="$work/exporter.yml" --web.listen-address=127.0.0.1:0
url=http://$address
thresholds=(--seats-warning=50% --seats-critical=2: --queued-critical=9 --expiry-warning=3650)

# The same verdict, word for word, whoever asks.
via=$(run 2 --exporter="$url" --licence=three "${thresholds[@]}")
direct=$(run 2 --config.file="$work/exporter.yml" --licence=three "${thresholds[@]}")
[ "$via" = "$direct" ] || fail "three servers: through the exporter
$via
asking them
$direct"
case $via in
  "SEATWATCH CRITICAL - MESH_TOOLKIT: 5 of 5 seats in use, 2 queued, 2 of 3 servers up, SERVER3 127.0.0.1:$down down (Connection refused), "*) ;;
  *) fail "three servers: $via" ;;
esac
three=$via
via=$(run 0 --exporter="$url" --licence=single -w 5 -c 9)
direct=$(run 0 --config.file="$work/exporter.yml" --licence=single -w 5 -c 9)
[ "$via" = "$direct" ] || fail "one server: through the exporter '$via', asking it '$direct'"
[ "$via" = "SEATWATCH OK - 1 of 1 server up | servers_up=1;1:;1:;0;1 time_SERVER=T;5;9;0;10 time=T;;;0;10
SERVER 127.0.0.1:$single up, T, 1676 bytes" ] || fail "one server: $via"

# The server is gone; the exporter's query of it, a second old, serves.
for _ in $(seq 50); do
  run 2 -F "$work/single.lic" >/dev/null 2>&1 || break
  sleep 0.1
done
[ "$(run 2 -F "$work/single.lic" | sed -n 1p)" = \
  "SEATWATCH CRITICAL - 0 of 1 server up, SERVER 127.0.0.1:$single down (Connection refused) | servers_up=0;1:;1:;0;1 time_SERVER=U;;;0;10 time=T;;;0;10" ] ||
  fail "the stand-in still answers"
[ "$(run 0 --exporter="$url" --licence=single | sed -n 1p)" = \
  "SEATWATCH OK - 1 of 1 server up | servers_up=1;1:;1:;0;1 time_SERVER=T;;;0;10 time=T;;;0;10" ] ||
  fail "within its max-age, the exporter's query was not taken"
run 2 --exporter="$url" --licence=single --exporter.max-age=0 >"$work/out"
[ "$(sed -n 1p "$work/out")" = \
  "SEATWATCH CRITICAL - 0 of 1 server up, SERVER 127.0.0.1:$single down (Connection refused) | servers_up=0;1:;1:;0;1 time_SERVER=U;;;0;10 time=T;;;0;10" ] ||
  fail "past its max-age, the exporter did not query again: $(cat "$work/out")"
echo "the same output through the exporter as asking the servers; its last query taken within --exporter.max-age"

# unknown_is WANT ARGS...: UNKNOWN, and its whole first line.
unknown_is() {
  local want=$1
  shift
  got=$(run 3 "$@")
  [ "$got" = "$want" ] || fail "check_seatwatch $*: '$got', want '$want'"
}
unknown_is "SEATWATCH UNKNOWN - the exporter $url does not know licence 'nope'" --exporter="$url" --licence=nope
unknown_is "SEATWATCH UNKNOWN - the exporter $url answered HTTP 409: licence 'seen' is watched only through its log: nothing is queried" \
  --exporter="$url" --licence=seen
unknown_is "SEATWATCH UNKNOWN - the seat, queue, expiry and feature options need a format: licence 'single' has none in the exporter's configuration" \
  --exporter="$url" --licence=single --seats-warning=90%
# A port nobody listens on: the one the refusing stand-in had.
got=$(run 3 --exporter="http://127.0.0.1:$down" --licence=single)
[[ $got == "SEATWATCH UNKNOWN - the exporter http://127.0.0.1:$down: cannot ask http://127.0.0.1:$down/check: "* ]] ||
  fail "an exporter that is not there: $got"
# Not an exporter: a stand-in's report is not its answer.
got=$(run 3 --exporter="http://127.0.0.1:$one" --licence=single -t 2)
[[ $got == "SEATWATCH UNKNOWN - the exporter http://127.0.0.1:$one: cannot ask "* ]] ||
  fail "a licence server taken for the exporter: $got"
echo "UNKNOWN in words: an unknown licence, one seen only through its log, no format, no exporter, not an exporter"

# TLS and a login.
make_certs
hash=$(htpasswd -nbBC 10 nagios 'correct horse' | cut -d: -f2)
cat >"$work/web.yml" <<YAML
tls_server_config:
  cert_file: tls/server.pem
  key_file: tls/server.key
basic_auth_users:
  nagios: '$hash'
YAML
printf 'correct horse\n' >"$work/password"
printf 'wrong\n' >"$work/wrong"
EXPORTER_LOG=$work/tls.log start_exporter --config.file="$work/exporter.yml" --web.config.file="$work/web.yml" \
  --web.listen-address=127.0.0.1:0
tls=(--exporter="https://$address" --licence=three --exporter.ca-file="$work/tls/ca.pem" --exporter.user=nagios)
got=$(run 2 "${tls[@]}" --exporter.password-file="$work/password" "${thresholds[@]}")
[ "$got" = "$three" ] || fail "over TLS with a login: '$got', want '$three'"
unknown_is "SEATWATCH UNKNOWN - the exporter https://$address refused the login (HTTP 401)" \
  "${tls[@]}" --exporter.password-file="$work/wrong"
got=$(run 3 --exporter="https://$address" --licence=three --exporter.user=nagios --exporter.password-file="$work/password")
[[ $got == "SEATWATCH UNKNOWN - the exporter https://$address: cannot ask https://$address/check: "* ]] ||
  fail "a certificate from a CA not trusted: $got"
echo "over TLS with a login: judged; a wrong password and an untrusted certificate UNKNOWN in words"
