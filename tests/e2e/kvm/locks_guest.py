#!/usr/bin/env python3
"""Guest side of kernel_locks.sh: fcntl and flock locks between two lock
owners of one client, each on its own mount of the export (the second made
with nosharecache, so that the kernel client cannot decide conflicts from its
own table and the server arbitrates), then a lock held across a restart of
the server.  usage: locks_guest.py DIR_A DIR_B FILE CTL

FILE exists in the export (the guest cannot create files there). CTL is the
run's control folder: the guest writes CTL/locked when it holds the lock to
keep across the restart, and waits for the host's CTL/restarted.
Prints PASS:/FAIL:/INFO: lines.
"""
import errno
import fcntl
import os
import select
import struct
import sys
import time

DIR_A, DIR_B, NAME, CTL = sys.argv[1:5]
failed = 0


def check(what, ok, detail=""):
    global failed
    failed += 0 if ok else 1
    print(f"{'PASS' if ok else 'FAIL'}: {what}{' - ' + detail if detail else ''}", flush=True)


KIND = {"r": fcntl.F_RDLCK, "w": fcntl.F_WRLCK, "u": fcntl.F_UNLCK}


def lk(fd, t, start, length, wait=False):
    try:
        fcntl.fcntl(fd, fcntl.F_SETLKW if wait else fcntl.F_SETLK, struct.pack("hhqqi", KIND[t], 0, start, length, 0))
        return "ok"
    except OSError as e:
        return "err " + errno.errorcode.get(e.errno, str(e.errno))


def getlk(fd, t, start, length):
    res = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack("hhqqi", KIND[t], 0, start, length, 0))
    lt, _, st, ln, pid = struct.unpack("hhqqi", res)
    return {fcntl.F_RDLCK: "r", fcntl.F_WRLCK: "w", fcntl.F_UNLCK: "u"}[lt], st, ln, pid


class Helper:
    """The second lock owner: a forked process on DIR_B, driven over pipes."""

    def __init__(self, path):
        r1, w1 = os.pipe()
        r2, w2 = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(w1)
            os.close(r2)
            cmd, resp = os.fdopen(r1), os.fdopen(w2, "w")
            fd = os.open(path, os.O_RDWR)
            for line in cmd:
                op, *a = line.split()
                if op == "lk":
                    out = lk(fd, a[0], int(a[1]), int(a[2]), a[3] == "1")
                elif op == "getlk":
                    out = "ok %s %d %d %d" % getlk(fd, a[0], int(a[1]), int(a[2]))
                elif op == "flock":
                    try:
                        fcntl.flock(fd, {"ex": fcntl.LOCK_EX, "un": fcntl.LOCK_UN}[a[0]] | fcntl.LOCK_NB)
                        out = "ok"
                    except OSError as e:
                        out = "err " + errno.errorcode.get(e.errno, str(e.errno))
                elif op == "close":
                    os.close(fd)
                    fd = os.open(path, os.O_RDWR)
                    out = "ok"
                else:
                    out = "err bad-op"
                resp.write(out + "\n")
                resp.flush()
            os._exit(0)
        os.close(r1)
        os.close(w2)
        self.cmd, self.resp = os.fdopen(w1, "w"), os.fdopen(r2)

    def send(self, line):
        self.cmd.write(line + "\n")
        self.cmd.flush()

    def do(self, line, timeout=60):
        self.send(line)
        if not select.select([self.resp], [], [], timeout)[0]:
            return "timeout"
        return self.resp.readline().strip()


def main():
    a, b = os.path.join(DIR_A, NAME), os.path.join(DIR_B, NAME)
    print(f"INFO: same superblock: {os.stat(a).st_dev == os.stat(b).st_dev}", flush=True)
    fd = os.open(a, os.O_RDWR)
    h = Helper(b)

    t = time.time()
    r = lk(fd, "w", 0, 100)
    check("the first fcntl write lock is granted (no endless retry)", r == "ok", f"{r} in {time.time() - t:.2f}s")
    r = h.do("lk w 0 100 0")
    check("the other owner's conflicting F_SETLK is refused", r in ("err EAGAIN", "err EACCES"), r)
    r = h.do("lk w 100 100 0")
    check("the other owner gets the adjacent range", r == "ok", r)
    r = h.do("getlk w 50 10").split()
    check("F_GETLK names the other owner's write lock [0, 100)",
          len(r) == 5 and r[1] == "w" and r[2] == "0" and r[3] == "100", " ".join(r))
    # One owner over its own range: extending, then downgrading and upgrading.
    check("an owner extends its own lock over its own range", lk(fd, "w", 50, 40) == "ok")
    check("an owner turns part of its write lock into a read lock", lk(fd, "r", 0, 50) == "ok")
    check("an owner upgrades its read lock again", lk(fd, "w", 0, 100) == "ok")
    lk(fd, "u", 0, 100)
    r = h.do("lk w 0 100 0")
    check("after the unlock the other owner is granted the range", r == "ok", r)
    h.do("lk u 0 0 0")

    r0 = lk(fd, "r", 0, 0)
    r = h.do("lk r 0 0 0")
    check("two read locks on the whole file coexist", r0 == r == "ok", f"{r0}, {r}")
    h.do("lk u 0 0 0")
    r = h.do("lk w 0 0 0")
    check("a write lock is refused while a read lock is held", r in ("err EAGAIN", "err EACCES"), r)
    lk(fd, "u", 0, 0)

    r = h.do("lk w 0 0 0")
    h.do("close")
    r2 = lk(fd, "w", 0, 0)
    check("closing the holder's file releases its lock", r == r2 == "ok", f"helper {r}, then {r2}")
    lk(fd, "u", 0, 0)

    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    r = h.do("flock ex")
    check("flock: the other owner's LOCK_EX|LOCK_NB is refused", r in ("err EWOULDBLOCK", "err EAGAIN"), r)
    fcntl.flock(fd, fcntl.LOCK_UN)
    r = h.do("flock ex")
    check("flock: granted after LOCK_UN", r == "ok", r)
    h.do("flock un")

    # Blocking: F_SETLKW is granted by the server's callback within 3 s of
    # the unlock, not at the client's 30-second re-poll.
    check("write lock held for the blocking test", lk(fd, "w", 0, 0) == "ok")
    hold = 2.0
    h.send("lk w 0 0 1")
    time.sleep(hold)
    t0 = time.time()
    lk(fd, "u", 0, 0)
    ready = select.select([h.resp], [], [], 45)[0]
    waited = time.time() - t0
    r = h.resp.readline().strip() if ready else "still blocked"
    check("blocking F_SETLKW granted within 3 s of the unlock", r == "ok" and waited < 3.0,
          f"{r} {waited:.1f}s after the unlock")
    print(f"INFO: blocking-lock wait {waited:.1f}s after the unlock", flush=True)
    h.do("lk u 0 0 0")

    # Across a restart: the lock is reclaimed, so the other owner is still
    # refused afterwards.
    check("write lock [0, 10) held across the restart", lk(fd, "w", 0, 10) == "ok")
    open(os.path.join(CTL, "locked"), "w").close()
    for _ in range(600):
        if os.path.exists(os.path.join(CTL, "restarted")):
            break
        time.sleep(0.1)
    check("the host restarted the server", os.path.exists(os.path.join(CTL, "restarted")))
    # The restart notice makes the client reclaim; the grace period holds
    # other requests back meanwhile.
    time.sleep(8)
    r = h.do("lk w 0 10 0")
    check("after the restart the reclaimed lock still refuses the other owner", r in ("err EAGAIN", "err EACCES"), r)
    lk(fd, "u", 0, 10)
    r = h.do("lk w 0 10 0")
    check("after its unlock the other owner gets it", r == "ok", r)
    h.do("lk u 0 0 0")
    h.cmd.close()
    os.waitpid(h.pid, 0)
    os.close(fd)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
