#!/usr/bin/python3
"""SMB 2 calls for the end-to-end tests of a drive that Samba serves beside
this server, on impacket's SMB 2 client: byte-range locks, and a batch
oplock that smbd holds as a kernel lease.

  smb_client.py lock SERVER SHARE NAME OFFSET LENGTH
      an exclusive lock that fails at once: "granted" or the NT status
  smb_client.py hold SERVER SHARE NAME OFFSET LENGTH SECONDS STOPFILE
      takes the lock, says "locked", keeps it until STOPFILE exists
  smb_client.py lease SERVER SHARE NAME PATH SECONDS GOFILE DONEFILE
      opens NAME with a batch oplock, says "lease" when the kernel lists a
      lease on PATH (the host file) and writes GOFILE; waits for smbd's
      oplock break ("break to level N"), answers it a second later
      ("acknowledged at UNIXTIME"), waits for DONEFILE (the other
      protocol's write is answered), then says "after: lease held|lease
      gone" and "reads TEXT" (read through the same open)

Every wait is bounded by SECONDS; the guest account is used throughout.
"""
import os
import sys
import time


def wait_for(path, seconds):
    end = time.time() + seconds
    while not os.path.exists(path):
        if time.time() > end:
            return False
        time.sleep(0.05)
    return True


def smb2_lock(server, share, name):
    from impacket import smb3structs as s3
    from impacket.smbconnection import SMBConnection

    conn = SMBConnection(server, server, sess_port=445, timeout=20)
    conn.login("", "")
    if name is None:
        return conn, None, s3
    tid = conn.connectTree(share)
    fid = conn.openFile(tid, name, desiredAccess=s3.FILE_READ_DATA | s3.FILE_WRITE_DATA, shareMode=7)
    smb = conn.getSMBServer()

    def lock(offset, length, flags):
        pkt = smb.SMB_PACKET()
        pkt["Command"] = s3.SMB2_LOCK
        pkt["TreeID"] = tid
        req = s3.SMB2Lock()
        req["FileID"] = fid
        req["LockCount"] = 1
        req["LockSequence"] = 0
        el = s3.SMB2_LOCK_ELEMENT()
        el["Offset"], el["Length"], el["Flags"] = offset, length, flags
        req["Locks"] = el.getData()
        pkt["Data"] = req
        return smb.recvSMB(smb.sendSMB(pkt))["Status"]

    return conn, lock, s3


def status_name(code):
    from impacket import nt_errors

    return nt_errors.ERROR_MESSAGES.get(code, ("0x%08x" % code,))[0]


def cmd_lock(server, share, name, offset, length):
    conn, lock, s3 = smb2_lock(server, share, name)
    st = lock(int(offset), int(length), s3.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | s3.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)
    print("granted" if st == 0 else status_name(st))
    conn.close()


def cmd_hold(server, share, name, offset, length, seconds, stopfile):
    conn, lock, s3 = smb2_lock(server, share, name)
    st = lock(int(offset), int(length), s3.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | s3.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)
    print("locked" if st == 0 else status_name(st), flush=True)
    wait_for(stopfile, float(seconds))
    conn.close()


def leased(path):
    ino = os.stat(path).st_ino
    with open("/proc/locks") as f:
        return any(" LEASE " in l and l.split()[5].endswith(":%d" % ino) for l in f)


def cmd_lease(server, share, name, path, seconds, gofile, donefile):
    from impacket import smb3structs as s3

    conn, _, _ = smb2_lock(server, share, None)
    smb, tid = conn.getSMBServer(), conn.connectTree(share)
    access = s3.FILE_READ_DATA | s3.FILE_WRITE_DATA
    fid = smb.create(tid, name, access, 7, 0, s3.FILE_OPEN, 0, oplockLevel=s3.SMB2_OPLOCK_LEVEL_BATCH)
    end = time.time() + float(seconds)
    while not leased(path) and time.time() < end:
        time.sleep(0.05)
    print("lease" if leased(path) else "no lease", flush=True)
    open(gofile, "w").close()
    # The break smbd sends when the kernel tells it of the other open; the
    # client takes its time (a second) before it answers.
    window = smb._Connection["SequenceWindow"]
    brk = smb.recvSMB(0xFFFFFFFFFFFFFFFF)
    # impacket counts the notification's credit charge (0) as a request's:
    # the next message id would be one already used.
    smb._Connection["SequenceWindow"] = window
    print("break to level %d" % s3.SMB2OplockBreakNotification(brk["Data"])["OplockLevel"], flush=True)
    time.sleep(1)
    pkt = smb.SMB_PACKET()
    pkt["Command"] = s3.SMB2_OPLOCK_BREAK
    pkt["TreeID"] = tid
    ack = s3.SMB2OplockBreakAcknowledgment()
    ack["OplockLevel"] = s3.SMB2_OPLOCK_LEVEL_NONE
    ack["FileID"] = fid
    pkt["Data"] = ack
    smb.recvSMB(smb.sendSMB(pkt))
    print("acknowledged at %.3f" % time.time(), flush=True)
    wait_for(donefile, float(seconds))
    print("after: " + ("lease held" if leased(path) else "lease gone"))
    print("reads " + smb.read(tid, fid, 0, 64).decode(errors="replace"))
    smb.close(tid, fid)


def main():
    cmds = {"lock": (cmd_lock, 5), "hold": (cmd_hold, 7), "lease": (cmd_lease, 7)}
    if len(sys.argv) < 2 or sys.argv[1] not in cmds or len(sys.argv) - 2 != cmds[sys.argv[1]][1]:
        print(__doc__, file=sys.stderr)
        return 2
    cmds[sys.argv[1]][0](*sys.argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
