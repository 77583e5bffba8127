#!/usr/bin/env bash
# Sets up, builds and runs every test: the static checks, the fuzz targets,
# the install tree and Debian package, the whole suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the whole suite on the hardened build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh clang libclang-rt-14-dev clang-tidy cppcheck binutils \
  dpkg-dev file groff-base mandoc nagios4-core icinga2-bin prometheus prometheus-node-exporter systemd \
  lintian man-db time prometheus-alertmanager python3 python3-fuse netcat-openbsd iproute2 curl openssl apache2-utils nghttp2-client \
  chromium victoria-metrics

# gcc's tree and clang's are built warning-free, or not at all.
export SEATWATCH_WERROR=ON

# Each step says how long it took: the whole must stay within 18 minutes
# on 2 cores.
step() {
  local start=$SECONDS
  "$@"
  echo "test: $* took $((SECONDS - start)) s"
}
step bash scripts/build.sh
step bash scripts/lint.sh
# 6 s for each target, besides replaying every input kept,
# keeps the whole command within its time on 2 cores; longer runs are
# fuzz.sh's own (bash scripts/fuzz.sh 600).
step bash scripts/fuzz.sh "${FUZZ_SECONDS:-6}"
step bash scripts/check_package.sh
# The README's first command, which must end well on this machine too;
# what it shows is for people, and what it took for this log.
step bash -c 'exec bash scripts/demo.sh >/dev/null'
# The benchmarks' quick runs (bash bench/quick.sh) are not tests: a minute
# the test command cannot spare under 18 minutes on 2 cores.

# Runs a build's tests. A test the machine cannot run (no root, no
# namespaces) is reported as skipped; where CI runs (CI=true) every test
# must run, so a skip fails.
run_tests() {
  local log
  log=$(mktemp)
  ctest --test-dir "$1" --output-on-failure -j "$(nproc)" 2>&1 | tee "$log"
  local skipped
  skipped=$(grep -c -- '\*\*\*Skipped' "$log" || true)
  rm -f "$log"
  if [ "$skipped" -gt 0 ] && [ "${CI:-}" = true ]; then
    echo "test: $skipped test(s) skipped in $1; CI runs them all" >&2
    return 1
  fi
}

# The whole suite in the fuzz targets' tree, built by clang with
# AddressSanitizer and UndefinedBehaviorSanitizer: one sanitized build of
# everything rather than two.
step cmake --build build-fuzz -j "$(nproc)"
step run_tests build-fuzz

step run_tests build
