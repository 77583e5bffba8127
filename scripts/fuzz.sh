#!/usr/bin/env bash
# Builds the fuzz targets (the licence reader, the plugin's output filters,
# the exporter's two configuration files, a scrape's headers, the report
# rules and their reading of any report and of any log, zone files, the
# exporter's answer to the plugin) with clang and runs
# each for the given number of seconds (60 by default), on seeds made from
# examples/ and on the inputs kept in fuzz/regressions/. Fails on any crash,
# leak or sanitizer report. New crash inputs are left in build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

# -O1 as AddressSanitizer advises, and line tables only: the test command
# builds the whole tree here too, for its sanitized run of the suite.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DSEATWATCH_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DSEATWATCH_WERROR="${SEATWATCH_WERROR:-OFF}" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target extract_data_fuzzer parse_value_fuzzer server_entry_fuzzer plugin_text_fuzzer \
  exporter_config_fuzzer exporter_http_fuzzer report_rules_fuzzer report_reading_fuzzer log_reading_fuzzer time_zone_fuzzer usage_answer_fuzzer \
  check_json_fuzzer

work=build-fuzz/run
rm -rf "$work"
mkdir -p "$work/seeds/extract_data" "$work/seeds/parse_value" "$work/seeds/server_entry" \
  "$work/seeds/plugin_text" "$work/seeds/exporter_config" "$work/seeds/exporter_http" \
  "$work/seeds/report_rules" "$work/seeds/report_reading" "$work/seeds/log_reading" "$work/seeds/time_zone" \
  "$work/seeds/usage_answer" "$work/seeds/check_json" \
  build-fuzz/crashes
cp packaging/exporter.yml "$work/seeds/exporter_config/shipped"
printf 'licences:\n  a: /a.lic\n  b:\n    path: b.lic\n    port: 27010\n    expect: [up, "x y"]\n' \
  >"$work/seeds/exporter_config/full"
printf 'licences:\n  c:\n    command: [/opt/t, -a, "x y"]\n    format: f\n    timeout: 1m30s\n    min_interval: 500ms\n    env: {T_FILE: /x}\n' \
  >"$work/seeds/exporter_config/command"
printf 'tls_server_config:\n  cert_file: s.pem\n  key_file: /s.key\n  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n  min_version: TLS13\nhttp_server_config:\n  headers: {X-Frame-Options: deny}\nbasic_auth_users:\n  alice: $2y$10$X0h1gDsPszWURQaxFh.zoubFi6DXncSjhoQNJgRrnGs7EsimhC7zG\n' \
  >"$work/seeds/exporter_config/web"
for lic in examples/*.lic; do
  name=$(basename "$lic" .lic)
  cp "$lic" "$work/seeds/extract_data/$name"
  for key in SERVER= PORT= IP= SERVER1= SERVER3=; do
    { echo "$key"; cat "$lic"; } >"$work/seeds/parse_value/$name-$key"
  done
  grep -o 'SERVER[123]=[^;]*' "$lic" | while read -r line; do
    printf '%s' "${line#*=}" >"$work/seeds/server_entry/$name-${line%%=*}"
  done || true
done

# Ranges and text that needs repair: the limit is the first byte times 16.
printf '\x20@10:20' >"$work/seeds/plugin_text/range"
printf '\x04~:0.5' >"$work/seeds/plugin_text/range-open"
printf '\x02caf\xc3\xa9 | \xff\x1b[2J\n\tline' >"$work/seeds/plugin_text/text"

# A scrape timeout, credentials, and a header block.
printf '2.5' >"$work/seeds/exporter_http/timeout"
printf 'YWxpY2U6c2VjcmV0' >"$work/seeds/exporter_http/credentials"
printf 'HTTP/1.1\nHost:x\nContent-Length: 5\nTransfer-Encoding:chunked' >"$work/seeds/exporter_http/headers"

# The shipped formats, and a report in each of their layouts (the first
# byte picks the format, in name order: csv, keyvalue, maxfree, pools,
# standin).
cp examples/rules.yml "$work/seeds/report_rules/shipped"
cat >"$work/seeds/report_rules/words" <<'EOF'
formats:
  w:
    timezone: UTC
    users: true
    values: {permanent: none, 1-jan-0: none}
    rules:
      - {name: f, header: true, pattern: '^(?P<feature>\S+) (?P<version>\S+) (?P<issued>\d+) (?P<used>\d+) (?P<expires>\S+)$'}
      - {name: h, pattern: '^  (?P<user>\w+) (?P<host>\S+)'}
      - {name: l, completes: holder, pattern: '^    Login time: (?P<since>.+)$'}
      - {name: r, pattern: '^  (?P<reserved>\d+) RESERVATIONs for GROUP (?P<group>\S+)$'}
EOF
printf '\x01feature=CAD version=1 issued=10 used=3 queued=1 expiry=1814392800\nseat feature=CAD user=a host=h\nfeature=V issued=uncounted used=1 expiry=never\n' \
  >"$work/seeds/report_reading/keyvalue"
printf '\x03[CAD] release 1: 10 seats, 3 taken, 0 waiting, valid until 30-jun-2027\n   alice@ws-1 since 08:00\n' \
  >"$work/seeds/report_reading/pools"
printf '\x04CAD_SOLVER         2026.1      10       3  2027-06-30\n  CAD_SOLVER 2026.1, 1 queued:\n    user001    ws-101    since 2026-12-17 08:00\nFEATURE=CAD VERSION=1 SEATS=5 EXPIRES=2027-01-31;\nFEATURE=CAD VERSION=1 SEATS=2 EXPIRES=permanent;\n' \
  >"$work/seeds/report_reading/standin"
printf '\x00\x05== day 2026-03-02 ==\n[09:00:05] take CAD by alice on ws1 x2\n[09:31:00] refuse CAD for bob on ws2\n    because: taken\n[00:10:00] return CAD by alice on ws1\n[00:11:00] daemon down\n' \
  >"$work/seeds/log_reading/ledger"
printf '\x01\x03Dec 31 23:00:00 grant #1 MESH 2 carol@lab3\nJan 01 01:00:00 release #1\nJan 01 01:05 reject MESH dave\n' \
  >"$work/seeds/log_reading/records"
# Zone files with and without summer time, and a rule past their tables.
for zone in Europe/Berlin Australia/Sydney Asia/Kolkata; do
  cp "/usr/share/zoneinfo/$zone" "$work/seeds/time_zone/${zone//\//-}"
done

# Content just within and just past the reader's size limit.
head -c 64000 /dev/zero | tr '\0' '\n' >"$work/seeds/extract_data/limit"
head -c 64001 /dev/zero | tr '\0' '\n' >"$work/seeds/extract_data/over-limit"

# fuzz TARGET: one target's run, its verdict in $work/TARGET.verdict.
fuzz() {
  local target=$1 corpus="$work/corpus/$1" regressions="fuzz/regressions/$1" log="$work/$1.log"
  mkdir -p "$corpus" "$regressions"
  # The reader must also see content past its size limit, and the rules
  # the shipped file whole.
  local max_len=4096
  [ "$target" = extract_data ] && max_len=66000
  [ "$target" = report_rules ] && max_len=16384
  if build-fuzz/${target}_fuzzer -max_total_time="$seconds" -close_fd_mask=2 -timeout=10 \
       -rss_limit_mb=2048 -max_len="$max_len" -artifact_prefix=build-fuzz/crashes/${target}- \
       "$corpus" "$work/seeds/$target" "$regressions" >"$log" 2>&1; then
    summary=$(grep -E '^#[0-9]+.*DONE' "$log" | tail -n 1)
    runs=$(grep -E '^Done [0-9]+ runs' "$log" | tail -n 1)
    echo "fuzz $target: ok: $runs; $summary" >"$work/$target.verdict"
  else
    { echo "fuzz $target: FAILED; the log follows"; tail -n 60 "$log"; } >"$work/$target.verdict"
  fi
}

# Store answers: a range and an instant, and an error.
printf '\x00{"status":"success","data":{"resultType":"matrix","result":[{"metric":{"licence":"a","feature":"X","user":"u"},"values":[[300,"3"],[600,"NaN"],[900.5,"2"]]}]}}' \
  >"$work/seeds/usage_answer/matrix"
printf '\x01{"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"+Inf"]}]}}' \
  >"$work/seeds/usage_answer/vector"
printf '\x02{"status":"error","errorType":"bad_data","error":"parse error"}' >"$work/seeds/usage_answer/error"

# The exporter's answers to the plugin: three servers read by a format,
# and a problem.
printf '%s' '{"age_seconds":1.5,"command":false,"servers":[{"name":"SERVER1","where":"[::1]:27001","state":"up","up":true,"local_failure":false,"response_seconds":0.01,"bytes":9,"report":"r"},{"name":"SERVER2","where":"h:2","state":"down (Connection refused)","up":false,"local_failure":false,"response_seconds":0,"bytes":0,"report":""},{"name":"SERVER3","where":"h:3","state":"up","up":true,"local_failure":false,"response_seconds":0.2,"bytes":9,"report":""}],"reading":{"format":"standin","cut_short":false,"unmatched":"","parsed":true,"features":[{"feature":"CAD","from_licence":false,"permanent":false,"version":"1","issued":10,"used":3,"expires":1830297600,"pools":[{"seats":6,"ends":1830297600},{"seats":4}]}]}}' \
  >"$work/seeds/check_json/three"
printf '%s' '{"age_seconds":0,"problem":"licence file /x is empty"}' >"$work/seeds/check_json/problem"

# One target a core at a time.
targets=(extract_data parse_value server_entry plugin_text exporter_config exporter_http report_rules
  report_reading log_reading time_zone usage_answer check_json)
running=0
for target in "${targets[@]}"; do
  fuzz "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
status=0
for target in "${targets[@]}"; do
  cat "$work/$target.verdict"
  grep -q '^fuzz [a-z_]*: ok' "$work/$target.verdict" || status=1
done
exit $status
