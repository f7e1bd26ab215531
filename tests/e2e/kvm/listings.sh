#!/bin/bash
# Guest job of kernel_listings.sh: listings of listed3 (NFS 3) and listed2
# (NFS 2) while the host removes every other file; then, where REMOVE is
# served, rm -rf of files3/tree3 and files2/tree2.
#   expect.kept   the names the host keeps, sorted
# slow_list.py (beside it) lists in many small calls.
# Usage: listings.sh EXPORT
source /kvmc/jobs/guest_lib.sh
EXPORT=$1
M3=/mnt/v3
M2=/mnt/v2

# list_kept VERSION DIR: the listing holds every file the host kept.
list_kept() {
  local out rc missing
  out=$(python3 /kvmc/jobs/slow_list.py "$2" 2>/tmp/ls.err)
  rc=$?
  check "NFS $1: a slow listing of a directory losing files as it is listed ends well" "$rc $(head -1 /tmp/ls.err)" "0 "
  missing=$(LC_ALL=C comm -23 /kvmc/jobs/expect.kept <(grep -v '^\.\.\?$' <<<"$out" | LC_ALL=C sort) | wc -l)
  check "NFS $1: every file the host kept is listed" "$missing" 0
  info "NFS $1: $(grep -c . <<<"$out") names listed, $(ls -f "$2" | grep -c .) there now; first: $(head -3 <<<"$out" | tr '\n' '|') expected first: $(head -2 /kvmc/jobs/expect.kept | tr '\n' '|')"
}

# remove_all VERSION MOUNT: rm -rf of the big directory and the tree.
remove_all() {
  local d
  for d in files$1 tree$1; do
    if elapsed timeout 200 rm -rf "$2/$d" 2>/tmp/rm.err; then
      ok "NFS $1: rm -rf $d (${ELAPSED} s)"
    else
      bad "NFS $1: rm -rf $d: $(head -3 /tmp/rm.err)"
    fi
    [[ ! -e $2/$d ]] && ok "NFS $1: $d is gone" || bad "NFS $1: $d is still there"
  done
}

if nfs_mount "$EXPORT" "$M3" vers=3,proto=tcp,nolock; then
  ok "NFS 3 over TCP mounted $EXPORT"
  list_kept 3 "$M3/listed3"
  REMOVE=1
  if ! rm "$M3/probe" 2>/tmp/rm.err; then
    REMOVE=
    info "the server does not remove files ($(head -1 /tmp/rm.err)): rm -rf left out"
  fi
  [[ -n $REMOVE ]] && remove_all 3 "$M3"
  umount "$M3"
else
  bad "NFS 3 over TCP mount of $EXPORT"
fi

if nfs_kmount "$EXPORT" "$M2" vers=2,proto=tcp,nolock; then
  ok "NFS 2 over TCP mounted $EXPORT"
  list_kept 2 "$M2/listed2"
  [[ -n ${REMOVE:-} ]] && remove_all 2 "$M2"
  umount "$M2"
else
  bad "NFS 2 over TCP mount of $EXPORT"
fi
finish
