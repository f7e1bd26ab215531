#!/usr/bin/env python3
# Guest side of kernel_failover.sh: two hosts meet the test through the
# shared folder SHARE (files appear there; the test answers with files).
#
#   A (client-a): holds an fcntl write lock on lock.bin through every
#     failover; keeps old.bin open from before the first one and reads it
#     with O_DIRECT (a READ on the wire through that handle) after each;
#     in each round writes ROUND.bin, 64 MiB in 1 MiB steps of seeded data,
#     with a sha256 per step, while the test fails the service over, then
#     reads it back past its page cache. Releases the lock when told.
#   B (client-b): sees A's lock refused, then waits for it with F_SETLKW
#     through the failovers: granted only once A has said it unlocks.
#
# Usage: failover.py A|B SHARE MNT ROUNDS. Prints PASS:/FAIL:/INFO: lines.
import errno
import fcntl
import hashlib
import mmap
import os
import random
import signal
import struct
import sys
import time

ROLE, SHARE, MNT, ROUNDS = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
STEP = 1 << 20
STEPS = 64
failed = 0


def report(ok, what):
    global failed
    print(("PASS: " if ok else "FAIL: ") + what, flush=True)
    failed += 0 if ok else 1


def info(what):
    print("INFO: " + what, flush=True)


def put(name, text=""):
    tmp = os.path.join(SHARE, "." + name)
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(SHARE, name))


def wait_for(name, limit):
    path = os.path.join(SHARE, name)
    end = time.time() + limit
    while time.time() < end:
        if os.path.exists(path):
            with open(path) as f:
                return f.read()
        time.sleep(0.1)
    return None


def lock_args(kind):
    return struct.pack("hhqqi", kind, 0, 0, 100, 0)


def direct_read(fd, length):
    # O_DIRECT wants an aligned buffer: an anonymous map is page aligned.
    buf = mmap.mmap(-1, length)
    n = os.preadv(fd, [buf], 0)
    return bytes(buf[:n])


def step_data(rnd, i):
    return random.Random(rnd * 1000 + i).randbytes(STEP)


def role_a():
    lf = os.open(os.path.join(MNT, "lock.bin"), os.O_RDWR)
    fcntl.fcntl(lf, fcntl.F_SETLK, lock_args(fcntl.F_WRLCK))
    report(True, "A holds the write lock on lock.bin")
    old = os.open(os.path.join(MNT, "old.bin"), os.O_RDONLY | os.O_DIRECT)
    old_sha = wait_for("old.sha", 10).strip()
    report(hashlib.sha256(direct_read(old, STEP)).hexdigest() == old_sha, "A reads old.bin before any failover")
    put("a-locked")
    for rnd in range(1, ROUNDS + 1):
        if wait_for("round-%d-start" % rnd, 120) is None:
            report(False, "round %d: the test never started it" % rnd)
            return
        path = os.path.join(MNT, "round%d.bin" % rnd)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        whole = hashlib.sha256()
        steps = []
        longest, longest_at = 0.0, 0
        for i in range(STEPS):
            data = step_data(rnd, i)
            t = time.time()
            os.pwrite(fd, data, i * STEP)
            gap = time.time() - t
            if gap > longest:
                longest, longest_at = gap, i
            whole.update(data)
            steps.append(hashlib.sha256(data).hexdigest())
            put("a-%d-progress" % rnd, str(i + 1))
            time.sleep(0.15)
        t = time.time()
        os.fsync(fd)
        os.close(fd)
        info("round %d: longest write step %.1f s (step %d), final fsync %.1f s"
             % (rnd, longest, longest_at, time.time() - t))
        put("a-%d-steps" % rnd, "\n".join(steps) + "\n")
        put("a-%d.sha" % rnd, whole.hexdigest())
        report(True, "round %d: A wrote 64 MiB and fsync succeeded" % rnd)
        # Past the page cache: what the server has.
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3")
        back = hashlib.sha256()
        rd = os.open(path, os.O_RDONLY | os.O_DIRECT)
        for i in range(STEPS):
            buf = mmap.mmap(-1, STEP)
            n = os.preadv(rd, [buf], i * STEP)
            back.update(buf[:n])
        os.close(rd)
        report(back.hexdigest() == whole.hexdigest(), "round %d: read back, the file's sha256 is what A wrote" % rnd)
        try:
            ok = hashlib.sha256(direct_read(old, STEP)).hexdigest() == old_sha
            report(ok, "round %d: a READ through the handle opened before the failovers works" % rnd)
        except OSError as e:
            report(False, "round %d: READ through the old handle: %s" % (rnd, e))
        put("a-%d-done" % rnd)
    if wait_for("release", 120) is None:
        report(False, "the test never said to release the lock")
    put("a-unlocked")
    fcntl.fcntl(lf, fcntl.F_SETLK, lock_args(fcntl.F_UNLCK))
    os.close(lf)
    os.close(old)


def role_b():
    if wait_for("a-locked", 120) is None:
        report(False, "A never took its lock")
        return
    lf = os.open(os.path.join(MNT, "lock.bin"), os.O_RDWR)
    try:
        fcntl.fcntl(lf, fcntl.F_SETLK, lock_args(fcntl.F_WRLCK))
        report(False, "B's F_SETLK was granted while A holds the lock")
        return
    except OSError as e:
        report(e.errno in (errno.EAGAIN, errno.EACCES), "B's F_SETLK is refused while A holds the lock")
    put("b-waiting")
    signal.alarm(400)
    t = time.time()
    fcntl.fcntl(lf, fcntl.F_SETLKW, lock_args(fcntl.F_WRLCK))
    signal.alarm(0)
    unlocked = os.path.exists(os.path.join(SHARE, "a-unlocked"))
    report(unlocked, "B's waiting F_SETLKW is granted only after A unlocks (waited %.1f s)" % (time.time() - t))
    put("b-granted")
    fcntl.fcntl(lf, fcntl.F_SETLK, lock_args(fcntl.F_UNLCK))
    os.close(lf)


(role_a if ROLE == "A" else role_b)()
sys.exit(1 if failed else 0)
