#!/usr/bin/env bash
# The layering check refuses what it must: in a small tree, an include
# upward (the core from a program, the rules from the formats), sideways
# (one program from another) and
# one not written from the source root, and nothing else; and the real tree
# passes.
set -euo pipefail
trap 'echo "check_layers_test: failed at line $LINENO" >&2' ERR
here=$(cd "$(dirname "$0")/.." && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{core,rules,formats,plugin,exporter,tests}
printf '#include "core/b.h"\n#include <vector>\n' >"$tree/core/a.h"
printf '#include "exporter/options.h"\n' >"$tree/core/b.h"
printf '#include "core/a.h"\n#include "formats/text.h"\n#include "exporter/scrapes.h"\n' \
  >"$tree/plugin/check.cpp"
printf '#include "core/a.h"\n#include "formats/text.h"\n' >"$tree/rules/r.h"
printf '#include "core/a.h"\n#include "rules/r.h"\n#include "text.h"\n' >"$tree/formats/text.h"
printf '#include "exporter/x.h"\n#include "tests/helper.h"\n' >"$tree/exporter/x_test.cpp"
printf '#include "exporter/x.h"\n#include "plugin/p.h"\n' >"$tree/tests/end_to_end.cpp"

status=0
out=$(bash "$here/scripts/check_layers.sh" "$tree" 2>&1) || status=$?
expected="$tree/core/b.h:1: \"exporter/options.h\": core/ may include only from: core
$tree/rules/r.h:2: \"formats/text.h\": rules/ may include only from: core rules
$tree/formats/text.h:3: \"text.h\": include headers by their path from the source root
$tree/plugin/check.cpp:3: \"exporter/scrapes.h\": plugin/ may include only from: core rules formats plugin"
if [ "$status" -ne 1 ] || [ "$out" != "$expected" ]; then
  printf 'check_layers_test: status %s, said:\n%s\nexpected:\n%s\n' "$status" "$out" "$expected" >&2
  exit 1
fi
bash "$here/scripts/check_layers.sh"
echo "check_layers_test: passed"
