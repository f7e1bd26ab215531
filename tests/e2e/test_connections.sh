#!/bin/bash
# TCP connections are bounded: with short configured time-outs, 2,000 idle
# connections and 100 stuck inside a record (half a record mark, or a mark
# and part of its body) are closed by the server (the stuck ones first),
# while a busy client is answered throughout; past MaxTcpConnections a new
# connection is closed at once; the listeners' backlog is the system's
# largest.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_begin "$@"

CLIENTS=$(dirname "${BASH_SOURCE[0]}")/tcp_clients.py
printf 'C:\\ \n' >"$E2E_ROOT/zrwinsvr/exports"
start_rpcbind
write_registry '"TcpIdleTimeout"=dword:00000006' '"TcpRecordTimeout"=dword:00000002' \
  '"MaxTcpConnections"=dword:00000960'
start_server

# Both listeners, IPv4's and IPv6's.
backlog=$(ss -ltnH 'sport = :2049' | awk '{ print $3 }' | sort -u)
expect_eq "$backlog" "$(cat /proc/sys/net/core/somaxconn)" "the listen backlogs are the system's largest"

out=$(timeout 120 python3 "$CLIENTS" bounds 127.0.0.1 2049 2000 100 40 2>&1)
echo "$out" | sed 's/^/  /'
expect_contains "$out" "stuck closed 100 of 100" "connections stuck inside a record are closed"
expect_contains "$out" "idle closed 2000 of 2000" "idle connections are closed"
expect_contains "$out" "stuck before idle yes" "the record time-out is the shorter one"
if [[ $out =~ busy\ answered\ ([0-9]+)\ of\ ([0-9]+) ]] && ((BASH_REMATCH[2] > 0)) &&
  [[ ${BASH_REMATCH[1]} == "${BASH_REMATCH[2]}" ]]; then
  pass "the busy client is answered throughout (${BASH_REMATCH[0]})"
else
  fail "the busy client is not answered throughout: $out"
fi
expect_contains "$out" "busy open yes" "the busy connection stays open"

# 0x960 = 2400 connections at once: the rest are closed as soon as accepted,
# long before the idle time-out.
out=$(timeout 60 python3 "$CLIENTS" cap 127.0.0.1 2049 2500 3 2>&1)
expect_contains "$out" "closed at once 100" "past the cap a connection is closed at once"
expect_contains "$out" "kept 2400" "up to the cap connections are kept"

stop_server
expect_eq "$SERVER_RC" 0 "exit status after SIGTERM"
e2e_end
