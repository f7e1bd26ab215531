#!/bin/bash
# The largest call the server invites is served over UDP and TCP: over UDP
# an 8192-byte WRITE (the offered wtmax) from a client with a 255-byte
# machine name and 16 groups is 8,628 bytes, and lands on disk whole; NFS 3
# over TCP offers 1 MiB, and a WRITE, a READ and a directory reply of that
# size are served whole. Larger records and large calls of other programs
# are refused, and the connection's grown areas go back once it is quiet.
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

pattern() { python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) % 251 for i in range('"$1"')))' | sha256sum; }
# A directory of 2,000 names (and ., .. and the three files written): a 1 MiB
# reply holds them all.
for i in $(seq 1 2000); do : >"$E2E_TMP/d/data/e$i"; done
# (FAT: names of at most 8 and 3 characters.)
for case in "udp 8192 8628 udp8k" "tcp 8192 8628 tcp8k" "tcp 1048576 1049012 tcp1m"; do
  read -r proto size call name <<<"$case"
  name="$name.bin"
  : >"$E2E_TMP/d/data/$name"
  out=$(timeout 60 python3 "$WRITER" 127.0.0.1 "$proto" /D/data "$name" "$size" 2>&1)
  want_t=$([ "$proto" = udp ] && echo 8192 || echo 1048576)
  expect_contains "$out" "fsinfo rtmax $want_t wtmax $want_t dtpref $want_t" "$proto: FSINFO offers $want_t"
  expect_contains "$out" "call $call bytes" "$proto $size: the call is $call bytes"
  expect_contains "$out" "write status 0 count $size" "$proto $size: the WRITE is answered"
  expect_eq "$(sha256sum <"$E2E_TMP/d/data/$name")" "$(pattern "$size")" "$proto $size: the data are on disk"
  expect_contains "$out" "read status 0 count $size same" "$proto $size: the READ returns it whole"
  entries=$(sed -n 's/^readdirplus entries \([0-9]*\) .*/\1/p' <<<"$out")
  if [ "$size" = 1048576 ]; then want_e=2005; else want_e=""; fi
  if [ -n "$want_e" ]; then
    expect_eq "$entries" "$want_e" "$proto $size: one READDIRPLUS lists the whole directory"
  else
    if [ "${entries:-0}" -gt 20 ] && [ "$entries" -lt 60 ]; then pass "$proto $size: READDIRPLUS fills 8 KiB ($entries entries)"
    else fail "$proto $size: READDIRPLUS fills 8 KiB ($entries entries)"; fi
  fi
done
# Refused: a MOUNT call over TCP larger than the record's own area (GARBAGE_ARGS,
# the connection stays), and a record larger than a 1 MiB WRITE (closed).
out=$(timeout 30 python3 - <<'PY'
import socket, struct
s = socket.create_connection(("127.0.0.1", 2049)); s.settimeout(10)
def call(body):
    s.sendall(struct.pack(">I", 0x80000000 | len(body)) + body)
    h = s.recv(4)
    if len(h) < 4: return None
    n = struct.unpack(">I", h)[0] & 0x7FFFFFFF; r = b""
    while len(r) < n: r += s.recv(n - len(r))
    return r
big = struct.pack(">IIIIIIIIII", 7, 0, 2, 100005, 3, 0, 0, 0, 0, 0) + b"x" * 20000
r = call(big)
print("mount big: accept %d" % struct.unpack(">I", r[20:24])[0] if r else "mount big: closed")
r = call(struct.pack(">IIIIIIIIII", 8, 0, 2, 100005, 3, 0, 0, 0, 0, 0))
print("null after: %s" % ("answered" if r else "closed"))
s.sendall(struct.pack(">I", 0x80000000 | (2 << 20)) + b"\0" * 65536)
try:
    print("huge: %s" % ("closed" if s.recv(4) == b"" else "answered"))
except OSError:
    print("huge: closed")
PY
)
expect_contains "$out" "mount big: accept 4" "a 20 KB MOUNT call over TCP is answered GARBAGE_ARGS"
expect_contains "$out" "null after: answered" "the connection serves on after it"
expect_contains "$out" "huge: closed" "a record larger than a 1 MiB WRITE closes the connection"

stop_server
expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"
e2e_end
