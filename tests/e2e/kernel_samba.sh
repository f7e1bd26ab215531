#!/bin/bash
# Byte-range locks both ways between the Linux kernel client and an SMB
# client of Samba on the same drive (the README's "Serving the same drive
# with Samba"): a lock the guest takes through lockd refuses the SMB
# client's conflicting lock and allows one beside it; a lock the SMB client
# holds refuses the guest's conflicting lock, allows one beside it, and once
# it is let go the guest's lock is granted. The guest and the host take
# turns through the run's control folder.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-300}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/samba_lib.sh"
e2e_begin "$@"
kvm_prepare

CB=127.0.0.2
PUB=$E2E_ROOT/pub
mkdir -p "$PUB"
head -c 4096 /dev/zero >"$PUB/shared.bin"
chmod 0666 "$PUB/shared.bin"
kvm_guest_export 'C:\pub' '' "$CB" >"$E2E_ROOT/zrwinsvr/exports"
start_rpcbind
write_registry
start_server
start_smbd "$E2E_ROOT"

# The host's turns, as the guest writes its marks.
CTL=$E2E_TMP/vm-1-samba_locks
turn() { for _ in $(seq 1 1500); do [[ -e $CTL/$1 ]] && return 0; sleep 0.2; done; return 1; }
(
  turn nfs-locked || exit 0
  echo "smb conflicting: $(timeout 20 $SMBPY lock 127.0.0.1 c 'pub\shared.bin' 5 2)" >"$E2E_TMP/host.log"
  echo "smb beside: $(timeout 20 $SMBPY lock 127.0.0.1 c 'pub\shared.bin' 10 2)" >>"$E2E_TMP/host.log"
  touch "$CTL/smb-tried"
  turn nfs-unlocked || exit 0
  timeout 120 $SMBPY hold 127.0.0.1 c 'pub\shared.bin' 0 4 100 "$CTL/nfs-tried" >"$E2E_TMP/hold.out" 2>&1 &
  for _ in $(seq 1 100); do grep -q locked "$E2E_TMP/hold.out" && break; sleep 0.1; done
  touch "$CTL/smb-holds"
  wait
  touch "$CTL/smb-released"
) &
E2E_PIDS+=("$!")

kvm_run --timeout 240 --callback-addr "$CB" samba_locks.sh /c/pub shared.bin
expect_contains "$(cat "$E2E_TMP/host.log" 2>/dev/null)" "smb conflicting: STATUS_LOCK_NOT_GRANTED" \
  "the guest's NLM lock refuses the SMB client's conflicting lock"
expect_contains "$(cat "$E2E_TMP/host.log" 2>/dev/null)" "smb beside: granted" "the SMB client's lock beside it is granted"
expect_eq "$(head -1 "$E2E_TMP/hold.out" 2>/dev/null)" locked "the SMB client took its lock"

stop_server
expect_eq "$SERVER_RC" 0 "exit status"
e2e_end
