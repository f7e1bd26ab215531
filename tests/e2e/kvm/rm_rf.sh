#!/bin/bash
# Guest job of kernel_rm_rf.sh: rm -rf of files3/tree3 over NFS 3 and
# files2/tree2 over NFS 2, both on TCP.
# Usage: rm_rf.sh EXPORT
source /kvmc/jobs/guest_lib.sh
EXPORT=$1
M3=/mnt/v3
M2=/mnt/v2

if nfs_mount "$EXPORT" "$M3" vers=3,proto=tcp,nolock; then
  ok "NFS 3 over TCP mounted $EXPORT"
  check "NFS 3: ls counts the 10,000 files" "$(ls "$M3/files3" | wc -l)" 10000
  for d in files3 tree3; do
    if elapsed timeout 200 rm -rf "$M3/$d" 2>/tmp/rm.err; then
      ok "NFS 3: rm -rf $d (${ELAPSED} s)"
    else
      bad "NFS 3: rm -rf $d: $(head -3 /tmp/rm.err)"
    fi
    [[ ! -e $M3/$d ]] && ok "NFS 3: $d is gone" || bad "NFS 3: $d is still there"
  done
  umount "$M3"
else
  bad "NFS 3 over TCP mount of $EXPORT"
fi

if nfs_kmount "$EXPORT" "$M2" vers=2,proto=tcp,nolock; then
  ok "NFS 2 over TCP mounted $EXPORT"
  for d in files2 tree2; do
    if elapsed timeout 200 rm -rf "$M2/$d" 2>/tmp/rm.err; then
      ok "NFS 2: rm -rf $d (${ELAPSED} s)"
    else
      bad "NFS 2: rm -rf $d: $(head -3 /tmp/rm.err)"
    fi
    [[ ! -e $M2/$d ]] && ok "NFS 2: $d is gone" || bad "NFS 2: $d is still there"
  done
  umount "$M2"
else
  bad "NFS 2 over TCP mount of $EXPORT"
fi
finish
