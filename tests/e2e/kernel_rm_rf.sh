#!/bin/bash
# rm -rf through the Linux kernel client: the guest removes, over NFS 3 and
# over NFS 2 (both on TCP), a directory of 10,000 files and a tree of 2,000
# directories that the host made. rm lists a directory while it removes
# what it listed, so the server is asked to go on from cookies whose entries
# have gone; the listing must go on to its last entry, and rm must succeed
# with nothing left on the host.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-600}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
e2e_begin "$@"
kvm_prepare

PUB=$E2E_ROOT/pub
mkdir -p "$PUB"
for v in 3 2; do
  mkdir -p "$PUB/files$v" "$PUB/tree$v"
  (cd "$PUB/files$v" && seq -f "A file with a long name %g.txt" 1 10000 | xargs touch)
  # 2,000 directories: 40 of 49 below each, two levels.
  (cd "$PUB/tree$v" && for i in $(seq 1 40); do
    mkdir "Branch $i"
    (cd "Branch $i" && seq -f "leaf%g" 1 49 | xargs mkdir)
  done)
done

kvm_guest_export 'C:\pub' >"$E2E_ROOT/zrwinsvr/exports"
start_rpcbind
write_registry
start_server

kvm_run --timeout 500 rm_rf.sh /c/pub

for v in 3 2; do
  expect_eq "$(find "$PUB/files$v" "$PUB/tree$v" 2>/dev/null | wc -l)" 0 "NFS $v: nothing is left on the host"
done
stop_server
expect_eq "$SERVER_RC" 0 "server exit status"
e2e_end
