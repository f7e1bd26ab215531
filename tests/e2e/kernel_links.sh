#!/bin/bash
# Host symbolic links seen through the Linux kernel client: each is a
# symbolic link to the guest (stat, ls -l, readlink give its target text),
# and the guest resolves it in its own name space, so no link leads to the
# host's files outside the export: reading through them finds nothing of the
# host's secret directory or of the host's /etc.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-300}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
e2e_begin "$@"
kvm_prepare

mkdir -p "$E2E_ROOT/pub" "$E2E_ROOT/secret"
echo 'root:host-secret-hash:0:0' >"$E2E_ROOT/secret/passwd.txt"
echo 'plain' >"$E2E_ROOT/pub/plain.txt"
ln -s ../secret/passwd.txt "$E2E_ROOT/pub/secfile"
ln -s ../secret "$E2E_ROOT/pub/seclink"
ln -s "$E2E_ROOT/secret" "$E2E_ROOT/pub/abslink"
ln -s /etc "$E2E_ROOT/pub/etclink"
printf 'secfile\t../secret/passwd.txt\nseclink\t../secret\nabslink\t%s\netclink\t/etc\n' "$E2E_ROOT/secret" \
  >"$KVM_JOBS/expect.links"

kvm_guest_export 'C:\pub' >"$E2E_ROOT/zrwinsvr/exports"
start_rpcbind
write_registry
start_server

kvm_run --timeout 200 links.sh /c/pub

stop_server
expect_eq "$SERVER_RC" 0 "server exit status"
e2e_end
