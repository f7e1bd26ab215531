#!/bin/bash
# One server per machine, and rpcbind spoken properly. A second run of the
# binary, whatever its arguments, leaves the running server untouched: its
# rpcbind rows, its control socket and its pid file's lock stay, and a
# second server exits 1 saying which one runs. Registrations go through
# rpcbind's protocol with every answer read: a row another program holds is
# told and left to it at the stop; without rpcbind the server warns and
# serves by port.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

export ZRWINSVR_RUNTIME_DIR=$E2E_TMP/run
mkdir -p "$E2E_ROOT/pub"
printf 'c:\\pub\n' >"$E2E_ROOT/zrwinsvr/exports"

# pmap_set PROGRAM VERSION PROTOCOL PORT: a version 2 PMAPPROC_SET from a
# privileged port, as another daemon registers.
pmap_set() {
  timeout 10 python3 - "$@" <<'PY'
import socket, struct, sys
prog, vers, prot, port = map(int, sys.argv[1:])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 700))
s.settimeout(5)
s.sendto(struct.pack(">14I", 77, 0, 2, 100000, 2, 1, 0, 0, 0, 0, prog, vers, prot, port), ("127.0.0.1", 111))
reply = s.recv(64)
sys.exit(0 if struct.unpack(">I", reply[24:28])[0] == 1 else 1)
PY
}

start_rpcbind
pmap_set 150001 1 17 9999 || fail "the other daemon's registration"
start_server
log=$(cat "$E2E_TMP/server.log")
expect_contains "$log" "rpcbind: program 150001 version 1 udp not registered: rpcbind refused it" \
  "a row another program holds is told"
rows_before=$(registered_rows)
expect_eq "$(wc -l <<<"$rows_before")" 18 "17 rows of the server and the other daemon's"
expect_contains "$rows_before" "150001 1 udp 9999" "the other daemon's row stands"
# Version 4: the netids, and this process as the owner.
v4=$(rpc 127.0.0.1)
expect_contains "$v4" "$(printf '100003    3    tcp       0.0.0.0.8.1            nfs        superuser')" \
  "NFS 3 registered under the netid tcp by root"
expect_eq "$(cat "$ZRWINSVR_RUNTIME_DIR/zrwinsvr.pid")" "$SERVER_PID" "the pid file names the server"

# Second runs: none of them touches the first.
declare -a CASES=(
  "--version|0|zrwinsvr 0.1.0"
  "--help|0|--check-config"
  "status|0|VIVUVIViziri: running (pid $SERVER_PID)"
  "/x|2|Usage:"
  "--bogus|2|unknown option '--bogus'"
  "-t 100|2|Transfer size must be between 512 and 8192"
  "stray|2|unexpected argument 'stray'"
  "control 999|2|control code 999 is not one of the server's"
  "|1|another zrwinsvr already runs (pid $SERVER_PID)"
  "/t:4096|1|another zrwinsvr already runs"
)
for c in "${CASES[@]}"; do
  IFS='|' read -r args want_rc want <<<"$c"
  # shellcheck disable=SC2086
  out=$(ZRWINSVR_REGISTRY=$E2E_REGISTRY timeout 20 "$ZRWINSVR" $args 2>&1)
  rc=$?
  expect_eq "$rc" "$want_rc" "'$args': exit status $want_rc"
  expect_contains "$out" "$want" "'$args': says so"
done
expect_eq "$(registered_rows)" "$rows_before" "after the second runs every row is still registered"
[[ -S $ZRWINSVR_RUNTIME_DIR/control ]] && pass "the control socket stays" || fail "control socket gone"
expect_eq "$(timeout 20 "$ZRWINSVR" control 4 2>&1)" "VIVUVIViziri: running" "the first server still answers controls"
server_answers && pass "the first server still answers NFS" || fail "the first server no longer answers"
expect_contains "$(timeout 15 showmount -e 127.0.0.1 2>&1)" "/c/pub" "and MOUNT through rpcbind"

# The stop takes back its own rows only.
stop_server
expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"
expect_eq "$(registered_rows)" "150001 1 udp 9999" "only the other daemon's row is left"
out=$(timeout 20 "$ZRWINSVR" status 2>&1)
rc=$?
expect_eq "$rc" 3 "status without a server: exit 3"
expect_contains "$out" "not running" "and says so"

# Without rpcbind: a warning, and the server serves by port.
stop_pid "$RPCBIND_PID" TERM 10
ZRWINSVR_REGISTRY=$E2E_REGISTRY "$ZRWINSVR" >>"$E2E_TMP/server.log" 2>&1 &
SERVER_PID=$!
E2E_PIDS+=("$SERVER_PID")
wait_until 15 timeout 5 rpcinfo -a "$E2E_UADDR" -T tcp 100003 3 || fail "no answer by port without rpcbind"
wait_until 5 grep -q 'clients must be given port 2049' "$E2E_TMP/server.log"
expect_contains "$(cat "$E2E_TMP/server.log")" "rpcbind: rpcbind cannot be reached" "rpcbind's absence is told"
expect_contains "$(timeout 5 rpcinfo -a "$E2E_UADDR" -T udp 100005 3 2>&1)" "ready and waiting" "MOUNT answers by port"
stop_server
expect_eq "$SERVER_RC" 0 "and it stops cleanly"
e2e_end
