#!/bin/bash
# Guest job of kernel_locks.sh: two mounts of one export over NFS 3 on TCP
# with locking (the second with nosharecache), then locks_guest.py between
# them. Usage: locks.sh EXPORT FILE
source /kvmc/jobs/guest_lib.sh
EXPORT=$1
FILE=$2
if elapsed nfs_mount "$EXPORT" /mnt/a vers=3,proto=tcp; then
  ok "NFS 3 over TCP with locking mounted $EXPORT (${ELAPSED} s)"
else
  bad "NFS 3 over TCP mount of $EXPORT with locking"
  finish
fi
nfs_mount "$EXPORT" /mnt/b vers=3,proto=tcp,nosharecache || { bad "second mount with nosharecache"; finish; }
info "$(grep ' /mnt/[ab] ' /proc/mounts)"
timeout 150 python3 /kvmc/jobs/locks_guest.py /mnt/a /mnt/b "$FILE" /kvmc/ctl | tee /tmp/locks.out
rc=${PIPESTATUS[0]}
[[ $rc == 0 ]] || bad "the checks ended with exit status $rc"
umount /mnt/b
umount /mnt/a
finish
