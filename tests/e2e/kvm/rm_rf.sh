#!/bin/bash
# Guest job of kernel_rm_rf.sh: rm -rf of a directory of 10,000 files and of
# a tree of 2,000 directories through the kernel client.
# Usage: rm_rf.sh EXPORT
source /kvmc/jobs/guest_lib.sh
EXPORT=$1
M=/mnt/v3

if elapsed nfs_mount "$EXPORT" "$M" vers=3,proto=tcp,nolock; then
  ok "NFS 3 over TCP mounted $EXPORT (${ELAPSED} s)"
else
  bad "NFS 3 over TCP mount of $EXPORT"
  finish
fi
check "the directory lists its 10,000 files" "$(ls "$M/many" | wc -l)" 10000
check "the tree holds 2,000 directories" "$(find "$M/tree" -mindepth 1 -type d | wc -l)" 2000
for d in many tree; do
  if elapsed timeout 300 rm -rf "$M/$d"; then
    ok "rm -rf of $d succeeded (${ELAPSED} s)"
  else
    bad "rm -rf of $d: $(ls "$M/$d" 2>&1 | head -3)"
  fi
  [[ -e $M/$d ]] && bad "$d is still there" || ok "$d is gone"
done
check "the export is empty" "$(ls -A "$M")" ""
umount "$M"
finish
