#!/usr/bin/env bash
# Refuses an include that runs upward or sideways between the source
# folders: the core includes only itself; the rules the core; the shared
# formats the rules and the core; each program its own folder, the
# formats, the rules and the core, never another program.
# The stand-in sits beside the core, and tests, unit tests and fuzz targets
# may use what they test. Includes are written from the source root
# ("core/exchange.h"), so a header's folder is its layer.
# With folders as arguments, checks those trees instead (for its own test).
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-.}

# The folders a source in folder $1 may include from.
allowed() {
  case $1 in
    core) echo "core" ;;
    rules) echo "core rules" ;;
    formats) echo "core rules formats" ;;
    standin) echo "core standin" ;;
    seatwatch | plugin | metrics | exporter | usage) echo "core rules formats $1" ;;
    tests | fuzz) echo "core rules formats seatwatch plugin metrics exporter usage standin tests" ;;
    *) echo "" ;;
  esac
}

status=0
for dir in core rules formats standin seatwatch plugin metrics exporter usage tests fuzz; do
  [ -d "$root/$dir" ] || continue
  for file in "$root/$dir"/*.h "$root/$dir"/*.cpp; do
    [ -e "$file" ] || continue
    ok=$(allowed "$dir")
    # Unit tests beside the code may use the test helpers and the stand-in.
    case $file in *_test.cpp) ok="$ok tests standin" ;; esac
    while IFS=: read -r line header; do
      from=${header%%/*}
      if [ "$from" = "$header" ]; then
        echo "$file:$line: \"$header\": include headers by their path from the source root" >&2
        status=1
      elif [[ " $ok " != *" $from "* ]]; then
        echo "$file:$line: \"$header\": $dir/ may include only from: $ok" >&2
        status=1
      fi
    done < <(grep -n '^#include "' "$file" | sed 's/^\([0-9]*\):#include "\([^"]*\)".*/\1:\2/')
  done
done
exit $status
