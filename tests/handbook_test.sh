#!/usr/bin/env bash
# The handbook's commands, run as a reader would: each page's blocks marked
# ```sh run (and the README's), in order, in a scratch folder of the page's
# own, with the programs of this build first on PATH and stand-in licence
# servers behind the licence files the pages name (site.lic, a server up
# with a queue; three.lic, two of three; /opt/lic/ and /etc/seatwatch/ are
# the scratch folder, where rules.yml holds the example rules).
# A block marked ```sh run exit=N must end with N; a ```text output block
# right after one must be its standard output, byte for byte, but that
# "..." in a line stands for any text and a line of "..." for any lines,
# and that the stand-ins' ports read as 27000 (site.lic) and 27001 to
# 27003 (three.lic). A file block, ```LANG file=NAME, is written there and
# checked as the program that reads it would check it. A block naming
# http://prometheus:9090 or http://victoria:8428 runs against a Prometheus
# of the folder's blocks/ or a VictoriaMetrics, each started for it. Blocks
# marked ```sh root are run by the package test, on the installed package.
# Usage: handbook_test.sh BUILD_DIR SEATWATCH_STANDIN
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
source "$here/scripts/standin.sh"
standin=$(realpath "$2")
fail() { echo "handbook_test: $*" >&2; exit 1; }
# Times in the outputs the pages show are UTC.
export TZ=UTC

far=$(date -d '+195 days' +%F)
printf 'CAD_DESIGNER 17 0 %s\nCAD_SOLVER 10 2 %s\nMESH_TOOLKIT 3 0 %s\n' "$far" "$far" "$far" >"$work/seats"
start_server -n 0 -t 120 -u "$work/seats"; site=$port
start_server -n 0 -t 120; up=$port
start_server -n 0 -t 120 -a ::1; up6=$port
start_server -n 0 -t 120 -m refuse; down=$port
# What the test chose, as the pages show it.
names=("$site=27000" "$up=27001" "$up6=27002" "$down=27003")

[ "$(id -u)" -ne 0 ] || as_root=yes
# check_file NAME: the file a page had the reader write, read by what reads it.
printf 'licences: {}\n' >"$work/no-licences.yml"
check_file() {
  case $1 in
    exporter.yml) seatwatch-exporter --config.file="$1" --rules.file=rules.yml --config.check ;;
    # Its key is handed to the service by systemd, not read as nobody.
    web.yml) seatwatch-exporter --config.file="$work/no-licences.yml" --web.config.file="$1" --config.check \
      ${as_root:+--config.check-as=root} ;;
    *rules.yml) seatwatch-metrics --rules "$1" --check ;;
    prometheus.yml) promtool check config "$1" ;;
    alertmanager.yml) amtool check-config "$1" ;;
    *.promql) {
      printf 'groups:\n  - name: handbook\n    rules:\n'
      sed -n 's/^\(.\+\)$/      - record: handbook:query\n        expr: |\n          \1/p' "$1"
    } >"$1.rules.yml" && promtool check rules "$1.rules.yml" ;;
    # Run inside Nagios 4 and Icinga 2 by their tests.
    lichost.cfg | licences.conf | exporter.cfg | exporter.conf) ;;
    *) echo "no check for a file named $1" >&2; return 1 ;;
  esac
}

# A block as it runs here: /etc/seatwatch/ is the page's folder, as /opt/lic/
# is, the shipped rules and dashboard come from the tree, and the stores it
# queries are started at the first block that does.
prepare() {
  if grep -q 'http://prometheus:9090' "$1" && [ -z "${prometheus:-}" ]; then
    printf 'global: {}\n' >"$work/prometheus.yml"
    start_prometheus "$work/prometheus.yml" "$dir/blocks" --storage.tsdb.retention.time=100y
    names+=("$prometheus=http://prometheus:9090")
  fi
  if grep -q 'http://victoria:8428' "$1" && [ -z "${victoria:-}" ]; then
    start_victoria
    names+=("$victoria=http://victoria:8428")
  fi
  sed -i -e "s#http://prometheus:9090#${prometheus:-http://prometheus:9090}#g" \
    -e "s#http://victoria:8428#${victoria:-http://victoria:8428}#g" -e "s#/usr/share/seatwatch/#$here/docs/#g" \
    -e "s#/etc/seatwatch/##g" "$1"
}

# As root, the exporter's check reads as the service's user would: as nobody.
chmod 755 "$work"
umask 022
blocks=0
for page in "$here"/README.md "$here"/docs/handbook/*.md; do
  name=$(basename "$page" .md)
  dir=$work/$name
  mkdir "$dir"
  printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$site" >"$dir/site.lic"
  printf 'SERVER1=127.0.0.1 %s H1;\nSERVER2=::1 %s H2 v6;\nSERVER3=127.0.0.1 %s H3;\n' "$up" "$up6" "$down" \
    >"$dir/three.lic"
  cp "$here/examples/rules.yml" "$dir/rules.yml"
  # Each block and its expected output, as files: block N.sh, N.exit, N.out;
  # a file N.file, named N.name.
  python3 "$here/scripts/handbook_blocks.py" run "$dir" "$page" || fail "$name.md cannot be read"
  for ((n = 1; ; n++)); do
    at=$(printf '%s/%03d' "$dir" $n)
    if [ -e "$at.file" ]; then
      file=$(cat "$at.name")
      cp "$at.file" "$dir/$file"
      (cd "$dir" && PATH="$build:$PATH" check_file "$file") >"$at.got" 2>&1 ||
        fail "$name.md: $file does not load"$'\n'"$(cat "$at.got")"
      continue
    fi
    [ -e "$at.sh" ] || break
    blocks=$((blocks + 1))
    prepare "$at.sh"
    status=0
    (cd "$dir" && PATH="$build:$PATH" timeout 60 bash -e "$at.sh") >"$at.got" 2>"$at.err" || status=$?
    [ "$status" = "$(cat "$at.exit")" ] ||
      fail "$name.md block ${at##*/}: exit status $status, not $(cat "$at.exit")"$'\n'"$(cat "$at.sh" "$at.got" "$at.err")"
    [ -e "$at.out" ] || continue
    python3 - "$at.out" "$at.got" "${names[@]}" <<'PY' || fail "$name.md block ${at##*/}: its output differs from the page's"
import difflib, re, sys
expected, got = open(sys.argv[1]).read(), open(sys.argv[2]).read()
for pair in sys.argv[3:]:
    real, shown = pair.split("=", 1)
    got = re.sub(r"(?<![\w.])%s(?!\w|\.\d)" % re.escape(real), shown, got)
pattern = "".join(r"(?:.*\n)*?" if line == "..." else ".*?".join(map(re.escape, line.split("..."))) + r"\n"
                  for line in expected.split("\n")[:-1])
if not re.fullmatch(pattern, got):
    sys.exit("".join(difflib.unified_diff(expected.splitlines(True), got.splitlines(True), "page", "run")))
PY
  done
done
[ "$blocks" -gt 0 ] || fail "no block of the handbook was run"
# Every message the troubleshooting page explains is one the programs
# still write: each of its parts between "..." is in their sources; and
# every state a server or a status command can be reported in is on it.
python3 - "$here" <<'PY' || fail "the troubleshooting page and the programs' messages differ"
import glob, re, sys
root = sys.argv[1]
sources = "".join(open(f, errors="replace").read() for folder in ("core", "rules", "exporter", "formats", "metrics", "plugin",
                                                                  "seatwatch", "usage")
                  for f in glob.glob("%s/%s/*.cpp" % (root, folder)) if not f.endswith("_test.cpp"))
page = open(root + "/docs/handbook/troubleshooting.md").read()
headings = re.findall(r"^### `([^`]+)`$", page, re.M)
assert len(headings) > 10, headings
stale = [h for h in headings if any(p.strip() and p.strip() not in sources for p in h.split("..."))]
if stale:
    sys.exit("not in the sources: %s" % stale)
# And the other way: every state a server or a status command can be
# reported in has its entry, and so has every licence problem and every
# way a store's answer can fail seatwatch-usage.
def body(path, start):
    text = open(root + "/" + path).read()
    at = text.index(start)
    return text[at:text.index("\n}\n", at)]
states = "".join(body(*f) for f in (("core/licence_check.cpp", "std::string ServerCheck::state_text() const {"),
                                    ("core/licence_check.cpp", "std::string command_state_text("),
                                    ("core/command_run.cpp", "std::string command_problem("),
                                    ("core/licence_check.cpp", "std::string LicenceCheck::problem_text("),
                                    ("core/licence_check.cpp", "std::string no_end("),
                                    ("usage/prometheus_api.cpp", "std::string read_answer("),
                                    ("usage/prometheus_api.cpp", "std::string PrometheusApi::ask(")))
fragments = [p.strip() for h in headings for p in h.split("...") if p.strip()]
missing = [l for l in re.findall(r'"([^"\\]*)"', states) if len(l.strip()) >= 8 and " " in l.strip()
           and l.strip() not in re.sub(r"\s+", " ", page) and not any(l.strip().startswith(f) or f.startswith(l.strip()) for f in fragments)]
if missing:
    sys.exit("no entry for: %s" % missing)
PY
# Every link of the README and the handbook to a file of the tree, and to
# a heading of it, leads somewhere.
python3 - "$here" <<'PY' || fail "a link of the README or the handbook leads nowhere"
import glob, os, re, sys
root = sys.argv[1]
def anchors(path):
    text = re.sub(r"```.*?```", "", open(path).read(), flags=re.S)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in re.findall(r"^#+ (.+)$", text, re.M)}
bad = []
for page in [root + "/README.md"] + sorted(glob.glob(root + "/docs/handbook/*.md")):
    for target in re.findall(r"\]\(([^)\s]+)\)", open(page).read()):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        full = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.exists(full) or (anchor and full.endswith(".md") and anchor not in anchors(full)):
            bad.append("%s: %s" % (os.path.relpath(page, root), target))
if bad:
    sys.exit("\n".join(bad))
PY
echo "handbook_test: every command block of the handbook ran as its page says, every link leads somewhere"
