#!/bin/bash
# The server's resident size after a client has browsed a tree of many
# directories (default 100,000: 100 directories of 1,000 each, a file in each).
#   bash bench/memory_browse.sh [--dirs N] [--keep]
# Runs the server and rpcbind in a network namespace of their own, walks the
# export with build/bench/walk_tree (libnfs, NFS 3, READDIRPLUS) and prints
# VmRSS and VmHWM of the server before and after. Everything it starts is
# stopped by PID; the work directory under /var/tmp is removed unless --keep.
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
DIRS=100000
KEEP=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --dirs) DIRS=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    *) echo "usage: $0 [--dirs N] [--keep]" >&2; exit 2 ;;
  esac
done
if [[ -z ${ZR_MB_INNER:-} ]]; then
  export ZR_MB_INNER=1
  exec timeout --kill-after=5 1800 unshare --net --mount --propagation private bash "$0" --dirs "$DIRS" \
    $([[ $KEEP == 1 ]] && echo --keep)
fi
bench_inside zr-membrowse
mkdir -p "$WORK/c/zrwinsvr" "$WORK/c/tree"
python3 - "$WORK/c/tree" "$DIRS" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
per = 1000
for i in range(n):
    d = os.path.join(root, "group%03d" % (i // per), "directory%04d" % (i % per))
    os.makedirs(d, exist_ok=True)
    # A file in each, so that listing the directory gives it a node.
    open(os.path.join(d, "file.txt"), "w").close()
PY
printf 'C:\\tree\n' >"$WORK/c/zrwinsvr/exports"
bench_start_server build/zrwinsvr
SERVER=$BENCH_SERVER_PID
for _ in $(seq 100); do rpcinfo -p 127.0.0.1 2>/dev/null | grep -q 100003 && break; sleep 0.1; done
rss() { awk '/^VmRSS|^VmHWM/ { printf "%s %.1f MiB  ", $1, $2 / 1024 }' "/proc/$SERVER/status"; echo; }
echo "before: $(rss)"
build/bench/walk_tree 127.0.0.1 /c/tree
echo "after:  $(rss)"
echo "MEMORY_BROWSE dirs=$DIRS $(awk '/^VmRSS/ { printf "vmrss_mib=%.1f ", $2 / 1024 } /^VmHWM/ { printf "vmhwm_mib=%.1f ", $2 / 1024 }' /proc/$SERVER/status)"
