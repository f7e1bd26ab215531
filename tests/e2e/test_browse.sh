#!/bin/bash
# Browsing from real clients: nfs-ls lists an NTFS export (long names with
# their case, a subdirectory) and a FAT export (lower-case names) over NFS 3
# and NFS 2; a libnfs program mounts, stats and lists a directory of 5,000
# entries through several READDIRPLUS replies and sees each entry once; the
# capture holds no malformed packet.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

FAT=$E2E_TMP/d
mkdir -p "$E2E_ROOT/pub/Sub Directory" "$E2E_ROOT/pub/big" "$FAT/fat"
echo "hello" >"$E2E_ROOT/pub/Long File Name.txt"
echo "inner" >"$E2E_ROOT/pub/Sub Directory/Inner Document.txt"
echo "x" >"$FAT/fat/README.TXT"
(cd "$E2E_ROOT/pub/big" && seq -f 'entry with a long name %05g.dat' 1 5000 | xargs -d '\n' touch)
cat >"$E2E_ROOT/zrwinsvr/exports" <<'EXPORTS'
C:\pub
D:\fat
EXPORTS

start_capture
start_rpcbind
write_registry '' '[HKEY_LOCAL_MACHINE\SYSTEM\Volumes\D]' "\"Root\"=\"$FAT\"" '"FileSystem"="FAT"'
start_server

for v in 3 2; do
  echo "== nfs-ls over NFS $v"
  out=$(timeout 30 nfs-ls "nfs://127.0.0.1/c/pub?version=$v" 2>&1)
  expect_contains "$out" "Long File Name.txt" "NFS $v: a long name with its case"
  expect_contains "$out" "Sub Directory" "NFS $v: a subdirectory"
  out=$(timeout 30 nfs-ls "nfs://127.0.0.1/c/pub/Sub%20Directory?version=$v" 2>&1)
  expect_contains "$out" "Inner Document.txt" "NFS $v: the subdirectory's listing"
  out=$(timeout 30 nfs-ls "nfs://127.0.0.1/d/fat?version=$v" 2>&1)
  expect_contains "$out" "readme.txt" "NFS $v: a FAT drive lists lower-case names"
  expect_not_contains "$out" "README.TXT" "NFS $v: no upper-case FAT names"
done

echo "== a directory of 5,000 entries through libnfs"
browse=${ZR_BUILD_DIR:-}/tests/nfs_browse
if [[ -x $browse ]]; then
  for v in 3 2; do
    out=$(timeout 60 "$browse" 127.0.0.1 /c/pub "$v" /big 5002 2>&1)
    expect_contains "$out" "entries 5002 unique 5002" "NFS $v: every entry of /big exactly once"
  done
  out=$(timeout 30 "$browse" 127.0.0.1 /c/pub 3 "/Sub Directory" 2>&1)
  expect_contains "$out" "entries 3 unique 3" "lookup and listing of a subdirectory by its long name"
else
  fail "nfs_browse is not built"
fi

stop_server
check_capture
e2e_end
