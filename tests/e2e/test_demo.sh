#!/bin/bash
# scripts/demo.sh as a newcomer runs it (in this test's namespaces, on the
# build tree already built, without installing packages): it prints how a
# client writes, and that write works; an edited exports file survives a
# second run; a Ctrl-C to its process group leaves nothing running, not the
# server and not the rpcbind the demo started.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${ZR_BUILD_DIR:-$(dirname "$ZRWINSVR")}
DEMO=$E2E_TMP/demo
export ZR_DEMO_DIR=$DEMO ZR_BUILD_DIR=$BUILD ZR_DEMO_DEPS=0 ZR_JOBS=2

# Only processes of this test's PID namespace are listed.
running() { ps -eo comm= | grep -Ex 'zrwinsvr|rpcbind' | sort | tr '\n' ' '; }
# Registered, and answering: the programs are registered before the sockets
# serve.
demo_up() { server_answers; }
run_demo() {
  setsid bash "$SRC/scripts/demo.sh" >"$E2E_TMP/demo.$1.log" 2>&1 &
  DEMO_PID=$!
  E2E_PIDS+=("$DEMO_PID")
  wait_until 120 demo_up || e2e_abort "the demo did not come up: $(tail -5 "$E2E_TMP/demo.$1.log")"
}
# Ctrl-C: SIGINT to the whole process group, as a terminal sends it.
ctrl_c() {
  kill -INT -- "-$DEMO_PID" 2>/dev/null
  wait_until 20 process_gone "$DEMO_PID" || fail "the demo did not end on Ctrl-C"
  wait "$DEMO_PID" 2>/dev/null
}

expect_eq "$(running)" "" "nothing runs before the demo"
run_demo 1
out=$(cat "$E2E_TMP/demo.1.log")
expect_contains "$out" "starting rpcbind" "the demo starts rpcbind when none runs"
expect_contains "$out" "c:\\scratch (clients may write)" "it names the export clients may write"
# The write command exactly as printed.
cmd=$(grep -m1 "nfs-cp /tmp/hello.txt" <<<"$out" | sed 's/^ *//')
expect_contains "$cmd" "nfs://127.0.0.1/c/scratch/hello.txt" "it prints how to write a file"
# The local file is the test's own: the host's /tmp is shared with other
# runs and the user's files.
echo hello >"$E2E_TMP/hello.txt"
wout=$(eval "timeout 30 ${cmd//\/tmp\/hello.txt/$E2E_TMP/hello.txt}" 2>&1)
expect_eq "$(cat "$DEMO/c/scratch/hello.txt" 2>/dev/null)" hello "the printed command writes into the export ($wout)"
expect_contains "$(timeout 20 showmount -e 127.0.0.1 2>&1)" "/c/scratch" "showmount lists the writable export"
# The administrator edits the exports file and stops the demo.
printf 'c:\\pub\\Documents -ro\n' >>"$DEMO/c/zrwinsvr/exports"
ctrl_c
expect_eq "$(running)" "" "after Ctrl-C neither the server nor rpcbind runs"

run_demo 2
expect_contains "$(cat "$DEMO/c/zrwinsvr/exports")" 'c:\pub\Documents -ro' "a second run keeps the edited exports file"
expect_contains "$(timeout 20 showmount -e 127.0.0.1 2>&1)" "/c/pub/Documents" "and serves it"
expect_contains "$(cat "$E2E_TMP/demo.2.log")" "no work to do" "the build is only the server's, already done"
# A stop by control code 1 ends the demo too, and its rpcbind with it.
timeout 30 "$BUILD/zrwinsvr" control 1 >/dev/null 2>&1
wait_until 20 process_gone "$DEMO_PID" || fail "the demo did not end after control 1"
expect_eq "$(running)" "" "after control 1 nothing runs either"
e2e_end
