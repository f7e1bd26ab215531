#!/bin/bash
# The server on IPv6: NFS, MOUNT, NLM, NSM and PCNFSD answer on ::1 over
# udp6 and tcp6 beside IPv4, registered with rpcbind under udp6 and tcp6
# (and taken back at the stop); showmount and libnfs reach the exports at
# ::1; MNT, GETATTR and READ work over both IPv6 transports; a host rule
# written with an IPv6 address admits that address and not 127.0.0.1 (and
# an IPv4 one the reverse); an unreadable IPv6 address drops its item with
# the file and line; --check-config and the mount log show IPv6 clients
# readably; NLM over udp6 and tcp6 grants a blocked lock by a GRANTED_MSG
# callback to the IPv6 client's lock manager (its port asked of rpcbind for
# udp6), stat.dat records IPv6 hosts, and after a restart SM_NOTIFY reaches
# them; a retransmitted REMOVE over udp6 is answered from the reply cache,
# while the same xid from 127.0.0.1 is a call of its own. With the IPv6 port
# taken the server says so once and serves IPv4 alone.
# Exits 77 (skipped) on a machine whose kernel has no IPv6.
if [[ -z ${ZR_E2E_INNER:-} ]] &&
  { [[ ! -e /proc/net/if_inet6 ]] || [[ $(cat /proc/sys/net/ipv6/conf/default/disable_ipv6 2>/dev/null) == 1 ]]; }; then
  echo "skip: this machine has no IPv6 (no /proc/net/if_inet6, or IPv6 disabled): nothing to test on ::1"
  exit 77
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"
ip -6 addr show dev lo | grep -q 'inet6 ::1/128' || e2e_abort "lo has no ::1 in the test's namespace"

RPC6=$(dirname "${BASH_SOURCE[0]}")/rpc6.py
mkdir -p "$E2E_ROOT/six" "$E2E_ROOT/four" "$E2E_ROOT/pub"
echo "hello over six" >"$E2E_ROOT/six/file.txt"
chown -R 1000:1000 "$E2E_ROOT/six" "$E2E_ROOT/four" "$E2E_ROOT/pub"
# libnfs's machine name is libnfs, rpc6.py's e2e.
cat >"$E2E_ROOT/zrwinsvr/exports" <<'EOF'
C:\six -access=libnfs[::1]:e2e[0:0:0:0:0:0:0:1]
C:\four -access=libnfs[127.0.0.1]:e2e[127.0.0.1]
C:\pub -rw=e2e[::1]:e2e[127.0.0.1],root=e2e[::1]
C:\bad -access=e2e[::1::2]
C:\locks
EOF
mkdir -p "$E2E_ROOT/bad"

# Two IPv6 clients of the lock manager, and a stand-in for their lock
# managers and status monitors (registered before the server starts).
A6=fd00::a
B6=fd00::b
ip -6 addr add $A6/128 dev lo nodad && ip -6 addr add $B6/128 dev lo nodad || e2e_abort "cannot add $A6 and $B6"
CLIENT="python3 $(dirname "${BASH_SOURCE[0]}")/nlm_client.py"
LISTEN_LOG=$E2E_TMP/listener.log
mkdir -p "$E2E_ROOT/locks"
head -c 4096 /dev/zero >"$E2E_ROOT/locks/shared.bin"

start_capture
start_rpcbind
$CLIENT listen "$LISTEN_LOG" 200 >>"$E2E_TMP/listener.out" 2>&1 &
E2E_PIDS+=("$!")
wait_until 10 grep -q listening "$LISTEN_LOG" || e2e_abort "the listener did not start"
wait_until 10 bash -c "rpcinfo -s 127.0.0.1 | grep -Eq '^ +100021 +1 .*udp6'" || e2e_abort "the listener is not registered"
write_registry
start_server '/l:c:\zrwinsvr\mount.log'

echo "== registration"
out=$(rpc -s 127.0.0.1)
for p in 100003 100005 100021 100024; do
  expect_eq "$(awk -v p=$p '$1 == p { print $3 }' <<<"$out" | tr ',' '\n' | sort | paste -sd,)" "tcp,tcp6,udp,udp6" \
    "rpcinfo -s: program $p under udp, tcp, udp6 and tcp6"
done
expect_eq "$(awk '$1 == 150001 { print $3 }' <<<"$out" | tr ',' '\n' | sort | paste -sd,)" "udp,udp6" \
  "rpcinfo -s: PCNFSD under udp and udp6 only"
# NLM 1 and NSM 1 over UDP (and udp6) belong to the stand-in, registered
# first.
expect_eq "$(registered_rows | grep -c ' 2049$')" 16 "rpcinfo -p: the IPv4 rows as before, but the stand-in's two"

echo "== NULL over udp6 and tcp6"
# Through rpcbind's udp6 and tcp6 entries, and by the universal address
# ::1.8.1 (the server's port itself: NLM 1 and NSM over UDP are the
# stand-in's in rpcbind).
for t in udp6 tcp6; do
  for pv in "100003 2" "100003 3" "100005 1" "100005 3" "100021 4"; do
    set -- $pv
    expect_contains "$(rpc -T $t ::1 $1 $2)" "ready and waiting" "rpcinfo -T $t ::1 $1 $2"
  done
  for pv in "100003 3" "100005 3" "100021 1" "100021 4" "100024 1"; do
    set -- $pv
    expect_contains "$(rpc -a ::1.8.1 -T $t $1 $2)" "ready and waiting" "rpcinfo -a ::1.8.1 -T $t $1 $2"
  done
done
expect_contains "$(rpc -T udp6 ::1 150001 2)" "ready and waiting" "rpcinfo -T udp6 ::1 150001 2"
expect_contains "$(rpc -a "$E2E_UADDR" -T udp 100003 3)" "ready and waiting" "IPv4 still answers"

echo "== showmount and libnfs"
out=$(timeout 15 showmount -e ::1 2>&1)
expect_contains "$out" "/C/six" "showmount -e ::1 lists the exports"
ls6() { timeout 30 nfs-ls "nfs://$1$2?uid=1000&gid=1000" 2>&1; }
expect_contains "$(ls6 ::1 /C/six)" "file.txt" "libnfs over ::1: the ::1 export lists"
expect_contains "$(ls6 127.0.0.1 /C/six)" "MNT3ERR_ACCES" "libnfs over 127.0.0.1: the ::1 export refuses"
expect_contains "$(ls6 127.0.0.1 /C/four)" "" "libnfs over 127.0.0.1: the 127.0.0.1 export mounts"
expect_not_contains "$(ls6 127.0.0.1 /C/four)" "Failed" "libnfs over 127.0.0.1: no failure on the 127.0.0.1 export"
expect_contains "$(ls6 ::1 /C/four)" "MNT3ERR_ACCES" "libnfs over ::1: the 127.0.0.1 export refuses"
expect_eq "$(timeout 30 nfs-cat "nfs://::1/C/six/file.txt?uid=1000&gid=1000" 2>&1)" "hello over six" \
  "libnfs over ::1: READ of the file"

echo "== MNT, LOOKUP, GETATTR and READ over udp6 and tcp6"
for proto in udp tcp; do
  m=$(python3 "$RPC6" mnt ::1 $proto /C/six)
  expect_contains "$m" "status 0 " "MNT over ${proto}6"
  dir=${m##* }
  expect_contains "$(python3 "$RPC6" getattr ::1 $proto "$dir")" "status 0 type 2 " "GETATTR of the directory over ${proto}6"
  m=$(python3 "$RPC6" lookup ::1 $proto "$dir" file.txt)
  expect_contains "$m" "status 0 " "LOOKUP over ${proto}6"
  fh=${m##* }
  expect_eq "$(python3 "$RPC6" getattr ::1 $proto "$fh")" "status 0 type 1 size 15" "GETATTR of the file over ${proto}6"
  expect_eq "$(python3 "$RPC6" read ::1 $proto "$fh" 100)" "status 0 data hello over six" "READ over ${proto}6"
  expect_eq "$(python3 "$RPC6" mnt 127.0.0.1 $proto /C/six)" "status 13" "MNT of the ::1 export over $proto from 127.0.0.1"
  expect_eq "$(python3 "$RPC6" mnt ::1 $proto /C/four)" "status 13" "MNT of the 127.0.0.1 export over ${proto}6"
done

echo "== the reply cache over udp6"
m=$(python3 "$RPC6" mnt ::1 udp /C/pub)
pub=${m##* }
for n in 1 2; do echo x >"$E2E_ROOT/pub/gone$n"; chown 1000:1000 "$E2E_ROOT/pub/gone$n"; done
expect_eq "$(python3 "$RPC6" remove ::1 udp "$pub" gone1 --xid 0x6600001)" "status 0" "REMOVE over udp6"
expect_eq "$(python3 "$RPC6" remove ::1 udp "$pub" gone1 --xid 0x6600001)" "status 0" \
  "the same REMOVE again over udp6: answered from the cache"
expect_eq "$([[ -e $E2E_ROOT/pub/gone1 ]] && echo there || echo gone)" gone "the file is removed"
# The same xid from another address is another client's call.
expect_eq "$(python3 "$RPC6" remove 127.0.0.1 udp "$pub" gone1 --xid 0x6600001)" "status 2" \
  "the same xid from 127.0.0.1: served (NOENT), not answered with ::1's reply"

echo "== the mount log, --check-config and the dropped item"
log=$(cat "$E2E_ROOT/zrwinsvr/mount.log")
expect_contains "$log" 'Mount "/C/six" from "e2e" (::1) success.' "mount log: an IPv6 client as ::1"
expect_contains "$log" 'Mount "/C/six" from "e2e" (127.0.0.1) access denied.' "mount log: IPv4 as before"
expect_contains "$(cat "$E2E_TMP/events.log")" "line 4: the host 'e2e[::1::2]' has no usable address and is ignored" \
  "an unreadable IPv6 address drops its item, naming file and line"
out=$(ZRWINSVR_REGISTRY=$E2E_REGISTRY timeout 30 "$ZRWINSVR" --check-config 2>&1)
expect_contains "$out" "libnfs[::1]" "--check-config prints an IPv6 host"
expect_contains "$out" "e2e[::1]" "--check-config prints the written address in its short form"

echo "== NLM over udp6: a blocked lock granted by a callback to the IPv6 client"
FH=$($CLIENT handle ::1 /C/locks shared.bin 2>&1)
expect_eq "${#FH}" 64 "a handle of the shared file over udp6"
nlm() { $CLIENT "$1" ::1 "$FH" "${@:2}" 2>&1; }
expect_eq "$(nlm lock --from $A6 --offset 0 --length 100 --svid 11 --oh 11@a)" 0 "A ($A6) locks [0, 100)"
expect_eq "$(nlm lock --from $B6 --offset 10 --length 10 --svid 22 --oh 22@b --block 1)" 3 \
  "B ($B6) waits for its blocking lock"
expect_eq "$(nlm lock --from $B6 --offset 10 --length 10 --svid 22 --oh 22@b --block 1 --tcp)" 3 \
  "and again over tcp6: still waiting"
expect_eq "$(nlm unlock --from $A6 --offset 0 --length 0 --svid 11 --oh 11@a)" 0 "A unlocks"
wait_until 15 grep -q "call 100021 4 10 .* to $B6 " "$LISTEN_LOG"
expect_contains "$(grep 'call 100021 4 10' "$LISTEN_LOG")" "to $B6 " "GRANTED_MSG reaches B's lock manager at $B6"
expect_eq "$(nlm lock --from $A6 --offset 15 --length 1 --svid 11 --oh 11@a)" 1 "the granted lock is B's"
# Both hosts are recorded in stat.dat as IPv6 records (FFFFFFFF and 16 bytes).
dat=$(od -An -tx1 -v "$E2E_ROOT/zrwinsvr/stat.dat" | tr -d ' \n')
expect_contains "$dat" "fffffffffd00000000000000000000000000000a" "stat.dat records A's IPv6 address"
expect_contains "$dat" "fffffffffd00000000000000000000000000000b" "stat.dat records B's IPv6 address"

stop_server
expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"
expect_eq "$(rpc -s 127.0.0.1 | awk '$1 == 100003 || $1 == 150001' | wc -l)" 0 \
  "after the stop no registration is left, udp6 and tcp6 included"
check_capture

echo "== SM_NOTIFY to the IPv6 hosts after a restart"
sleep 1  # the listener registers itself again after the server's UNSET
start_server
wait_until 15 bash -c "grep 'call 100024 1 6' '$LISTEN_LOG' | grep -q 'to $A6 ' && grep 'call 100024 1 6' '$LISTEN_LOG' | grep -q 'to $B6 '"
notices=$(grep 'call 100024 1 6' "$LISTEN_LOG")
expect_contains "$notices" "to $A6 mon_name $(hostname) state 5" "SM_NOTIFY reaches A at $A6"
expect_contains "$notices" "to $B6 mon_name $(hostname) state 5" "SM_NOTIFY reaches B at $B6"
stop_server
expect_eq "$SERVER_RC" 0 "exit status of the second run"

echo "== IPv6 port taken: IPv4 alone"
python3 -c '
import socket, time
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(("::", 2049))
time.sleep(60)' &
E2E_PIDS+=("$!")
wait_until 5 sh -c 'ss -Hlun6 | grep -q ":2049 "' || e2e_abort "cannot hold [::]:2049"
start_server
expect_contains "$(cat "$E2E_TMP/server.log")" "cannot serve IPv6 on port 2049: Address already in use; serving IPv4 only" \
  "a taken IPv6 port is told once, and the server goes on with IPv4"
expect_eq "$(rpc -s 127.0.0.1 | awk '$1 == 100003 { print $3 }' | tr ',' '\n' | sort | paste -sd,)" "tcp,udp" \
  "then NFS is registered under udp and tcp only"
expect_contains "$(rpc -a "$E2E_UADDR" -T tcp 100003 3)" "ready and waiting" "and IPv4 serves"
stop_server
expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"
e2e_end
