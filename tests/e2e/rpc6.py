#!/usr/bin/env python3
"""ONC RPC calls over IPv4 or IPv6 for the end-to-end tests: MOUNT 3 MNT,
NFS 3 LOOKUP, GETATTR, READ and REMOVE over UDP or TCP, each one call per
run, with an AUTH_UNIX credential naming a chosen machine and a chosen xid
(so that a call can be sent again as a retransmission). The calls go
through nlm_client.py's client.

  rpc6.py mnt HOST PROTO PATH [--machine M]            -> "status N [hexfh]"
  rpc6.py lookup HOST PROTO HEXDIR NAME                -> "status N [hexfh]"
  rpc6.py getattr HOST PROTO HEXFH                     -> "status N type T size S"
  rpc6.py read HOST PROTO HEXFH COUNT                  -> "status N data TEXT"
  rpc6.py remove HOST PROTO HEXDIR NAME --xid X        -> "status N"

HOST is an address of either family (::1, 127.0.0.1); the port is 2049.
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nlm_client import MOUNT, NFS, auth_unix, opaque, results, rpc  # noqa: E402


def handle_or_status(r):
    status = r.u32()
    return "status %d" % status if status else "status 0 %s" % r.opaque().hex()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("op", choices=["mnt", "lookup", "getattr", "read", "remove"])
    ap.add_argument("host")
    ap.add_argument("proto", choices=["udp", "tcp"])
    ap.add_argument("rest", nargs="*")
    ap.add_argument("--machine", default="e2e")
    ap.add_argument("--xid", type=lambda v: int(v, 0), default=None)
    a = ap.parse_args()
    fh = lambda i: opaque(bytes.fromhex(a.rest[i]))  # noqa: E731
    prog, proc, args = {
        "mnt": lambda: (MOUNT, 1, opaque(a.rest[0].encode())),
        "lookup": lambda: (NFS, 3, fh(0) + opaque(a.rest[1].encode())),
        "getattr": lambda: (NFS, 1, fh(0)),
        "read": lambda: (NFS, 6, fh(0) + struct.pack(">QI", 0, int(a.rest[1]))),
        "remove": lambda: (NFS, 12, fh(0) + opaque(a.rest[1].encode())),
    }[a.op]()
    try:
        r = results(rpc(a.host, 2049, prog, 3, proc, args, tcp=a.proto == "tcp",
                        cred=auth_unix(machine=a.machine.encode()), xid=a.xid))
    except SystemExit as e:
        print("no answer (%s)" % e)
        return
    if a.op in ("mnt", "lookup"):
        print(handle_or_status(r))
        return
    status = r.u32()
    if status or a.op == "remove":
        print("status %d" % status)
    elif a.op == "getattr":
        ftype = r.u32()
        r.p += 16  # mode, nlink, uid, gid
        print("status 0 type %d size %d" % (ftype, r.u64()))
    else:
        if r.u32():
            r.p += 84  # the file's attributes
        count, eof = r.u32(), r.u32()
        print("status 0 data %s" % r.opaque()[:count].decode(errors="replace"))


if __name__ == "__main__":
    main()
