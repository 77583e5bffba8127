#!/usr/bin/env bash
# Measures seatwatch against OpenBSD netcat doing the same exchange (send "S",
# copy the reply until the server closes) with the loopback stand-in server,
# and prints seatwatch/netcat ratios; then check_seatwatch against check_tcp.
# --quick runs a tiny case only, to check that the benchmark works;
# --plugin runs only check_seatwatch against check_tcp.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0 plugin_only=0
[ "${1:-}" = --quick ] && quick=1
[ "${1:-}" = --plugin ] && plugin_only=1

bash scripts/setup.sh hyperfine netcat-openbsd time gcc monitoring-plugins-basic >/dev/null
bash scripts/build.sh --target seatwatch check_seatwatch seatwatch-standin >/dev/null

if [ $quick = 1 ]; then runs=3 mem_runs=3 sizes=(4096); else runs=300 mem_runs=21 sizes=(4096 1000000 100000000); fi
source scripts/standin.sh

sw=build/seatwatch
floor=$work/floor
cc -O2 -o "$floor" bench/floor.c
printf S >"$work/request"
nc_cmd() { echo "nc -N 127.0.0.1 $1 < $work/request"; }
start_server -n 0 -t 3600
report_port=$port
printf 'SERVER=127.0.0.1;\nPORT=%s;\nIP=v4;\n' "$port" >"$work/single.lic"
for n in 1 2 3; do echo "SERVER$n=127.0.0.1 $port HOST$n v4;"; done >"$work/three.lic"
entry=$(printf 'SERVER=127.0.0.1;PORT=%s;' "$port")
{ head -c $((64000 - ${#entry} - 1)) /dev/zero | tr '\0' '#'; echo; printf '%s' "$entry"; } >"$work/big.lic"

# Median wall time in milliseconds of each command, run through sh (whose own
# start-up hyperfine subtracts).
median_ms() {
  hyperfine --style none --warmup 5 --runs "$runs" --export-csv "$work/t.csv" "$@" >/dev/null 2>&1
  awk -F, 'NR > 1 { printf "%s ", $4 * 1000 } END { print "" }' "$work/t.csv"
}

# The same for single commands run without a shell, for start-up costs near
# the shell's own, where its subtraction is too coarse. The commands take
# turns in rounds, each command first, second and so on in as many rounds as
# any other: the command a hyperfine run starts with measures slower than
# the same command later in it. Each one's figure is the median of its round
# medians, so a machine whose speed drifts during the run favours none.
median_ms_direct() {
  local cmds=("$@") n=$# rounds=$((2 * $#)) r i
  for r in $(seq 0 $((rounds - 1))); do
    local order=()
    for i in $(seq 0 $((n - 1))); do order+=("${cmds[(i + r) % n]}"); done
    hyperfine -N --style none --warmup 5 --runs $(((runs + rounds - 1) / rounds)) \
      --export-csv "$work/t.csv" "${order[@]}" >/dev/null 2>&1
    awk -F, -v r="$r" -v n="$n" 'NR > 1 { print (NR - 2 + r) % n + 1, $4 * 1000 }' "$work/t.csv"
  done | sort -k1,1n -k2,2g | awk '
    { v[$1, ++k[$1]] = $2; if ($1 > last) last = $1 }
    END {
      for (c = 1; c <= last; c++) printf "%s ", (v[c, int((k[c] + 1) / 2)] + v[c, int(k[c] / 2) + 1]) / 2
      print ""
    }'
}

# Median peak memory in KiB of a command line run directly.
median_kb() {
  for _ in $(seq "$mem_runs"); do
    /usr/bin/time -f %M -o "$work/m" sh -c "exec $1" >/dev/null 2>&1
    cat "$work/m"
  done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

row() {  # label, seatwatch value, netcat value, unit
  awk -v l="$1" -v s="$2" -v n="$3" -v u="$4" \
    'BEGIN { printf "%-34s %12.2f %12.2f  %-3s %6.2f\n", l, s, n, u, s / n }'
}

if [ $plugin_only = 0 ]; then
echo "seatwatch $($sw -v) against $(dpkg-query -W -f='netcat-openbsd ${Version}' netcat-openbsd), $(date -u +%F), $(nproc) cores"
printf '%-34s %12s %12s  %-3s %6s\n' case seatwatch netcat unit ratio

read -r a b < <(median_ms "$sw $work/single.lic" "$(nc_cmd "$port")")
row "single query, wall" "$a" "$b" ms
row "single query, peak memory" "$(median_kb "$sw $work/single.lic")" \
  "$(median_kb "$(nc_cmd "$port")")" KiB
nc_kb=$(median_kb "$(nc_cmd "$port")")
row "  C floor, peak memory" "$(median_kb "$floor 127.0.0.1 $port")" "$nc_kb" KiB
row "  C floor with local time, peak" "$(median_kb "$floor -t 127.0.0.1 $port")" "$nc_kb" KiB
read -r a b < <(median_ms "$sw $work/three.lic" "$(nc_cmd "$port"); $(nc_cmd "$port"); $(nc_cmd "$port")")
row "three servers vs three nc, wall" "$a" "$b" ms
read -r a b < <(median_ms "$sw $work/big.lic" "$(nc_cmd "$port")")
row "64000-byte licence file, wall" "$a" "$b" ms

for size in "${sizes[@]}"; do
  start_server -n 0 -t 3600 -s "$size"
  p=$port
  printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$p" >"$work/r.lic"
  save=$runs
  [ "$size" -ge 100000000 ] && runs=10
  read -r a b < <(median_ms "$sw $work/r.lic" "$(nc_cmd "$p")")
  runs=$save
  row "report of $size bytes, wall" "$a" "$b" ms
  row "report of $size bytes, peak memory" "$(median_kb "$sw $work/r.lic")" \
    "$(median_kb "$(nc_cmd "$p")")" KiB
done
fi

# The monitoring plugin against check_tcp doing the same exchange: send "S",
# expect the report's first word.
echo
printf '%-34s %12s %12s  %-3s %6s\n' case check_seatwatch check_tcp unit ratio
plugin=build/check_seatwatch
check_tcp="/usr/lib/nagios/plugins/check_tcp -H 127.0.0.1 -s S -e Licence"
read -r a b c < <(median_ms_direct "$plugin $work/single.lic" "$check_tcp -p $report_port" \
  "$floor 127.0.0.1 $report_port")
row "one server, wall" "$a" "$b" ms
row "  C floor, wall" "$c" "$b" ms
read -r a b < <(median_ms "$plugin $work/three.lic" \
  "$check_tcp -p $report_port; $check_tcp -p $report_port; $check_tcp -p $report_port")
row "three servers vs three check_tcp" "$a" "$b" ms
if [ $quick = 0 ]; then
  slow=()
  for _ in 1 2 3; do start_server -n 0 -t 3600 -d 800; slow+=("$port"); done
  for n in 1 2 3; do echo "SERVER$n=127.0.0.1 ${slow[n-1]} HOST$n v4;"; done >"$work/slow.lic"
  save=$runs
  runs=10
  read -r a b < <(median_ms "$plugin $work/slow.lic" \
    "$check_tcp -p ${slow[0]}; $check_tcp -p ${slow[1]}; $check_tcp -p ${slow[2]}")
  runs=$save
  row "three servers taking 0.8 s each" "$a" "$b" ms
fi
