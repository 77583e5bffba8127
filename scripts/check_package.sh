#!/usr/bin/env bash
# Checks what an installation delivers: the install tree under a scratch
# prefix, the manual pages, and the Debian package: lintian, its fields and
# contents. As root, and when seatwatch is not installed already, the
# package is also installed by the README's commands, each program and
# manual page is tried, the handbook's commands for root are run, the
# systemd units are verified, and the package is removed and purged, which
# must leave none of its files. Needs a configured build/.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
installed=
# A check that fails leaves no package behind to skip the next run's.
trap 'rm -rf "$work"; [ -z "$installed" ] || dpkg -P seatwatch >/dev/null 2>&1 || true' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)

cmake --install build --prefix "$work/stage" >/dev/null
tree=$(cd "$work/stage" && find . ! -type d | sort)
expected="./bin/seatwatch
./bin/seatwatch-exporter
./bin/seatwatch-metrics
./bin/seatwatch-usage
./etc/default/seatwatch-exporter
./etc/default/seatwatch-metrics
./etc/nagios-plugins/config/seatwatch.cfg
./etc/seatwatch/exporter.yml
./etc/seatwatch/rules.yml
./lib/nagios/plugins/check_seatwatch
./lib/systemd/system/seatwatch-exporter.service
./lib/systemd/system/seatwatch-exporter.socket
./lib/systemd/system/seatwatch-metrics.service
./lib/systemd/system/seatwatch-metrics.timer
./libexec/seatwatch/check_seatwatch-exporter
./libexec/seatwatch/check_seatwatch-rules
./share/doc/seatwatch/README.md
./share/doc/seatwatch/changelog.gz
./share/doc/seatwatch/copyright
./share/doc/seatwatch/docs/handbook/alerts.md
./share/doc/seatwatch/docs/handbook/budget.md
./share/doc/seatwatch/docs/handbook/development.md
./share/doc/seatwatch/docs/handbook/install.md
./share/doc/seatwatch/docs/handbook/licences.md
./share/doc/seatwatch/docs/handbook/nagios.md
./share/doc/seatwatch/docs/handbook/prometheus.md
./share/doc/seatwatch/docs/handbook/report-rules.md
./share/doc/seatwatch/docs/handbook/sites.md
./share/doc/seatwatch/docs/handbook/troubleshooting.md
./share/doc/seatwatch/docs/status-page.png
./share/doc/seatwatch/docs/usage-page.png
./share/doc/seatwatch/examples/rules.yml
./share/doc/seatwatch/examples/single.lic
./share/doc/seatwatch/examples/three.lic
./share/icinga2/include/plugins-contrib.d/seatwatch.conf
./share/man/man1/check_seatwatch.1.gz
./share/man/man1/seatwatch-exporter.1.gz
./share/man/man1/seatwatch-metrics.1.gz
./share/man/man1/seatwatch-usage.1.gz
./share/man/man1/seatwatch.1.gz
./share/man/man5/seatwatch-rules.5.gz
./share/seatwatch/grafana/seatwatch.json
./share/seatwatch/seatwatch.recording.yml
./share/seatwatch/seatwatch.rules.yml"
[ "$tree" = "$expected" ] || fail "install tree differs:"$'\n'"$tree"
[ "$("$work/stage/bin/seatwatch" -v)" = "$version x64" ] || fail "installed seatwatch -v"

for man in "$work"/stage/share/man/man1/*.1.gz "$work"/stage/share/man/man5/*.5.gz; do
  [ -z "$(zcat "$man" | groff -ww -z -man 2>&1)" ] || fail "groff warns about $man"
  mandoc -T lint -W warning "$man" || fail "mandoc warns about $man"
done

cpack -G DEB --config build/CPackConfig.cmake -B "$work/package" >/dev/null
deb="$work/package/seatwatch_${version}_amd64.deb"
[ -f "$deb" ] || fail "no package $deb"
# Every tag is shown; errors and warnings fail. Two are kept on purpose: the
# plugin's manual page (spare-manual-page: the plugin is not on PATH, but
# admins look it up) and the plugin under /usr/lib/nagios/plugins
# (executable-in-usr-lib: where monitoring engines look for plugins).
status=0
tags=$(lintian --pedantic -I --display-experimental --fail-on error,warning "$deb" 2>&1) || status=$?
sed '/^running with root privileges/d' <<<"$tags"
[ $status -eq 0 ] || fail "lintian reports errors or warnings"

info=$(dpkg-deb -f "$deb" Package Version Architecture Maintainer Section Priority)
[ "$info" = "Package: seatwatch
Version: $version
Architecture: amd64
Maintainer: seatwatch developers <seatwatch@example.org>
Section: admin
Priority: optional" ] || fail "package fields:"$'\n'"$info"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
for dep in libc6 libnettle8 libmicrohttpd12 libyaml-cpp0.7 zlib1g libgnutls30 libcrypt1 libwebpmux3 libwebpdemux2; do
  grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
done
# The same files as a /usr install, with configuration in /etc and units in
# /lib/systemd/system.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
packaged=$(sed 's#^\./#./usr/#; s#^\./usr/etc/#./etc/#; s#^\./usr/lib/systemd/#./lib/systemd/#' <<<"$expected" | sort)
[ "$files" = "$packaged" ] || fail "package contents differ:"$'\n'"$files"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "/etc/default/seatwatch-exporter
/etc/default/seatwatch-metrics
/etc/nagios-plugins/config/seatwatch.cfg
/etc/seatwatch/exporter.yml
/etc/seatwatch/rules.yml" ] || fail "conffiles"

if [ "$(id -u)" -eq 0 ] && [ "$(dpkg-query -W -f='${Status}' seatwatch 2>/dev/null)" != "install ok installed" ]; then
  installed=yes
  # Installed by the README's own commands, as the handbook gives them, on
  # the package built above: the name they give must be the package's.
  mkdir -p "$work/readme/build-programs/package"
  ln -s "$deb" "$work/readme/build-programs/package/"
  python3 scripts/handbook_blocks.py install "$work/readme" README.md docs/handbook/install.md ||
    fail "the README's install commands cannot be read"
  [ -e "$work/readme/002.sh" ] || fail "the README and the handbook lack their install commands"
  for block in "$work"/readme/[0-9][0-9][0-9].sh; do
    (
      command -v sudo >/dev/null || sudo() { "$@"; }
      bash() { [ "$*" = "scripts/build.sh --package" ] || fail "an install command builds otherwise: $*"; }
      cd "$work/readme" && . "$block"
    ) </dev/null >"$work/install.log" 2>&1 || fail "the README's install commands failed: $(cat "$block" "$work/install.log")"
  done
  [ "$(/usr/bin/seatwatch -v)" = "$version x64" ] || fail "installed seatwatch -v"
  [ "$(/usr/bin/seatwatch-metrics -V)" = "seatwatch-metrics $version" ] || fail "installed seatwatch-metrics -V"
  [ "$(/usr/bin/seatwatch-exporter --version)" = "seatwatch-exporter $version" ] || fail "installed seatwatch-exporter --version"
  [ "$(/usr/bin/seatwatch-usage --version)" = "seatwatch-usage $version" ] || fail "installed seatwatch-usage --version"
  # As root the check reads as the unit's dynamic user would: as nobody.
  [ "$(/usr/bin/seatwatch-exporter --config.check)" = "/etc/seatwatch/exporter.yml: 0 licences
read as user nobody" ] || fail "the shipped exporter.yml does not load as the service would read it"
  [ "$(/usr/bin/seatwatch-metrics --check)" = "/etc/seatwatch/rules.yml: 0 formats" ] ||
    fail "the shipped rules.yml does not load"
  # Uncommented, its example is a format that loads.
  sed '/^formats:$/d; s/^# \{0,1\}//' /etc/seatwatch/rules.yml | sed -n '/^formats:/,$p' >"$work/example.yml"
  [ "$(/usr/bin/seatwatch-metrics --rules "$work/example.yml" --check)" = "$work/example.yml: 1 format
  standin: 4 rules" ] || fail "the example in the shipped rules.yml does not load"
  # The examples the handbook names are where the rules file says.
  /usr/bin/seatwatch-metrics --rules /usr/share/doc/seatwatch/examples/rules.yml --check >/dev/null ||
    fail "the shipped examples/rules.yml does not load"
  # The plugin finds its helper for report formats where it is installed.
  status=0
  out=$(/usr/lib/nagios/plugins/check_seatwatch --report-format=x -F /etc/seatwatch/x.lic) || status=$?
  [ "$out $status" = "SEATWATCH UNKNOWN - no format 'x' in /etc/seatwatch/rules.yml (it has none) 3" ] ||
    fail "installed check_seatwatch --report-format: $out ($status)"
  status=0
  out=$(/usr/lib/nagios/plugins/check_seatwatch -V) || status=$?
  [ "$out $status" = "check_seatwatch $version 3" ] || fail "installed check_seatwatch -V: $out ($status)"
  # The handbook's commands for root, on the package as installed; sudo is
  # what root runs them through, where it is installed.
  mkdir "$work/root"
  python3 scripts/handbook_blocks.py root "$work/root" README.md docs/handbook/*.md ||
    fail "the handbook's commands for root cannot be read"
  [ -e "$work/root/001.sh" ] || fail "the handbook has no commands for root"
  for block in "$work"/root/[0-9][0-9][0-9].sh; do
    (command -v sudo >/dev/null || sudo() { "$@"; }; cd "$work/root" && . "$block") >/dev/null 2>"$work/root.err" ||
      fail "the handbook's command for root failed: $(cat "$block" "$work/root.err")"
  done
  for page in seatwatch check_seatwatch seatwatch-metrics seatwatch-exporter seatwatch-usage seatwatch-rules; do
    man -w "$page" >/dev/null || fail "man -w $page"
  done
  verify=$(systemd-analyze verify /lib/systemd/system/seatwatch-metrics.service \
    /lib/systemd/system/seatwatch-metrics.timer /lib/systemd/system/seatwatch-exporter.service \
    /lib/systemd/system/seatwatch-exporter.socket 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  # The plugin's place in its logs, for the checks' user.
  if getent passwd nagios >/dev/null; then
    [ "$(stat -c %U:%G:%a /var/lib/seatwatch)" = nagios:nagios:750 ] ||
      fail "/var/lib/seatwatch: $(stat -c %U:%G:%a /var/lib/seatwatch 2>&1)"
  fi
  dpkg -r seatwatch >/dev/null
  [ -f /etc/default/seatwatch-metrics ] && [ -f /etc/seatwatch/exporter.yml ] && [ -f /etc/seatwatch/rules.yml ] ||
    fail "dpkg -r removed a conffile"
  dpkg -P seatwatch >/dev/null
  [ ! -e /var/lib/seatwatch ] || fail "left behind after dpkg -P: /var/lib/seatwatch"
  installed=
  while read -r file; do
    [ ! -e "${file#.}" ] || fail "left behind after dpkg -P: ${file#.}"
  done <<<"$files"
  echo "check_package: installed with the README's commands, every program, page and unit checked, removed and purged"
else
  echo "check_package: SKIPPED the dpkg round trip: it needs root and seatwatch not installed already"
  [ "${CI:-}" != true ] || fail "CI runs every check"
fi
echo "check_package: install tree, manual pages, lintian and package seatwatch_${version}_amd64.deb are as expected"
echo "Depends: $depends"
