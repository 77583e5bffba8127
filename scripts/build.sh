#!/usr/bin/env bash
# Installs what the build needs, then configures and builds.
#   build.sh [cmake --build arguments]: everything, the tests included, in
#     build/ (what the tests, the demo and the benchmarks use);
#   build.sh --programs: the programs and their documents alone, in
#     build-programs/, for cmake --install;
#   build.sh --package: the same, and the Debian package from them, in
#     build-programs/package/.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  --programs | --package)
    # dpkg-shlibdeps (dpkg-dev) and file work out the package's dependencies.
    [ "$1" = --package ] && extra=(dpkg-dev file) || extra=()
    bash scripts/setup.sh "${extra[@]}"
    cmake -S . -B build-programs -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-programs -j "$(nproc)"
    if [ "$1" = --package ]; then
      cpack -G DEB --config build-programs/CPackConfig.cmake -B build-programs/package >/dev/null
      ls build-programs/package/*.deb
    fi
    ;;
  *)
    bash scripts/setup.sh
    # Line tables only: stack traces name file and line, and the build
    # takes less of the test command's time; the package is stripped anyway.
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DBUILD_TESTING=ON -DSEATWATCH_WERROR="${SEATWATCH_WERROR:-OFF}" >/dev/null
    cmake --build build -j "$(nproc)" "$@"
    ;;
esac
