#!/bin/bash
# Real work through the Linux kernel client: a guest mounts an NTFS export
# over NFS 3 on TCP (nolock), unpacks a generated C project of a few
# thousand files, builds it (make when the guest image has make and cc,
# else the project's build script doing the same steps), compares the tree
# with the original (diff -r) and removes it with rm -rf (guest job
# tests/e2e/kvm/tree.sh). The host then finds the export as it was, and the
# capture of the whole exchange holds no malformed packet.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-540}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
e2e_begin "$@"
kvm_prepare

PUB=$E2E_ROOT/pub
mkdir -p "$PUB"
printf 'left alone\n' >"$PUB/keep.txt"
kvm_guest_export 'C:\pub' >"$E2E_ROOT/zrwinsvr/exports"
start_capture
start_rpcbind
write_registry
# The guest's root is root on the export, and uid 0 is an account of ours.
cat >>"$E2E_REGISTRY" <<'REG'

[HKEY_LOCAL_MACHINE\SOFTWARE\Corvantis\Veltrano\ZODIvivuv\CurrentVersion\UidMapping]
"root"=hex:00,00,00,00,01,02,00,00,00,00,00,16,01,00,00,00,00,00,00,00
REG
start_server

kvm_run --timeout 460 tree.sh /c/pub

expect_eq "$(ls -A "$PUB" | tr '\n' ' ')" "keep.txt " "the host's export holds what it held before"
expect_eq "$(cat "$PUB/keep.txt")" "left alone" "the file beside the work is untouched"
stop_server
expect_eq "$SERVER_RC" 0 "server exit status"
check_capture
e2e_end
