#!/bin/bash
# The lock manager with a real rpcbind and two client addresses on loopback
# (127.0.0.2 and 127.0.0.3): locks, tests, unlocks and share reservations
# through NLM 4 and NLM 1, over UDP and TCP; a blocking lock answered 3 and
# granted by a GRANTED_MSG callback to a listener registered with rpcbind;
# the lock holder's writes served while the other client's are refused; a
# restart that sends SM_NOTIFY to the recorded hosts and answers 4 to locks
# that are no reclaims inside the grace period; FREE_ALL.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

CLIENT="python3 $(dirname "${BASH_SOURCE[0]}")/nlm_client.py"
A=127.0.0.2
B=127.0.0.3
FAT_ROOT=$E2E_TMP/d
mkdir -p "$FAT_ROOT/data"
printf 'D:\\data\n' >"$E2E_ROOT/zrwinsvr/exports"
head -c 4096 /dev/zero >"$FAT_ROOT/data/shared.bin"
LISTEN_LOG=$E2E_TMP/listener.log

start_rpcbind
# The stand-in for the clients' lock manager and status monitor: registered
# for NLM version 1 and NSM on UDP before the server starts, so that the
# server's callbacks reach it (the server's own NLM 3 and 4 stay).
$CLIENT listen "$LISTEN_LOG" 120 >>"$E2E_TMP/listener.out" 2>&1 &
E2E_PIDS+=("$!")
wait_until 10 grep -q listening "$LISTEN_LOG" || e2e_abort "the listener did not start"
wait_until 10 bash -c "rpcinfo -p 127.0.0.1 | grep -q '100021 *1 *udp'" || e2e_abort "listener not registered"

write_registry
printf '\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Volumes\\D]\n"Root"="%s"\n"FileSystem"="FAT"\n' "$FAT_ROOT" >>"$E2E_REGISTRY"
start_server

FH=$($CLIENT handle 127.0.0.1 /D/data shared.bin 2>&1)
expect_eq "${#FH}" 64 "a 32-byte handle of the shared file ($FH)"
nlm() { $CLIENT "$1" 127.0.0.1 "$FH" "${@:2}" 2>&1; }

# Lock, test, unlock between two clients, NLM 4 over UDP and NLM 1.
expect_eq "$(nlm lock --from $A --offset 0 --length 100 --svid 11 --oh 11@a)" 0 "A locks [0, 100) through NLM 4"
expect_eq "$(nlm lock --from $A --offset 50 --length 100 --svid 11 --oh 11@a)" 0 \
  "A extends its own lock over its own range"
expect_eq "$(nlm test --from $B --offset 120 --length 10 --svid 22 --oh 22@b)" "1 holder 1 11 11@a 0 150" \
  "B's test names A's merged range"
expect_eq "$(nlm test --from $A --offset 120 --length 10 --svid 11 --oh 11@a)" 0 "A's own test finds nothing"
expect_eq "$(nlm lock --from $B --vers 1 --offset 60 --length 10 --svid 22 --oh 22@b)" 1 "B is refused through NLM 1"
expect_eq "$(nlm test --from $B --vers 1 --offset 60 --length 10 --svid 22 --oh 22@b)" "1 holder 1 11 11@a 0 150" \
  "NLM 1 test shows the holder in 32-bit words"

# The lock holder's I/O is served; the other client's write into the range
# is refused, beside it served.
expect_eq "$($CLIENT write 127.0.0.1 "$FH" 10 mine --from $A 2>&1)" 0 "A writes inside its locked range"
expect_eq "$($CLIENT write 127.0.0.1 "$FH" 10 theirs --from $B 2>&1)" 13 "B's write into A's range is refused"
expect_eq "$($CLIENT write 127.0.0.1 "$FH" 1000 beside --from $B 2>&1)" 0 "B writes beside the range"

# A blocking lock: answered 3, then granted by callback after A's unlock.
expect_eq "$(nlm lock --from $B --offset 60 --length 10 --svid 22 --oh 22@b --block 1 --tcp)" 3 \
  "B's blocking lock over TCP is answered 3 (blocked)"
expect_eq "$(nlm unlock --from $A --offset 0 --length 0 --svid 11 --oh 11@a)" 0 "A unlocks everything"
wait_until 5 grep -q "call 100021 4 10 from" "$LISTEN_LOG"
expect_contains "$(grep 'call 100021 4 10' "$LISTEN_LOG")" "svid 22 offset 60 length 10" \
  "GRANTED_MSG reaches B's lock manager within seconds of the unlock"
expect_contains "$(grep 'call 100021 4 10' "$LISTEN_LOG")" "fhlen 32" "the callback carries the 32-byte handle"
expect_eq "$(nlm lock --from $A --offset 65 --length 1 --svid 11 --oh 11@a)" 1 "the granted lock is B's now"
expect_eq "$(nlm unlock --from $B --vers 4 --offset 60 --length 10 --svid 22 --oh 22@b)" 0 "B unlocks"

# Share reservations: deny write from both clients.
expect_eq "$(nlm share --from $A --mode 2 --access 3 --oh sa)" 0 "A shares deny-write"
expect_eq "$(nlm share --from $B --mode 2 --access 3 --oh sb)" 1 "B's deny-write share with write access is refused"
expect_eq "$(nlm share --from $B --vers 1 --mode 0 --access 1 --oh sr)" 0 "B may read beside it (NLM 1)"
expect_eq "$(nlm share --from $A --mode 9 --access 1 --oh sx)" 1 "a share mode above 3 is refused"
expect_eq "$(nlm unshare --from $A --mode 2 --access 3 --oh sa)" 0 "A unshares"
expect_eq "$(nlm share --from $B --mode 2 --access 3 --oh sb)" 0 "now B's deny-write share is granted"
expect_eq "$(nlm freeall --from $B)" ok "FREE_ALL from B"
expect_eq "$(nlm share --from $A --mode 2 --access 3 --oh sa)" 0 "B's shares went with FREE_ALL"
expect_eq "$(nlm unshare --from $A --mode 2 --access 3 --oh sa)" 0 "A unshares again"

# Locks held across a restart: both hosts are recorded in stat.dat.
expect_eq "$(nlm lock --from $A --offset 0 --length 10 --svid 11 --oh 11@a)" 0 "A locks before the restart"
stop_server
expect_eq "$SERVER_RC" 0 "exit status of the first run"
sleep 1  # the listener registers itself again after the server's UNSET
start_server
expect_eq "$(nlm lock --from $A --offset 0 --length 10 --svid 11 --oh 11@a)" 4 \
  "a lock that is no reclaim is answered 4 in the grace period"
expect_eq "$(nlm lock --from $A --offset 0 --length 10 --svid 11 --oh 11@a --reclaim 1)" 0 "the reclaim is granted"
expect_eq "$(nlm unlock --from $B --offset 0 --length 10 --svid 22 --oh 22@b)" 4 "unlock in the grace period: 4"
wait_until 12 bash -c "grep 'call 100024 1 6' '$LISTEN_LOG' | grep -q ' from '"
notices=$(grep 'call 100024 1 6' "$LISTEN_LOG")
expect_contains "$notices" "state 5" "SM_NOTIFY with the new state number 5"
expect_contains "$notices" "mon_name $(hostname)" "SM_NOTIFY names this host"
# After the grace period locks are granted again and stat.bak goes; the
# answered notices are not sent again (a resend would come 5 s later).
sleep 6
expect_eq "$(grep -c 'call 100024 1 6' "$LISTEN_LOG")" 2 "one SM_NOTIFY for each of the two hosts, answered once"
expect_eq "$(grep -c 'call 100021 4 10' "$LISTEN_LOG")" 1 "one GRANTED_MSG, answered once"
expect_eq "$(nlm lock --from $B --offset 100 --length 10 --svid 22 --oh 22@b)" 0 "after the grace period"
expect_eq "$([[ -e $E2E_ROOT/zrwinsvr/stat.bak ]] && echo present || echo gone)" gone "stat.bak deleted after the grace"
expect_eq "$(od -An -tu4 -N4 "$E2E_ROOT/zrwinsvr/stat.dat" | tr -d ' ')" 2 "stat.dat holds the counter 2"

stop_server
expect_eq "$SERVER_RC" 0 "exit status"
e2e_end
