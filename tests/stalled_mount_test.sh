#!/usr/bin/env bash
# Licence files on a mount whose server stops answering: a FUSE filesystem,
# in a mount namespace of the test's own, served by one thread. Once a read
# takes that thread and never returns, every later request waits unread, as
# requests to a network filesystem wait for a server that has gone away:
# check_seatwatch must say so within its time limit for a file whose name
# the kernel has cached and for one it would have to look up, and
# seatwatch-metrics must lose only the stalled licence. Before the stall, a
# licence on the mount is read as any other. Needs root, /dev/fuse and
# Debian's python3-fuse; where the machine lacks them it says why and exits
# 77, which ctest reports as skipped.
#
# A FUSE server that has taken a request and never answers it is another
# matter: the kernel makes the asking thread wait it out, killed or not, so
# no process reading there can end until the server does.
# Usage: stalled_mount_test.sh CHECK_SEATWATCH SEATWATCH_METRICS SEATWATCH_STANDIN
set -euo pipefail
if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/fuse ]; then
  echo "stalled_mount_test: skipped: needs root and /dev/fuse"
  exit 77
fi
if ! missing=$(/usr/bin/python3 -c 'import fuse' 2>&1); then
  echo "stalled_mount_test: skipped: needs python3-fuse: $missing"
  exit 77
fi
plugin=$(realpath "$1")
metrics=$(realpath "$2")
export STANDIN
STANDIN=$(realpath "$3")
here=$(cd "$(dirname "$0")/.." && pwd)
export plugin metrics here

exec unshare --mount bash -euo pipefail -c '
source "$here/scripts/standin.sh"
fail() { echo "stalled_mount_test: $*" >&2; exit 1; }
start_server -a 127.0.0.1 -n 0 -t 30
export LICENCE="SERVER=127.0.0.1;
PORT=$port;
" STALLED=$work/stalled
mkdir "$work/mnt"
mnt=$work/mnt
# Entries and attributes are kept for an hour, so that a name looked up once
# stays in the kernel'\''s cache for the whole test.
/usr/bin/python3 - "$mnt" -f -o entry_timeout=3600,attr_timeout=3600 <<'\''PY'\'' 2>"$work/fs.log" &
import errno, os, stat, threading
import fuse

fuse.fuse_python_api = (0, 2)
TEXT = os.environ["LICENCE"].encode()
NAMES = ("ok.lic", "cached.lic", "uncached.lic", "stall.lic")


class Stalling(fuse.Fuse):
    def getattr(self, path):
        st = fuse.Stat()
        if path == "/":
            st.st_mode, st.st_nlink = stat.S_IFDIR | 0o755, 2
            return st
        if path[1:] not in NAMES:
            return -errno.ENOENT
        st.st_mode, st.st_nlink, st.st_size = stat.S_IFREG | 0o644, 1, len(TEXT)
        return st

    def readdir(self, path, offset):
        for name in (".", "..") + NAMES:
            yield fuse.Direntry(name)

    def open(self, path, flags):
        return 0

    def read(self, path, size, offset):
        if path == "/stall.lic":
            open(os.environ["STALLED"], "w").close()
            threading.Event().wait()
        return TEXT[offset:offset + size]


server = Stalling()
server.multithreaded = False
server.parse(errex=1)
server.main()
PY
fs=$!
# The server dies first, so that whatever waits on it ends, then the mount
# goes.
trap '\''{ kill -9 $fs; wait $fs; umount -l "$mnt"; } 2>/dev/null || true; cleanup'\'' EXIT
for _ in $(seq 100); do
  grep -q " $mnt " /proc/self/mountinfo && break
  sleep 0.05
done
grep -q " $mnt " /proc/self/mountinfo || fail "the filesystem was not mounted: $(cat "$work/fs.log")"

# check_seatwatch -t 1 on FILE: its exit status and first line in $status
# and $line, and how long it took in $ms. A run that hangs is ended at 10 s.
run() {
  local start out
  start=$(date +%s%N)
  status=0
  out=$(timeout 10 "$plugin" -t 1 "$1") || status=$?
  ms=$((($(date +%s%N) - start) / 1000000))
  line=${out%%$'\''\n'\''*}
}
run "$mnt/ok.lic"
[ "$status:$line" = "0:SEATWATCH OK - 1 of 1 server up | ${line#* | }" ] || fail "ok.lic: exit $status: $line"
stat "$mnt/cached.lic" >/dev/null

cat "$mnt/stall.lic" >/dev/null 2>&1 &
for _ in $(seq 200); do
  [ -e "$STALLED" ] && break
  sleep 0.05
done
[ -e "$STALLED" ] || fail "the read did not stall"
for name in cached.lic uncached.lic; do
  run "$mnt/$name"
  want="SEATWATCH UNKNOWN - licence file '\''$mnt/$name'\'' could not be read within 1 s"
  [ "$status:$line" = "3:$want" ] || fail "$name: exit $status: $line"
  [ "$ms" -lt 1300 ] || fail "$name: check_seatwatch took $ms ms with -t 1"
  echo "stalled_mount_test: $name: UNKNOWN in $ms ms"
done

printf "%s" "$LICENCE" >"$work/local.lic"
start=$(date +%s%N)
json=$(timeout 10 "$metrics" -t 1 -f json "$mnt/uncached.lic" "$work/local.lic" 2>"$work/metrics.err")
ms=$((($(date +%s%N) - start) / 1000000))
grep -q "\"state\":\"ended\"" <<<"$json" || fail "seatwatch-metrics said: $json"
grep -q "uncached.lic.*could not be read within 1 s" "$work/metrics.err" ||
  fail "seatwatch-metrics said on standard error: $(cat "$work/metrics.err")"
[ "$ms" -lt 1300 ] || fail "seatwatch-metrics took $ms ms with -t 1"
echo "stalled_mount_test: seatwatch-metrics lost only the stalled licence, in $ms ms"
'
