#!/usr/bin/env python3
"""TCP clients of the end-to-end tests that hold connections in the ways a
careless or hostile client does, while a busy client keeps calling.

  tcp_clients.py bounds HOST PORT IDLE STUCK SECONDS
      opens IDLE connections that send nothing and STUCK connections that
      stop inside a record (half of them after two bytes of a record mark,
      half after a mark and part of its body), while one busy connection
      sends an NFS NULL call every 50 ms. Watches until every quiet
      connection is closed by the server or SECONDS pass, then prints
      "stuck closed N of M", "idle closed N of M", "stuck before idle yes|no"
      "busy answered N of M", "busy open yes|no".
  tcp_clients.py cap HOST PORT N SECONDS
      opens N connections at once and prints "closed at once N" (closed by
      the server within SECONDS) and "kept N".
"""
import resource
import select
import socket
import struct
import sys
import time


def raise_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect(host, port):
    s = socket.create_connection((host, port), timeout=10)
    s.setblocking(False)
    return s


def null_call(xid):
    body = struct.pack(">IIIIIIIIII", xid, 0, 2, 100003, 3, 0, 0, 0, 0, 0)
    return struct.pack(">I", 0x80000000 | len(body)) + body


def closed_by_peer(s):
    try:
        data = s.recv(4096)
    except BlockingIOError:
        return False
    except OSError:
        return True
    return data == b""


def bounds(host, port, idle_n, stuck_n, seconds):
    quiet = {}
    for i in range(idle_n):
        quiet[connect(host, port)] = "idle"
    for i in range(stuck_n):
        s = connect(host, port)
        if i % 2:
            s.send(b"\x80\x00")  # half a record mark
        else:
            s.send(struct.pack(">I", 0x80000000 | 100) + b"\x00" * 20)  # a mark and part of its body
        quiet[s] = "stuck"
    busy = connect(host, port)
    busy.setblocking(True)
    busy.settimeout(5)
    closed = {"idle": [], "stuck": []}
    asked = answered = 0
    poller = select.poll()
    by_fd = {}
    for s in quiet:
        poller.register(s, select.POLLIN)
        by_fd[s.fileno()] = s
    start = time.monotonic()
    next_call = start
    while by_fd and time.monotonic() - start < seconds:
        now = time.monotonic()
        if now >= next_call:
            asked += 1
            try:
                busy.sendall(null_call(asked))
                reply = busy.recv(4096)
                if len(reply) >= 28 and struct.unpack(">I", reply[4:8])[0] == asked:
                    answered += 1
            except OSError:
                pass
            next_call = now + 0.05
        for fd, _ in poller.poll(20):
            s = by_fd.get(fd)
            if s is not None and closed_by_peer(s):
                closed[quiet[s]].append(time.monotonic() - start)
                poller.unregister(fd)
                del by_fd[fd]
                s.close()
    print("stuck closed %d of %d" % (len(closed["stuck"]), stuck_n))
    print("idle closed %d of %d" % (len(closed["idle"]), idle_n))
    ordered = closed["stuck"] and closed["idle"] and max(closed["stuck"]) < min(closed["idle"])
    print("stuck before idle %s" % ("yes" if ordered else "no"))
    print("busy answered %d of %d" % (answered, asked))
    busy.setblocking(False)
    print("busy open %s" % ("no" if closed_by_peer(busy) else "yes"))


def cap(host, port, n, seconds):
    conns = [connect(host, port) for _ in range(n)]
    deadline = time.monotonic() + seconds
    gone = set()
    while time.monotonic() < deadline:
        for s in conns:
            if s not in gone and closed_by_peer(s):
                gone.add(s)
        time.sleep(0.05)
    print("closed at once %d" % len(gone))
    print("kept %d" % (n - len(gone)))


def main():
    raise_limit()
    if len(sys.argv) == 7 and sys.argv[1] == "bounds":
        bounds(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))
    elif len(sys.argv) == 6 and sys.argv[1] == "cap":
        cap(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


main()
