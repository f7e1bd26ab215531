#!/bin/bash
# Listings that never end early, through the Linux kernel client. The
# guest lists, over NFS 3 and over NFS 2 (both on TCP), a directory of 3,000
# files while the host removes every other file in listing order as the
# listing goes, and while a local load generator keeps 25 other listings
# busy, so that the guest's scans are taken from it between its calls and
# its listing resumes at cookies whose entries may have gone. Every file
# the host kept must be listed. Where the server serves REMOVE, the guest
# then removes a directory of 10,000 files and a tree of 2,000 directories
# with rm -rf (which lists what it removes), and nothing may be left.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-600}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
e2e_begin "$@"
kvm_prepare

PUB=$E2E_ROOT/pub
mkdir -p "$PUB"
for v in 3 2; do
  mkdir -p "$PUB/listed$v"
  (cd "$PUB/listed$v" && seq -f "File %05g.txt" 0 2999 | xargs -d '\n' touch)
  mkdir -p "$PUB/files$v" "$PUB/tree$v"
  (cd "$PUB/files$v" && seq -f "A file with a long name %g.txt" 1 10000 | xargs -d '\n' touch)
  (cd "$PUB/tree$v" && for i in $(seq 1 40); do
    mkdir "Branch $i" && (cd "Branch $i" && seq -f "leaf%g" 1 49 | xargs -d '\n' mkdir)
  done)
done
: >"$PUB/probe"
for k in $(seq 0 24); do
  mkdir -p "$PUB/other$k"
  (cd "$PUB/other$k" && seq -f "o%g" 1 500 | xargs -d '\n' touch)
done

kvm_guest_export 'C:\pub' >"$E2E_ROOT/zrwinsvr/exports"
start_rpcbind
write_registry
start_server

# The host removes the even files of listed3, then of listed2, one each
# 2 ms in listing order, as soon as the guest has begun to list it (the
# directory's access time moves at its first read).
remover() {
  local v t
  declare -A before
  for v in 3 2; do before[$v]=$(stat -c %X "$PUB/listed$v"); done
  for v in 3 2; do
    for ((t = 0; t < 3000; t++)); do
      [[ $(stat -c %X "$PUB/listed$v") != "${before[$v]}" ]] && break
      sleep 0.1
    done
    echo "listed$v: first read after $((t / 10)) s; removing" >>"$E2E_TMP/remover.log"
    python3 -c 'import os, sys, time
for i in range(0, 3000, 2):
    os.unlink(os.path.join(sys.argv[1], "File %05d.txt" % i))
    time.sleep(0.002)' "$PUB/listed$v"
    echo "listed$v: removed" >>"$E2E_TMP/remover.log"
  done
}
remover &
E2E_PIDS+=($!)
# Other listings that take the server's scans away between the guest's calls.
if rpcload=$(rpcload_path); then
  for k in $(seq 0 24); do
    "$rpcload" --workload readdirplus --conns 1 --inflight 1 --seconds 400 --warmup 0 \
      --export /c/pub --dir "other$k" --size 1024 >/dev/null 2>&1 &
    E2E_PIDS+=($!)
  done
else
  fail "no rpcload beside the server: the listings were not contended"
fi
seq -f "File %05g.txt" 1 2 2999 >"$KVM_JOBS/expect.kept"

kvm_run --timeout 520 listings.sh /c/pub
sed 's/^/remover| /' "$E2E_TMP/remover.log" 2>/dev/null

if [[ ! -e $PUB/probe ]]; then
  for v in 3 2; do
    expect_eq "$(find "$PUB/files$v" "$PUB/tree$v" 2>/dev/null | wc -l)" 0 "NFS $v: rm -rf left nothing on the host"
  done
fi
stop_server
expect_eq "$SERVER_RC" 0 "server exit status"
e2e_end
