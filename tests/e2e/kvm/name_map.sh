#!/bin/bash
# Guest job of kernel_name_map.sh: names NT cannot hold, through the kernel
# client. The host leaves in this folder:
#   expect.names  the names the export's root lists, one a line, sorted
#   expect.read   "name<TAB>content" of the files to read
#   expect.none   names that must not be found (the server's own names)
# Usage: name_map.sh EXPORT VERSIONS CHANGES
#   VERSIONS "3" or "3 2"; CHANGES 1 also creates (touch), renames (mv) and
#   removes (rm) mapped names, which needs the server's CREATE, RENAME and
#   REMOVE.
source /kvmc/jobs/guest_lib.sh
EXPORT=$1
VERSIONS=$2
CHANGES=${3:-0}

for v in $VERSIONS; do
  M=/mnt/v$v
  if [[ $v == 3 ]]; then
    nfs_mount "$EXPORT" "$M" vers=3,proto=tcp,nolock
  else
    nfs_kmount "$EXPORT" "$M" vers=2,proto=tcp,nolock
  fi
  if [[ $? != 0 ]]; then
    bad "NFS $v mount of $EXPORT"
    continue
  fi
  ok "NFS $v mounted $EXPORT"
  ls -la "$M" | sed 's/^/INFO: ls| /'
  check "NFS $v: ls shows the client's names, never a generated name or the index" \
    "$(ls -A "$M" | LC_ALL=C sort)" "$(cat /kvmc/jobs/expect.names)"
  while IFS=$'\t' read -r name content; do
    check "NFS $v: cat of '$name'" "$(cat -- "$M/$name" 2>&1)" "$content"
  done </kvmc/jobs/expect.read
  while IFS= read -r name; do
    [[ -e $M/$name ]] && bad "NFS $v: '$name' is found" || ok "NFS $v: '$name' is not found"
  done </kvmc/jobs/expect.none

  if [[ $CHANGES == 1 ]]; then
    D=$M/made-v$v
    mkdir "$D" && ok "NFS $v: mkdir" || bad "NFS $v: mkdir"
    for name in "a:b" "x*y" "trailing." "..." "README" "readme" "tab	name"; do
      touch -- "$D/$name" && ok "NFS $v: touch '$name'" || bad "NFS $v: touch '$name'"
      printf '%s\n' "$name" >"$D/$name"
    done
    check "NFS $v: ls of the new names" "$(ls -A "$D" | LC_ALL=C sort)" \
      "$(printf '%s\n' "a:b" "x*y" "trailing." "..." "README" "readme" "tab	name" | LC_ALL=C sort)"
    check "NFS $v: README and readme are two files" "$(cat "$D/README")/$(cat "$D/readme")" "README/readme"
    mv -- "$D/a:b" "$D/c:d" && ok "NFS $v: mv a:b c:d" || bad "NFS $v: mv a:b c:d"
    mv -- "$D/README" "$D/plain" && ok "NFS $v: mv README plain" || bad "NFS $v: mv README plain"
    mv -- "$D/readme" "$D/x*y" && ok "NFS $v: mv over a mapped name" || bad "NFS $v: mv over a mapped name"
    check "NFS $v: contents follow their names" "$(cat "$D/c:d")/$(cat "$D/plain")/$(cat "$D/x*y")" \
      "a:b/README/readme"
    check "NFS $v: ls after the renames" "$(ls -A "$D" | LC_ALL=C sort)" \
      "$(printf '%s\n' "c:d" "plain" "x*y" "trailing." "..." "tab	name" | LC_ALL=C sort)"
    rm -- "$D"/* "$D/..." && ok "NFS $v: rm of every name" || bad "NFS $v: rm of every name"
    check "NFS $v: the directory is empty" "$(ls -A "$D")" ""
    rmdir "$D" && ok "NFS $v: rmdir of a directory that held mapped names" || bad "NFS $v: rmdir"
  fi
  umount "$M" || bad "NFS $v: umount"
done
finish
