#!/usr/bin/env python3
"""ONC RPC calls over IPv4 or IPv6 for the end-to-end tests: MOUNT 3 MNT,
NFS 3 GETATTR, READ and REMOVE over UDP or TCP, each one call per run, with
an AUTH_UNIX credential naming a chosen machine, and a chosen xid (so that a
call can be sent again as a retransmission).

  rpc6.py mnt HOST PROTO PATH [--machine M]            -> "status N [hexfh]"
  rpc6.py lookup HOST PROTO HEXDIR NAME                -> "status N [hexfh]"
  rpc6.py getattr HOST PROTO HEXFH                     -> "status N type T size S"
  rpc6.py read HOST PROTO HEXFH COUNT                  -> "status N data TEXT"
  rpc6.py remove HOST PROTO HEXDIR NAME --xid X        -> "status N"
  rpc6.py null HOST PROTO PROGRAM VERSION              -> "answered" / "no answer"

HOST is an address of either family (::1, 127.0.0.1); the port is 2049.
"""
import argparse
import socket
import struct
import sys

NFS, MOUNT = 100003, 100005


def opaque(b):
    return struct.pack(">I", len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def auth_unix(machine, uid=1000, gid=1000):
    body = struct.pack(">I", 1) + opaque(machine.encode()) + struct.pack(">IIII", uid, gid, 1, gid)
    return struct.pack(">I", 1) + opaque(body)


def call(host, proto, xid, prog, vers, proc, args, machine):
    msg = struct.pack(">IIIIII", xid, 0, 2, prog, vers, proc) + auth_unix(machine) + struct.pack(">II", 0, 0) + args
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    if proto == "udp":
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.settimeout(3)
        s.connect((host, 2049))
        s.send(msg)
        reply = s.recv(65536)
    else:
        s = socket.create_connection((host, 2049), timeout=5)
        s.sendall(struct.pack(">I", 0x80000000 | len(msg)) + msg)
        reply = b""
        while True:
            mark = b""
            while len(mark) < 4:
                part = s.recv(4 - len(mark))
                if not part:
                    raise OSError("connection closed")
                mark += part
            n = struct.unpack(">I", mark)[0]
            frag = b""
            while len(frag) < (n & 0x7FFFFFFF):
                part = s.recv((n & 0x7FFFFFFF) - len(frag))
                if not part:
                    raise OSError("connection closed")
                frag += part
            reply += frag
            if n & 0x80000000:
                break
    s.close()
    rxid, mtype, rstat = struct.unpack_from(">III", reply)
    if rxid != xid or mtype != 1 or rstat != 0:
        raise OSError("not an accepted reply to the call")
    vlen = struct.unpack_from(">I", reply, 16)[0]
    pos = 20 + ((vlen + 3) & ~3)
    accept = struct.unpack_from(">I", reply, pos)[0]
    if accept != 0:
        raise OSError("accept status %d" % accept)
    return reply[pos + 4:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("op")
    ap.add_argument("host")
    ap.add_argument("proto", choices=["udp", "tcp"])
    ap.add_argument("rest", nargs="*")
    ap.add_argument("--machine", default="e2e")
    ap.add_argument("--xid", type=lambda v: int(v, 0), default=None)
    a = ap.parse_args()
    xid = a.xid if a.xid is not None else (0x5E000000 | (hash((a.op, tuple(a.rest))) & 0xFFFFFF))
    try:
        if a.op == "null":
            call(a.host, a.proto, xid, int(a.rest[0]), int(a.rest[1]), 0, b"", a.machine)
            print("answered")
        elif a.op == "mnt":
            r = call(a.host, a.proto, xid, MOUNT, 3, 1, opaque(a.rest[0].encode()), a.machine)
            status = struct.unpack_from(">I", r)[0]
            if status:
                print("status %d" % status)
            else:
                n = struct.unpack_from(">I", r, 4)[0]
                print("status 0 %s" % r[8:8 + n].hex())
        elif a.op == "lookup":
            args = opaque(bytes.fromhex(a.rest[0])) + opaque(a.rest[1].encode())
            r = call(a.host, a.proto, xid, NFS, 3, 3, args, a.machine)
            status = struct.unpack_from(">I", r)[0]
            if status:
                print("status %d" % status)
            else:
                n = struct.unpack_from(">I", r, 4)[0]
                print("status 0 %s" % r[8:8 + n].hex())
        elif a.op == "getattr":
            r = call(a.host, a.proto, xid, NFS, 3, 1, opaque(bytes.fromhex(a.rest[0])), a.machine)
            status = struct.unpack_from(">I", r)[0]
            if status:
                print("status %d" % status)
            else:
                ftype = struct.unpack_from(">I", r, 4)[0]
                size = struct.unpack_from(">Q", r, 4 + 20)[0]
                print("status 0 type %d size %d" % (ftype, size))
        elif a.op == "read":
            args = opaque(bytes.fromhex(a.rest[0])) + struct.pack(">QI", 0, int(a.rest[1]))
            r = call(a.host, a.proto, xid, NFS, 3, 6, args, a.machine)
            status = struct.unpack_from(">I", r)[0]
            if status:
                print("status %d" % status)
            else:
                pos = 4 + (4 + 84 if struct.unpack_from(">I", r, 4)[0] else 4)
                count, eof, n = struct.unpack_from(">III", r, pos)
                print("status 0 data %s" % r[pos + 12:pos + 12 + n].decode(errors="replace"))
        elif a.op == "remove":
            args = opaque(bytes.fromhex(a.rest[0])) + opaque(a.rest[1].encode())
            r = call(a.host, a.proto, xid, NFS, 3, 12, args, a.machine)
            print("status %d" % struct.unpack_from(">I", r)[0])
        else:
            sys.exit("unknown operation " + a.op)
    except (OSError, struct.error) as e:
        print("no answer (%s)" % e)


if __name__ == "__main__":
    main()
