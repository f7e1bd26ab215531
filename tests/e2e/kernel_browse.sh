#!/bin/bash
# Browsing, reading and writing through the Linux kernel client: a guest
# mounts an NTFS export over NFS 3 on TCP (nolock), lists a directory of long
# names (names, sizes, types, modes), reads files and compares their sha256
# with the host's, stats a file, a directory and a missing name, lists a
# subdirectory, writes into an existing file in place and past its end (the
# host then sees the bytes), and mounts the export over NFS 2 on TCP through
# mount(2) to read a file. The capture of the whole exchange is checked by
# tshark.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-420}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
e2e_begin "$@"
kvm_prepare

PUB=$E2E_ROOT/pub
LONG=$PUB/"Long Names"
mkdir -p "$LONG/A Folder With A Long Name" "$PUB/Sub Directory"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$LONG/Random Data 3 MiB.bin"
printf 'numbers\n' >"$LONG/Quarterly Report of the Board of Directors 2026.txt"
: >"$LONG/Empty File.txt"
printf 'MixedCase\n' >"$LONG/MiXeD CaSe NaMe.TxT"
head -c 200000 /dev/urandom >"$LONG/$(printf 'a%.0s' {1..120}) name of 128 chars.dat"
printf 'inner document\n' >"$PUB/Sub Directory/Inner Document.txt"
# Modes of their own: the guest must see each file's, not one default.
chmod 0600 "$LONG/Empty File.txt"
chmod 0640 "$LONG/MiXeD CaSe NaMe.TxT"
chmod 0755 "$LONG/Random Data 3 MiB.bin"
chmod 0750 "$LONG/A Folder With A Long Name"
head -c 65536 /dev/zero | tr '\0' x >"$PUB/Write Target.bin"

# What the guest compares with.
(cd "$LONG" && find . -mindepth 1 -maxdepth 1 -type f -printf '%P\t%s\t%m\n') >"$KVM_JOBS/expect.files"
(cd "$LONG" && find . -mindepth 1 -maxdepth 1 -type d -printf '%P\t%m\n') >"$KVM_JOBS/expect.dirs"
(cd "$PUB" && find "Long Names" "Sub Directory" -type f -print0 | xargs -0 sha256sum) >"$KVM_JOBS/expect.sums"
head -c 20000 /dev/urandom >"$KVM_JOBS/patch.bin"
cp "$PUB/Write Target.bin" "$E2E_TMP/want.bin"
dd if="$KVM_JOBS/patch.bin" of="$E2E_TMP/want.bin" bs=1000 seek=10 conv=notrunc status=none
dd if="$KVM_JOBS/patch.bin" of="$E2E_TMP/want.bin" bs=1000 seek=70 conv=notrunc status=none
want_write=$(sha256sum <"$E2E_TMP/want.bin" | cut -d' ' -f1)
echo "$want_write" >"$KVM_JOBS/expect.write"

kvm_guest_export 'C:\pub' >"$E2E_ROOT/zrwinsvr/exports"
start_capture
start_rpcbind
write_registry
start_server

kvm_run --timeout 240 browse.sh /c/pub

expect_eq "$(sha256sum <"$PUB/Write Target.bin" | cut -d' ' -f1)" "$want_write" \
  "the host sees the guest's writes in the existing file"
expect_eq "$(stat -c %s "$PUB/Write Target.bin")" 90000 "the written file grew to its new end"
stop_server
expect_eq "$SERVER_RC" 0 "server exit status"
check_capture
for v in 3 2; do
  calls=$(tshark_count "nfs && rpc.msgtyp == 0 && rpc.programversion == $v")
  ((calls > 0)) && pass "capture: $calls NFS $v calls from the guest" || fail "capture: no NFS $v call from the guest"
done
e2e_end
