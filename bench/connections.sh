#!/bin/bash
# Many TCP connections: the server's resident size and thread count with
# 1,000 and 5,000 idle connections open and after they close, and the
# GETATTR rate of busy clients (4 connections, 4 calls in flight each) with
# none, 1,000 and 5,000 mostly idle connections beside them, and again once
# they have closed (the machine's own drift shows between the two).
#   bash bench/connections.sh [--seconds S]
# Runs the server and rpcbind in a network namespace of their own; everything
# it starts is stopped by PID; the work directory under /var/tmp is removed.
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/bench_lib.sh
SECONDS_EACH=5
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) SECONDS_EACH=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds S]" >&2; exit 2 ;;
  esac
done
if [[ -z ${ZR_CONN_INNER:-} ]]; then
  export ZR_CONN_INNER=1
  exec timeout --kill-after=5 900 unshare --net --mount --propagation private bash "$0" --seconds "$SECONDS_EACH"
fi
bench_inside zr-conns
ulimit -n "$(ulimit -Hn)"
mkdir -p "$WORK/c/zrwinsvr" "$WORK/c/data"
head -c 1M /dev/zero >"$WORK/c/data/rpcload.dat"
printf 'C:\\data\n' >"$WORK/c/zrwinsvr/exports"
bench_start_server build/zrwinsvr
SERVER=$BENCH_SERVER_PID
for _ in $(seq 100); do rpcinfo -a 127.0.0.1.8.1 -T tcp 100003 3 >/dev/null 2>&1 && break; sleep 0.1; done

status() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$SERVER/status"; }
show() { printf '%-34s RSS %6s KiB  threads %5s\n' "$1" "$(status VmRSS)" "$(status Threads)"; }
rate() {
  build/bench/rpcload --workload getattr --conns 4 --inflight 4 --seconds "$SECONDS_EACH" --export /C/data 2>&1 |
    awk '/calls\/s/ { for (i = 1; i <= NF; ++i) if ($i ~ /calls\/s/) print $(i - 1) }' | tail -1
}

show "started"
printf '%-34s %s calls/s\n' "GETATTR, no idle connections" "$(rate)"
for n in 1000 5000; do
  build/bench/rpcload --workload idle --conns "$n" --seconds $((SECONDS_EACH * 3 + 10)) >"$WORK/idle.$n" 2>&1 &
  IDLE=$!
  PIDS+=($IDLE)
  for _ in $(seq 600); do grep -q READY "$WORK/idle.$n" && break; kill -0 "$IDLE" 2>/dev/null || break; sleep 0.1; done
  grep -q READY "$WORK/idle.$n" || { echo "the idle client failed: $(tail -3 "$WORK/idle.$n")"; continue; }
  sleep 1
  show "$n idle connections open"
  printf '%-34s %s calls/s\n' "GETATTR beside $n idle" "$(rate)"
  kill -TERM "$IDLE" 2>/dev/null
  wait "$IDLE" 2>/dev/null
  sleep 3
  show "after the $n have closed"
  printf '%-34s %s calls/s\n' "GETATTR after the $n closed" "$(rate)"
done
