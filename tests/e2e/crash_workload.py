#!/usr/bin/env python3
"""The client side of the crash test: a mixed NFS 3 workload whose answered
outcomes go to a journal, and a checker that holds a restarted server to
everything the journal says was answered.

  crash_workload.py run JOURNAL SERVER EXPORT SEED STEPS
      works in a new folder of its own (named by SEED) until STEPS calls are
      done or the server goes away: MKDIR, CREATE, WRITE FILE_SYNC, WRITE
      UNSTABLE and COMMIT, RENAME, REMOVE, NLM LOCK; names that NT cannot
      hold (they need the name map) among them. Before a call that changes
      a name it journals the intent, after the answer the outcome.
  crash_workload.py check JOURNAL SERVER EXPORT STATE_FILE [RECENT]
      against the restarted server, for every run in the journal (or the
      last RECENT runs):
        - every write answered FILE_SYNC, or UNSTABLE and then committed
          under the same verifier, reads back as written;
        - no handle reaches another object: a handle of an object left alone
          still works and names the same file id (a handle of a removed or
          renamed object may be stale, or name what now has its name);
        - every name index agrees with its directory: each listed name looks
          up to the listed file id, no name is listed twice, no name is
          listed that the workload never gave (a generated one), and every
          name certainly there is listed;
        - the state counter in STATE_FILE (stat.dat) and the write verifier
          are new: neither was seen before.
      Prints "checked: N invariants, M objects, K durable writes" or the
      violations (exit 1).

Every name is used once, so an outcome never depends on what a later call
did with the same name.
"""
import hashlib
import json
import os
import random
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nlm_client import Reader, auth_unix, call_msg, nlm_lock_obj, opaque  # noqa: E402

NFS, MOUNT, NLM = 100003, 100005, 100021
NFS3ERR_STALE, NFS3ERR_NOENT, NFS3ERR_JUKEBOX = 70, 2, 10008
UNSTABLE, FILE_SYNC = 0, 2
SLOT = 8192
# Names that need the name map (NT cannot hold them), and plain ones.
ODD = ["q:%s", "a*%s", "w?%s", "dot%s.", 'x"%s', "p|%s"]


class Gone(Exception):
    """The server went away (the connection broke or a call timed out)."""


class Client:
    def __init__(self, server):
        # "host" or "host:port" (2049 when none)
        server, _, port = server.partition(":")
        port = int(port or 2049)
        self.server, self.port, self.xid = server, port, random.getrandbits(30)
        self.s = socket.create_connection((server, port), timeout=10)
        self.cred = auth_unix(1000, 1000)

    def call(self, prog, vers, proc, args):
        self.xid += 1
        msg = call_msg(self.xid, prog, vers, proc, args, self.cred)
        try:
            self.s.sendall(struct.pack(">I", 0x80000000 | len(msg)) + msg)
            while True:
                reply = self._record()
                if struct.unpack_from(">I", reply)[0] == self.xid:
                    break
        except (OSError, struct.error) as e:
            raise Gone(str(e))
        r = Reader(reply)
        r.u32()
        if r.u32() != 1 or r.u32() != 0:
            raise Gone("call refused")
        r.u32()
        r.opaque()
        if r.u32() != 0:
            raise Gone("call not accepted")
        return r

    def _record(self):
        out = b""
        while True:
            hdr = self._exact(4)
            mark = struct.unpack(">I", hdr)[0]
            out += self._exact(mark & 0x7FFFFFFF)
            if mark & 0x80000000:
                return out

    def _exact(self, n):
        b = b""
        while len(b) < n:
            chunk = self.s.recv(n - len(b))
            if not chunk:
                raise Gone("connection closed")
            b += chunk
        return b


def fattr(r):
    ftype = r.u32()
    r.p += 4 * 4  # mode, nlink, uid, gid
    size = r.u64()
    r.p += 8 + 8 + 8  # used, rdev, fsid
    fileid = r.u64()
    r.p += 24
    return ftype, size, fileid


def post_op_attr(r):
    return fattr(r) if r.u32() else None


def wcc(r):
    if r.u32():
        r.p += 24
    post_op_attr(r)


def dirop(fh, name):
    return opaque(fh) + opaque(name.encode("latin-1"))


SATTR_MODE = struct.pack(">II", 1, 0o666) + struct.pack(">IIIII", 0, 0, 0, 0, 0)
SATTR_DIR = struct.pack(">II", 1, 0o777) + struct.pack(">IIIII", 0, 0, 0, 0, 0)


def mount(server, export):
    c = Client(server)
    # MOUNT shares port 2049 with NFS here.
    r = c.call(MOUNT, 3, 1, opaque(export.encode()))
    if r.u32() != 0:
        raise SystemExit("MNT %s refused" % export)
    return c, r.opaque()


def lookup(c, dfh, name):
    r = c.call(NFS, 3, 3, dirop(dfh, name))
    st = r.u32()
    if st != 0:
        return st, None, None
    fh = r.opaque()
    a = post_op_attr(r)
    return 0, fh, a[2] if a else None


def getattr_(c, fh):
    r = c.call(NFS, 3, 1, opaque(fh))
    st = r.u32()
    return (st, None) if st else (0, fattr(r))


def make(c, proc, dfh, name, sattr):
    args = dirop(dfh, name) + (struct.pack(">I", 0) + sattr if proc == 8 else sattr)
    r = c.call(NFS, 3, proc, args)
    st = r.u32()
    if st != 0:
        return st, None, None
    fh = r.opaque() if r.u32() else None
    a = post_op_attr(r)
    return 0, fh, a[2] if a else None


def write(c, fh, off, data, stable):
    r = c.call(NFS, 3, 7, opaque(fh) + struct.pack(">QII", off, len(data), stable) + opaque(data))
    st = r.u32()
    if st != 0:
        return st, 0, 0, None
    wcc(r)
    count, committed = r.u32(), r.u32()
    return 0, count, committed, r.d[r.p:r.p + 8].hex()


def commit(c, fh):
    r = c.call(NFS, 3, 21, opaque(fh) + struct.pack(">QI", 0, 0))
    st = r.u32()
    if st != 0:
        return st, None
    wcc(r)
    return 0, r.d[r.p:r.p + 8].hex()


def read(c, fh, off, n):
    r = c.call(NFS, 3, 6, opaque(fh) + struct.pack(">QI", off, n))
    st = r.u32()
    if st != 0:
        return st, None
    post_op_attr(r)
    r.u32()
    r.u32()
    return 0, r.opaque()


def readdir(c, dfh):
    names, cookie, verf = [], 0, b"\0" * 8
    for _ in range(1000):
        r = c.call(NFS, 3, 16, opaque(dfh) + struct.pack(">Q", cookie) + verf + struct.pack(">I", 8192))
        st = r.u32()
        if st != 0:
            return st, None
        post_op_attr(r)
        verf = r.d[r.p:r.p + 8]
        r.p += 8
        while r.u32():
            fileid = r.u64()
            name = r.opaque().decode("latin-1")
            cookie = r.u64()
            names.append((name, fileid))
        if r.u32():
            return 0, names
    return 0, names


class Journal:
    def __init__(self, path):
        self.f = open(path, "a")

    def put(self, **rec):
        self.f.write(json.dumps(rec) + "\n")
        self.f.flush()
        _track(rec)


def run(journal_path, server, export, seed, steps):
    rnd = random.Random(seed)
    j = Journal(journal_path)
    try:
        c, root = mount(server, export)
    except (Gone, OSError) as e:
        print("run: no mount: %s" % e)
        return 0
    top = "run%d" % seed
    dirs, files = [], []  # (fh, fileid, path key)
    names_used = [0]

    def new_name(odd):
        names_used[0] += 1
        n = "%s%d" % ("f", names_used[0])
        return (rnd.choice(ODD) % n) if odd else n

    done = 0
    try:
        j.put(t="intent", op="mkdir", parent=root.hex(), name=top)
        st, fh, fid = make(c, 9, root, top, SATTR_DIR)
        if st != 0:
            print("run: MKDIR %s: %d" % (top, st))
            return 0
        j.put(t="obj", key="%d.top" % seed, kind="dir", fh=fh.hex(), fileid=fid, parent=root.hex(), name=top)
        dirs.append((fh, "%d.top" % seed))
        pending = {}  # fileid -> [(off, len, sha, verf)]
        while done < steps:
            done += 1
            op = rnd.choices(["mkdir", "create", "wsync", "wunstable", "commit", "rename", "remove", "lock"],
                             [1, 3, 4, 4, 2, 1, 1, 1])[0]
            if op in ("mkdir", "create") or not files:
                dfh, _ = rnd.choice(dirs)
                kind = "dir" if op == "mkdir" and len(dirs) < 6 else "file"
                name = new_name(rnd.random() < 0.4)
                j.put(t="intent", op=kind, parent=dfh.hex(), name=name)
                st, fh, fid = make(c, 9 if kind == "dir" else 8, dfh, name, SATTR_DIR if kind == "dir" else SATTR_MODE)
                if st == 0 and fh:
                    key = "%d.%d" % (seed, done)
                    j.put(t="obj", key=key, kind=kind, fh=fh.hex(), fileid=fid, parent=dfh.hex(), name=name)
                    (dirs if kind == "dir" else files).append((fh, key))
                continue
            fh, fid = rnd.choice(files)  # fid: the object's key
            if op in ("wsync", "wunstable"):
                slot = rnd.randrange(0, 64)
                data = rnd.randbytes(rnd.choice([512, 4096, SLOT]))
                sha = hashlib.sha256(data).hexdigest()
                # Before the call: the slot may hold this write from now on.
                j.put(t="written", key=fid, off=slot * SLOT)
                st, count, committed, verf = write(c, fh, slot * SLOT, data, FILE_SYNC if op == "wsync" else UNSTABLE)
                if st == 0 and count == len(data):
                    j.put(t="verf", v=verf)
                    if committed == FILE_SYNC:
                        j.put(t="durable", key=fid, off=slot * SLOT, len=len(data), sha=sha)
                        # An earlier answered write of that slot is overwritten.
                        pending.pop((fid, slot), None)
                    else:
                        pending[(fid, slot)] = (len(data), sha, verf)
            elif op == "commit":
                st, verf = commit(c, fh)
                if st == 0:
                    j.put(t="verf", v=verf)
                    for (pf, slot), (n, sha, v) in list(pending.items()):
                        if pf == fid:
                            if v == verf:
                                j.put(t="durable", key=fid, off=slot * SLOT, len=n, sha=sha)
                            del pending[(pf, slot)]
            elif op == "rename":
                to = new_name(rnd.random() < 0.5)
                j.put(t="intent", op="rename", key=fid, to=to)
                parent = obj_parent[fid]
                st = c.call(NFS, 3, 14, dirop(parent, obj_name[fid]) + dirop(parent, to)).u32()
                if st == 0:
                    j.put(t="renamed", key=fid, to=to)
                    obj_name[fid] = to
                    st, nfh, _ = lookup(c, parent, to)
                    if st == 0:
                        j.put(t="handle", key=fid, fh=nfh.hex())
                        files[files.index((fh, fid))] = (nfh, fid)
            elif op == "remove":
                j.put(t="intent", op="remove", key=fid)
                st = c.call(NFS, 3, 12, dirop(obj_parent[fid], obj_name[fid])).u32()
                if st == 0:
                    j.put(t="removed", key=fid)
                    files.remove((fh, fid))
            elif op == "lock":
                args = opaque(b"ck") + struct.pack(">II", 0, 1) + nlm_lock_obj(4, fh, b"crash-owner", 7, 0, 100)
                args += struct.pack(">II", 0, 3)
                r = c.call(NLM, 4, 2, args)
                r.opaque()
                j.put(t="lock", key=fid, status=r.u32())
    except Gone as e:
        print("run: server gone after %d calls (%s)" % (done, e))
    return done


# The object table of a run: parent handle and current name by file id.
obj_parent, obj_name = {}, {}


def _track(rec):
    if rec["t"] == "obj":
        obj_parent[rec["key"]] = bytes.fromhex(rec["parent"])
        obj_name[rec["key"]] = rec["name"]


def check(journal_path, server, export, state_file, recent=0):
    if not os.path.exists(journal_path):
        open(journal_path, "w").close()  # a crash before the first call
    # ZR_CRASH_LOSSY=1: a state write was lost or torn below a flush that
    # reported success, so what rests on it may be gone (stale), but nothing
    # may name another object or hold other data.
    lossy = os.environ.get("ZR_CRASH_LOSSY") == "1"
    tolerated = 0
    recs = [json.loads(line) for line in open(journal_path) if line.strip()]
    if recent:
        # The objects of the last `recent` runs only (counters and verifiers
        # of all): the whole journal grows with every crash point.
        runs = []
        for r in recs:
            if r["t"] == "obj" and r["key"].split(".")[0] not in runs:
                runs.append(r["key"].split(".")[0])
        keep = set(runs[-recent:])
        recs = [r for r in recs if "key" not in r or r["key"].split(".")[0] in keep]
    bad = []
    c, root = mount(server, export)
    # Objects by file id, with their certain and possible names.
    objs = {}
    handles = []  # (fileid, fh)
    durable = {}  # (fileid, off) -> (len, sha): the last answered durable write of the slot
    written_after = set()
    names_given = {}  # parent hex -> set of names ever asked for
    last_intent = None
    for rec in recs:
        t = rec["t"]
        if t == "intent":
            last_intent = rec
            if rec["op"] in ("dir", "file", "mkdir"):
                names_given.setdefault(rec["parent"], set()).add(rec["name"])
            elif rec["op"] == "rename":
                o = objs.get(rec["key"])
                if o:
                    names_given.setdefault(o["parent"], set()).add(rec["to"])
                    o["maybe"].add(rec["to"])
            elif rec["op"] == "remove":
                o = objs.get(rec["key"])
                if o:
                    o["maybe_gone"] = True
        elif t == "obj":
            objs[rec["key"]] = {"fileid": rec["fileid"], "kind": rec["kind"], "parent": rec["parent"], "name": rec["name"],
                                   "maybe": set(), "gone": False, "maybe_gone": False, "renamed": False}
            handles.append((rec["key"], rec["fh"]))
        elif t == "handle":
            handles.append((rec["key"], rec["fh"]))
        elif t == "renamed":
            o = objs[rec["key"]]
            o["maybe"].discard(rec["to"])
            o["name"], o["renamed"] = rec["to"], True
        elif t == "removed":
            objs[rec["key"]]["gone"] = True
        elif t == "lock":
            pass
        elif t == "durable":
            durable[(rec["key"], rec["off"])] = (rec["len"], rec["sha"])
            written_after.discard((rec["key"], rec["off"]))
        elif t == "written":
            if (rec["key"], rec["off"]) in durable:
                written_after.add((rec["key"], rec["off"]))
    n_inv = 0

    # 1. The state counter and the verifier are new.
    with open(state_file, "rb") as f:
        counter = struct.unpack("<I", f.read(4))[0]
    seen_counters = [r["v"] for r in recs if r["t"] == "counter"]
    n_inv += 1
    if seen_counters and counter <= max(seen_counters):
        bad.append("the state counter went from %d to %d" % (max(seen_counters), counter))
    verfs = {r["v"] for r in recs if r["t"] == "verf"}

    # 2. Names: each object is found under one of its names with its file id.
    live = {}
    for fid, o in objs.items():
        parent = bytes.fromhex(o["parent"])
        found = []
        for name in [o["name"]] + sorted(o["maybe"]):
            st, fh, got = lookup(c, parent, name)
            n_inv += 1
            if st == 0:
                if got != o["fileid"]:
                    if name == o["name"] and not o["maybe_gone"]:
                        bad.append("%s names file id %s, not %s" % (name, got, o["fileid"]))
                    continue
                found.append((name, fh))
        if o["gone"]:
            if found and lossy:
                # A lost write of the index can leave the freed record live
                # with this name, over the file of a later name (which may
                # take the same inode number): listing and lookup agree.
                tolerated += 1
            elif found:
                bad.append("%s was removed (answered) but is still there" % o["name"])
        elif not found and not o["maybe_gone"] and lossy:
            tolerated += 1
        elif not found and not o["maybe_gone"]:
            bad.append("%s (file id %d) is lost" % (o["name"], o["fileid"]))
        elif found:
            live[fid] = found[0][1]

    # 3. Handles of objects left alone work and reach them, not another one.
    reused = 0
    for fid, fh in handles:
        st, a = getattr_(c, bytes.fromhex(fh))
        n_inv += 1
        o = objs[fid]
        moved = o["gone"] or o["maybe_gone"] or o["renamed"] or o["maybe"]
        if st == 0 and moved:
            # The object's name (its short name, a generated one for a
            # mapped name, whose index record is reused) may name a newer
            # object now: handles carry names, not objects.
            reused += a[2] != o["fileid"]
        elif st == 0:
            if a[2] != o["fileid"]:
                bad.append("a handle of file id %d (%s%s%s) reaches file id %d" % (
                    o["fileid"], o["name"], ", renamed" if o["renamed"] else "", ", removed" if o["gone"] else "", a[2]))
        elif st in (NFS3ERR_STALE, NFS3ERR_NOENT):
            if not moved and lossy:
                tolerated += 1
            elif not moved:
                bad.append("the handle of %s (left alone) is stale after the restart" % o["name"])
        else:
            bad.append("GETATTR of a handle of %s: status %d" % (o["name"], st))

    # 4. Durable writes read back (unless a later answered write of the
    # slot, not yet durable, may have replaced them).
    n_durable = 0
    for (fid, off), (n, sha) in durable.items():
        if fid not in live or (fid, off) in written_after:
            continue
        st, data = read(c, live[fid], off, n)
        n_inv += 1
        n_durable += 1
        if st in (NFS3ERR_STALE, NFS3ERR_NOENT) and lossy:
            tolerated += 1
        elif st != 0:
            bad.append("READ of a durable write of %s: status %d" % (objs[fid]["name"], st))
        elif hashlib.sha256(data).hexdigest() != sha:
            bad.append("a write of %d bytes at %d of %s answered as durable is not on disk (read %d bytes)"
                       % (n, off, objs[fid]["name"], len(data)))

    # 5. Every name index agrees with its directory.
    for fid, o in list(objs.items()) + [(None, {"kind": "dir", "fh": root.hex()})]:
        if o["kind"] != "dir":
            continue
        dfh = live.get(fid) if fid is not None else root
        if dfh is None:
            continue
        st, entries = readdir(c, dfh)
        if st in (NFS3ERR_STALE, NFS3ERR_NOENT) and lossy:
            tolerated += 1
            continue
        if st != 0:
            bad.append("READDIR of %s: status %d" % (o.get("name", "/"), st))
            continue
        given = names_given.get(dfh.hex(), set())
        for h in [h for f, h in handles if f == fid]:
            given |= names_given.get(h, set())
        listed = [n for n, _ in entries if n not in (".", "..")]
        n_inv += 1
        if len(listed) != len(set(listed)):
            bad.append("a name is listed twice in %s" % o.get("name", "/"))
        for name, lfid in entries:
            if name in (".", ".."):
                continue
            if fid is not None and name not in given and lossy:
                # Its index record was lost or torn: the file shows under its
                # generated name or a torn one; listing and lookup still agree.
                tolerated += 1
            elif fid is not None and name not in given:
                bad.append("%s lists %r, a name the workload never gave" % (o["name"], name))
                continue
            st, _, got = lookup(c, dfh, name)
            n_inv += 1
            if st != 0 or got != lfid:
                bad.append("%r is listed in %s (file id %d) but looks up to %s" % (name, o.get("name", "/"), lfid,
                                                                                  got if st == 0 else "status %d" % st))
        for cfid, co in objs.items():
            if co["parent"] == dfh.hex() and cfid in live and not co["maybe"] and not co["maybe_gone"]:
                n_inv += 1
                if co["name"] not in listed and lossy:
                    tolerated += 1
                elif co["name"] not in listed:
                    bad.append("%s is there but %s does not list it" % (co["name"], o.get("name", "/")))

    # The verifier of this start: new.
    any_file = next(iter(live.values()), None)
    if any_file is not None and objs[next(iter(live))]["kind"] == "file":
        st, v = commit(c, any_file)
        n_inv += 1
        if st == 0 and v in verfs:
            bad.append("the write verifier %s was used by an earlier start" % v)
    Journal(journal_path).put(t="counter", v=counter)
    for b in bad:
        print("VIOLATION: " + b)
    print("checked: %d invariants, %d objects, %d durable writes, counter %d; %d handles of removed or renamed "
          "objects name a newer object of the same name; %d losses tolerated" % (n_inv, len(objs), n_durable, counter, reused,
                                                                    tolerated))
    return 1 if bad else 0


def main():
    if len(sys.argv) >= 7 and sys.argv[1] == "run":
        for line in open(sys.argv[2]) if os.path.exists(sys.argv[2]) else []:
            if line.strip():
                _track(json.loads(line))
        n = run(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
        print("run: %d calls" % n)
        return 0
    if len(sys.argv) in (6, 7) and sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]) if len(sys.argv) == 7 else 0)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
