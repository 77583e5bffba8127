#!/usr/bin/env bash
# Validates the shipped Icinga 2 CheckCommand with Icinga 2 itself, in a
# minimal configuration with a service that uses every argument.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
set -E
trap 'echo "${BASH_SOURCE[0]##*/}:$LINENO: failed ($?): $BASH_COMMAND" >&2' ERR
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
object Service "licences" {
  host_name = "lichost"
  check_command = "seatwatch"
  vars.seatwatch_licence = "/opt/lic/site.lic"
  vars.seatwatch_timeout = 5
  vars.seatwatch_port = "27000"
  vars.seatwatch_warning = "2"
  vars.seatwatch_critical = "4"
  vars.seatwatch_expect = [ "vendor daemon up", "seats" ]
  vars.seatwatch_verbose = true
}
CONFIG
chmod 644 "$work/icinga2.conf"
if ! icinga2 daemon -C -c "$work/icinga2.conf" >"$work/log" 2>&1; then
  cat "$work/log" >&2
  echo "icinga2_test: Icinga 2 refused the CheckCommand" >&2
  exit 1
fi
version=$(icinga2 --version)
echo "icinga2_test: ${version%%$'\n'*} accepts the CheckCommand"
