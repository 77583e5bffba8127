#!/usr/bin/env bash
# Sets up, builds and runs every test: the static checks, the fuzz targets,
# the install tree and Debian package, the whole suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the whole suite on the hardened build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh clang libclang-rt-14-dev clang-tidy cppcheck binutils \
  dpkg-dev file groff-base mandoc nagios4-core icinga2-bin prometheus prometheus-node-exporter systemd \
  lintian man-db time netcat-openbsd iproute2

bash scripts/build.sh
bash scripts/lint.sh
bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
bash scripts/check_package.sh
bash bench/run.sh --quick
bash bench/scale.sh --quick

cmake -S . -B build-asan -DSEATWATCH_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j "$(nproc)"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

ctest --test-dir build --output-on-failure -j "$(nproc)"
