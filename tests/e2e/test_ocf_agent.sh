#!/bin/bash
# The Pacemaker resource agent (packaging/ocf/zrwinsvr) under ocf-tester, the
# checker of the cluster's resource-agents package: meta-data against the
# agent DTD, start, monitor, a second start and stop, stop, monitor of a
# stopped server. Then the agent's own answers: monitor sees a server that
# runs but does not answer NFS (stopped with SIGSTOP) as failed, and stop
# ends a server that ignores its clean stop.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

AGENT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../packaging/ocf" && pwd)/zrwinsvr
command -v ocf-tester >/dev/null || e2e_abort "ocf-tester is not installed (scripts/install-deps.sh installs resource-agents)"
start_rpcbind
write_registry
RUN=$E2E_TMP/run
PARAMS=(-o binary="$ZRWINSVR" -o registry="$E2E_REGISTRY" -o address=127.0.0.1 -o runtime_dir="$RUN"
  -o logfile="$E2E_TMP/server.log")

out=$(timeout 200 ocf-tester -n zr "${PARAMS[@]}" "$AGENT" 2>&1)
rc=$?
echo "$out" | sed 's/^/  ocf-tester| /'
expect_eq "$rc" 0 "ocf-tester passes the agent"
expect_contains "$out" "passed all tests" "ocf-tester's verdict"

agent() {
  OCF_ROOT=/usr/lib/ocf OCF_RESKEY_binary=$ZRWINSVR OCF_RESKEY_registry=$E2E_REGISTRY OCF_RESKEY_address=127.0.0.1 \
    OCF_RESKEY_runtime_dir=$RUN OCF_RESKEY_logfile=$E2E_TMP/server.log timeout 60 "$AGENT" "$1" >/dev/null 2>&1
}
agent start
expect_eq "$?" 0 "start"
pid=$(cat "$RUN.ocf.pid" 2>/dev/null)
E2E_PIDS+=("$pid")
agent monitor
expect_eq "$?" 0 "monitor of a server that answers"
kill -STOP "$pid"
agent monitor
expect_eq "$?" 1 "monitor of a server that does not answer NFS NULL: failed"
# Stopped, it cannot take its clean stop: the agent kills it.
agent stop
expect_eq "$?" 0 "stop of a server that ignores the clean stop"
process_gone "$pid" && pass "that server is gone" || fail "the server $pid still runs"
agent monitor
expect_eq "$?" 7 "monitor after stop: not running"
e2e_end
