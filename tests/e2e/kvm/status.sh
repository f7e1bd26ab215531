#!/bin/bash
# Guest job of kernel_status.sh: a little ordinary work with the kernel
# client, whose calls the host then reads in the server's counters. The
# host leaves "expect.sum", the sha256 of "Counted.txt".
# Usage: status.sh EXPORT
source /kvmc/jobs/guest_lib.sh
EXPORT=$1
M=/mnt/status

if elapsed nfs_mount "$EXPORT" "$M" vers=3,proto=tcp,nolock; then
  ok "NFS 3 over TCP mounted $EXPORT (${ELAPSED} s)"
else
  bad "NFS 3 over TCP mount of $EXPORT"
  finish
fi
check "a listing shows the file" "$(ls "$M")" "Counted.txt"
check "the file reads back" "$(sha256sum <"$M/Counted.txt" | cut -d' ' -f1)" "$(cat /kvmc/jobs/expect.sum)"
stat "$M/missing" >/dev/null 2>&1 && bad "a missing name was found" || ok "a missing name is not found"
umount "$M" && ok "unmounted" || bad "umount"
finish
