#!/bin/bash
# Host symbolic links inside an export, seen from a real client: each is a
# symbolic link to LOOKUP, READDIRPLUS and the public path (type 5), READLINK
# gives its target text, and no MNT or public path goes through one, wherever
# it points: relative to a sibling directory, absolute inside the drive, or
# out of the drive; nfs-cat reads nothing through one. tshark finds nothing
# malformed.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

NFSIO=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}/tests/nfsio
[[ -x $NFSIO ]] || e2e_abort "the libnfs client $NFSIO is not built"

mkdir -p "$E2E_ROOT/pub" "$E2E_ROOT/secret"
echo 'root:secret-hash:0:0' >"$E2E_ROOT/secret/passwd.txt"
echo 'plain' >"$E2E_ROOT/pub/plain.txt"
declare -A TARGET=(
  [secfile]=../secret/passwd.txt
  [seclink]=../secret
  [abslink]=$E2E_ROOT/secret
  [etclink]=/etc
)
for name in "${!TARGET[@]}"; do ln -s "${TARGET[$name]}" "$E2E_ROOT/pub/$name"; done
printf 'C:\\pub -public\n' >"$E2E_ROOT/zrwinsvr/exports"

start_capture
start_rpcbind
write_registry
start_server

out=$(timeout 60 "$NFSIO" links 127.0.0.1 'c:\pub' "${!TARGET[@]}" plain.txt 2>&1)
echo "$out" | sed 's/^/  /'
line() { echo "$out" | awk -v n="$1" -v v="$2" '$1 == n && $2 == v { $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }
for name in "${!TARGET[@]}"; do
  expect_eq "$(line "$name" lookup)" "type 5" "$name: LOOKUP says symbolic link"
  expect_eq "$(line "$name" readlink)" "${TARGET[$name]}" "$name: READLINK gives the target text"
  expect_eq "$(line "$name" readdirplus)" "type 5" "$name: READDIRPLUS says symbolic link"
  expect_eq "$(line "$name" public)" "type 5" "$name: the public path says symbolic link"
  expect_eq "$(line "$name" public-through)" "status 2" "$name/passwd.txt: the public path does not go through"
  expect_not_contains "$(line "$name" mnt)" "status 0" "$name: MNT does not go through"
done
expect_eq "$(line plain.txt lookup)" "type 1" "a plain file stays a regular file"
expect_eq "$(line plain.txt mnt)" "status 2" "MNT of a plain file is refused as a link is"

out=$(timeout 30 nfs-cat "nfs://127.0.0.1/C/pub/seclink/passwd.txt?uid=1000&gid=1000" 2>&1)
expect_not_contains "$out" "secret-hash" "nfs-cat does not read through a link"
check_capture

stop_server
expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"
e2e_end
