#!/bin/bash
# Default guest job of bench/kernel_compare.sh: a short workload through the
# Linux kernel client on an export that holds what make_fixtures leaves there
# ("Many Files" with 500 small files, "Big.bin" of 32 MiB, "Target.bin" of
# 8 MiB). Every step after the first starts from a fresh mount, so the data
# and the attributes come from the server. Prints "TIME step seconds" lines,
# which kernel_compare.sh puts side by side, and "FAIL: ..." on errors.
#   NFS_SERVER (10.0.2.2), NFS_EXPORT, NFS_OPTS (default vers=3,proto=tcp,nolock)
set -u
SRV=${NFS_SERVER:-10.0.2.2}
EXP=${NFS_EXPORT:?NFS_EXPORT is not set}
OPTS=${NFS_OPTS:-vers=3,proto=tcp,nolock},rsize=8192,wsize=8192
M=/mnt/bench
FAILED=0
mkdir -p "$M"

# step NAME COMMAND...: runs COMMAND on a fresh mount and prints its time.
step() {
  local name=$1 start rc
  shift
  umount "$M" 2>/dev/null
  timeout 60 mount -t nfs -o "$OPTS,retry=0" "$SRV:$EXP" "$M" || { echo "FAIL: mount for $name"; exit 1; }
  start=$(date +%s.%N)
  "$@"
  rc=$?
  echo "TIME $name $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')"
  [[ $rc == 0 ]] || { echo "FAIL: $name (exit $rc)"; FAILED=1; }
}

start=$(date +%s.%N)
timeout 60 mount -t nfs -o "$OPTS,retry=0" "$SRV:$EXP" "$M" || { echo "FAIL: mount $SRV:$EXP -o $OPTS"; exit 1; }
echo "TIME first-mount $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')"
grep " $M " /proc/mounts

step ls-l-500 bash -c "ls -l '$M/Many Files' | wc -l | grep -qx 501"
step stat-500 bash -c "cd '$M/Many Files' && stat -c %s -- * | awk '{ s += \$1 } END { exit !(NR == 500) }'"
step read-500-small bash -c "cat '$M/Many Files'/* | wc -c >/dev/null"
step read-32MiB bash -c "cat '$M/Big.bin' >/dev/null"
step write-8MiB-in-place dd if=/dev/urandom of="$M/Target.bin" bs=64k count=128 conv=notrunc,fsync status=none
umount "$M"
exit $FAILED
