#!/bin/bash
# Browsing from real clients: nfs-ls lists an NTFS export (long names with
# their case, a subdirectory) and a FAT export (lower-case names) over NFS 3
# and NFS 2; a libnfs program mounts, stats and lists a directory of 5,000
# entries through several READDIRPLUS replies and sees each entry once; the
# capture holds no malformed packet.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

FAT=$E2E_TMP/d
mkdir -p "$E2E_ROOT/pub/Sub Directory" "$E2E_ROOT/pub/big" "$E2E_ROOT/pub/docs" "$FAT/fat"
echo "hello" >"$E2E_ROOT/pub/Long File Name.txt"
echo "inner" >"$E2E_ROOT/pub/Sub Directory/Inner Document.txt"
echo "inner" >"$E2E_ROOT/pub/docs/Quarterly Report.txt"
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

# nfs-ls (libnfs) speaks NFS 3; NFS 2 goes through nfs2_client on libnfs's
# raw RPC calls.
nfs2=${ZR_BUILD_DIR:-}/tests/nfs2_client
listing() {  # listing VERSION EXPORT [PATH]
  if [[ $1 == 3 ]]; then
    timeout 30 nfs-ls "nfs://127.0.0.1$2${3:-}?uid=1000&gid=1000" 2>&1
  else
    timeout 30 "$nfs2" ls 127.0.0.1 "$2" "${3:-/}" 2>&1
  fi
}
for v in 3 2; do
  echo "== listings over NFS $v"
  out=$(listing $v /c/pub)
  expect_contains "$out" "Long File Name.txt" "NFS $v: a long name with its case"
  expect_contains "$out" "Sub Directory" "NFS $v: a subdirectory"
  out=$(listing $v /c/pub/docs)
  expect_contains "$out" "Quarterly Report.txt" "NFS $v: a subdirectory of an export mounted"
  out=$(listing $v /d/fat)
  expect_contains "$out" "readme.txt" "NFS $v: a FAT drive lists lower-case names"
  expect_not_contains "$out" "README.TXT" "NFS $v: no upper-case FAT names"
done
out=$(timeout 30 "$nfs2" ls 127.0.0.1 /c/pub "/Sub Directory" 2>&1)
expect_contains "$out" "Inner Document.txt" "NFS 2: lookup of a long name and its listing"

echo "== a directory of 5,000 entries through libnfs"
browse=${ZR_BUILD_DIR:-}/tests/nfs_browse
if [[ -x $browse ]]; then
  out=$(timeout 60 "$browse" 127.0.0.1 /c/pub 3 /big 5002 2>&1)
  expect_contains "$out" "entries 5002 unique 5002" "NFS 3: every entry of /big exactly once through READDIRPLUS"
  out=$(timeout 60 "$nfs2" ls 127.0.0.1 /c/pub /big 2>&1)
  expect_contains "$out" "entries 5002 unique 5002" "NFS 2: every entry of /big exactly once through READDIR" 
  out=$(timeout 30 "$browse" 127.0.0.1 /c/pub 3 "/Sub Directory" 2>&1)
  expect_contains "$out" "entries 3 unique 3" "lookup and listing of a subdirectory by its long name"
else
  fail "nfs_browse is not built"
fi

stop_server
v2=$(tshark_count 'rpc.program == 100003 && rpc.programversion == 2 && rpc.procedure == 16')
v3=$(tshark_count 'rpc.program == 100003 && rpc.programversion == 3 && rpc.procedure == 17')
[[ $v2 -gt 0 ]] && pass "the capture holds NFS 2 READDIR calls ($v2)" || fail "no NFS 2 READDIR in the capture"
[[ $v3 -gt 2 ]] && pass "the capture holds NFS 3 READDIRPLUS calls ($v3)" || fail "too few READDIRPLUS calls: $v3"
check_capture
e2e_end
