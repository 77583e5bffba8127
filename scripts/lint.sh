#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) and cppcheck over the sources;
# fails on any finding. Needs the compile database of build/.
set -euo pipefail
cd "$(dirname "$0")/.."
# The tree as it is, not git's index: a copy without git is linted too.
mapfile -t sources < <(find core rules formats seatwatch standin plugin metrics exporter usage tests -maxdepth 1 -name '*.cpp' | sort)
if [ ${#sources[@]} -eq 0 ]; then
  echo "lint: no C++ sources found" >&2
  exit 1
fi
# cppcheck's useStlAlgorithm is taste: a plain loop often reads better.
# A file at a time on each core: clang-tidy alone takes one.
printf '%s\0' "${sources[@]}" | xargs -0 -n 4 -P "$(nproc)" clang-tidy -p build --quiet \
  2> >(grep -v 'warnings generated' >&2)
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ \
  --enable=warning,style,performance,portability --inline-suppr \
  --library=googletest --suppress=missingIncludeSystem --suppress=useStlAlgorithm -I . \
  "${sources[@]}" fuzz/*.cpp
# Includes run downward only: core, then the shared formats, then each
# program in its own folder.
bash scripts/check_layers.sh
# Under pipefail, a pipe into a reader that may stop early (grep -q, head)
# fails whenever it cuts its writer short: scripts take the output whole.
if grep -nE --exclude=lint.sh '\|[[:space:]]*(grep[[:space:]]+-[a-zA-Z]*q|head\b)' scripts/*.sh bench/*.sh tests/*.sh; then
  echo "lint: a pipe into grep -q or head; take the output whole first" >&2
  exit 1
fi
echo "lint: clang-tidy and cppcheck found nothing, every include runs downward, and no script pipes into grep -q or head"
