#!/bin/bash
# Names NT cannot hold, through the Linux kernel client: files named a:b,
# x*y, trailing., ..., README beside readme and ZRMAPTBL.IDX, stored under
# the names the name map gives them (name_map_seed), are listed by ls under
# the client's names (never a generated name or the index) and read by cat
# over NFS 3 and NFS 2 on TCP; the index and the generated names are not
# found by naming them.
#
# Unless ZR_NAME_MAP_CHANGES=0, the guest also (through CREATE, RENAME
# and REMOVE) touches, renames and removes such names in a
# directory it makes and removes, and the host then checks that the export
# holds only generated names and the hidden index where names were mapped.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-420}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
e2e_begin "$@"
kvm_prepare

BUILD=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}
SEED=$BUILD/tests/name_map_seed
[[ -x $SEED ]] || e2e_abort "$SEED is not built"
CHANGES=${ZR_NAME_MAP_CHANGES:-1}
PUB=$E2E_ROOT/pub
mkdir -p "$PUB"
# The guest changes names as uid 1000: the export's root is that account's.
[[ $CHANGES == 1 ]] && chown 1000:1000 "$PUB"
echo "lower readme" >"$PUB/readme"
echo "plain" >"$PUB/plain.txt"
kvm_guest_export 'C:\pub' >"$E2E_ROOT/zrwinsvr/exports"
write_registry

MAPPED=("a:b" "x*y" "trailing." "..." "README" "ZRMAPTBL.IDX")
: >"$KVM_JOBS/expect.read"
seeded=$("$SEED" "$E2E_REGISTRY" 'c:\pub' "${MAPPED[@]}") || e2e_abort "name_map_seed: $seeded"
first=
while IFS=$'\t' read -r nt client; do
  printf 'content of %s\n' "$client" >"$PUB/$nt"
  printf '%s\tcontent of %s\n' "$client" "$client" >>"$KVM_JOBS/expect.read"
  [[ -z $first ]] && first=$nt
done <<<"$seeded"
printf 'readme\tlower readme\n' >>"$KVM_JOBS/expect.read"
printf '%s\n' "${MAPPED[@]}" readme plain.txt | LC_ALL=C sort >"$KVM_JOBS/expect.names"
printf '%s\n' "$first" "${first,,}" zrmaptbl.idx "plain.txt." "trailing" >"$KVM_JOBS/expect.none"

start_capture
start_rpcbind
start_server

kvm_run --timeout 300 name_map.sh /c/pub "3 2" "$CHANGES"

if [[ $CHANGES == 1 ]]; then
  left=$(cd "$PUB" && ls -A | grep -v -x -F -e readme -e plain.txt -e ZRMAPTBL.IDX | grep -v '^ZRMAPFL')
  expect_eq "$left" "" "the export holds only plain names, generated names and the index"
  [[ ! -e $PUB/made-v3 && ! -e $PUB/made-v2 ]] && pass "the guest's directories are gone" ||
    fail "a directory the guest removed is still there"
fi
stop_server
expect_eq "$SERVER_RC" 0 "server exit status"
check_capture
e2e_end
