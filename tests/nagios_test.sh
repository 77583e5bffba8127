#!/usr/bin/env bash
# Runs check_seatwatch inside a real Nagios 4, from the command definitions
# the package ships, against loopback stand-in servers, and checks what
# Nagios recorded in its status file: state, output, long output and
# performance data. The exporter's own check of a licence, taken over by
# the plugin, must read as the plugin's.
# Usage: nagios_test.sh CHECK_SEATWATCH SEATWATCH_STANDIN SEATWATCH_EXPORTER
set -euo pipefail
plugin=$(realpath "$1")
standin=$(realpath "$2")
EXPORTER=$(realpath "$3")
here=$(cd "$(dirname "$0")/.." && pwd)
nagios=$(command -v nagios4 || echo /usr/sbin/nagios4)

STANDIN=$standin source "$here/scripts/standin.sh"
chmod 755 "$work"
fail() { echo "nagios_test: $*" >&2; [ -f "$work/status.dat" ] && cat "$work/status.dat" >&2; exit 1; }
serve() { start_server -n 0 -t 60 "$@"; }

serve -a 127.0.0.1; up4=$port
serve -a ::1; up6=$port
serve -a 127.0.0.1 -m hold; held=$port
printf 'SEATWATCH OK - 3 of 3 servers up | servers_up=3;;;0;3\nno | here\n' >"$work/lie"
serve -a 127.0.0.1 -f "$work/lie"; liar=$port
# Every seat of CAD_SOLVER in use, two requests queued; expiry dates that
# stay as far off whenever the test runs, in whole days.
export TZ=UTC
in_days() { date -d "+$1 days" +%F; }
printf 'CAD_DESIGNER 17 0 %s\nCAD_SOLVER 10 2 %s\nMESH_TOOLKIT 5 2 %s\n' \
  "$(in_days 195)" "$(in_days 195)" "$(in_days 45)" >"$work/seats"
serve -a 127.0.0.1 -u "$work/seats"; full=$port
serve -a 127.0.0.1 -m refuse; closed=$port   # held, never listened on

printf 'SERVER1=127.0.0.1 %s H1;\nSERVER2=::1 %s H2 v6;\nSERVER3=127.0.0.1 %s H3;\n' \
  "$up4" "$up6" "$up4" >"$work/all-up.lic"
printf 'SERVER1=127.0.0.1 %s H1;\nSERVER2=::1 %s H2 v6;\nSERVER3=127.0.0.1 %s H3;\n' \
  "$held" "$up6" "$up4" >"$work/one-held.lic"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$closed" >"$work/down.lic"
printf 'SERVER=127.0.0.1;\nPORT=%s;\n' "$liar" >"$work/liar.lic"
printf 'SERVER1=127.0.0.1 %s H1;\nSERVER2=127.0.0.1 %s H2;\nSERVER3=127.0.0.1 %s H3;\n' \
  "$full" "$full" "$full" >"$work/full.lic"
# The rules as the admin would put them in /etc/seatwatch/rules.yml.
cp "$here/examples/rules.yml" "$work/rules.yml"
# A vendor's status tool that cannot reach its server, named in the
# exporter's configuration.
fake_tool "$work/statustool" 'echo "lichost: cannot connect to license server" >&2; exit 2'
# And the full licence there too, judged by the plugin's defaults and by
# thresholds passed through.
cat >"$work/exporter.yml" <<YAML
licences:
  vendor:
    command: [$work/statustool, -a]
    format: standin
  site:
    path: $work/full.lic
    format: standin
YAML

start_exporter --config.file="$work/exporter.yml" --rules.file="$work/rules.yml" --web.listen-address=127.0.0.1:0

# A licence server's log, followed by the plugin from its first check on.
printf '== day 2026-01-05 ==\n[09:00:05] take CAD by alice on ws-101\n' >"$work/site.log"
mkdir "$work/state"
sed -e "s#/usr/lib/nagios/plugins/check_seatwatch#$plugin#" \
  -e "s#--log=#--rules='$work/rules.yml' --state-dir='$work/state' --log=#" \
  -e "s#/etc/seatwatch/exporter.yml#'$work/exporter.yml' --rules='$work/rules.yml'#" \
  -e "s#--report-format=#--rules='$work/rules.yml' --report-format=#" "$here/packaging/seatwatch.cfg" \
  >"$work/commands.cfg"
cat >"$work/objects.cfg" <<OBJECTS
define timeperiod {
  timeperiod_name always
  alias always
  sunday 00:00-24:00
  monday 00:00-24:00
  tuesday 00:00-24:00
  wednesday 00:00-24:00
  thursday 00:00-24:00
  friday 00:00-24:00
  saturday 00:00-24:00
}
define contact {
  contact_name nobody
  host_notifications_enabled 0
  service_notifications_enabled 0
  host_notification_period always
  service_notification_period always
  host_notification_options n
  service_notification_options n
  host_notification_commands none
  service_notification_commands none
}
define command {
  command_name none
  command_line /bin/true
}
define host {
  host_name lichost
  address 127.0.0.1
  check_command none
  max_check_attempts 1
  check_period always
  contacts nobody
  notification_period always
  active_checks_enabled 0
}
define service {
  name generic-service
  register 0
  host_name lichost
  max_check_attempts 1
  check_interval 2
  retry_interval 2
  check_period always
  contacts nobody
  notification_period always
  notifications_enabled 0
}
define service {
  use generic-service
  service_description all-up
  check_command check_seatwatch!$work/all-up.lic
}
define service {
  use generic-service
  service_description one-held
  check_command check_seatwatch_timeout!$work/one-held.lic!2
}
define service {
  use generic-service
  service_description down
  check_command check_seatwatch_thresholds!$work/down.lic!3!1!2
}
define service {
  use generic-service
  service_description liar
  check_command check_seatwatch_verbose!$work/liar.lic!3
}
define service {
  use generic-service
  service_description vendor
  check_command check_seatwatch_licence!vendor
}
define service {
  use generic-service
  service_description full
  check_command check_seatwatch_seats!$work/full.lic!standin!90%!100%
}
define service {
  use generic-service
  service_description defaults
  check_command check_seatwatch_licence!site
}
define service {
  use generic-service
  service_description site
  check_command check_seatwatch_licence_seats!site!60%!~:!5
}
define service {
  use generic-service
  service_description log
  check_command check_seatwatch_log!$work/site.log!ledger!0!2
}
OBJECTS
# And the handbook's services, as an admin would copy them: the README's
# is the handbook's first.
cp "$work/full.lic" "$work/site.lic"
blocks() { python3 "$here/scripts/handbook_blocks.py" file lichost.cfg "$here/$1"; }
blocks docs/handbook/nagios.md | sed "s#/opt/lic/#$work/#g" >>"$work/objects.cfg"
python3 "$here/scripts/handbook_blocks.py" file exporter.cfg "$here/docs/handbook/nagios.md" |
  sed "s#http://127.0.0.1:19327#http://$address#" >>"$work/objects.cfg"
python3 -c 'import sys; sys.exit(sys.argv[1] not in sys.argv[2])' "$(blocks README.md)" "$(blocks docs/handbook/nagios.md)" ||
  fail "the README's service is not the handbook's"
cat >"$work/nagios.cfg" <<CONFIG
log_file=$work/nagios.log
cfg_file=$work/commands.cfg
cfg_file=$work/objects.cfg
object_cache_file=$work/objects.cache
precached_object_file=$work/objects.precache
status_file=$work/status.dat
status_update_interval=1
temp_file=$work/nagios.tmp
temp_path=$work
lock_file=$work/nagios.lock
command_file=$work/nagios.cmd
check_result_path=$work/results
state_retention_file=$work/retention.dat
retain_state_information=0
nagios_user=$(id -un)
nagios_group=$(id -gn)
interval_length=1
check_result_reaper_frequency=1
max_check_result_reaper_time=1
service_inter_check_delay_method=n
max_service_check_spread=1
enable_notifications=0
check_external_commands=0
enable_event_handlers=0
enable_flap_detection=0
use_syslog=0
log_rotation_method=n
CONFIG
mkdir -p "$work/results"
"$nagios" -v "$work/nagios.cfg" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "configuration refused"; }

"$nagios" "$work/nagios.cfg" >"$work/nagios.out" 2>&1 &
nagios_pid=$!
pids+=($nagios_pid)

# One field of a service's block in status.dat.
field() {
  awk -v svc="$1" -v key="$2" '
    /^servicestatus \{/ { inside = 1; found = 0; next }
    inside && $0 ~ "^\tservice_description=" svc "$" { found = 1 }
    inside && found && index($0, "\t" key "=") == 1 { print substr($0, length(key) + 3); exit }
    /^\t\}/ { inside = 0 }' "$work/status.dat"
}

# Every service checked at least once, or give up after 30 s.
for _ in $(seq 150); do
  done_all=1
  for svc in all-up one-held down liar full vendor defaults site log "Licence seats, as the exporter saw them" "Licence servers" "Licence seats"; do
    [ -f "$work/status.dat" ] && [ "$(field "$svc" has_been_checked)" = 1 ] || done_all=0
  done
  [ $done_all = 1 ] && break
  kill -0 "$nagios_pid" 2>/dev/null || { cat "$work/nagios.out" "$work/nagios.log" >&2; fail "nagios ended"; }
  sleep 0.2
done
[ $done_all = 1 ] || fail "not every service was checked within 30 s"

# Times vary; the rest is fixed.
masked() { field "$1" "$2" | sed -E 's/[0-9]+\.[0-9]+s/Ts/g'; }
expect() {  # service, field, expected
  local got
  got=$(masked "$1" "$2")
  [ "$got" = "$3" ] || fail "$1 $2: got '$got', expected '$3'"
}

expect all-up current_state 0
expect all-up plugin_output "SEATWATCH OK - 3 of 3 servers up"
expect all-up performance_data "servers_up=3;3:;2:;0;3 time_SERVER1=Ts;;;0;10 time_SERVER2=Ts;;;0;10 time_SERVER3=Ts;;;0;10 time=Ts;;;0;10"
expect one-held current_state 1
expect one-held plugin_output "SEATWATCH WARNING - 2 of 3 servers up, SERVER1 127.0.0.1:$held time limit reached during the report"
expect one-held performance_data "servers_up=2;3:;2:;0;3 time_SERVER1=U;;;0;2 time_SERVER2=Ts;;;0;2 time_SERVER3=Ts;;;0;2 time=Ts;;;0;2"
expect down current_state 2
expect down plugin_output "SEATWATCH CRITICAL - 0 of 1 server up, SERVER 127.0.0.1:$closed down (Connection refused)"
expect down performance_data "servers_up=0;1:;1:;0;1 time_SERVER=U;1;2;0;3 time=Ts;;;0;3"
expect down long_plugin_output "SERVER 127.0.0.1:$closed down (Connection refused)"
expect liar current_state 0
expect liar plugin_output "SEATWATCH OK - 1 of 1 server up"
expect liar long_plugin_output "SERVER 127.0.0.1:$liar up, Ts, 64 bytes\\nSERVER report:\\nSEATWATCH OK - 3 of 3 servers up ? servers_up=3;;;0;3\\nno ? here"
expect full current_state 2
expect full plugin_output "SEATWATCH CRITICAL - CAD_SOLVER: 10 of 10 seats in use, 2 queued, MESH_TOOLKIT: 5 of 5 seats in use, 2 queued, 3 of 3 servers up"
expect full performance_data "servers_up=3;3:;2:;0;3 time_SERVER1=Ts;;;0;10 time_SERVER2=Ts;;;0;10 time_SERVER3=Ts;;;0;10 time=Ts;;;0;10 'CAD_DESIGNER'=17;22;24;0;25 'CAD_DESIGNER queued'=0 'CAD_SOLVER'=10;8;9;0;10 'CAD_SOLVER queued'=2 'MESH_TOOLKIT'=5;4;4;0;5 'MESH_TOOLKIT queued'=2 'CAD_DESIGNER days'=195;30:;7: 'CAD_SOLVER days'=195;30:;7: 'MESH_TOOLKIT days'=45;30:;7:"
# Unless told otherwise, as the page and the alerts: anyone waiting is
# CRITICAL, 90 % in use a warning.
expect defaults current_state 2
expect defaults plugin_output "SEATWATCH CRITICAL - CAD_SOLVER: 10 of 10 seats in use, 2 queued, MESH_TOOLKIT: 5 of 5 seats in use, 2 queued, 3 of 3 servers up"
expect defaults performance_data "servers_up=3;3:;2:;0;3 time_SERVER1=Ts;;;0;10 time_SERVER2=Ts;;;0;10 time_SERVER3=Ts;;;0;10 time=Ts;;;0;10 'CAD_DESIGNER'=17;22;;0;25 'CAD_DESIGNER queued'=0 'CAD_SOLVER'=10;8;;0;10 'CAD_SOLVER queued'=2 'MESH_TOOLKIT'=5;4;;0;5 'MESH_TOOLKIT queued'=2 'CAD_DESIGNER days'=195;30:;7: 'CAD_SOLVER days'=195;30:;7: 'MESH_TOOLKIT days'=45;30:;7:"
for f in current_state plugin_output performance_data long_plugin_output; do
  expect "Licence seats, as the exporter saw them" "$f" "$(masked defaults "$f")"
done
expect site current_state 1
expect site plugin_output "SEATWATCH WARNING - CAD_DESIGNER: 17 of 25 seats in use, 0 queued, CAD_SOLVER: 10 of 10 seats in use, 2 queued, MESH_TOOLKIT: 5 of 5 seats in use, 2 queued, 3 of 3 servers up"
expect vendor current_state 2
expect vendor plugin_output "SEATWATCH CRITICAL - status command down, COMMAND $work/statustool exited 2: lichost: cannot connect to license server"
expect vendor performance_data "servers_up=0;1:;1:;0;1 time_COMMAND=U;;;0;10 time=Ts;;;0;10"
expect "Licence servers" current_state 0
expect "Licence servers" plugin_output "SEATWATCH OK - 3 of 3 servers up"
expect "Licence seats" current_state 2
expect "Licence seats" plugin_output "SEATWATCH CRITICAL - CAD_SOLVER: 10 of 10 seats in use, 2 queued, MESH_TOOLKIT: 5 of 5 seats in use, 2 queued, 3 of 3 servers up"
# The log: a refusal written between two checks is WARNING at the next
# one (or the one after, should a check have been reading as it was
# written), and OK at the one after that.
[[ $(field log plugin_output) =~ ^"SEATWATCH OK - "("log followed from now on"|"no denials since the last check")$ ]] ||
  fail "the log's first checks: $(field log plugin_output)"
printf '[09:31:00] refuse CAD for bob\n' >>"$work/site.log"
next_check() {  # SERVICE: waits for a check of it after the last one, up to 20 s
  local last
  last=$(field "$1" last_check)
  for _ in $(seq 100); do
    [ "$(field "$1" last_check)" != "$last" ] && return 0
    sleep 0.2
  done
  fail "$1 was not checked again within 20 s"
}
next_check log
[ "$(field log current_state)" = 1 ] || next_check log
expect log current_state 1
expect log plugin_output "SEATWATCH WARNING - 1 denial since the last check: CAD 1 (bob)"
expect log performance_data "denials=1;0;2;0;"
expect log long_plugin_output "log: CAD denied 1 time (bob)"
next_check log
expect log current_state 0
expect log plugin_output "SEATWATCH OK - no denials since the last check"
version=$("$nagios" --version)
echo "nagios_test: Nagios $(sed -n 's/^Nagios Core \([0-9.]*\).*/\1/p' <<<"$version") recorded every state, output and performance data as expected"
