#!/bin/bash
# The RPC spine seen from real clients: portmapper rows, NULL of every program
# and version on both transports, the RPC errors for unknown programs and
# versions, pipelined calls, and a clean stop that takes the rows away again;
# then the same with DisableLockD set. The whole exchange is captured and
# checked by tshark.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

# Every program and version the server answers.
PROGRAMS=("100005 1" "100005 3" "100003 2" "100003 3" "100021 1" "100021 3" "100021 4"
          "100024 1" "150001 1" "150001 2")

ALL_ROWS="100003 2 tcp 2049
100003 2 udp 2049
100003 3 tcp 2049
100003 3 udp 2049
100005 1 tcp 2049
100005 1 udp 2049
100005 3 tcp 2049
100005 3 udp 2049
100021 1 tcp 2049
100021 1 udp 2049
100021 3 tcp 2049
100021 3 udp 2049
100021 4 tcp 2049
100021 4 udp 2049
100024 1 tcp 2049
100024 1 udp 2049
150001 1 udp 2049
150001 2 udp 2049"

# NULL of program $1 version $2 over udp and tcp, the way a client finds it:
# through the portmapper where the program is registered for that transport,
# straight at port 2049 where it is not.
check_null() {
  local prog=$1 vers=$2 registered=$3 proto out
  for proto in udp tcp; do
    if [[ " $registered " == *" $prog/$vers/$proto "* ]]; then
      out=$(rpc -${proto:0:1} 127.0.0.1 "$prog" "$vers")
    else
      out=$(rpc -a "$E2E_UADDR" -T "$proto" "$prog" "$vers")
    fi
    expect_contains "$out" "program $prog version $vers ready and waiting" "NULL of $prog v$vers over $proto"
  done
}

# The portmapper rows in the "prog/vers/proto" form check_null takes.
registered_keys() {
  registered_rows | awk '{ printf "%s/%s/%s ", $1, $2, $3 }'
}

check_rpc_errors() {
  local proto out
  for proto in udp tcp; do
    out=$(rpc -a "$E2E_UADDR" -T "$proto" 200000 1)
    expect_contains "$out" "RPC: Program unavailable" "unknown program over $proto: PROG_UNAVAIL"
    expect_contains "$out" "program 200000 version 1 is not available" "unknown program over $proto: rpcinfo's verdict"
    # program, version asked, lowest and highest served
    local mismatch
    for mismatch in "100003 4 2 3" "100003 1 2 3" "100024 2 1 1"; do
      set -- $mismatch
      out=$(rpc -a "$E2E_UADDR" -T "$proto" "$1" "$2")
      expect_contains "$out" "Program/version mismatch; low version = $3, high version = $4" \
        "program $1 version $2 over $proto: PROG_MISMATCH $3..$4"
    done
  done
}

# Calls pipelined on one TCP connection and outstanding on several UDP
# sockets at once are all answered, each to its own xid.
check_pipelined() {
  local rpcload out proto
  rpcload=$(rpcload_path) || { echo "skip: rpcload not built"; return 0; }
  for proto in tcp udp; do
    out=$(timeout 60 "$rpcload" --proto "$proto" --conns 3 --inflight 8 --calls 600 --warmup 0 \
      --seconds 20 --workload null --prog 100003 --vers 3 2>&1)
    expect_contains "$out" " calls=600 " "600 NULL calls pipelined over $proto, 3 x 8 in flight"
    expect_contains "$out" " errors=0 " "pipelined NULL calls over $proto all succeed"
  done
}

check_stop_unregisters() {
  stop_server
  expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"
  expect_eq "$(registered_rows)" "" "no rows left with the portmapper after the stop"
}

start_capture
start_rpcbind

echo "== default settings"
write_registry
start_server
expect_eq "$(registered_rows)" "$ALL_ROWS" "the 18 portmapper rows"
keys=$(registered_keys)
for pv in "${PROGRAMS[@]}"; do check_null $pv "$keys"; done
check_rpc_errors
check_pipelined
check_stop_unregisters

echo "== DisableLockD set"
write_registry '"DisableLockD"=dword:00000001'
start_server
expect_eq "$(registered_rows)" "$(grep -v '^100021 ' <<<"$ALL_ROWS")" "no NLM rows with DisableLockD"
keys=$(registered_keys)
for pv in "${PROGRAMS[@]}"; do check_null $pv "$keys"; done
check_stop_unregisters

check_capture
e2e_end
