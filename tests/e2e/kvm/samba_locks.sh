#!/bin/bash
# Guest job of kernel_samba.sh: byte-range locks of the kernel client (lockd,
# NLM) against an SMB client's locks on the host, which Samba takes on the
# same file. The host and the guest take turns through the control folder.
# Usage: samba_locks.sh EXPORT FILE
source /kvmc/jobs/guest_lib.sh
EXPORT=$1
FILE=$2
nfs_mount "$EXPORT" /mnt/a vers=3,proto=tcp || { bad "NFS 3 over TCP mount of $EXPORT with locking"; finish; }
timeout 150 python3 - /mnt/a/"$FILE" /kvmc/ctl <<'PY'
import errno, fcntl, os, struct, sys, time
path, ctl = sys.argv[1:3]

failed = 0

def say(ok, what):
    global failed
    failed += 0 if ok else 1
    print(("PASS: " if ok else "FAIL: ") + what, flush=True)

def wait(name):
    for _ in range(1200):
        if os.path.exists(os.path.join(ctl, name)):
            return True
        time.sleep(0.1)
    say(False, "the host did not write " + name)
    sys.exit(1)

def mark(name):
    open(os.path.join(ctl, name), "w").close()

def lock(fd, kind, start, length):
    try:
        fcntl.fcntl(fd, fcntl.F_SETLK, struct.pack("hhqqi", kind, 0, start, length, 0))
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))

fd = os.open(path, os.O_RDWR)
say(lock(fd, fcntl.F_WRLCK, 0, 10) == "ok", "the kernel client locks [0, 10) through NLM")
mark("nfs-locked")
wait("smb-tried")
say(lock(fd, fcntl.F_UNLCK, 0, 10) == "ok", "the kernel client unlocks")
mark("nfs-unlocked")
wait("smb-holds")
got = lock(fd, fcntl.F_WRLCK, 2, 4)
say(got in ("EAGAIN", "EACCES"), "a lock held over SMB on [0, 4) refuses the kernel client's lock on [2, 6) (%s)" % got)
say(lock(fd, fcntl.F_WRLCK, 4, 4) == "ok", "the kernel client's lock beside it is granted")
lock(fd, fcntl.F_UNLCK, 0, 0)
mark("nfs-tried")
wait("smb-released")
say(lock(fd, fcntl.F_WRLCK, 0, 4) == "ok", "once the SMB client let go, the kernel client's lock is granted")
os.close(fd)
sys.exit(1 if failed else 0)
PY
rc=$?
[[ $rc == 0 ]] || bad "the checks ended with exit status $rc"
umount /mnt/a
finish
