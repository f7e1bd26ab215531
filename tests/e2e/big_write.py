#!/usr/bin/env python3
"""The largest WRITE the server invites, over UDP or TCP: wtmax bytes
(8192 over UDP) from a client with a 255-byte machine name and 16 groups,
8,628 bytes in all for 8192.

  big_write.py HOST PROTO EXPORT NAME [SIZE]
      MNT of EXPORT (MOUNT 3 over PROTO), FSINFO of its root, LOOKUP of NAME,
      WRITE FILE_SYNC of SIZE (8192) bytes of a pattern at offset 0, READ of
      SIZE bytes back, READDIRPLUS of the root with maxcount SIZE; prints
      "fsinfo rtmax R wtmax W dtpref D", "call N bytes", "write status S
      count C", "read status S count C same|differs" and "readdirplus
      entries E of reply R bytes", or "no answer" when none comes in 10 s.
"""
import socket
import struct
import sys

MACHINE = b"m" * 255
GROUPS = list(range(1000, 1016))


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def opaque(b):
    return struct.pack(">I", len(b)) + pad(b)


def cred():
    # uid and gid 1000: the accounts the test registry maps.
    body = struct.pack(">I", 0) + opaque(MACHINE) + struct.pack(">III", 1000, 1000, len(GROUPS))
    body += b"".join(struct.pack(">I", g) for g in GROUPS)
    return struct.pack(">I", 1) + opaque(body) + struct.pack(">II", 0, 0)


class Client:
    def __init__(self, host, proto):
        self.proto = proto
        kind = socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM
        self.s = socket.socket(socket.AF_INET, kind)
        self.s.settimeout(10)
        self.s.connect((host, 2049))
        self.xid = 0x5000

    def call(self, prog, vers, proc, args):
        self.xid += 1
        msg = struct.pack(">IIIIII", self.xid, 0, 2, prog, vers, proc) + cred() + args
        try:
            if self.proto == "udp":
                self.s.send(msg)
                reply = self.s.recv(65536)
            else:
                self.s.sendall(struct.pack(">I", 0x80000000 | len(msg)) + msg)
                reply = b""
                while len(reply) < 4:
                    chunk = self.s.recv(4 - len(reply))
                    if not chunk:
                        return None, len(msg)
                    reply += chunk
                n = struct.unpack(">I", reply)[0] & 0x7FFFFFFF
                reply = b""
                while len(reply) < n:
                    chunk = self.s.recv(n - len(reply))
                    if not chunk:
                        return None, len(msg)
                    reply += chunk
        except (socket.timeout, OSError):
            return None, len(msg)
        return reply[24:], len(msg)  # past xid, reply, accepted, verifier, accept status


def main():
    host, proto, export, name = sys.argv[1:5]
    c = Client(host, proto)
    res, _ = c.call(100005, 3, 1, opaque(export.encode()))
    if res is None or struct.unpack(">I", res[:4])[0] != 0:
        print("mnt failed")
        return 1
    n = struct.unpack(">I", res[4:8])[0]
    root = res[8:8 + n]
    res, _ = c.call(100003, 3, 3, opaque(root) + opaque(name.encode()))
    if res is None or struct.unpack(">I", res[:4])[0] != 0:
        print("lookup failed", None if res is None else struct.unpack(">I", res[:4])[0])
        return 1
    n = struct.unpack(">I", res[4:8])[0]
    fh = res[8:8 + n]
    size = int(sys.argv[5]) if len(sys.argv) > 5 else 8192
    res, _ = c.call(100003, 3, 19, opaque(root))
    if res is not None and struct.unpack(">I", res[:4])[0] == 0:
        # status, post_op_attr (flag + 84), then rtmax rtpref rtmult wtmax wtpref wtmult dtpref
        off = 8 + (84 if struct.unpack(">I", res[4:8])[0] else 0)
        w = struct.unpack(">7I", res[off:off + 28])
        print("fsinfo rtmax %d wtmax %d dtpref %d" % (w[0], w[3], w[6]))
    data = bytes((i * 7 + 3) % 251 for i in range(size))
    args = opaque(fh) + struct.pack(">QII", 0, len(data), 2) + opaque(data)
    res, size = c.call(100003, 3, 7, args)
    print("call %d bytes" % size)
    if res is None:
        print("no answer")
        return 0
    status = struct.unpack(">I", res[:4])[0]
    count = 0
    if status == 0:
        # wcc_data: pre_op_attr (1 word flag + 24 bytes if set), post_op_attr (flag + 84)
        off = 4
        if struct.unpack(">I", res[off:off + 4])[0]:
            off += 24
        off += 4
        if struct.unpack(">I", res[off:off + 4])[0]:
            off += 84
        off += 4
        count = struct.unpack(">I", res[off:off + 4])[0]
    print("write status %d count %d" % (status, count))
    res, _ = c.call(100003, 3, 6, opaque(fh) + struct.pack(">QI", 0, size))
    if res is None:
        print("no answer")
        return 0
    status = struct.unpack(">I", res[:4])[0]
    if status == 0:
        off = 8 + (84 if struct.unpack(">I", res[4:8])[0] else 0)
        count, _eof, length = struct.unpack(">III", res[off:off + 12])
        same = res[off + 12:off + 12 + length] == data[:length]
        print("read status 0 count %d %s" % (count, "same" if same else "differs"))
    else:
        print("read status %d" % status)
    # READDIRPLUS: cookie 0, verifier 0, dircount, maxcount SIZE
    res, _ = c.call(100003, 3, 17, opaque(root) + struct.pack(">QQII", 0, 0, size, size))
    if res is None:
        print("no answer")
        return 0
    entries = 0
    if struct.unpack(">I", res[:4])[0] == 0:
        off = 8 + (84 if struct.unpack(">I", res[4:8])[0] else 0) + 8
        while struct.unpack(">I", res[off:off + 4])[0]:
            n = struct.unpack(">I", res[off + 12:off + 16])[0]
            off += 16 + n + (-n % 4) + 8  # fileid, name, cookie
            off += 4 + (84 if struct.unpack(">I", res[off:off + 4])[0] else 0)
            if struct.unpack(">I", res[off:off + 4])[0]:
                off += 4 + struct.unpack(">I", res[off + 4:off + 8])[0]
            off += 4
            entries += 1
    print("readdirplus entries %d of reply %d bytes" % (entries, len(res) + 24))
    return 0


sys.exit(main())
