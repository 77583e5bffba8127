#!/usr/bin/env bash
# Checks what an installation delivers: the install tree under a scratch
# prefix, the manual page, and the Debian package's metadata and contents.
# As root, and when seatwatch is not installed already, the package is also
# installed with dpkg, run, and removed again. Needs a configured build/.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)

cmake --install build --prefix "$work/stage" >/dev/null
tree=$(cd "$work/stage" && find . ! -type d | sort)
expected="./bin/seatwatch
./etc/nagios-plugins/config/seatwatch.cfg
./lib/nagios/plugins/check_seatwatch
./share/doc/seatwatch/LICENSE
./share/doc/seatwatch/README.md
./share/icinga2/include/plugins-contrib.d/seatwatch.conf
./share/man/man1/check_seatwatch.1
./share/man/man1/seatwatch.1"
[ "$tree" = "$expected" ] || fail "install tree differs:"$'\n'"$tree"
[ "$("$work/stage/bin/seatwatch" -v)" = "$version x64" ] || fail "installed seatwatch -v"

# Outputs are taken whole before grep reads them: grep -q stops at the first
# match, and under pipefail the writer it cut short would fail the check.
for man in "$work"/stage/share/man/man1/*.1; do
  [ -z "$(groff -ww -z -man "$man" 2>&1)" ] || fail "groff warns about $man"
  mandoc -T lint -W warning "$man" || fail "mandoc warns about $man"
done

cpack -G DEB --config build/CPackConfig.cmake -B "$work/package" >/dev/null
deb="$work/package/seatwatch_${version}_amd64.deb"
[ -f "$deb" ] || fail "no package $deb"
info=$(dpkg-deb -f "$deb" Package Version Architecture Maintainer Section)
[ "$info" = "Package: seatwatch
Version: $version
Architecture: amd64
Maintainer: seatwatch developers <seatwatch@example.org>
Section: admin" ] || fail "package fields:"$'\n'"$info"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
for dep in libc6 libwebpmux3 libwebpdemux2; do
  grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
done
grep -q '^ Description: floating licence server status utility' <<<"$(dpkg-deb -I "$deb")" ||
  fail "package description"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$files" = "${expected//.\//./usr/}" ] || fail "package contents differ:"$'\n'"$files"

if [ "$(id -u)" -eq 0 ] && [ "$(dpkg-query -W -f='${Status}' seatwatch 2>/dev/null)" != "install ok installed" ]; then
  dpkg -i "$deb" >/dev/null
  got=$(/usr/bin/seatwatch -v)
  dpkg -r seatwatch >/dev/null
  [ "$got" = "$version x64" ] || fail "installed package: seatwatch -v printed '$got'"
  echo "check_package: installed with dpkg -i, seatwatch -v printed '$got', removed"
fi
echo "check_package: install tree, manual page and package $(basename "$deb") are as expected"
echo "Depends: $depends"
