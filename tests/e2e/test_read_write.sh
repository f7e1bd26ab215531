#!/bin/bash
# File data seen from real clients: nfs-cat reads a file; nfs-cp copies a
# 64 MiB file from the server over NFS 3 and a libnfs program copies it back
# into an existing file (WRITE UNSTABLE, then COMMIT); an NFS 2 client on
# libnfs's raw calls does both over NFS 2; the checksums are identical. The
# libnfs program also writes UNSTABLE with COMMIT, FILE_SYNC and DATA_SYNC
# and reads back. The small exchanges are captured and checked by tshark (the
# big copies are left out of the capture, which would grow past what tshark
# reads in time).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

NFSIO=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}/tests/nfsio
NFS2=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}/tests/nfs2_client
[[ -x $NFSIO && -x $NFS2 ]] || e2e_abort "the libnfs clients $NFSIO and $NFS2 are not built"
# A FAT drive: the permission bits there do not wait for security
# descriptors, and libnfs checks them before it reads or writes.
FAT_ROOT=$E2E_TMP/d
DATA=$FAT_ROOT/data
EXPORT=/D/data
URL=nfs://127.0.0.1$EXPORT
# A uid of its own: uid 0 from this host would be squashed to nobody.
AUTH='uid=1000&gid=1000'

mkdir -p "$DATA"
printf 'D:\\data\n' >"$E2E_ROOT/zrwinsvr/exports"

sum() { sha256sum <"$1" | cut -d' ' -f1; }

# copy_round_trip SIZE_MIB TAG: copies DATA/TAG.src from the server and
# back into the existing DATA/TAG.v3 (NFS 3: nfs-cp, then nfsio) and
# DATA/TAG.v2 (NFS 2: nfs2_client, as nfs-cp knows no version 2); the
# checksums must all agree.
copy_round_trip() {
  local mib=$1 tag=$2 want out
  head -c "${mib}M" /dev/urandom >"$DATA/$tag.src"
  want=$(sum "$DATA/$tag.src")
  # The targets exist and are as long as the source, with other content.
  head -c "${mib}M" /dev/zero >"$DATA/$tag.v3"
  cp "$DATA/$tag.v3" "$DATA/$tag.v2"

  out=$(timeout 120 nfs-cp "$URL/$tag.src?$AUTH" "$E2E_TMP/$tag.v3.local" 2>&1)
  expect_eq "$(sum "$E2E_TMP/$tag.v3.local")" "$want" "NFS 3: nfs-cp of $mib MiB from the server ($out)"
  # nfs-cp writes only through a file it creates, and CREATE arrives with
  # the file operations: the libnfs program writes into the existing file.
  out=$(timeout 120 "$NFSIO" put 127.0.0.1 "$EXPORT" "$tag.v3" "$E2E_TMP/$tag.v3.local" 2>&1)
  expect_eq "$(sum "$DATA/$tag.v3")" "$want" "NFS 3: $mib MiB written back into an existing file, then COMMIT ($out)"

  out=$(timeout 120 "$NFS2" cat 127.0.0.1 "$EXPORT" "/$tag.src" 2>&1 >"$E2E_TMP/$tag.v2.local")
  expect_eq "$(sum "$E2E_TMP/$tag.v2.local")" "$want" "NFS 2: $mib MiB read from the server"
  out=$(timeout 240 "$NFS2" write 127.0.0.1 "$EXPORT" "/$tag.v2" <"$E2E_TMP/$tag.v2.local" 2>&1)
  expect_eq "$(sum "$DATA/$tag.v2")" "$want" "NFS 2: $mib MiB written back into an existing file"
}

start_capture
start_rpcbind
write_registry
printf '\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\D]\n"Root"="%s"\n"FileSystem"="FAT"\n' "$FAT_ROOT" >>"$E2E_REGISTRY"
start_server

echo "== small exchanges, captured"
printf 'first line\nsecond line\n' >"$DATA/hello.txt"
out=$(timeout 30 nfs-cat "$URL/hello.txt?$AUTH" 2>&1)
expect_eq "$out" $'first line\nsecond line' "nfs-cat reads a file"
out=$(timeout 30 nfs-cat "$URL/missing.txt?$AUTH" 2>&1)
expect_not_contains "$out" "first line" "nfs-cat of a missing file reads nothing"

head -c 100000 /dev/zero >"$DATA/stable.bin"
out=$(timeout 60 "$NFSIO" stable 127.0.0.1 "$EXPORT" stable.bin 2>&1)
expect_contains "$out" "UNSTABLE: committed and read back" "WRITE UNSTABLE, then COMMIT with the same verifier"
expect_contains "$out" "FILE_SYNC: committed and read back" "WRITE FILE_SYNC answers FILE_SYNC"
expect_contains "$out" "DATA_SYNC: committed and read back" "WRITE DATA_SYNC answers at least DATA_SYNC"
out=$(timeout 60 "$NFSIO" put 127.0.0.1 "$EXPORT" stable.bin "$DATA/hello.txt" 2>&1)
expect_contains "$out" "wrote 23 bytes" "NFS 3 put of a short file"

copy_round_trip 1 small
check_capture

echo "== 64 MiB copies"
copy_round_trip 64 big

stop_server
expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"
e2e_end
