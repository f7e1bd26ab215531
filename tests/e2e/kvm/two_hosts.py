#!/usr/bin/env python3
"""Guest side of kernel_locks.sh's two-VM part: two hosts contend for a write
lock on one file. usage: two_hosts.py A|B SHARE DIR FILE

A takes the lock and holds it; B is refused, sees A's lock with F_GETLK, then
waits in F_SETLKW; A unlocks 2 s after B started waiting; B must be granted
within 3 s of the unlock. The hosts meet through files in SHARE (the folder
both VMs share). Prints PASS:/FAIL:/INFO: lines.
"""
import errno
import fcntl
import os
import struct
import sys
import time

ROLE, SHARE, DIR, NAME = sys.argv[1:5]
HOLD = 2.0
failed = 0


def check(what, ok, detail=""):
    global failed
    failed += 0 if ok else 1
    print(f"{'PASS' if ok else 'FAIL'}: {what}{' - ' + detail if detail else ''}", flush=True)


def mark(name):
    open(os.path.join(SHARE, name), "w").close()


def wait_for(name, secs=90):
    for _ in range(int(secs * 10)):
        if os.path.exists(os.path.join(SHARE, name)):
            return True
        time.sleep(0.1)
    return False


def lk(fd, kind, start, length, wait=False):
    t = {"r": fcntl.F_RDLCK, "w": fcntl.F_WRLCK, "u": fcntl.F_UNLCK}[kind]
    try:
        fcntl.fcntl(fd, fcntl.F_SETLKW if wait else fcntl.F_SETLK, struct.pack("hhqqi", t, 0, start, length, 0))
        return "ok"
    except OSError as e:
        return "err " + errno.errorcode.get(e.errno, str(e.errno))


fd = os.open(os.path.join(DIR, NAME), os.O_RDWR)
if ROLE == "A":
    check("host A takes a write lock [0, 100)", lk(fd, "w", 0, 100) == "ok")
    mark("a-locked")
    check("host B started waiting", wait_for("b-waiting"))
    time.sleep(HOLD)
    lk(fd, "u", 0, 100)
    mark("a-unlocked")
    check("host B was granted the lock", wait_for("b-done"))
else:
    check("host A holds its lock", wait_for("a-locked"))
    r = lk(fd, "w", 0, 100)
    check("host B's conflicting F_SETLK is refused", r in ("err EAGAIN", "err EACCES"), r)
    res = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 50, 10, 0))
    lt, _, st, ln, _ = struct.unpack("hhqqi", res)
    check("host B's F_GETLK names host A's write lock [0, 100)", lt == fcntl.F_WRLCK and st == 0 and ln == 100,
          f"type {lt} start {st} length {ln}")
    mark("b-waiting")
    t0 = time.time()
    r = lk(fd, "w", 0, 100, wait=True)
    waited = time.time() - t0
    check("host B's blocking F_SETLKW is granted within 3 s of host A's unlock", r == "ok" and waited - HOLD < 3.0,
          f"{r} after {waited:.1f} s of which {HOLD:.0f} s were A's hold")
    print(f"INFO: blocking wait {waited:.1f} s for a {HOLD:.0f} s hold", flush=True)
    lk(fd, "u", 0, 100)
    mark("b-done")
os.close(fd)
sys.exit(1 if failed else 0)
