#!/usr/bin/env python3
"""A small lock manager client for the end-to-end tests: one call per run,
from a chosen source address, over UDP or TCP; and a listener that stands in
for a client's lock manager and status monitor (registered with the
portmapper) and logs the calls the server makes to it.

  nlm_client.py handle SERVER EXPORT NAME         -> hex file handle
  nlm_client.py lock|test|unlock|cancel ... [opts] -> status [holder]
  nlm_client.py share|unshare ... --mode M --access A
  nlm_client.py freeall ...
  nlm_client.py write SERVER HEXFH OFFSET DATA --from ADDR  -> NFS status
  nlm_client.py listen LOG SECONDS                -> logs calls until then

Addresses may be IPv6 (SERVER ::1, --from fd00::a): the call then goes over
udp6 or tcp6. The listener hears on IPv4 and IPv6 alike, on one port number
(which it registers), and logs the address each call came to.
"""
import argparse
import os
import random
import select
import socket
import struct
import sys
import time

NLM, NSM, NFS, MOUNT, PMAP = 100021, 100024, 100003, 100005, 100000
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux's value where Python lacks the name
IPV6_RECVPKTINFO = getattr(socket, "IPV6_RECVPKTINFO", 49)
IPV6_PKTINFO = getattr(socket, "IPV6_PKTINFO", 50)


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def opaque(b):
    return struct.pack(">I", len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def auth_unix(uid=1000, gid=1000, machine=b"e2e"):
    body = struct.pack(">I", 1) + opaque(machine) + struct.pack(">IIII", uid, gid, 1, gid)
    return struct.pack(">I", 1) + opaque(body)


def call_msg(xid, prog, vers, proc, args, cred=None):
    cred = cred if cred is not None else struct.pack(">II", 0, 0)
    return struct.pack(">IIIIII", xid, 0, 2, prog, vers, proc) + cred + struct.pack(">II", 0, 0) + args


class Reader:
    def __init__(self, data, pos=0):
        self.d, self.p = data, pos

    def u32(self):
        v = struct.unpack_from(">I", self.d, self.p)[0]
        self.p += 4
        return v

    def u64(self):
        v = struct.unpack_from(">Q", self.d, self.p)[0]
        self.p += 8
        return v

    def opaque(self):
        n = self.u32()
        v = self.d[self.p:self.p + n]
        self.p += (n + 3) & ~3
        return v


def results(reply):
    """The results of an accepted, successful reply."""
    r = Reader(reply)
    r.u32()  # xid
    if r.u32() != 1 or r.u32() != 0:
        raise SystemExit("not an accepted reply")
    r.u32()
    r.opaque()  # verifier
    stat = r.u32()
    if stat != 0:
        raise SystemExit("accept_stat %d" % stat)
    return r


def rpc(server, port, prog, vers, proc, args, src="127.0.0.1", tcp=False, cred=None, timeout=5.0, want_reply=True,
        xid=None):
    xid = xid if xid is not None else random.getrandbits(31) | 1
    msg = call_msg(xid, prog, vers, proc, args, cred)
    if family(server) == socket.AF_INET6 and ":" not in src:
        src = "::"  # the default source is IPv4's
    if tcp:
        s = socket.socket(family(server), socket.SOCK_STREAM)
        s.bind((src, 0))
        s.settimeout(timeout)
        s.connect((server, port))
        s.sendall(struct.pack(">I", 0x80000000 | len(msg)) + msg)
        if not want_reply:
            time.sleep(0.3)
            return None
        out = b""
        while True:
            hdr = b""
            while len(hdr) < 4:
                chunk = s.recv(4 - len(hdr))
                if not chunk:
                    raise SystemExit("connection closed")
                hdr += chunk
            mark = struct.unpack(">I", hdr)[0]
            n = mark & 0x7FFFFFFF
            while n:
                chunk = s.recv(n)
                if not chunk:
                    raise SystemExit("connection closed")
                out += chunk
                n -= len(chunk)
            if mark & 0x80000000:
                return out
    s = socket.socket(family(server), socket.SOCK_DGRAM)
    s.bind((src, 0))
    deadline = time.time() + timeout
    while time.time() < deadline:
        s.sendto(msg, (server, port))
        if not want_reply:
            return None
        ready = select.select([s], [], [], 1.0)[0]
        if ready:
            data = s.recv(65536)
            if struct.unpack_from(">I", data)[0] == xid:
                return data
    raise SystemExit("no reply")


def nlm_lock_obj(vers, fh, oh, svid, off, length):
    b = opaque(b"e2e-client") + opaque(fh) + opaque(oh) + struct.pack(">I", svid)
    if vers == 4:
        return b + struct.pack(">QQ", off, length)
    return b + struct.pack(">II", off, length)


def cmd_handle(a):
    cred = auth_unix()
    r = results(rpc(a.server, 2049, MOUNT, 3, 1, opaque(a.export.encode()), cred=cred))
    if r.u32() != 0:
        raise SystemExit("MNT failed")
    dirfh = r.opaque()
    r = results(rpc(a.server, 2049, NFS, 3, 3, opaque(dirfh) + opaque(a.name.encode()), cred=cred))
    st = r.u32()
    if st != 0:
        raise SystemExit("LOOKUP %d" % st)
    print(r.opaque().hex())


def cmd_nlm(a):
    fh = bytes.fromhex(a.fh)
    vers, cookie = a.vers, opaque(a.cookie.encode())
    lk = nlm_lock_obj(vers, fh, a.oh.encode(), a.svid, a.offset, a.length)
    share = opaque(b"e2e-client") + opaque(fh) + opaque(a.oh.encode()) + struct.pack(">II", a.mode, a.access)
    proc, args = {
        "test": (1, cookie + struct.pack(">I", a.excl) + lk),
        "lock": (2, cookie + struct.pack(">II", a.block, a.excl) + lk + struct.pack(">II", a.reclaim, 1)),
        "cancel": (3, cookie + struct.pack(">II", a.block, a.excl) + lk),
        "unlock": (4, cookie + lk),
        "share": (20, cookie + share + struct.pack(">I", a.reclaim)),
        "unshare": (21, cookie + share + struct.pack(">I", 0)),
        "freeall": (23, opaque(b"e2e-client") + struct.pack(">I", 3)),
    }[a.op]
    r = results(rpc(a.server, 2049, NLM, vers, proc, args, src=getattr(a, "from"), tcp=a.tcp))
    if a.op == "freeall":
        print("ok")
        return
    r.opaque()  # cookie
    st = r.u32()
    out = [str(st)]
    if a.op == "test" and st == 1:
        excl, svid, oh = r.u32(), r.u32(), r.opaque()
        off, length = (r.u64(), r.u64()) if vers == 4 else (r.u32(), r.u32())
        out += ["holder", str(excl), str(svid), oh.decode(errors="replace"), str(off), str(length)]
    print(" ".join(out))


def cmd_write(a):
    fh = bytes.fromhex(a.fh)
    data = a.data.encode()
    args = opaque(fh) + struct.pack(">QII", a.offset, len(data), 2) + opaque(data)
    r = results(rpc(a.server, 2049, NFS, 3, 7, args, src=getattr(a, "from"), cred=auth_unix()))
    print(r.u32())


def pmap(proc, prog, vers, port):
    rpc("127.0.0.1", 111, PMAP, 2, proc, struct.pack(">IIII", prog, vers, 17, port))


def rpcb_set_udp6(prog, vers, port):
    """RPCBPROC_SET (version 3) under netid udp6 at every IPv6 address."""
    uaddr = "::.%d.%d" % (port >> 8, port & 0xFF)
    args = struct.pack(">II", prog, vers) + opaque(b"udp6") + opaque(uaddr.encode()) + opaque(b"e2e")
    rpc("127.0.0.1", 111, PMAP, 3, 1, args)


def cmd_listen(a):
    """Answers every call with an empty accepted reply and logs it: program,
    version, procedure, source address, the address it came to, and for
    SM_NOTIFY the name and state, for GRANTED_MSG the cookie, svid, offset
    and length. Registers itself as the lock manager (version 1) and the
    status monitor, again and again, so that it stays registered across a
    restart of the server. It hears on IPv4 and on IPv6 at one port number,
    registered under udp and under udp6."""
    s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Replies leave from the address each call came to, as from a host of
    # that address (the server takes replies only from the host it called).
    s4.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s4.bind(("0.0.0.0", 0))
    port = s4.getsockname()[1]
    socks = [s4]
    try:
        s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s6.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
        s6.bind(("::", port))
        socks.append(s6)
    except OSError:
        pass
    end = time.time() + a.seconds
    last_reg = 0
    with open(a.log, "a", buffering=1) as log:
        log.write("listening %d\n" % port)
        while time.time() < end:
            if time.time() - last_reg > 0.2:
                for prog in (NLM, NSM):
                    try:
                        pmap(1, prog, 1, port)  # PMAPPROC_SET
                        if len(socks) > 1:
                            rpcb_set_udp6(prog, 1, port)
                    except SystemExit:
                        pass
                last_reg = time.time()
            for s in select.select(socks, [], [], 0.1)[0]:
                serve_one(s, log)


def serve_one(s, log):
    data, anc, _, peer = s.recvmsg(65536, socket.CMSG_SPACE(20))
    pktinfo = [c for c in anc if (c[0], c[1]) in ((socket.IPPROTO_IP, IP_PKTINFO), (socket.IPPROTO_IPV6, IPV6_PKTINFO))]
    try:
        r = Reader(data)
        xid, mtype, _, prog, vers, proc = [r.u32() for _ in range(6)]
        r.u32(); r.opaque(); r.u32(); r.opaque()
    except struct.error:
        return
    if mtype != 0:
        return
    six = s.family == socket.AF_INET6
    local = b""
    if pktinfo:
        # in_pktinfo: ifindex, local address, destination; in6_pktinfo: the
        # destination address, ifindex.
        local = pktinfo[0][2][:16] if six else pktinfo[0][2][8:12]
    line = "call %d %d %d from %s" % (prog, vers, proc, peer[0])
    if local:
        line += " to %s" % socket.inet_ntop(s.family, local)
    try:
        if prog == NSM and proc == 6:
            line += " mon_name %s state %d" % (r.opaque().decode(errors="replace"), r.u32())
        elif prog == NLM and proc == 10:
            cookie = r.opaque()
            excl = r.u32()
            r.opaque(); fh = r.opaque(); oh = r.opaque(); svid = r.u32()
            off, length = (r.u64(), r.u64()) if vers == 4 else (r.u32(), r.u32())
            line += " cookie %s excl %d fhlen %d svid %d offset %d length %d" % (
                cookie.hex(), excl, len(fh), svid, off, length)
    except struct.error:
        line += " truncated"
    log.write("%.3f %s\n" % (time.time(), line))
    reply = struct.pack(">IIIIII", xid, 1, 0, 0, 0, 0)
    if not local:
        s.sendto(reply, peer)
    elif six:
        s.sendmsg([reply], [(socket.IPPROTO_IPV6, IPV6_PKTINFO, local + struct.pack("=I", 0))], 0, peer)
    else:
        s.sendmsg([reply], [(socket.IPPROTO_IP, IP_PKTINFO, struct.pack("=I4s4s", 0, local, b"\0" * 4))], 0, peer)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    h = sub.add_parser("handle")
    h.add_argument("server"); h.add_argument("export"); h.add_argument("name")
    for op in ("lock", "test", "unlock", "cancel", "share", "unshare", "freeall"):
        q = sub.add_parser(op)
        q.set_defaults(op=op)
        q.add_argument("server"); q.add_argument("fh")
        q.add_argument("--from", default="127.0.0.2")
        q.add_argument("--vers", type=int, default=4)
        q.add_argument("--offset", type=int, default=0)
        q.add_argument("--length", type=int, default=0)
        q.add_argument("--svid", type=int, default=1)
        q.add_argument("--oh", default="1@e2e")
        q.add_argument("--excl", type=int, default=1)
        q.add_argument("--block", type=int, default=0)
        q.add_argument("--reclaim", type=int, default=0)
        q.add_argument("--mode", type=int, default=0)
        q.add_argument("--access", type=int, default=3)
        q.add_argument("--cookie", default="e2e")
        q.add_argument("--tcp", action="store_true")
    w = sub.add_parser("write")
    w.add_argument("server"); w.add_argument("fh"); w.add_argument("offset", type=int); w.add_argument("data")
    w.add_argument("--from", default="127.0.0.2")
    l = sub.add_parser("listen")
    l.add_argument("log"); l.add_argument("seconds", type=float)
    a = p.parse_args()
    if a.cmd == "handle":
        cmd_handle(a)
    elif a.cmd == "write":
        cmd_write(a)
    elif a.cmd == "listen":
        cmd_listen(a)
    else:
        cmd_nlm(a)


if __name__ == "__main__":
    main()
