#!/bin/bash
# The server as systemd runs it (Type=notify, ExecReload by SIGHUP, syslog
# tag zrwinsvr): READY=1 comes on NOTIFY_SOCKET once every program is
# registered with rpcbind, STOPPING=1 at the stop; SIGHUP leaves the server
# serving; with no event file the warnings reach /dev/log tagged zrwinsvr.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# A /dev of this test's own, so that its /dev/log is a socket the test reads:
# a tmpfs that gets the devices a shell and the server use, each bound from
# the real /dev, and is then moved over /dev. Nothing of the real /dev is
# ever mounted below the scratch tree, which the end of the test deletes.
NEWDEV=$E2E_TMP/newdev
mkdir -p "$NEWDEV" && mount -t tmpfs -o mode=0755 tmpfs "$NEWDEV" || e2e_abort "cannot make a private /dev"
for n in null zero full random urandom tty; do
  touch "$NEWDEV/$n" && mount --bind "/dev/$n" "$NEWDEV/$n" || e2e_abort "cannot bind /dev/$n"
done
ln -s /proc/self/fd "$NEWDEV/fd"
mkdir -p "$NEWDEV/shm"
mount --move "$NEWDEV" /dev || e2e_abort "cannot move the private /dev into place"
[[ -z $(ls -A "$NEWDEV") ]] || e2e_abort "the private /dev is still below the scratch tree"

SOCKETS=$E2E_TMP/sockets.txt
python3 "$HERE/systemd_sockets.py" "$E2E_TMP/notify" /dev/log "$SOCKETS" 120 &
E2E_PIDS+=($!)
wait_until 10 grep -q listening "$SOCKETS" || e2e_abort "the sockets' reader did not start"

mkdir -p "$E2E_ROOT/pub"
printf 'c:\\pub -rw\n' >"$E2E_ROOT/zrwinsvr/exports"
start_rpcbind
# No event file: the events go to syslog.
write_registry '"StatusPagePort"=dword:00000000'
sed -i '/SYSTEM\\EventLog/,/^"File"/d' "$E2E_REGISTRY"
export NOTIFY_SOCKET=$E2E_TMP/notify
start_server
unset NOTIFY_SOCKET

wait_until 10 grep -q '^notify READY=1' "$SOCKETS" && pass "READY=1 sent" || fail "no READY=1: $(cat "$SOCKETS")"
expect_contains "$(grep '^notify READY=1' "$SOCKETS")" "STATUS=serving on UDP and TCP port 2049" "with a status line"
expect_eq "$(grep -c '^notify READY=1' "$SOCKETS")" 1 "READY=1 once"
# Readiness follows the registration: everything registered is listed by
# the time systemd was told (start_server waited for NFS alone).
rows=$(registered_rows)
for prog in 100003 100005 100021 100024 150001; do
  expect_contains "$rows" "$prog " "program $prog registered"
done

# SIGHUP, as systemctl reload sends it: the server keeps serving.
kill -HUP "$SERVER_PID"
sleep 0.5
kill -0 "$SERVER_PID" 2>/dev/null && pass "SIGHUP leaves the server running" || fail "SIGHUP ended the server"
timeout 5 rpcinfo -a "$E2E_UADDR" -T udp 100003 3 >/dev/null && pass "and answering" || fail "no answer after SIGHUP"

# An export with an option no server knows: its warning goes to syslog.
printf 'c:\\pub -rw,bogusopt\n' >"$E2E_ROOT/zrwinsvr/exports"
timeout 30 "$ZRWINSVR" control 133 >/dev/null 2>&1
wait_until 10 grep -q 'bogusopt' "$SOCKETS" || fail "no syslog line for the bad option"
line=$(grep '^syslog .*bogusopt' "$SOCKETS" | head -1)
[[ $line =~ ^syslog\ \<[0-9]+\>.*\ zrwinsvr\[$SERVER_PID\]:\ VIVUVIViziri\ event\ 100:\  ]] &&
  pass "syslog tag zrwinsvr with the pid, the source and the event id" || fail "syslog line [$line]"
# Facility daemon (3), warning (4): 3*8+4.
expect_contains "$line" "<28>" "facility daemon, priority warning"

stop_server
expect_eq "$SERVER_RC" 0 "exit status"
wait_until 5 grep -q '^notify STOPPING=1' "$SOCKETS" && pass "STOPPING=1 at the stop" || fail "no STOPPING=1"

e2e_end
