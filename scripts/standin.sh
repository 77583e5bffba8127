# Sourced by the demo, the benchmarks and the engine tests: starts loopback
# stand-in servers ($STANDIN, by default build/seatwatch-standin) and the
# exporter, and stops them, with the scratch folder $work and every process
# whose pid is added to $pids, when the script exits ($work is kept, and
# named, when KEEP_WORK is set).
standin=${STANDIN:-build/seatwatch-standin}

# test_binaries EXPORTER STANDIN: a test's arguments, the programs to use.
test_binaries() {
  EXPORTER=$(realpath "$1")
  STANDIN=$(realpath "$2")
  standin=$STANDIN
  export EXPORTER STANDIN
}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
# A command that fails says where, so that a failure that set -e ends
# explains itself; functions and subshells inherit it.
set -E
trap 'echo "${BASH_SOURCE[0]##*/}:$LINENO: failed ($?): $BASH_COMMAND" >&2' ERR

# Starts build/seatwatch-standin with the given options, waits until it
# listens and sets $port to the port it prints.
start_server() {
  local out
  out=$(mktemp -p "$work")
  "$standin" "$@" >"$out" &
  pids+=($!)
  for _ in $(seq 50); do
    [ -s "$out" ] && { port=$(cat "$out"); return 0; }
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "the stand-in server ($*) did not start" >&2
  exit 1
}

# waits_for FILE TEXT: until FILE holds TEXT, for 10 s at most.
waits_for() {
  for _ in $(seq 200); do
    grep -qs "$2" "$1" && return 0
    sleep 0.05
  done
  return 1
}

# Starts $EXPORTER (by default build/seatwatch-exporter) with the given
# options, its log in $EXPORTER_LOG (by default $work/exporter.log), waits
# until it serves and sets $address to the first address it listens on and
# $exporter_pid.
start_exporter() {
  local log=${EXPORTER_LOG:-$work/exporter.log}
  "${EXPORTER:-build/seatwatch-exporter}" "$@" 2>"$log" &
  exporter_pid=$!
  pids+=("$exporter_pid")
  waits_for "$log" 'msg="started"' || true
  address=$(sed -n 's/.*msg="listening" address="\([^"]*\)".*/\1/p' "$log" | sed -n 1p)
  [ -n "$address" ] || { echo "seatwatch-exporter did not start: $(cat "$log")" >&2; exit 1; }
}

# Starts Debian's blackbox exporter with a module "licence" that sends "S"
# and expects a status report, as a licence server gives it; sets $bb to
# the address it listens on and $bb_pid.
start_blackbox() {
  cat >"$work/blackbox.yml" <<'YAML'
modules:
  licence:
    prober: tcp
    timeout: 5s
    tcp:
      query_response:
        - send: "S"
        - expect: "status report"
YAML
  prometheus-blackbox-exporter --config.file="$work/blackbox.yml" \
    --web.listen-address=127.0.0.1:0 >"$work/bb.log" 2>&1 &
  bb_pid=$!
  pids+=("$bb_pid")
  waits_for "$work/bb.log" 'Listening on' || {
    echo "the blackbox exporter did not start: $(cat "$work/bb.log")" >&2
    exit 1
  }
  bb=$(sed -n 's/.*msg="Listening on" address=\([0-9.:]*\).*/\1/p' "$work/bb.log" | sed -n 1p)
}

# start_victoria [FLAG]...: Debian's VictoriaMetrics, keeping whatever it
# is given; sets $victoria to its URL and $victoria_pid.
start_victoria() {
  victoria-metrics -storageDataPath="$work/victoria" -httpListenAddr=127.0.0.1:0 -retentionPeriod=100y \
    -loggerLevel=ERROR "$@" >"$work/victoria.log" 2>&1 &
  victoria_pid=$!
  pids+=("$victoria_pid")
  victoria=
  # It does not log the port the system gave it.
  for _ in $(seq 100); do
    victoria=$(ss -ltnpH | sed -n "s/.* \(127.0.0.1:[0-9]*\) .*pid=$victoria_pid,.*/\1/p" | sed -n 1p)
    [ -n "$victoria" ] && curl -fs "http://$victoria/health" >/dev/null && break
    sleep 0.1
  done
  [ -n "$victoria" ] || { echo "VictoriaMetrics did not start: $(tail -3 "$work/victoria.log")" >&2; exit 1; }
  victoria=http://$victoria
}

# start_prometheus CONFIG STORAGE [FLAG]...: Debian's Prometheus on a port
# the system chooses, its log in $PROMETHEUS_LOG or $work/prometheus.log; waits until it is
# ready and sets $prometheus to its URL and $prometheus_pid.
start_prometheus() {
  local log=${PROMETHEUS_LOG:-$work/prometheus.log}
  : >"$log"
  prometheus --config.file="$1" --storage.tsdb.path="$2" --web.listen-address=127.0.0.1:0 "${@:3}" \
    >"$log" 2>&1 &
  prometheus_pid=$!
  pids+=("$prometheus_pid")
  waits_for "$log" 'Server is ready' ||
    { echo "Prometheus did not start: $(tail -3 "$log")" >&2; exit 1; }
  prometheus=http://$(sed -n 's/.*msg="Listening on" address=\([0-9.:]*\).*/\1/p' "$log" | sed -n 1p)
}

# headless_chromium ARGS... URL: Debian's Chromium, headless, in a profile
# of the test's own, with its background services off and no name
# resolving, so that only the page's own requests (to 127.0.0.1 at most)
# are made.
headless_chromium() {
  local sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
  chromium --headless "${sandbox[@]}" --disable-gpu --hide-scrollbars --user-data-dir="$work/profile" \
    --no-first-run --no-default-browser-check --disable-background-networking --disable-sync \
    --disable-component-update --disable-default-apps --disable-extensions --no-pings \
    --disable-client-side-phishing-detection --disable-domain-reliability --metrics-recording-only \
    --disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,CertificateTransparencyComponentUpdater,SpareRendererForSitePerProcess \
    --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" \
    --enable-logging=stderr --v=0 "$@"
}

# Three licences for the exporter's tests, in $work/lic with
# $work/exporter.yml naming them: served (one server up), risk (SERVER2
# holds its connection, SERVER3 is on ::1) and down (a port that refuses).
# Sets $up, $held, $up6 and $closed to the stand-ins' ports.
licence_trio() {
  start_server -n 0 -t 120; up=$port
  start_server -m hold -n 0 -t 120; held=$port
  start_server -a ::1 -n 0 -t 120; up6=$port
  # Held and never listened on: refused, and taken by nothing else.
  start_server -m refuse -t 120; closed=$port
  mkdir -p "$work/lic"
  printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$up" >"$work/lic/served.lic"
  printf 'SERVER1=127.0.0.1 %s A;\nSERVER2=127.0.0.1 %s B;\nSERVER3=::1 %s C v6;\n' \
    "$up" "$held" "$up6" >"$work/lic/risk.lic"
  printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$closed" >"$work/lic/down.lic"
  printf 'licences:\n  served: lic/served.lic\n  risk: lic/risk.lic\n  down: lic/down.lic\n' \
    >"$work/exporter.yml"
}

# Certificates made with openssl in $work/tls: a CA (ca.pem), a server
# certificate for 127.0.0.1 and ::1 (server.pem, server.key), a client
# certificate (client.pem, client.key), and another CA with its own client
# (other.pem, other-client.pem, other-client.key) that the first does not
# trust.
make_certs() {
  local d=$work/tls
  mkdir -p "$d"
  key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$d/$1" 2>/dev/null; }
  key ca.key
  openssl req -x509 -new -key "$d/ca.key" -subj /CN=seatwatch-test-ca -days 2 -out "$d/ca.pem"
  key other.key
  openssl req -x509 -new -key "$d/other.key" -subj /CN=other-ca -days 2 -out "$d/other.pem"
  # sign NAME CA SUBJECT [EXTENSIONS]
  sign() {
    key "$1.key"
    openssl req -new -key "$d/$1.key" -subj "$3" -out "$d/$1.csr"
    openssl x509 -req -in "$d/$1.csr" -CA "$d/$2.pem" -CAkey "$d/$2.key" -CAcreateserial \
      -days 2 ${4:+-extfile "$d/$1.ext"} -out "$d/$1.pem" 2>/dev/null
  }
  printf 'subjectAltName=IP:127.0.0.1,IP:::1\n' >"$d/server.ext"
  sign server ca /CN=127.0.0.1 ext
  sign client ca /CN=prometheus
  sign other-client other /CN=stranger
}

# The tests' fake vendor status tools write "pool FEATURE: USED of ISSUED
# taken" lines; this is the format, a "formats:" key for an exporter's
# configuration, that reads them.
pools_format() {
  cat <<'YAML'
formats:
  pools:
    rules:
      - name: pool
        pattern: '^pool (?P<feature>\S+): (?P<used>\d+) of (?P<issued>\d+) taken$'
        required: true
YAML
}

# fake_tool FILE SCRIPT: a fake vendor status tool, a shell script that any
# user may run (the exporter's --config.check runs as nobody).
fake_tool() {
  printf '#!/bin/sh\n%s\n' "$2" >"$1"
  chmod 755 "$1"
}
