#!/usr/bin/env bash
# Runs the README's two commands as a new user would, on a minimal Debian 12
# made here with debootstrap: the committed tree and ../shared are copied
# into /root of that system, each command runs there under chroot, and its
# time and result are printed. Everything it mounted and made is removed at
# the end, also when interrupted. Needs root and the network to the package
# mirror this machine's apt uses; takes about 15 minutes on 2 cores. Not
# part of the test command.
# Usage: scripts/fresh_machine.sh [FOLDER]   (FOLDER: where to build the root)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "fresh_machine: needs root" >&2; exit 1; }
here=$(pwd)
shared=$(cd .. && pwd)/shared
[ -d "$shared" ] || { echo "fresh_machine: no $shared beside the checkout" >&2; exit 1; }
bash scripts/setup.sh debootstrap

# The mirror this machine already uses for Debian itself: the first
# "URIs:" (deb822) or "deb" line (one-line format) that serves bookworm.
mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk '
      /^[[:space:]]*$/ { if (uri != "" && suite) { print uri; found = 1; exit } uri = ""; suite = 0; next }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") suite = 1 }
      END { if (!found && uri != "" && suite) print uri }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '$1 == "deb" && $0 ~ / bookworm / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$file"
  done
}
url=$(mirror | sed -n 1p)
[ -n "$url" ] || { echo "fresh_machine: no bookworm mirror in this machine's apt sources" >&2; exit 1; }

root=$(mktemp -d "${1:-/var/tmp}/fresh-debian.XXXXXX")
# Its /: every user must be able to enter it, as on any system.
chmod 755 "$root"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mount_in() {  # mount_in TARGET MOUNT-ARGUMENTS...
  mkdir -p "$1"
  mount "${@:2}" "$1"
  mounted+=("$1")
}

echo "fresh_machine: debootstrap --variant=minbase bookworm from $url"
start=$(date +%s)
debootstrap --variant=minbase bookworm "$root" "$url" >"$root.debootstrap.log" 2>&1 ||
  { tail -20 "$root.debootstrap.log" >&2; rm -f "$root.debootstrap.log"; exit 1; }
rm -f "$root.debootstrap.log"
echo "fresh_machine: minimal root made in $(($(date +%s) - start)) s"

# The root a mount point of its own, so that namespaces can be made inside.
mount_in "$root" --bind "$root"
mount_in "$root/proc" -t proc proc
mount_in "$root/sys" -t sysfs sysfs
mount_in "$root/dev" --rbind /dev
mount --make-rslave "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# As in any chroot build: packages installed there start no services.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/root/seatwatch"
git archive HEAD | tar -x -C "$root/root/seatwatch"
cp -r "$shared" "$root/root/shared"

# The whole output of each command stays for reading afterwards.
logs=$(mktemp -d "${TMPDIR:-/tmp}/fresh-machine-logs.XXXXXX")
echo "fresh_machine: the commands' whole output goes to $logs"
status=0
for command in "bash scripts/demo.sh" "bash scripts/test.sh"; do
  start=$(date +%s)
  result=0
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin CI=true \
    LANG=C.UTF-8 /bin/bash -c "cd /root/seatwatch && $command" >"$logs/${command##*/}.log" 2>&1 ||
    result=$?
  took=$(($(date +%s) - start))
  tail -n 25 "$logs/${command##*/}.log"
  echo "fresh_machine: '$command' exited $result after $((took / 60)) min $((took % 60)) s"
  [ "$result" -eq 0 ] || status=1
done
exit "$status"
