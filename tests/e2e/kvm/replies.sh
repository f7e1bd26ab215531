#!/bin/bash
# Guest job of kernel_replies.sh: a client with one call in flight at a
# time (as a shell loop is) over NFS 3 on TCP: small files written, read
# back after a remount, listed, linked, renamed and removed. The host
# checks in its capture how long each reply took.
# Usage: replies.sh EXPORT
source /kvmc/jobs/guest_lib.sh
EXPORT=$1
M=/mnt/replies
if elapsed nfs_mount "$EXPORT" "$M" vers=3,proto=tcp,nolock; then
  ok "NFS 3 over TCP mounted $EXPORT (${ELAPSED} s)"
else
  bad "NFS 3 over TCP mount of $EXPORT"
  finish
fi
mkdir -p "$M/w"
for i in $(seq 1 60); do head -c $((i * 700)) /dev/urandom >"$M/w/f$i"; done
# Replies larger than a segment too: READs of the transfer size.
head -c $((4 * 1024 * 1024)) /dev/urandom >"$M/w/big"
sums=$(cd "$M/w" && md5sum f* big | sort)
umount "$M" && nfs_mount "$EXPORT" "$M" vers=3,proto=tcp,nolock || { bad "remount"; finish; }
check "the files read back as written" "$(cd "$M/w" && md5sum f* big | sort)" "$sums"
check "ls -l lists them" "$(ls -l "$M/w" | grep -c "^-")" 61
for i in $(seq 1 20); do mv "$M/w/f$i" "$M/w/g$i"; done
check "renamed" "$(ls "$M/w" | grep -c '^g')" 20
ln -s "$(printf 'x%.0s' $(seq 1 300))" "$M/w/longlink"
umount "$M" && nfs_mount "$EXPORT" "$M" vers=3,proto=tcp,nolock || { bad "remount"; finish; }
check "a 300-byte link text comes back whole" "$(readlink "$M/w/longlink" | wc -c)" 301
rm -rf "$M/w"
check "removed" "$(ls "$M" | grep -c '^w$')" 0
umount "$M"
finish
