#!/bin/bash
# A node that serves a floating address beside its own answers UDP calls
# from the address they were sent to: clients with connected UDP sockets
# (the kernel's, libtirpc's) hear nothing from any other. Calls of every UDP
# program (NFS, MOUNT, NLM, PCNFSD, whose only transport is UDP) go from a
# connected socket to the second address, once and again with the same xid
# (the second answer comes from the reply cache, or is dropped as a call in
# progress), and to the node's own address. A call broadcast on a subnet is
# answered from the node's address there (no reply may come from the
# broadcast address). PCNFSD AUTH, which its logon thread answers, comes back
# from the called address as well.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

ip addr add 10.55.0.1/32 dev lo && ip addr add 10.55.0.100/32 dev lo || e2e_abort "cannot add the addresses"
ip addr add 10.56.0.1/24 brd + dev lo || e2e_abort "cannot add the subnet"
start_rpcbind
write_registry
start_server

out=$(python3 - <<'EOF'
import socket, struct
progs = [("NFS 3", 100003, 3), ("MOUNT 3", 100005, 3), ("NLM 4", 100021, 4), ("PCNFSD 2", 150001, 2)]
for dest in ("10.55.0.100", "10.55.0.1"):
    for name, prog, vers in progs:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("10.55.0.1", 0))
        s.settimeout(2)
        s.connect((dest, 2049))
        xid = (prog ^ vers) & 0x7FFFFFFF
        s.send(struct.pack(">IIIIII", xid, 0, 2, prog, vers, 0) + b"\0" * 16)
        try:
            r = s.recv(100)
            ok = struct.unpack(">III", r[:12]) == (xid, 1, 0)
            print("%s to %s: %s" % (name, dest, "answered" if ok else "wrong reply"))
        except OSError:
            print("%s to %s: no answer" % (name, dest))
        s.send(struct.pack(">IIIIII", xid, 0, 2, prog, vers, 0) + b"\0" * 16)
        try:
            s.recv(100)
            print("%s to %s again: answered" % (name, dest))
        except OSError:
            print("%s to %s again: no answer" % (name, dest))
# PCNFSD's logon is answered by a thread of its own, after the call's
# worker has gone on: from the called address too.
for dest in ("10.55.0.100", "10.55.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("10.55.0.1", 0))
    s.settimeout(15)
    s.connect((dest, 2049))
    args = struct.pack(">I4sII", 1, b"x", 0, 0)  # system "x", id "", password ""
    s.send(struct.pack(">IIIIII", 99, 0, 2, 150001, 1, 1) + b"\0" * 16 + args)
    try:
        r = s.recv(100)
        print("AUTH to %s: %s" % (dest, "answered" if struct.unpack(">III", r[:12]) == (99, 1, 0) else "wrong reply"))
    except OSError:
        print("AUTH to %s: no answer" % dest)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(("10.56.0.1", 0))
s.settimeout(2)
s.sendto(struct.pack(">IIIIII", 77, 0, 2, 150001, 2, 0) + b"\0" * 16, ("10.56.0.255", 2049))
try:
    r, a = s.recvfrom(100)
    print("broadcast: answered from %s" % a[0] if struct.unpack(">III", r[:12]) == (77, 1, 0) else "broadcast: wrong reply")
except OSError:
    print("broadcast: no answer")
EOF
)
echo "$out"
for dest in 10.55.0.100 10.55.0.1; do
  expect_contains "$out" "AUTH to $dest: answered" "PCNFSD AUTH over a connected UDP socket to $dest"
done
expect_contains "$out" "broadcast: answered from 10.56.0.1" "a broadcast PCNFSD call answered from the subnet's own address"
for dest in 10.55.0.100 10.55.0.1; do
  for p in "NFS 3" "MOUNT 3" "NLM 4" "PCNFSD 2"; do
    expect_contains "$out" "$p to $dest: answered" "$p NULL over a connected UDP socket to $dest"
  done
done
# A retransmission answered at all comes from the same address too.
expect_not_contains "$out" "wrong reply" "no reply of another call"
stop_server
expect_eq "$SERVER_RC" 0 "exit status"
e2e_end
