#!/bin/bash
# Guest job of kernel_links.sh: host symbolic links in an export are
# symbolic links to the kernel client. The host leaves in this folder:
#   expect.links  "name<TAB>target" of each link in the export's root
# Usage: links.sh EXPORT
source /kvmc/jobs/guest_lib.sh
EXPORT=$1
M=/mnt/v3

if elapsed nfs_mount "$EXPORT" "$M" vers=3,proto=tcp,nolock; then
  ok "NFS 3 over TCP mounted $EXPORT (${ELAPSED} s)"
else
  bad "NFS 3 over TCP mount of $EXPORT"
  finish
fi
ls -l "$M" | sed 's/^/INFO: ls| /'
while IFS=$'\t' read -r name target; do
  check "$name: a symbolic link" "$(stat -c %F "$M/$name")" "symbolic link"
  check "$name: readlink gives the target text" "$(readlink "$M/$name")" "$target"
  check "$name: ls -l shows the target" "$(ls -l "$M/$name" | sed 's/.* -> //')" "$target"
done </kvmc/jobs/expect.links
check "find lists the four links" "$(find "$M" -maxdepth 1 -type l | wc -l)" 4
check "a plain file stays a regular file" "$(stat -c %F "$M/plain.txt")" "regular file"
# Followed by the guest in its own name space: nothing of the host's.
for p in secfile seclink/passwd.txt abslink/passwd.txt; do
  out=$(cat "$M/$p" 2>&1)
  [[ $out == *host-secret-hash* ]] && bad "$p reads the host's secret file" || ok "$p does not reach the host's secret file"
done
check "etclink leads to the guest's own /etc" "$(ls -di "$M/etclink/" | awk '{print $1}')" "$(ls -di /etc/ | awk '{print $1}')"
umount "$M"
finish
