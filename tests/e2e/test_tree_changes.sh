#!/bin/bash
# Changing the tree from real clients. A libnfs program (nfs_tree) makes a
# directory, creates and writes files, renames one over another, links,
# makes a symbolic link and reads it, sets a mode and times, truncates,
# removes a file and a directory, over NFS 3 and over NFS 2; each result is
# checked against what the host's directory then holds (names, contents,
# links, the POSIX owner and mode on NTFS where the owner is the Linux
# account 1000). The capture of these exchanges holds no malformed packet.
# Then a tree of 2,000 files in 100 directories is copied in and out with
# nfs-cp and keeps every checksum, and the copy is removed over NFS.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

BUILD=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}
TREE=$BUILD/tests/nfs_tree
[[ -x $TREE ]] || e2e_abort "the libnfs client $TREE is not built"
PUB=$E2E_ROOT/pub
URL=nfs://127.0.0.1/c/pub
AUTH='uid=1000&gid=1000'

mkdir -p "$PUB"
chown 1000:1000 "$PUB"  # uid 1000 (mapped to the Linux account 1000) works here
printf 'C:\\pub\n' >"$E2E_ROOT/zrwinsvr/exports"
write_registry

start_capture
start_rpcbind
start_server

for v in 3 2; do
  echo "== the tree changes over NFS $v"
  d=v$v
  out=$(timeout 60 "$TREE" $v 127.0.0.1 /c/pub $d 2>&1)
  expect_eq "$out" "nfs_tree: NFS $v done" "NFS $v: every step answered"
  # The times first: reading b here would move its access time.
  expect_eq "$(stat -c '%X %Y' "$PUB/$d/b" 2>&1)" "1000000000 1200000000" "NFS $v: b's access and modification times"
  expect_eq "$(cd "$PUB/$d" 2>/dev/null && ls -A | sort | tr '\n' ' ')" "b c s t " "NFS $v: the names the host holds"
  expect_eq "$(cat "$PUB/$d/b" 2>&1)" "alpha" "NFS $v: the renamed file replaced its target"
  expect_eq "$(stat -c %i "$PUB/$d/b" 2>&1)" "$(stat -c %i "$PUB/$d/c" 2>&1)" "NFS $v: c is a link of b"
  expect_eq "$(stat -c %h "$PUB/$d/b" 2>&1)" 2 "NFS $v: b has two links"
  expect_eq "$(cat "$PUB/$d/s" 2>&1)" "b" "NFS $v: the symbolic link is a file holding its text"
  expect_eq "$(stat -c '%a %u' "$PUB/$d/b" 2>&1)" "640 1000" "NFS $v: b's POSIX mode and owner"
  expect_eq "$(cat "$PUB/$d/t" 2>&1)" "trun" "NFS $v: the truncated file"
  expect_eq "$(stat -c %u "$PUB/$d" 2>&1)" 1000 "NFS $v: the new directory belongs to the caller"
done
check_capture

echo "== a tree of 2,000 files in 100 directories, in and out with nfs-cp"
SRC=$E2E_TMP/src
OUT=$E2E_TMP/out
for i in $(seq -w 0 99); do
  mkdir -p "$SRC/d$i" "$OUT/d$i"
  for j in $(seq -w 0 19); do
    head -c $(( (10#$i * 20 + 10#$j) * 37 % 20000 + 1 )) /dev/urandom >"$SRC/d$i/f$j.bin"
  done
done
# nfs-cp makes files, not directories: the directories come from NFS MKDIR.
out=$(timeout 60 "$TREE" mkdirs 127.0.0.1 /c/pub copy 100 2>&1) || fail "MKDIR of the copy's directories: $out"
copy_in() { timeout 30 nfs-cp "$SRC/$1" "$URL/copy/$1?$AUTH" >/dev/null 2>&1 || echo "in $1"; }
copy_out() { timeout 30 nfs-cp "$URL/copy/$1?$AUTH" "$OUT/$1" >/dev/null 2>&1 || echo "out $1"; }
export -f copy_in copy_out
export SRC OUT URL AUTH
files=$(cd "$SRC" && find . -type f | sed 's|^\./||' | sort)
failed=$(xargs -P 6 -I{} bash -c 'copy_in {}' <<<"$files")
expect_eq "$failed" "" "nfs-cp copies 2,000 files in"
failed=$(xargs -P 6 -I{} bash -c 'copy_out {}' <<<"$files")
expect_eq "$failed" "" "nfs-cp copies 2,000 files out"
sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
expect_eq "$(sums "$PUB/copy" | sha256sum)" "$(sums "$SRC" | sha256sum)" "the copy on the server keeps every checksum"
expect_eq "$(sums "$OUT" | sha256sum)" "$(sums "$SRC" | sha256sum)" "the copy back keeps every checksum"
out=$(timeout 120 "$TREE" rmtree 127.0.0.1 /c/pub copy 2>&1) || fail "removing the copy over NFS: $out"
expect_eq "$(ls -A "$PUB" | sort | tr '\n' ' ')" "v2 v3 " "the copy is removed over NFS"

stop_server
expect_eq "$SERVER_RC" 0 "the server stops cleanly"
e2e_end
