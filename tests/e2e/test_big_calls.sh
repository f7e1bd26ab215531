#!/bin/bash
# The largest call the server invites is served over UDP and TCP: an
# 8192-byte WRITE (the offered wtmax) from a client with a 255-byte machine
# name and 16 groups is 8,628 bytes, and lands on disk whole.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

WRITER=$(dirname "${BASH_SOURCE[0]}")/big_write.py
# A FAT drive: its permission bits do not wait for security descriptors.
mkdir -p "$E2E_TMP/d/data"
printf 'D:\\data\n' >"$E2E_ROOT/zrwinsvr/exports"
start_rpcbind
write_registry
printf '\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\D]\n"Root"="%s"\n"FileSystem"="FAT"\n' "$E2E_TMP/d" >>"$E2E_REGISTRY"
start_server

want=$(python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) % 251 for i in range(8192)))' | sha256sum)
for proto in udp tcp; do
  : >"$E2E_TMP/d/data/$proto.bin"
  out=$(timeout 60 python3 "$WRITER" 127.0.0.1 "$proto" /D/data "$proto.bin" 2>&1)
  expect_contains "$out" "call 8628 bytes" "$proto: the call is 8,628 bytes"
  expect_contains "$out" "write status 0 count 8192" "$proto: the 8192-byte WRITE is answered"
  expect_eq "$(sha256sum <"$E2E_TMP/d/data/$proto.bin")" "$want" "$proto: the data are on disk"
done

stop_server
expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"
e2e_end
