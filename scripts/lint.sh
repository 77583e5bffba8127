#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) and cppcheck over the sources;
# fails on any finding. Needs the compile database of build/.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files 'status/*.cpp' 'standin/*.cpp' 'plugin/*.cpp' 'tests/*.cpp')
# cppcheck's useStlAlgorithm is taste: a plain loop often reads better.
clang-tidy -p build --quiet "${sources[@]}" 2> >(grep -v 'warnings generated' >&2)
cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ \
  --enable=warning,style,performance,portability --inline-suppr \
  --library=googletest --suppress=missingIncludeSystem --suppress=useStlAlgorithm -I status -I standin -I tests \
  "${sources[@]}" fuzz/*.cpp
echo "lint: clang-tidy and cppcheck found nothing"
