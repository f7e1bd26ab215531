#!/bin/bash
# Failover of the service between two nodes on shared storage, under the
# Linux kernel client. Network namespaces ha-a and ha-b are the nodes, on
# one bridge, each with its own /run, rpcbind and keepalived (VRRP owning
# the floating address 10.99.0.100, the notify script of packaging/
# starting and stopping the server); both serve the same drive directory,
# which stands for the shared storage. Two guests, client-a and client-b,
# each in a namespace of its own on the bridge, mount the floating address
# (hard, NFS 3 over TCP, with locks). client-a holds an fcntl lock and
# writes 64 MiB in 1 MiB steps while client-b waits for that lock; the
# active node's server and keepalived are killed (SIGKILL) and the node is
# cut from the bridge (fenced). Asserted: the address moves and the other
# node answers NFS NULL there within 15 s of the kill (the time is shown);
# the file on the storage is what the writer wrote, step by step; the new
# node sent its restart notices under the floating address and client-a
# reclaimed its lock within the grace period; client-b is granted the lock
# only after client-a lets it go; a READ through a handle opened before the
# failover works after it. Then the same back to the first node.
export ZR_E2E_TIMEOUT=${ZR_E2E_TIMEOUT:-540}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/kvm_lib.sh"
e2e_begin "$@"
kvm_prepare
command -v keepalived >/dev/null || e2e_abort "keepalived is not installed (scripts/install-deps.sh installs it)"

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
NOTIFY=$REPO/packaging/keepalived/zrwinsvr-notify
VIP=10.99.0.100
GRACE=4
declare -A ADDR=([a]=10.99.0.1 [b]=10.99.0.2 [c1]=10.99.0.10 [c2]=10.99.0.11)
declare -A PEER=([a]=b [b]=a)
declare -A NODE_NS_PID=()

# The bridge and its four namespaces (names begin with the branch's "ha").
ip link add habr0 type bridge && ip link set habr0 up || e2e_abort "cannot make the bridge"
for n in a b c1 c2; do
  { ip netns add "ha-$n" &&
    ip link add "ha-$n-h" type veth peer name eth0 netns "ha-$n" &&
    ip link set "ha-$n-h" master habr0 up &&
    ip -n "ha-$n" link set lo up &&
    ip -n "ha-$n" addr add "${ADDR[$n]}/24" dev eth0 &&
    ip -n "ha-$n" link set eth0 up; } || e2e_abort "cannot make namespace ha-$n"
done

# The shared storage: drive C and its installation directory, one registry.
PUB=$E2E_ROOT/pub
mkdir -p "$PUB"
head -c 4096 /dev/zero >"$PUB/lock.bin"
head -c $((1 << 20)) /dev/urandom >"$PUB/old.bin"
chmod 0666 "$PUB"/*.bin
chmod 0777 "$PUB"
printf '%s\n' 'C:\pub -root=client-a['"${ADDR[c1]}"']:client-b['"${ADDR[c2]}"']' >"$E2E_ROOT/zrwinsvr/exports"
write_registry '"ServiceHostName"="'"$VIP"'"'
SHARE=$E2E_TMP/share
mkdir -p "$SHARE"
sha256sum "$PUB/old.bin" | cut -d' ' -f1 >"$SHARE/old.sha"

# What the notify script runs on a node: start the server with its output
# stamped (a log per start), or stop it cleanly with control code 1.
NODE_SH=$E2E_TMP/node.sh
cat >"$NODE_SH" <<EOF
#!/bin/bash
dir=$E2E_TMP/\$2
case \$1 in
  start)
    n=\$(ls "\$dir"/server-*.log 2>/dev/null | wc -l)
    log=\$dir/server-\$((n + 1)).log
    echo "\$log" >"\$dir/server.cur"
    rm -f "\$dir/out"; mkfifo "\$dir/out"
    (while IFS= read -r l; do echo "\$EPOCHREALTIME \$l"; done <"\$dir/out" >>"\$log") &
    ZRWINSVR_REGISTRY=$E2E_REGISTRY ZRWINSVR_RUNTIME_DIR=\$dir/run setsid "$ZRWINSVR" >"\$dir/out" 2>&1 </dev/null &
    echo \$! >"\$dir/server.pid"
    ;;
  stop)
    [[ -s \$dir/server.pid ]] && kill -0 "\$(cat "\$dir/server.pid")" 2>/dev/null || exit 0
    ZRWINSVR_RUNTIME_DIR=\$dir/run timeout 10 "$ZRWINSVR" control 1
    ;;
esac
EOF
chmod +x "$NODE_SH"

in_node() {
  local n=$1
  shift
  nsenter -t "${NODE_NS_PID[$n]}" -n -m -- "$@"
}

# node_boot N: the node's own /run (rpcbind's socket, keepalived's files)
# and its rpcbind, whose namespaces the node's other processes enter.
node_boot() {
  local n=$1
  mkdir -p "$E2E_TMP/$n"
  ip netns exec "ha-$n" unshare --mount --propagation private bash -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind && exec rpcbind -f -w' >>"$E2E_TMP/$n/rpcbind.log" 2>&1 &
  NODE_NS_PID[$n]=$!
  E2E_PIDS+=("$!")
  wait_until 10 in_node "$n" rpcinfo -p 127.0.0.1 || e2e_abort "rpcbind of node $n does not answer"
}

# keepalived_up N: VRRP for the floating address, as packaging/'s example
# has it but with unicast to the peer.
keepalived_up() {
  local n=$1 conf=$E2E_TMP/$1/keepalived.conf
  cat >"$conf" <<EOF
global_defs {
    script_user root
}
vrrp_instance zrwinsvr {
    state BACKUP
    nopreempt
    interface eth0
    virtual_router_id 49
    priority 100
    advert_int 1
    unicast_src_ip ${ADDR[$n]}
    unicast_peer {
        ${ADDR[${PEER[$n]}]}
    }
    virtual_ipaddress {
        $VIP/24 dev eth0
    }
    notify "$NOTIFY"
}
EOF
  echo "--- keepalived start $(date +%T.%N)" >>"$E2E_TMP/$n/keepalived.log"
  in_node "$n" env ZRWINSVR_HA_START="$NODE_SH start $n" ZRWINSVR_HA_STOP="$NODE_SH stop $n" \
    keepalived -n -l -D -P -f "$conf" -p "$E2E_TMP/$n/keepalived.pid" -r "$E2E_TMP/$n/vrrp.pid" \
    >>"$E2E_TMP/$n/keepalived.log" 2>&1 &
  E2E_PIDS+=("$!")
}

has_vip() { ip -n "ha-$1" -4 addr show dev eth0 | grep -q " $VIP/"; }
# NFS NULL over TCP to the floating address, from client-a's namespace.
vip_answers() { ip netns exec ha-c1 timeout 2 rpcinfo -a "$VIP.8.1" -T tcp 100003 3 >/dev/null 2>&1; }
node_is_backup() { [[ $(grep -c "Entering BACKUP STATE" "$E2E_TMP/$1/keepalived.log") -ge $2 ]]; }

now() { echo "$EPOCHREALTIME"; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# Node a serves first; b waits as backup.
node_boot a
node_boot b
keepalived_up a
wait_until 20 has_vip a || e2e_abort "node a never took the floating address"
wait_until 20 vip_answers || e2e_abort "the server of node a does not answer at $VIP"
pass "node a holds $VIP and serves it"
keepalived_up b
wait_until 20 node_is_backup b 1 || fail "node b did not enter the backup state"

# The clients (qemu connects from their namespaces; the server's callbacks
# reach the guests' rpcbind, lockd and statd at their namespace's address).
declare -A VM_PID
for role in A B; do
  n=$([[ $role == A ]] && echo c1 || echo c2)
  fwd=()
  for proto in tcp udp; do
    for port in 111 4045 4046; do fwd+=(--hostfwd "$proto:${ADDR[$n]}:$port-:$port"); done
  done
  KVMC_IMG_DIR=$KVM_IMG_DIR "$KVM_TOOLS/run-vm.sh" -q -n "ha-$n" -t 460 -o "$E2E_TMP/vm-$role" -j "$KVM_JOBS" \
    --share "$SHARE" --hostname "client-${role,,}" "${fwd[@]}" failover.sh "$role" "$VIP" /c/pub 2 \
    2>"$E2E_TMP/run-vm.$role.log" &
  VM_PID[$role]=$!
  E2E_PIDS+=("$!")
done
wait_until 240 test -e "$SHARE/b-waiting" || fail "client-b never came to wait for the lock"

# fail_over FROM TO ROUND: while client-a writes, kill FROM's server and
# keepalived, fence FROM, and see TO take over.
fail_over() {
  local from=$1 to=$2 rnd=$3 t0 t_vip t_ans log start reclaim
  touch "$SHARE/round-$rnd-start"
  wait_until 120 awk '$1 >= 12 { ok = 1 } END { exit !ok }' "$SHARE/a-$rnd-progress" ||
    { fail "round $rnd: client-a's writer did not get going"; return; }
  echo "== round $rnd: killing node $from at step $(cat "$SHARE/a-$rnd-progress") of 64"
  t0=$(now)
  kill -KILL "$(cat "$E2E_TMP/$from/server.pid")" "$(cat "$E2E_TMP/$from/keepalived.pid")" \
    "$(cat "$E2E_TMP/$from/vrrp.pid")" 2>/dev/null
  # The fence: the node is cut off (its dying server's connections closed
  # first, as a node's kernel closes them when the server dies).
  sleep 0.3
  ip link set "ha-$from-h" down
  wait_until 30 has_vip "$to" && t_vip=$(now) || { fail "round $rnd: $VIP did not move to node $to"; return; }
  if wait_until 30 vip_answers; then
    t_ans=$(now)
    echo "round $rnd: address on node $to after $(secs "$t0" "$t_vip") s, first NFS NULL answered after $(secs "$t0" "$t_ans") s"
    awk -v s="$(secs "$t0" "$t_ans")" 'BEGIN { exit !(s <= 15) }' &&
      pass "round $rnd: node $to answers at $VIP $(secs "$t0" "$t_ans") s after the kill (address moved after $(secs "$t0" "$t_vip") s)" ||
      fail "round $rnd: node $to answered only $(secs "$t0" "$t_ans") s after the kill"
    echo "$rnd $from $to $(secs "$t0" "$t_vip") $(secs "$t0" "$t_ans")" >>"$E2E_TMP/failover-times"
  else
    fail "round $rnd: nothing answers at $VIP 30 s after the kill"
  fi

  wait_until 240 test -e "$SHARE/a-$rnd-done" || { fail "round $rnd: client-a's writer did not finish"; return; }
  # On the shared storage, step by step.
  local size want got i bad=0
  size=$(stat -c %s "$PUB/round$rnd.bin")
  expect_eq "$size" $((64 << 20)) "round $rnd: the file on the storage holds 64 MiB"
  for ((i = 0; i < 64; i++)); do
    got=$(dd if="$PUB/round$rnd.bin" bs=1M skip=$i count=1 status=none | sha256sum | cut -d' ' -f1)
    want=$(sed -n "$((i + 1))p" "$SHARE/a-$rnd-steps")
    [[ $got == "$want" ]] || bad=$((bad + 1))
  done
  expect_eq "$bad" 0 "round $rnd: steps of 1 MiB that differ from what client-a wrote"
  expect_eq "$(sha256sum "$PUB/round$rnd.bin" | cut -d' ' -f1)" "$(cat "$SHARE/a-$rnd.sha")" \
    "round $rnd: the file's sha256 on the storage is the writer's"

  # The new node's start: grace period, notices, client-a's reclaim in it.
  log=$(cat "$E2E_TMP/$to/server.cur")
  expect_contains "$(cat "$log")" "grace period" "round $rnd: node $to started in the grace period"
  start=$(awk '/status monitor state/ { print $1; exit }' "$log")
  reclaim=$(awk -v a="${ADDR[c1]}" '$0 ~ a " reclaimed a lock" { print $1; exit }' "$log")
  if [[ -n $reclaim && -n $start ]]; then
    echo "round $rnd: client-a reclaimed its lock $(secs "$start" "$reclaim") s after node $to started"
    awk -v s="$(secs "$start" "$reclaim")" -v g=$GRACE 'BEGIN { exit !(s <= g) }' &&
      pass "round $rnd: client-a reclaimed its lock within the grace period" ||
      fail "round $rnd: client-a reclaimed its lock only $(secs "$start" "$reclaim") s after the start"
  else
    fail "round $rnd: node $to logged no reclaim by client-a"
  fi
  [[ ! -e $SHARE/b-granted ]] && pass "round $rnd: client-b is still waiting" ||
    fail "round $rnd: client-b was granted the lock client-a holds"

  # The fenced node comes back as the backup: rebooted, it holds no address.
  ip -n "ha-$from" addr del "$VIP/24" dev eth0 2>/dev/null
  ip link set "ha-$from-h" up
  local backups
  backups=$(grep -c "Entering BACKUP STATE" "$E2E_TMP/$from/keepalived.log")
  keepalived_up "$from"
  wait_until 30 node_is_backup "$from" $((backups + 1)) || fail "round $rnd: node $from did not come back as backup"
}

start_capture_bridge() {
  E2E_PCAP=$E2E_TMP/bridge.pcap
  dumpcap -q -i habr0 -f udp -w "$E2E_PCAP" 2>"$E2E_TMP/dumpcap.log" &
  CAPTURE_PID=$!
  E2E_PIDS+=("$!")
  wait_until 10 grep -q 'Capturing on' "$E2E_TMP/dumpcap.log" || e2e_abort "dumpcap did not start"
}
start_capture_bridge

fail_over a b 1
fail_over b a 2
touch "$SHARE/release"

for role in A B; do
  wait "${VM_PID[$role]}"
  rc=$?
  kvm_checks "$E2E_TMP/vm-$role/output.log" "client-${role,,}"
  expect_eq "$rc" 0 "the job of client-${role,,}"
  [[ $rc == 0 ]] || tail -n 20 "$E2E_TMP/vm-$role/console.log" 2>/dev/null | sed 's/^/  console| /' >&2
done

# The restart notices on the wire: under the floating address, never under
# a node's own name.
sleep 0.3
stop_pid "$CAPTURE_PID" INT 10
CAPTURE_PID=
names=$(timeout 60 tshark "${TSHARK_OPTS[@]}" -r "$E2E_PCAP" -Y 'stat.procedure_v1 == 6 && rpc.msgtyp == 0' \
  -T fields -e stat.mon_id.name 2>/dev/null | sort | uniq -c | awk '{ print $2 "x" $1 }' | tr '\n' ' ')
echo "restart notices on the bridge: $names"
expect_contains "$names" "$VIP" "the restart notices name $VIP"
# client-b's lock is granted by callback, which its lock manager takes only
# from the address it locked through (else it polls again 30 s later).
srcs=$(timeout 60 tshark "${TSHARK_OPTS[@]}" -r "$E2E_PCAP" -Y 'nlm.procedure_v4 == 10 && rpc.msgtyp == 0' \
  -T fields -e ip.src 2>/dev/null | sort -u | tr '\n' ' ')
expect_eq "$srcs" "$VIP " "GRANTED callbacks come from $VIP"
res=$(timeout 60 tshark "${TSHARK_OPTS[@]}" -r "$E2E_PCAP" -Y 'nlm.procedure_v4 == 15 && rpc.msgtyp == 0' \
  -T fields -e nlm.stat 2>/dev/null | sort -u | tr '\n' ' ')
expect_eq "$res" "0 " "client-b's answers to them: granted"
expect_eq "$(tr ' ' '\n' <<<"$names" | grep -v "^$VIP" | grep -c .)" 0 "no restart notice under another name"

echo "failover times (round from to address answer): $(tr '\n' ';' <"$E2E_TMP/failover-times" 2>/dev/null)"

# The clean way out: keepalived stopped on the serving node gives the
# address up, and its notify script stops the server with control code 1.
pid=$(cat "$E2E_TMP/a/server.pid")
log=$(cat "$E2E_TMP/a/server.cur")
kill -TERM "$(cat "$E2E_TMP/a/keepalived.pid")"
wait_until 20 process_gone "$pid" && pass "stopping keepalived stops the server" || fail "the server of node a still runs"
expect_contains "$(cat "$log")" "zrwinsvr: stopped" "the server stopped cleanly"
has_vip a && fail "node a still holds $VIP" || pass "node a gave $VIP up"
for n in a b; do
  [[ -s $E2E_TMP/$n/server.pid ]] && kill -0 "$(cat "$E2E_TMP/$n/server.pid")" 2>/dev/null &&
    kill -TERM "$(cat "$E2E_TMP/$n/server.pid")"
done
if ((E2E_FAILED > 0)); then
  for n in a b; do
    for f in "$E2E_TMP/$n"/server-*.log "$E2E_TMP/$n/keepalived.log"; do
      [[ -f $f ]] && { echo "--- $f (last 25 lines)"; tail -n 25 "$f"; } >&2
    done
  done
fi
e2e_end
