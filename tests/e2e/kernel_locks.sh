#!/bin/bash
# Locks through the Linux kernel client: a guest mounts an export twice over
# NFS 3 on TCP with locking (the second mount with nosharecache, so that the
# server arbitrates between two lock owners of one client) and runs fcntl and
# flock checks between them: a conflict refused, F_GETLK naming the other
# owner, an owner extending and changing its own lock, shared locks, release
# at close, flock, and a blocking F_SETLKW granted by the server's callback
# within 3 s of the unlock (the guest is given a callback address, so that
# GRANTED_MSG and SM_NOTIFY reach its lockd and statd). Then the host
# restarts the server while the guest holds a lock: the server's restart
# notice makes the guest reclaim it, and the other owner is still refused.
# Last, two VMs (hosts client-a and client-b, each with a callback address of
# its own) contend for one lock: a conflict refused across hosts, F_GETLK
# naming the other host's lock, and a blocking lock granted by callback
# within 3 s of the other host's unlock.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-420}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
e2e_begin "$@"
kvm_prepare

CB=127.0.0.2
PUB=$E2E_ROOT/pub
mkdir -p "$PUB"
head -c 4096 /dev/zero >"$PUB/locktest.bin"
chmod 0666 "$PUB/locktest.bin"
# Root of every guest may work there (the two VMs' too).
printf '%s\n' 'C:\pub -root='"$KVM_HOSTNAME[$CB]:client-a[127.0.0.3]:client-b[127.0.0.4]" >"$E2E_ROOT/zrwinsvr/exports"
start_capture
start_rpcbind
write_registry
start_server

# The restart, when the guest says it holds its lock: the run's control
# folder is the results folder that kvm_run gives its first run.
CTL=$E2E_TMP/vm-1-locks
(
  for _ in $(seq 1 1500); do [[ -e $CTL/locked ]] && break; sleep 0.2; done
  [[ -e $CTL/locked ]] || exit 0
  kill -TERM "$SERVER_PID"
  for _ in $(seq 1 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.2; done
  echo "--- restart $(date +%T)" >>"$E2E_TMP/server.log"
  ZRWINSVR_REGISTRY=$E2E_REGISTRY "$ZRWINSVR" >>"$E2E_TMP/server.log" 2>&1 &
  echo $! >"$E2E_TMP/server2.pid"
  for _ in $(seq 1 75); do server_answers >/dev/null 2>&1 && break; sleep 0.2; done
  touch "$CTL/restarted"
) &
RESTARTER=$!
E2E_PIDS+=("$RESTARTER")

kvm_run --timeout 300 --callback-addr "$CB" locks.sh /c/pub locktest.bin
wait "$RESTARTER" 2>/dev/null

# Two VMs at once, meeting through a shared folder.
SHARE=$E2E_TMP/two-share
mkdir -p "$SHARE"
declare -A VM_PID
for role in A B; do
  addr=127.0.0.$([[ $role == A ]] && echo 3 || echo 4)
  kvm_callback_setup "$addr"
  env "${KVM_CB_ENV[@]}" KVMC_IMG_DIR="$KVM_IMG_DIR" "$KVM_TOOLS/run-vm.sh" -q -t 240 -o "$E2E_TMP/vm-two-$role" \
    -j "$KVM_JOBS" --share "$SHARE" --hostname "client-${role,,}" "${KVM_CB_OPTS[@]}" \
    two_hosts.sh "$role" /c/pub locktest.bin 2>"$E2E_TMP/run-vm.two-$role.log" &
  VM_PID[$role]=$!
  E2E_PIDS+=("${VM_PID[$role]}")
done
for role in A B; do
  wait "${VM_PID[$role]}"
  rc=$?
  kvm_checks "$E2E_TMP/vm-two-$role/output.log" "client-${role,,}"
  expect_eq "$rc" 0 "the job of host $role"
done
expect_contains "$(cat "$E2E_TMP/vm-two-B/output.log" 2>/dev/null)" "PASS: host B's blocking F_SETLKW is granted" \
  "across two VMs the blocking lock is granted by callback"

log=$(cat "$E2E_TMP/server.log")
expect_contains "$log" "blocked lock of $CB granted, calling back" "the server called the guest back"
expect_contains "$log" "restart notice(s)" "the restarted server sent restart notices"
expect_contains "$log" "$CB reclaimed a lock" "the guest reclaimed its lock"
check_capture --allow-unanswered
unlocks=$(tshark_count "nlm && rpc.msgtyp == 0 && rpc.procedure == 4")
((unlocks < 200)) && pass "capture: $unlocks UNLOCK calls (no endless resend)" || fail "capture: $unlocks UNLOCK calls"

if [[ -s $E2E_TMP/server2.pid ]]; then
  SERVER_PID=$(cat "$E2E_TMP/server2.pid")
  kill -TERM "$SERVER_PID" 2>/dev/null
  wait_until 10 process_gone "$SERVER_PID" && pass "the restarted server stopped" || fail "the restarted server did not stop"
  SERVER_PID=
else
  fail "the server was not restarted"
  stop_server
fi
e2e_end
