#!/bin/bash
# rm -rf through the Linux kernel client: a directory of 10,000 files and a
# tree of 2,000 directories (each with a file) are removed whole, while the
# client lists and removes at once (as rm -rf does, so a listing must never
# end early). Needs REMOVE and RMDIR: until the server serves them (NFS 3
# REMOVE answers PROC_UNAVAIL), the test reports itself skipped (status 77).
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-540}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
e2e_begin "$@"
kvm_prepare

PUB=$E2E_ROOT/pub
mkdir -p "$PUB/many" "$PUB/tree"
python3 - "$PUB" <<'PY'
import os, sys
pub = sys.argv[1]
for i in range(10000):
    open(os.path.join(pub, "many", "file %05d with a long name.txt" % i), "w").close()
# 40 directories of 49 subdirectories: 2,000 directories, a file in each.
for i in range(40):
    top = os.path.join(pub, "tree", "branch %02d" % i)
    os.makedirs(top)
    open(os.path.join(top, "leaf.txt"), "w").close()
    for j in range(49):
        d = os.path.join(top, "twig %02d" % j)
        os.makedirs(d)
        open(os.path.join(d, "leaf.txt"), "w").close()
PY
kvm_guest_export 'C:\pub' >"$E2E_ROOT/zrwinsvr/exports"
start_rpcbind
write_registry
start_server

# Is REMOVE served? A call with no arguments: GARBAGE_ARGS when it is,
# PROC_UNAVAIL when the procedure is not there yet.
served=$(python3 - <<'PY'
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(struct.pack(">IIIIIIIIII", 0x7777, 0, 2, 100003, 3, 12, 0, 0, 0, 0), ("127.0.0.1", 2049))
r = s.recv(1024)
print("no" if struct.unpack(">I", r[20:24])[0] == 3 else "yes")
PY
)
if [[ $served != yes ]]; then
  echo "SKIP: the server does not serve NFS 3 REMOVE yet"
  stop_server
  exit 77
fi

kvm_run --timeout 420 rm_rf.sh /c/pub

expect_eq "$(ls -A "$PUB")" "" "the host sees both trees gone"
stop_server
expect_eq "$SERVER_RC" 0 "server exit status"
e2e_end
