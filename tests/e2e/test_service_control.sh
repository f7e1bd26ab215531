#!/bin/bash
# Service control of the real server: control codes over the root-only
# control socket (`zrwinsvr control N`), refused to any other user by the
# file's mode and by the peer's credentials; the snapshot, the exports
# reload, the remote-configuration refusal, interrogate; the stop by
# control 1 and by SIGTERM, each leaving rpcbind without a registration.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

export ZRWINSVR_RUNTIME_DIR=$E2E_TMP/run
mkdir -p "$E2E_ROOT/pub" "$E2E_ROOT/later"
printf 'c:\\pub -ro\n' >"$E2E_ROOT/zrwinsvr/exports"

ctl() { timeout 30 "$ZRWINSVR" control "$@" 2>&1; }

start_rpcbind
write_registry '"StatusPagePort"=dword:00000000'
start_server

# Modes: the directory and the socket are root's alone.
expect_eq "$(stat -c %a "$ZRWINSVR_RUNTIME_DIR")" 700 "runtime directory is 0700"
expect_eq "$(stat -c '%a %F' "$ZRWINSVR_RUNTIME_DIR/control")" "600 socket" "control socket is a socket of mode 0600"

expect_eq "$(ctl 4)" "VIVUVIViziri: running" "interrogate reports running"
expect_eq "$(ctl 128)" "VIVUVIViziri: running" "control 128"
expect_eq "$(ctl 128)" "VIVUVIViziri: running" "control 128 twice"

# 130: the snapshot, 34 lines with no lock held; line 26 is the refresh period.
ctl 130 >/dev/null
snap=$E2E_ROOT/zrwinsvr/snapdata.txt
expect_eq "$(wc -l <"$snap")" 34 "snapshot has 34 lines"
expect_eq "$(sed -n 27p "$snap")" "$(printf 'timeout\t2')" "snapshot line 26 is the refresh period"
expect_eq "$(tail -n 1 "$snap")" "$(printf 'test      \t0')" "snapshot's last line"

# 131, then 128: message 25 and no dialog; after 132 the dialog again.
ctl 131 >/dev/null
ctl 128 >/dev/null
wait_until 5 grep -q 'Remote Configuration in Progress.' "$E2E_TMP/server.log"
expect_contains "$(cat "$E2E_TMP/server.log")" "Remote Configuration in Progress." "131 then 128 shows message 25"
expect_eq "$(grep -c 'Remote Configuration in Progress.' "$E2E_TMP/server.log")" 1 "one message 25"
ctl 132 >/dev/null
ctl 128 >/dev/null
expect_eq "$(grep -c 'Remote Configuration in Progress.' "$E2E_TMP/server.log")" 1 "after 132, 128 shows no message 25"

# 133: the exports file again.
printf 'c:\\pub -ro\nc:\\later\n' >"$E2E_ROOT/zrwinsvr/exports"
ctl 133 >/dev/null
expect_contains "$(timeout 15 showmount -e 127.0.0.1 2>&1)" "later" "control 133 reloads the exports"
for code in 6 129 201 202 203; do
  expect_eq "$(ctl $code)" "VIVUVIViziri: running" "control $code answers"
done

# Bad codes are refused by the client before anything is sent.
out=$(ctl abc); rc=$?
expect_eq "$rc" 2 "a code that is not a number is refused"
expect_contains "$out" "is not a number" "and told"
out=$(ctl -5); expect_contains "$out" "is not a number" "a negative code is refused"

# Another user cannot reach the socket (mode), and even through an open
# mode the peer's credentials refuse it.
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$ZRWINSVR" control 4 2>&1); rc=$?
expect_eq "$rc" 1 "nobody cannot send a control"
expect_contains "$out" "Permission denied" "the socket's mode keeps nobody out"
chmod 0755 "$E2E_TMP" "$ZRWINSVR_RUNTIME_DIR"; chmod 0666 "$ZRWINSVR_RUNTIME_DIR/control"
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$ZRWINSVR" control 1 2>&1); rc=$?
expect_eq "$rc" 1 "nobody's control 1 through an open socket fails"
expect_contains "$out" "refused" "the peer's credentials refuse it"
expect_eq "$(ctl 4)" "VIVUVIViziri: running" "and the server still runs"
expect_contains "$(cat "$E2E_TMP/server.log")" "control refused to uid 65534" "the refusal is logged"
chmod 0700 "$E2E_TMP" "$ZRWINSVR_RUNTIME_DIR"; chmod 0600 "$ZRWINSVR_RUNTIME_DIR/control"

# A client that connects and sends nothing does not hold the dispatcher.
timeout 10 python3 -c "
import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); time.sleep(3)
" "$ZRWINSVR_RUNTIME_DIR/control" &
silent=$!
sleep 0.3
expect_eq "$(ctl 4)" "VIVUVIViziri: running" "a silent client does not block the next control"
wait "$silent" 2>/dev/null

# Control 1 stops the server: it answers stopped, exits 0, leaves rpcbind
# empty and removes its socket.
expect_eq "$(ctl 1)" "VIVUVIViziri: stopped" "control 1 answers stopped"
wait_until 10 process_gone "$SERVER_PID" || fail "server still runs after control 1"
wait "$SERVER_PID"; rc=$?
SERVER_PID=
expect_eq "$rc" 0 "exit status after control 1"
expect_eq "$(registered_rows)" "" "no registration left after control 1"
[[ ! -e $ZRWINSVR_RUNTIME_DIR/control ]] && pass "control socket removed" || fail "control socket left behind"
out=$(ctl 4); rc=$?
expect_eq "$rc" 1 "no server: control fails"
expect_contains "$out" "cannot reach the service" "and says why"

# SIGTERM is control 1.
start_server
stop_server
expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"
expect_eq "$(registered_rows)" "" "no registration left after SIGTERM"
expect_eq "$(grep -c 'zrwinsvr: stopped' "$E2E_TMP/server.log")" 2 "both stops ran the stop sequence"

e2e_end
