#!/usr/bin/env bash
# Validates the shipped Icinga 2 CheckCommands with Icinga 2 itself, in a
# minimal configuration with a service that uses every argument; then runs
# Icinga 2 with them, on a stand-in that has every seat of a feature in use
# and on a status command named in the exporter's configuration that fails,
# and reads each check's state, output and performance data from Icinga's
# own perfdata writer.
# The exporter's check of the status command, taken over by the plugin,
# must read as the plugin's own.
# Usage: icinga2_test.sh CHECK_SEATWATCH SEATWATCH_STANDIN SEATWATCH_EXPORTER
set -euo pipefail
plugin=$(realpath "$1")
EXPORTER=$(realpath "$3")
here=$(cd "$(dirname "$0")/.." && pwd)
STANDIN=$(realpath "$2") source "$here/scripts/standin.sh"
fail() { echo "icinga2_test: $*" >&2; [ ! -f "$work/icinga.log" ] || tail -n 20 "$work/icinga.log" >&2; exit 1; }
# Icinga 2 reads its configuration as its own user, who may not enter the
# checkout (under /root, say): what it reads is copied to a folder it can.
chmod 755 "$work"
cp "$here/packaging/seatwatch.conf" "$work/seatwatch.conf"
chmod 644 "$work/seatwatch.conf"
cat >"$work/icinga2.conf" <<CONFIG
const PluginDir = "/usr/lib/nagios/plugins"
include "$work/seatwatch.conf"
object Host "lichost" {
  check_command = "seatwatch"
  vars.seatwatch_licence = "/opt/lic/site.lic"
}
object Service "every-argument" {
  host_name = "lichost"
  check_command = "seatwatch"
  vars.seatwatch_licence = "/opt/lic/site.lic"
  vars.seatwatch_timeout = 5
  vars.seatwatch_port = "27000"
  vars.seatwatch_warning = "2"
  vars.seatwatch_critical = "4"
  vars.seatwatch_expect = [ "vendor daemon up", "seats" ]
  vars.seatwatch_verbose = true
  vars.seatwatch_rules = "/etc/seatwatch/rules.yml"
  vars.seatwatch_format = "standin"
  vars.seatwatch_seats_warning = "90%"
  vars.seatwatch_seats_critical = "1:"
  vars.seatwatch_queued_warning = "0"
  vars.seatwatch_expiry_warning = 30
  vars.seatwatch_expiry_critical = 7
  vars.seatwatch_feature = [ "CAD_SOLVER", "MESH_TOOLKIT" ]
}
object Service "configured" {
  host_name = "lichost"
  check_command = "seatwatch_configured"
  vars.seatwatch_config_file = "/etc/seatwatch/exporter.yml"
  vars.seatwatch_licence_name = "cad"
  vars.seatwatch_timeout = 5
}
object Service "exporter" {
  host_name = "lichost"
  check_command = "seatwatch_exporter"
  vars.seatwatch_licence_name = "cad"
  vars.seatwatch_exporter_url = "https://lichost:9700"
  vars.seatwatch_exporter_max_age = 120
  vars.seatwatch_exporter_ca_file = "/etc/seatwatch/ca.pem"
  vars.seatwatch_exporter_cert_file = "/etc/seatwatch/client.pem"
  vars.seatwatch_exporter_key_file = "/etc/seatwatch/client.key"
  vars.seatwatch_exporter_user = "icinga"
  vars.seatwatch_exporter_password_file = "/etc/seatwatch/exporter.password"
  vars.seatwatch_seats_warning = "90%"
  vars.seatwatch_timeout = 5
}
object Service "log" {
  host_name = "lichost"
  check_command = "seatwatch_log"
  vars.seatwatch_log = "/opt/lic/server.log"
  vars.seatwatch_log_format = "ledger"
  vars.seatwatch_denials_warning = "0"
  vars.seatwatch_denials_critical = "5"
  vars.seatwatch_state_dir = "/var/lib/seatwatch"
}
CONFIG
# The handbook's service, as an admin would copy it.
handbook=$(python3 "$here/scripts/handbook_blocks.py" file licences.conf "$here/docs/handbook/nagios.md")
printf '%s\n' "$handbook" >>"$work/icinga2.conf"
python3 "$here/scripts/handbook_blocks.py" file exporter.conf "$here/docs/handbook/nagios.md" >>"$work/icinga2.conf"
chmod 644 "$work/icinga2.conf"
icinga2 daemon -C -c "$work/icinga2.conf" >"$work/validate.log" 2>&1 || {
  cat "$work/validate.log" >&2
  fail "Icinga 2 refused the CheckCommand"
}

# Every seat of CAD_SOLVER in use, two requests queued, and an expiry as
# far off whenever the test runs.
export TZ=UTC
printf 'CAD_SOLVER 10 2 %s\n' "$(date -d '+195 days' +%F)" >"$work/seats"
start_server -n 0 -t 60 -u "$work/seats"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$port" >"$work/full.lic"
cp "$here/examples/rules.yml" "$work/rules.yml"
# A vendor's status tool that cannot reach its server.
fake_tool "$work/statustool" 'echo "lichost: cannot connect to license server" >&2; exit 2'
printf 'licences:\n  cad:\n    command: [%s]\n    format: standin\n' "$work/statustool" >"$work/exporter.yml"
printf '== day 2026-01-05 ==\n' >"$work/site.log"
mkdir "$work/state"
chmod 644 "$work/exporter.yml" "$work/rules.yml"
start_exporter --config.file="$work/exporter.yml" --rules.file="$work/rules.yml" --web.listen-address=127.0.0.1:0
mkdir -p "$work"/{run,lib,log,cache,spool}/icinga2 "$work/plugins"
ln -s "$plugin" "$work/plugins/check_seatwatch"
ln -s "$(dirname "$plugin")/check_seatwatch-rules" "$work/plugins/check_seatwatch-rules"
ln -s "$(dirname "$plugin")/check_seatwatch-exporter" "$work/plugins/check_seatwatch-exporter"
cat >"$work/run.conf" <<CONFIG
const PluginDir = "$work/plugins"
include "$work/seatwatch.conf"
object CheckerComponent "checker" {}
object PerfdataWriter "perfdata" {
  service_perfdata_path = "$work/results/service"
  service_temp_path = "$work/service.tmp"
  host_perfdata_path = "$work/results/host"
  host_temp_path = "$work/host.tmp"
  service_format_template = "\$service.name\$\t\$service.state\$\t\$service.output\$\t\$service.perfdata\$"
  rotation_interval = 1s
}
object Host "lichost" { check_command = "seatwatch"; vars.seatwatch_licence = "$work/full.lic" }
template Service "seats" {
  host_name = "lichost"
  check_command = "seatwatch"
  check_interval = 1s
  vars.seatwatch_licence = "$work/full.lic"
  vars.seatwatch_rules = "$work/rules.yml"
  vars.seatwatch_format = "standin"
}
object Service "full" {
  import "seats"
  vars.seatwatch_seats_critical = "100%"
  vars.seatwatch_feature = [ "CAD_SOLVER" ]
}
// The site's own bands, passed through: neither all in use nor two
// waiting is worth an alert here.
object Service "calm" {
  import "seats"
  vars.seatwatch_seats_warning = "~:"
  vars.seatwatch_queued_critical = "5"
}
object Service "configured" {
  host_name = "lichost"
  check_command = "seatwatch_configured"
  check_interval = 1s
  vars.seatwatch_config_file = "$work/exporter.yml"
  vars.seatwatch_rules = "$work/rules.yml"
  vars.seatwatch_licence_name = "cad"
}
object Service "exporter" {
  host_name = "lichost"
  check_command = "seatwatch_exporter"
  check_interval = 1s
  vars.seatwatch_exporter_url = "http://$address"
  vars.seatwatch_licence_name = "cad"
}
object Service "log" {
  host_name = "lichost"
  check_command = "seatwatch_log"
  check_interval = 1s
  vars.seatwatch_log = "$work/site.log"
  vars.seatwatch_log_format = "ledger"
  vars.seatwatch_rules = "$work/rules.yml"
  vars.seatwatch_denials_warning = "0"
  vars.seatwatch_state_dir = "$work/state"
}
CONFIG
# Run, on the full licence, with the rules the test has.
sed -e "s#/opt/lic/site.lic#$work/full.lic#" \
  -e "s#^object Service \"licences\" {#&\n  check_interval = 1s\n  vars.seatwatch_rules = \"$work/rules.yml\"#" <<<"$handbook" >>"$work/run.conf"
mkdir -p "$work/results"
dirs=()
for d in DataDir:lib LogDir:log CacheDir:cache SpoolDir:spool InitRunDir:run StateDir:lib; do
  dirs+=("-D${d%%:*}=$work/${d#*:}")
done
icinga2 daemon -c "$work/run.conf" -DRunAsUser="$(id -un)" -DRunAsGroup="$(id -gn)" "${dirs[@]}" \
  >"$work/icinga.log" 2>&1 &
pids+=($!)
# Each service's first result, from the perfdata files as they rotate.
results=
for _ in $(seq 150); do
  results=$(cat "$work"/results/service.* 2>/dev/null || true)
  grep -q $'^full\t' <<<"$results" && grep -q $'^configured\t' <<<"$results" &&
    grep -q $'^calm\t' <<<"$results" && grep -q $'^licences\t' <<<"$results" && grep -q $'^log\t' <<<"$results" &&
    grep -q $'^exporter\t' <<<"$results" && break
  kill -0 "${pids[-1]}" 2>/dev/null || fail "Icinga 2 ended"
  sleep 0.2
done
result=$(sed -n '/^full\t/,$p' <<<"$results")
configured=$(sed -n 's/^configured\t//p' <<<"$results" | sed -n 1p)
calm=$(sed -n 's/^calm\t//p' <<<"$results" | sed -n 1p)
[ "${calm%%$'\t'servers_up*}" = "OK	SEATWATCH OK - 1 of 1 server up " ] || fail "the site's thresholds: got '$calm'"
handbook=$(sed -n 's/^licences\t//p' <<<"$results" | sed -n 1p)
[ "${handbook%%$'\t'servers_up*}" = "CRITICAL	SEATWATCH CRITICAL - CAD_SOLVER: 10 of 10 seats in use, 2 queued, 1 of 1 server up " ] ||
  fail "the handbook's service: got '$handbook'"
[ -n "$result" ] && [ -n "$configured" ] || fail "not every check had a result within 30 s: $results"
expected="full	CRITICAL	SEATWATCH CRITICAL - CAD_SOLVER: 10 of 10 seats in use, 2 queued, 1 of 1 server up "
[ "${result%%$'\n'*}" = "$expected" ] || fail "got '$result', expected '$expected'"
want="CRITICAL	SEATWATCH CRITICAL - status command down, COMMAND $work/statustool exited 2: lichost: cannot connect to license server "
[ "$configured" = "$want" ] || fail "got '$configured', expected '$want'"
exporter=$(sed -n 's/^exporter\t//p' <<<"$results" | sed -n 1p)
[ "$(sed -E 's/[0-9]+\.[0-9]+s/Ts/g' <<<"$exporter")" = "$(sed -E 's/[0-9]+\.[0-9]+s/Ts/g' <<<"$configured")" ] ||
  fail "through the exporter: got '$exporter', expected '$configured'"
# Icinga drops the quotes a label does not need.
grep -q "CAD_SOLVER=10;8;9;0;10 'CAD_SOLVER queued'=2 'CAD_SOLVER days'=195;30:;7:" <<<"$result" ||
  fail "no CAD_SOLVER performance data: $(cat -A <<<"$result")"
log=$(sed -n 's/^log\t//p' <<<"$results" | sed -n 1p)
[ "$log" = "OK	SEATWATCH OK - log followed from now on 	denials=0;0;;0;" ] || fail "the log's first check: got '$log'"
version=$(icinga2 --version)
echo "icinga2_test: ${version%%$'\n'*} accepts the CheckCommands and ran them: $expected; $want"
