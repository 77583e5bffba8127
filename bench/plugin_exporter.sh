#!/usr/bin/env bash
# check_seatwatch through the exporter (--exporter) against check_seatwatch
# asking the servers itself, on the same licences of three stand-in
# servers, side by side in one run: hyperfine, the commands taking turns.
# Each case is a licence read by the shipped "standin" format (the plugin
# then runs its rules helper either way) and the same servers answering
# after 20 ms, as servers across a site network or a busy daemon do; and a
# licence file alone, answered at once (the plugin's lean path). Goal: at
# most 1.0 times the plugin asking the servers.
# Usage: bench/plugin_exporter.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=200
[ "${1:-}" = --quick ] && runs=10
bash scripts/setup.sh hyperfine >/dev/null
bash scripts/build.sh --target check_seatwatch check_seatwatch-exporter seatwatch-exporter seatwatch-standin >/dev/null
source scripts/standin.sh
plugin=build/check_seatwatch

ports=()
for _ in 1 2 3; do start_server -n 0 -t 3600; ports+=("$port"); done
slow=()
for _ in 1 2 3; do start_server -n 0 -t 3600 -d 20; slow+=("$port"); done
lic() { printf 'SERVER1=127.0.0.1 %s H1;\nSERVER2=127.0.0.1 %s H2;\nSERVER3=127.0.0.1 %s H3;\n' "$@"; }
lic "${ports[@]}" >"$work/three.lic"
lic "${slow[@]}" >"$work/slow.lic"
{
  sed -n '/^formats:/,$p' examples/rules.yml
  printf 'licences:\n  read: {path: three.lic, format: standin}\n  slow: {path: slow.lic, format: standin}\n  plain: three.lic\n'
} >"$work/exporter.yml"
start_exporter --config.file="$work/exporter.yml" --web.listen-address=127.0.0.1:0
config=(--config.file="$work/exporter.yml" --rules="$work/exporter.yml")

# median_pair A B: the two commands' medians in ms, of four rounds taking
# turns so that neither always runs first.
median_pair() {
  local r
  : >"$work/rounds"
  for r in 1 2 3 4; do
    if [ $((r % 2)) = 1 ]; then set -- "$1" "$2" a b; else set -- "$2" "$1" b a; fi
    hyperfine -N -i --style none --warmup 5 --runs $((runs / 4)) --export-csv "$work/t.csv" "$1" "$2" >/dev/null 2>&1
    awk -F, -v first="$3" -v second="$4" 'NR == 2 { print first, $4 * 1000 } NR == 3 { print second, $4 * 1000 }' \
      "$work/t.csv" >>"$work/rounds"
    if [ "$3" = b ]; then set -- "$2" "$1"; else set -- "$1" "$2"; fi
  done
  for which in a b; do
    sed -n "s/^$which //p" "$work/rounds" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f ", (v[2] + v[3]) / 2 }'
  done
  echo
}

printf '%-44s %12s %12s %6s\n' case "--exporter" "itself" ratio
for name in read slow plain; do
  # A query of the exporter's, fresh for the whole run.
  curl -s -o /dev/null "http://$address/check?licence=$name&max_age=0"
  via="$plugin --exporter=http://$address --licence=$name --exporter.max-age=86400"
  if [ "$name" = plain ]; then itself="$plugin -F $work/three.lic"; else itself="$plugin ${config[*]} --licence=$name"; fi
  read -r a b < <(median_pair "$via" "$itself")
  case $name in
    read) what="three servers, a format, answered at once" ;;
    slow) what="three servers, a format, answering in 20 ms" ;;
    plain) what="three servers, no format, answered at once" ;;
  esac
  printf '%-44s %9s ms %9s ms %6.2f\n' "$what" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')"
done
